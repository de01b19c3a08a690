// Where the connection stands: the tunnel as the user sees it, the core process, what the
// running core was built from, and the one queue that keeps steps on the core, the system
// proxy and the kill switch from overlapping. The store holds state only; the flows call the
// native commands and then move the state with its actions.

import {defineStore} from 'pinia';
import {computed, ref} from 'vue';

import {failureText} from '../api/errorText.js';
import {disableKillSwitch, enableKillSwitch} from '../bridge/index.js';
import {parseNodeId} from '../utils/nodeIds.js';
import {localStore} from '../utils/storage.js';

export const ACTIVE_NODE_KEY = 'activeNodeId';
export const CONNECTED_NODE_KEY = 'connectedNodeId';
export const CONNECTED_AT_KEY = 'connectedAt';
export const RUNNING_SESSION_KEY = 'running_session';
export const PROXY_PORT_KEY = 'proxyPort';
export const KILL_SWITCH_OWED_KEY = 'killSwitchRemovalOwed';

const ID_KEYS = [ACTIVE_NODE_KEY, CONNECTED_NODE_KEY, CONNECTED_AT_KEY];
const ZERO_TRAFFIC = Object.freeze({upload: 0, download: 0});

const hasValue = (value) => value !== undefined && value !== null && value !== '';

/**
 * A queue of asynchronous operations that never overlap. `run` makes every earlier operation
 * stale, `enqueue` leaves them be, `invalidate` makes them stale without adding one. An operation
 * receives `isCurrent` and is not called at all when it is already stale at its turn.
 */
export function createOperationQueue({onPendingChange} = {}) {
  let token = 0;
  let tail = Promise.resolve();
  let pending = 0;

  function append(expected, operation) {
    const isCurrent = () => token === expected;
    pending += 1;
    onPendingChange?.(pending);
    const link = tail.then(() => (isCurrent() ? operation(isCurrent) : false));
    // A failure belongs to its own caller; the next operation runs regardless.
    tail = link.catch(() => {}).then(() => {
      pending -= 1;
      onPendingChange?.(pending);
    });
    return link;
  }

  return {
    run(operation) {
      token += 1;
      return append(token, operation);
    },
    enqueue(operation) { return append(token, operation); },
    invalidate() { token += 1; },
    /** Settles once everything handed in so far has settled. */
    settled() { return tail; },
  };
}

const readNodeId = (key) => parseNodeId(localStore.get(key));

function readPort(key) {
  const port = Number(localStore.get(key));
  return Number.isInteger(port) && port > 0 ? port : null;
}

