// Searches the orders of events of the connection: the user's clicks (connect, disconnect, a
// node from the sheet, the routing mode, leaving Home and coming back, the settings that
// restart the core, a sign-out), a reload of the page (its memory and timers gone, its
// commands still finishing on the machine with their answers reaching nobody), the native
// side's answers (late, failed or never), failures that last (a proxy store that keeps
// refusing, the update gate), a core that dies at any time after its start, and the service's
// heartbeat replies. After every step, and at rest (on Home, or on the sign-in page after a
// sign-out, with the lasting failures still there and once they healed; one watch period into
// the rest and at its end), the shown state must be the machine's (./invariants.js).
//
// NORTWICK_INTERLEAVING_RUNS sets the number of sequences (scripts/test-interleavings runs
// many); NORTWICK_INTERLEAVING_SEED replays the runs of one seed.

import fc from 'fast-check';
import {createPinia, setActivePinia} from 'pinia';
import {effectScope} from 'vue';
import {afterEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, ok, serviceNode, signInWithNodes} from '../../../test/support/native.js';
import {reply} from '../../../test/support/fakes.js';
import {createNodeSelection} from './nodeSheet.js';
import {bootApp} from '../../boot/boot.js';
import {MACHINE_WATCH_INTERVAL_MS, startMachineWatch, stopMachineWatch} from '../../connect/machineWatch.js';
import {i18n} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {AUTO_SELECT_NODE, useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {useUserStore} from '../../stores/user.js';
import {createSettingsFlow} from '../settings/settingsFlow.js';

import {createHomeFlow, TRAY_TOGGLE_EVENT} from './homeFlow.js';
import {brokenConnectionRules} from './invariants.js';

// The normal run searches the same sequences every time; a larger search (the script) takes
// a new seed each time unless one is given.
const RUNS = Number(process.env.NORTWICK_INTERLEAVING_RUNS) || 40;
const SEED = process.env.NORTWICK_INTERLEAVING_SEED ? Number(process.env.NORTWICK_INTERLEAVING_SEED) :
    process.env.NORTWICK_INTERLEAVING_RUNS ? undefined :
                                             20261216;
const REST_MS = 200_000;
// How long a new page may take to find the connection again, every answer coming at once.
const RELOAD_SETTLE_MS = 2_000;
const EARLY_REST_MS = MACHINE_WATCH_INTERVAL_MS + 5_000;
const LASTING = {
  // The proxy store refuses every write.
  store: {set_proxy: '代理设置写入失败', clear_proxy: '代理设置写入失败'},
  // A forced update was found: the native side refuses every set_proxy.
  gate: {set_proxy: '需要先更新客户端'},
};

const en = (key) => i18n.global.t(key);

const COMMANDS = ['set_proxy', 'clear_proxy', 'start_xray', 'stop_xray', 'check_xray_health',
                  'restart_xray_process', 'enable_kill_switch', 'disable_kill_switch', 'get_xray_stats',
                  'is_vpn_running', 'get_machine_state', 'apply_relay_delta', 'check_port_available'];

const answerArb = fc.oneof(
    {weight: 4, arbitrary: fc.constant('fail')},
    {weight: 6, arbitrary: fc.integer({min: 1, max: 20}).map((seconds) => ({late: seconds * 1_000}))},
    {weight: 1, arbitrary: fc.constant('never')});

const actionArb = fc.oneof(
    {weight: 6, arbitrary: fc.constant({do: 'click'})},
    {weight: 1, arbitrary: fc.constant({do: 'tray'})},
    {weight: 4, arbitrary: fc.record({do: fc.constant('node'), nodeId: fc.constantFrom(1, 2, 3, 'auto')})},
    {weight: 2, arbitrary: fc.record({do: fc.constant('mode'), mode: fc.constantFrom('global', 'videoOnly')})},
    {weight: 2, arbitrary: fc.constant({do: 'leave'})},
    {weight: 2, arbitrary: fc.constant({do: 'return'})},
    // A port change that the tray's toggle overtakes (and then, at once, a reload) is saved
    // while the core stays on the old port until its next start.
    {weight: 3, arbitrary: fc.record({do: fc.constant('port'), then: fc.constantFrom(null, 'tray', 'trayReload')})},
    {weight: 1, arbitrary: fc.constant({do: 'lan'})},
    {weight: 1, arbitrary: fc.constant({do: 'killSwitch'})},
    {weight: 8, arbitrary: fc.record({do: fc.constant('answer'), cmd: fc.constantFrom(...COMMANDS), how: answerArb})},
    {weight: 3, arbitrary: fc.constant({do: 'coreDies'})},
    {weight: 1, arbitrary: fc.record({do: fc.constant('coreDiesAtStart'), on: fc.boolean()})},
    {weight: 1, arbitrary: fc.record({do: fc.constant('coreDiesAfter'), ms: fc.constantFrom(null, 300, 600, 5_000)})},
    {weight: 2, arbitrary: fc.constant({do: 'reload'})},
    {weight: 1, arbitrary: fc.constant({do: 'signOut'})},
    {weight: 1, arbitrary: fc.record({do: fc.constant('lasting'), what: fc.constantFrom('store', 'gate', null)})},
    {weight: 1, arbitrary: fc.constant({do: 'otherProgramTakesProxy'})},
    {weight: 4, arbitrary: fc.record({
      do: fc.constant('heartbeatReply'),
      reply: fc.constantFrom('late', 'force', 'config', 'delta', '500', 'hang', '401'),
    })},
    {weight: 6, arbitrary: fc.record({do: fc.constant('wait'), ms: fc.constantFrom(0, 50, 300, 2_000, 8_000, 16_000, 61_000)})},
);

const scenarioArb = fc.record({
  autoConnect: fc.boolean(),
  killSwitch: fc.boolean(),
  relayMode: fc.boolean(),
  steps: fc.array(actionArb, {maxLength: 24}),
});

const RELAYS = [{id: 7, server_ip: '127.0.2.7', server_port: 30007}];
// Node 3 is offline: choosing it fails.
const NODES = [serviceNode(1), serviceNode(2), serviceNode(3, {status: 'inactive'})];

const proxyOnRunningCore = (machine) => machine.coreRunning && machine.proxy.enable === true &&
    machine.proxy.host === '127.0.0.1' && machine.proxy.port === machine.corePort;

/** One run: a signed-in Home over the recording native side and a scripted service. */
async function world({autoConnect, killSwitch, relayMode}) {
  setActivePinia(createPinia());
  const native = installNative();
  native.handlers['plugin:dialog|message'] = () => null;
  // A failure that lasts answers every call of its commands until it heals.
  let lasting = null;
  for (const cmd of ['set_proxy', 'clear_proxy']) {
    const handler = native.handlers[cmd];
    native.handlers[cmd] = (args) => {
      const refusal = LASTING[lasting]?.[cmd];
      if (refusal) throw refusal;
      return handler(args);
    };
  }
  i18n.global.locale.value = 'en';
  const data = configData(NODES, relayMode ? {cn_relay_servers: RELAYS} : {});
  await signInWithNodes(native, data);
  await useSettingsStore().updateSettings({autoConnect, killSwitch});
  const servers = useServersStore();
  servers.updateNodeLatency(1, 30);
  servers.updateNodeLatency(2, 60);
  servers.updateRecommendedNode();
  servers.selectNode(1);

  let pendingRequests = 0;
  const heartbeatReplies = [];
  const delta = () => ({relay_delta: {remove: [7], add: [{id: 7, server_ip: '127.0.2.8', server_port: 30008}]}});
  native.route('/client/heartbeat', (init) => {
    const next = heartbeatReplies.shift() ?? 'ok';
    const figures = {traffic_used: 1, traffic_limit: 100};
    if (next === 'late') return new Promise((resolve) => setTimeout(() => resolve(ok(figures)), 5_000));
    if (next === 'force') return ok({...figures, force_disconnect: true, disconnect_reason: 'traffic_exhausted'});
    if (next === 'config') return ok({...figures, config_updated: true});
    if (next === 'delta') return ok({...figures, ...delta()});
    if (next === '500') return reply(500, {success: false, error: {code: 'INTERNAL', message: 'boom'}});
    if (next === '401') return reply(401, {success: false, error: {code: 'UNAUTHORIZED'}});
    if (next === 'hang') {
      return new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new TypeError('aborted'))));
    }
    return ok(figures);
  });
  const fetchOf = globalThis.fetch;
  vi.stubGlobal('fetch', async (...args) => {
    const generation = native.generation;
    pendingRequests += 1;
    let answer;
    try {
      answer = await fetchOf(...args);
    } finally {
      pendingRequests -= 1;
    }
    // A reply to a page that was reloaded reaches nobody.
    return generation === native.generation ? answer : new Promise(() => {});
  });
  native.calls.length = 0;

  let home = null;
  let scope = null;
  let signedOut = false;
  let settingsScope = null;
  let settingsFlow = null;
  function openSettingsFlow() {
    settingsScope = effectScope();
    settingsFlow = settingsScope.run(() => createSettingsFlow({router: {replace: async () => {}}, page: {}}));
  }
  openSettingsFlow();
  // The boot's machine watch, as the signed-in page had it.
  await startMachineWatch().started;

  function open() {
    scope = effectScope();
    home = scope.run(() => {
      const flow = createHomeFlow({page: {}});
      const sheet = createNodeSelection({t: en, close() {}, select() {}, openUpgradeDialog() {}, showError: flow.showError});
      return {flow, sheet};
    });
    void home.flow.mount();
  }
  function leave() {
    if (!home) return;
    home.flow.unmount();
    scope.stop();
    home = null;
  }

  // A reload: the page's memory and timers are gone; the native side finishes what the page
  // sent, and the new page starts as the client's page does, on the route it was on.
  async function reload() {
    const wasOnHome = home !== null;
    // A connection that the machine holds outlives the page, whatever the page still meant to
    // do with it: with nothing left that may change the machine (no machine command under way,
    // no answer or death scheduled), the new page must show it again, not drop it.
    const before = observe();
    const holds = !signedOut && before.shown.status === 'connected' && proxyOnRunningCore(before.machine) &&
        native.machineQuiet() && native.scripts.size === 0 && heartbeatReplies.length === 0 &&
        native.coreDiesAfterMs === null && !native.coreDiesAtStart;
    leave();
    settingsScope.stop();
    stopMachineWatch();
    native.reload();
    setActivePinia(createPinia());
    openSettingsFlow();
    void bootApp();
    await vi.advanceTimersByTimeAsync(0);
    if (wasOnHome && !signedOut) open();
    if (!holds) return;
    for (let waited = 0; waited < RELOAD_SETTLE_MS && !observe().settled; waited += 10) await vi.advanceTimersByTimeAsync(10);
    const after = observe();
    if (after.shown.status !== 'connected' || !proxyOnRunningCore(after.machine)) {
      throw new Error(`a reload dropped the connection the machine held: shown ${JSON.stringify(after.shown)}\n  machine ${
          JSON.stringify(after.machine)}`);
    }
  }

  async function signOut() {
    if (signedOut) return;
    signedOut = true;
    leave();
    // The sign-in page is where the user stays; Home is not shown again.
    void useUserStore().logout();
  }

  function observe() {
    const connection = useConnectionStore();
    const flow = home?.flow;
    const tray = [...native.calls].reverse().find(({cmd}) => cmd === 'update_tray');
    const shownState = flow?.displayState.value;
    return {
      shown: {
        status: connection.status,
        xrayStatus: connection.xrayStatus,
        isSwitching: connection.isSwitching,
        homeShown: home !== null,
        shownState,
        signedOut,
        owed: {proxy: connection.proxyReleaseOwed, killSwitch: connection.killSwitchRemovalOwed,
               core: connection.coreStopOwed},
        keepAlive: flow ? flow.keepAliveArmed() : {},
        buttonDisconnects: Boolean(flow) && (shownState === 'connected' || flow.undoOwed.value),
        trayDisconnects: tray?.args.toggle === en('tray.disconnect'),
        trayStatus: tray?.args.status ?? '',
      },
      machine: {
        coreRunning: native.core.running,
        corePort: native.core.localPort,
        proxy: {...native.proxy},
        killSwitch: native.killSwitch,
      },
      settled: connection.isQueueIdle && native.outstanding === 0 && pendingRequests === 0,
    };
  }

  async function perform(step) {
    const connection = useConnectionStore();
    const flow = home?.flow;
    switch (step.do) {
      case 'click':
        // The button takes no clicks while busy, unless connected.
        if (flow && !(flow.isBusy.value && !connection.isConnected)) void flow.toggleConnection();
        break;
      case 'tray':
        native.emit(TRAY_TOGGLE_EVENT);
        break;
      case 'port':
        if (signedOut) break;
        await settingsStep(step);
        if (step.then) native.emit(TRAY_TOGGLE_EVENT);
        await vi.advanceTimersByTimeAsync(0);
        if (step.then === 'trayReload') await reload();
        break;
      case 'lan':
      case 'killSwitch':
        // The settings page is a signed-in page.
        if (signedOut) break;
        await settingsStep(step);
        break;
      case 'node': {
        if (!home || connection.isSwitching) break;
        const node = step.nodeId === 'auto' ? AUTO_SELECT_NODE : useServersStore().nodes.find(({id}) => id === step.nodeId);
        if (node) void home.sheet.applyNodeSelection(node);
        break;
      }
      case 'mode':
        if (flow && !connection.isSwitching) void flow.setProxyMode(step.mode);
        break;
      case 'leave':
        leave();
        break;
      case 'return':
        if (!home && !signedOut) open();
        break;
      case 'reload':
        await reload();
        break;
      case 'signOut':
        await signOut();
        break;
      case 'lasting':
        lasting = step.what;
        break;
      case 'coreDiesAfter':
        native.coreDiesAfterMs = step.ms;
        break;
      case 'answer':
        native.script(step.cmd, step.how);
        break;
      case 'coreDies':
        native.killCore();
        break;
      case 'coreDiesAtStart':
        native.coreDiesAtStart = step.on;
        break;
      case 'otherProgramTakesProxy':
        native.proxy = {enable: true, host: '10.0.0.9', port: 3128};
        break;
      case 'heartbeatReply':
        heartbeatReplies.push(step.reply);
        break;
      case 'wait':
        await vi.advanceTimersByTimeAsync(step.ms);
        break;
      default:
        throw new Error(`unknown step ${step.do}`);
    }
    await vi.advanceTimersByTimeAsync(0);
  }

  async function settingsStep(step) {
    if (step.do === 'port') {
      void settingsFlow.changeLocalPort(String(useSettingsStore().settings.localPort === 10808 ? 10818 : 10808));
    } else if (step.do === 'lan') {
      void settingsFlow.updateLanShare({enabled: useSettingsStore().settings.lanShare?.enabled !== true});
    } else {
      void settingsFlow.toggleKillSwitch();
    }
  }

  function check(when, {atRest = false, healed = false} = {}) {
    const {shown, machine, settled} = observe();
    const broken = brokenConnectionRules(shown, machine, {settled, atRest: atRest && settled, healed});
    if (broken.length > 0) {
      throw new Error(`${when}: ${broken.join('; ')}\n  shown ${JSON.stringify(shown)}\n  machine ${JSON.stringify(machine)}`);
    }
  }

  async function rest({heal = false} = {}) {
    // The machine keeps its state; what is still scripted answers as told, then everything
    // answers at once again, but a lasting failure lasts until it heals. Home is shown (the
    // sign-in page after a sign-out), so the keep-alive can notice what happened.
    native.scripts.clear();
    heartbeatReplies.length = 0;
    if (heal) lasting = null;
    if (!home && !signedOut) open();
    for (let elapsed = 5_000; elapsed <= REST_MS; elapsed += 5_000) {
      await vi.advanceTimersByTimeAsync(5_000);
      // The watch reconciles at least once a period: from then on the shown state is the
      // machine's, before a later step (a failover after failed probes) repairs the machine.
      if (elapsed === EARLY_REST_MS) check(`${heal ? 'healing' : 'at rest'}, one watch period in`, {atRest: true});
    }
  }

  function close() {
    leave();
    settingsScope.stop();
    stopMachineWatch();
  }

  open();
  await vi.advanceTimersByTimeAsync(0);
  return {perform, check, rest, close};
}

