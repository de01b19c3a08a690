// Turns the service's configuration template into the complete document the core runs: local
// and LAN inbounds, the proxy or relay outbounds, the video outbound, the routing of the three
// routing switches and the core API the native side reads traffic and swaps outbounds through.
//
// Every function here works on copies and awaits nothing, so one document is built from one
// consistent view of the node state (`servers`) and the settings.

import {XRAY_API_PORT_DEFAULT} from '../bridge/index.js';
import {sameNodeId} from '../utils/nodeIds.js';

/** The LAN-shared SOCKS and HTTP inbounds listen at the local port plus these offsets. */
export const LAN_SOCKS_PORT_OFFSET = 1;
export const LAN_HTTP_PORT_OFFSET = 2;
// With LAN sharing on, the local HTTP inbound moves out of the way of the shared SOCKS inbound:
// a listener on 127.0.0.1 beside one on the wildcard address of the same port is refused on
// some systems and always collides with a bind address of 127.0.0.1.
export const LAN_LOCAL_HTTP_PORT_OFFSET = 3;

export const DEFAULT_LAN_BIND_ADDRESS = '0.0.0.0';

/** Fixed values of the outside services the routing and the identities refer to. */
export const SERVICE_DOMAINS = Object.freeze({
  // The video service, in this order: client-API host, main domain, video content delivery,
  // short links, thumbnails, user images.
  video: Object.freeze([
    'domain:youtubei.googleapis.com',
    'domain:youtube.com',
    'domain:googlevideo.com',
    'domain:youtu.be',
    'domain:ytimg.com',
    'domain:ggpht.com',
  ]),
  // The messaging service's file CDN, one host per service domain.
  messagingCdnHosts: Object.freeze(['cdn.discordapp.com', 'media.discordapp.net']),
  // The domain of the per-node proxy identities the service hands out for stream boost.
  identity: 'tidemark.io',
});

export const VIDEO_CDN_ENTRY = SERVICE_DOMAINS.video[2];

/** "regexp:(?i)^host$" with every dot matched literally. */
const exclusionOf = (host) => `regexp:(?i)^${host.replaceAll('.', '[.]')}$`;
export const MESSAGING_CDN_EXCLUSIONS =
    Object.freeze(SERVICE_DOMAINS.messagingCdnHosts.map(exclusionOf));

const BALANCER_TAG = 'proxy-balancer';
const BALANCER = {
  tag: BALANCER_TAG,
  selector: ['proxy-'],
  strategy: {type: 'random'}
};
const PRIVATE_RULE = {
  type: 'field',
  ip: ['geoip:private'],
  outboundTag: 'direct'
};
const CHINA_RULES = [
  {type: 'field', domain: ['geosite:cn'], outboundTag: 'direct'},
  {type: 'field', ip: ['geoip:cn'], outboundTag: 'direct'},
];
const VIDEO_ONLY_CATCH_ALL = {
  type: 'field',
  network: 'tcp,udp',
  outboundTag: 'direct'
};
const API_RULE = {
  type: 'field',
  inboundTag: ['api'],
  outboundTag: 'api'
};
const DEFAULT_SNIFFING = {
  enabled: true,
  destOverride: ['http', 'tls']
};

const copy = (value) => JSON.parse(JSON.stringify(value));
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const listHas = (list, entry) => Array.isArray(list) && list.includes(entry);
const hasValue = (value) => value !== undefined && value !== null && value !== '';

const isPrivateRule = (rule) => listHas(rule?.ip, 'geoip:private');
const isChinaRule = (rule) => listHas(rule?.domain, 'geosite:cn') || listHas(rule?.ip, 'geoip:cn');

// Stream boost

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const identityEmail = (kind) =>
    new RegExp(`^\\d+_\\d+_[0-9a-f]{8}@${kind}\\.${escapeRegExp(SERVICE_DOMAINS.identity)}$`);
const NORMAL_EMAIL = identityEmail('normal');
const BOOST_EMAIL = identityEmail('boost');