function readStoredSession() {
  const text = localStore.get(RUNNING_SESSION_KEY);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The parts of a session that the stored record keeps, as one comparable text.
const storedShape = (session) =>
    JSON.stringify({node: session?.node, relays: session?.relays, context: session?.context});

export const useConnectionStore = defineStore('connection', () => {
  // The tunnel state the flows set; `status` shows it, except that a tunnel that is down while
  // the native side still reports the kill switch on is an error, never "disconnected".
  const tunnelStatus = ref('disconnected');
  const killSwitchActive = ref(false);
  // The proxy may still point at a core that is gone: its release failed, and the next click
  // or the watchdog tries it again. Like a kill switch left on, that reads as an error.
  const proxyReleaseOwed = ref(false);
  // A removal of the firewall rules that failed (a disconnect, a sign-out): the watch tries
  // again, also after a reload. Rules that a step leaves on by design (a crash restart that
  // failed) are not owed.
  const killSwitchRemovalOwed = ref(localStore.get(KILL_SWITCH_OWED_KEY) === 'true');
  // After a sign-out, a core that could not be stopped; the watch tries again.
  const coreStopOwed = ref(false);
  // The watchdog could not put the proxy back on the running core: "error", tried again.
  const proxyReapplyOwed = ref(false);
  // The text of Home's error line. It belongs to the connection, not to a visit of Home: a
  // failure met on another page is still told when Home is shown.
  const errorText = ref('');
  const status = computed({
    get: () => (tunnelStatus.value === 'disconnected' &&
                        (killSwitchActive.value || proxyReleaseOwed.value || coreStopOwed.value) ?
                    'error' :
                    tunnelStatus.value),
    // A direct write (tests set the state so) lands in the tunnel state like the actions do.
    set: (value) => {
      tunnelStatus.value = value;
    },
  });
  const xrayStatus = ref('stopped');
  const activeNodeId = ref(null);
  const connectedNodeId = ref(null);
  const connectedAt = ref(null);
  const isSwitching = ref(false);
  const session = ref(null);
  const sessionVersion = ref(0);
  // The core's byte totals at the last heartbeat report. It belongs to the core start, so a
  // page that is left and shown again neither counts bytes twice nor loses them.
  const trafficBaseline = ref({...ZERO_TRAFFIC});
  // Bytes a stopped core carried since its last report, owed to the next heartbeat.
  const unreportedTraffic = ref({...ZERO_TRAFFIC});
  const pendingOperations = ref(0);
  // The local port the running core listens on and the start it belongs to, as the machine's
  // report gives them; the port the proxy was last pointed at.
  const coreLocalPort = ref(null);
  const coreStartId = ref(null);
  const lastProxyPort = ref(readPort(PROXY_PORT_KEY));
  // User connects under way: a node choice or a routing change waits for them instead of
  // cancelling them.
  const connectsUnderWay = ref(0);

  const isConnected = computed(() => status.value === 'connected');
  const isConnecting = computed(() => status.value === 'connecting');
  const isDisconnecting = computed(() => status.value === 'disconnecting');
  const isXrayRunning = computed(() => xrayStatus.value === 'running');
  const isXrayStarting = computed(() => xrayStatus.value === 'starting');

  const queue = createOperationQueue({onPendingChange: (count) => {
    pendingOperations.value = count;
  }});
  const isQueueIdle = computed(() => pendingOperations.value === 0);
  // A disconnect is still owed (a proxy on a core that is gone, a kill switch that stayed on):
  // the button and the tray finish it.
  // A watchdog that cannot put the proxy back leaves a connection in error: the button ends it.
  const undoOwed = computed(() => status.value !== 'connected' &&
                                  (proxyReleaseOwed.value || proxyReapplyOwed.value ||
                                   (killSwitchActive.value && status.value === 'error' && connectedNodeId.value === null)));

  function runSessionOperation(operation) {
    sessionVersion.value += 1;
    return queue.run(operation);
  }

  function enqueueSessionOperation(operation) { return queue.enqueue(operation); }

  /** Settles once every operation handed in so far has settled. */
  function whenOperationsSettled() { return queue.settled(); }

  /** Runs a user's connect; node choices and routing changes meanwhile wait behind it. */
  async function runConnect(operation) {
    connectsUnderWay.value += 1;
    try {
      return await runSessionOperation(operation);
    } finally {
      connectsUnderWay.value -= 1;
    }
  }

  /** A node choice or routing change: after a connect under way, else cancelling what runs. */
  function runSwitchOperation(operation) {
    return connectsUnderWay.value > 0 ? enqueueSessionOperation(operation) :
                                        runSessionOperation(operation);
  }

  function invalidateOperations() {
    queue.invalidate();
    sessionVersion.value += 1;
  }

  function writeIds() {
    const write = (key, value) => {
      if (value === null || value === undefined)
        localStore.remove(key);
      else
        localStore.set(key, String(value));
    };
    write(ACTIVE_NODE_KEY, activeNodeId.value);
    write(CONNECTED_NODE_KEY, connectedNodeId.value);
    if (connectedNodeId.value === null) {
      localStore.remove(CONNECTED_AT_KEY);
    } else {
      localStore.set(CONNECTED_AT_KEY, connectedAt.value ? connectedAt.value.toISOString() : '');
    }
  }

  const removeIds = () => ID_KEYS.forEach((key) => localStore.remove(key));

  function setSession(runningSession) {
    session.value = runningSession ?? null;
    sessionVersion.value += 1;
    if (runningSession) {
      const {node, relays, context} = runningSession;
      localStore.set(RUNNING_SESSION_KEY, JSON.stringify({node, relays, context}));
    } else {
      localStore.remove(RUNNING_SESSION_KEY);
    }
  }

  function resetTrafficBaseline() { trafficBaseline.value = {...ZERO_TRAFFIC}; }

  /**
   * The traffic since the last report for the core's totals {upload, download}; the totals
   * become the baseline. Zero totals (no answer from the core) report nothing and keep it.
   */
  function deltaSinceBaseline(totals) {
    const upload = Number(totals?.upload) || 0;
    const download = Number(totals?.download) || 0;
    if (!(upload > 0) && !(download > 0)) return {...ZERO_TRAFFIC};
    const base = trafficBaseline.value;
    trafficBaseline.value = {upload, download};
    return {
      upload: Math.max(0, upload - base.upload),
      download: Math.max(0, download - base.download),
    };
  }

  function takeTrafficDelta(totals) {
    const delta = deltaSinceBaseline(totals);
    const owed = unreportedTraffic.value;
    unreportedTraffic.value = {...ZERO_TRAFFIC};
    return {upload: delta.upload + owed.upload, download: delta.download + owed.download};
  }

  /** The last counters of a core about to stop: what they hold beyond the baseline is kept
   * for the next heartbeat. */
  function keepTrafficOfStoppingCore(totals) {
    const delta = deltaSinceBaseline(totals);
    const owed = unreportedTraffic.value;
    unreportedTraffic.value = {upload: owed.upload + delta.upload, download: owed.download + delta.download};
  }

  function setProxyReleaseOwed(owed) { proxyReleaseOwed.value = owed === true; }

  function setCoreStopOwed(owed) { coreStopOwed.value = owed === true; }

  function setKillSwitchRemovalOwed(owed) {
    killSwitchRemovalOwed.value = owed === true;
    if (owed === true)
      localStore.set(KILL_SWITCH_OWED_KEY, 'true');
    else
      localStore.remove(KILL_SWITCH_OWED_KEY);
  }

  function setProxyReapplyOwed(owed) { proxyReapplyOwed.value = owed === true; }

  function setErrorText(text) { errorText.value = text ?? ''; }

  /** The port the system proxy was pointed at, kept across reloads to know it as ours. */
  function setProxyPort(port) {
    lastProxyPort.value = port ?? null;
    if (port === null || port === undefined)
      localStore.remove(PROXY_PORT_KEY);
    else
      localStore.set(PROXY_PORT_KEY, String(port));
  }

  /**
   * A core runs, as the machine reports it: its start and port, and the stored record of what
   * it runs when this page has none of its own.
   */
  function adoptRunningCore(startId, localPort) {
    coreStartId.value = startId ?? null;
    coreLocalPort.value = localPort ?? null;
    if (xrayStatus.value === 'running') return;
    xrayStatus.value = 'running';
    if (activeNodeId.value === null) activeNodeId.value = readNodeId(ACTIVE_NODE_KEY);
    if (session.value === null) session.value = readStoredSession();
  }

  /**
   * Ends a transitional status that a superseded operation left, without cancelling the
   * operations queued behind it: connected when the core runs with our proxy, else not.
   */
  function settleTunnel(connected) {
    if (connected) {
      tunnelStatus.value = 'connected';
      if (connectedNodeId.value === null) connectedNodeId.value = activeNodeId.value;
      if (connectedAt.value === null) connectedAt.value = new Date();
    } else {
      tunnelStatus.value = 'disconnected';
      connectedNodeId.value = null;
      connectedAt.value = null;
    }
    writeIds();
  }

  function setXrayStarting() { xrayStatus.value = 'starting'; }

  function setXrayRunning(nodeId, runningSession) {
    // A core a flow started: which start it is comes with the machine's next report.
    if (xrayStatus.value !== 'running') coreStartId.value = null;
    xrayStatus.value = 'running';
    activeNodeId.value = nodeId ?? null;
    resetTrafficBaseline();
    if (runningSession) setSession(runningSession);
    writeIds();
  }

  function setCoreLocalPort(port) { coreLocalPort.value = port ?? null; }

  function setXrayStopped() {
    setSession(null);
    coreLocalPort.value = null;
    coreStartId.value = null;
    proxyReapplyOwed.value = false;
    xrayStatus.value = 'stopped';
    activeNodeId.value = null;
    resetTrafficBaseline();
    if (tunnelStatus.value === 'connected') {
      tunnelStatus.value = 'disconnected';
      connectedNodeId.value = null;
      connectedAt.value = null;
    }
    removeIds();
  }

  function setXrayError() { xrayStatus.value = 'error'; }

  /**
   * No core runs, as the machine reports it, and no connection is held: whatever memory still
   * says about a core or a tunnel under way is over. A core status "error" stays.
   */
  function coreIsGone() {
    removeIds();
    if (session.value !== null || localStore.get(RUNNING_SESSION_KEY) !== null) setSession(null);
    if (xrayStatus.value !== 'error') xrayStatus.value = 'stopped';
    activeNodeId.value = null;
    coreLocalPort.value = null;
    coreStartId.value = null;
    if (tunnelStatus.value === 'connecting' || tunnelStatus.value === 'disconnecting') tunnelStatus.value = 'disconnected';
    if (tunnelStatus.value !== 'error') {
      connectedNodeId.value = null;
      connectedAt.value = null;
    }
    resetTrafficBaseline();
  }

  function setConnecting() { tunnelStatus.value = 'connecting'; }

  function setDisconnecting() { tunnelStatus.value = 'disconnecting'; }

  function setConnected(nodeId) {
    tunnelStatus.value = 'connected';
    proxyReapplyOwed.value = false;
    connectedNodeId.value = nodeId ?? activeNodeId.value;
    connectedAt.value = new Date();
    writeIds();
  }

  function setDisconnected() {
    invalidateOperations();
    proxyReapplyOwed.value = false;
    tunnelStatus.value = 'disconnected';
    connectedNodeId.value = null;
    connectedAt.value = null;
    writeIds();
  }

  function setError() { tunnelStatus.value = 'error'; }

  function setSwitching(value) { isSwitching.value = value === true; }

  function switchedToNode(nodeId) {
    activeNodeId.value = nodeId;
    connectedNodeId.value = nodeId;
    isSwitching.value = false;
    writeIds();
  }

  /**
   * What the native side answered about the firewall rules: on after an enable, off after a
   * successful disable, still on after a failed one.
   */
  function setKillSwitchActive(active) { killSwitchActive.value = active === true; }

  /**
   * Brings the state in line with the core as `is_vpn_running` reports it and the system
   * proxy as read back (`proxyOurs`: it points at our local inbound). Answers true when a
   * connection was restored: only when both are confirmed.
   */
  function restoreFromStorage(xrayRunning, proxyOurs = false) {
    if (!xrayRunning) {
      removeIds();
      // Nothing runs: whatever memory still says about a core or a tunnel is over.
      if (session.value !== null || localStore.get(RUNNING_SESSION_KEY) !== null) setSession(null);
      xrayStatus.value = 'stopped';
      activeNodeId.value = null;
      coreLocalPort.value = null;
      tunnelStatus.value = 'disconnected';
      connectedNodeId.value = null;
      connectedAt.value = null;
      resetTrafficBaseline();
      return false;
    }

    const activeId = readNodeId(ACTIVE_NODE_KEY);
    const connectedId = readNodeId(CONNECTED_NODE_KEY);
    if (activeId !== null) {
      xrayStatus.value = 'running';
      activeNodeId.value = activeId;
      const stored = readStoredSession();
      // A record of this page's own start is complete; the stored one lacks the prototype
      // outbound, the user and the video outbound. Keep the complete one when both describe
      // the same start.
      const sameStart = session.value !== null &&
          (stored === null || storedShape(stored) === storedShape(session.value));
      if (!sameStart) session.value = stored;
    }
    if (connectedId === null) return false;
    if (proxyOurs !== true) {
      // The core runs, but the machine's traffic does not go through it: not connected.
      if (tunnelStatus.value === 'connected') tunnelStatus.value = 'disconnected';
      connectedNodeId.value = null;
      connectedAt.value = null;
      writeIds();
      return false;
    }
    tunnelStatus.value = 'connected';
    connectedNodeId.value = connectedId;
    const storedAt = localStore.get(CONNECTED_AT_KEY);
    const at = hasValue(storedAt) ? new Date(storedAt) : null;
    connectedAt.value = at && !Number.isNaN(at.getTime()) ? at : new Date();
    return true;
  }

  function clearState() {
    invalidateOperations();
    setSession(null);
    tunnelStatus.value = 'disconnected';
    xrayStatus.value = 'stopped';
    activeNodeId.value = null;
    connectedNodeId.value = null;
    connectedAt.value = null;
    isSwitching.value = false;
    coreLocalPort.value = null;
    coreStartId.value = null;
    resetTrafficBaseline();
    unreportedTraffic.value = {...ZERO_TRAFFIC};
    // What is still owed to the machine stays owed through a sign-out: the watch settles it.
    proxyReapplyOwed.value = false;
    errorText.value = '';
    removeIds();
  }

  return {
    status,
    xrayStatus,
    activeNodeId,
    connectedNodeId,
    connectedAt,
    isSwitching,
    session,
    sessionVersion,
    killSwitchActive,
    trafficBaseline,
    unreportedTraffic,
    proxyReleaseOwed,
    coreStopOwed,
    killSwitchRemovalOwed,
    proxyReapplyOwed,
    errorText,
    undoOwed,
    coreLocalPort,
    coreStartId,
    lastProxyPort,
    connectsUnderWay,
    isQueueIdle,
    isConnected,
    isConnecting,
    isDisconnecting,
    isXrayRunning,
    isXrayStarting,
    runSessionOperation,
    enqueueSessionOperation,
    whenOperationsSettled,
    runConnect,
    runSwitchOperation,
    invalidateOperations,
    setSession,
    setXrayStarting,
    setXrayRunning,
    setXrayStopped,
    setXrayError,
    coreIsGone,
    setConnecting,
    setDisconnecting,
    setConnected,
    setDisconnected,
    setError,
    setSwitching,
    switchedToNode,
    setKillSwitchActive,
    resetTrafficBaseline,
    takeTrafficDelta,
    keepTrafficOfStoppingCore,
    setProxyReleaseOwed,
    setCoreStopOwed,
    setKillSwitchRemovalOwed,
    setProxyReapplyOwed,
    setErrorText,
    setProxyPort,
    adoptRunningCore,
    setCoreLocalPort,
    settleTunnel,
    restoreFromStorage,
    clearState,
    deactivateKillSwitch: (debugStore) => deactivateKillSwitch(debugStore),
  };
});

/**
 * Whether a session's context names the same account, device and region as `contextKey`.
 * The first element, the session epoch, starts again at every page load, so a session kept
 * across a reload is compared without it.
 */
/**
 * The local port that carries the connection: the one the running core listens on, which a
 * port change overtaken by another step leaves apart from the saved one; else the saved one.
 */
export function servingPort(connectionStore, settingsStore) {
  return connectionStore.coreLocalPort ?? settingsStore.settings.localPort;
}

export function sessionContextMatches(session, contextKey) {
  const context = session?.context;
  if (typeof context !== 'string' || typeof contextKey !== 'string') return false;
  const withoutEpoch = (text) => {
    try {
      const parts = JSON.parse(text);
      return Array.isArray(parts) ? JSON.stringify(parts.slice(1)) : text;
    } catch {
      return text;
    }
  };
  return withoutEpoch(context) === withoutEpoch(contextKey);
}

// Kill switch

/** The entry addresses the firewall must still allow, without duplicates, first seen first. */
export function collectKillSwitchAllowIps(serversStore, session = null) {
  const addresses = [];
  const add = (address) => {
    if (hasValue(address) && !addresses.includes(address)) addresses.push(address);
  };
  if (session) {
    const relays = Array.isArray(session.relays) ? session.relays : [];
    if (relays.length > 0)
      relays.forEach((relay) => add(relay?.server_ip));
    else
      add(session.node?.serverIp);
    add(session.youtube?.settings?.vnext?.[0]?.address);
    return addresses;
  }
  const relays = Array.isArray(serversStore.cnRelayServers) ? serversStore.cnRelayServers : [];
  if (serversStore.isRelayMode && relays.some((relay) => hasValue(relay?.server_ip))) {
    relays.forEach((relay) => add(relay?.server_ip));
  } else {
    add(serversStore.selectedNode?.serverIp || serversStore.recommendedNode?.serverIp);
  }
  add(serversStore.recommendedYoutubeNode?.serverIp);
  return addresses;
}

/** Turns the kill switch on for the addresses of the running session (or of the selection). */
export async function activateKillSwitch({serversStore, settingsStore, debugStore, t}) {
  const connection = useConnectionStore();
  const allowIps = collectKillSwitchAllowIps(serversStore, connection.session);
  if (allowIps.length === 0) {
    debugStore.warn('Kill Switch 未启用：无法确定要放行的入口 IP');
    return {ok: false, error: t('errors.ksNoAllowIp')};
  }
  const result = await enableKillSwitch(servingPort(connection, settingsStore), allowIps);
  if (result.success) {
    connection.setKillSwitchActive(true);
    // The rules are the connection's now: no removal of earlier ones is owed.
    connection.setKillSwitchRemovalOwed(false);
    debugStore.info(`Kill Switch 已激活，放行: ${allowIps.join(', ')}`);
    return {ok: true};
  }
  debugStore.warn('Kill Switch 激活失败', result.error);
  return {ok: false, error: failureText('errors.ksActivateFailed', result.error)};
}

/** `activateKillSwitch` when the setting asks for it, else nothing. */
export async function applyKillSwitchIfEnabled(stores) {
  if (stores.settingsStore.settings.killSwitch !== true) return {ok: true};
  return activateKillSwitch(stores);
}

export async function deactivateKillSwitch(debugStore) {
  const result = await disableKillSwitch();
  const connection = useConnectionStore();
  if (result.success) {
    connection.setKillSwitchActive(false);
    connection.setKillSwitchRemovalOwed(false);
    debugStore.info('Kill Switch 已停用');
    return {ok: true};
  }
  // The rules may still block every connection: the state must not read as disconnected, and
  // the removal is tried again.
  connection.setKillSwitchActive(true);
  connection.setKillSwitchRemovalOwed(true);
  debugStore.warn('Kill Switch 停用失败', result.error);
  return {ok: false, error: failureText('errors.ksDeactivateFailed', result.error)};
}
