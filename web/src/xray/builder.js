// Turns the service's configuration template into the complete document the core runs: local
// and LAN inbounds, the proxy or relay outbounds, the video outbound, the routing of the three
// routing switches and the core API the native side reads traffic and swaps outbounds through.
//
// Every function here works on copies and awaits nothing, so one document is built from one
// consistent view of the node state (`servers`) and the settings.

import {XRAY_API_PORT_DEFAULT} from '../bridge/index.js';
import {foldKey} from '../utils/caseFold.js';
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
const objectsOf = (list) => (Array.isArray(list) ? list.filter(isObject) : []);

const isPrivateRule = (rule) => listHas(rule?.ip, 'geoip:private');
const isChinaRule = (rule) => listHas(rule?.domain, 'geosite:cn') || listHas(rule?.ip, 'geoip:cn');

export const MAX_PORT = 65535;
/** Whether `value` is a port a listener or a server can have. */
export const isPort = (value) => Number.isInteger(value) && value >= 1 && value <= MAX_PORT;
const isAddress = (value) => typeof value === 'string' && value.trim() !== '';
const isNonEmptyText = (value) => typeof value === 'string' && value !== '';

/** Whether a node or relay can be dialled: a non-empty address and a port in range. */
export const reachable = (address, port) => isAddress(address) && isPort(port);

// Reading the service's data as the core will
//
// The core's JSON decoder matches keys without regard to case (Unicode simple folding: "ſ" is
// "s", the Kelvin sign is "k"), and the last of keys that match wins; a value of another type than
// its field's fails the whole document. The builder reads and sets exact spellings only, so every
// entry it takes from the service is read first into the form in which both read the same:
// - of keys that fold to one name, none is kept (which one the core would take is the text's
//   order, which the builder does not see), nor a key that folds to a name the builder reads or
//   sets but is spelled otherwise;
// - a field the builder knows keeps only a value of the type the core takes; one marked
//   `needed` that is there in any spelling but unusable leaves the whole object out (an entry
//   whose tag, protocol or security cannot be read as meant is not used at all);
// - fields the builder does not know keep booleans, texts, integers, objects and lists of one
//   kind of those, read the same way, and lose anything else.

const TEXT = (value) => typeof value === 'string';
const NAME = isNonEmptyText;
const INTEGER = (value) => Number.isInteger(value);
const BOOLEAN = (value) => typeof value === 'boolean';
const TEXTS = (value) => Array.isArray(value) && value.every(TEXT);
const PORTS = (value) => INTEGER(value) || TEXT(value);

/** An object of the `fields` given ({name: type or shape}); `needed` names those it must get right. */
const shape = (fields, needed = []) => ({fields, needed: new Set(needed)});
/** A list of objects of `of`, the unreadable ones left out. */
const listOf = (of) => ({listOf: of});
/** Any object, read as a field the builder does not know. */
const OBJECT = shape({});
/** A text or a list whose texts are kept (a rule's lists: their entries are judged later). */
const ENTRIES = {entries: true};
/** Kept as given, objects read by `of`: what a later step judges and refuses itself. */
const judgedLater = (of) => ({later: of});

const USER_SHAPE = shape({
  id: TEXT, email: TEXT, encryption: TEXT, flow: TEXT, level: INTEGER, alterId: INTEGER,
  security: TEXT, user: TEXT, pass: TEXT, password: TEXT,
});
const SERVER_SHAPE = shape({address: TEXT, port: INTEGER, users: listOf(USER_SHAPE)});
const STREAM_SHAPE = shape(
    {
      network: TEXT,
      security: TEXT,
      tlsSettings:
          shape({serverName: TEXT, allowInsecure: BOOLEAN, alpn: TEXTS, fingerprint: TEXT}),
      realitySettings: shape({serverName: TEXT, publicKey: TEXT, shortId: TEXT, fingerprint: TEXT}),
      sockopt: shape({dialerProxy: TEXT, mark: INTEGER}),
    },
    ['network', 'security', 'tlsSettings', 'realitySettings', 'sockopt']);
const OUTBOUND_SHAPE = shape(
    {
      tag: NAME,
      protocol: NAME,
      settings: shape({vnext: listOf(SERVER_SHAPE), servers: listOf(SERVER_SHAPE)}),
      streamSettings: STREAM_SHAPE,
      mux: shape({enabled: BOOLEAN, concurrency: INTEGER}),
    },
    ['tag', 'protocol', 'settings', 'streamSettings']);
