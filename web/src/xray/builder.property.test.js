// The builder over templates, presets, nodes and relays of every odd shape the service could
// send: no case throws, and every document it builds is sound (see documentFaults) as the core
// reads it, is the document the builder wrote, and lies on the port plan the settings page and
// connect check. The template reaches the builder as the service's raw JSON text, with keys in
// other cases, long-s and Kelvin spellings, repeated keys and values of other types inside the
// entries, which the core's decoder reads otherwise than JSON.parse (see coreReading.js). With
// NORTWICK_V2RAY set, a sample of the documents also goes through Debian's v2ray.
// NORTWICK_BUILDER_RUNS and NORTWICK_BUILDER_CORE_SAMPLE set the budgets (scripts/builder-fuzz
// runs a larger one); NORTWICK_BUILDER_SEED repeats a run.

import {isDeepStrictEqual} from 'node:util';

import fc from 'fast-check';
import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, describe, expect, it, vi} from 'vitest';

import {coreReadingOf} from '../../test/support/coreReading.js';
import {documentFaults} from '../../test/support/documentFaults.js';
import {installPage} from '../../test/support/fakes.js';
import {coreChecker, V2RAY} from '../../test/support/realCore.js';
import {normalizeNode, useServersStore} from '../stores/servers.js';

import {buildNodeConfig, portPlan} from './builder.js';

const RUNS = Number(process.env.NORTWICK_BUILDER_RUNS || 300);
const CORE_SAMPLE = Number(process.env.NORTWICK_BUILDER_CORE_SAMPLE || 40);
const SEED =
    process.env.NORTWICK_BUILDER_SEED ? Number(process.env.NORTWICK_BUILDER_SEED) : undefined;

const UUID_A = '11111111-1111-4111-8111-111111111111';
const UUID_B = '22222222-2222-4222-8222-222222222222';
const UUID_C = '33333333-3333-4333-8333-333333333333';
const BOOST = {
  version: 1,
  normal: {uuid: UUID_B, email: '12_34_0a1b2c3d@normal.tidemark.io'},
  boost: {uuid: UUID_C, email: '12_34_0a1b2c3d@boost.tidemark.io'},
};

// Records whose undefined fields are left out, so "no key" is one of the shapes.
const withoutUndefined = (record) =>
    Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined));
const shape = (fields) => fc.record(fields).map(withoutUndefined);
const odd = (...values) => fc.constantFrom(...values);
const maybe = (arbitrary) => fc.option(arbitrary, {nil: undefined});

const PORT = fc.oneof(
    {weight: 4, arbitrary: odd(1080, 1081, 3000, 3001, 10808, 10809, 10085, 10086, 20001)},
    {weight: 1, arbitrary: odd(0, -1, 65536, '443', 'x', null, 1.5)});

const SNIFFING = fc.oneof(
    {weight: 6, arbitrary: fc.constant(undefined)}, {
      weight: 6,
      arbitrary: shape({
        enabled: fc.boolean(),
        destOverride: fc.constant(['http', 'tls']),
        domainsExcluded: maybe(fc.array(
            odd('a.example', 'cdn.discordapp.com', 'MEDIA.DISCORDAPP.NET'), {maxLength: 3})),
      }),
    },
    {weight: 1, arbitrary: odd(null, [], 'x', {domainsExcluded: 5}, {domainsExcluded: [1]})});

const INBOUND = fc.oneof(
    {
      weight: 8,
      arbitrary:
          shape({
            tag: odd('socks', 'http', 'in-a', 'in-b', 'api', 'socks-lan', 'http-lan', undefined),
            port: PORT,
            listen: odd(undefined, '', ' ', '0.0.0.0', '::', '127.0.0.1'),
            protocol: odd('socks', 'http', 'dokodemo-door', undefined),
            sniffing: SNIFFING,
          }).map((inbound) => ({
                   ...inbound,
                   ...(inbound.protocol === 'dokodemo-door' ? {settings: {address: '127.0.0.1'}} :
                                                              {}),
                 })),
    },
    {weight: 1, arbitrary: odd(null, 5, 'socks', [])});

