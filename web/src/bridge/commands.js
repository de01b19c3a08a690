// One export per client command, each with its fixed argument object and failure behaviour.
// Pages and stores never name a command themselves.

import {invoke as invokeUnbounded} from './ipc.js';

export const XRAY_API_PORT_DEFAULT = 10085;
const ZERO_STATS = Object.freeze({upload: 0, download: 0});

// How long a flow waits for a command's answer. A command that never answers must not hold
// the operation queue for good: past its bound the caller takes it as failed (with an empty
// text, so that it shows its own catalogue text) and the machine's report sets the shown state
// right. The bounds leave room for the native side's own waits: a proxy or firewall change may
// start the guard (5 s) and wait for the owner lock (10 s); a core start waits for the core to
// listen (3 s) after stopping the one before; the machine read waits for earlier commands (5 s).
export const COMMAND_BOUNDS_MS = Object.freeze({
  set_proxy: 40_000,
  clear_proxy: 40_000,
  enable_kill_switch: 40_000,
  disable_kill_switch: 40_000,
  start_vpn: 60_000,
  stop_vpn: 60_000,
  start_xray: 30_000,
  stop_xray: 30_000,
  restart_xray_process: 30_000,
  apply_relay_delta: 30_000,
  get_machine_state: 15_000,
  probe_tunnel: 20_000,
  test_node_latency: 20_000,
  get_exit_ip: 30_000,
});
const DEFAULT_BOUND_MS = 15_000;
const TIMED_OUT = Object.freeze({timedOut: true, message: '', toString: () => ''});

/** A command's answer, or a failure with an empty text once its bound has passed. */
export function boundedInvoke(command, args = {}) {
  const bound = COMMAND_BOUNDS_MS[command] ?? DEFAULT_BOUND_MS;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      console.warn(`${command} 超时 (${bound} ms)`);
      reject(TIMED_OUT);
    }, bound);
    invokeUnbounded(command, args).then(resolve, reject).finally(() => clearTimeout(timer));
  });
}

const invoke = boundedInvoke;

const errorText = (error) => (error?.timedOut === true ? '' : error);

/** Resolves {success: true} or {success: false, error}; never rejects. */
export async function invokeResult(command, args = {}) {
  try {
    await invoke(command, args);
    return {success: true};
  } catch (error) {
    return {success: false, error: errorText(error)};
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
    return {success: false, error: errorText(error)};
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

export const MACHINE_CHANGED_EVENT = 'machine://changed';

/**
 * The native side's report of the machine once the commands it was given before have ended:
 * {core: {running, startId, localPort}, proxy, killSwitch, pending, lastExit}; null when it
 * cannot be had.
 */
export async function getMachineState() {
  const answer = await invokeValue('get_machine_state', null);
  return answer !== null && typeof answer === 'object' && answer.core && typeof answer.core === 'object' ?
      answer :
      null;
}

// Ports

export function checkPortAvailable(port) {
  return invokeValue('check_port_available', false, {port});
}

/** The first free port from `startPort`, or {success: false, error} instead of a number. */
export async function findAvailablePort(startPort) {
  try {
    return await invoke('find_available_port', {startPort});
  } catch (error) {
    return {success: false, error: errorText(error)};
  }
}

/**
 * The port for the core's API inbound at its next start: the first free port from 10085 that is
 * none of `planPorts`, the document's other ports (10085 when none can be found, or the first
 * port from there that is none of them). A port of the document's is free now only because
 * nothing listens on it yet: the core's own listener would share it.
 */
export async function resolveXrayApiPort(planPorts = []) {
  const others = new Set(planPorts);
  const notInPlan = (from) => {
    let port = from;
    while (others.has(port)) port += 1;
    return port;
  };
  let candidate = notInPlan(XRAY_API_PORT_DEFAULT);
  while (candidate <= 65535) {
    if ((await checkPortAvailable(candidate)) === true) return candidate;
    const found = await findAvailablePort(candidate + 1);
    if (!(typeof found === 'number' && found > candidate)) break;
    if (!others.has(found)) return found;
    candidate = notInPlan(found);
  }
  return notInPlan(XRAY_API_PORT_DEFAULT);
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

export function checkClientVersion() { return invokeUnbounded('check_client_version', {}); }

export function checkAppUpdate() { return invokeUnbounded('check_app_update', {}); }

// The download and the installer's start take as long as they take; the dialog shows progress.
export function installAppUpdate() { return invokeUnbounded('install_app_update', {}); }