const SNIFFING_SHAPE = shape({
  enabled: BOOLEAN,
  destOverride: TEXTS,
  domainsExcluded: judgedLater(null),
  routeOnly: BOOLEAN,
  metadataOnly: BOOLEAN,
});
const INBOUND_SHAPE = shape(
    {
      tag: NAME,
      listen: TEXT,
      port: INTEGER,
      protocol: NAME,
      settings: shape({address: TEXT, auth: TEXT, accounts: listOf(USER_SHAPE), udp: BOOLEAN,
                       allowTransparent: BOOLEAN}),
      sniffing: judgedLater(SNIFFING_SHAPE),
      streamSettings: STREAM_SHAPE,
    },
    ['tag', 'protocol', 'streamSettings']);
const RULE_FIELDS = {
  type: TEXT,
  domain: ENTRIES,
  ip: ENTRIES,
  source: ENTRIES,
  user: ENTRIES,
  inboundTag: ENTRIES,
  protocol: ENTRIES,
  port: PORTS,
  sourcePort: PORTS,
  network: TEXT,
  attrs: judgedLater(null),
  outboundTag: NAME,
  balancerTag: NAME,
};
// Every field of a rule narrows what it matches or says where it sends: one that cannot be read
// as meant would make the rule match more than the template says, so the rule is left out.
const RULE_SHAPE = shape(RULE_FIELDS, Object.keys(RULE_FIELDS));
const BALANCER_SHAPE = shape({tag: NAME, selector: TEXTS, strategy: shape({type: TEXT})}, ['tag']);
// The document's own sections: what the builder does not know of them passes as given.
const TEMPLATE_SHAPE = {
  ...shape({
    log: shape({loglevel: TEXT, access: TEXT, error: TEXT, dnsLog: BOOLEAN}),
    inbounds: listOf(INBOUND_SHAPE),
    outbounds: listOf(OUTBOUND_SHAPE),
    routing: {
      ...shape(
          {rules: listOf(RULE_SHAPE), balancers: listOf(BALANCER_SHAPE), domainStrategy: TEXT}),
      section: true,
    },
    api: shape({tag: TEXT, services: TEXTS}),
    stats: OBJECT,
    policy: shape({
      system: shape({statsOutboundUplink: BOOLEAN, statsOutboundDownlink: BOOLEAN,
                     statsInboundUplink: BOOLEAN, statsInboundDownlink: BOOLEAN}),
    }),
  }),
  section: true,
};

// The spelling of every name the builder reads or sets, by its folded form.
const BUILDER_KEYS = new Map();
(function collect(spec) {
  if (!isObject(spec)) return;
  if (spec.listOf) return collect(spec.listOf);
  if (Object.hasOwn(spec, 'later')) return collect(spec.later);
  for (const [name, inner] of Object.entries(spec.fields ?? {})) {
    BUILDER_KEYS.set(foldKey(name), name);
    collect(inner);
  }
})(TEMPLATE_SHAPE);

const UNUSABLE = Symbol('unusable');

/** A value of a field the builder does not know, or UNUSABLE. */
function readUnknown(value) {
  if (typeof value === 'boolean' || typeof value === 'string' || Number.isInteger(value)) {
    return value;
  }
  if (isObject(value)) return readObject(value, OBJECT);
  if (!Array.isArray(value)) return UNUSABLE;
  const kindOf = (entry) => (isObject(entry) ? 'object' : TEXT(entry) ? 'text' :
                             INTEGER(entry)  ? 'integer' :
                                               'other');
  const kinds = new Set(value.map(kindOf));
  if (kinds.size > 1 || kinds.has('other')) return UNUSABLE;
  return kinds.has('object') ? value.map((entry) => readObject(entry, OBJECT)) : [...value];
}

/** The value as a field of `spec` holds it, or UNUSABLE. */
function readValue(value, spec) {
  if (spec === undefined) return readUnknown(value);
  if (typeof spec === 'function') return spec(value) ? copy(value) : UNUSABLE;
  if (spec.entries) {
    if (TEXT(value)) return value;
    return Array.isArray(value) ? value.filter(TEXT) : UNUSABLE;
  }
  if (Object.hasOwn(spec, 'later')) {
    if (spec.later !== null && isObject(value)) return readObject(value, spec.later) ?? UNUSABLE;
    return copy(value ?? null);
  }
  if (spec.listOf) {
    if (!Array.isArray(value)) return UNUSABLE;
    return value.map((entry) => readObject(entry, spec.listOf)).filter((entry) => entry !== null);
  }
  return isObject(value) ? readObject(value, spec) ?? UNUSABLE : UNUSABLE;
}

