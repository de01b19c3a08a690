// The connection, node and announcement stores as the frame, the boot, the sign-in pages and the
// settings store use them. Until those stores exist, each accessor answers a quiet stand-in with the same
// members: nothing connected, no nodes, no announcements, and actions that do nothing. The
// stores take their place here when they are built (e.g. `connectionStore = useConnectionStore`).

import {reactive} from 'vue';

const quietConnection = reactive({
  status: 'disconnected',
  xrayStatus: 'stopped',
  connectedNodeId: null,
  sessionVersion: 0,
  get isConnected() { return this.status === 'connected'; },
  get isConnecting() { return this.status === 'connecting'; },
  get isXrayRunning() { return this.xrayStatus === 'running'; },
  get isXrayStarting() { return this.xrayStatus === 'starting'; },
  /** Answers true when a connection was restored. */
  restoreFromStorage(_xrayRunning) { return false; },
  /** Runs `operation` with a current-check, after every step under way. */
  async runSessionOperation(operation) {
    this.sessionVersion += 1;
    const version = this.sessionVersion;
    return operation(() => this.sessionVersion === version);
  },
  setDisconnected() {
    this.sessionVersion += 1;
    this.status = 'disconnected';
    this.connectedNodeId = null;
  },
  async deactivateKillSwitch(_debugStore) { return {ok: true}; },
});

const quietServers = reactive({
  nodes: [],
  isRelayMode: false,
  cnRelayServers: [],
  loadFromStorage() {},
  setLoading(_loading) {},
  /** Answers the node configuration it loaded, or null. */
  async loadNodeConfig(_fallbackCountryName) { return null; },
  async testAllNodeLatency() {},
  /** Loads profile, membership, node configuration and announcements after a sign-in. */
  async loadUserData(_fallbackCountryName) {},
});

const quietAnnouncements = reactive({
  unreadCount: 0,
  async fetchAnnouncements(_lang) {},
});

export const connectionStore = () => quietConnection;

export const serversStore = () => quietServers;

export const announcementStore = () => quietAnnouncements;

// The device pages' icon and label of a device type. Until they exist, every type has the
// generic icon and no label (a caller then shows the type itself).
export const devicePlatformIcon = (_deviceType) => 'devices_other';

export const devicePlatformLabel = (_deviceType) => null;
