// The reload after a region choice: the node configuration of the new region and, when a
// core ran before, a core started again for it. The state lives in the module, not in the
// page, so a reload goes on while another page is shown and its error is still there when the
// settings page comes back.

import {reactive} from 'vue';

import {apiErrorText, failureText} from '../../api/errorText.js';
import {getXrayStats, startVpn, startXray, stopVpn, stopXray} from '../../bridge/index.js';
import {PLAN_STALE, takePortPlan} from '../../connect/portPlan.js';
import {i18n} from '../../i18n/index.js';
import {applyKillSwitchIfEnabled, deactivateKillSwitch, useConnectionStore,} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {AUTO_SELECT_NODE_ID, buildRunningSession, configContextKey, useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {sameNodeId} from '../../utils/nodeIds.js';

const t = (key, values) => i18n.global.t(key, values ?? {});

export const regionReload = reactive({isRegionReloading: false, regionReloadError: null});

let reloadCounter = 0;
let reloadStartState = null;

async function restartForRegion(start, isReloadCurrent, key, isCurrent) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const settings = useSettingsStore();
  const log = useDebugStore();
  const valid = () => isCurrent() && isReloadCurrent() && servers.configContext === key;

  // The bytes since the last heartbeat go with the old core otherwise.
  if (connection.isConnected) {
    connection.keepTrafficOfStoppingCore(await getXrayStats());
    if (!valid()) return;
  }
  const stopped = start.connected ? await stopVpn() : await stopXray();
  if (!valid()) return;
  if (!stopped.success) throw new Error(failureText('errors.stopXrayFailed', stopped.error));
  connection.setXrayStopped();

  const killSwitch = await deactivateKillSwitch(log);
  if (!valid()) return;
  if (!killSwitch.ok) throw new Error(killSwitch.error);

  await servers.testAllNodeLatency();
  if (!valid()) return;

  let nodeId = servers.selectedNodeId;
  if (nodeId !== AUTO_SELECT_NODE_ID &&
      !servers.onlineNodes.some((node) => sameNodeId(node.id, nodeId))) {
    servers.selectNode(AUTO_SELECT_NODE_ID);
    nodeId = AUTO_SELECT_NODE_ID;
  }

  // The core is stopped here, so none of the plan's ports counts as its own.
  const ports = await takePortPlan({servers, settings, current: valid});
  if (ports === PLAN_STALE) return;
  if (ports.failed === 'invalid') throw new Error(t('settings.invalidPort'));
  if (ports.failed) throw new Error(t('errors.generateNodeConfigFailed'));
  const {localPort: port, apiPort} = ports;

  const config = servers.getNodeConfig(nodeId, port, apiPort);
  if (!config) throw new Error(t('errors.generateNodeConfigFailed'));
  const record = buildRunningSession(nodeId, config);

  connection.setXrayStarting();
  const started = start.connected ? await startVpn(config, port) : await startXray(config, port);
  if (!valid()) {
    await stopVpn();
    connection.setXrayStopped();
    return;
  }
  if (!started.success) {
    connection.setXrayStopped();
    throw new Error(failureText('errors.startXrayFailed', started.error));
  }
  const runningId = record.node?.id ?? nodeId;
  connection.setXrayRunning(runningId, record);
  if (start.connected) {
    connection.setProxyPort(port);
    connection.setConnected(runningId);
    await applyKillSwitchIfEnabled(
        {serversStore: servers, settingsStore: settings, debugStore: log, t});
  }
}

/** Reloads the node configuration for the region just chosen; see the module comment. */
export async function reloadForRegionChange() {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const log = useDebugStore();

  reloadCounter += 1;
  const number = reloadCounter;
  // What ran before the first of a run of overlapping reloads is what the last one restores.
  reloadStartState ??= {
    running: connection.isXrayRunning || connection.isXrayStarting,
    connected: connection.isConnected,
  };
  const start = reloadStartState;
  connection.invalidateOperations();
  const version = connection.sessionVersion;
  const key = configContextKey();
  regionReload.isRegionReloading = true;
  regionReload.regionReloadError = null;
  const isReloadCurrent = () => number === reloadCounter && configContextKey() === key;

  try {
    const data = await servers.loadNodeConfig(t('errors.unknown'));
    if (!isReloadCurrent() || !data || connection.sessionVersion !== version) return;
    if (!start.running) {
      await servers.testAllNodeLatency();
      return;
    }
    await connection.runSessionOperation(
        (isCurrent) => restartForRegion(start, isReloadCurrent, key, isCurrent));
  } catch (error) {
    if (isReloadCurrent()) {
      const text = apiErrorText(error, 'errors.requestFailed');
      regionReload.regionReloadError = text;
      log.error('重新加载配置失败', text);
    }
  } finally {
    if (number === reloadCounter) {
      regionReload.isRegionReloading = false;
      reloadStartState = null;
    }
  }
}