/** The object read by `spec` (see above), or null when it cannot be used at all. */
function readObject(value, spec) {
  if (!isObject(value)) return null;
  const byFold = new Map();
  for (const key of Object.keys(value)) {
    const folded = foldKey(key);
    byFold.set(folded, [...(byFold.get(folded) ?? []), key]);
  }
  const read = {};
  for (const [folded, keys] of byFold) {
    const spelling = BUILDER_KEYS.get(folded);
    const exact = keys.filter((key) => spelling === undefined || key === spelling);
    // A section of the document keeps the builder's spelling beside dropped variants.
    const key = exact.length === 1 && (spec.section || keys.length === 1) ? exact[0] : null;
    const known = spelling !== undefined && Object.hasOwn(spec.fields, spelling);
    let result = UNUSABLE;
    if (key !== null) {
      result = known ? readValue(value[key], spec.fields[spelling]) :
          spec.section ? copy(value[key] ?? null) :
                         readUnknown(value[key]);
    }
    if (result !== UNUSABLE) {
      read[key] = result;
    } else if (known && spec.needed.has(spelling)) {
      return null;
    }
  }
  return read;
}

/** The template as the core and the builder both read it, or null when it is no object. */
export const readTemplate = (config) => readObject(config, TEMPLATE_SHAPE);
/** An outbound of the service (a relay's dialer, a recorded prototype) read the same way. */
const readOutbound = (outbound) => readObject(outbound, OUTBOUND_SHAPE);
/** A rule of the service's presets read the same way. */
const readRule = (rule) => readObject(rule, RULE_SHAPE);

/** The entries of `list` whose tag no earlier entry carries (untagged entries all stay). */
function firstOfEachTag(list) {
  const seen = new Set();
  return list.filter((entry) => {
    if (!isNonEmptyText(entry.tag)) return true;
    if (seen.has(entry.tag)) return false;
    seen.add(entry.tag);
    return true;
  });
}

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

// The inbounds the sniffing step leaves alone (the API's, other protocols) still must not carry
// a sniffing section the core cannot read: it is left out.
function withoutBrokenSniffing(inbound) {
  if (!Object.hasOwn(inbound, 'sniffing') || isObject(inbound.sniffing)) return inbound;
  const {sniffing, ...rest} = inbound;
  return rest;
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
  return objectsOf(config?.inbounds).map((inbound) => inbound.port).filter(isPort);
}

const LOOPBACK = '127.0.0.1';
const LAN_TAGS = new Set(['socks-lan', 'http-lan']);
const isApiInbound = (inbound) => inbound.tag === 'api';
const isUsableInbound = (inbound) => isNonEmptyText(inbound.protocol);

/**
 * The inbounds of the document on `localPort` with the API inbound on `apiPort`, before
 * sniffing is normalised; null when a port of it would pass 65535.
 *
 * The local inbounds are the template's first two that are not the API's, whatever the
 * template's order, so the system proxy never points at the API inbound. Every inbound but the
 * LAN-shared ones listens on loopback: the API inbound lets whoever reaches it replace the
 * outbounds, and the local ones carry no password. No two inbounds share a tag or a port; of
 * template inbounds that do, the first is kept, and a further inbound on one of the local or
 * shared ports gives way to them.
 */
export function planInbounds(templateConfig, lanShare, localPort, apiPort = XRAY_API_PORT_DEFAULT) {
  return inboundPlan(readTemplate(templateConfig), lanShare, localPort, apiPort)?.inbounds ?? null;
}

