import {createPinia, setActivePinia} from 'pinia';
import {effectScope, watch} from 'vue';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, ok, serviceNode, signInWithNodes} from '../../../test/support/native.js';
import {i18n, loadCatalogue} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {normalizeNode, useServersStore} from '../../stores/servers.js';
import {createNodeSelection} from './nodeSheet.js';
import {useSettingsStore} from '../../stores/settings.js';

import {isMachineWatchStarted, startMachineWatch, stopMachineWatch} from '../../connect/machineWatch.js';

import {bootApp} from '../../boot/boot.js';
import {watchReleasePolicy} from '../../boot/frame.js';
import {useReleaseStore} from '../../stores/release.js';
import {connectedNow} from './connectedClock.js';
import {createHomeFlow, formatDuration, membershipRequirement} from './homeFlow.js';

const en = (key, values) => i18n.global.t(key, values ?? {});

let native;
let opened;
beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
  native = installNative();
  i18n.global.locale.value = 'en';
  opened = [];
});
afterEach(() => {
  for (const home of opened) home.close();
  stopMachineWatch();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const flush = () => vi.advanceTimersByTimeAsync(0);

/** Opens Home as the page does (the boot's machine watch running) and lets its opening steps finish. */
async function openHome() {
  if (!isMachineWatchStarted()) await startMachineWatch().started;
  const scope = effectScope();
  const flow = scope.run(() => createHomeFlow({page: {}}));
  const home = {
    flow,
    close() {
      if (home.closed) return;
      home.closed = true;
      flow.unmount();
      scope.stop();
    },
  };
  opened.push(home);
  await flow.mount();
  await flush();
  return home;
}

const NODES = [serviceNode(1), serviceNode(2), serviceNode(3)];

async function signedIn(data = configData(NODES), settings = {}) {
  await signInWithNodes(native, data);
  await useSettingsStore().updateSettings(settings);
  // The measured latencies make node 1 the recommended one.
  const servers = useServersStore();
  servers.updateNodeLatency(1, 30);
  servers.updateNodeLatency(2, 60);
  servers.updateNodeLatency(3, 90);
  servers.updateRecommendedNode();
  servers.selectNode(1);
  native.calls.length = 0;
}

/** Opens Home connected to node 1 (auto-connect) and forgets the commands so far. */
async function connectedHome(settings = {}) {
  await signedIn(configData(NODES), {autoConnect: true, ...settings});
  const home = await openHome();
  expect(useConnectionStore().isConnected).toBe(true);
  native.calls.length = 0;
  return home;
}

describe('connect', () => {
  it('starts, takes the proxy, turns the kill switch on and beats, in that order', async () => {
    await signedIn(configData(NODES), {autoConnect: true, killSwitch: true});
    const home = await openHome();
    expect(native.steps()).toEqual([
      'check_port_available', 'check_port_available', 'start_xray', 'check_xray_health',
      'set_proxy', 'enable_kill_switch',
      'check_xray_health', 'get_xray_stats', 'get_version',
    ]);
    const [localPort, apiPort] = native.calls.filter(({cmd}) => cmd === 'check_port_available');
    expect([localPort.args, apiPort.args]).toEqual([{port: 10808}, {port: 10085}]);
    expect(native.core.config.outbounds[0].settings.vnext[0]).toMatchObject({address: '127.0.1.1', port: 20001});
    expect(native.proxy).toEqual({enable: true, host: '127.0.0.1', port: 10808});
    expect(native.calls.find(({cmd}) => cmd === 'enable_kill_switch').args)
        .toEqual({proxyPort: 10808, nodeIps: ['127.0.1.1']});
    expect(native.heartbeats()).toEqual([{
      device_id: 'device',
      connected_node_id: 1,
      client_version: '1.0.13',
      upload: 0,
      download: 0,
      lang: useSettingsStore().settings.language,
    }]);
    const connection = useConnectionStore();
    expect(connection.session.node.id).toBe(1);
    expect(home.flow.displayState.value).toBe('connected');
  });

  it('stops a core that runs for another configuration before it starts the new one', async () => {
    await signedIn();
    const home = await openHome();
    expect(home.flow.displayState.value).toBe('proxyReady');
    expect(native.proxy.enable).toBe(false);

    // The region changed: the running core belongs to another configuration.
    useSettingsStore().setCountryCode('FR');
    await useServersStore().loadNodeConfig();
    native.calls.length = 0;
    await home.flow.toggleConnection();
    await flush();
    expect(native.steps().slice(0, 7)).toEqual(
        ['stop_xray', 'check_port_available', 'check_port_available', 'start_xray', 'check_xray_health',
         'set_proxy', 'check_xray_health']);
    expect(useConnectionStore().isConnected).toBe(true);
  });

  it('with the core ready for this configuration, a connect only takes the proxy', async () => {
    await signedIn(configData(NODES), {killSwitch: true});
    const home = await openHome();
    native.calls.length = 0;
    await home.flow.toggleConnection();
    await flush();
    expect(native.steps().slice(0, 3)).toEqual(['set_proxy', 'enable_kill_switch', 'check_xray_health']);
    expect(home.flow.displayState.value).toBe('connected');
  });

  it('moves to the next free port and keeps it when the configured one is taken', async () => {
    await signedIn(configData(NODES), {autoConnect: true});
    native.handlers.check_port_available = ({port}) => port !== 10808;
    await openHome();
    expect(native.calls.find(({cmd}) => cmd === 'find_available_port').args).toEqual({startPort: 10808});
    expect(native.core.localPort).toBe(10809);
    expect(native.proxy.port).toBe(10809);
    expect(useSettingsStore().settings.localPort).toBe(10809);
    expect(useDebugStore().logs.map(({message}) => message)).toContain('已自动切换到端口 10809');
  });

  // A core that came up stays "running" when only the proxy step failed: the crash check
  // keeps watching it.
  it.each([
    // What failed in the page's language, then the native side's own text.
    ['start_xray', 'UPDATE_REQUIRED', 'Failed to start the proxy core (\u2068UPDATE_REQUIRED\u2069)', 'disconnected', 'error'],
    ['start_xray', '', en('errors.startXrayFailed'), 'disconnected', 'error'],
    ['set_proxy', '设置系统代理失败: 拒绝访问', 'Failed to set system proxy (\u2068设置系统代理失败: 拒绝访问\u2069)', 'error',
     'running'],
    ['find_available_port', 'none', en('errors.portOccupiedNoAvailable', {port: 10808}), 'disconnected', 'error'],
  ])('a failing %s shows its text and leaves the core as the machine has it', async (cmd, text, shown, status, xray) => {
    await signedIn(configData(NODES), {autoConnect: true});
    native.fail(cmd, text);
    if (cmd === 'find_available_port') native.handlers.check_port_available = () => false;
    const home = await openHome();
    expect(home.flow.state.errorMessage).toBe(shown);
    const connection = useConnectionStore();
    expect(connection.xrayStatus).toBe(xray);
    expect(native.core.running).toBe(xray === 'running');
    expect(connection.status).toBe(status);
    expect(home.flow.isBusy.value).toBe(false);
  });

  it('stops again a core whose start answered after a newer connect began', async () => {
    await signedIn();
    const answers = [];
    native.handlers.start_xray = ({config, localPort}) => new Promise((resolve) => {
      answers.push(() => {
        native.core = {running: true, config: JSON.parse(config), localPort};
        resolve(null);
      });
    });
    const scope = effectScope();
    const flow = scope.run(() => createHomeFlow({page: {}}));
    opened.push({close: () => {
      flow.unmount();
      scope.stop();
    }});
    // The pre-start of the opening waits for its core; a connect supersedes it meanwhile.
    const opening = flow.mount();
    await flush();
    expect(answers).toHaveLength(1);
    const connect = flow.quickConnect(useServersStore().selectedNode);
    await flush();
    answers[0]();
    await flush();
    expect(native.steps().slice(-5)).toEqual(
        ['start_xray', 'stop_xray', 'check_port_available', 'check_port_available', 'start_xray']);
    expect(useConnectionStore().xrayStatus).toBe('starting');
    answers[1]();
    await Promise.all([opening, connect]);
    await flush();
    expect(useConnectionStore().isConnected).toBe(true);
    expect(native.core.running).toBe(true);
  });

  it('a routing change restarts a ready core without the proxy, and a connected one keeps the proxy', async () => {
    await signedIn();
    const home = await openHome();
    native.calls.length = 0;
    await home.flow.setProxyMode('videoOnly');
    expect(useSettingsStore().settings.xray).toMatchObject({youtubeOnlyProxy: true, bypassChinaMainland: false});
    expect(native.steps()).toEqual(
        ['stop_xray', 'check_port_available', 'check_port_available', 'start_xray', 'check_xray_health']);
    expect(home.flow.displayState.value).toBe('proxyReady');

    await home.flow.toggleConnection();
    await flush();
    native.calls.length = 0;
    await home.flow.toggleRoutingFlag('youtubeAdBlock');
    expect(useSettingsStore().settings.xray.youtubeAdBlock).toBe(true);
    expect(native.steps()).toEqual(
        ['get_xray_stats', 'stop_xray', 'check_port_available', 'check_port_available', 'start_xray',
         'check_xray_health', 'set_proxy']);
    expect(useConnectionStore()).toMatchObject({status: 'connected', isSwitching: false});
  });

  it('asks for a plan instead of connecting when the membership does not allow it', async () => {
    await signedIn(configData(NODES, {membership: {is_active: false, node_selection_mode: 'free_select'}}));
    const home = await openHome();
    expect(native.steps()).toEqual([]);
    native.handlers['plugin:dialog|ask'] = () => true;
    native.route('/auth/web-login-token', () => ok({url: 'https://site.example/pay'}));
    await home.flow.toggleConnection();
    expect(native.calls.find(({cmd}) => cmd === 'plugin:dialog|ask').args)
        .toMatchObject({message: en('home.membershipExpired'), title: 'Tidemark'});
    expect(native.calls.find(({cmd}) => cmd === 'plugin:opener|open_url').args)
        .toEqual({url: 'https://site.example/pay'});
    expect(native.commands()).not.toContain('start_xray');
  });
});

describe('disconnect', () => {
  it('releases the proxy and the kill switch and leaves the core running', async () => {
    const home = await connectedHome({killSwitch: true});
    await home.flow.toggleConnection();
    expect(native.steps()).toEqual(['clear_proxy', 'disable_kill_switch']);
    expect(native.core.running).toBe(true);
    expect(home.flow.displayState.value).toBe('proxyReady');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(native.heartbeats()).toHaveLength(1);
  });

  it('a failing kill-switch removal ends in error with its text, and the next click tries again', async () => {
    const home = await connectedHome({killSwitch: true});
    native.fail('disable_kill_switch', 'Kill Switch 规则删除失败');
    await home.flow.toggleConnection();
    const connection = useConnectionStore();
    expect(connection.status).toBe('error');
    expect(connection.killSwitchActive).toBe(true);
    expect(home.flow.state.errorMessage).toBe('Failed to turn off Kill Switch (\u2068Kill Switch 规则删除失败\u2069)');
    expect(home.flow.displayState.value).toBe('error');

    native.handlers.disable_kill_switch = () => null;
    native.calls.length = 0;
    await home.flow.toggleConnection();
    expect(native.steps()).toEqual(['clear_proxy', 'disable_kill_switch']);
    expect(connection.status).toBe('disconnected');
    expect(home.flow.state.errorMessage).toBe('');
    expect(home.flow.displayState.value).toBe('proxyReady');
  });

  it.each([
    ['the next click', async (home) => home.flow.toggleConnection()],
    ['the watch, 15 s on', async () => vi.advanceTimersByTimeAsync(15_000)],
  ])('a failing proxy release reads "error" with the button that finishes the disconnect; %s finishes it', async (_name, finish) => {
    const home = await connectedHome({killSwitch: true});
    native.fail('clear_proxy', '');
    await home.flow.toggleConnection();
    const connection = useConnectionStore();
    expect(connection.status).toBe('error');
    expect(home.flow.state.errorMessage).toBe(en('errors.disconnectFailed'));
    expect(home.flow.undoOwed.value).toBe(true);
    expect(native.commands()).not.toContain('disable_kill_switch');
    native.handlers.clear_proxy = () => {
      native.proxy = {enable: false, host: '', port: 0};
      return null;
    };
    native.calls.length = 0;
    await finish(home);
    await flush();
    expect(native.steps()).not.toContain('set_proxy');
    expect(native.steps()).not.toContain('start_xray');
    expect(native.proxy.enable).toBe(false);
    expect(native.killSwitch).toBe(false);
    expect(connection.status).not.toBe('connected');
    expect(home.flow.displayState.value).toBe('proxyReady');
  });

  it('a forced disconnect stops core and proxy; traffic_exhausted opens its dialog', async () => {
    const home = await connectedHome();
    await home.flow.forceDisconnect('traffic_exhausted');
    expect(native.steps()).toEqual(['disable_kill_switch', 'clear_proxy', 'get_xray_stats', 'stop_xray']);
    expect(useConnectionStore()).toMatchObject({status: 'disconnected', xrayStatus: 'stopped'});
    expect(home.flow.state.trafficExhaustedDialogVisible).toBe(true);
  });
});

describe('keep-alive', () => {
  it('beats at once and then every 60 s, probes every 25 s and watches the proxy every 15 s', async () => {
    await connectedHome();
    const count = (cmd) => native.commands().filter((name) => name === cmd).length;
    await vi.advanceTimersByTimeAsync(15_000);
    expect([count('get_machine_state'), count('probe_tunnel')]).toEqual([1, 0]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(count('probe_tunnel')).toBe(1);
    await vi.advanceTimersByTimeAsync(35_000);
    expect(native.heartbeats()).toHaveLength(2);
    expect([count('probe_tunnel'), count('get_machine_state')]).toEqual([2, 4]);
    expect(count('set_proxy')).toBe(0);
  });

  it('the watchdog puts back a proxy that another program changed, also after a port change', async () => {
    await connectedHome();
    native.proxy = {enable: true, host: 'LOCALHOST ', port: 10808};
    await vi.advanceTimersByTimeAsync(15_000);
    expect(native.commands()).not.toContain('set_proxy');

    // A port saved while the core still runs on the old one: the proxy stays where the core is.
    await useSettingsStore().updateSettings({localPort: 10900});
    await vi.advanceTimersByTimeAsync(15_000);
    expect(native.commands()).not.toContain('set_proxy');
    // The core started again on the new port (as the settings page does); its proxy step failed.
    native.core.localPort = 10900;
    useConnectionStore().setCoreLocalPort(10900);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(native.calls.filter(({cmd}) => cmd === 'set_proxy').map(({args}) => args))
        .toEqual([{host: '127.0.0.1', port: 10900}]);
  });

  it('reports traffic since the last beat and counts a restarted core from zero', async () => {
    await connectedHome();
    native.stats = {upload: 1_000, download: 5_000};
    await vi.advanceTimersByTimeAsync(60_000);
    native.stats = {upload: 1_500, download: 5_200};
    await vi.advanceTimersByTimeAsync(60_000);
    native.core.running = false;  // crashed; the restart brings a fresh core
    native.handlers.restart_xray_process = () => {
      native.core.running = true;
      native.stats = {upload: 300, download: 400};
      return null;
    };
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.heartbeats().slice(1).map(({upload, download}) => [upload, download]))
        .toEqual([[1_000, 5_000], [500, 200], [300, 400]]);
    expect(native.commands()).toContain('restart_xray_process');
    expect(useConnectionStore().isConnected).toBe(true);
  });

  it('a crash restart that fails leaves the kill switch on and reads as error, not disconnected', async () => {
    await connectedHome({killSwitch: true});
    native.core.running = false;
    native.fail('restart_xray_process', '启动 xray 失败: 文件不存在');
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.steps()).toEqual(expect.arrayContaining(['restart_xray_process', 'clear_proxy']));
    expect(native.commands()).not.toContain('disable_kill_switch');
    const connection = useConnectionStore();
    expect(connection).toMatchObject({status: 'error', xrayStatus: 'stopped', killSwitchActive: true});
    expect(native.proxy.enable).toBe(false);
    const beats = native.heartbeats().length;
    await vi.advanceTimersByTimeAsync(180_000);
    expect(native.heartbeats()).toHaveLength(beats);
  });

  it('a crash under a forced update disconnects without a restart', async () => {
    await connectedHome();
    native.core.running = false;
    native.handlers.check_client_version = () => ({status: 'force_update'});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.commands()).not.toContain('restart_xray_process');
    expect(native.steps()).toEqual(expect.arrayContaining(['disable_kill_switch', 'clear_proxy', 'stop_xray']));
    expect(useConnectionStore().status).toBe('disconnected');
  });

  it('after three failed probes moves to the next node, then says when none is left', async () => {
    const home = await connectedHome();
    native.fail('probe_tunnel', 'timeout');
    await vi.advanceTimersByTimeAsync(75_000);
    const started = () => native.calls.filter(({cmd}) => cmd === 'start_xray')
                              .map(({args}) => JSON.parse(args.config).outbounds[0].settings.vnext[0].address);
    expect(started()).toEqual(['127.0.1.2']);
    expect(useConnectionStore()).toMatchObject({status: 'connected', connectedNodeId: 2});
    expect(useServersStore().nodes[0].latency).toBe(-1);

    await vi.advanceTimersByTimeAsync(75_000);
    expect(started()).toEqual(['127.0.1.2', '127.0.1.3']);
    // Node 3 was the last untried one; its failures end the cycle without a switch.
    await vi.advanceTimersByTimeAsync(75_000);
    expect(started()).toHaveLength(2);
    expect(home.flow.state.errorMessage).toBe(en('errors.allEntriesFailed'));
    expect(useConnectionStore().isConnected).toBe(true);

    native.handlers.probe_tunnel = () => 90;
    await vi.advanceTimersByTimeAsync(25_000);
    expect(home.flow.state.errorMessage).toBe('');
    expect(home.flow.probe.state).toMatchObject({probeFailures: 0, failoverCount: 0});
  });

  it('a failover whose node cannot start says so and leaves no proxy on the stopped core', async () => {
    const home = await connectedHome();
    native.fail('probe_tunnel', 'timeout');
    native.fail('start_xray', '启动 xray 失败: 端口被占用');
    await vi.advanceTimersByTimeAsync(75_000);
    expect(native.steps()).toEqual(expect.arrayContaining(['stop_xray', 'start_xray', 'clear_proxy']));
    expect(home.flow.state.errorMessage).toBe('Failed to start the proxy core (\u2068启动 xray 失败: 端口被占用\u2069)');
    expect(native.proxy.enable).toBe(false);
    const connection = useConnectionStore();
    expect(connection.isConnected).toBe(false);
    expect(connection.xrayStatus).toBe('error');
    expect(home.flow.displayState.value).toBe('disconnected');
  });

  it('relay mode asks the service for a new relay set instead of failing over', async () => {
    const relays = [{id: 7, server_ip: '127.0.2.7', server_port: 30007}];
    await signedIn(configData(NODES, {cn_relay_servers: relays}), {autoConnect: true});
    await openHome();
    native.calls.length = 0;
    native.fail('probe_tunnel', 'timeout');
    await vi.advanceTimersByTimeAsync(74_999);
    expect(native.heartbeats()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(native.heartbeats()).toHaveLength(3);
    expect(native.heartbeats()[2].active_relay_ids).toEqual([7]);
    expect(native.commands()).not.toContain('start_xray');
  });

  it('a Home left while its first beat is out starts no timers when the answer comes', async () => {
    await signedIn(configData(NODES), {autoConnect: true});
    let answer;
    native.route('/client/heartbeat', () => new Promise((resolve) => {
      answer = () => resolve(ok({}));
    }));
    const home = await openHome();
    expect(native.heartbeats()).toHaveLength(1);
    home.close();
    const since = native.calls.length;
    answer();
    await vi.advanceTimersByTimeAsync(180_000);
    expect(native.heartbeats()).toHaveLength(1);
    expect(native.steps(since)).not.toContain('probe_tunnel');
    expect(native.steps(since)).not.toContain('get_system_proxy_info');
  });
});

describe('idle', () => {
  // A window whose visibility the test sets, as the engine reports it.
  function windowOf() {
    const document = new EventTarget();
    document.visibilityState = 'visible';
    const page = new EventTarget();
    page.document = document;
    page.setShown = (shown) => {
      document.visibilityState = shown ? 'visible' : 'hidden';
      document.hidden = !shown;
      document.dispatchEvent(new Event('visibilitychange'));
    };
    return page;
  }

  it('the clock ticks only while the connected time is on screen, and reads right when shown again', async () => {
    await signedIn();
    const page = windowOf();
    const scope = effectScope();
    const flow = scope.run(() => createHomeFlow({page}));
    const home = {close() { flow.unmount(); scope.stop(); }};
    opened.push(home);
    await flow.mount();
    await flush();
    const ticks = () => flow.clockTick.value;
    const shownTime = () => formatDuration(useConnectionStore().connectedAt,
                                           connectedNow(useConnectionStore().connectedAt));

    // Not connected: no tick.
    expect(flow.displayState.value).toBe('proxyReady');
    let seen = ticks();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(ticks()).toBe(seen);

    await flow.toggleConnection();
    await flush();
    seen = ticks();
    await vi.advanceTimersByTimeAsync(3_000);
    expect(ticks()).toBe(seen + 3);
    expect(shownTime()).toBe('00:00:03');

    // Hidden to the tray: nothing ticks, the keep-alive goes on.
    page.setShown(false);
    seen = ticks();
    const beats = native.heartbeats().length;
    await vi.advanceTimersByTimeAsync(125_000);
    expect(ticks()).toBe(seen);
    expect(native.heartbeats().length).toBe(beats + 2);

    // Shown again: the time is read at once, and it counts the time the window was hidden.
    page.setShown(true);
    expect(ticks()).toBe(seen + 1);
    expect(shownTime()).toBe('00:02:08');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(ticks()).toBe(seen + 2);

    // Disconnected, then Home left: no tick.
    await flow.toggleConnection();
    await flush();
    seen = ticks();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ticks()).toBe(seen);
    await flow.toggleConnection();
    await flush();
    home.close();
    seen = ticks();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(ticks()).toBe(seen);
  });

  it('a beat\'s native calls go out together, and a crash found by them still runs first', async () => {
    await connectedHome();
    const beatCalls = () => native.commands()
        .filter((cmd) => ['check_xray_health', 'get_xray_stats', 'get_version', 'restart_xray_process'].includes(cmd));
    // The core reads crashed to the beat (the machine still reports it running) and its
    // counters hold bytes of before the crash; the restarted core counts from zero.
    native.stats = {upload: 1_000, download: 5_000};
    native.handlers.check_xray_health = () => 'crashed';
    native.script('check_xray_health', {late: 500});
    native.handlers.restart_xray_process = () => {
      native.handlers.check_xray_health = () => 'running';
      native.startCore(native.core.config, native.core.localPort);
      native.stats = {upload: 300, download: 400};
      return null;
    };
    await vi.advanceTimersByTimeAsync(60_000);
    // All three are out before the crash check answers.
    expect(beatCalls()).toEqual(['check_xray_health', 'get_xray_stats', 'get_version']);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(beatCalls()).toEqual(['check_xray_health', 'get_xray_stats', 'get_version', 'restart_xray_process']);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.heartbeats().slice(1).map(({upload, download}) => [upload, download]))
        .toEqual([[0, 0], [300, 400]]);
    expect(useConnectionStore().isConnected).toBe(true);
  });

  it('asks for the release policy once for the start and once for each connect', async () => {
    await signedIn();
    const checks = () => native.commands().filter((cmd) => cmd === 'check_client_version').length;
    const page = new EventTarget();
    page.document = new EventTarget();
    page.document.hidden = false;
    // As the frame does: the boot, the frame's own check, a Home that opens meanwhile and the
    // window's first focus.
    const boot = bootApp();
    const scope = effectScope();
    const flow = scope.run(() => createHomeFlow({page: {}}));
    opened.push({close() { flow.unmount(); scope.stop(); }});
    void flow.mount();
    await useReleaseStore().whenStartChecked();
    const stop = watchReleasePolicy(page);
    page.dispatchEvent(new Event('focus'));
    await boot;
    await vi.advanceTimersByTimeAsync(3_000);
    expect(useConnectionStore().xrayStatus).toBe('running');
    expect(checks()).toBe(1);

    await flow.toggleConnection();
    await flush();
    expect(useConnectionStore().isConnected).toBe(true);
    expect(checks()).toBe(2);
    await flow.toggleConnection();
    await flush();
    await flow.toggleConnection();
    await flush();
    expect(checks()).toBe(3);

    // After the start a focus asks again.
    page.dispatchEvent(new Event('focus'));
    await flush();
    expect(checks()).toBe(4);
    stop();
  });
});

