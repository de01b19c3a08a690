// @vitest-environment fake-dom
import {createPinia, setActivePinia} from 'pinia';
import {defineComponent, h, ref} from 'vue';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, serviceNode, signInWithNodes} from '../../../test/support/native.js';
import {mount} from '../../../test/support/mount.js';
import {PROXY_HOST} from '../../connect/coreSwitch.js';
import {i18n} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {normalizeNode, useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';

import NodeSelector from './NodeSelector.vue';
import {buildNodeGroups, latencyView} from './nodeSheet.js';

const en = (key) => i18n.global.t(key);

let native;
let pinia;
let sheet;
let events;
let visible;
beforeEach(() => {
  pinia = createPinia();
  setActivePinia(pinia);
  native = installNative();
  i18n.global.locale.value = 'en';
  events = [];
});
afterEach(() => {
  sheet?.unmount();
  sheet = null;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function openSheet() {
  visible = ref(true);
  const Host = defineComponent({
    setup: () => () => h(NodeSelector, {
      visible: visible.value,
      'onUpdate:visible': (value) => {
        events.push(['update:visible', value]);
        visible.value = value;
      },
      onSelect: (node) => events.push(['select', node.id]),
      onUpgradeRequired: () => events.push(['upgrade-required']),
      onFailed: (text) => events.push(['failed', text]),
    }),
  });
  sheet = mount(Host, {pinia});
  await sheet.settle();
}

// The whole document: dialogs are drawn over the window, outside the sheet's own element.
const find = (test) => sheet.root.ownerDocument.querySelector(`[data-test="${test}"]`);
const nodeButton = (id) => sheet.root.querySelector(`[data-test="node-item"][data-node-id="${id}"]`);
async function click(element) {
  element.click();
  await settle();
  await sheet.settle();
}

const NODES = [
  serviceNode(1, {country_code: 'JP', country_name: 'Japan', city: 'Tokyo'}),
  serviceNode(2),
  serviceNode(3, {country_code: 'US', country_name: 'United States', city: 'Dallas'}),
  serviceNode(4, {status: 'maintenance'}),
];

async function signedIn(data = configData(NODES)) {
  await signInWithNodes(native, data);
  useServersStore().updateNodeLatency(2, 20);
  useServersStore().updateRecommendedNode();
  native.calls.length = 0;
}

/** Starts node `id` as Home would, connected or only ready. */
async function running(id, {connected}) {
  const servers = useServersStore();
  const connection = useConnectionStore();
  const node = servers.nodes.find((candidate) => candidate.id === id);
  const session = {
    node: JSON.parse(JSON.stringify(node)),
    relays: servers.cnRelayServers ?? [],
    sample: {tag: 'sample'},
    user: servers.userInfo,
    youtube: null,
    context: servers.configContext,
  };
  native.core.running = true;
  connection.setXrayRunning(id, session);
  if (connected) {
    native.proxy = {enable: true, host: PROXY_HOST, port: 10808};
    connection.setConnected(id);
  }
  native.calls.length = 0;
}

describe('list', () => {
  const t = (key) => key;
  const nodes = [
    {id: 1, name: 'b', country: 'Germany', city: 'Berlin', countryCode: 'DE', online: true},
    {id: 2, name: 'a', country: 'Germany', city: 'Berlin', countryCode: 'DE', online: true, sortOrder: -1},
    {id: 3, name: 'x', country: 'Japan', city: 'Osaka', countryCode: 'JP', online: false},
    {id: 4, name: 'y', country: 'Atlantis', city: '', online: true},
    {id: 5, name: 'z', country: 'Brazil', city: 'São Paulo', countryCode: 'BR', online: true},
  ];

  it('groups by continent from the user\'s own, and names twins by their own names', () => {
    const groups = buildNodeGroups(nodes, '', 'DE', t, 'en');
    expect(groups.map(({code}) => code)).toEqual(['EU', 'AM', 'AS', 'OTHER']);
    expect(groups[0]).toMatchObject({label: 'nodes.continentEurope'});
    expect(groups[0].nodes.map(({node, label}) => [node.id, label])).toEqual([[2, 'a'], [1, 'b']]);
    expect(buildNodeGroups(nodes, '', 'ZW', t, 'en').map(({code}) => code))
        .toEqual(['AS', 'AM', 'EU', 'OTHER']);
  });

  it.each([
    ['  PAUL', [5]],
    ['osa', [3]],
    ['germany', [2, 1]],
    ['nowhere', []],
  ])('search %j finds %j', (query, ids) => {
    const found = buildNodeGroups(nodes, query, 'DE', t, 'en').flatMap((group) => group.nodes);
    expect(found.map(({node}) => node.id)).toEqual(ids);
  });

  it.each([
    [{latency: 99}, false, '99ms', 'success'],
    [{latency: 100}, false, '100ms', 'warning'],
    [{latency: 250}, false, '250ms', 'danger'],
    [{latency: -1}, false, '✕', 'danger'],
    [{}, false, '—', 'dim'],
    [{latency: 40, relayLatencyMs: 300}, true, '300ms', 'danger'],
  ])('latency of %j (relay mode %s) reads %s', (node, relayMode, text, tone) => {
    expect(latencyView(node, relayMode)).toEqual({text, tone});
  });

  it('shows badges, latencies, the empty search and the favourite stars', async () => {
    await signedIn();
    await running(2, {connected: true});
    await openSheet();
    expect(find('node-item-auto')).not.toBeNull();
    const badge = (id) => nodeButton(id).querySelector('[data-test="node-item-badge"]').textContent;
    expect([badge(2), badge(4), badge(1)]).toEqual([en('nodes.connected'), en('nodes.offline'), '']);
    expect(nodeButton(2).querySelector('[data-test="node-item-latency"]').textContent).toBe('20ms');
    expect(nodeButton(4).querySelector('[data-test="node-item-latency"]')).toBeNull();

    await click(nodeButton(1).querySelector('[data-test="node-item-favorite"]'));
    expect(useServersStore().isFavorite(1)).toBe(true);
    expect(native.commands()).not.toContain('stop_xray');

    const search = find('node-search');
    search.value = 'zzz';
    search.dispatchEvent({type: 'input', bubbles: true, stopPropagation() {}, preventDefault() {}});
    await sheet.settle();
    expect(find('node-sheet-empty').textContent).toContain(en('nodes.noResultsHint'));
  });
});

// A sheet of 10,000 buttons took seconds to open: only the rows in view are drawn, while every
// group keeps its count and its full height.
describe('a long list', () => {
  const drawn = () => [...sheet.root.querySelectorAll('[data-test="node-item"]')]
                          .map((button) => Number(button.getAttribute('data-node-id')));

  it('draws the rows in view, follows the scroll and keeps the drawn buttons live', async () => {
    const nodes = Array.from({length: 10_000}, (_, at) => serviceNode(at + 1, {sort_order: at + 1}));
    await signedIn(configData(nodes));
    await openSheet();
    expect(drawn().length).toBeLessThan(100);
    expect(drawn().slice(0, 3)).toEqual([1, 2, 3]);
    const [group] = sheet.root.querySelectorAll('[data-test="node-group"]');
    expect(group.textContent).toContain('10000');

    const list = find('node-list');
    list.scrollTop = 1000 * 72;  // row 1000 of rows 64 px high with 8 px between them
    list.clientHeight = 600;
    list.dispatchEvent({type: 'scroll', bubbles: false});
    await settle();
    await sheet.settle();
    expect(drawn()).toContain(3001);
    expect(drawn()).not.toContain(1);
    expect(drawn().length).toBeLessThan(100);

    useServersStore().updateNodeLatency(3001, 42);
    await sheet.settle();
    expect(nodeButton(3001).textContent).toContain('42ms');
  });
});

describe('selection', () => {
  it('without free selection a node opens the upgrade dialog and nothing else', async () => {
    await signedIn(configData(NODES, {membership: {node_selection_mode: 'auto_only'}}));
    await openSheet();
    expect(find('node-item-favorite')).toBeNull();
    expect(find('node-sheet-auto-only')).not.toBeNull();
    await click(nodeButton(3));
    expect(find('node-upgrade-dialog')).not.toBeNull();
    expect(native.calls).toEqual([]);
    await click(find('node-upgrade-confirm'));
    expect(events).toEqual([['upgrade-required']]);
    expect(find('node-upgrade-dialog')).toBeNull();
  });

  it('while only the core runs, restarts it for the node and leaves the proxy alone', async () => {
    await signedIn();
    await running(2, {connected: false});
    await openSheet();
    await click(nodeButton(3));
    expect(native.steps()).toEqual(
        ['stop_xray', 'check_port_available', 'check_port_available', 'start_xray', 'check_xray_health']);
    expect(useConnectionStore()).toMatchObject({activeNodeId: 3, xrayStatus: 'running', status: 'disconnected'});
    expect(events).toEqual([['select', 3], ['update:visible', false]]);
  });

  it('while connected, restarts the core and takes the proxy again without leaving "connected"', async () => {
    await signedIn();
    await running(2, {connected: true});
    const connection = useConnectionStore();
    const statuses = [];
    const stop = useConnectionStore().$subscribe(() => statuses.push(connection.status));
    await openSheet();
    await click(nodeButton(1));
    stop();
    expect(native.steps()).toEqual(
        ['get_xray_stats', 'stop_xray', 'check_port_available', 'check_port_available', 'start_xray',
         'check_xray_health', 'set_proxy']);
    expect(new Set(statuses)).toEqual(new Set(['connected']));
    expect(connection).toMatchObject({connectedNodeId: 1, activeNodeId: 1, isSwitching: false});
  });

  it('a proxy that cannot be taken again leaves the new core running and the status disconnected', async () => {
    await signedIn();
    await running(2, {connected: true});
    native.fail('set_proxy', '设置系统代理失败');
    await openSheet();
    await click(nodeButton(1));
    expect(useConnectionStore()).toMatchObject({status: 'disconnected', xrayStatus: 'running'});
    expect(events.at(-1)).toEqual(['update:visible', false]);
  });

  it('a core that cannot start under a connection does not leave the proxy pointing at it', async () => {
    await signedIn();
    await running(2, {connected: true});
    native.fail('start_xray', '启动 xray 失败');
    await openSheet();
    await click(nodeButton(1));
    expect(native.steps().slice(-3)).toEqual(['start_xray', 'is_vpn_running', 'clear_proxy']);
    expect(native.proxy.enable).toBe(false);
    expect(useConnectionStore()).toMatchObject({status: 'disconnected', xrayStatus: 'error'});
  });

  it('the node already running at the same address only closes; a moved address restarts', async () => {
    await signedIn();
    await running(2, {connected: false});
    await openSheet();
    await click(nodeButton(2));
    expect(native.calls).toEqual([]);
    expect(events).toEqual([['update:visible', false]]);

    visible.value = true;
    useServersStore().nodes.find(({id}) => id === 2).serverIp = '127.0.9.9';
    await sheet.settle();
    await click(nodeButton(2));
    expect(native.commands()).toContain('start_xray');
  });

  // The old core still runs, so its status stays "running" and the crash check keeps watching
  // it; the failure's text goes to Home.
  // A failed choice is not the selected node: nothing says it was chosen.
  it('an offline node leaves the running core, the connection and the selection as they were, says why, and closes', async () => {
    await signedIn();
    await running(2, {connected: true});
    useServersStore().selectNode(2);
    await openSheet();
    await click(nodeButton(4));
    expect(native.calls).toEqual([]);
    expect(useConnectionStore()).toMatchObject({xrayStatus: 'running', status: 'connected'});
    expect(useServersStore().selectedNodeId).toBe(2);
    expect(events).toEqual([['failed', en('errors.generateNodeConfigFailed')], ['update:visible', false]]);
  });

  it('in relay mode swaps the node outbounds live, and restarts when the swap is refused', async () => {
    const relays = [{id: 7, server_ip: '127.0.2.7', server_port: 30007}];
    await signedIn(configData(NODES, {cn_relay_servers: relays}));
    await running(2, {connected: true});
    await openSheet();
    await click(nodeButton(3));
    expect(native.steps()).toEqual(['apply_relay_delta']);
    const [{args}] = native.calls;
    expect(JSON.parse(args.removeTagsJson)).toEqual(['proxy-7']);
    expect(JSON.parse(args.addOutboundsJson)[0]).toMatchObject({
      tag: 'proxy-7',
      settings: {vnext: [{address: '127.0.1.3', port: 20003}]},
      streamSettings: {sockopt: {dialerProxy: 'relay-7'}},
    });
    const connection = useConnectionStore();
    expect(connection).toMatchObject({connectedNodeId: 3, activeNodeId: 3, status: 'connected'});
    expect(connection.session.node.id).toBe(3);

    native.fail('apply_relay_delta', 'rmo failed');
    native.calls.length = 0;
    visible.value = true;
    await sheet.settle();
    await click(nodeButton(1));
    expect(native.steps()).toEqual(['apply_relay_delta', 'get_xray_stats', 'stop_xray', 'check_port_available',
                                    'check_port_available', 'start_xray', 'check_xray_health', 'set_proxy']);
  });

  it('the automatic choice runs the recommended node', async () => {
    await signedIn();
    await openSheet();
    await click(find('node-item-auto'));
    expect(useServersStore().selectedNodeId).toBe('auto');
    expect(useConnectionStore().activeNodeId).toBe(2);
    expect(normalizeNode(NODES[1]).serverIp).toBe(native.core.config.outbounds[0].settings.vnext[0].address);
    expect(useSettingsStore().settings.localPort).toBe(10808);
  });
});
