// One export per client command, each with its fixed argument object and failure behaviour.
// Pages and stores never name a command themselves.

import {invoke} from './ipc.js';

export const XRAY_API_PORT_DEFAULT = 10085;
const XRAY_API_PORT_SEARCH_START = 10086;
const ZERO_STATS = Object.freeze({upload: 0, download: 0});

/** Resolves {success: true} or {success: false, error}; never rejects. */
export async function invokeResult(command, args = {}) {
  try {
    await invoke(command, args);
    return {success: true};
  } catch (error) {
    return {success: false, error};
  }
}

/** Resolves the answer, or `fallback` on any failure; never rejects. */
export async function invokeValue(command, fallback, args = {}) {
  try {
    return await invoke(command, args);
  } catch {
    return fallback;
  }
}

async function invokeLatency(command, args) {
  try {
    return {success: true, latency: await invoke(command, args)};
  } catch (error) {
    return {success: false, error};
  }
}

async function invokeSilent(command, args = {}) {
  try {
    await invoke(command, args);
  } catch {
    // The caller learns nothing either way.
  }
}

// Core

export function startXray(config, localPort) {
  return invokeResult('start_xray', {config: JSON.stringify(config), localPort});
}

export function startVpn(config, localPort) {
  return invokeResult('start_vpn', {config: JSON.stringify(config), localPort});
}

export function stopXray() { return invokeResult('stop_xray'); }

export function stopVpn() { return invokeResult('stop_vpn'); }

export function restartXrayProcess() { return invokeResult('restart_xray_process'); }

export function isVpnRunning() { return invokeValue('is_vpn_running', false); }

export function checkXrayHealth(wasRunning = true) {
  return invokeValue('check_xray_health', 'stopped', {wasRunning});
}

/** The core's byte counters; {upload: 0, download: 0} when nothing is known. */
export async function getXrayStats() {
  const answer = await invokeValue('get_xray_stats', null);
  if (typeof answer !== 'string') return {...ZERO_STATS};
  try {
    const stats = JSON.parse(answer);
    if (stats !== null && typeof stats === 'object' && !Array.isArray(stats)) return stats;
  } catch {
    // Not JSON: nothing known.
  }
  return {...ZERO_STATS};
}

export function removeAndAddOutbounds(removeTags, addOutbounds) {
  return invokeResult('apply_relay_delta', {
    removeTagsJson: JSON.stringify(removeTags ?? []),
    addOutboundsJson: JSON.stringify(addOutbounds ?? []),
  });
}

// System proxy and kill switch

export function setProxy(host, port) { return invokeResult('set_proxy', {host, port}); }

export function clearProxy() { return invokeResult('clear_proxy'); }

export function getSystemProxyInfo() { return invokeValue('get_system_proxy_info', null); }

export function enableKillSwitch(proxyPort, nodeIps) {
  return invokeResult('enable_kill_switch', {proxyPort, nodeIps});
}

export function disableKillSwitch() { return invokeResult('disable_kill_switch'); }

export function isKillSwitchActive() { return invokeValue('is_kill_switch_active', false); }

// Ports

export function checkPortAvailable(port) {
  return invokeValue('check_port_available', false, {port});
}

/** The first free port from `startPort`, or {success: false, error} instead of a number. */
export async function findAvailablePort(startPort) {
  try {
    return await invoke('find_available_port', {startPort});
  } catch (error) {
    return {success: false, error};
  }
}

/** The port for the core's API inbound at its next start: 10085 when free, else the next free. */
export async function resolveXrayApiPort() {
  if ((await checkPortAvailable(XRAY_API_PORT_DEFAULT)) === true) return XRAY_API_PORT_DEFAULT;
  const port = await findAvailablePort(XRAY_API_PORT_SEARCH_START);
  if (typeof port === 'number' && port > 0) return port;
  return XRAY_API_PORT_DEFAULT;
}

// Probes

export function probeTunnel(localPort) { return invokeLatency('probe_tunnel', {localPort}); }

export function testNodeLatency(address, port) {
  return invokeLatency('test_node_latency', {address, port});
}

export function getExitIp(localPort) { return invokeValue('get_exit_ip', null, {localPort}); }

// Shell and machine

export function updateTray(texts) {
  const {status, toggle, nodes, show, quit} = texts ?? {};
  return invokeValue('update_tray', null, {status, toggle, nodes, show, quit});
}

export async function getMachineId() {
  try {
    return await invoke('get_machine_id');
  } catch (error) {
    console.error('获取机器ID失败:', error);
    return null;
  }
}

export function getHostname() { return invokeValue('get_hostname', 'Desktop'); }

export function getVersion() { return invokeValue('get_version', 'unknown'); }

export function getPlatform() { return invokeValue('get_platform', 'unknown'); }

export function writeLog(line) { return invokeValue('write_log', undefined, {line}); }

export function quitApp() { return invokeValue('quit_app', undefined); }

// Endpoints, release policy and updates

export function getApiBaseUrl() { return invokeValue('get_api_base_url', null); }

export function reportApiFailure(url) { return invokeSilent('report_api_failure', {url}); }

export function refreshRemoteEndpoints() { return invokeSilent('refresh_remote_endpoints'); }

export function checkClientVersion() { return invoke('check_client_version', {}); }

export function checkAppUpdate() { return invoke('check_app_update', {}); }

export function installAppUpdate() { return invoke('install_app_update', {}); }
