// Searches the orders of events of the connection: the user's clicks (connect, disconnect, a
// node from the sheet, the routing mode, leaving Home and coming back, the settings that
// restart the core), the native side's answers (late, failed or never), a core that dies,
// and the service's heartbeat replies. After every step, and at rest, the shown state must be
// the machine's (./invariants.js).
//
// NORTWICK_INTERLEAVING_RUNS sets the number of sequences (scripts/test-interleavings runs
// many); NORTWICK_INTERLEAVING_SEED replays the runs of one seed.

import fc from 'fast-check';
import {createPinia, setActivePinia} from 'pinia';
import {effectScope} from 'vue';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, ok, serviceNode, signInWithNodes} from '../../../test/support/native.js';
import {reply} from '../../../test/support/fakes.js';
import {createNodeSelection} from './nodeSheet.js';
import {i18n} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {AUTO_SELECT_NODE, useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {createSettingsFlow} from '../settings/settingsFlow.js';

import {createHomeFlow, TRAY_TOGGLE_EVENT} from './homeFlow.js';
import {brokenConnectionRules} from './invariants.js';

// The normal run searches the same sequences every time; a larger search (the script) takes
// a new seed each time unless one is given.
const RUNS = Number(process.env.NORTWICK_INTERLEAVING_RUNS) || 60;
const SEED = process.env.NORTWICK_INTERLEAVING_SEED ? Number(process.env.NORTWICK_INTERLEAVING_SEED) :
    process.env.NORTWICK_INTERLEAVING_RUNS ? undefined :
                                             20261216;
const REST_MS = 200_000;

const en = (key) => i18n.global.t(key);

const COMMANDS = ['set_proxy', 'clear_proxy', 'start_xray', 'stop_xray', 'check_xray_health',
                  'restart_xray_process', 'enable_kill_switch', 'disable_kill_switch', 'get_xray_stats',
                  'is_vpn_running', 'get_system_proxy_info', 'apply_relay_delta', 'check_port_available'];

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
    {weight: 1, arbitrary: fc.constant({do: 'port'})},
    {weight: 1, arbitrary: fc.constant({do: 'lan'})},
    {weight: 1, arbitrary: fc.constant({do: 'killSwitch'})},
    {weight: 8, arbitrary: fc.record({do: fc.constant('answer'), cmd: fc.constantFrom(...COMMANDS), how: answerArb})},
    {weight: 3, arbitrary: fc.constant({do: 'coreDies'})},
    {weight: 1, arbitrary: fc.record({do: fc.constant('coreDiesAtStart'), on: fc.boolean()})},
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

/** One run: a signed-in Home over the recording native side and a scripted service. */
async function world({autoConnect, killSwitch, relayMode}) {
  setActivePinia(createPinia());
  const native = installNative();
  native.handlers['plugin:dialog|message'] = () => null;
  native.handlers.restart_xray_process = () => {
    if (native.core.config === null) throw '没有配置文件，无法重启';
    native.core = {...native.core, running: !native.coreDiesAtStart};
    return null;
  };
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
    pendingRequests += 1;
    try {
      return await fetchOf(...args);
    } finally {
      pendingRequests -= 1;
    }
  });
  native.calls.length = 0;

  let home = null;
  let scope = null;
  const settingsScope = effectScope();
  const settingsFlow = settingsScope.run(() => createSettingsFlow({router: {push: async () => {}}, page: {}}));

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
        keepAlive: flow ? flow.keepAliveArmed() : {},
        buttonDisconnects: Boolean(flow) && (shownState === 'connected' || flow.undoOwed.value),
        trayDisconnects: tray?.args.toggle === en('tray.disconnect'),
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
      case 'node': {
        if (!home || connection.isSwitching) break;
        const node = step.nodeId === 'auto' ? AUTO_SELECT_NODE : servers.nodes.find(({id}) => id === step.nodeId);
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
        if (!home) open();
        break;
      case 'port':
        void settingsFlow.changeLocalPort(String(useSettingsStore().settings.localPort === 10808 ? 10818 : 10808));
        break;
      case 'lan':
        void settingsFlow.updateLanShare({enabled: useSettingsStore().settings.lanShare?.enabled !== true});
        break;
      case 'killSwitch':
        void settingsFlow.toggleKillSwitch();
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

  function check(when, {atRest = false} = {}) {
    const {shown, machine, settled} = observe();
    const broken = brokenConnectionRules(shown, machine, {settled, atRest: atRest && settled});
    if (broken.length > 0) {
      throw new Error(`${when}: ${broken.join('; ')}\n  shown ${JSON.stringify(shown)}\n  machine ${JSON.stringify(machine)}`);
    }
  }

  async function rest() {
    // The machine keeps its state; what is still scripted answers as told, then everything
    // answers at once again. Home is shown, so the keep-alive can notice what happened.
    native.scripts.clear();
    heartbeatReplies.length = 0;
    if (!home) open();
    for (let elapsed = 0; elapsed < REST_MS; elapsed += 5_000) {
      await vi.advanceTimersByTimeAsync(5_000);
    }
  }

  function close() {
    leave();
    settingsScope.stop();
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
];

describe('the connection under every order of events', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
  });

  it('shows the machine\'s state after every step and at rest', async () => {
    await fc.assert(
        fc.asyncProperty(scenarioArb, async (scenario) => {
          vi.useFakeTimers();
          const run = await world(scenario);
          try {
            for (const [index, step] of scenario.steps.entries()) {
              await run.perform(step);
              run.check(`after step ${index} ${JSON.stringify(step)}`);
            }
            await run.rest();
            run.check('at rest', {atRest: true});
          } finally {
            run.close();
            vi.clearAllTimers();
            vi.unstubAllGlobals();
            vi.restoreAllMocks();
            delete globalThis.__NORTWICK_IPC__;
          }
        }),
        {numRuns: RUNS, seed: SEED, examples: FOUND.map((scenario) => [scenario]), endOnFailure: false, interruptAfterTimeLimit: RUNS > 100 ? undefined : 60_000});
  }, RUNS > 100 ? 3_600_000 : 120_000);
});
