// The connection, node and announcement stores as the frame, the boot, the sign-in pages and the
// settings store use them.

import {useAnnouncementStore} from '../stores/announcement.js';
import {useConnectionStore} from '../stores/connection.js';
import {useServersStore} from '../stores/servers.js';

export const connectionStore = () => useConnectionStore();

export const serversStore = () => useServersStore();

export const announcementStore = () => useAnnouncementStore();

// The device pages' icon and label of a device type. Until they exist, every type has the
// generic icon and no label (a caller then shows the type itself).
export const devicePlatformIcon = (_deviceType) => 'devices_other';

export const devicePlatformLabel = (_deviceType) => null;