describe('heartbeat replies', () => {
  const relayOf = (id) => ({id, server_ip: `127.0.2.${id}`, server_port: 30000 + id});

  async function relayHome(relays, settings = {}) {
    await signedIn(configData(NODES, {cn_relay_servers: relays}), {autoConnect: true, ...settings});
    const home = await openHome();
    native.calls.length = 0;
    return home;
  }

  const nextReply = (data) => native.route('/client/heartbeat', () => ok(data));
  const deltaCall = () => {
    const call = native.calls.find(({cmd}) => cmd === 'apply_relay_delta');
    return call && {remove: JSON.parse(call.args.removeTagsJson), add: JSON.parse(call.args.addOutboundsJson)};
  };

  it('a forced disconnect is the only order carried out', async () => {
    const home = await relayHome([relayOf(7)]);
    nextReply({force_disconnect: true, disconnect_reason: 'device_revoked', relay_delta: {add: [relayOf(8)]}});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.commands()).not.toContain('apply_relay_delta');
    expect(useConnectionStore()).toMatchObject({status: 'disconnected', xrayStatus: 'stopped'});
    expect(home.flow.state.trafficExhaustedDialogVisible).toBe(false);
  });

  it('never removes the last relay, and re-dials the video outbound through a new first relay', async () => {
    const nodes = [serviceNode(1, {stream_boost: {enabled: true}}), serviceNode(2, {youtube_adfree: true})];
    await signedIn(configData(nodes, {cn_relay_servers: [relayOf(7), relayOf(8)]}),
                   {autoConnect: true, xray: {...useSettingsStore().settings.xray, youtubeAdBlock: true}});
    await openHome();
    const connection = useConnectionStore();
    expect(connection.session.youtube).not.toBeNull();
    native.calls.length = 0;

    nextReply({relay_delta: {remove: [7, 8, 99], add: 'nothing'}});
    await vi.advanceTimersByTimeAsync(60_000);
    const {remove, add} = deltaCall();
    expect(remove).toEqual(['proxy-7', 'relay-7', 'youtube-out']);
    expect(add).toHaveLength(1);
    expect(add[0]).toMatchObject({tag: 'youtube-out', streamSettings: {sockopt: {dialerProxy: 'relay-8'}}});
    expect(connection.session.relays.map(({id}) => id)).toEqual([8]);
    expect(connection.session.youtube.streamSettings.sockopt.dialerProxy).toBe('relay-8');
  });

  it('adds new relays as a hop and a node outbound each', async () => {
    await relayHome([relayOf(7)]);
    nextReply({relay_delta: {add: [relayOf(7), relayOf(9)], remove: []}});
    await vi.advanceTimersByTimeAsync(60_000);
    const {remove, add} = deltaCall();
    expect(remove).toEqual([]);
    expect(add.map(({tag}) => tag)).toEqual(['relay-9', 'proxy-9']);
    expect(useConnectionStore().session.relays.map(({id}) => id)).toEqual([7, 9]);
  });

  it('a restored session cannot be patched: the node list is reloaded and the core restarted', async () => {
    await relayHome([relayOf(7)]);
    const connection = useConnectionStore();
    // What a restart of the program keeps of the session.
    const {node, relays, context} = connection.session;
    connection.setSession({node, relays, context});
    nextReply({relay_delta: {add: [relayOf(9)]}});
    native.calls.length = 0;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.requests.filter(({path}) => path === '/client/config').length).toBeGreaterThan(1);
    expect(native.commands()).not.toContain('apply_relay_delta');
    expect(native.steps()).toEqual(expect.arrayContaining(['stop_xray', 'start_xray']));
    expect(native.commands()).not.toContain('set_proxy');
    expect(connection.isConnected).toBe(true);
  });

  it('hands a new announcement to the announcement store and copies the traffic figures', async () => {
    await connectedHome();
    nextReply({traffic_used: 7, traffic_limit: 9, announcement: {id: 5, title: 'Hello'}});
    await vi.advanceTimersByTimeAsync(60_000);
    const {useAnnouncementStore} = await import('../../stores/announcement.js');
    const {useUserStore} = await import('../../stores/user.js');
    expect(useAnnouncementStore().announcements.map(({id}) => id)).toEqual([5]);
    expect(useUserStore().membership).toMatchObject({traffic_used: 7, traffic_limit: 9});
  });
});

