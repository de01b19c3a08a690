// The node configuration of the service (proxy identity, template, nodes, relays, membership,
// presets), the node choice kept across restarts, the recommended nodes, the loader with its
// currency rules, the latency test and the node display helpers. The configuration builder
// of web/src/xray works on this store's state.

import {defineStore} from 'pinia';
import {computed, ref, toRaw} from 'vue';

import {clientApi, userApi} from '../api/groups.js';
import {getVersion, testNodeLatency, XRAY_API_PORT_DEFAULT} from '../bridge/index.js';
import {parseNodeId, sameNodeId} from '../utils/nodeIds.js';
import {localStore} from '../utils/storage.js';
import * as builder from '../xray/builder.js';

import {useAnnouncementStore} from './announcement.js';
import {useConnectionStore} from './connection.js';
import {normalizeCountryCode, useSettingsStore} from './settings.js';
import {clearOnSignOut, useUserStore} from './user.js';

export {buildLanShareInbounds, LAN_HTTP_PORT_OFFSET, LAN_SOCKS_PORT_OFFSET, nodeIdentity, normalizeInboundSniffing, relayMemberOutbounds, validStreamBoost,} from '../xray/builder.js';

export const SELECTED_NODE_KEY = 'selectedNodeId';
export const LAST_CONNECTED_NODE_KEY = 'lastConnectedNodeId';
export const FAVORITE_NODES_KEY = 'favoriteNodeIds';

export const AUTO_SELECT_NODE_ID = 'auto';
export const AUTO_SELECT_NODE = Object.freeze({
  id: AUTO_SELECT_NODE_ID,
  code: 'auto',
  name: '优选节点',
  country: '自动',
  countryCode: 'auto',
  online: true,
  isAutoSelect: true,
});

// The codes with which the service says that this account gets no node list at all.
const EMPTYING_CODES = new Set(['NO_MEMBERSHIP', 'NO_RELAY_AVAILABLE', 'NO_RELAY_PATH_AVAILABLE']);

export const LATENCY_TEST_WORKERS = 8;
export const LATENCY_TEST_BUDGET_MS = 5_000;

const hasValue = (value) => value !== undefined && value !== null && value !== '';
const copy = (value) => JSON.parse(JSON.stringify(value));

/** The node record of one node of the service. */
export function normalizeNode(node, unknownCountry = 'Unknown') {
  const record = {
    id: node.id,
    code: node.node_code,
    name: node.node_name,
    country: node.country_name || node.country_code || unknownCountry,
    countryCode: node.country_code,
    region: node.region,
    city: node.city,
    tags: node.tags ? String(node.tags).split(',').filter((tag) => tag !== '') : [],
    online: node.status === 'active' && node.health_status !== 'unhealthy',
    status: node.status,
    healthStatus: node.health_status,
    serverIp: node.server_ip,
    serverPort: node.server_port,
    sortOrder: node.sort_order,
    youtubeAdfree: Boolean(node.youtube_adfree),
  };
  if (hasValue(node.stream_boost)) record.streamBoost = node.stream_boost;
  if (node.relay_latency_ms !== undefined && node.relay_latency_ms !== null) {
    record.relayLatencyMs = node.relay_latency_ms;
  }
  record.xrayConfig = node.xray_config;
  record.protocol =
      node.xray_config?.protocol ? String(node.xray_config.protocol).toUpperCase() : 'VLESS';
  return record;
}

/** The latency that ranks a node: the service's relay figure in relay mode, else the measured. */
export function validLatency(node, relayMode) {
  const value = relayMode ? node?.relayLatencyMs : node?.latency;
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : undefined;
}

/** The lowest valid latency among `candidates`, the first on a tie; else the first; else null. */
function fastest(candidates, relayMode) {
  let best = null;
  for (const node of candidates) {
    const latency = validLatency(node, relayMode);
    if (latency === undefined) continue;
    if (best === null || latency < validLatency(best, relayMode)) best = node;
  }
  return best ?? candidates[0] ?? null;
}

