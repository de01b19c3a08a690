import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply} from '../../test/support/fakes.js';
import {serviceNode} from '../../test/support/nodes.js';
import {api} from '../api/client.js';
import {forgetDetectedCountry} from '../api/geoip.js';

import {useAnnouncementStore} from './announcement.js';
import {useConnectionStore} from './connection.js';
import {AUTO_SELECT_NODE, buildRunningSession, configContextKey, continentOf, continentOrder, loadNodeConfig, loadUserData, nodeDisplayName, nodeFlagCode, normalizeNode, testAllNodeLatency, useServersStore,} from './servers.js';
import {useSettingsStore} from './settings.js';
import {useUserStore} from './user.js';

const BASE = 'https://a.example/api/v1';
const USER = {
  uuid: 'user-uuid',
  email: 'user@example.com'
};

const configData = (nodes, extra = {}) => ({
  user: USER,
  client_template: {config: {outbounds: [{tag: 'sample'}]}},
  cn_relay_servers: null,
  membership: {node_selection_mode: 'free_select'},
  nodes,
  ...extra,
});

// Requests the fake network holds until the test answers them.
let requests;
let latencyCalls;
let latencyAnswer;
beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  api.clearCachedBaseUrl();
  forgetDetectedCountry();
  requests = [];
  latencyCalls = [];
  latencyAnswer = () => new Promise(() => {});
  installIpc({
    get_api_base_url: () => BASE,
    get_version: () => '1.0.13',
    write_log: () => null,
    clear_proxy: () => null,
    stop_xray: () => null,
    disable_kill_switch: () => null,
    test_node_latency: (args) => {
      latencyCalls.push(args);
      return latencyAnswer(args);
    },
  });
  vi.stubGlobal(
      'fetch',
      vi.fn((url) => new Promise((resolve) => {
              requests.push(
                  {url: String(url), answer: (status, body) => resolve(reply(status, body))});
            })));
  for (const method of ['log', 'warn', 'error'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

async function signIn() {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({
    user: {id: 42},
    tokens: {access_token: 'access', refresh_token: 'refresh'},
    device: {device_id: 'device', id: 7, xray_uuid: 'uuid-7'},
  });
  return user;
}

const configRequests = () => requests.filter(({url}) => url.includes('/client/config'));
const waitForRequests = (count, filter = configRequests) =>
    vi.waitFor(() => expect(filter()).toHaveLength(count));
const ok = (data) => ({success: true, data});

describe('loadNodeConfig', () => {
  it('asks for the region, version and language and fills the store under its context',
     async () => {
       await signIn();
       const settings = useSettingsStore();
       settings.setCountryCode('de');
       const load = loadNodeConfig();
       await waitForRequests(1);
       const [request] = configRequests();
       expect(request.url)
           .toBe(`${BASE}/client/config?country_code=DE&client_version=1.0.13&lang=${
               settings.settings.language}`);
       const data = configData(
           [serviceNode(1, {tags: 'fast,,new'}), serviceNode(2, {status: 'maintenance'})]);
       request.answer(200, ok(data));
       await expect(load).resolves.toEqual(data);

       const servers = useServersStore();
       expect(servers.nodes.map(({id, online, tags}) => ({id, online, tags}))).toEqual([
         {id: 1, online: true, tags: ['fast', 'new']},
         {id: 2, online: false, tags: []},
       ]);
       expect(servers.userInfo).toEqual(USER);
       expect(servers.configContext).toBe(configContextKey());
       expect(JSON.parse(servers.configContext)).toEqual([1, 42, '7', 'uuid-7', 'DE', 'DE']);
       expect(servers.recommendedNodeId).toBe(1);

       // Another region is another context: the old lists go before the new ones are asked for.
       settings.setCountryCode('JP');
       const next = loadNodeConfig();
       expect(servers.nodes).toEqual([]);
       expect(servers.configContext).toBeNull();
       await waitForRequests(2);
       configRequests()[1].answer(200, ok(configData([serviceNode(3)])));
       await next;
       expect(servers.nodes.map(({id}) => id)).toEqual([3]);
     });

  it('a newer load wins over an older one that answers later', async () => {
    await signIn();
    useSettingsStore().setCountryCode('DE');
    const older = loadNodeConfig();
    await waitForRequests(1);
    const newer = loadNodeConfig();
    await waitForRequests(2);
    const [first, second] = configRequests();
    second.answer(200, ok(configData([serviceNode(2)])));
    await expect(newer).resolves.toMatchObject({nodes: [{id: 2}]});
    first.answer(200, ok(configData([serviceNode(1)])));
    await expect(older).resolves.toBeNull();
    expect(useServersStore().nodes.map(({id}) => id)).toEqual([2]);
  });

  it('a sign-out while the request is out drops its answer', async () => {
    const user = await signIn();
    useSettingsStore().setCountryCode('DE');
    const load = loadNodeConfig();
    await waitForRequests(1);
    await user.logout();
    configRequests()[0].answer(200, ok(configData([serviceNode(1)])));
    await expect(load).resolves.toBeNull();
    const servers = useServersStore();
    expect(servers.nodes).toEqual([]);
    expect(servers.userInfo).toBeNull();
    expect(servers.configContext).toBeNull();
  });

  it('a sign-out while the country is still being detected sends no request', async () => {
    const user = await signIn();
    const load = loadNodeConfig();
    const geoip = () => requests.filter(({url}) => url.includes('/client/geoip'));
    await waitForRequests(1, geoip);
    await user.logout();
    geoip()[0].answer(200, ok({country_code: 'DE'}));
    await expect(load).resolves.toBeNull();
    expect(configRequests()).toHaveLength(0);
    expect(useServersStore().nodes).toEqual([]);
  });

  it.each([
    ['NO_MEMBERSHIP', true, null],
    ['NO_RELAY_AVAILABLE', false, 'NO_RELAY_AVAILABLE'],
    ['NO_RELAY_PATH_AVAILABLE', false, 'NO_RELAY_PATH_AVAILABLE'],
  ])('%s empties the lists', async (code, noMembership, thrown) => {
    await signIn();
    useSettingsStore().setCountryCode('DE');
    const servers = useServersStore();
    const first = loadNodeConfig();
    await waitForRequests(1);
    configRequests()[0].answer(
        200, ok(configData([serviceNode(1)], {cn_relay_servers: [{id: 3}]})));
    await first;
    servers.selectNode(1);

    const load = loadNodeConfig();
    await waitForRequests(2);
    configRequests()[1].answer(200, {success: false, error: {code, message: 'no'}});
    if (thrown)
      await expect(load).rejects.toMatchObject({code: thrown});
    else
      await expect(load).resolves.toBeNull();
    expect(servers).toMatchObject({
      nodes: [],
      cnRelayServers: null,
      membershipInfo: null,
      configContext: null,
      noMembership,
      selectedNodeId: 'auto',
    });
  });

  it('in direct mode a reload keeps a measured latency only at an unchanged address', async () => {
    await signIn();
    useSettingsStore().setCountryCode('DE');
    const servers = useServersStore();
    const loadWith = async (data) => {
      const load = loadNodeConfig();
      await waitForRequests(configRequests().length + 1);
      configRequests().at(-1).answer(200, ok(data));
      await load;
    };
    await loadWith(configData([serviceNode(1), serviceNode(2), serviceNode(3)]));
    servers.updateNodeLatency(1, 40);
    servers.updateNodeLatency(2, 50);
    servers.updateNodeLatency(3, 60);
    await loadWith(configData([
      serviceNode(1), serviceNode(2, {server_port: 1}), serviceNode(3, {server_ip: '127.0.9.9'})
    ]));
    expect(servers.nodes.map(({latency}) => latency)).toEqual([40, undefined, undefined]);

    servers.updateNodeLatency(1, 40);
    await loadWith(configData([serviceNode(1)], {cn_relay_servers: [{id: 3}]}));
    expect(servers.nodes[0].latency).toBeUndefined();
  });
});

describe('recommended nodes', () => {
  const online = (id, extra = {}) => normalizeNode(serviceNode(id, extra));
  it.each([
    {
      name: 'a tie goes to the earlier node',
      nodes: [online(1), online(2), online(3)],
      latency: {2: 30, 3: 30},
      expected: 2
    },
    {
      name: 'no latency: the first online node',
      nodes: [online(1, {status: 'offline'}), online(2), online(3)],
      latency: {},
      expected: 2
    },
    {
      name: 'no online node: none',
      nodes: [online(1, {health_status: 'unhealthy'})],
      latency: {1: 5},
      expected: null
    },
    {
      name: '-1 and 0 are never preferred',
      nodes: [online(1), online(2), online(3)],
      latency: {1: -1, 2: 0, 3: 900},
      expected: 3
    },
    {
      name: 'relay mode ranks by the relay figure',
      relay: true,
      nodes: [online(1, {relay_latency_ms: 80}), online(2), online(3, {relay_latency_ms: 20})],
      latency: {2: 1},
      expected: 3
    },
    {
      name: 'relay mode without relay figures: the first online node',
      relay: true,
      nodes: [online(1), online(2)],
      latency: {2: 1},
      expected: 1
    },
  ])('$name', ({nodes, latency, relay, expected}) => {
    const servers = useServersStore();
    servers.setCnRelayServers(relay ? [{id: 1}] : null);
    servers.setNodes(nodes);
    for (const [id, value] of Object.entries(latency)) servers.updateNodeLatency(Number(id), value);
    servers.updateRecommendedNode();
    expect(servers.recommendedNodeId).toBe(expected);
  });

  it('picks the video node among the ad-free nodes only', () => {
    const servers = useServersStore();
    servers.setNodes(
        [online(1), online(2, {youtube_adfree: true}), online(3, {youtube_adfree: true})]);
    servers.updateNodeLatency(1, 5);
    servers.updateNodeLatency(3, 50);
    servers.updateRecommendedNode();
    expect([servers.recommendedNodeId, servers.recommendedYoutubeNodeId]).toEqual([1, 3]);
    servers.setNodes([online(1), online(2, {youtube_adfree: true, status: 'offline'})]);
    expect(servers.recommendedYoutubeNodeId).toBeNull();
  });
});

describe('node choice', () => {
  const saved = () => ['selectedNodeId', 'lastConnectedNodeId', 'favoriteNodeIds'].map(
      (key) => localStorage.getItem(key));

  it('without free selection, a node choice becomes "auto" and is saved', () => {
    const servers = useServersStore();
    servers.setMembershipInfo({node_selection_mode: 'auto_only'});
    servers.selectNode(4);
    expect(servers.selectedNodeId).toBe('auto');
    expect(console.warn)
        .toHaveBeenCalledWith('[selectNode] auto_only 用户尝试选择手动节点，强制切回优选');
    expect(saved()).toEqual(['auto', '', '[]']);

    servers.setMembershipInfo({node_selection_mode: 'free_select'});
    servers.selectNode(4);
    servers.toggleFavorite(4);
    servers.setLastConnectedNode(4);
    expect(saved()).toEqual(['4', '4', '[4]']);
    servers.setMembershipInfo({node_selection_mode: 'auto_only'});
    expect(saved()).toEqual(['auto', '4', '[4]']);
    expect(servers.selectedNode).toMatchObject({...AUTO_SELECT_NODE, actualNode: null});
  });

  it.each([
    {stored: {selectedNodeId: '', lastConnectedNodeId: '12'}, selected: 12, favorites: ['kept']},
    {
      stored: {selectedNodeId: 'auto', favoriteNodeIds: '[3,5]'},
      selected: 'auto',
      favorites: [3, 5]
    },
    {
      stored: {selectedNodeId: '0', lastConnectedNodeId: 'x', favoriteNodeIds: '{'},
      selected: null,
      favorites: []
    },
  ])('reads $stored', ({stored, selected, favorites}) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const servers = useServersStore();
    servers.favoriteNodeIds = ['kept'];
    servers.loadFromStorage();
    expect(servers.selectedNodeId).toBe(selected);
    expect(servers.favoriteNodeIds).toEqual(favorites);
    expect(localStorage.getItem('selectedNodeId')).toBe(stored.selectedNodeId);
  });

  it('clearState forgets the lists and the three keys and makes loads stale', () => {
    const servers = useServersStore();
    servers.setMembershipInfo({node_selection_mode: 'free_select'});
    servers.setNodes([normalizeNode(serviceNode(1))]);
    servers.selectNode(1);
    const {configRequest, configRevision} = servers;
    servers.clearState();
    expect(servers).toMatchObject(
        {nodes: [], selectedNodeId: null, membershipInfo: null, recommendedNodeId: null});
    expect(servers.configRequest).toBe(configRequest + 1);
    expect(servers.configRevision).toBe(configRevision + 1);
    expect(saved()).toEqual([null, null, null]);
  });
});

describe('latency test', () => {
  const fill = (count) => {
    const servers = useServersStore();
    servers.setNodes(Array.from({length: count}, (_, i) => normalizeNode(serviceNode(i + 1))));
    servers.nodes.forEach((node) => servers.updateNodeLatency(node.id, 999));
    return servers;
  };

  it('keeps at most eight calls in flight and stores everything within five seconds', async () => {
    vi.useFakeTimers();
    const servers = fill(20);
    let inFlight = 0;
    let most = 0;
    latencyAnswer = ({port}) => {
      const id = port - 20000;
      inFlight += 1;
      most = Math.max(most, inFlight);
      if (id > 6) return new Promise(() => {});
      return new Promise((resolve) => setTimeout(() => {
                           inFlight -= 1;
                           resolve(id * 10);
                         }, 1000));
    };
    const test = testAllNodeLatency();
    expect(servers.isTestingAll).toBe(true);
    await vi.advanceTimersByTimeAsync(5000);
    await test;
    expect(most).toBe(8);
    expect(latencyCalls).toHaveLength(14);
    expect(servers.nodes.map(({latency}) => latency)).toEqual([
      10, 20, 30, 40, 50, 60, -1, -1, -1, -1, -1, -1, -1, -1, 999, 999, 999, 999, 999, 999,
    ]);
    expect(servers.recommendedNodeId).toBe(1);
    expect(servers.selectedNodeId).toBe('auto');
    expect(servers.isTestingAll).toBe(false);
  });

  it('drops its results when a newer node list arrives meanwhile', async () => {
    vi.useFakeTimers();
    const servers = fill(3);
    latencyAnswer = () => new Promise((resolve) => setTimeout(() => resolve(15), 100));
    const test = testAllNodeLatency();
    servers.setNodes([normalizeNode(serviceNode(1)), normalizeNode(serviceNode(2))]);
    await vi.advanceTimersByTimeAsync(200);
    await test;
    expect(servers.nodes.map(({latency}) => latency)).toEqual([undefined, undefined]);
    expect(servers.selectedNodeId).toBeNull();
    expect(servers.isTestingAll).toBe(false);
  });

  it('a test begun after a node-list reload waits for the calls of the one it replaces', async () => {
    vi.useFakeTimers();
    const servers = fill(20);
    let inFlight = 0;
    let most = 0;
    latencyAnswer = () => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      return new Promise((resolve) => setTimeout(() => {
                           inFlight -= 1;
                           resolve(40);
                         }, 1000));
    };
    const first = testAllNodeLatency();
    await vi.advanceTimersByTimeAsync(100);
    expect(inFlight).toBe(8);
    fill(20);
    const second = testAllNodeLatency();
    await vi.advanceTimersByTimeAsync(6000);
    await Promise.all([first, second]);
    expect(most).toBe(8);
    expect(servers.nodes.every(({latency}) => latency === 40)).toBe(true);
  });

  it.each([
    ['in relay mode', (servers) => servers.setCnRelayServers([{id: 1}])],
    ['while connecting', () => useConnectionStore().setConnecting()],
  ])('does not run %s', async (_name, enter) => {
    const servers = fill(2);
    enter(servers);
    await testAllNodeLatency();
    expect(latencyCalls).toEqual([]);
  });
});