/** Whether a node's two stream-boost identities are well formed and distinct. */
export function validStreamBoost(streamBoost) {
  if (!isObject(streamBoost) || streamBoost.version !== 1) return false;
  const {normal, boost} = streamBoost;
  if (!isObject(normal) || !isObject(boost)) return false;
  if (typeof normal.uuid !== 'string' || !UUID.test(normal.uuid)) return false;
  if (typeof boost.uuid !== 'string' || !UUID.test(boost.uuid)) return false;
  if (normal.uuid.toLowerCase() === boost.uuid.toLowerCase()) return false;
  return typeof normal.email === 'string' && NORMAL_EMAIL.test(normal.email) &&
      typeof boost.email === 'string' && BOOST_EMAIL.test(boost.email);
}

/** The {uuid, email} of that kind of the node's stream boost when valid, else the user's. */
export function nodeIdentity(node, user, kind) {
  if (validStreamBoost(node?.streamBoost)) {
    const {uuid, email} = node.streamBoost[kind];
    return {uuid, email};
  }
  return user;
}

// Inbounds

/** The inbound with sniffing for routing only and the messaging CDN kept out of it. */
export function normalizeInboundSniffing(inbound) {
  if (inbound?.tag === 'api') return inbound;
  if (inbound?.protocol !== 'socks' && inbound?.protocol !== 'http') return inbound;
  if (!Object.hasOwn(inbound, 'sniffing')) return inbound;
  const {sniffing} = inbound;
  if (!isObject(sniffing)) throw new TypeError('Invalid sniffing configuration');
  const excluded = sniffing.domainsExcluded === undefined ? [] : sniffing.domainsExcluded;
  if (!Array.isArray(excluded) || excluded.some((entry) => typeof entry !== 'string')) {
    throw new TypeError('Invalid sniffing.domainsExcluded');
  }
  const plainHosts = SERVICE_DOMAINS.messagingCdnHosts.map((host) => host.toLowerCase());
  const domainsExcluded = excluded.filter((entry) => !plainHosts.includes(entry.toLowerCase()));
  for (const exclusion of MESSAGING_CDN_EXCLUSIONS) {
    if (!domainsExcluded.includes(exclusion)) domainsExcluded.push(exclusion);
  }
  return {...inbound, sniffing: {...sniffing, routeOnly: true, domainsExcluded}};
}

/** The password-protected "socks-lan" and "http-lan" inbounds, or none. */
export function buildLanShareInbounds(lanShare, localPort) {
  if (lanShare?.enabled !== true) return [];
  const user = String(lanShare.username ?? '').trim();
  const pass = String(lanShare.password ?? '').trim();
  if (!user || !pass || typeof localPort !== 'number' || !(localPort > 0)) return [];
  const listen = String(lanShare.bindAddress ?? '').trim() || DEFAULT_LAN_BIND_ADDRESS;
  const account = () => [{user, pass}];
  return [
    {
      tag: 'socks-lan',
      listen,
      port: localPort + LAN_SOCKS_PORT_OFFSET,
      protocol: 'socks',
      settings: {auth: 'password', accounts: account(), udp: true},
      sniffing: copy(DEFAULT_SNIFFING),
    },
    {
      tag: 'http-lan',
      listen,
      port: localPort + LAN_HTTP_PORT_OFFSET,
      protocol: 'http',
      settings: {accounts: account(), allowTransparent: false},
      sniffing: copy(DEFAULT_SNIFFING),
    },
  ].map(normalizeInboundSniffing);
}

function defaultInbounds(localPort) {
  return [
    {
      tag: 'socks',
      port: localPort,
      protocol: 'socks',
      settings: {auth: 'noauth', udp: true},
      sniffing: copy(DEFAULT_SNIFFING),
    },
    {
      tag: 'http',
      port: localPort + 1,
      protocol: 'http',
      settings: {allowTransparent: false},
      sniffing: copy(DEFAULT_SNIFFING),
    },
  ];
}

