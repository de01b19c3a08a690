// Bringing the core up for a node: the live outbound swap when the running relays allow it,
// else a stop, a free local port, the configuration and a fresh start. Home's connect and the
// node sheet share these steps; each adds its own ending (system proxy, texts, the sheet).

import {clearProxy, removeAndAddOutbounds, startXray, stopXray} from '../bridge/index.js';
import {i18n} from '../i18n/index.js';
import {sessionContextMatches, useConnectionStore} from '../stores/connection.js';
import {useDebugStore} from '../stores/debug.js';
import {buildRunningSession, configContextKey, isAutoSelectNode, useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';
import {sameNodeId} from '../utils/nodeIds.js';

import {PLAN_STALE, takePortPlan} from './portPlan.js';

export const PROXY_HOST = '127.0.0.1';

/** What a bring-up answers when a newer operation took over: nothing was shown or kept. */
export const STALE = Object.freeze({stale: true});

const t = (key, values) => i18n.global.t(key, values ?? {});
const copy = (value) => JSON.parse(JSON.stringify(value));

/** A failure whose message is the text to show. */
export function failure(text) { return new Error(text); }

/**
 * The currency test of a connect or a selection: the queue's `isCurrent`, and the node
 * configuration still the one of the account, device and region it began under.
 */
export function contextGuard(isCurrent) {
  const key = configContextKey();
  const servers = useServersStore();
  return () => isCurrent() && configContextKey() === key && servers.configContext === key;
}

/** The online node that a choice of `node` runs: the recommended one for "auto" or when the
 * plan allows no free choice. */
export function resolveTarget(node) {
  const servers = useServersStore();
  const targetId = isAutoSelectNode(node) || !servers.canFreeSelectNode ?
      servers.recommendedNodeId :
      node?.id;
  return servers.nodes.find((candidate) => candidate.online && sameNodeId(candidate.id, targetId)) ??
      null;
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
 * Runs `node` ("auto" or a node record) in the core. Answers STALE, {hot, target} after a live
 * swap, or {started, target, session, localPort} after a fresh start; throws a failure with
 * the text to show. `progress.coreDown` tells a failure's handler whether the core was taken
 * down on the way.
 */
export async function bringUpNode(node, {current, forceRestart = false, onCoreStopped, progress = {}}) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const log = useDebugStore();
  progress.coreDown = false;

  const target = resolveTarget(node);
  if (!target) throw failure(t('errors.generateNodeConfigFailed'));

  if (!forceRestart && hotSwitchAllowed()) {
    const outbounds = servers.getOutboundsForSwitch(target.id);
    if (Array.isArray(outbounds) && outbounds.length > 0) {
      log.info('尝试热切换节点...', {nodeId: target.id});
      const swapped = await removeAndAddOutbounds(outbounds.map((outbound) => outbound.tag), outbounds);
      if (!current()) return STALE;
      if (swapped.success) {
        servers.selectNode(node.id);
        servers.setLastConnectedNode(node.id);
        connection.setSession({...connection.session, node: copy(target)});
        connection.switchedToNode(target.id);
        log.info(`热切换成功: ${target.name ?? ''}`);
        return {hot: true, target};
      }
      log.warn('热切换失败，回退到完整重启', swapped.error);
    }
  }

  if (connection.isXrayRunning) {
    log.debug('停止当前 xray...');
    const stopped = await stopXray();
    if (!current()) return STALE;
    if (!stopped.success) throw failure(stopped.error || t('errors.stopXrayFailed'));
    progress.coreDown = true;
    onCoreStopped?.();
  }

  servers.selectNode(node.id);

  const ports = await takePorts(current, log);
  if (ports === null) return STALE;
  const {localPort, apiPort} = ports;

  const config = servers.getNodeConfig(node.id, localPort, apiPort);
  if (!config) throw failure(t('errors.generateNodeConfigFailed'));

  log.debug('启动 xray...', {nodeId: node.id});
  log.setCurrentConfig(config);
  connection.setXrayStarting();
  const session = buildRunningSession(node.id, config);
  progress.coreDown = true;
  const started = await startXray(config, localPort);
  if (!current()) {
    // A core brought up for a superseded request must not outlive it.
    await stopXray();
    connection.setXrayStopped();
    return STALE;
  }
  if (!started.success) throw failure(started.error || t('errors.startXrayFailed'));

  progress.coreDown = false;
  connection.setXrayRunning(session.node?.id ?? target.id, session);
  servers.setLastConnectedNode(node.id);
  log.info(`xray 已启动: ${session.node?.name ?? target.name ?? ''}`);
  return {started: true, target, session, localPort};
}

/**
 * After a failed bring-up that took the core down under a live connection, the system proxy
 * still points at a port where nothing listens: every connection of the machine would fail
 * while the page said "connected". The proxy is released and the tunnel reads as down (as an
 * error when the release fails too, or while the kill switch still blocks).
 */
export async function releaseProxyOfStoppedCore(progress) {
  const connection = useConnectionStore();
  if (!progress.coreDown || !connection.isConnected) return;
  const log = useDebugStore();
  const cleared = await clearProxy();
  if (cleared.success) {
    log.warn('xray 未运行，已释放系统代理');
    connection.setDisconnected();
  } else {
    log.error('xray 未运行，系统代理释放失败', cleared.error);
    connection.setError();
  }
}
