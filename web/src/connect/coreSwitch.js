// Bringing the core up for a node: the live outbound swap when the running relays allow it,
// else a stop, a free local port, the configuration and a fresh start. Home's connect and the
// node sheet share these steps; each adds its own ending (system proxy, texts, the sheet).
//
// Along the way `nodeId` is the user's choice (a node id or "auto") from the click to the
// core's configuration, and `runNode` the online node record the core runs for it.

import {failureText} from '../api/errorText.js';
import {
  checkXrayHealth, clearProxy, getMachineState, getXrayStats, isVpnRunning, removeAndAddOutbounds,
  startXray, stopXray,
} from '../bridge/index.js';
import {i18n} from '../i18n/index.js';
import {sessionContextMatches, useConnectionStore} from '../stores/connection.js';
import {useDebugStore} from '../stores/debug.js';
import {buildRunningSession, configContextKey, useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';

import {PLAN_STALE, takePortPlan} from './portPlan.js';

export const PROXY_HOST = '127.0.0.1';

/** What a bring-up answers when a newer operation took over: nothing was shown or kept. */
export const STALE = Object.freeze({stale: true});

const t = (key, values) => i18n.global.t(key, values ?? {});
const copy = (value) => JSON.parse(JSON.stringify(value));
const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);

/** A failure whose message is the text to show. */
export function failure(text) { return new Error(text); }

export const isLoopbackHost = (host) => LOCAL_HOSTS.has(String(host ?? '').trim().toLowerCase());

/**
 * Whether the system proxy is this client's local inbound on `localPort`, the port the running
 * core listens on (never the saved setting alone: the two differ after a port change that
 * another step overtook).
 */
export function isOwnProxy(info, localPort) {
  return info?.enable === true && isLoopbackHost(info?.host) && localPort !== null && info?.port === localPort;
}

/**
 * The currency test of a connect or a selection: the queue's `isCurrent`, and the node
 * configuration still the one of the account, device and region it began under.
 */
export function contextGuard(isCurrent) {
  const key = configContextKey();
  const servers = useServersStore();
  return () => isCurrent() && configContextKey() === key && servers.configContext === key;
}

// A live swap keeps the core only when it was built under this configuration with these relays.
function hotSwitchAllowed() {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const session = connection.session;
  return connection.isXrayRunning && connection.isConnected && session !== null &&
      sessionContextMatches(session, servers.configContext) &&
      JSON.stringify(session.relays) === JSON.stringify(servers.cnRelayServers ?? []);
}

/** The local and API ports of the next start, every port of their plan free; null when stale. */
async function takePorts(current, log) {
  const settings = useSettingsStore();
  const plan = await takePortPlan({servers: useServersStore(), settings, current, log});
  if (plan === PLAN_STALE) return null;
  if (plan.failed === 'invalid') throw failure(t('settings.invalidPort'));
  if (plan.failed) {
    throw failure(t('errors.portOccupiedNoAvailable', {port: settings.settings.localPort}));
  }
  return plan;
}

/**
 * Releases a system proxy that points at a core that is no longer there (stopped by a flow,
 * or found gone). Answers {ok} or {ok: false, error}; a failed release stays owed, so the next
 * click or the watchdog tries it again.
 */
export async function releaseProxyOfGoneCore() {
  const connection = useConnectionStore();
  const log = useDebugStore();
  const cleared = await clearProxy();
  if (cleared.success) {
    connection.setProxyReleaseOwed(false);
    log.warn('xray 未运行，已释放系统代理');
    return {ok: true};
  }
  connection.setProxyReleaseOwed(true);
  log.error('xray 未运行，系统代理释放失败', cleared.error);
  return {ok: false, error: failureText('errors.disconnectFailed', cleared.error)};
}

// A superseded bring-up that took the core down: the store says so, and a proxy of the live
// connection that pointed at it is released, without cancelling what waits behind.
async function coreGoneWhileStale(wasConnected) {
  const connection = useConnectionStore();
  connection.setXrayStopped();
  if (!wasConnected) return;
  const released = await releaseProxyOfGoneCore();
  if (released.ok)
    connection.settleTunnel(false);
  else
    connection.setError();
}

/**
 * Runs the choice `nodeId` ("auto" or a node id) in the core. Answers STALE, {hot, runNode}
 * after a live swap, or {started, runNode, session, localPort} after a fresh start; throws a
 * failure with the text to show. `progress.coreDown` tells a failure's handler whether the
 * core was taken down on the way, `progress.wasConnected` whether a live proxy pointed at it.
 */