// Sequences the search once found at fault, run every time before the random ones.
const FOUND = [
  // A disconnect whose proxy release failed, then a port change whose core restart failed:
  // the proxy was left on the stopped core.
  {autoConnect: false, killSwitch: false, relayMode: false, steps: [
    {do: 'answer', cmd: 'clear_proxy', how: 'fail'}, {do: 'click'},
    {do: 'answer', cmd: 'start_xray', how: 'fail'}, {do: 'click'}, {do: 'port'}]},
  // A disconnect whose release failed, then Home left and the core dead.
  {autoConnect: true, killSwitch: true, relayMode: false, steps: [
    {do: 'answer', cmd: 'clear_proxy', how: 'fail'}, {do: 'click'}, {do: 'leave'}, {do: 'coreDies'}]},
  // A reload while the sign-out's steps ran: the new page finishes them.
  {autoConnect: false, killSwitch: true, relayMode: false, steps: [
    {do: 'answer', cmd: 'stop_xray', how: {late: 1000}}, {do: 'click'}, {do: 'signOut'}, {do: 'reload'}]},
  // A port change that a disconnect overtook, then a reload: the new page took the saved port
  // for the running core's, and the next connect pointed the proxy where nothing listened.
  {autoConnect: true, killSwitch: false, relayMode: false, steps: [{do: 'port', then: 'trayReload'}, {do: 'tray'}]},
];

