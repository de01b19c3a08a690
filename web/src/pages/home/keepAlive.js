// The rest of the keep-alive of a live connection on Home: the tunnel probe with its failover.
// The watchdog that puts the system proxy back runs on every page (connect/machineWatch.js).

import {probeTunnel} from '../../bridge/index.js';
import {every} from '../../connect/keepAliveClock.js';
import {i18n} from '../../i18n/index.js';
import {servingPort} from '../../stores/connection.js';
import {sameNodeId} from '../../utils/nodeIds.js';

export const TUNNEL_PROBE_INTERVAL_MS = 25_000;
export const TUNNEL_FAILURES_BEFORE_FAILOVER = 3;

const t = (key) => i18n.global.t(key);
const hasValue = (value) => value !== undefined && value !== null && value !== '';

/**
 * The tunnel probe. `quickConnect` is Home's connect, `sendHeartbeat` the beat, and
 * `setErrorMessage` writes Home's error line.
 */
export function createTunnelProbe({connectionStore: connection, serversStore: servers, settingsStore: settings,
                                   debugStore: log, quickConnect, sendHeartbeat, setErrorMessage}) {
  let stopTimer = null;
  const state = {probeFailures: 0, failoverCount: 0, triedEntries: new Set()};
  // The error line says every candidate failed; a probe that gets through again takes it back.
  let allFailedShown = false;

  function stop() {
    stopTimer?.();
    stopTimer = null;
  }

  function start() {
    if (stopTimer !== null) return;
    state.probeFailures = 0;
    state.failoverCount = 0;
    state.triedEntries.clear();
    allFailedShown = false;
    stopTimer = every(TUNNEL_PROBE_INTERVAL_MS, () => void probeOnce());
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
    const result = await probeTunnel(servingPort(connection, settings));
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

  return {start, stop, probeOnce, state, isRunning: () => stopTimer !== null};
}

// The tray's texts follow the shown connection on every page (connect/tray.js).
export {trayTexts} from '../../connect/tray.js';