describe('loadUserData', () => {
  const answerUserRequests = async (profile, membership) => {
    const byPath = (path) => () => requests.filter(({url}) => url.endsWith(path));
    await waitForRequests(1, byPath('/user/profile'));
    await waitForRequests(1, byPath('/membership/status'));
    byPath('/user/profile')()[0].answer(200, ok(profile));
    byPath('/membership/status')()[0].answer(200, ok(membership));
  };

  it('stores profile and membership, then loads the nodes and the announcements', async () => {
    const user = await signIn();
    useSettingsStore().setCountryCode('DE');
    const announcements = vi.spyOn(useAnnouncementStore(), 'fetchAnnouncements').mockResolvedValue();
    const loading = loadUserData('未知');
    await answerUserRequests({id: 42, nickname: 'Ada'}, {traffic_used: 1, traffic_limit: 2});
    await waitForRequests(1);
    configRequests()[0].answer(200, ok(configData([serviceNode(1, {country_code: null})])));
    await loading;
    expect(user.profile).toEqual({id: 42, nickname: 'Ada'});
    expect(user.membership).toEqual({traffic_used: 1, traffic_limit: 2});
    expect(useServersStore().nodes[0].country).toBe('未知');
    expect(announcements).toHaveBeenCalledWith(useSettingsStore().settings.language);
  });

  it('applies nothing when a sign-out came first', async () => {
    const user = await signIn();
    const announcements = vi.spyOn(useAnnouncementStore(), 'fetchAnnouncements');
    const loading = loadUserData().catch((error) => error);
    await vi.waitFor(() => expect(requests).toHaveLength(2));
    await user.logout();
    requests.forEach((request) => request.answer(200, ok({id: 42})));
    await loading;
    expect(user.membership).toBeNull();
    expect(configRequests()).toHaveLength(0);
    expect(announcements).not.toHaveBeenCalled();
  });
});

