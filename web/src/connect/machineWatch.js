// The one place where the shown connection meets the machine. What the window shows (the
// connection status, the core status, the texts of what is still owed, the tray) is derived
// from the native side's report of the machine (`get_machine_state`, "machine://changed") and
// from what the page itself owes or has under way; it is not remembered from one page to the
// next. The reconciliation runs when the page starts (whatever the route, a reload, a new web
// process) and on every report of a change, on every page and in every state; every 15 s too
// while there is something to watch (a connection, or a debt to the machine): at rest and
// owing nothing, the native side's reports say all that can change. Its outcome depends only
// on the report and the page's debts, not on how it was reached.
//
// What it acts on, in the connection store's queue so that it never overlaps a flow's steps:
// a proxy release, a kill-switch removal and a core stop that are owed (tried again every
// 15 s from wherever the user is, the sign-in page included), the system proxy taken back
// while connected, and the crash path of the connection's core the moment it ends.

import {reactive, shallowRef, watch, watchEffect} from 'vue';

import {failureText} from '../api/errorText.js';
import {
  checkPortAvailable, clearProxy, getMachineState, getXrayStats, listen, MACHINE_CHANGED_EVENT,
  restartXrayProcess, setProxy, stopXray, updateTray,
} from '../bridge/index.js';
import {i18n} from '../i18n/index.js';
import {deactivateKillSwitch, useConnectionStore} from '../stores/connection.js';
import {useDebugStore} from '../stores/debug.js';
import {useReleaseStore} from '../stores/release.js';
import {useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';
import {useUserStore} from '../stores/user.js';

import {isLoopbackHost, isOwnProxy, PROXY_HOST, releaseProxyOfGoneCore} from './coreSwitch.js';
import {every} from './keepAliveClock.js';
import {rawDisplayStateOf, trayTexts} from './tray.js';

export const MACHINE_WATCH_INTERVAL_MS = 15_000;
// A starting page reads again while the report still counts commands of an earlier page.
const START_READ_ATTEMPTS = 4;
// A core that dies again and again right after its restarts is not restarted for ever: the
// restart-failure path runs once it has died this often within the window.
export const CRASH_RESTARTS_PER_WINDOW = 3;
export const CRASH_WINDOW_MS = 60_000;

const t = (key, values) => i18n.global.t(key, values ?? {});

/** What the page owes the machine, for the texts that say so. */
export const machineWatch = reactive({running: false, started: false});

let stopTimer = null;
let stopArming = null;
let unlisten = null;
let generation = 0;
const traySource = shallowRef(null);
let stopTray = null;
let crashing = null;
let crashTimes = [];
let deferred = null;

/** Whether the system proxy is this client's: enabled, on loopback, on the running core's port. */
export function proxyIsOurs(snapshot) {
  return snapshot?.core?.running === true && isOwnProxy(snapshot.proxy, snapshot.core.localPort);
}

function proxyOnLoopback(snapshot) {
  const proxy = snapshot?.proxy;
  return proxy?.enable === true && isLoopbackHost(proxy.host);
}

/**
 * A report the page may trust: after a start, only one that counts no command of an earlier
 * page still running; the native side's next change report is as good.
 */
async function readMachine({fresh = false} = {}) {
  for (let attempt = 0; attempt < (fresh ? START_READ_ATTEMPTS : 1); attempt += 1) {
    const snapshot = await getMachineState();
    if (snapshot !== null && !(fresh && snapshot.pending > 0)) return snapshot;
  }
  return null;
}

// A loopback proxy that is not on the running core serves nobody when it is on a port the
// client used or on one where nothing listens; another program's live local proxy is left be.
async function deadLoopbackProxy(snapshot) {
  if (!proxyOnLoopback(snapshot) || proxyIsOurs(snapshot)) return false;
  const connection = useConnectionStore();
  const port = snapshot.proxy.port;
  if (port === useSettingsStore().settings.localPort || port === connection.coreLocalPort ||
      port === connection.lastProxyPort) {
    return true;
  }
  return (await checkPortAvailable(port)) === true;
}

/**
 * Brings the store in line with the report. Answers what is owed afterwards:
 * {proxy, killSwitch, core, reapply, crash}.
 */
async function derive(snapshot) {
  const connection = useConnectionStore();
  const signedIn = Boolean(useUserStore().accessToken);
  const running = snapshot.core.running === true;
  const ours = proxyIsOurs(snapshot);

  connection.setKillSwitchActive(snapshot.killSwitch === true);
  // Rules that are gone, or that a connection holds, are owed no removal.
  if (snapshot.killSwitch !== true || connection.isConnected) connection.setKillSwitchRemovalOwed(false);
  // Rules in place show as a switch that is on, so that turning it off removes them.
  const settings = useSettingsStore();
  if (snapshot.killSwitch === true && settings.settings.killSwitch !== true) await settings.updateSettings({killSwitch: true});

  // The connection's core ended: its crash path runs, whatever page is shown.
  const connectionHeld = connection.isConnected || connection.proxyReapplyOwed;
  const coreOfConnectionGone = connectionHeld &&
      (!running || (connection.coreStartId !== null && snapshot.core.startId !== connection.coreStartId));
  if (coreOfConnectionGone) return {crash: true};

  if (running) {
    connection.adoptRunningCore(snapshot.core.startId, snapshot.core.localPort);
  } else {
    // A core started ahead, or one a flow took as up, is gone: nothing is ready.
    connection.coreIsGone();
  }

  if (!signedIn) {
    // After a sign-out nothing of the connection stays: a sign-out that a reload cut short
    // leaves its steps to this page.
    connection.setCoreStopOwed(running);
    if (proxyOnLoopback(snapshot)) connection.setProxyReleaseOwed(true);
    if (snapshot.killSwitch === true) connection.setKillSwitchRemovalOwed(true);
  } else {
    connection.setCoreStopOwed(false);
    if (ours && !connection.isConnected && !connection.proxyReleaseOwed && !connection.proxyReapplyOwed) {
      // The machine's traffic goes through our running core (a connect that an earlier page
      // began and the native side finished): that is a connection, with its keep-alive.
      connection.settleTunnel(true);
    }
    if (!connection.isConnected && !connection.proxyReapplyOwed && (await deadLoopbackProxy(snapshot))) {
      connection.setProxyReleaseOwed(true);
    }
  }
  // A proxy of ours that is gone (released by another page, or replaced by another program's
  // own) is owed no more.
  if (connection.proxyReleaseOwed && !proxyOnLoopback(snapshot)) connection.setProxyReleaseOwed(false);
  if (connection.proxyReleaseOwed && connection.isConnected && ours) connection.setProxyReleaseOwed(false);

  return {
    proxy: connection.proxyReleaseOwed,
    killSwitch: connection.killSwitchRemovalOwed && !connection.isConnected,
    core: connection.coreStopOwed,
    reapply: (connection.isConnected || connection.proxyReapplyOwed) && running && !ours,
    corePort: snapshot.core.localPort,
  };
}

// The crash path of the connection's core: a restart that counts only once the new core is up
// (the native side answers success only then), else the restart-failure path with its text.
async function crashPath() {
  const connection = useConnectionStore();
  const log = useDebugStore();
  const release = useReleaseStore();
  const version = connection.sessionVersion;
  const stillOurs = () => connection.sessionVersion === version;
  await release.refresh();
  if (!stillOurs()) return;
  if (release.forceUpdate) {
    await endConnectionForced();
    return;
  }
  log.warn('检测到 xray 崩溃，尝试重启...');
  const now = Date.now();
  crashTimes = [...crashTimes.filter((at) => now - at < CRASH_WINDOW_MS), now];
  const givingUp = crashTimes.length > CRASH_RESTARTS_PER_WINDOW;
  const outcome = await connection.enqueueSessionOperation(async (isCurrent) => {
    if (!isCurrent() || !stillOurs()) return null;
    // The native side answers a restart only once the new core listens.
    const restarted = givingUp ? {success: false, error: 'xray 反复崩溃'} : await restartXrayProcess();
    if (restarted.success) {
      // A new start: its id comes with the next report.
      connection.adoptRunningCore(null, connection.coreLocalPort);
      connection.resetTrafficBaseline();
      return {restarted};
    }
    const released = isCurrent() && stillOurs() ? await releaseProxyOfGoneCore() : null;
    return {restarted, released};
  });
  if (!outcome || !stillOurs() || outcome.restarted.success) return;
  log.error('xray 重启失败，断开连接', outcome.restarted.error);
  connection.setXrayStopped();
  connection.setDisconnected();
  connection.setProxyReapplyOwed(false);
  // The reason is on Home, not only in the log; a proxy left on the dead core reads as an
  // error through the store, with the release's own text.
  const releaseText = outcome.released?.ok === true ? '' : ` ${outcome.released?.error ?? ''}`;
  connection.setErrorText(`${failureText('errors.startXrayFailed', outcome.restarted.error)}${releaseText}`.trim());
}

/** Runs the connection's crash path once, however many reports announce it. */
export function runCrashPath() {
  crashing ??= crashPath().finally(() => {
    crashing = null;
  });
  return crashing;
}

// The debts the report showed, settled in the queue; `reapply` only on the timer, so that a
// store that keeps refusing is not written to at the pace of its own failure reports.
async function settleOwed(owed, {reapply}) {
  const connection = useConnectionStore();
  const log = useDebugStore();
  await connection.enqueueSessionOperation(async (isCurrent) => {
    if (!isCurrent()) return;
    if (owed.core) {
      const stopped = await stopXray();
      if (stopped.success) {
        connection.setCoreStopOwed(false);
      } else {
        log.error('[logout] 停止 xray 失败', stopped.error);
      }
    }
    if (owed.proxy && isCurrent()) {
      const released = await releaseProxyOfGoneCore();
      if (released.ok && !connection.isConnected) {
        if (!connection.killSwitchActive) connection.setErrorText('');
        if (connection.status === 'error' || connection.connectedNodeId !== null) connection.settleTunnel(false);
      }
    }
    if (owed.killSwitch && isCurrent() && !connection.isConnected) {
      const removed = await deactivateKillSwitch(log);
      if (removed.ok && !connection.proxyReleaseOwed) connection.setErrorText('');
    }
    if (reapply && owed.reapply && isCurrent()) await reapplyProxy(owed.corePort);
  });
}

// The watchdog's step: the system proxy back on the running core. A refusal (the store, the
// update gate) leaves "connected" for "error" with its text, and the next tick tries again.
async function reapplyProxy(corePort) {
  const connection = useConnectionStore();
  const log = useDebugStore();
  const proxy = (await getMachineState())?.proxy ?? {};
  if (!(connection.isConnected || connection.proxyReapplyOwed)) return;
  if (!connection.proxyReapplyOwed) {
    log.warn('检测到系统代理被外部关闭或改动，自动恢复', {enable: proxy.enable, host: proxy.host, port: proxy.port});
  }
  const result = await setProxy(PROXY_HOST, corePort);
  if (result.success) {
    connection.setProxyPort(corePort);
    if (connection.proxyReapplyOwed) {
      connection.setProxyReapplyOwed(false);
      connection.settleTunnel(true);
      connection.setErrorText('');
    }
    return;
  }
  log.error('系统代理自动恢复失败', result.error);
  connection.setProxyReapplyOwed(true);
  connection.setError();
  connection.setErrorText(failureText('errors.setProxyFailed', result.error));
}

/**
 * One reconciliation with `snapshot` (read when not given). `act`: what is owed is settled now;
 * `reapply`: the watchdog's re-apply runs too. A flow under way finishes first: its steps move
 * the machine, and the reconciliation then reads what they left.
 */
export async function reconcile({snapshot = null, act = true, reapply = false, fresh = false} = {}) {
  const connection = useConnectionStore();
  const mine = generation;
  if (!connection.isQueueIdle || snapshot === null) {
    // Reports that come while a flow runs wait for it together: one read once it is done.
    if (!act && !reapply && deferred !== null) return deferred;
    const read = (async () => {
      await connection.whenOperationsSettled();
      if (mine !== generation) return null;
      return readMachine({fresh});
    })();
    if (!act && !reapply) {
      deferred = read.finally(() => {
        deferred = null;
      });
    }
    snapshot = await read;
    if (mine !== generation || snapshot === null) return;
    if (!connection.isQueueIdle) {
      void reconcile({act, reapply});
      return;
    }
  }
  const before = {proxy: connection.proxyReleaseOwed, killSwitch: connection.killSwitchRemovalOwed,
                  core: connection.coreStopOwed};
  const owed = await derive(snapshot);
  if (mine !== generation) return;
  if (owed.crash) {
    await runCrashPath();
    return;
  }
  // A report acts on a debt the moment it appears; the timer and the start act on all.
  const newlyOwed = {
    proxy: owed.proxy && !before.proxy,
    killSwitch: owed.killSwitch && !before.killSwitch,
    core: owed.core && !before.core,
  };
  const toSettle = act ? owed : {...owed, ...newlyOwed};
  if (toSettle.proxy || toSettle.killSwitch || toSettle.core || (reapply && owed.reapply)) {
    await settleOwed(toSettle, {reapply});
  }
}

function onChanged(event) {
  const snapshot = event?.payload;
  if (!snapshot || typeof snapshot !== 'object' || !snapshot.core) return;
  const connection = useConnectionStore();
  // The core the page took as its connection's ended by itself: its crash path runs at once.
  if (snapshot.lastExit && snapshot.lastExit.startId === connection.coreStartId &&
      (connection.isConnected || connection.proxyReapplyOwed) && snapshot.core.startId === connection.coreStartId &&
      snapshot.core.running !== true) {
    void runCrashPath();
    return;
  }
  void reconcile({snapshot: connection.isQueueIdle ? snapshot : null, act: false});
}

function followTray() {
  const connection = useConnectionStore();
  const servers = useServersStore();
  let sent = null;
  const send = () => {
    const shown = traySource.value?.() ?? rawDisplayStateOf(connection);
    const texts = trayTexts(shown, servers.selectedNode, shown === 'connected' || connection.undoOwed);
    const text = JSON.stringify(texts);
    if (text === sent) return;
    sent = text;
    void updateTray(texts);
  };
  return send;
}

// What the 15 s timer is for: the watchdog of a connection, and the retries of what is owed.
function needsTimer(connection) {
  return connection.isConnected || connection.proxyReapplyOwed || connection.proxyReleaseOwed ||
      connection.killSwitchRemovalOwed || connection.coreStopOwed;
}

function armTimer(needed) {
  if (needed && stopTimer === null) {
    stopTimer = every(MACHINE_WATCH_INTERVAL_MS, () => void reconcile({act: true, reapply: true}));
  } else if (!needed && stopTimer !== null) {
    stopTimer();
    stopTimer = null;
  }
}

/**
 * Starts the watch for the life of the page: the first reconciliation, the report listener and
 * the 15 s timer while it has something to watch. Answers {stop, started}; `started` settles
 * after the first reconciliation.
 */
export function startMachineWatch() {
  stopMachineWatch();
  generation += 1;
  const mine = generation;
  machineWatch.running = true;
  const sendTray = followTray();
  stopTray = watchEffect(sendTray);
  const connection = useConnectionStore();
  stopArming = watch(() => needsTimer(connection), armTimer, {immediate: true, flush: 'sync'});
  const started = (async () => {
    try {
      const off = await listen(MACHINE_CHANGED_EVENT, onChanged);
      if (mine === generation) unlisten = off;
      else off?.();
    } catch (error) {
      console.error('机器状态事件监听失败:', error);
    }
    await reconcile({act: true, fresh: true});
    if (mine === generation) machineWatch.started = true;
  })();
  return {stop: stopMachineWatch, started};
}

export function stopMachineWatch() {
  generation += 1;
  stopArming?.();
  stopArming = null;
  armTimer(false);
  unlisten?.();
  unlisten = null;
  stopTray?.();
  stopTray = null;
  crashing = null;
  crashTimes = [];
  deferred = null;
  machineWatch.running = false;
  machineWatch.started = false;
}

/**
 * While Home is shown, the tray says what Home's damped state says. Answers the operation
 * that hands the tray back to the store's own state.
 */
export function setTraySource(source) {
  traySource.value = source;
  return () => {
    if (traySource.value === source) traySource.value = null;
  };
}

/** Whether the watch is started (for the life of the page). */
export const isMachineWatchStarted = () => machineWatch.running;
/** Whether its 15 s timer is armed: while connected, and while something is owed. */
export const isMachineWatchRunning = () => stopTimer !== null;

/**
 * The forced end of a connection (an order of the service, a crash under a forced update):
 * the kill switch, the proxy, the last bytes of the core and the core, in that order. Answers
 * {cleared} (the proxy release's result; a failed one stays owed and reads as an error), or
 * null when a newer operation took over.
 */
export async function endConnectionForced() {
  const connection = useConnectionStore();
  const log = useDebugStore();
  return connection.runSessionOperation(async (isCurrent) => {
    await deactivateKillSwitch(log);
    if (!isCurrent()) return null;
    const cleared = await clearProxy();
    if (!isCurrent()) return null;
    if (connection.isXrayRunning && connection.isConnected) {
      connection.keepTrafficOfStoppingCore(await getXrayStats());
      if (!isCurrent()) return null;
    }
    await stopXray();
    if (!isCurrent()) return null;
    connection.setXrayStopped();
    connection.setDisconnected();
    connection.setProxyReleaseOwed(!cleared.success);
    if (cleared.success) connection.setProxyPort(null);
    else connection.setError();
    return {cleared};
  });
}