const SAMPLE = {
  tag: 'sample',
  protocol: 'vless',
  settings: {
    vnext: [{
      address: 'sample.invalid',
      port: 1,
      users: [{id: UUID_A, email: 's@invalid', encryption: 'none'}]
    }]
  },
  streamSettings: {network: 'tcp', security: 'none'},
};
const TLS = {network: 'tcp', security: 'tls', tlsSettings: {serverName: 'n.invalid', allowInsecure: false}};
const SAMPLES = fc.oneof(
    {weight: 12, arbitrary: fc.constant([SAMPLE])},
    {
      weight: 4,
      arbitrary: shape({
        mux: odd(undefined, {enabled: true, concurrency: 8}, {enabled: 'yes'}, {enabled: 1}),
        streamSettings: odd(undefined, TLS, {...TLS, tlsSettings: {allowInsecure: 'true'}}, 'tcp', 5,
                            {network: 'tcp', security: 7}),
        protocol: odd(undefined, 'vmess', 'Vless'),
        user: odd(undefined, {id: UUID_A}, {id: UUID_A, encryption: 5}),
      }).map(({user, ...change}) => [{
        ...SAMPLE,
        ...change,
        ...(user ? {settings: {vnext: [{address: 'a', port: 1, users: [user]}]}} : {}),
      }]),
    },
    {weight: 1, arbitrary: fc.constant([SAMPLE, {...SAMPLE, protocol: 'freedom'}])}, {
      weight: 2,
      arbitrary:
          odd([], [{...SAMPLE, settings: {}}],
              [{...SAMPLE, settings: {vnext: [{address: 'a', port: 1}]}}],
              [{...SAMPLE, protocol: undefined}], [null], [{...SAMPLE, protocol: 'freedom'}],
              [{...SAMPLE, protocol: 'blackhole'}], [{...SAMPLE, protocol: 'dns'}],
              [{...SAMPLE, protocol: 'trojan'}], [{...SAMPLE, protocol: 'socks'}]),
    });

const OUTBOUND = fc.oneof(
    {
      weight: 6,
      arbitrary: shape({
        tag:
            odd('direct', 'block', 'proxy', 'youtube-out', 'relay-3', 'proxy-3', 'api', 'sample',
                'proxy-balancer', 'other', undefined),
        protocol: odd('freedom', 'blackhole', undefined),
      }),
    },
    {weight: 1, arbitrary: odd(null, 'direct', 7)});

const DOMAIN_ENTRY = fc.oneof(
    {
      weight: 6,
      arbitrary:
          odd('domain:a.example', 'full:b.example', 'keyword:c', 'geosite:cn', 'geosite:google',
              'geosite:category-ads', 'geosite:netflix', 'regexp:^d\\.example$', 'e.example',
              'regexp:(?i)^f[.]example$', 'regexp:\\pL+[.]g$'),
    },
    {
      weight: 1,
      arbitrary: odd('', ' ', 'domain:', 'keyword:', 7, null, {}, 'regexp:(', 'regexp:a(?=b)',
                     'regexp:(a)\\1', 'regexp:a{2000}', 'regexp:\\Z'),
    });
const IP_ENTRY =
    odd('geoip:private', 'geoip:cn', '192.0.2.0/24', '10.1.0.0/16', 'fe80::/10', '2001:db8::1',
        'bad', '300.1.1.1', '1.2.3.4/40', '', 3);

const RULE =
    fc.oneof(
        {
          weight: 8,
          arbitrary: shape({
            type: odd('field', 'field', 'field', undefined, 'chinaip'),
            domain: maybe(fc.array(DOMAIN_ENTRY, {maxLength: 3})),
            ip: maybe(fc.array(IP_ENTRY, {maxLength: 3})),
            port: maybe(odd(53, '80,443', '1000-2000', 'x', 0, 70000)),
            network: maybe(odd('tcp', 'udp', 'tcp,udp', 'icmp', 5)),
            inboundTag: maybe(fc.array(odd('socks', 'api', 'in-a', '', 3), {maxLength: 2})),
            outboundTag: maybe(odd('direct', 'block', 'proxy', 'missing', 'api', 'youtube-out')),
            balancerTag: maybe(odd('proxy-balancer', 'other')),
            attrs: fc.oneof(
                {weight: 8, arbitrary: fc.constant(undefined)},
                {weight: 1, arbitrary: odd({':method': 'GET'}, '(', "attrs[':method'] == 'GET'")}),
          }),
        },
        {weight: 1, arbitrary: odd(null, 'x', 3)});

