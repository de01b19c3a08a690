// The connection, node and announcement stores as the frame, the boot and the settings store
// use them. Until the announcement store exists, its accessor answers a quiet stand-in with the
// same members: no announcements, and actions that do nothing. It takes its place here when it
// is built (e.g. `announcementStore = useAnnouncementStore`).

import {reactive} from 'vue';

import {useConnectionStore} from '../stores/connection.js';
import {useServersStore} from '../stores/servers.js';

const quietAnnouncements = reactive({
  unreadCount: 0,
  async fetchAnnouncements(_lang) {},
});

export const connectionStore = () => useConnectionStore();

export const serversStore = () => useServersStore();

export const announcementStore = () => quietAnnouncements;