/** The text naming the session, device and region a node configuration belongs to. */
export function configContextKey() {
  const user = useUserStore();
  const settings = useSettingsStore();
  return JSON.stringify([
    user.sessionEpoch ?? null,
    user.profile?.id ?? null,
    user.deviceDbId ?? null,
    user.xrayUuid ?? null,
    normalizeCountryCode(settings.settings.countryCode),
    settings.effectiveCountryCode ?? null,
  ]);
}

// The key without the region in force, which a country detection may still change.
const contextBeforeDetection = () => JSON.stringify(JSON.parse(configContextKey()).slice(0, -1));

export const useServersStore = defineStore('servers', () => {
  const nodes = ref([]);
  const selectedNodeId = ref(null);
  const isLoading = ref(false);
  const userInfo = ref(null);
  const clientTemplate = ref(null);
  const cnRelayServers = ref(null);
  const membershipInfo = ref(null);
  const noMembership = ref(false);
  const routingPresets = ref(null);
  const favoriteNodeIds = ref([]);
  const lastConnectedNodeId = ref(null);
  const recommendedNodeId = ref(null);
  const recommendedYoutubeNodeId = ref(null);
  const isTestingAll = ref(false);
  const configRevision = ref(0);
  const configContext = ref(null);
  const configRequest = ref(0);

  // The place of each node by its id as text (the way sameNodeId compares ids), built from the
  // plain list: a list of 10,000 nodes is looked up without a reactive read per node.
  const nodeIndex = computed(() => {
    const index = new Map();
    toRaw(nodes.value).forEach((node, at) => {
      if (!index.has(String(node.id))) index.set(String(node.id), at);
    });
    return index;
  });
  const nodeById = (id) => {
    const at = hasValue(id) ? nodeIndex.value.get(String(id)) : undefined;
    return at === undefined ? null : nodes.value[at];
  };
  // The load under way, so that a caller can wait for it instead of starting another.
  const loadUnderWay = ref(null);
  // The latency calls of a test still out, also of a test that a new node list replaced.
  let latencyCallsOut = Promise.resolve();

  const canFreeSelectNode =
      computed(() => membershipInfo.value?.node_selection_mode === 'free_select');
  const onlineNodes = computed(() => nodes.value.filter((node) => node.online));
  const recommendedNode = computed(() => nodeById(recommendedNodeId.value));
  const recommendedYoutubeNode = computed(() => nodeById(recommendedYoutubeNodeId.value));
  const isRelayMode =
      computed(() => Array.isArray(cnRelayServers.value) && cnRelayServers.value.length > 0);
  const selectedNode = computed(() => {
    if (selectedNodeId.value === AUTO_SELECT_NODE_ID) {
      return {
        ...AUTO_SELECT_NODE,
        latency: recommendedNode.value?.latency,
        actualNode: recommendedNode.value,
      };
    }
    return nodeById(selectedNodeId.value);
  });

  function saveToStorage() {
    localStore.set(
        SELECTED_NODE_KEY, hasValue(selectedNodeId.value) ? String(selectedNodeId.value) : '');
    localStore.set(
        LAST_CONNECTED_NODE_KEY,
        hasValue(lastConnectedNodeId.value) ? String(lastConnectedNodeId.value) : '');
    localStore.set(FAVORITE_NODES_KEY, JSON.stringify(favoriteNodeIds.value));
  }

  function loadFromStorage() {
    selectedNodeId.value = parseNodeId(localStore.get(SELECTED_NODE_KEY));
    lastConnectedNodeId.value = parseNodeId(localStore.get(LAST_CONNECTED_NODE_KEY));
    const favorites = localStore.get(FAVORITE_NODES_KEY);
    if (favorites !== null) {
      try {
        const parsed = JSON.parse(favorites);
        favoriteNodeIds.value = Array.isArray(parsed) ? parsed : [];
      } catch {
        favoriteNodeIds.value = [];
      }
    }
    if (selectedNodeId.value === null && lastConnectedNodeId.value !== null) {
      selectedNodeId.value = lastConnectedNodeId.value;
    }
  }

  function updateRecommendedNode() {
    const relayMode = isRelayMode.value;
    // An action, not a view: it reads the plain records, which is what a 10,000-node reload
    // can afford.
    const online = toRaw(nodes.value).filter((node) => node.online);
    recommendedNodeId.value = fastest(online, relayMode)?.id ?? null;
    const videoNodes = online.filter((node) => node.youtubeAdfree);
    recommendedYoutubeNodeId.value = fastest(videoNodes, relayMode)?.id ?? null;
  }

  function setNodes(list) {
    configRevision.value += 1;
    isTestingAll.value = false;
    nodes.value = list;
    updateRecommendedNode();
  }

  function selectNode(id) {
    if (id !== AUTO_SELECT_NODE_ID && !canFreeSelectNode.value) {
      console.warn('[selectNode] auto_only 用户尝试选择手动节点，强制切回优选');
      selectedNodeId.value = AUTO_SELECT_NODE_ID;
    } else {
      selectedNodeId.value = id;
    }
    saveToStorage();
  }

  /** The node id a choice runs: the recommended one for "auto" or without free choice. */
  function runNodeIdFor(nodeId) {
    return nodeId === AUTO_SELECT_NODE_ID || !canFreeSelectNode.value ? recommendedNodeId.value : nodeId;
  }

  /** The online node record the core runs for the choice `nodeId`, or null. */
  function onlineRunNodeFor(nodeId) {
    const node = nodeById(runNodeIdFor(nodeId));
    return node?.online ? node : null;
  }

  function setLastConnectedNode(id) {
    lastConnectedNodeId.value = id;
    saveToStorage();
  }

  function toggleFavorite(id) {
    favoriteNodeIds.value = favoriteNodeIds.value.includes(id) ?
        favoriteNodeIds.value.filter((favorite) => favorite !== id) :
        [...favoriteNodeIds.value, id];
    saveToStorage();
  }

  const isFavorite = (id) => favoriteNodeIds.value.includes(id);

  function updateNodeLatency(id, latency) {
    const node = nodeById(id);
    if (node) node.latency = latency;
  }

  function setLoading(value) { isLoading.value = value; }
  function setUserInfo(value) { userInfo.value = value; }
  function setClientTemplate(value) { clientTemplate.value = value; }
  function setRoutingPresets(value) { routingPresets.value = value; }

  function setCnRelayServers(list) {
    cnRelayServers.value = list;
    updateRecommendedNode();
  }

  function setMembershipInfo(info) {
    membershipInfo.value = info;
    const selectionIsNode =
        hasValue(selectedNodeId.value) && selectedNodeId.value !== AUTO_SELECT_NODE_ID;
    if (selectionIsNode && info?.node_selection_mode !== 'free_select') {
      selectedNodeId.value = AUTO_SELECT_NODE_ID;
      saveToStorage();
    }
  }

  function emptyLists() {
    setNodes([]);
    setCnRelayServers(null);
    configContext.value = null;
  }

  function clearState() {
    configRequest.value += 1;
    configRevision.value += 1;
    configContext.value = null;
    nodes.value = [];
    selectedNodeId.value = null;
    isLoading.value = false;
    userInfo.value = null;
    clientTemplate.value = null;
    cnRelayServers.value = null;
    membershipInfo.value = null;
    routingPresets.value = null;
    noMembership.value = false;
    favoriteNodeIds.value = [];
    lastConnectedNodeId.value = null;
    recommendedNodeId.value = null;
    recommendedYoutubeNodeId.value = null;
    isTestingAll.value = false;
    for (const key of [SELECTED_NODE_KEY, LAST_CONNECTED_NODE_KEY, FAVORITE_NODES_KEY]) {
      localStore.remove(key);
    }
  }

  function fill(data, context, unknownCountry) {
    const previous = toRaw(nodes.value);
    const previousAt = nodeIndex.value;
    noMembership.value = false;
    setUserInfo(data.user);
    setClientTemplate(data.client_template);
    setCnRelayServers(data.cn_relay_servers);
    setMembershipInfo(data.membership);
    setRoutingPresets(data.routing_presets ?? null);
    configContext.value = context;
    const fresh = (Array.isArray(data.nodes) ? data.nodes : [])
                      .filter((node) => node !== null && typeof node === 'object')
                      .map((node) => normalizeNode(node, unknownCountry));
    if (!isRelayMode.value) {
      // A node at the same address keeps its figure, so the ranking survives a refresh.
      for (const node of fresh) {
        const before = hasValue(node.id) ? previous[previousAt.get(String(node.id))] : undefined;
        if (before && before.serverIp === node.serverIp && before.serverPort === node.serverPort &&
            before.latency !== undefined) {
          node.latency = before.latency;
        }
      }
    }
    setNodes(fresh);
  }

  /**
   * Loads the node configuration. Answers its data when the store was filled, null when the
   * load was superseded, went stale, was skipped or the account has no membership.
   */
  function loadNodeConfig(unknownCountry = 'Unknown') {
    const load = loadOnce(unknownCountry);
    loadUnderWay.value = load;
    const done = () => {
      if (loadUnderWay.value === load) loadUnderWay.value = null;
    };
    load.then(done, done);
    return load;
  }

  /** Settles when the load under way (if any) has settled; never rejects. */
  async function whenLoaded() {
    while (loadUnderWay.value !== null) {
      await loadUnderWay.value.catch(() => null);
    }
  }

  async function loadOnce(unknownCountry) {
    const settings = useSettingsStore();
    configRequest.value += 1;
    const request = configRequest.value;
    const beforeDetection = contextBeforeDetection();
    const regionChosen = () => normalizeCountryCode(settings.settings.countryCode) !== null;

    if (!regionChosen()) {
      await settings.initCountrySettings();
      if (configRequest.value !== request || contextBeforeDetection() !== beforeDetection) {
        return null;
      }
    }

    const context = configContextKey();
    const isCurrent = () => configRequest.value === request && configContextKey() === context;
    if (configContext.value !== context) emptyLists();
    if (!regionChosen() && settings.effectiveCountryCode === null &&
        useConnectionStore().isConnected) {
      return null;
    }

    const version = await getVersion();
    if (!isCurrent()) return null;

    let reply;
    try {
      reply = await clientApi.getConfig(
          settings.effectiveCountryCode, version, settings.settings.language, {isCurrent});
    } catch (error) {
      if (!isCurrent()) return null;
      if (!EMPTYING_CODES.has(error?.code)) throw error;
      setMembershipInfo(null);
      emptyLists();
      noMembership.value = error.code === 'NO_MEMBERSHIP';
      if (noMembership.value) return null;
      throw error;
    }
    if (!isCurrent() || reply?.success !== true || !reply.data) return null;
    fill(reply.data, context, unknownCountry);
    return reply.data;
  }

  /** Measures every online node, at most eight at a time, within one time budget. */
  async function testAllNodeLatency() {
    const connection = useConnectionStore();
    const connectionBusy = () => connection.isConnected || connection.isConnecting;
    if (isRelayMode.value || connectionBusy() || isTestingAll.value) return;
    // A test that a new node list replaced may still have calls out: they end first, so no
    // more than eight are ever out.
    const earlierCalls = latencyCallsOut;
    const calls = [];
    let callsDone;
    latencyCallsOut = new Promise((resolve) => {
      callsDone = resolve;
    });
    const revision = configRevision.value;
    const context = configContextKey();
    const isCurrent = () => configRevision.value === revision && configContextKey() === context &&
        !isRelayMode.value && !connectionBusy();

    isTestingAll.value = true;
    try {
      await earlierCalls;
      await measureAll(isCurrent, calls);
      if (isCurrent()) {
        updateRecommendedNode();
        if (!hasValue(selectedNodeId.value) && hasValue(recommendedNodeId.value)) {
          selectNode(AUTO_SELECT_NODE_ID);
        }
      }
      if (configRevision.value === revision) isTestingAll.value = false;
    } finally {
      void Promise.allSettled(calls).then(callsDone);
    }
  }

  async function measureAll(isCurrent, calls) {
    const candidates =
        onlineNodes.value.filter((node) => hasValue(node.serverIp) && hasValue(node.serverPort));
    const deadline = Date.now() + LATENCY_TEST_BUDGET_MS;
    let cursor = 0;

    async function measure(node) {
      let timer;
      const outOfTime = new Promise((resolve) => {
        timer = setTimeout(() => resolve(null), Math.max(0, deadline - Date.now()));
      });
      try {
        const call = testNodeLatency(node.serverIp, node.serverPort);
        calls.push(call);
        const result = await Promise.race([call, outOfTime]);
        const latency = result?.success ? result.latency : undefined;
        return typeof latency === 'number' && Number.isFinite(latency) && latency > 0 ? latency :
                                                                                        -1;
      } catch {
        return -1;
      } finally {
        clearTimeout(timer);
      }
    }

    async function worker() {
      while (isCurrent() && Date.now() < deadline && cursor < candidates.length) {
        const node = candidates[cursor];
        cursor += 1;
        const latency = await measure(node);
        if (isCurrent()) updateNodeLatency(node.id, latency);
      }
    }

    const workers = Math.min(LATENCY_TEST_WORKERS, candidates.length);
    await Promise.all(Array.from({length: workers}, worker));
  }

  // The configuration builder over this store and the settings of the moment.

  const builderView = () => useServersStore();
  const currentSettings = () => useSettingsStore().settings;

  function getNodeConfig(nodeId, localPort, apiPort = XRAY_API_PORT_DEFAULT) {
    return builder.buildNodeConfig(builderView(), currentSettings(), nodeId, localPort, apiPort);
  }

  function applyXraySettings(config, resolvedNodeId) {
    return builder.applyXraySettings(builderView(), currentSettings(), config, resolvedNodeId);
  }

  function buildYoutubeOutbound(resolvedNodeId) {
    return builder.buildYoutubeOutbound(builderView(), currentSettings(), resolvedNodeId);
  }

  function getOutboundsForSwitch(nodeId) {
    return builder.outboundsForSwitch(builderView(), nodeId);
  }

  return {
    nodes,
    selectedNodeId,
    isLoading,
    userInfo,
    clientTemplate,
    cnRelayServers,
    membershipInfo,
    noMembership,
    routingPresets,
    favoriteNodeIds,
    lastConnectedNodeId,
    recommendedNodeId,
    recommendedYoutubeNodeId,
    isTestingAll,
    configRevision,
    configContext,
    configRequest,
    selectedNode,
    canFreeSelectNode,
    onlineNodes,
    recommendedNode,
    recommendedYoutubeNode,
    isRelayMode,
    setNodes,
    selectNode,
    setLastConnectedNode,
    toggleFavorite,
    isFavorite,
    updateNodeLatency,
    updateRecommendedNode,
    setLoading,
    setUserInfo,
    setClientTemplate,
    setCnRelayServers,
    setMembershipInfo,
    setRoutingPresets,
    saveToStorage,
    loadFromStorage,
    clearState,
    loadNodeConfig,
    loadUnderWay,
    whenLoaded,
    testAllNodeLatency,
    runNodeIdFor,
    onlineRunNodeFor,
    loadUserData: (unknownCountry) => loadUserData(unknownCountry),
    getNodeConfig,
    applyXraySettings,
    buildYoutubeOutbound,
    getOutboundsForSwitch,
  };
});