const TEMPLATE = shape({
  log: fc.constant({loglevel: 'warning'}),
  inbounds: fc.oneof(
      {weight: 8, arbitrary: fc.array(INBOUND, {maxLength: 5})},
      {weight: 1, arbitrary: odd(undefined, 'x', null)}),
  outbounds: fc.tuple(SAMPLES, fc.array(OUTBOUND, {maxLength: 5}))
                 .chain(([samples, others]) => fc.shuffledSubarray([...samples, ...others], {
                   minLength: samples.length + others.length,
                 })),
  routing: shape({
    domainStrategy: fc.constant('AsIs'),
    rules: fc.array(RULE, {maxLength: 6}),
    balancers: maybe(fc.array(
        fc.oneof(
            shape({tag: odd('proxy-balancer', 'other'), selector: fc.constant(['x'])}),
            fc.constant(null)),
        {maxLength: 2})),
  }),
  api:
      odd(undefined, undefined, {tag: 'api', services: ['HandlerService', 'StatsService']}, 'x',
          {tag: 'ctl'}),
  stats: odd(undefined, {}, 5),
  policy: odd(undefined, {levels: {0: {handshake: 4}}}, 'x'),
});

// The template as the service's raw JSON text. The choices steer where a key is written otherwise
// than JSON.stringify writes it: in another spelling the core's decoder reads as the same key
// (another case, a long s, the Kelvin sign), beside such a spelling or the same key again holding
// a hostile value before or after it, or with a value of another type.
const LONG_S = '\u017F';
const KELVIN = '\u212A';
const VARIANTS = [
  (key) => key.toUpperCase(),
  (key) => key[0].toUpperCase() + key.slice(1),
  (key) => (/[sS]/.test(key) ? key.replace(/[sS]/, LONG_S) : key.toUpperCase()),
  (key) => (/[kK]/.test(key) ? key.replace(/[kK]/, KELVIN) : key.replace(/[a-z]$/, (c) => c.toUpperCase())),
];
const HOSTILE = {
  tag: ['proxy', 'proxy-3', 'youtube-out', 'direct', 5, true, null, [], {}, ''],
  listen: ['0.0.0.0', '::'],
  port: [31777, '443', 1.5],
  protocol: ['freedom', 'blackhole', 'dns', 7],
  enabled: ['yes', 1],
  allowInsecure: ['true'],
  streamSettings: ['tcp', 5],
  security: [5, 'tls'],
  outboundTag: ['direct', 'proxy', 5],
  balancerTag: ['proxy-balancer', 5],
  domain: [['regexp:('], 'x', 5],
  ip: [['0.0.0.0/0'], 5],
  network: ['tcp', 5],
  settings: [5, 'x'],
  vnext: [5],
  users: [5],
  id: [5],
  encryption: [5],
  address: [5, ''],
  sniffing: [null, 5, {enabled: 'x'}],
};
const ANY_HOSTILE = [null, 5, 1.5, 'x', [1, 'a'], [null], {}, true];
const MUTATIONS = 6;
const MUTATION_ODDS = 60;

function rawJson(value, next) {
  if (Array.isArray(value)) return `[${value.map((entry) => rawJson(entry ?? null, next)).join(',')}]`;
  if (value === null || typeof value !== 'object') return JSON.stringify(value);
  const parts = [];
  const write = (key, inner) => parts.push(`${JSON.stringify(key)}:${rawJson(inner, next)}`);
  for (const [key, inner] of Object.entries(value)) {
    if (inner === undefined) continue;
    const variant = () => VARIANTS[next() % VARIANTS.length](key);
    const pool = HOSTILE[key] ?? ANY_HOSTILE;
    const hostile = () => pool[next() % pool.length];
    const choice = next() % MUTATION_ODDS;
    if (choice === 0) {
      write(variant(), inner);
    } else if (choice === 1) {
      write(key, inner);
      write(variant(), hostile());
    } else if (choice === 2) {
      write(variant(), hostile());
      write(key, inner);
    } else if (choice === 3) {
      write(key, hostile());
      write(key, inner);
    } else if (choice === 4) {
      write(key, inner);
      write(key, hostile());
    } else if (choice === 5) {
      write(key, hostile());
    } else {
      write(key, inner);
    }
  }
  return `{${parts.join(',')}}`;
}

/** The text of `template` written by `choices`; once they run out it is written plainly. */
function templateText(template, choices) {
  let at = 0;
  const next = () => (at < choices.length ? choices[at++] : MUTATIONS);
  return rawJson(template, next);
}

const TEMPLATE_TEXT =
    fc.tuple(TEMPLATE, fc.array(fc.nat({max: 100_000}), {maxLength: 160}))
        .map(([template, choices]) => templateText(template, choices));