export async function bringUpNode(nodeId, {current, forceRestart = false, onCoreStopped, progress = {}}) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const log = useDebugStore();
  progress.coreDown = false;
  progress.wasConnected = connection.isConnected;

  const runNode = servers.onlineRunNodeFor(nodeId);
  if (!runNode) throw failure(t('errors.generateNodeConfigFailed'));

  if (!forceRestart && hotSwitchAllowed()) {
    const outbounds = servers.getOutboundsForSwitch(runNode.id);
    if (Array.isArray(outbounds) && outbounds.length > 0) {
      log.info('尝试热切换节点...', {nodeId: runNode.id});
      const swapped = await removeAndAddOutbounds(outbounds.map((outbound) => outbound.tag), outbounds);
      if (!current()) return STALE;
      if (swapped.success) {
        servers.selectNode(nodeId);
        servers.setLastConnectedNode(nodeId);
        connection.setSession({...connection.session, node: copy(runNode)});
        connection.switchedToNode(runNode.id);
        log.info(`热切换成功: ${runNode.name ?? ''}`);
        return {hot: true, runNode};
      }
      log.warn('热切换失败，回退到完整重启', swapped.error);
    }
  }

  if (connection.isXrayRunning) {
    if (connection.isConnected) {
      // The bytes since the last heartbeat go with the old core otherwise.
      const totals = await getXrayStats();
      if (!current()) return STALE;
      connection.keepTrafficOfStoppingCore(totals);
    }
    log.debug('停止当前 xray...');
    const stopped = await stopXray();
    if (!current()) {
      if (stopped.success) await coreGoneWhileStale(progress.wasConnected);
      return STALE;
    }
    if (!stopped.success) throw failure(failureText('errors.stopXrayFailed', stopped.error));
    progress.coreDown = true;
    onCoreStopped?.();
  }

  servers.selectNode(nodeId);

  const ports = await takePorts(current, log);
  if (ports === null) return STALE;
  const {localPort, apiPort} = ports;

  const config = servers.getNodeConfig(nodeId, localPort, apiPort);
  if (!config) throw failure(t('errors.generateNodeConfigFailed'));

  log.debug('启动 xray...', {nodeId});
  log.setCurrentConfig(config);
  connection.setXrayStarting();
  const session = buildRunningSession(nodeId, config);
  progress.coreDown = true;
  const started = await startXray(config, localPort);
  if (!current()) {
    // A core brought up for a superseded request must not outlive it.
    await stopXray();
    await coreGoneWhileStale(progress.wasConnected);
    return STALE;
  }
  if (!started.success) throw failure(failureText('errors.startXrayFailed', started.error));
  // A core that could not bind its ports ends right after its start: it is not up. (A check
  // that itself failed tells nothing; the heartbeat's crash check looks again.)
  const health = await checkXrayHealth(true);
  if (!current()) {
    await stopXray();
    await coreGoneWhileStale(progress.wasConnected);
    return STALE;
  }
  if (health === 'crashed') throw failure(t('errors.startXrayFailed'));

  progress.coreDown = false;
  connection.setXrayRunning(session.node?.id ?? runNode.id, session);
  connection.setCoreLocalPort(localPort);
  servers.setLastConnectedNode(nodeId);
  log.info(`xray 已启动: ${session.node?.name ?? runNode.name ?? ''}`);
  return {started: true, runNode, session, localPort};
}

/**
 * The failure of a bring-up that is still current. The core status reads "error" only when
 * no core of this start runs: a choice that failed with the old core still up leaves it
 * running, so the crash check keeps watching it. A live proxy that pointed at a core taken
 * down on the way is released. Answers the release's failure text, or ''.
 */
export async function settleFailedBringUp(progress) {
  const connection = useConnectionStore();
  if (progress.coreDown && (await isVpnRunning()) === true) {
    // The start was refused before it touched the core (the update gate, for one): the core
    // that ran before still runs.
    connection.setXrayRunning(connection.activeNodeId);
    progress.coreDown = false;
  } else if (progress.coreDown || !connection.isXrayRunning) {
    connection.setXrayError();
  }
  if (!progress.coreDown || !progress.wasConnected || !connection.isConnected) return '';
  const released = await releaseProxyOfGoneCore();
  if (released.ok) {
    connection.settleTunnel(false);
    return '';
  }
  connection.setError();
  return released.error;
}

/**
 * What the machine says of the core, our proxy and the kill switch, from the native side's
 * report: "ours" is the proxy on the port the running core listens on.
 */
export async function readMachineState() {
  const snapshot = await getMachineState();
  const running = snapshot?.core?.running === true;
  const proxy = snapshot?.proxy ?? null;
  const corePort = running ? snapshot.core.localPort : null;
  return {running, proxy, corePort, proxyOurs: running && isOwnProxy(proxy, corePort),
          killSwitch: snapshot?.killSwitch === true, snapshot};
}

/**
 * A superseded operation that left a transitional status behind ends it in the state the
 * machine reports, so nothing stays "connecting" or "disconnecting" for good.
 */
export async function settleTransitionalStatus() {
  const connection = useConnectionStore();
  const transitional = () => connection.isConnecting || connection.isDisconnecting;
  if (!transitional() && !connection.isXrayStarting) return;
  const machine = await readMachineState();
  if (connection.isXrayStarting) {
    if (machine.running)
      connection.setXrayRunning(connection.activeNodeId);
    else
      connection.setXrayStopped();
  }
  if (!transitional()) return;
  if (machine.running && machine.proxyOurs && connection.isXrayRunning) {
    connection.adoptRunningCore(machine.snapshot.core.startId, machine.corePort);
    connection.settleTunnel(true);
    return;
  }
  // A proxy left on a core that is gone is the machine watch's to release: it reconciles as
  // soon as the queue is idle.
  connection.settleTunnel(false);
}