describe('tray', () => {
  const trayCalls = () => native.calls.filter(({cmd}) => cmd === 'update_tray').map(({args}) => args);

  it('sends its texts at set-up and whenever one changes, the language included', async () => {
    await signedIn(configData(NODES));
    const home = await openHome();
    expect(trayCalls()[0]).toEqual({
      status: '○ Not connected',
      toggle: 'Connect',
      nodes: 'Select node…',
      show: 'Show window',
      quit: 'Quit Tidemark',
    });
    await home.flow.toggleConnection();
    await flush();
    expect(trayCalls().at(-1)).toMatchObject({status: '● Connected · Germany · City 1', toggle: 'Disconnect'});
    await loadCatalogue('zh-CN');
    i18n.global.locale.value = 'zh-CN';
    await flush();
    expect(trayCalls().at(-1)).toMatchObject({status: '● 已连接 · Germany · City 1', toggle: '断开连接'});
    const sent = trayCalls().length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(trayCalls()).toHaveLength(sent);
  });

  it('answers the tray only while Home is shown, and leaving Home stops the keep-alive', async () => {
    const home = await connectedHome();
    native.emit('tray://open-node-selector');
    expect(home.flow.state.nodeSheetVisible).toBe(true);
    native.emit('tray://toggle-connection');
    await flush();
    expect(useConnectionStore().isConnected).toBe(false);

    native.emit('tray://toggle-connection');
    await flush();
    expect(useConnectionStore().isConnected).toBe(true);
    home.close();
    native.calls.length = 0;
    native.emit('tray://toggle-connection');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(native.steps()).toEqual([]);
    expect(useConnectionStore().isConnected).toBe(true);
  });
});

