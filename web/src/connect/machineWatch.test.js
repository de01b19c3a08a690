// The connection beyond Home: what the window shows follows the machine's report whatever page
// is shown, across a reload, after a sign-out, while a failure lasts and when a core dies
// after its start.

import {createPinia, setActivePinia} from 'pinia';
import {effectScope} from 'vue';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, serviceNode, signInWithNodes} from '../../test/support/native.js';
import {owedTextKeys} from '../components/connectionOwed.js';
import {i18n} from '../i18n/index.js';
import {createHomeFlow} from '../pages/home/homeFlow.js';
import {reloadForRegionChange} from '../pages/settings/regionReload.js';
import {createSettingsFlow} from '../pages/settings/settingsFlow.js';
import {ACTIVE_NODE_KEY, CONNECTED_NODE_KEY, useConnectionStore} from '../stores/connection.js';
import {useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';
import {useUserStore} from '../stores/user.js';
import {localStore} from '../utils/storage.js';

import {MACHINE_WATCH_INTERVAL_MS, startMachineWatch, stopMachineWatch} from './machineWatch.js';

const en = (key, values) => i18n.global.t(key, values ?? {});
const NODES = [serviceNode(1), serviceNode(2)];
const OTHER_PROGRAM = Object.freeze({enable: true, host: '10.0.0.9', port: 3128});

let native;
let pages;
beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
  native = installNative();
  i18n.global.locale.value = 'en';
  pages = [];
});
afterEach(() => {
  for (const page of pages) page.close();
  stopMachineWatch();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const advance = (ms) => vi.advanceTimersByTimeAsync(ms);
const count = (cmd, since = 0) => native.calls.slice(since).filter((call) => call.cmd === cmd).length;
const lastTray = () => [...native.calls].reverse().find(({cmd}) => cmd === 'update_tray')?.args;
const machineIsClean = () => ({proxy: native.proxy.enable, core: native.core.running, killSwitch: native.killSwitch});

async function signedIn(settings = {}) {
  await signInWithNodes(native, configData(NODES));
  await useSettingsStore().updateSettings(settings);
  const servers = useServersStore();
  servers.updateNodeLatency(1, 30);
  servers.updateNodeLatency(2, 60);
  servers.updateRecommendedNode();
  servers.selectNode(1);
  native.calls.length = 0;
}

/** Starts the page's machine watch as the boot does. */
const startPage = () => startMachineWatch().started;

function openHome() {
  const scope = effectScope();
  const flow = scope.run(() => createHomeFlow({page: {}}));
  const page = {
    flow,
    close() {
      if (page.closed) return;
      page.closed = true;
      flow.unmount();
      scope.stop();
    },
  };
  pages.push(page);
  void flow.mount();
  return page;
}

/** A signed-in page whose Home shows the core started ahead: "Proxy Ready". */
async function homeWithCoreReady() {
  await signedIn();
  await startPage();
  const home = openHome();
  await advance(1_000);
  expect(home.flow.displayState.value).toBe('proxyReady');
  return home;
}

function openSettings() {
  const scope = effectScope();
  const flow = scope.run(() => createSettingsFlow({router: {replace: async () => {}}, page: {}}));
  pages.push({close: () => scope.stop()});
  return flow;
}

async function connectedHome(settings = {}) {
  await signedIn({autoConnect: true, ...settings});
  await startPage();
  const home = openHome();
  await advance(1_000);
  expect(useConnectionStore().isConnected).toBe(true);
  native.calls.length = 0;
  return home;
}

/**
 * A reload: the page's memory and timers are gone, its commands still under way finish on the
 * machine and their answers reach nobody; the new page starts as the boot starts it.
 */
async function reloadPage({home = true} = {}) {
  for (const page of pages) page.close();
  stopMachineWatch();
  native.reload();
  setActivePinia(createPinia());
  await useSettingsStore().loadSettings();
  useServersStore().loadFromStorage();
  await useUserStore().restoreSession();
  // As the boot does: the watch's first reconciliation waits for the machine's report.
  void startPage();
  await useServersStore().loadNodeConfig();
  return home ? openHome() : null;
}

describe('a reload', () => {
  it('during a connect whose proxy step lands after the new page read the machine: connected, kept alive, a dead core handled', async () => {
    const first = await homeWithCoreReady();
    // The proxy step waits for the owner lock past the reload.
    native.script('set_proxy', {late: 8_000});
    void first.flow.toggleConnection();
    await advance(1_000);
    const since = native.calls.length;
    const home = await reloadPage();
    await advance(10_000);
    // The first report, cut at 5 s with the earlier page's set_proxy still running, is read again.
    expect(count('get_machine_state', since)).toBeGreaterThanOrEqual(2);
    const connection = useConnectionStore();
    expect(native.proxy).toMatchObject({enable: true, port: native.core.localPort});
    expect(connection.status).toBe('connected');
    expect(home.flow.displayState.value).toBe('connected');
    expect(home.flow.keepAliveArmed()).toEqual({heartbeat: true, probe: true, watchdog: true});
    // The keep-alive beats for the connection the new page found, not a period later.
    expect(native.heartbeats()).toHaveLength(1);

    const beforeDeath = native.calls.length;
    native.killCore();
    await advance(100);
    expect(count('restart_xray_process', beforeDeath)).toBe(1);
    expect(native.core.running).toBe(true);
    expect(connection.status).toBe('connected');
  });

  // The proxy counts as ours only on the port the running core listens on.
  it.each([
    ['the proxy on the running core, the saved port another', 10818, 'connected', {enable: true, port: 10818}],
    ['the proxy on the saved port, where no core listens', 10808, 'proxyReady', {enable: false}],
  ])('with %s', async (_name, proxyPort, shown, proxyAfter) => {
    await signedIn({localPort: 10808});
    native.core = {running: true, config: {inbounds: []}, localPort: 10818, startId: 4};
    native.startCount = 4;
    native.proxy = {enable: true, host: '127.0.0.1', port: proxyPort};
    localStore.set(ACTIVE_NODE_KEY, '1');
    localStore.set(CONNECTED_NODE_KEY, '1');
    const home = await reloadPage();
    await advance(6_000);
    expect(home.flow.displayState.value).toBe(shown);
    expect(native.proxy).toMatchObject(proxyAfter);
    expect(useConnectionStore().coreLocalPort).toBe(10818);
  });

  it('with the saved port another than the running core\'s: the keep-alive probes the core\'s, and nothing fails over', async () => {
    await signedIn({localPort: 10808});
    native.core = {running: true, config: {inbounds: []}, localPort: 10818, startId: 4};
    native.startCount = 4;
    native.proxy = {enable: true, host: '127.0.0.1', port: 10818};
    localStore.set(ACTIVE_NODE_KEY, '1');
    localStore.set(CONNECTED_NODE_KEY, '1');
    const home = await reloadPage();
    await advance(6_000);
    const since = native.calls.length;
    await advance(80_000);
    const probed = native.calls.slice(since).filter(({cmd}) => cmd === 'probe_tunnel');
    expect(probed.length).toBeGreaterThanOrEqual(3);
    expect(probed.map(({args}) => args.localPort)).toEqual(probed.map(() => 10818));
    expect([count('start_xray', since), count('restart_xray_process', since)]).toEqual([0, 0]);
    expect(home.flow.displayState.value).toBe('connected');
  });

  it('trusts no report that still counts an earlier page\'s commands: it reads again', async () => {
    await signedIn();
    const real = native.handlers.get_machine_state;
    let reads = 0;
    native.handlers.get_machine_state = () => {
      reads += 1;
      // The first report was cut at 5 s with a set_proxy of the earlier page still running,
      // which then put the proxy on the core.
      if (reads === 1) return {...real(), pending: 1};
      native.core = {running: true, config: {inbounds: []}, localPort: 10808, startId: 1};
      native.proxy = {enable: true, host: '127.0.0.1', port: 10808};
      return real();
    };
    localStore.set(ACTIVE_NODE_KEY, '1');
    await startPage();
    expect(reads).toBeGreaterThanOrEqual(2);
    expect(useConnectionStore().status).toBe('connected');
  });
});

describe('the core dies', () => {
  it('while another page is shown: restarted at once; a restart that fails says why on Home', async () => {
    const home = await connectedHome();
    home.close();
    native.killCore();
    await advance(0);
    expect(count('restart_xray_process')).toBe(1);
    expect(useConnectionStore().status).toBe('connected');

    native.script('restart_xray_process', 'fail');
    native.killCore();
    await advance(0);
    const connection = useConnectionStore();
    expect(connection.status).toBe('disconnected');
    expect(native.proxy.enable).toBe(false);
    // Without an auto-connect, Home opens on the failure and its reason.
    await useSettingsStore().updateSettings({autoConnect: false});
    const again = openHome();
    await advance(1_000);
    expect(again.flow.state.errorMessage).toBe(`${en('errors.startXrayFailed')} (\u2068restart_xray_process 失败\u2069)`);
  });

  it('started ahead while not connected: it no longer reads "Proxy Ready"', async () => {
    const home = await homeWithCoreReady();
    native.killCore();
    await advance(0);
    expect(home.flow.displayState.value).toBe('disconnected');
    expect(useConnectionStore().xrayStatus).not.toBe('running');
  });

  it.each([
    ['a connect', {autoConnect: true}],
    ['the start ahead and a click', {autoConnect: false}],
  ])('each time 300 ms after its start (%s): never "connected" or ready without a core for long, then a clear error', async (_name, settings) => {
    await signedIn(settings);
    native.coreDiesAfterMs = 300;
    await startPage();
    const home = openHome();
    await advance(1_000);
    if (!settings.autoConnect) void home.flow.toggleConnection();
    let lyingFor = 0;
    let longest = 0;
    for (let elapsed = 0; elapsed < 90_000; elapsed += 250) {
      await advance(250);
      const shown = home.flow.displayState.value;
      lyingFor = (shown === 'connected' || shown === 'proxyReady') && !native.core.running ? lyingFor + 250 : 0;
      longest = Math.max(longest, lyingFor);
    }
    expect(longest).toBeLessThanOrEqual(5_000);
    expect(home.flow.displayState.value).not.toBe('connected');
    expect(native.proxy.enable).toBe(false);
    expect(home.flow.state.errorMessage).toBe(`${en('errors.startXrayFailed')} (\u2068xray 反复崩溃\u2069)`);
  });
});

describe('the watch at rest', () => {
  it('owing nothing while disconnected it reads the machine only when told; a connection and a debt arm its timer until they end', async () => {
    const home = await homeWithCoreReady();
    let since = native.calls.length;
    await advance(4 * MACHINE_WATCH_INTERVAL_MS);
    expect(count('get_machine_state', since)).toBe(0);

    await home.flow.toggleConnection();
    since = native.calls.length;
    await advance(2 * MACHINE_WATCH_INTERVAL_MS);
    expect(count('get_machine_state', since)).toBe(2);

    // A disconnect whose release fails owes it: tried every 15 s until done, then quiet again.
    const clear = native.handlers.clear_proxy;
    native.fail('clear_proxy', 'clear_proxy 失败');
    await home.flow.toggleConnection();
    since = native.calls.length;
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(count('clear_proxy', since)).toBe(1);
    native.handlers.clear_proxy = clear;
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(native.proxy.enable).toBe(false);
    since = native.calls.length;
    await advance(4 * MACHINE_WATCH_INTERVAL_MS);
    expect(count('get_machine_state', since)).toBe(0);

    // A core that ends at rest is reported by the native side, and shown at once.
    native.killCore();
    await advance(0);
    expect(home.flow.displayState.value).not.toBe('proxyReady');
  });
});

describe('a watchdog whose re-apply is refused', () => {
  it.each([
    ['the proxy store refuses', '代理设置写入失败'],
    ['the update gate refuses', '需要先更新客户端'],
  ])('%s: "error" with its text on Home and in the tray, tried again until it heals', async (_name, refusal) => {
    const home = await connectedHome();
    native.proxy = {...OTHER_PROGRAM};
    const setProxy = native.handlers.set_proxy;
    native.fail('set_proxy', refusal);
    await advance(MACHINE_WATCH_INTERVAL_MS);
    const connection = useConnectionStore();
    expect(connection.status).toBe('error');
    expect(home.flow.state.errorMessage).toBe(`${en('errors.setProxyFailed')} (\u2068${refusal}\u2069)`);
    expect(lastTray()).toMatchObject({status: `⚠ ${en('home.error')}`, toggle: en('tray.disconnect')});
    expect(home.flow.undoOwed.value).toBe(true);
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(count('set_proxy')).toBe(2);

    native.handlers.set_proxy = setProxy;
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(connection.status).toBe('connected');
    expect(native.proxy).toMatchObject({enable: true, port: native.core.localPort});
    expect(home.flow.state.errorMessage).toBe('');
  });
});

describe('a sign-out whose step fails', () => {
  it.each([
    ['the proxy release', 'clear_proxy', 'errors.proxyReleaseOwed'],
    ['the core stop', 'stop_xray', 'errors.coreStopOwed'],
    ['the Kill Switch removal', 'disable_kill_switch', 'errors.killSwitchOwed'],
  ])('%s: the sign-in page says it is owed, and it is done within 15 s once it can be', async (_name, cmd, key) => {
    const home = await connectedHome({killSwitch: true});
    home.close();
    const handler = native.handlers[cmd];
    native.fail(cmd, `${cmd} 失败`);
    await useUserStore().logout();
    await advance(0);
    const connection = useConnectionStore();
    expect(owedTextKeys(connection)).toEqual([key]);
    // Still failing: still owed, and tried again.
    const since = native.calls.length;
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(count(cmd, since)).toBe(1);
    expect(owedTextKeys(connection)).toEqual([key]);

    native.handlers[cmd] = handler;
    await advance(MACHINE_WATCH_INTERVAL_MS);
    expect(machineIsClean()).toEqual({proxy: false, core: false, killSwitch: false});
    expect(owedTextKeys(connection)).toEqual([]);
  });
});

describe('the last bytes of a core stopped off Home', () => {
  it.each([
    ['a port change', async () => openSettings().changeLocalPort('10900')],
    ['a region reload', async () => {
      useSettingsStore().setCountryCode('JP');
      await reloadForRegionChange();
    }],
  ])('%s reads the counters first; the next heartbeat reports them', async (_name, act) => {
    const home = await connectedHome();
    native.stats = {upload: 1_000, download: 5_000};
    await act();
    native.stats = {upload: 0, download: 0};
    await advance(0);
    expect(useConnectionStore().isConnected).toBe(true);
    await advance(60_000);
    const beat = native.heartbeats().at(-1);
    expect([beat.upload, beat.download]).toEqual([1_000, 5_000]);
    // The new start is the connection's own, not a crash.
    expect(count('restart_xray_process')).toBe(0);
    home.close();
  });
});

describe('a command that never answers', () => {
  it.each([
    ['the disconnect\'s release', 'clear_proxy', (home) => home.flow.toggleConnection()],
    ['the connect\'s proxy step', 'set_proxy', async (home) => {
      await home.flow.toggleConnection();
      await advance(1_000);
      await home.flow.toggleConnection();
    }],
  ])('(%s) ends past its bound: the queue goes on and the shown state is the machine\'s', async (_name, cmd, act) => {
    const home = await connectedHome();
    native.script(cmd, 'never');
    void act(home);
    await advance(61_000);
    const connection = useConnectionStore();
    expect(connection.isQueueIdle).toBe(true);
    expect(['connecting', 'disconnecting']).not.toContain(connection.status);
    const proxyOnCore = native.proxy.enable && native.proxy.port === native.core.localPort && native.core.running;
    expect(connection.status === 'connected' || connection.proxyReleaseOwed).toBe(proxyOnCore);
    // And the next step runs.
    await openSettings().changeLocalPort('10900');
    expect(native.core.localPort).toBe(10900);
  });
});