clearOnSignOut(() => useServersStore().clearState());

/** The record of what a configuration just built for `nodeId` ("auto" or a node id) holds. */
export function buildRunningSession(nodeId, config) {
  const servers = useServersStore();
  const runNodeId = servers.runNodeIdFor(nodeId);
  const node = servers.nodes.find((candidate) => sameNodeId(candidate.id, runNodeId));
  const outbounds = Array.isArray(config?.outbounds) ? config.outbounds : [];
  return copy({
    node,
    relays: servers.cnRelayServers ?? [],
    sample: builder.templateSample(servers.clientTemplate?.config) ?? undefined,
    user: servers.userInfo,
    youtube: outbounds.find((outbound) => outbound?.tag === 'youtube-out') ?? null,
    context: servers.configContext,
  });
}

/** See the store's `loadNodeConfig`. */
export function loadNodeConfig(unknownCountry = 'Unknown') {
  return useServersStore().loadNodeConfig(unknownCountry);
}

/** See the store's `testAllNodeLatency`. */
export function testAllNodeLatency() { return useServersStore().testAllNodeLatency(); }

/** What is loaded after a sign-in: profile and membership, the node configuration, news. */
export async function loadUserData(unknownCountry = 'Unknown') {
  const user = useUserStore();
  const epoch = user.sessionEpoch;
  const [profile, membership] =
      await Promise.all([userApi.getProfile(), userApi.getMembershipStatus()]);
  if (user.sessionEpoch !== epoch) return;
  if (profile?.success) user.setUser(profile.data);
  if (membership?.success) user.setMembership(membership.data);
  await loadNodeConfig(unknownCountry);
  await useAnnouncementStore().fetchAnnouncements(useSettingsStore().settings.language);
}