describe('display', () => {
  it.each([
    [{countryCode: 'HK', country: '香港', city: 'Kowloon'}, 'hk', '香港'],
    [
      {countryCode: 'US', country: 'United States', city: ' Dallas '}, 'us',
      'United States · Dallas'
    ],
    [{countryCode: 'US', country: 'Dallas', city: 'dallas'}, 'us', 'Dallas'],
    [{country: '日本', city: ''}, 'jp', '日本'],
    [{country: 'Atlantis'}, null, 'Atlantis'],
    [{name: 'bare node'}, null, 'bare node'],
    [AUTO_SELECT_NODE, 'auto', '优选节点'],
    [null, null, ''],
  ])('%j: flag %s, name %s', (node, flag, name) => {
    expect(nodeFlagCode(node)).toBe(flag);
    expect(nodeDisplayName(node)).toBe(name);
  });

  it.each([
    ['BR', 'AM', ['AM', 'EU', 'AS', 'OC', 'AF', 'OTHER']],
    ['de', 'EU', ['EU', 'AM', 'AS', 'AF', 'OC', 'OTHER']],
    ['nz', 'OC', ['OC', 'AS', 'AM', 'EU', 'AF', 'OTHER']],
    ['ke', 'AF', ['AF', 'EU', 'AS', 'AM', 'OC', 'OTHER']],
    ['aq', 'OTHER', ['AS', 'AM', 'EU', 'OC', 'AF', 'OTHER']],
    [null, 'OTHER', ['AS', 'AM', 'EU', 'OC', 'AF', 'OTHER']],
  ])('%s lies in %s and orders the groups %j', (code, continent, order) => {
    expect(continentOf(code)).toBe(continent);
    expect(continentOrder(code)).toEqual(order);
  });
});

