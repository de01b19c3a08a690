// What makes a core document unsound, as texts: the core refuses it, or it runs but sends
// traffic elsewhere than the client means (a second outbound of a builder tag, a listener
// beside another on one port, an inbound open to the network). An empty list is a sound one.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isPort = (value) => Number.isInteger(value) && value >= 1 && value <= 65535;
const LAN_TAGS = new Set(['socks-lan', 'http-lan']);
const MATCH_KEYS = [
  'domain', 'ip', 'port', 'sourcePort', 'network', 'source', 'user', 'inboundTag', 'protocol',
  'attrs'
];
const LIST_KEYS = ['domain', 'ip', 'source', 'user', 'inboundTag', 'protocol'];
// The protocols through which the builder's outbounds carry the user's traffic to the node.
const PROXYING = new Set(['vless', 'vmess']);

function duplicates(values) {
  const seen = new Set();
  const twice = new Set();
  for (const value of values) {
    if (seen.has(value)) twice.add(value);
    seen.add(value);
  }
  return [...twice];
}

function serverFaults(outbound, where) {
  const entry = outbound.settings?.vnext?.[0];
  if (!isObject(entry)) return [];
  const faults = [];
  if (typeof entry.address !== 'string' || entry.address.trim() === '') {
    faults.push(`${where}: address ${JSON.stringify(entry.address)}`);
  }
  if (!isPort(entry.port)) faults.push(`${where}: port ${JSON.stringify(entry.port)}`);
  const user = entry.users?.[0];
  if (!isObject(user) || typeof user.id !== 'string' || user.id === '') {
    faults.push(`${where}: user ${JSON.stringify(user)}`);
  }
  return faults;
}

/** The faults of `config`, or an empty list. `expected` may name {localPort, apiPort}. */
export function documentFaults(config, expected = {}) {
  if (!isObject(config)) return ['not an object'];
  const faults = [];
  const inbounds = Array.isArray(config.inbounds) ? config.inbounds : [];
  const outbounds = Array.isArray(config.outbounds) ? config.outbounds : [];
  const routing = isObject(config.routing) ? config.routing : {};
  const rules = Array.isArray(routing.rules) ? routing.rules : [];
  const balancers = Array.isArray(routing.balancers) ? routing.balancers : [];

  for (const [kind, list] of [
           ['inbound', inbounds], ['outbound', outbounds], ['balancer', balancers],
           ['rule', rules]]) {
    list.forEach((entry, index) => {
      if (!isObject(entry)) faults.push(`${kind} ${index} is ${JSON.stringify(entry)}`);
    });
  }
  const objects = (list) => list.filter(isObject);
  for (const [kind, list] of [
           ['inbound', inbounds], ['outbound', outbounds], ['balancer', balancers]]) {
    for (const entry of objects(list)) {
      if (Object.hasOwn(entry, 'tag') && (typeof entry.tag !== 'string' || entry.tag === '')) {
        faults.push(`a ${kind} tagged ${JSON.stringify(entry.tag)}`);
      }
    }
    const tags = objects(list)
                     .map((entry) => entry.tag)
                     .filter((tag) => typeof tag === 'string' && tag !== '');
    for (const tag of duplicates(tags)) faults.push(`two ${kind}s tagged ${tag}`);
  }

  for (const inbound of objects(inbounds)) {
    if (!isPort(inbound.port))
      faults.push(`inbound ${inbound.tag}: port ${JSON.stringify(inbound.port)}`);
    if (!LAN_TAGS.has(inbound.tag) && inbound.listen !== '127.0.0.1') {
      faults.push(`inbound ${inbound.tag} listens on ${JSON.stringify(inbound.listen)}`);
    }
    if (typeof inbound.protocol !== 'string' || inbound.protocol === '') {
      faults.push(`inbound ${inbound.tag}: protocol ${JSON.stringify(inbound.protocol)}`);
    }
    if (Object.hasOwn(inbound, 'sniffing') && !isObject(inbound.sniffing)) {
      faults.push(`inbound ${inbound.tag}: sniffing ${JSON.stringify(inbound.sniffing)}`);
    }
  }
  for (const port of duplicates(objects(inbounds).map((inbound) => inbound.port))) {
    faults.push(`two inbounds on port ${port}`);
  }
  const api = objects(inbounds).find((inbound) => inbound.tag === 'api');
  if (!api) faults.push('no api inbound');
  const first = objects(inbounds)[0];
  if (expected.localPort !== undefined &&
      (first?.port !== expected.localPort || first?.tag === 'api')) {
    faults.push(`the first inbound is ${first?.tag}:${first?.port}, not the local port ${
        expected.localPort}`);
  }

  for (const outbound of objects(outbounds)) {
    if (outbound.tag === 'sample') faults.push('the prototype outbound is in the document');
    if (typeof outbound.protocol !== 'string' || outbound.protocol === '') {
      faults.push(`outbound ${outbound.tag}: protocol ${JSON.stringify(outbound.protocol)}`);
    }
    faults.push(...serverFaults(outbound, `outbound ${outbound.tag}`));
  }
  const carriers = objects(outbounds).filter(
      (outbound) => outbound.tag === 'proxy' || String(outbound.tag).startsWith('proxy-'));
  if (carriers.length === 0) faults.push('no proxy outbound');
  for (const outbound of carriers) {
    if (!PROXYING.has(outbound.protocol)) {
      faults.push(`outbound ${outbound.tag} carries the traffic by ${outbound.protocol}`);
    }
  }

  const outboundTags = new Set(objects(outbounds).map((outbound) => outbound.tag));
  if (isObject(config.api)) outboundTags.add(config.api.tag);
  const balancerTags = new Set(objects(balancers).map((balancer) => balancer.tag));
  objects(rules).forEach((rule, index) => {
    const where = `rule ${index} ${JSON.stringify(rule)}`;
    if (!MATCH_KEYS.some((key) => Object.hasOwn(rule, key)))
      faults.push(`${where} matches nothing`);
    for (const key of LIST_KEYS) {
      if (!Object.hasOwn(rule, key)) continue;
      const list = rule[key];
      if (!Array.isArray(list) || list.length === 0)
        faults.push(`${where}: empty ${key}`);
      else if (list.some((entry) => typeof entry !== 'string' || entry === ''))
        faults.push(`${where}: ${key} entry`);
    }
    if (rule.outboundTag === undefined && rule.balancerTag === undefined)
      faults.push(`${where} sends nowhere`);
    if (rule.outboundTag !== undefined && !outboundTags.has(rule.outboundTag))
      faults.push(`${where}: no outbound`);
    if (rule.balancerTag !== undefined && !balancerTags.has(rule.balancerTag))
      faults.push(`${where}: no balancer`);
  });
  return faults;
}