// Display helpers

const CHINESE_COUNTRY_CODES = Object.freeze({
  中国: 'cn',
  香港: 'hk',
  台湾: 'tw',
  日本: 'jp',
  韩国: 'kr',
  新加坡: 'sg',
  美国: 'us',
  英国: 'gb',
  德国: 'de',
  法国: 'fr',
  加拿大: 'ca',
  澳大利亚: 'au',
  俄罗斯: 'ru',
  印度: 'in',
  荷兰: 'nl',
  巴西: 'br',
  意大利: 'it',
  西班牙: 'es',
  土耳其: 'tr',
  泰国: 'th',
  越南: 'vn',
  菲律宾: 'ph',
  马来西亚: 'my',
  印度尼西亚: 'id',
});

const CONTINENT_CODES = {
  AS: 'cn hk mo tw jp kr sg th vn ph my id in pk bd lk np kh la mm mn kz uz tr ae sa il qa kw bh om jo ge am az',
  AM: 'us ca mx br ar cl co pe ve ec uy py bo pa cr gt do pr jm cu',
  EU: 'gb de fr nl it es pt se no fi dk pl ch at be ie cz hu ro bg gr ua ru is lu sk si hr rs ee lv lt md by mt cy al mk ba me',
  AF: 'za eg ng ke ma tn dz gh et tz ug sn ci cm mu sc',
  OC: 'au nz fj pg nc gu',
};
const CONTINENT_OF = new Map(
    Object.entries(CONTINENT_CODES)
        .flatMap(([continent, codes]) => codes.split(' ').map((code) => [code, continent])));

