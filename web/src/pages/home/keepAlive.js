// The rest of the keep-alive of a live connection on Home: the tunnel probe with its failover,
// the watchdog that puts the system proxy back, and the tray's texts.

import {getSystemProxyInfo, probeTunnel, setProxy} from '../../bridge/index.js';
import {isOwnProxy, PROXY_HOST, releaseProxyOfGoneCore} from '../../connect/coreSwitch.js';
import {i18n} from '../../i18n/index.js';
import {isAutoSelectNode, nodeDisplayName} from '../../stores/servers.js';
import {sameNodeId} from '../../utils/nodeIds.js';

export const TUNNEL_PROBE_INTERVAL_MS = 25_000;
export const TUNNEL_FAILURES_BEFORE_FAILOVER = 3;
export const PROXY_WATCHDOG_INTERVAL_MS = 15_000;

const t = (key) => i18n.global.t(key);
const TRANSITIONAL = new Set(['connecting', 'disconnecting', 'starting']);
const hasValue = (value) => value !== undefined && value !== null && value !== '';

/**
 * The tunnel probe. `quickConnect` is Home's connect, `sendHeartbeat` the beat, and
 * `setErrorMessage` writes Home's error line.
 */
export function createTunnelProbe({connectionStore: connection, serversStore: servers, settingsStore: settings,
                                   debugStore: log, quickConnect, sendHeartbeat, setErrorMessage}) {
  let timer = null;
  const state = {probeFailures: 0, failoverCount: 0, triedEntries: new Set()};
  // The error line says every candidate failed; a probe that gets through again takes it back.
  let allFailedShown = false;

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function start() {
    if (timer !== null) return;
    state.probeFailures = 0;
    state.failoverCount = 0;
    state.triedEntries.clear();
    allFailedShown = false;
    timer = setInterval(() => void probeOnce(), TUNNEL_PROBE_INTERVAL_MS);
  }

  function candidatesBesides(failedId) {
    const usable = (node) => node && hasValue(node.serverIp) && !sameNodeId(node.id, failedId);
    const list = [];
    if (usable(servers.recommendedNode)) list.push(servers.recommendedNode);
    for (const node of servers.onlineNodes) {
      if (usable(node) && !list.some((listed) => sameNodeId(listed.id, node.id))) list.push(node);
    }
    return list;
  }

  async function handleFailure() {
    state.probeFailures = 0;
    if (!connection.isConnected) return;
    if (servers.isRelayMode) {
      log.warn('隧道探活失败，触发心跳促使面板重算入口集合');
      await sendHeartbeat();
      state.probeFailures = 0;
      return;
    }
    const failedId = connection.connectedNodeId;
    state.triedEntries.add(`node:${failedId}`);
    servers.updateNodeLatency(failedId, -1);
    servers.updateRecommendedNode();
    const next = candidatesBesides(failedId).find((node) => !state.triedEntries.has(`node:${node.id}`));
    if (next) {
      state.failoverCount += 1;
      log.warn(`隧道不通，故障转移到节点 ${next.name ?? ''}`);
      await quickConnect(next, {forceRestart: true});
      return;
    }
    log.error('所有候选入口均探测失败，可能是本机网络问题；保持连接并继续探测');
    setErrorMessage(t('errors.allEntriesFailed'));
    allFailedShown = true;
    state.triedEntries.clear();
    state.failoverCount = 0;
  }

  async function probeOnce() {
    if (!connection.isConnected) {
      stop();
      return;
    }
    const result = await probeTunnel(settings.settings.localPort);
    if (result.success) {
      if (state.probeFailures > 0 || state.failoverCount > 0 || allFailedShown) {
        log.info('隧道探活恢复正常');
        setErrorMessage('');
      }
      allFailedShown = false;
      state.probeFailures = 0;
      state.failoverCount = 0;
      state.triedEntries.clear();
      return;
    }
    state.probeFailures += 1;
    log.warn(`隧道探活失败 ${state.probeFailures}/${TUNNEL_FAILURES_BEFORE_FAILOVER}`, result.error);
    if (state.probeFailures >= TUNNEL_FAILURES_BEFORE_FAILOVER) await handleFailure();
  }

  return {start, stop, probeOnce, state, isRunning: () => timer !== null};
}

export {isOwnProxy};

/**
 * The watchdog that takes the system proxy back when another program changed it, and that
 * tries again to release a proxy left pointing at a core that is gone.
 */
export function createProxyWatchdog({connectionStore: connection, settingsStore: settings, debugStore: log,
                                     setErrorMessage}) {
  let timer = null;

  async function retryRelease() {
    await connection.enqueueSessionOperation(async (isCurrent) => {
      if (!isCurrent() || !connection.proxyReleaseOwed || connection.isConnected) return;
      const released = await releaseProxyOfGoneCore();
      if (!isCurrent() || !released.ok) return;
      setErrorMessage?.('');
      if (connection.status === 'error') connection.settleTunnel(false);
    });
  }

  async function tick() {
    if (connection.proxyReleaseOwed && !connection.isConnected) {
      await retryRelease();
      return;
    }
    if (!connection.isConnected || connection.isSwitching) return;
    // The port the running core listens on: a port setting saved while the core ran on (a
    // change that another step overtook) waits for the next start.
    const localPort = () => connection.coreLocalPort ?? settings.settings.localPort;
    const info = await getSystemProxyInfo();
    if (!info || !connection.isConnected) return;
    if (isOwnProxy(info, localPort())) return;
    log.warn('检测到系统代理被外部关闭或改动，自动恢复',
             {enable: info.enable, host: info.host, port: info.port});
    const noted = connection.session;
    await connection.enqueueSessionOperation(async (isCurrent) => {
      if (!isCurrent() || !connection.isConnected || connection.session !== noted) return;
      const result = await setProxy(PROXY_HOST, localPort());
      if (!result.success && isCurrent()) log.error('系统代理自动恢复失败', result.error);
    });
  }

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  /** Called at set-up and on every change of `isConnected` or of an owed release. */
  function follow() {
    stop();
    if (connection.isConnected || connection.proxyReleaseOwed) {
      timer = setInterval(() => void tick(), PROXY_WATCHDOG_INTERVAL_MS);
    }
  }

  return {follow, stop, tick, isRunning: () => timer !== null};
}

const STATUS_LINE_KEYS = {
  connecting: 'home.connecting',
  disconnecting: 'home.disconnecting',
  starting: 'home.starting',
};

/**
 * The five texts of the tray menu for the shown state and the selected node. `disconnects`:
 * the window's button disconnects (also when a release or the kill switch is still owed), and
 * the tray's toggle says the same.
 */
export function trayTexts(displayState, selectedNode, disconnects = displayState === 'connected') {
  let status;
  if (displayState === 'connected') {
    const label = !selectedNode ? '' :
        isAutoSelectNode(selectedNode) ? t('nodes.bestNode') :
                                         nodeDisplayName(selectedNode);
    status = `● ${t('tray.connected')}${label ? ` · ${label}` : ''}`;
  } else if (TRANSITIONAL.has(displayState)) {
    status = `… ${t(STATUS_LINE_KEYS[displayState])}`;
  } else {
    status = `○ ${t('tray.disconnected')}`;
  }
  return {
    status,
    toggle: t(disconnects ? 'tray.disconnect' : 'tray.connect'),
    nodes: t('tray.selectNode'),
    show: t('tray.showWindow'),
    quit: t('tray.quit'),
  };
}