// The plan over a template already read (`readTemplate`); `defaulted` tells that the template
// had no local inbounds and the default pair stands in for them.
function inboundPlan(templateConfig, lanShare, localPort, apiPort) {
  const hasLocalPort = typeof localPort === 'number' && localPort > 0;
  if (hasLocalPort && !isPort(localPort)) return null;
  const shared = hasLocalPort ? buildLanShareInbounds(lanShare, localPort) : [];
  let entries = firstOfEachTag(copy(objectsOf(templateConfig?.inbounds))).filter(isUsableInbound);
  let defaulted = false;
  if (shared.length > 0) entries = entries.filter((inbound) => !LAN_TAGS.has(inbound.tag));
  const others = entries.filter((inbound) => !isApiInbound(inbound));

  let local = others.slice(0, 2);
  if (hasLocalPort) {
    if (local.length === 0) {
      defaulted = true;
      local = defaultInbounds(localPort);
    }
    local[0].port = localPort;
    if (local.length > 1) {
      local[1].port = localPort + (shared.length > 0 ? LAN_LOCAL_HTTP_PORT_OFFSET : 1);
    }
    if ([...local, ...shared].some((inbound) => !isPort(inbound.port))) return null;
  }

  const used = new Set();
  const takesFreePort = (inbound) => {
    if (!isPort(inbound.port) || used.has(inbound.port)) return false;
    used.add(inbound.port);
    return true;
  };
  const keptLocal = local.filter(takesFreePort);
  const keptShared = shared.filter(takesFreePort);
  // The further inbounds in the template's order, the template's API inbound among them.
  const further = entries.filter((inbound) => !local.includes(inbound))
                      .filter((inbound) => isApiInbound(inbound) || takesFreePort(inbound));
  const fixedPorts = further.filter((inbound) => !isApiInbound(inbound)).map(({port}) => port);
  // The API inbound is on the plan's API port, the template's own too: a port of the
  // template's could be one the core cannot bind, and only the plan's is checked.
  let port = isPort(apiPort) ? apiPort : XRAY_API_PORT_DEFAULT;
  while (used.has(port)) port = port >= MAX_PORT ? 1024 : port + 1;
  const api = Object.assign(
      further.find(isApiInbound) ??
          {tag: 'api', protocol: 'dokodemo-door', settings: {address: LOOPBACK}},
      {port});
  for (const inbound of [...keptLocal, ...further, api]) inbound.listen = LOOPBACK;
  const inbounds = [...keptLocal, ...further, ...keptShared];
  if (!inbounds.includes(api)) inbounds.push(api);
  return {inbounds, fixedPorts, defaulted};
}

/**
 * The port plan of the document on `localPort`, the core API's port apart (it is chosen to be
 * none of these): `ports`, every port its inbounds listen on, and `fixedPorts`, those of the
 * template's further inbounds, which no other local port frees. Null when a port of the plan
 * would pass 65535.
 */
export function portPlan(templateConfig, lanShare, localPort) {
  const plan = inboundPlan(readTemplate(templateConfig), lanShare, localPort, 0);
  if (plan === null) return null;
  return {
    ports: plan.inbounds.filter((inbound) => !isApiInbound(inbound)).map(({port}) => port),
    fixedPorts: plan.fixedPorts,
  };
}

// Outbounds

// The builder's own outbound tags: a template outbound carrying one would stand beside the
// builder's and take its traffic (the first of two outbounds of one tag wins in the core).
const isOwnOutboundTag = (tag) => tag === 'proxy' || tag === 'youtube-out' || tag === 'sample' ||
    tag === 'api' ||
    (typeof tag === 'string' && (tag.startsWith('relay-') || tag.startsWith('proxy-')));

/** The first vnext entry and its first user, where every proxy outbound's aim is written. */
function firstServer(outbound) {
  const entry = outbound?.settings?.vnext?.[0];
  if (!isObject(entry) || !isObject(entry.users?.[0])) return null;
  return entry;
}

// The protocols whose servers stand in `settings.vnext`, where the builder writes the node or
// relay: any other one would carry the traffic elsewhere than the builder aims it, or, like
// "freedom", "blackhole" and "dns", not through a proxy at all.
const VNEXT_PROTOCOLS = new Set(['vless', 'vmess']);

/** Whether an outbound (read by `readOutbound`) can be aimed at a server through a proxy. */
const aimable = (outbound) =>
    isObject(outbound) && VNEXT_PROTOCOLS.has(outbound.protocol) && firstServer(outbound) !== null;

/** The user as the protocol needs it: a VLESS user without an encryption gets "none". */
function completeUser(outbound, user) {
  if (outbound.protocol === 'vless' && !isNonEmptyText(user.encryption)) user.encryption = 'none';
}