const GROUP_ORDERS = Object.freeze({
  AS: ['AS', 'AM', 'EU', 'OC', 'AF', 'OTHER'],
  AM: ['AM', 'EU', 'AS', 'OC', 'AF', 'OTHER'],
  EU: ['EU', 'AM', 'AS', 'AF', 'OC', 'OTHER'],
  OC: ['OC', 'AS', 'AM', 'EU', 'AF', 'OTHER'],
  AF: ['AF', 'EU', 'AS', 'AM', 'OC', 'OTHER'],
});

const SHORT_NAMED_REGIONS = new Set(['hk', 'mo', 'sg']);

export function isAutoSelectNode(node) {
  return Boolean(node) && (node.isAutoSelect === true || node.id === AUTO_SELECT_NODE_ID);
}

/** "auto", a lower-case two-letter code for the flag, or null. */
export function nodeFlagCode(node) {
  if (!node) return null;
  if (node.isAutoSelect === true || node.countryCode === 'auto') return 'auto';
  if (hasValue(node.countryCode)) return String(node.countryCode).toLowerCase();
  return CHINESE_COUNTRY_CODES[node.country] ?? null;
}

export function nodeDisplayName(node) {
  if (!node) return '';
  if (isAutoSelectNode(node) || !hasValue(node.country)) return node.name ?? '';
  const city = String(node.city ?? '').trim();
  if (city === '' || city.toLowerCase() === String(node.country).toLowerCase() ||
      SHORT_NAMED_REGIONS.has(nodeFlagCode(node))) {
    return node.country;
  }
  return `${node.country} · ${city}`;
}

export function continentOf(countryCode) {
  if (typeof countryCode !== 'string') return 'OTHER';
  return CONTINENT_OF.get(countryCode.toLowerCase()) ?? 'OTHER';
}

export function continentOrder(countryCode) {
  return [...(GROUP_ORDERS[continentOf(countryCode)] ?? GROUP_ORDERS.AS)];
}
