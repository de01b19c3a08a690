// The connection, node and announcement stores as the frame, the boot, the sign-in pages and the
// settings store use them.

import {useAnnouncementStore} from '../stores/announcement.js';
import {useConnectionStore} from '../stores/connection.js';
import {useServersStore} from '../stores/servers.js';

export const connectionStore = () => useConnectionStore();

export const serversStore = () => useServersStore();

export const announcementStore = () => useAnnouncementStore();

// The device pages' icon and label of a device type.
export {devicePlatformIcon, devicePlatformLabel} from '../components/devicePlatforms.js';