describe('running session record', () => {
  function fillServers(mode) {
    const servers = useServersStore();
    servers.setUserInfo({uuid: 'u', email: 'e'});
    const sample = {tag: 'sample', protocol: 'vless', settings: {vnext: [{users: [{id: 'x'}]}]}};
    servers.setClientTemplate({config: {outbounds: [sample]}});
    servers.setMembershipInfo({node_selection_mode: mode});
    servers.setNodes([
      normalizeNode({id: 1, status: 'active', server_ip: '127.0.0.1', server_port: 1}),
      normalizeNode({id: 2, status: 'active', server_ip: '127.0.0.2', server_port: 2}),
    ]);
    servers.configContext = '[0,1,2,"u",null,"DE"]';
    return servers;
  }

  it.each([
    ['"auto"', 'free_select', 'auto', 1],
    ['a node chosen freely', 'free_select', 2, 2],
    ['a node without free selection', 'auto_only', 2, 1],
  ])('for %s uses node %s', (_name, mode, nodeId, usedId) => {
    const servers = fillServers(mode);
    const config = {outbounds: [{tag: 'youtube-out', settings: {vnext: [{address: '127.0.0.9'}]}}]};
    const record = buildRunningSession(nodeId, config);
    expect(record).toMatchObject({
      node: {id: usedId},
      relays: [],
      sample: {tag: 'sample', protocol: 'vless'},
      user: {uuid: 'u', email: 'e'},
      youtube: config.outbounds[0],
      context: servers.configContext,
    });
    servers.userInfo.uuid = 'changed';
    config.outbounds[0].tag = 'changed';
    expect(record.user.uuid).toBe('u');
    expect(record.youtube.tag).toBe('youtube-out');
    expect(buildRunningSession(nodeId, {outbounds: []}).youtube).toBeNull();
  });
});