/** Every port the document's inbounds listen on, in inbound order. */
export function inboundPorts(config) {
  return (config?.inbounds ?? [])
      .map((inbound) => inbound?.port)
      .filter((port) => typeof port === 'number');
}

// Outbounds

/** A copy of the prototype aimed at address:port with the identity as its first user. */
function outboundFromSample(sample, tag, address, port, identity) {
  const outbound = copy(sample);
  outbound.tag = tag;
  const entry = outbound.settings?.vnext?.[0];
  if (!isObject(entry)) return outbound;
  entry.address = address;
  entry.port = port;
  const user = entry.users?.[0];
  if (isObject(user) && identity) {
    user.id = identity.uuid;
    user.email = identity.email;
  }
  return outbound;
}

function dialThrough(outbound, dialerTag) {
  if (!isObject(outbound.streamSettings)) outbound.streamSettings = {};
  if (!isObject(outbound.streamSettings.sockopt)) outbound.streamSettings.sockopt = {};
  outbound.streamSettings.sockopt.dialerProxy = dialerTag;
  return outbound;
}

function relayOutbound(relay, user) {
  const tag = `relay-${relay.id}`;
  if (!isObject(relay.dialer_config)) {
    return {
      tag,
      protocol: 'vless',
      settings: {
        vnext: [{
          address: relay.server_ip,
          port: relay.server_port,
          users: [{id: user?.uuid, email: user?.email, encryption: 'none'}],
        }],
      },
      streamSettings: {network: 'tcp', security: 'none'},
    };
  }
  const outbound = copy(relay.dialer_config);
  outbound.tag = tag;
  const entry = outbound.settings?.vnext?.[0];
  if (isObject(entry)) {
    entry.address = relay.server_ip;
    entry.port = relay.server_port;
    const first = entry.users?.[0];
    if (isObject(first) && !hasValue(first.id)) {
      first.id = user?.uuid;
      first.email = user?.email;
    }
  }
  return outbound;
}

function nodeThroughRelay(relay, node, sample, user) {
  const identity = nodeIdentity(node, {uuid: user?.uuid, email: user?.email}, 'normal');
  const outbound =
      outboundFromSample(sample, `proxy-${relay.id}`, node.serverIp, node.serverPort, identity);
  return dialThrough(outbound, `relay-${relay.id}`);
}

/** [`relay-{id}`, `proxy-{id}`]: the hop to the relay and the node dialled through it. */
export function relayMemberOutbounds(relay, node, sample, user) {
  return [relayOutbound(relay, user), nodeThroughRelay(relay, node, sample, user)];
}

const findSample = (config) =>
    (Array.isArray(config?.outbounds) ? config.outbounds : []).find((o) => o?.tag === 'sample');
const withoutSample = (outbounds) =>
    (Array.isArray(outbounds) ? outbounds : []).filter((o) => o?.tag !== 'sample');
const findNode = (servers, id) => servers.nodes.find((node) => sameNodeId(node.id, id));
const relaysOf = (servers) => (Array.isArray(servers.cnRelayServers) ? servers.cnRelayServers : []);

/** The "youtube-out" outbound of ad-block mode for the main node, or null. */
export function buildYoutubeOutbound(servers, settings, resolvedNodeId) {
  if (settings?.xray?.youtubeAdBlock !== true) return null;
  const recommended = servers.recommendedYoutubeNodeId;
  const videoNodeId = hasValue(recommended) && !sameNodeId(recommended, resolvedNodeId) ?
      recommended :
      resolvedNodeId;
  const videoNode = findNode(servers, videoNodeId);
  const sample = findSample(servers.clientTemplate?.config);
  if (!videoNode || !sample || !servers.userInfo) return null;
  if (sameNodeId(videoNodeId, resolvedNodeId) && !validStreamBoost(videoNode.streamBoost))
    return null;

  const outbound = outboundFromSample(
      sample, 'youtube-out', videoNode.serverIp, videoNode.serverPort,
      nodeIdentity(videoNode, servers.userInfo, 'boost'));
  const relays = relaysOf(servers);
  const dialer = servers.isRelayMode && relays.length > 0 ? `relay-${relays[0].id}` : null;
  if (dialer) dialThrough(outbound, dialer);
  console.log('[youtube-out] 目标:', videoNode.serverIp, 'dialerProxy:', dialer ?? '无');
  return outbound;
}