/** A user identity the core takes: an id text, and the e-mail only when it is a text. */
function usableIdentity(identity) {
  if (!isObject(identity) || !isNonEmptyText(identity.uuid)) return null;
  return {uuid: identity.uuid, email: typeof identity.email === 'string' ? identity.email : ''};
}

/** A copy of the prototype aimed at address:port with the identity as its first user. */
function outboundFromSample(sample, tag, address, port, identity) {
  const outbound = copy(sample);
  outbound.tag = tag;
  const entry = firstServer(outbound);
  entry.address = address;
  entry.port = port;
  const user = entry.users[0];
  user.id = identity.uuid;
  user.email = identity.email;
  completeUser(outbound, user);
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
  const dialer = readOutbound(relay.dialer_config);
  if (!aimable(dialer)) {
    return {
      tag,
      protocol: 'vless',
      settings: {
        vnext: [{
          address: relay.server_ip,
          port: relay.server_port,
          users: [{id: user.uuid, email: user.email, encryption: 'none'}],
        }],
      },
      streamSettings: {network: 'tcp', security: 'none'},
    };
  }
  const outbound = dialer;
  outbound.tag = tag;
  const entry = firstServer(outbound);
  entry.address = relay.server_ip;
  entry.port = relay.server_port;
  const first = entry.users[0];
  if (!hasValue(first.id)) {
    first.id = user.uuid;
    first.email = user.email;
  }
  completeUser(outbound, first);
  return outbound;
}

function nodeThroughRelay(relay, node, sample, user) {
  const identity = usableIdentity(nodeIdentity(node, user, 'normal'));
  const outbound =
      outboundFromSample(sample, `proxy-${relay.id}`, node.serverIp, node.serverPort, identity);
  return dialThrough(outbound, `relay-${relay.id}`);
}

/**
 * [`relay-{id}`, `proxy-{id}`]: the hop to the relay and the node dialled through it; none when
 * the relay, the node, the prototype or the identity cannot be used.
 */
export function relayMemberOutbounds(relay, node, sample, user) {
  const identity = usableIdentity(user);
  const prototype = readOutbound(sample);
  if (usableRelays([relay]).length === 0 || !dialableNode(node) || !aimable(prototype) ||
      !identity) {
    return [];
  }
  return [relayOutbound(relay, identity), nodeThroughRelay(relay, node, prototype, identity)];
}

// A relay id becomes part of two tags; one that is empty or starts with "-" would be refused.
const usableRelayId = (id) =>
    (Number.isInteger(id) && id >= 0) || (typeof id === 'string' && /^[A-Za-z0-9_.]+$/.test(id));

/** The relays the builder can dial: objects with an id, an address and a port, first of an id. */
export function usableRelays(list) {
  const seen = new Set();
  return objectsOf(list).filter((relay) => {
    if (!usableRelayId(relay.id) || !reachable(relay.server_ip, relay.server_port)) return false;
    if (seen.has(String(relay.id))) return false;
    seen.add(String(relay.id));
    return true;
  });
}

// Of a template already read (`readTemplate`).
const findSample = (config) => objectsOf(config?.outbounds).find((o) => o.tag === 'sample');
const usableSample = (config) => {
  const sample = findSample(config);
  return aimable(sample) ? sample : null;
};

/** The template's prototype outbound as the builder uses it, or null when it has none to use. */
export const templateSample = (templateConfig) => usableSample(readTemplate(templateConfig));
const findNode = (servers, id) => servers.nodes.find((node) => sameNodeId(node?.id, id));
const dialableNode = (node) => isObject(node) && reachable(node.serverIp, node.serverPort);
const relaysOf = (servers) => usableRelays(servers.cnRelayServers);
const userOf = (servers) => usableIdentity(servers.userInfo);

