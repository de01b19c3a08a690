// What must hold between the connection the window shows and the machine: the core process,
// the system proxy and the firewall rules. Written once beside the flow; the tests that drive
// the flow through many orders of events check it after every step and at rest.

const LOCAL_HOSTS = new Set(['127.0.0.1', 'localhost', '::1', '[::1]']);
const TRANSITIONAL = new Set(['connecting', 'disconnecting']);

/**
 * The broken rules, as texts; none when all hold.
 *
 * `shown`: {status, xrayStatus, isSwitching, homeShown, shownState, signedOut, owed: {proxy,
 * killSwitch, core}, keepAlive: {heartbeat, probe, watchdog}, buttonDisconnects,
 * trayDisconnects, trayStatus}; `machine`: {coreRunning, corePort, proxy: {enable, host,
 * port}, killSwitch}. `settled`: nothing is under way (no operation queued, no command or
 * request out). `atRest`: settled, and the keep-alive has had a heartbeat period to notice
 * what happened to the machine. `healed`: at rest, and every command has answered at once
 * for that long: nothing can still be owed.
 */
export function brokenConnectionRules(shown, machine, {settled, atRest, healed = false}) {
  const broken = [];
  const proxyOnLocalHost = machine.proxy?.enable === true &&
      LOCAL_HOSTS.has(String(machine.proxy.host ?? '').trim().toLowerCase());
  const proxyOnCore = proxyOnLocalHost && machine.coreRunning && machine.proxy.port === machine.corePort;

  if (settled) {
    if (TRANSITIONAL.has(shown.status)) broken.push(`status "${shown.status}" with nothing under way`);
    if (shown.xrayStatus === 'starting') broken.push('core "starting" with nothing under way');
    if (shown.isSwitching) broken.push('switching with nothing under way');
    if (shown.homeShown && shown.status === 'connected') {
      const {heartbeat, probe, watchdog} = shown.keepAlive;
      if (!heartbeat || !probe || !watchdog) {
        broken.push(`"connected" on Home without its keep-alive (${JSON.stringify(shown.keepAlive)})`);
      }
    }
    if (shown.xrayStatus === 'error' && machine.coreRunning) broken.push('core "error" while the core runs');
    if (shown.homeShown && shown.trayDisconnects !== shown.buttonDisconnects) {
      broken.push(`the tray ${shown.trayDisconnects ? 'disconnects' : 'connects'} while the window ${
          shown.buttonDisconnects ? 'disconnects' : 'connects'}`);
    }
    if (shown.homeShown && shown.shownState === 'error' && !shown.trayStatus.startsWith('⚠')) {
      broken.push(`the tray reads "${shown.trayStatus}" while the window shows the error`);
    }
    if (machine.killSwitch && shown.status === 'disconnected') broken.push('"disconnected" while the kill switch blocks');
  }
  if (atRest) {
    if (shown.status === 'connected' && !proxyOnCore) {
      broken.push(`"connected" while the proxy is not on a running core (${JSON.stringify(machine)})`);
    }
    if (proxyOnCore && !shown.signedOut && shown.status !== 'connected' && !(shown.status === 'error' && shown.owed.proxy)) {
      broken.push(`our proxy is set while the status reads "${shown.status}" with no release owed`);
    }
    if (proxyOnLocalHost && !proxyOnCore && !(shown.status === 'error' && shown.owed.proxy)) {
      broken.push(`the proxy points at a dead port while the status reads "${shown.status}"`);
    }
    if (shown.xrayStatus === 'running' && !machine.coreRunning) broken.push('a core shown running while none runs');
    if (shown.signedOut) {
      if (shown.homeShown) broken.push('Home shown after the sign-out');
      if (proxyOnLocalHost && !shown.owed.proxy) broken.push('a proxy of ours after the sign-out, not said to be owed');
      if (machine.coreRunning && !shown.owed.core) broken.push('a core after the sign-out, not said to be owed');
      if (machine.killSwitch && !shown.owed.killSwitch) broken.push('the kill-switch rules after the sign-out, not said to be owed');
    }
  }
  if (atRest && healed) {
    const owed = Object.entries(shown.owed).filter(([, isOwed]) => isOwed).map(([what]) => what);
    if (owed.length > 0) broken.push(`still owed with nothing failing: ${owed.join(', ')}`);
  }
  return broken;
}