describe('display state', () => {
  it('never shows a start shorter than 400 ms, and shows a switch under a connection as connected', async () => {
    await signedIn();
    const scope = effectScope();
    const flow = scope.run(() => createHomeFlow({page: {}}));
    opened.push({close: () => {
      flow.unmount();
      scope.stop();
    }});
    const seen = [];
    scope.run(() => watch(flow.displayState, (value) => seen.push(value)));
    await flow.mount();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(seen).toEqual(['proxyReady']);

    await flow.toggleConnection();
    await vi.advanceTimersByTimeAsync(1_000);
    seen.length = 0;
    await flow.applyRoutingChange({youtubeAdBlock: true}, 'test');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(seen).toEqual([]);
    expect(flow.displayState.value).toBe('connected');
    // The exit address is logged once for the connect, not again for the switch.
    expect(native.commands().filter((cmd) => cmd === 'get_exit_ip')).toHaveLength(1);
    expect(useDebugStore().logs.filter(({message}) => message === '出口 IP 自检')).toHaveLength(1);
  });
});

describe('helpers', () => {
  it.each([
    [null, 0, '00:00:00'],
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-01T00:00:05Z'), '00:00:05'],
    ['2026-01-01T00:00:00Z', Date.parse('2026-01-05T03:04:05Z'), '99:04:05'],
  ])('duration since %s', (since, now, text) => {
    expect(formatDuration(since, now)).toBe(text);
  });

  it.each([
    [{noMembership: true, membershipInfo: null}, en('home.needMembership')],
    [{noMembership: false, membershipInfo: null}, null],
    [{membershipInfo: {is_active: false}}, en('home.membershipExpired')],
    [{membershipInfo: {traffic_limit: 10, traffic_used: 10}}, en('home.trafficExhausted')],
    [{membershipInfo: {traffic_limit: 0, traffic_used: 10}}, null],
  ])('membership %j', (servers, reason) => {
    const answer = membershipRequirement(servers);
    expect(answer.required).toBe(reason !== null);
    if (reason) expect(answer.reason).toBe(reason);
  });
});