/** The "youtube-out" outbound of ad-block mode for the main node, or null. */
export function buildYoutubeOutbound(servers, settings, resolvedNodeId) {
  if (settings?.xray?.youtubeAdBlock !== true) return null;
  const recommended = servers.recommendedYoutubeNodeId;
  const videoNodeId = hasValue(recommended) && !sameNodeId(recommended, resolvedNodeId) ?
      recommended :
      resolvedNodeId;
  const videoNode = findNode(servers, videoNodeId);
  const sample = templateSample(servers.clientTemplate?.config);
  const user = userOf(servers);
  if (!dialableNode(videoNode) || !sample || !user) return null;
  if (sameNodeId(videoNodeId, resolvedNodeId) && !validStreamBoost(videoNode.streamBoost))
    return null;

  const outbound = outboundFromSample(
      sample, 'youtube-out', videoNode.serverIp, videoNode.serverPort,
      usableIdentity(nodeIdentity(videoNode, user, 'boost')));
  const relays = relaysOf(servers);
  const dialer = servers.isRelayMode && relays.length > 0 ? `relay-${relays[0].id}` : null;
  if (dialer) dialThrough(outbound, dialer);
  console.log('[youtube-out] 目标:', videoNode.serverIp, 'dialerProxy:', dialer ?? '无');
  return outbound;
}