const PRESET_KEY = odd('youtube', 'chat', 'lan', 'music');
const PRESETS = fc.oneof(
    fc.constant(null), fc.record({
      presets: fc.dictionary(
          PRESET_KEY, shape({
            name: fc.constant('P'),
            kind: odd('static', 'dynamic', undefined),
            rules: maybe(fc.array(RULE, {maxLength: 3})),
          }),
          {maxKeys: 3}),
    }),
    fc.record({
      streaming_services: fc.dictionary(
          PRESET_KEY, shape({
            name: fc.constant('S'),
            domains: maybe(fc.array(DOMAIN_ENTRY, {maxLength: 3})),
            rules: maybe(fc.array(RULE, {maxLength: 2})),
          }),
          {maxKeys: 3}),
    }));

const NODES = fc.array(
                    shape({
                      status: odd('active', 'active', 'active', 'offline'),
                      server_ip: fc.oneof(
                          {weight: 10, arbitrary: odd('127.0.0.1', '198.51.100.2')},
                          {weight: 1, arbitrary: odd('', ' ', undefined, 5)}),
                      server_port: fc.oneof(
                          {weight: 10, arbitrary: odd(443, 20001)},
                          {weight: 1, arbitrary: odd(65536, '443', 'x', undefined, 0)}),
                      youtube_adfree: fc.boolean(),
                      stream_boost: odd(undefined, BOOST, {...BOOST, version: 2}),
                    }),
                    {minLength: 1, maxLength: 4})
                  .map((nodes) => nodes.map((node, index) => ({
                                              id: index + 1,
                                              node_name: `node ${index + 1}`,
                                              country_code: 'DE',
                                              ...node,
                                            })));

const DIALER = {
  protocol: 'vless',
  settings: {vnext: [{address: 'x', port: 1, users: [{encryption: 'none'}]}]},
  streamSettings: {network: 'tcp', security: 'none'},
};
const DIALER_WITHOUT_ENCRYPTION = {...DIALER, settings: {vnext: [{address: 'x', port: 1, users: [{}]}]}};
const RELAYS =
    fc.oneof(
        {weight: 2, arbitrary: fc.constant(null)}, {
          weight: 3,
          arbitrary:
              fc.array(
                  fc.oneof(
                      {
                        weight: 6,
                        arbitrary: shape({
                          id: odd(3, 7, 3, 'r1', '-x', ''),
                          server_ip: fc.oneof(
                              {weight: 4, arbitrary: fc.constant('127.0.1.3')},
                              {weight: 1, arbitrary: odd('', undefined)}),
                          server_port: fc.oneof(
                              {weight: 4, arbitrary: fc.constant(30003)},
                              {weight: 1, arbitrary: odd(65536, '1', undefined)}),
                          dialer_config: odd(undefined, DIALER, {protocol: 'vless'}, 'x',
                                             DIALER_WITHOUT_ENCRYPTION,
                                             {...DIALER, protocol: 'trojan'}, {...DIALER, Tag: 5}),
                        }),
                      },
                      {weight: 1, arbitrary: odd(null, 7)}),
                  {maxLength: 3}),
        });

const USER = fc.oneof(
    {weight: 16, arbitrary: fc.constant({uuid: UUID_A, email: 'u@example.com'})},
    {weight: 1, arbitrary: odd({uuid: UUID_A}, null, {uuid: 5}, {email: 'x'})});

const LAN_SHARE =
    fc.oneof(fc.constant({enabled: false, bindAddress: '', username: '', password: ''}), shape({
               enabled: fc.constant(true),
               bindAddress: odd('', '0.0.0.0', '127.0.0.1'),
               username: fc.constant('share'),
               password: odd('secret', '  '),
             }));

const CASE = fc.record({
  text: TEMPLATE_TEXT,
  presets: PRESETS,
  nodes: NODES,
  relays: RELAYS,
  user: USER,
  mode: odd('free_select', 'free_select', 'auto_only'),
  nodeId: odd('auto', 1, 2, 3, 4),
  localPort: odd(10808, 10808, 10084, 10085, 10082, 1024, 65533, 65534, 65535, 0, undefined),
  apiPort: odd(10085, 10086, 10808),
  settings: fc.record({
    xray: fc.record({
      bypassChinaMainland: fc.boolean(),
      youtubeOnlyProxy: fc.boolean(),
      youtubeAdBlock: fc.boolean()
    }),
    lanShare: LAN_SHARE,
  }),
  recommendedVideo: odd(undefined, null, 1, 2),
});