/** The `proxy-{id}` outbounds of a live switch to `nodeId` behind the relays, or null. */
export function outboundsForSwitch(servers, nodeId) {
  const node = findNode(servers, nodeId);
  const sample = findSample(servers.clientTemplate?.config);
  if (!node || !servers.userInfo || !servers.isRelayMode || !sample) return null;
  const user = {uuid: servers.userInfo.uuid, email: servers.userInfo.email};
  return relaysOf(servers).map((relay) => nodeThroughRelay(relay, node, sample, user));
}

// Routing

/** The routing presets as one map of key -> {name, kind?, rules, metadata?}. */
function presetMap(routingPresets) {
  if (isObject(routingPresets?.presets)) return routingPresets.presets;
  if (isObject(routingPresets?.streaming_services)) {
    const presets = {};
    for (const [key, service] of Object.entries(routingPresets.streaming_services)) {
      const rules = Array.isArray(service?.domains) ?
          [{type: 'field', domain: service.domains, outboundTag: 'proxy'}] :
          (Array.isArray(service?.rules) ? service.rules : []);
      presets[key] = {name: service?.name, rules};
      if (hasValue(service?.extra_config)) presets[key].metadata = service.extra_config;
    }
    return presets;
  }
  return {};
}

const presetRules = (preset) => (Array.isArray(preset?.rules) ? preset.rules : []);

function videoDomains(presets) {
  const fromPreset = presetRules(presets.youtube)
                         .filter((rule) => Array.isArray(rule?.domain))
                         .flatMap((rule) => rule.domain);
  return fromPreset.length > 0 ? fromPreset : [...SERVICE_DOMAINS.video];
}

const isCatchAll = (rule) => !Object.hasOwn(rule ?? {}, 'domain') &&
    !Object.hasOwn(rule ?? {}, 'ip') && !Object.hasOwn(rule ?? {}, 'port') &&
    (hasValue(rule?.network) || rule?.outboundTag === 'direct');

function staticPresetRules(presets, proxyTarget) {
  const rules = [];
  for (const preset of Object.values(presets)) {
    if ((preset?.kind ?? 'static') !== 'static') continue;
    for (const rule of presetRules(preset)) {
      if (!Array.isArray(rule?.domain) && !Array.isArray(rule?.ip)) continue;
      const injected = copy(rule);
      if (injected.outboundTag === 'proxy') {
        delete injected.outboundTag;
        Object.assign(injected, proxyTarget);
      }
      rules.push(injected);
    }
  }
  return rules;
}