describe('the shown state is the machine\'s', () => {
  const relayOf = (id, last = id) => ({id, server_ip: `127.0.2.${last}`, server_port: 30000 + last});
  const count = (cmd, since = 0) => native.steps(since).filter((name) => name === cmd).length;

  /** A second visit of Home while the first one's flows may still run. */
  async function openAgain() {
    if (!isMachineWatchStarted()) void startMachineWatch();
    const scope = effectScope();
    const flow = scope.run(() => createHomeFlow({page: {}}));
    opened.push({close: () => {
      flow.unmount();
      scope.stop();
    }});
    void flow.mount();
    await flush();
    return flow;
  }

  function sheetOf() {
    const events = [];
    const scope = effectScope();
    const selection = scope.run(() => createNodeSelection({
      t: en,
      close: () => events.push('close'),
      select: (node) => events.push(['select', node.id]),
      openUpgradeDialog: () => events.push('upgrade'),
      showError: (text) => events.push(['failed', text]),
    }));
    opened.push({close: () => scope.stop()});
    return {selection, events};
  }

  it('a node chosen while a proxy-only connect waits for its proxy runs after it; nothing stays "connecting"', async () => {
    await signedIn();
    const home = await openHome();
    expect(home.flow.displayState.value).toBe('proxyReady');
    native.script('set_proxy', {late: 3_000});
    const connect = home.flow.toggleConnection();
    await flush();
    expect(useConnectionStore().status).toBe('connecting');
    const choice = sheetOf().selection.applyNodeSelection(useServersStore().nodes[1]);
    await vi.advanceTimersByTimeAsync(5_000);
    await Promise.all([connect, choice]);
    const connection = useConnectionStore();
    expect(connection).toMatchObject({status: 'connected', activeNodeId: 2, isSwitching: false});
    expect(native.proxy).toMatchObject({enable: true, port: native.core.localPort});
    expect(home.flow.keepAliveArmed()).toEqual({heartbeat: true, probe: true, watchdog: true});
  });

  it('a disconnect and a connect while the first beat is out keep a heartbeat that restarts a dead core', async () => {
    await signedIn(configData(NODES), {autoConnect: true});
    native.route('/client/heartbeat', () => new Promise((resolve) => setTimeout(() => resolve(ok({})), 5_000)));
    const home = await openHome();
    await home.flow.toggleConnection();
    await home.flow.toggleConnection();
    await flush();
    expect(useConnectionStore().isConnected).toBe(true);
    native.route('/client/heartbeat', () => ok({}));
    await vi.advanceTimersByTimeAsync(130_000);
    expect(native.heartbeats().length).toBeGreaterThanOrEqual(4);
    native.killCore();
    const since = native.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count('restart_xray_process', since)).toBe(1);
    expect(native.core.running).toBe(true);
  });

  it.each([
    ['the connect waits for its proxy', 'set_proxy'],
    ['the core starts for the connect', 'start_xray'],
  ])('leaving Home and coming back while %s: the connect goes through and is kept alive', async (_name, cmd) => {
    await signedIn(configData(NODES), {autoConnect: true});
    native.script(cmd, {late: 3_000});
    const first = await openAgain();
    await vi.advanceTimersByTimeAsync(500);
    first.unmount();
    const flow = await openAgain();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(useConnectionStore().status).toBe('connected');
    expect(flow.keepAliveArmed()).toEqual({heartbeat: true, probe: true, watchdog: true});
    expect(count('start_xray')).toBe(1);
    native.killCore();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.core.running).toBe(true);
  });

  it('an offline node chosen while connected leaves the old core watched, and shows why on Home', async () => {
    await signedIn(configData(NODES, {cn_relay_servers: [relayOf(7)]}), {autoConnect: true});
    const home = await openHome();
    const {selection, events} = sheetOf();
    await selection.applyNodeSelection(normalizeNode(serviceNode(9)));
    expect(useConnectionStore()).toMatchObject({status: 'connected', xrayStatus: 'running'});
    expect(events).toContainEqual(['failed', en('errors.generateNodeConfigFailed')]);
    native.killCore();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(count('restart_xray_process')).toBe(1);
    expect(home.flow.displayState.value).toBe('connected');
  });

  it('a forced disconnect whose release fails reads "error" with its text, and the watchdog releases later', async () => {
    const home = await connectedHome();
    native.script('clear_proxy', 'fail');
    await home.flow.forceDisconnect('device_revoked');
    expect(native.proxy.enable).toBe(true);
    expect(native.core.running).toBe(false);
    expect(useConnectionStore().status).toBe('error');
    expect(home.flow.state.errorMessage).toBe('Disconnect failed (\u2068clear_proxy 失败\u2069)');
    expect(home.flow.undoOwed.value).toBe(true);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(native.proxy.enable).toBe(false);
    expect(useConnectionStore().status).toBe('disconnected');
    expect(home.flow.state.errorMessage).toBe('');
  });

  it('a sheet switch onto a new port whose proxy cannot be taken releases the old proxy', async () => {
    await signedIn(configData(NODES), {autoConnect: true});
    await openHome();
    native.handlers.check_port_available = ({port}) => port !== 10808;
    native.script('set_proxy', 'fail');
    await sheetOf().selection.applyNodeSelection(useServersStore().nodes[1]);
    expect(native.core.localPort).toBe(10809);
    expect(native.proxy.enable).toBe(false);
    expect(useConnectionStore()).toMatchObject({status: 'disconnected', xrayStatus: 'running'});
  });

  it('a start refused before it touched the core leaves the core that runs "running"', async () => {
    await signedIn();
    const first = await openHome();
    first.close();
    // The core's state cannot be read when Home opens again, and the start is refused.
    native.script('is_vpn_running', 'fail');
    native.script('start_xray', 'fail');
    await openAgain();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(native.core.running).toBe(true);
    expect(useConnectionStore().xrayStatus).toBe('running');
  });

  it('a relay removed and added again in one delta is replaced, not dropped', async () => {
    await signedIn(configData(NODES, {cn_relay_servers: [relayOf(7)]}), {autoConnect: true});
    await openHome();
    native.calls.length = 0;
    native.route('/client/heartbeat', () => ok({relay_delta: {remove: [7], add: [relayOf(7, 8)]}}));
    await vi.advanceTimersByTimeAsync(60_000);
    const call = native.calls.find(({cmd}) => cmd === 'apply_relay_delta');
    expect(JSON.parse(call.args.removeTagsJson)).toEqual(['proxy-7', 'relay-7']);
    expect(JSON.parse(call.args.addOutboundsJson).map(({tag}) => tag)).toEqual(['relay-7', 'proxy-7']);
    expect(useConnectionStore().session.relays).toEqual([relayOf(7, 8)]);
  });

  it('a kill switch left on after a failed removal: tray and window both offer the disconnect', async () => {
    const home = await connectedHome({killSwitch: true});
    native.fail('disable_kill_switch', 'Kill Switch 规则删除失败');
    await home.flow.toggleConnection();
    await flush();
    const tray = native.calls.filter(({cmd}) => cmd === 'update_tray').at(-1).args;
    expect(home.flow.undoOwed.value).toBe(true);
    expect(tray.toggle).toBe(en('tray.disconnect'));
  });

  it('after a reload with the rules still on, Home reads the kill switch as on, not "disconnected"', async () => {
    await signedIn();
    native.killSwitch = true;
    await openHome();
    expect(useConnectionStore()).toMatchObject({killSwitchActive: true, status: 'error'});
    expect(useSettingsStore().settings.killSwitch).toBe(true);
  });

  it('a full-restart switch keeps the old core\'s bytes since its last beat for the next one', async () => {
    await signedIn(configData(NODES), {autoConnect: true});
    native.stats = {upload: 150, download: 150};
    await openHome();
    native.stats = {upload: 280, download: 200};
    await sheetOf().selection.applyNodeSelection(useServersStore().nodes[1]);
    native.stats = {upload: 10, download: 0};
    await vi.advanceTimersByTimeAsync(60_000);
    expect(native.heartbeats().at(-1)).toMatchObject({upload: 140, download: 50});
  });

  it.each([
    ['a start', async () => {
      await signedIn(configData(NODES), {autoConnect: true});
      native.coreDiesAtStart = true;
      await openHome();
    }],
    ['a crash restart', async () => {
      await connectedHome();
      native.coreDiesAtStart = true;
      native.killCore();
      await vi.advanceTimersByTimeAsync(60_000);
    }],
  ])('a core that ends right after %s is not up: no "connected", no proxy on its port', async (_name, act) => {
    await act();
    expect(useConnectionStore().isConnected).toBe(false);
    expect(native.proxy.enable).toBe(false);
  });

  // Home opens by reading the machine, waiting for the node list and starting the core ahead;
  // a click on Connect at any moment of that is the user's and is never lost to the start ahead.
  const OPENING_STEPS = ['is_vpn_running', 'get_system_proxy_info', 'is_kill_switch_active',
                         'check_port_available', 'start_xray', 'check_xray_health',
                         'check_client_version', 'resolve_xray_api_port', 'get_version'];
  it.each(OPENING_STEPS.flatMap((cmd) => [0, 200, 450, 700].map((clickAt) => [cmd, clickAt])))(
      'a connect clicked while Home opens (%s answering late, the click at %i ms) connects', async (cmd, clickAt) => {
        await signedIn();
        native.script(cmd, {late: 500});
        const flow = await openAgain();
        await vi.advanceTimersByTimeAsync(clickAt);
        const click = flow.toggleConnection();
        await vi.advanceTimersByTimeAsync(3_000);
        await click;
        await flush();
        expect(useConnectionStore().isConnected).toBe(true);
        expect(native.proxy.enable).toBe(true);
        expect(native.proxy.port).toBe(native.core.localPort);
      });

  it('a connect clicked while the node list loads runs once it is loaded, with one load at start', async () => {
    await signedIn();
    const servers = useServersStore();
    servers.setNodes([]);
    native.route('/client/config', () => new Promise((resolve) => setTimeout(() => resolve(ok(configData(NODES))), 1_500)));
    native.requests.length = 0;
    // The boot's load is under way when Home opens.
    const boot = servers.loadNodeConfig();
    const flow = await openAgain();
    const click = flow.toggleConnection();
    await vi.advanceTimersByTimeAsync(3_000);
    await Promise.all([boot, click]);
    await flush();
    expect(native.requests.filter(({path}) => path === '/client/config')).toHaveLength(1);
    expect(flow.state.errorMessage).toBe('');
    expect(useConnectionStore().isConnected).toBe(true);
  });
});

describe('a local port changed while the core runs', () => {
  it('a connect starts the core again on the new port instead of pointing the proxy at a dead one', async () => {
    await signedIn();
    const home = await openHome();
    expect(native.core.localPort).toBe(10808);
    // Saved while the core kept running on the old port (a change overtaken by the connect).
    await useSettingsStore().updateSettings({localPort: 10818});
    await home.flow.toggleConnection();
    await flush();
    expect(native.core.localPort).toBe(10818);
    expect(native.proxy).toMatchObject({enable: true, port: 10818});
    expect(useConnectionStore().isConnected).toBe(true);
  });
});