function storeFor(input) {
  const store = useServersStore();
  store.setUserInfo(input.user);
  store.setClientTemplate({config: JSON.parse(input.text)});
  store.setCnRelayServers(input.relays);
  store.setMembershipInfo({node_selection_mode: input.mode});
  store.setRoutingPresets(input.presets);
  store.setNodes(input.nodes.map((node) => normalizeNode(node)));
  if (input.recommendedVideo !== undefined) store.recommendedYoutubeNodeId = input.recommendedVideo;
  return store;
}

/** The document for one case, or null; throws what the builder throws. */
const buildCase = (input) =>
    buildNodeConfig(storeFor(input), input.settings, input.nodeId, input.localPort, input.apiPort);

/**
 * The faults of the document of one case against the whole of what it must be, judged on the
 * document as the core reads it; that must be the document the builder wrote.
 */
function caseFaults(input, config) {
  const hasLocalPort = typeof input.localPort === 'number' && input.localPort > 0;
  const core = coreReadingOf(config);
  const faults = documentFaults(core, hasLocalPort ? {localPort: input.localPort} : {});
  if (!isDeepStrictEqual(core, config)) faults.push('the core reads another document');
  if (hasLocalPort) {
    const plan = portPlan(JSON.parse(input.text), input.settings.lanShare, input.localPort);
    const ports = (Array.isArray(core.inbounds) ? core.inbounds : [])
                      .filter((inbound) => inbound?.tag !== 'api')
                      .map((inbound) => inbound?.port);
    if (plan === null)
      faults.push('a document on a plan past 65535');
    else if (JSON.stringify(plan.ports) !== JSON.stringify(ports)) {
      faults.push(`inbound ports ${ports} are not the plan's ${plan.ports}`);
    }
  }
  if (JSON.stringify(JSON.parse(JSON.stringify(config))) !== JSON.stringify(config)) {
    faults.push('the document does not survive JSON text');
  }
  return faults;
}

const report = (line) => process.stdout.write(`[builder property] ${line}\n`);

beforeAll(() => {
  setActivePinia(createPinia());
  installPage();
  for (const method of ['log', 'warn', 'error'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterAll(() => vi.restoreAllMocks());

describe('the builder over odd service data', () => {
  it('never throws, and every document it builds is sound', () => {
    let built = 0;
    let cases = 0;
    fc.assert(fc.property(CASE, (input) => {
      cases += 1;
      const config = buildCase(input);
      if (config === null) return;
      built += 1;
      expect(caseFaults(input, config)).toEqual([]);
    }), {numRuns: RUNS, seed: SEED});
    report(`${cases} cases, ${built} documents built, every one sound`);
    expect(built).toBeGreaterThan(RUNS / 10);
  }, 120_000);

  it.skipIf(!V2RAY)('the real core accepts a sample of the documents', async () => {
    const documents = [];
    const unsound = [];
    const inputs = fc.sample(CASE, {numRuns: CORE_SAMPLE * 20, seed: SEED ?? 21});
    let cases = 0;
    for (const input of inputs) {
      if (documents.length >= CORE_SAMPLE) break;
      cases += 1;
      const config = buildCase(input);
      if (config === null) continue;
      documents.push(config);
      if (caseFaults(input, config).length > 0) unsound.push(input.text);
    }
    const checker = coreChecker();
    try {
      const results = await checker.checkAll(documents);
      const refused = results.filter(({accepted}) => !accepted);
      // What the core does not know of its own: geo codes beyond its files, protocols of
      // another line of the core.
      const unknown = refused.filter(({output}) => /failed to load geo|unknown config id|unknown protocol/i.test(output));
      report(`${cases} cases, ${documents.length} documents built, ${unsound.length} unsound as the core reads them; ${V2RAY}: ${
          documents.length - refused.length} accepted, ${refused.length} refused (${
          unknown.length} for geo codes or protocols it does not know)`);
      for (const cause of new Set(unknown.map(({output}) => output.split(' > ').pop()))) {
        report(`  not known to the core: ${cause}`);
      }
      expect(unsound).toEqual([]);
      expect(refused.filter((result) => !unknown.includes(result))
                 .map(({file, output}) => `${file}: ${output.split('\n').pop()}`))
          .toEqual([]);
    } finally {
      if (!process.env.NORTWICK_BUILDER_KEEP) checker.close();
    }
  }, 300_000);
});