// Every run's clock starts at the same time, so that a run goes alike alone and after others.
const RUN_STARTS_AT = new Date('2026-12-16T09:00:00Z');

describe('the connection under every order of events', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
  });

  it('shows the machine\'s state after every step and at rest', async () => {
    await fc.assert(
        fc.asyncProperty(scenarioArb, async (scenario) => {
          // A clock of the run's own: what an earlier run left on the fake clock (its time, its
          // timers) is gone.
          vi.useFakeTimers({now: RUN_STARTS_AT});
          const run = await world(scenario);
          try {
            for (const [index, step] of scenario.steps.entries()) {
              await run.perform(step);
              run.check(`after step ${index} ${JSON.stringify(step)}`);
            }
            await run.rest();
            run.check('at rest', {atRest: true});
            await run.rest({heal: true});
            run.check('at rest, healed', {atRest: true, healed: true});
          } finally {
            run.close();
            vi.clearAllTimers();
            vi.unstubAllGlobals();
            vi.restoreAllMocks();
            delete globalThis.__NORTWICK_IPC__;
            vi.useRealTimers();
            // What the run still had under way (a failed check ends it mid-step) runs out here,
            // with no native side and no timers, instead of inside the next run's world.
            await new Promise((resolve) => setImmediate(resolve));
          }
        }),
        {numRuns: RUNS, seed: SEED, examples: FOUND.map((scenario) => [scenario]), endOnFailure: false, interruptAfterTimeLimit: RUNS > 100 ? undefined : 60_000});
  }, RUNS > 100 ? 3_600_000 : 120_000);
});