/** The configuration with its routing rebuilt for the routing switches and the presets. */
export function applyXraySettings(servers, settings, config, resolvedNodeId) {
  const xray = settings?.xray ?? {};
  const presets = presetMap(servers.routingPresets);
  const relayMode = servers.isRelayMode === true;
  if (!isObject(config.routing)) config.routing = {};
  if (!Array.isArray(config.routing.rules)) config.routing.rules = [];
  let rules = config.routing.rules;

  if (!rules.some(isPrivateRule)) rules = [copy(PRIVATE_RULE), ...rules];
  rules = rules.filter((rule) => !isChinaRule(rule));
  if (relayMode && xray.bypassChinaMainland === true) {
    rules = [...copy(CHINA_RULES), ...rules];
    console.log('[applyXraySettings] 已启用绕过大陆网站规则');
  }

  const proxyTarget = relayMode ? {balancerTag: BALANCER_TAG} : {outboundTag: 'proxy'};
  let videoTarget = proxyTarget;
  if (xray.youtubeAdBlock === true) {
    const videoOutbound = buildYoutubeOutbound(servers, settings, resolvedNodeId);
    if (videoOutbound) {
      if (!Array.isArray(config.outbounds)) config.outbounds = [];
      config.outbounds.push(videoOutbound);
      videoTarget = {outboundTag: 'youtube-out'};
    }
  }

  const cdnDirect = xray.youtubeAdBlock === true && !relayMode;
  let domains = videoDomains(presets);
  if (cdnDirect) domains = domains.filter((entry) => entry !== VIDEO_CDN_ENTRY);
  const leading = [copy(PRIVATE_RULE)];
  if (cdnDirect) leading.push({type: 'field', domain: [VIDEO_CDN_ENTRY], outboundTag: 'direct'});
  leading.push({type: 'field', domain: domains, ...videoTarget});

  if (xray.youtubeOnlyProxy === true) {
    config.routing.rules = [...leading, copy(VIDEO_ONLY_CATCH_ALL)];
    if (!relayMode) delete config.routing.balancers;
    console.log(
        `[applyXraySettings] 已启用仅视频代理模式, YouTube 目标: ${JSON.stringify(videoTarget)}`);
    return config;
  }

  rules = [...leading, ...rules.filter((rule) => !isPrivateRule(rule))];
  console.log(`[applyXraySettings] YouTube 去广告: ${
      xray.youtubeAdBlock === true ? '开' : '关'}, 目标: ${JSON.stringify(videoTarget)}`);

  const injected = staticPresetRules(presets, proxyTarget);
  if (injected.length > 0) {
    const at = rules.findIndex(isCatchAll);
    if (at < 0)
      rules.push(...injected);
    else
      rules.splice(at, 0, ...injected);
    console.log(`[applyXraySettings] 注入 ${injected.length} 条 static 预设规则`);
  }
  config.routing.rules = rules;
  return config;
}

// The whole document

function setLocalPorts(config, localPort, settings) {
  if (!Array.isArray(config.inbounds) || config.inbounds.length === 0) {
    console.warn('[getNodeConfig] 模板中没有 inbounds，创建默认配置');
    config.inbounds = defaultInbounds(localPort);
  } else {
    config.inbounds[0].port = localPort;
    if (config.inbounds.length > 1) config.inbounds[1].port = localPort + 1;
  }
  for (const inbound of config.inbounds) {
    if (inbound?.tag !== 'api' && !hasValue(inbound?.listen)) inbound.listen = '127.0.0.1';
  }
  const shared = buildLanShareInbounds(settings?.lanShare, localPort);
  if (shared.length > 0) {
    if (config.inbounds.length > 1)
      config.inbounds[1].port = localPort + LAN_LOCAL_HTTP_PORT_OFFSET;
    config.inbounds.push(...shared);
    console.log(
        '[getNodeConfig] 局域网共享已启用:',
        shared.map(({tag, listen, port}) => `${tag}@${listen}:${port}`).join(', '));
  }
  console.log('[getNodeConfig] 已设置 inbounds 端口:', localPort);
}

function buildDirectOutbounds(config, sample, node, user) {
  const proxy = outboundFromSample(
      sample, 'proxy', node.serverIp, node.serverPort, nodeIdentity(node, user, 'normal'));
  config.outbounds = [proxy, ...withoutSample(config.outbounds)];
  if (!isObject(config.routing)) return;
  if (Array.isArray(config.routing.rules)) {
    config.routing.rules = config.routing.rules.map((rule) => {
      if (rule?.balancerTag !== BALANCER_TAG) return rule;
      const {balancerTag, ...rest} = rule;
      return {...rest, outboundTag: 'proxy'};
    });
  }
  delete config.routing.balancers;
}

function buildRelayOutbounds(config, sample, node, user, relays) {
  const members = relays.flatMap((relay) => {
    const [hop, proxy] = relayMemberOutbounds(relay, node, sample, user);
    return [proxy, hop];
  });
  config.outbounds = [...members, ...withoutSample(config.outbounds)];
  if (!isObject(config.routing)) config.routing = {};
  config.routing.balancers = [copy(BALANCER)];
}