/** The `proxy-{id}` outbounds of a live switch to `nodeId` behind the relays, or null. */
export function outboundsForSwitch(servers, nodeId) {
  const node = findNode(servers, nodeId);
  const sample = templateSample(servers.clientTemplate?.config);
  const user = userOf(servers);
  const relays = relaysOf(servers);
  if (!dialableNode(node) || !user || !servers.isRelayMode || !sample || relays.length === 0) {
    return null;
  }
  return relays.map((relay) => nodeThroughRelay(relay, node, sample, user));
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

const presetRules = (preset) =>
    (Array.isArray(preset?.rules) ? preset.rules.map(readRule).filter(isObject) : []);

function videoDomains(presets) {
  const fromPreset = presetRules(presets.youtube)
                         .filter((rule) => Array.isArray(rule?.domain))
                         .flatMap((rule) => rule.domain)
                         .filter(isDomainEntry);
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
      const injected = rule;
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
  let rules = objectsOf(config.routing.rules);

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

// Rules the core takes

// The entries of a domain list: a text, and one whose match after a known prefix is not empty
// (an empty keyword or domain would match every name).
const DOMAIN_PREFIXES = ['domain:', 'full:', 'keyword:', 'regexp:', 'geosite:', 'ext:', 'dotless:'];
function isDomainEntry(entry) {
  if (typeof entry !== 'string' || entry.trim() === '') return false;
  const prefix = DOMAIN_PREFIXES.find((candidate) => entry.startsWith(candidate));
  if (prefix === 'regexp:') return compiles(entry.slice(prefix.length));
  return prefix === undefined || entry.length > prefix.length;
}

// The core compiles a domain pattern with the RE2 syntax; one that does not compile fails the
// whole document. A pattern is kept when the page's own engine compiles it once RE2's flag groups
// are written its way, and it holds nothing RE2 lacks or refuses: look-around, back-references,
// escapes of letters or digits RE2 does not know, repeats above 1000.
const RE2_ESCAPES = new Set([...'aAbBdDfnprstvwWxzSPpQE0']);
function compiles(pattern) {
  if (pattern === '') return false;
  if (/\(\?<?[=!]|\(\?<(?![=!])/.test(pattern)) return false;
  for (const [, escaped] of pattern.matchAll(/\\(.)/gs)) {
    if (/[A-Za-z0-9]/.test(escaped) && !RE2_ESCAPES.has(escaped)) return false;
  }
  for (const [, low, high] of pattern.matchAll(/\{(\d+)(?:,(\d*))?\}/g)) {
    if (Number(low) > 1000 || Number(high || 0) > 1000) return false;
  }
  const written = pattern.replaceAll(/\(\?[imsU]+\)/g, '')
                      .replaceAll(/\(\?[imsU]*(?:-[imsU]+)?:/g, '(?:')
                      .replaceAll('(?P<', '(?<');
  try {
    new RegExp(written);
    return true;
  } catch {
    return false;
  }
}

function isIpv4(text) {
  const parts = text.split('.');
  return parts.length === 4 && parts.every((part) => /^\d{1,3}$/.test(part) && Number(part) <= 255);
}

function isIpv6(text) {
  if (!text.includes(':') || !/^[0-9A-Fa-f:.]+$/.test(text)) return false;
  try {
    return new URL(`http://[${text}]/`).hostname !== '';
  } catch {
    return false;
  }
}

// An address or a network of an ip or source list, or a reference to the core's geo data.
function isIpEntry(entry) {
  if (typeof entry !== 'string' || entry === '') return false;
  if (/^(geoip|ext|ext-ip):./.test(entry)) return true;
  const [address, prefix, ...rest] = entry.split('/');
  if (rest.length > 0) return false;
  const v4 = isIpv4(address);
  if (!v4 && !isIpv6(address)) return false;
  if (prefix === undefined) return true;
  return /^\d{1,3}$/.test(prefix) && Number(prefix) <= (v4 ? 32 : 128);
}

const isTextEntry = (entry) => typeof entry === 'string' && entry.trim() !== '';
const RULE_LISTS = {
  domain: isDomainEntry,
  ip: isIpEntry,
  source: isIpEntry,
  user: isTextEntry,
  inboundTag: isTextEntry,
  protocol: isTextEntry,
};

function isPortList(value) {
  if (isPort(value)) return true;
  if (typeof value !== 'string' || value.trim() === '') return false;
  return value.split(',').every((piece) => {
    const bounds = piece.trim().split('-');
    return bounds.length <= 2 &&
        bounds.every((bound) => /^\d+$/.test(bound) && isPort(Number(bound)));
  });
}
const isNetwork = (value) => typeof value === 'string' &&
    value.split(',')
        .map((piece) => piece.trim())
        .every((piece) => piece === 'tcp' || piece === 'udp');
const RULE_VALUES = {
  port: isPortList,
  sourcePort: isPortList,
  network: isNetwork
};

/**
 * The rule with every list cut to the entries the core takes and every value it would refuse
 * left out; null when nothing is left to match on (the core refuses such a rule, and with it
 * the whole document).
 */
function cleanRule(rule) {
  if (hasValue(rule.type) && rule.type !== 'field') return null;
  const clean = {...rule, type: 'field'};
  let matches = false;
  for (const [key, accepts] of Object.entries(RULE_LISTS)) {
    if (!Object.hasOwn(clean, key)) continue;
    const entries = (typeof clean[key] === 'string' ? [clean[key]] :
                         Array.isArray(clean[key])  ? clean[key] :
                                                      [])
                        .filter(accepts);
    if (entries.length === 0) {
      delete clean[key];
    } else {
      clean[key] = entries;
      matches = true;
    }
  }
  for (const [key, accepts] of Object.entries(RULE_VALUES)) {
    if (!Object.hasOwn(clean, key)) continue;
    if (accepts(clean[key])) {
      matches = true;
    } else {
      delete clean[key];
    }
  }
  // The core's two lines read `attrs` differently (an expression text in one, an object of texts
  // in the other), so no form of it is sure to be read as meant: such a rule is left out.
  if (Object.hasOwn(clean, 'attrs')) return null;
  return matches ? clean : null;
}

/** The rules the core takes: each matches on something and sends to what the document has. */
function soundRules(config) {
  const outboundTags = new Set(config.outbounds.map((outbound) => outbound.tag));
  outboundTags.add(config.api.tag);
  const balancerTags = new Set(objectsOf(config.routing.balancers).map((balancer) => balancer.tag));
  const names = (rule) => {
    if (!hasValue(rule.outboundTag) && !hasValue(rule.balancerTag)) return false;
    if (hasValue(rule.outboundTag) && !outboundTags.has(rule.outboundTag)) return false;
    return !hasValue(rule.balancerTag) || balancerTags.has(rule.balancerTag);
  };
  return objectsOf(config.routing.rules).map(cleanRule).filter((rule) => rule && names(rule));
}

// The whole document

const DIRECT_OUTBOUND = {
  tag: 'direct',
  protocol: 'freedom'
};

/**
 * The template's outbounds that stay: objects with a protocol, without the prototype and the
 * builder's own tags, the first of each tag; and a direct outbound for the builder's own
 * direct rules when the template has none.
 */
function templateOutbounds(config) {
  const kept = firstOfEachTag(
      objectsOf(config.outbounds)
          .filter(
              (outbound) => isNonEmptyText(outbound.protocol) && !isOwnOutboundTag(outbound.tag)));
  if (!kept.some((outbound) => outbound.tag === 'direct')) kept.push(copy(DIRECT_OUTBOUND));
  return kept;
}

function buildDirectOutbounds(config, sample, node, user) {
  const proxy = outboundFromSample(
      sample, 'proxy', node.serverIp, node.serverPort,
      usableIdentity(nodeIdentity(node, user, 'normal')));
  config.outbounds = [proxy, ...templateOutbounds(config)];
  config.routing.rules = objectsOf(config.routing.rules).map((rule) => {
    if (rule.balancerTag !== BALANCER_TAG) return rule;
    const {balancerTag, ...rest} = rule;
    return {...rest, outboundTag: 'proxy'};
  });
  delete config.routing.balancers;
}

function buildRelayOutbounds(config, sample, node, user, relays) {
  const members = relays.flatMap((relay) => {
    const [hop, proxy] = relayMemberOutbounds(relay, node, sample, user);
    return [proxy, hop];
  });
  config.outbounds = [...members, ...templateOutbounds(config)];
  config.routing.balancers = [copy(BALANCER)];
}

function addCoreApi(config) {
  if (!isObject(config.api) || config.api.tag !== 'api') {
    config.api = {tag: 'api', services: ['HandlerService', 'StatsService']};
  }
  if (!isObject(config.stats)) config.stats = {};
  if (!isObject(config.policy)) config.policy = {};
  if (!isObject(config.policy.system)) config.policy.system = {};
  config.policy.system.statsOutboundUplink = true;
  config.policy.system.statsOutboundDownlink = true;
  const hasApiRule = config.routing.rules.some(
      (rule) => rule?.outboundTag === 'api' && listHas(rule?.inboundTag, 'api'));
  if (!hasApiRule) config.routing.rules.unshift(copy(API_RULE));
}

/**
 * The complete document for `nodeId` ("auto" or a node id), or null when none can be built:
 * a part is missing, the node or every relay cannot be dialled, a port of the plan would pass
 * 65535, a template inbound's sniffing section is invalid, or the prototype cannot carry the
 * traffic to the node (see `aimable`). The template is read as the core reads it first.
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
  const user = userOf(servers);
  if (!node?.online || !dialableNode(node) || !user || !isObject(template)) {
    console.error('[getNodeConfig] 缺少必要数据', {
      nodeId: resolvedId,
      nodeFound: Boolean(node),
      hasUserInfo: Boolean(user),
      hasClientTemplate: isObject(template),
    });
    return null;
  }

  const config = readTemplate(template);
  const templateInbounds = objectsOf(config.inbounds);
  console.log(
      '[getNodeConfig] 模板 inbounds 结构:', templateInbounds.length, templateInbounds[0]?.port,
      localPort);
  const hasLocalPort = typeof localPort === 'number' && localPort > 0;
  const plan = inboundPlan(config, settings?.lanShare, localPort, apiPort);
  if (plan === null) {
    console.error('[getNodeConfig] 端口超出范围:', localPort);
    return null;
  }
  const {inbounds} = plan;
  if (plan.defaulted) console.warn('[getNodeConfig] 模板中没有 inbounds，创建默认配置');
  if (hasLocalPort) {
    const sharing = buildLanShareInbounds(settings?.lanShare, localPort).length > 0;
    const shared = sharing ? inbounds.filter((inbound) => LAN_TAGS.has(inbound.tag)) : [];
    if (shared.length > 0) {
      console.log(
          '[getNodeConfig] 局域网共享已启用:',
          shared.map(({tag, listen, port}) => `${tag}@${listen}:${port}`).join(', '));
    }
    console.log('[getNodeConfig] 已设置 inbounds 端口:', localPort);
  }
  try {
    config.inbounds = inbounds.map(normalizeInboundSniffing).map(withoutBrokenSniffing);
  } catch (error) {
    // A template the builder cannot use: the user sees the catalogue's "cannot build" text.
    console.error('[getNodeConfig] 模板 inbound 的 sniffing 无效:', error?.message);
    return null;
  }

  const sample = usableSample(config);
  if (!sample) {
    console.error('模板中缺少 sample outbound');
    return null;
  }
  if (!isObject(config.routing)) config.routing = {};
  if (servers.isRelayMode) {
    const relays = relaysOf(servers);
    if (relays.length === 0) {
      console.error('[getNodeConfig] 没有可用的中转服务器');
      return null;
    }
    buildRelayOutbounds(config, sample, node, user, relays);
  } else {
    buildDirectOutbounds(config, sample, node, user);
  }
  applyXraySettings(servers, settings, config, resolvedId);
  addCoreApi(config);
  config.routing.rules = soundRules(config);
  console.log('[getNodeConfig] 最终配置端口:', config.inbounds[0]?.port, localPort);
  return config;
}