function addCoreApi(config, apiPort) {
  // The core listens on every interface for an inbound without an address, and the API inbound
  // lets whoever reaches it replace the outbounds: a template's own stays on loopback too.
  for (const inbound of config.inbounds) {
    if (inbound?.tag === 'api' && !hasValue(inbound.listen)) inbound.listen = '127.0.0.1';
  }
  if (!config.inbounds.some((inbound) => inbound?.tag === 'api')) {
    config.inbounds.push({
      tag: 'api',
      listen: '127.0.0.1',
      port: apiPort,
      protocol: 'dokodemo-door',
      settings: {address: '127.0.0.1'},
    });
  }
  if (!Object.hasOwn(config, 'api'))
    config.api = {tag: 'api', services: ['HandlerService', 'StatsService']};
  if (!Object.hasOwn(config, 'stats')) config.stats = {};
  if (!isObject(config.policy)) config.policy = {};
  if (!isObject(config.policy.system)) config.policy.system = {};
  config.policy.system.statsOutboundUplink = true;
  config.policy.system.statsOutboundDownlink = true;
  const hasApiRule = config.routing.rules.some(
      (rule) => rule?.outboundTag === 'api' && listHas(rule?.inboundTag, 'api'));
  if (!hasApiRule) config.routing.rules.unshift(copy(API_RULE));
}

/**
 * The complete document for `nodeId` ("auto" or a node id), or null when a part is missing.
 * Throws a TypeError for a template inbound with an invalid sniffing section.
 */
export function buildNodeConfig(
    servers, settings, nodeId, localPort, apiPort = XRAY_API_PORT_DEFAULT) {
  let chosen = nodeId;
  if (chosen !== 'auto' && !servers.canFreeSelectNode) {
    console.warn('[getNodeConfig] 会员无自选权限，强制使用优选节点');
    chosen = 'auto';
  }
  let resolvedId = chosen;
  if (chosen === 'auto') {
    if (!hasValue(servers.recommendedNodeId) && servers.nodes.length > 0) {
      servers.updateRecommendedNode();
    }
    if (!hasValue(servers.recommendedNodeId)) {
      console.error('[getNodeConfig] 优选节点未设置推荐节点', {
        recommendedNodeId: servers.recommendedNodeId,
        nodesCount: servers.nodes.length,
        onlineNodesCount: servers.onlineNodes.length,
      });
      return null;
    }
    resolvedId = servers.recommendedNodeId;
  }

  const node = findNode(servers, resolvedId);
  const template = servers.clientTemplate?.config;
  if (!node?.online || !servers.userInfo || !isObject(template)) {
    console.error('[getNodeConfig] 缺少必要数据', {
      nodeId: resolvedId,
      nodeFound: Boolean(node),
      hasUserInfo: Boolean(servers.userInfo),
      hasClientTemplate: isObject(template),
    });
    return null;
  }

  const config = copy(template);
  const templateInbounds = Array.isArray(config.inbounds) ? config.inbounds : [];
  console.log(
      '[getNodeConfig] 模板 inbounds 结构:', templateInbounds.length, templateInbounds[0]?.port,
      localPort);
  if (typeof localPort === 'number' && localPort > 0) setLocalPorts(config, localPort, settings);
  config.inbounds =
      (Array.isArray(config.inbounds) ? config.inbounds : []).map(normalizeInboundSniffing);

  const sample = findSample(config);
  if (!sample) {
    console.error('模板中缺少 sample outbound');
    return null;
  }
  if (servers.isRelayMode) {
    buildRelayOutbounds(config, sample, node, servers.userInfo, relaysOf(servers));
  } else {
    buildDirectOutbounds(config, sample, node, servers.userInfo);
  }
  applyXraySettings(servers, settings, config, resolvedId);
  addCoreApi(config, apiPort);
  console.log('[getNodeConfig] 最终配置端口:', config.inbounds[0]?.port, localPort);
  return config;
}
