import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {coreReadingOf} from '../../test/support/coreReading.js';
import {documentFaults} from '../../test/support/documentFaults.js';
import {installPage} from '../../test/support/fakes.js';
import {serviceNode} from '../../test/support/nodes.js';
import {normalizeNode, useServersStore} from '../stores/servers.js';

import {buildNodeConfig, inboundPorts, MESSAGING_CDN_EXCLUSIONS, normalizeInboundSniffing, portPlan, readTemplate, relayMemberOutbounds, SERVICE_DOMAINS, validStreamBoost, VIDEO_CDN_ENTRY,} from './builder.js';

const USER = {
  uuid: 'user-uuid',
  email: 'user@example.com'
};
const BOOST = {
  version: 1,
  normal:
      {uuid: '11111111-1111-4111-8111-111111111111', email: '12_34_0a1b2c3d@normal.tidemark.io'},
  boost: {uuid: '22222222-2222-4222-8222-222222222222', email: '12_34_0a1b2c3d@boost.tidemark.io'},
};

const SAMPLE = {
  tag: 'sample',
  protocol: 'vless',
  settings: {
    vnext: [{
      address: 'template.invalid',
      port: 1,
      users: [
        {id: 'template-id', email: 'template@invalid', encryption: 'none', flow: 'xtls-rprx-vision'}
      ],
    }],
  },
  streamSettings: {network: 'tcp', security: 'reality', sockopt: {mark: 255}},
};

const sniffing = (extra = {}) => ({enabled: true, destOverride: ['http', 'tls'], ...extra});

function template(overrides = {}) {
  return {
    log: {loglevel: 'warning'},
    inbounds: [
      {tag: 'socks-in', port: 1080, protocol: 'socks', settings: {udp: true}, sniffing: sniffing()},
      {tag: 'http-in', port: 1081, protocol: 'http', sniffing: sniffing()},
    ],
    outbounds:
        [SAMPLE, {tag: 'direct', protocol: 'freedom'}, {tag: 'block', protocol: 'blackhole'}],
    routing: {
      domainStrategy: 'IPIfNonMatch',
      balancers: [{tag: 'proxy-balancer', selector: ['stale']}],
      rules: [
        {type: 'field', ip: ['geoip:private'], outboundTag: 'direct'},
        {type: 'field', domain: ['geosite:cn'], outboundTag: 'direct'},
        {type: 'field', ip: ['geoip:cn'], outboundTag: 'direct'},
        {type: 'field', domain: ['geosite:category-ads'], outboundTag: 'block'},
        {type: 'field', domain: ['geosite:google'], balancerTag: 'proxy-balancer'},
        {type: 'field', network: 'tcp,udp', balancerTag: 'proxy-balancer'},
      ],
    },
    ...overrides,
  };
}

const NODES = [
  serviceNode(1, {stream_boost: BOOST}),
  serviceNode(2, {youtube_adfree: true}),
  serviceNode(3, {status: 'offline'}),
];

const RELAYS = [
  {id: 3, server_ip: '127.0.1.3', server_port: 30003},
  {id: 7, server_ip: '127.0.1.7', server_port: 30007},
];

const XRAY_OFF = {
  bypassChinaMainland: false,
  youtubeOnlyProxy: false,
  youtubeAdBlock: false
};
const LAN_OFF = {
  enabled: false,
  bindAddress: '0.0.0.0',
  username: 'tidemark',
  password: ''
};
const LAN_ON = {
  enabled: true,
  bindAddress: '',
  username: ' share ',
  password: ' secret '
};

function servers({
  config = template(),
  relays = null,
  nodes = NODES,
  presets = null,
  user = USER,
  mode = 'free_select',
  videoNode,
} = {}) {
  const store = useServersStore();
  store.setUserInfo(user);
  store.setClientTemplate(config === null ? null : {config});
  store.setCnRelayServers(relays);
  store.setMembershipInfo({node_selection_mode: mode});
  store.setRoutingPresets(presets);
  store.setNodes(nodes.map((node) => normalizeNode(node)));
  if (videoNode !== undefined) store.recommendedYoutubeNodeId = videoNode;
  return store;
}

const build =
    ({nodeId = 1, localPort = 10808, apiPort = 10085, xray = {}, lanShare = LAN_OFF, ...view} =
         {}) =>
        buildNodeConfig(
            servers(view), {xray: {...XRAY_OFF, ...xray}, lanShare}, nodeId, localPort, apiPort);

const inboundText = ({tag, listen, port}) => `${tag} ${listen ?? '-'}:${port}`;
const isVideoRule = (rule) => rule.domain?.includes('domain:youtube.com');
function ruleText(rule) {
  const what = rule.inboundTag ? `in:${rule.inboundTag}` :
      isVideoRule(rule) ? 'video' :
      rule.domain       ? rule.domain.join(',') :
      rule.ip           ? rule.ip.join(',') :
                          `net:${rule.network}`;
  return `${what} > ${rule.outboundTag ?? `balancer:${rule.balancerTag}`}`;
}
const vnext = (outbound) => outbound.settings.vnext[0];
const outbound = (config, tag) => config.outbounds.find((candidate) => candidate.tag === tag);

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  for (const method of ['log', 'warn', 'error'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const API = 'api 127.0.0.1:10085';
const TEMPLATE_TAIL =
    ['geosite:category-ads > block', 'geosite:google > proxy', 'net:tcp,udp > proxy'];

describe('inbounds', () => {
  it.each([
    {
      name: 'a template without inbounds gets the default pair on the local port',
      input: {config: template({inbounds: []})},
      inbounds: ['socks 127.0.0.1:10808', 'http 127.0.0.1:10809', API],
    },
    {
      name: 'LAN sharing puts the shared pair at +1 and +2 and moves the local HTTP inbound to +3',
      input: {config: template({inbounds: []}), lanShare: LAN_ON},
      inbounds: [
        'socks 127.0.0.1:10808', 'http 127.0.0.1:10811', 'socks-lan 0.0.0.0:10809',
        'http-lan 0.0.0.0:10810', API
      ],
    },
    {
      name: 'LAN sharing on 127.0.0.1 shares no port with the local inbounds',
      input: {lanShare: {...LAN_ON, bindAddress: ' 127.0.0.1 '}},
      inbounds: [
        'socks-in 127.0.0.1:10808', 'http-in 127.0.0.1:10811', 'socks-lan 127.0.0.1:10809',
        'http-lan 127.0.0.1:10810', API
      ],
    },
    {
      name: 'a LAN password of blanks only adds no shared inbound and moves nothing',
      input: {lanShare: {...LAN_ON, password: '   '}},
      inbounds: ['socks-in 127.0.0.1:10808', 'http-in 127.0.0.1:10809', API],
    },
    {
      name: 'a template with one inbound gets only its port set',
      input: {config: template({inbounds: [{tag: 'only', port: 1, protocol: 'socks'}]})},
      inbounds: ['only 127.0.0.1:10808', API],
    },
    {
      name: 'no local port keeps the template ports, listens on loopback and shares nothing',
      input: {localPort: 0, lanShare: LAN_ON},
      inbounds: ['socks-in 127.0.0.1:1080', 'http-in 127.0.0.1:1081', API],
    },
    {
      name: 'a template\'s own api inbound keeps its settings and takes the API port of the plan',
      input: {
        apiPort: 10099,
        config: template({
          inbounds: [
            ...template().inbounds,
            {tag: 'api', port: 12345, protocol: 'dokodemo-door', settings: {address: '127.0.0.1'}},
          ],
        }),
      },
      inbounds: ['socks-in 127.0.0.1:10808', 'http-in 127.0.0.1:10809', 'api 127.0.0.1:10099'],
    },
  ])('$name', ({input, inbounds}) => {
    const config = build(input);
    expect(config.inbounds.map(inboundText)).toEqual(inbounds);
    const ports = inboundPorts(config);
    expect(new Set(ports).size).toBe(ports.length);
  });

  it('says the default pair stands in only when a document is built, not for a port plan', () => {
    const defaulted = '[getNodeConfig] 模板中没有 inbounds，创建默认配置';
    const config = template({inbounds: []});
    portPlan(config, LAN_OFF, 10808);
    portPlan(config, LAN_ON, 10808);
    expect(console.warn.mock.calls.filter(([line]) => line === defaulted)).toHaveLength(0);
    build({config});
    expect(console.warn.mock.calls.filter(([line]) => line === defaulted)).toHaveLength(1);
  });

  it('gives the shared inbounds one trimmed account and the defaults their settings', () => {
    const config = build({config: template({inbounds: []}), lanShare: LAN_ON});
    const [socks, http, socksLan, httpLan, api] = config.inbounds;
    expect(socks).toMatchObject({protocol: 'socks', settings: {auth: 'noauth', udp: true}});
    expect(http).toMatchObject({protocol: 'http', settings: {allowTransparent: false}});
    expect(socksLan.settings)
        .toEqual({auth: 'password', accounts: [{user: 'share', pass: 'secret'}], udp: true});
    expect(httpLan.settings)
        .toEqual({accounts: [{user: 'share', pass: 'secret'}], allowTransparent: false});
    for (const inbound of [socks, http, socksLan, httpLan]) {
      expect(inbound.sniffing)
          .toEqual(sniffing({routeOnly: true, domainsExcluded: MESSAGING_CDN_EXCLUSIONS}));
    }
    expect(api).toEqual({
      tag: 'api',
      listen: '127.0.0.1',
      port: 10085,
      protocol: 'dokodemo-door',
      settings: {address: '127.0.0.1'},
    });
  });
});

describe('sniffing', () => {
  const [plainHost] = SERVICE_DOMAINS.messagingCdnHosts;
  it.each([
    {
      name: 'a plain messaging-CDN host in capitals is replaced by the two exclusions, once each',
      sniffing: sniffing({
        domainsExcluded: ['keep.example', plainHost.toUpperCase(), MESSAGING_CDN_EXCLUSIONS[1]]
      }),
      expected: sniffing({
        routeOnly: true,
        domainsExcluded: ['keep.example', MESSAGING_CDN_EXCLUSIONS[1], MESSAGING_CDN_EXCLUSIONS[0]],
      }),
    },
    {name: 'null sniffing', sniffing: null, error: 'Invalid sniffing configuration'},
    {name: 'a list as sniffing', sniffing: [], error: 'Invalid sniffing configuration'},
    {
      name: 'domainsExcluded that is not a list of texts',
      sniffing: sniffing({domainsExcluded: ['a', 3]}),
      error: 'Invalid sniffing.domainsExcluded',
    },
  ])('$name', ({sniffing: section, expected, error}) => {
    const inbound = {tag: 'in', port: 1, protocol: 'http', sniffing: section};
    if (error) {
      expect(() => normalizeInboundSniffing(inbound)).toThrow(new TypeError(error));
      // The document cannot be built: the caller shows its catalogue text, not this one.
      expect(build({config: template({inbounds: [inbound]})})).toBeNull();
    } else {
      expect(normalizeInboundSniffing(inbound).sniffing).toEqual(expected);
    }
  });

  it('leaves api, other protocols and inbounds without a sniffing key alone', () => {
    for (const inbound
             of [{tag: 'api', protocol: 'socks', sniffing: null},
                 {tag: 'x', protocol: 'dokodemo-door', sniffing: null},
                 {tag: 'y', protocol: 'socks'},
    ]) {
      expect(normalizeInboundSniffing(inbound)).toBe(inbound);
    }
  });

  it('writes the exclusions as anchored, case-blind expressions with literal dots', () => {
    expect(MESSAGING_CDN_EXCLUSIONS)
        .toEqual(SERVICE_DOMAINS.messagingCdnHosts.map(
            (host) => `regexp:(?i)^${host.split('.').join('[.]')}$`));
    const pattern = new RegExp(MESSAGING_CDN_EXCLUSIONS[0].slice('regexp:(?i)'.length), 'i');
    expect(pattern.test(plainHost.toUpperCase())).toBe(true);
    expect(pattern.test(plainHost.replace('.', 'x'))).toBe(false);
  });
});

describe('outbounds and routing', () => {
  it.each([
    {
      name: 'direct mode: one proxy outbound, balancer rules rewritten, no balancers',
      input: {nodeId: 2},
      outbounds: ['proxy', 'direct', 'block'],
      rules: ['in:api > api', 'geoip:private > direct', 'video > proxy', ...TEMPLATE_TAIL],
    },
    {
      name: 'relay mode with relays 3 and 7: a pair per relay and the random balancer',
      input: {nodeId: 2, relays: RELAYS},
      outbounds: ['proxy-3', 'relay-3', 'proxy-7', 'relay-7', 'direct', 'block'],
      rules: [
        'in:api > api', 'geoip:private > direct', 'video > balancer:proxy-balancer',
        'geosite:category-ads > block', 'geosite:google > balancer:proxy-balancer',
        'net:tcp,udp > balancer:proxy-balancer'
      ],
    },
    {
      name: 'China bypass in direct mode removes the China rules and adds none',
      input: {nodeId: 2, xray: {bypassChinaMainland: true}},
      rules: ['in:api > api', 'geoip:private > direct', 'video > proxy', ...TEMPLATE_TAIL],
    },
    {
      name: 'China bypass in relay mode puts the China rules after the video rule',
      input: {nodeId: 2, relays: RELAYS, xray: {bypassChinaMainland: true}},
      rules: [
        'in:api > api', 'geoip:private > direct', 'video > balancer:proxy-balancer',
        'geosite:cn > direct', 'geoip:cn > direct', 'geosite:category-ads > block',
        'geosite:google > balancer:proxy-balancer', 'net:tcp,udp > balancer:proxy-balancer'
      ],
    },
    {
      name: 'a node with a valid stream boost and ad-block: the video rule goes to youtube-out',
      input: {nodeId: 1, xray: {youtubeAdBlock: true}, videoNode: null},
      outbounds: ['proxy', 'direct', 'block', 'youtube-out'],
      rules: [
        'in:api > api', 'geoip:private > direct', `${VIDEO_CDN_ENTRY} > direct`,
        'video > youtube-out', ...TEMPLATE_TAIL
      ],
    },
    {
      name:
          'ad-block without a valid boost on the video node: no youtube-out, content delivery still direct',
      input: {nodeId: 2, xray: {youtubeAdBlock: true}},
      outbounds: ['proxy', 'direct', 'block'],
      rules: [
        'in:api > api', 'geoip:private > direct', `${VIDEO_CDN_ENTRY} > direct`, 'video > proxy',
        ...TEMPLATE_TAIL
      ],
    },
    {
      name: 'ad-block in relay mode: no content-delivery rule, every video entry to youtube-out',
      input: {nodeId: 2, relays: RELAYS, xray: {youtubeAdBlock: true}, videoNode: 1},
      outbounds: ['proxy-3', 'relay-3', 'proxy-7', 'relay-7', 'direct', 'block', 'youtube-out'],
      rules: [
        'in:api > api', 'geoip:private > direct', 'video > youtube-out',
        'geosite:category-ads > block', 'geosite:google > balancer:proxy-balancer',
        'net:tcp,udp > balancer:proxy-balancer'
      ],
    },
    {
      name: 'video-only mode with the content-delivery rule: five rules',
      input: {nodeId: 1, xray: {youtubeOnlyProxy: true, youtubeAdBlock: true}},
      rules: [
        'in:api > api', 'geoip:private > direct', `${VIDEO_CDN_ENTRY} > direct`,
        'video > youtube-out', 'net:tcp,udp > direct'
      ],
    },
    {
      name: 'video-only mode without it: four rules',
      input: {nodeId: 2, xray: {youtubeOnlyProxy: true}},
      rules: ['in:api > api', 'geoip:private > direct', 'video > proxy', 'net:tcp,udp > direct'],
    },
    {
      name: 'a template rule holding geoip:private among other entries is dropped whole',
      input: {
        nodeId: 2,
        config: template({
          routing: {
            rules: [{type: 'field', ip: ['10.9.0.0/16', 'geoip:private'], outboundTag: 'block'}]
          },
        }),
      },
      rules: ['in:api > api', 'geoip:private > direct', 'video > proxy'],
    },
    {
      name: 'static presets stand right before the catch-all; a proxy rule gets the proxy target',
      input: {
        nodeId: 2,
        presets: {
          presets: {
            chat: {
              kind: 'static',
              rules: [{type: 'field', domain: ['domain:chat.example'], outboundTag: 'proxy'}]
            },
            lan: {
              rules: [
                {type: 'field', ip: ['192.0.2.0/24'], outboundTag: 'direct'},
                {type: 'field', port: '53'}
              ]
            },
            later: {
              kind: 'dynamic',
              rules: [{type: 'field', domain: ['domain:x.example'], outboundTag: 'direct'}]
            },
          },
        },
      },
      rules: [
        'in:api > api', 'geoip:private > direct', 'video > proxy', 'geosite:category-ads > block',
        'geosite:google > proxy', 'domain:chat.example > proxy', '192.0.2.0/24 > direct',
        'net:tcp,udp > proxy'
      ],
    },
    {
      name:
          'static presets without a catch-all are appended; in relay mode a proxy rule names the balancer',
      input: {
        nodeId: 2,
        relays: RELAYS,
        config: template({
          routing: {rules: [{type: 'field', domain: ['geosite:netflix'], outboundTag: 'block'}]}
        }),
        presets: {
          presets: {
            chat: {rules: [{type: 'field', domain: ['domain:chat.example'], outboundTag: 'proxy'}]}
          }
        },
      },
      rules: [
        'in:api > api', 'geoip:private > direct', 'video > balancer:proxy-balancer',
        'geosite:netflix > block', 'domain:chat.example > balancer:proxy-balancer'
      ],
    },
    {
      name: 'the streaming-services form\'s video domains replace the built-in ones',
      input: {
        nodeId: 2,
        config: template({routing: {rules: []}}),
        presets:
            {streaming_services: {youtube: {name: 'Video', domains: ['domain:video.example']}}},
      },
      rules: [
        'in:api > api', 'geoip:private > direct', 'domain:video.example > proxy',
        'domain:video.example > proxy'
      ],
    },
  ])('$name', ({input, outbounds, rules}) => {
    const config = build(input);
    if (outbounds) expect(config.outbounds.map(({tag}) => tag)).toEqual(outbounds);
    expect(config.routing.rules.map(ruleText)).toEqual(rules);
    const text = JSON.stringify(config);
    expect(text).not.toContain('"sample"');
    if (input.relays) {
      expect(config.routing.balancers).toEqual([
        {tag: 'proxy-balancer', selector: ['proxy-'], strategy: {type: 'random'}}
      ]);
    } else {
      expect(config.routing).not.toHaveProperty('balancers');
      expect(text).not.toContain('proxy-balancer');
    }
  });

  it('aims the proxy at the node with its identity and keeps the rest of the prototype', () => {
    const config = build({nodeId: 2});
    const proxy = outbound(config, 'proxy');
    expect(vnext(proxy)).toEqual({
      address: '127.0.0.2',
      port: 20002,
      users: [{id: USER.uuid, email: USER.email, encryption: 'none', flow: 'xtls-rprx-vision'}],
    });
    expect(proxy.streamSettings).toEqual(SAMPLE.streamSettings);
    expect(config.log).toEqual({loglevel: 'warning'});
    expect(config.routing.domainStrategy).toBe('IPIfNonMatch');
  });

  it('dials each proxy-{id} through its relay and fills relay users that have no id', () => {
    const relays = [
      {...RELAYS[0]},
      {
        ...RELAYS[1],
        dialer_config: {
          protocol: 'vmess',
          settings: {vnext: [{address: 'x', port: 1, users: [{id: 'own-id', email: 'own@relay'}]}]},
        },
      },
      {
        id: 9,
        server_ip: '127.0.1.9',
        server_port: 30009,
        dialer_config: {protocol: 'vless', settings: {vnext: [{users: [{}]}]}}
      },
    ];
    const config = build({nodeId: 1, relays});
    expect(outbound(config, 'proxy-3').streamSettings)
        .toEqual({...SAMPLE.streamSettings, sockopt: {mark: 255, dialerProxy: 'relay-3'}});
    expect(vnext(outbound(config, 'proxy-3')).users[0])
        .toMatchObject({id: BOOST.normal.uuid, email: BOOST.normal.email});
    expect(outbound(config, 'relay-3')).toEqual({
      tag: 'relay-3',
      protocol: 'vless',
      settings: {
        vnext: [{
          address: '127.0.1.3',
          port: 30003,
          users: [{id: USER.uuid, email: USER.email, encryption: 'none'}]
        }]
      },
      streamSettings: {network: 'tcp', security: 'none'},
    });
    expect(vnext(outbound(config, 'relay-7')))
        .toEqual({address: '127.0.1.7', port: 30007, users: [{id: 'own-id', email: 'own@relay'}]});
    expect(vnext(outbound(config, 'relay-9')).users[0])
        .toEqual({id: USER.uuid, email: USER.email, encryption: 'none'});
  });

  it('gives youtube-out the boost identity and dials it through the first relay in relay mode',
     () => {
       const direct = build({nodeId: 1, xray: {youtubeAdBlock: true}, videoNode: null});
       expect(vnext(outbound(direct, 'proxy')).users[0])
           .toMatchObject({id: BOOST.normal.uuid, email: BOOST.normal.email});
       const video = outbound(direct, 'youtube-out');
       expect(vnext(video)).toMatchObject({
         address: '127.0.0.1',
         port: 20001,
         users: [{id: BOOST.boost.uuid, email: BOOST.boost.email}]
       });
       expect(video.streamSettings.sockopt).toEqual({mark: 255});

       const relayed =
           build({nodeId: 2, relays: RELAYS, xray: {youtubeAdBlock: true}, videoNode: 1});
       expect(outbound(relayed, 'youtube-out').streamSettings.sockopt.dialerProxy).toBe('relay-3');
     });

  it('completes the core API and keeps what the template already has', () => {
    const config = build({
      config: template({
        api: {tag: 'api', services: ['StatsService']},
        policy: {levels: {0: {handshake: 4}}},
      }),
    });
    expect(config.api).toEqual({tag: 'api', services: ['StatsService']});
    expect(config.stats).toEqual({});
    expect(config.policy).toEqual({
      levels: {0: {handshake: 4}},
      system: {statsOutboundUplink: true, statsOutboundDownlink: true},
    });
    expect(build().api).toEqual({tag: 'api', services: ['HandlerService', 'StatsService']});
  });

  it('survives a round trip through JSON text unchanged, in direct and relay mode', () => {
    for (const input
             of [{nodeId: 2},
                 {nodeId: 2, relays: RELAYS, xray: {youtubeAdBlock: true}, videoNode: 1}]) {
      const config = build(input);
      expect(JSON.parse(JSON.stringify(config))).toEqual(config);
    }
  });
});

describe('a sound document whatever the template holds', () => {
  const inbound = (tag, port, extra = {}) => ({tag, port, protocol: 'socks', ...extra});
  const withInbounds = (inbounds) => template({inbounds});
  const rulesTo = (tag) => (config) => config.routing.rules.filter((rule) => rule.outboundTag === tag);

  it.each([
    {
      name: 'local port 10084: the API inbound passed 10085 moves off the local HTTP port',
      input: {localPort: 10084, apiPort: 10085},
      inbounds: ['socks-in 127.0.0.1:10084', 'http-in 127.0.0.1:10085', 'api 127.0.0.1:10086'],
    },
    {
      name: 'a template API inbound placed first does not take the local port',
      input: {config: withInbounds([inbound('api', 10085, {protocol: 'dokodemo-door'}), ...template().inbounds])},
      inbounds: ['socks-in 127.0.0.1:10808', 'http-in 127.0.0.1:10809', 'api 127.0.0.1:10085'],
    },
    {
      name: 'template listen addresses of every interface, blank or none all become loopback',
      input: {
        config: withInbounds([
          inbound('a', 1, {listen: '0.0.0.0'}), inbound('b', 2, {listen: '::'}),
          inbound('c', 3000, {listen: ''}),
          inbound('api', 4000, {listen: '0.0.0.0', protocol: 'dokodemo-door'}),
        ]),
      },
      inbounds: ['a 127.0.0.1:10808', 'b 127.0.0.1:10809', 'c 127.0.0.1:3000', API],
    },
    {
      name: 'entries that are not objects, bad ports, shared ports and repeated tags are left out',
      input: {
        config: withInbounds([
          null, 5, 'socks', [], inbound('a', 1), inbound('a', 2), inbound('b', 2),
          inbound('on-local', 10809), inbound('x', '443'), inbound('y', 65536), inbound('z', 3000),
          inbound('z2', 3000), inbound('no-protocol', 3001, {protocol: undefined}),
        ]),
      },
      inbounds: ['a 127.0.0.1:10808', 'b 127.0.0.1:10809', 'z 127.0.0.1:3000', API],
    },
    {
      name: 'with LAN sharing a template inbound of a shared tag gives way to the builder\'s',
      input: {lanShare: LAN_ON, config: withInbounds([...template().inbounds, inbound('socks-lan', 4000)])},
      inbounds: [
        'socks-in 127.0.0.1:10808', 'http-in 127.0.0.1:10811', 'socks-lan 0.0.0.0:10809',
        'http-lan 0.0.0.0:10810', API
      ],
    },
  ])('inbounds: $name', ({input, inbounds}) => {
    const config = build(input);
    expect(config.inbounds.map(inboundText)).toEqual(inbounds);
    expect(documentFaults(config, {localPort: input.localPort ?? 10808})).toEqual([]);
  });

  it.each([
    ['local port 65535', 65535, LAN_OFF],
    ['local port 65534 with LAN sharing', 65534, LAN_ON],
    ['local port 65533 with LAN sharing', 65533, LAN_ON],
  ])('%s passes 65535: no plan and no document', (_name, localPort, lanShare) => {
    expect(portPlan(template(), lanShare, localPort)).toBeNull();
    expect(build({localPort, lanShare})).toBeNull();
  });

  it('plans the local ports and the further inbounds, the API port apart', () => {
    const config = withInbounds([...template().inbounds, inbound('extra', 3000), inbound('api', 4000)]);
    expect(portPlan(config, LAN_ON, 10808))
        .toEqual({ports: [10808, 10811, 3000, 10809, 10810], fixedPorts: [3000]});
    expect(portPlan(null, LAN_OFF, 10808)).toEqual({ports: [10808, 10809], fixedPorts: []});
    expect(portPlan(template(), LAN_OFF, 65534)).toEqual({ports: [65534, 65535], fixedPorts: []});
  });

  const OWN_TAGS = ['proxy', 'youtube-out', 'relay-3', 'proxy-3', 'proxy-balancer', 'api', 'sample'];
  it.each([
    {
      name: 'direct mode',
      input: {nodeId: 1, xray: {youtubeAdBlock: true}, videoNode: null},
      outbounds: ['proxy', 'direct', 'block', 'youtube-out'],
    },
    {
      name: 'relay mode',
      input: {nodeId: 1, relays: RELAYS, xray: {youtubeAdBlock: true}, videoNode: null},
      outbounds: ['proxy-3', 'relay-3', 'proxy-7', 'relay-7', 'direct', 'block', 'youtube-out'],
    },
  ])('$name: template outbounds of the builder\'s tags, repeated tags and non-objects are left out',
     ({input, outbounds}) => {
       const config = build({
         ...input,
         config: template({
           outbounds: [
             SAMPLE, null, 'direct', {tag: 'direct', protocol: 'freedom'},
             ...OWN_TAGS.map((tag) => ({tag, protocol: 'freedom'})),
             {tag: 'direct', protocol: 'blackhole'}, {tag: 'block', protocol: 'blackhole'},
             {tag: 'no-protocol'},
           ],
         }),
       });
       expect(config.outbounds.map(({tag}) => tag)).toEqual(outbounds);
       expect(outbound(config, 'direct').protocol).toBe('freedom');
       expect(documentFaults(config, {localPort: 10808})).toEqual([]);
     });

  it.each([
    {
      name: 'a streaming preset with an empty domain list adds no rule',
      input: {presets: {streaming_services: {music: {name: 'Music', domains: []}}}},
      absent: (config) => config.routing.rules.some((rule) => Array.isArray(rule.domain) && rule.domain.length === 0),
    },
    {
      name: 'a video preset of only the delivery entry with ad-block on leaves no empty video rule',
      input: {
        nodeId: 2,
        xray: {youtubeAdBlock: true},
        presets: {streaming_services: {youtube: {name: 'Video', domains: [VIDEO_CDN_ENTRY]}}},
      },
      absent: (config) => config.routing.rules.some((rule) => rule.domain?.length === 0),
    },
    {
      name: 'preset domains that are not texts are dropped, the rule keeps the rest',
      input: {
        presets: {presets: {chat: {rules: [{type: 'field', domain: [7, null, '', 'keyword:', 'domain:chat.example'], outboundTag: 'direct'}]}}},
      },
      present: (config) => rulesTo('direct')(config).some((rule) => rule.domain?.join() === 'domain:chat.example'),
    },
    {
      name: 'a rule naming a template balancer the document does not keep is left out',
      input: {
        config: template({
          routing: {
            balancers: [{tag: 'other', selector: ['x']}],
            rules: [{type: 'field', domain: ['domain:a.example'], balancerTag: 'other'},
                    {type: 'field', domain: ['domain:b.example'], outboundTag: 'missing'}],
          },
        }),
      },
      absent: (config) => config.routing.rules.some((rule) => rule.balancerTag === 'other' || rule.outboundTag === 'missing'),
    },
    {
      name: 'rules that are not objects, match nothing or hold only values the core refuses are left out',
      input: {
        config: template({
          routing: {
            rules: [null, 'direct', {type: 'field', outboundTag: 'block'},
                    {type: 'field', ip: ['not an address', '300.1.1.1'], port: 'x', outboundTag: 'block'},
                    {type: 'field', ip: ['192.0.2.0/24', 'fe80::/10', 'bad'], port: '80,443-445', outboundTag: 'block'}],
          },
        }),
      },
      present: (config) => rulesTo('block')(config).length === 1 &&
          rulesTo('block')(config)[0].ip.join() === '192.0.2.0/24,fe80::/10',
    },
  ])('rules: $name', ({input, absent, present}) => {
    const config = build(input);
    if (absent) expect(absent(config)).toBe(false);
    if (present) expect(present(config)).toBe(true);
    expect(documentFaults(config)).toEqual([]);
  });

  it.each([
    {name: 'a node port of 65536', node: {server_port: 65536}},
    {name: 'a node port given as text', node: {server_port: '443'}},
    {name: 'a node port that is no number', node: {server_port: 'x'}},
    {name: 'a node without an address', node: {server_ip: undefined}},
    {name: 'a blank node address', node: {server_ip: '  '}},
  ])('$name is not offered: no document', ({node}) => {
    expect(build({nodeId: 1, nodes: [serviceNode(1, node)]})).toBeNull();
  });

  it('leaves out relays it cannot dial and builds on the others; with none it builds nothing', () => {
    const relays = [null, 7, {id: 4, server_ip: '127.0.1.4', server_port: 65536},
                    {id: 5, server_port: 30005}, {id: '-x', server_ip: 'h', server_port: 1},
                    RELAYS[0], {...RELAYS[0], server_ip: '127.0.9.9'}];
    const config = build({nodeId: 2, relays});
    expect(config.outbounds.filter(({tag}) => /^(relay|proxy)-/.test(tag)).map(({tag}) => tag))
        .toEqual(['proxy-3', 'relay-3']);
    expect(vnext(outbound(config, 'relay-3')).address).toBe('127.0.1.3');
    expect(documentFaults(config)).toEqual([]);
    expect(build({nodeId: 2, relays: [null, {id: 4}]})).toBeNull();
  });

  it.each([
    {name: 'a prototype without a server entry', sample: {...SAMPLE, settings: {}}},
    {name: 'a prototype without a user', sample: {...SAMPLE, settings: {vnext: [{address: 'a', port: 1}]}}},
    {name: 'a prototype without a protocol', sample: {...SAMPLE, protocol: undefined}},
  ])('$name cannot aim at a node: no document', ({sample}) => {
    expect(build({config: template({outbounds: [sample, {tag: 'direct', protocol: 'freedom'}]})})).toBeNull();
  });

  it('adds the direct outbound the builder\'s own rules send to when the template has none', () => {
    const config = build({config: template({outbounds: [SAMPLE]})});
    expect(outbound(config, 'direct')).toEqual({tag: 'direct', protocol: 'freedom'});
    expect(documentFaults(config)).toEqual([]);
  });
});

describe('node choice and missing parts', () => {
  it.each([
    {name: 'no proxy identity', input: {user: null}, log: '[getNodeConfig] 缺少必要数据'},
    {name: 'an offline node', input: {nodeId: 3}, log: '[getNodeConfig] 缺少必要数据'},
    {name: 'no template', input: {config: null}, log: '[getNodeConfig] 缺少必要数据'},
    {
      name: 'no sample outbound',
      input: {config: template({outbounds: [{tag: 'direct'}]})},
      log: '模板中缺少 sample outbound'
    },
    {
      name: '"auto" without any online node',
      input: {nodeId: 'auto', nodes: [serviceNode(3, {status: 'offline'})]},
      log: '[getNodeConfig] 优选节点未设置推荐节点'
    },
  ])('answers null for $name', ({input, log}) => {
    expect(build(input)).toBeNull();
    expect(console.error)
        .toHaveBeenCalledWith(log, ...(log.startsWith('[') ? [expect.any(Object)] : []));
  });

  it('builds for the recommended node when the membership allows no free choice', () => {
    const store = servers({mode: 'auto_only'});
    store.updateNodeLatency(2, 30);
    store.updateNodeLatency(1, 80);
    store.updateRecommendedNode();
    const config = buildNodeConfig(store, {xray: XRAY_OFF, lanShare: LAN_OFF}, 1, 10808);
    expect(vnext(outbound(config, 'proxy')).address).toBe('127.0.0.2');
    expect(console.warn).toHaveBeenCalledWith('[getNodeConfig] 会员无自选权限，强制使用优选节点');
  });
});

describe('live changes', () => {
  it('makes the switch outbounds for another node behind every relay, and none in direct mode',
     () => {
       const store = servers({relays: RELAYS});
       const switched = store.getOutboundsForSwitch(2);
       expect(switched.map(({tag}) => tag)).toEqual(['proxy-3', 'proxy-7']);
       expect(vnext(switched[1]))
           .toMatchObject({address: '127.0.0.2', port: 20002, users: [{id: USER.uuid}]});
       expect(switched[1].streamSettings.sockopt.dialerProxy).toBe('relay-7');
       expect(store.getOutboundsForSwitch(99)).toBeNull();
       expect(servers().getOutboundsForSwitch(2)).toBeNull();
     });

  it('answers the relay hop before the node behind it', () => {
    const node = normalizeNode(serviceNode(2));
    expect(relayMemberOutbounds(RELAYS[0], node, SAMPLE, USER).map(({tag}) => tag)).toEqual([
      'relay-3', 'proxy-3'
    ]);
  });
});

describe('stream boost', () => {
  const upper = (text) => text.toUpperCase();
  it.each([
    ['well formed', BOOST, true],
    [
      'UUIDs in capitals', {...BOOST, normal: {...BOOST.normal, uuid: upper(BOOST.normal.uuid)}},
      true
    ],
    ['version 2', {...BOOST, version: 2}, false],
    [
      'the same UUID twice, ignoring case',
      {...BOOST, boost: {...BOOST.boost, uuid: upper(BOOST.normal.uuid)}}, false
    ],
    [
      'a UUID without hyphens',
      {...BOOST, boost: {...BOOST.boost, uuid: '22222222222242228222222222222222'}}, false
    ],
    [
      'an upper-case hex part in the address',
      {...BOOST, normal: {...BOOST.normal, email: '12_34_0A1B2C3D@normal.tidemark.io'}}, false
    ],
    ['the kinds swapped', {...BOOST, normal: BOOST.boost, boost: BOOST.normal}, false],
    [
      'another domain',
      {...BOOST, boost: {...BOOST.boost, email: '12_34_0a1b2c3d@boost.tidemarkxio'}}, false
    ],
    ['none', undefined, false],
  ])('%s: %s', (_name, boost, valid) => expect(validStreamBoost(boost)).toBe(valid));
});

describe('the core reads the document the builder wrote', () => {
  // Templates written as the service's raw JSON text: the case variants reach the builder as
  // keys of their own, which the core's decoder reads as the builder's key.
  const SAMPLE_TEXT = JSON.stringify(SAMPLE);
  const DIRECT_TEXT = '{"tag":"direct","protocol":"freedom"}';
  const INBOUNDS_TEXT = '{"tag":"socks-in","port":1080,"protocol":"socks"},' +
      '{"tag":"http-in","port":1081,"protocol":"http"}';
  const RULES_TEXT = '{"type":"field","network":"tcp,udp","balancerTag":"proxy-balancer"}';
  const templateText = ({inbounds = INBOUNDS_TEXT, outbounds = `${SAMPLE_TEXT},${DIRECT_TEXT}`,
                         rules = RULES_TEXT} = {}) =>
      `{"inbounds":[${inbounds}],"outbounds":[${outbounds}],"routing":{"rules":[${rules}]}}`;
  const withSample = (change) => {
    const sample = JSON.parse(SAMPLE_TEXT);
    change(sample);
    return templateText({outbounds: `${JSON.stringify(sample)},${DIRECT_TEXT}`});
  };

  const coreOutbounds = (core, tag) => core.outbounds.filter((entry) => entry.tag === tag);
  const oneProxy = (tag) => (core) => {
    expect(coreOutbounds(core, tag).map(({protocol}) => protocol)).toEqual(['vless']);
  };
  const everyInboundOnLoopback = (core) => {
    expect(core.inbounds.map(({tag, listen}) => `${tag} ${listen}`))
        .toEqual(core.inbounds.map(({tag}) => `${tag} 127.0.0.1`));
  };
  const noRule = (matches) => (core) => expect(core.routing.rules.filter(matches)).toEqual([]);
  const proxyOf = (core) => coreOutbounds(core, 'proxy')[0];

  it('reads the template once into the spelling and the types both read', () => {
    const text = `{
      "log":{"loglevel":"warning","LOGLEVEL":"debug"},
      "Inbounds":[],
      "routing":{"rules":[],"RULES":[{"type":"field","network":"tcp","outboundTag":"direct"}],
                 "domainStrategy":"AsIs"},
      "outbounds":[{"tag":"a","protocol":"freedom","settings":{"x":1,"X":2,"y":1.5,"z":null,
                      "list":[1,"a"],"texts":["a"],"objects":[{"Q":1,"q":2,"k":true}],
                      "Key":"kelvin","key":"plain"}},
                   {"tag":"b","protocol":"freedom","ſtreamSettings":{}},
                   {"tag":"c","protocol":"freedom","streamSettings":{"network":"tcp","security":5}}]}`;
    expect(readTemplate(JSON.parse(text))).toEqual({
      log: {},
      routing: {rules: [], domainStrategy: 'AsIs'},
      // b: its stream settings under another spelling; c: a security that is no text.
      outbounds: [{tag: 'a', protocol: 'freedom', settings: {texts: ['a'], objects: [{k: true}]}}],
    });
  });

  it.each([
    // 1: traffic outside the proxy
    {
      name: '1: a freedom outbound whose "Tag" is "proxy"',
      text: templateText({outbounds: `${SAMPLE_TEXT},${DIRECT_TEXT},{"protocol":"freedom","Tag":"proxy"}`}),
      check: oneProxy('proxy'),
    },
    {
      name: '1: a spare outbound that names itself "proxy" again as "TAG"',
      text: templateText(
          {outbounds: `${SAMPLE_TEXT},${DIRECT_TEXT},{"tag":"spare","protocol":"freedom","TAG":"proxy"}`}),
      check: (core) => {
        oneProxy('proxy')(core);
        expect(coreOutbounds(core, 'spare')).toEqual([]);
      },
    },
    {
      name: '1: in relay mode a freedom outbound whose "Tag" is "proxy-3"',
      input: {relays: RELAYS},
      text: templateText({outbounds: `${SAMPLE_TEXT},${DIRECT_TEXT},{"protocol":"freedom","Tag":"proxy-3"}`}),
      check: oneProxy('proxy-3'),
    },
    // 2: listeners on every interface
    {
      name: '2: "listen" followed by "Listen" of every interface',
      text: templateText({inbounds: '{"tag":"socks-in","port":1080,"protocol":"socks","listen":"127.0.0.1","Listen":"0.0.0.0"},{"tag":"http-in","port":1081,"protocol":"http"}'}),
      check: everyInboundOnLoopback,
    },
    {
      name: '2: a long-s "liſten" and an API inbound\'s "LISTEN"',
      text: templateText({
        inbounds: `${INBOUNDS_TEXT.replace('"port":1081', '"li\u017Ften":"0.0.0.0","port":1081')},` +
            '{"tag":"api","port":10085,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1"},"LISTEN":"0.0.0.0"}',
      }),
      check: everyInboundOnLoopback,
    },
    // 3: the local inbound off its port
    {
      name: '3: "port" followed by "Port"',
      text: templateText({inbounds: '{"tag":"socks","port":10808,"protocol":"socks","Port":31777},{"tag":"http","port":1081,"protocol":"http"}'}),
      check: (core) => expect(core.inbounds.slice(0, 2).map(({port}) => port)).toEqual([10808, 10809]),
    },
    // 4: tags that are not texts
    ...[5, true, null, '[]', '{}', '""'].map((tag) => ({
      name: `4: entries tagged ${tag} are left out`,
      text: templateText({
        inbounds: `${INBOUNDS_TEXT},{"tag":${tag},"port":3000,"protocol":"socks"}`,
        outbounds: `${SAMPLE_TEXT},${DIRECT_TEXT},{"tag":${tag},"protocol":"blackhole"}`,
      }),
      check: (core) => {
        expect(core.inbounds.map(({tag: kept}) => kept)).toEqual(['socks-in', 'http-in', 'api']);
        expect(core.outbounds.map(({tag: kept}) => kept)).toEqual(['proxy', 'direct']);
      },
    })),
    // 5: values inside entries that the core refuses
    {
      name: '5: a rule whose attrs is an object, and one whose attrs text does not parse',
      text: templateText({
        rules: `{"type":"field","attrs":{":method":"GET"},"outboundTag":"direct"},` +
            `{"type":"field","domain":["domain:a.example"],"attrs":"(","outboundTag":"direct"},${RULES_TEXT}`,
      }),
      check: noRule((rule) => Object.hasOwn(rule, 'attrs') || rule.domain?.includes('domain:a.example')),
    },
    {
      name: '5: a domain pattern that does not compile',
      text: templateText({
        rules: `{"type":"field","domain":["regexp:("],"outboundTag":"direct"},` +
            `{"type":"field","domain":["regexp:(","domain:b.example"],"outboundTag":"direct"},${RULES_TEXT}`,
      }),
      check: (core) => {
        noRule((rule) => rule.domain?.includes('regexp:('))(core);
        expect(core.routing.rules.filter((rule) => rule.domain?.includes('domain:b.example'))).toHaveLength(1);
      },
    },
    {
      name: '5: a sample whose mux.enabled is no boolean',
      text: withSample((sample) => { sample.mux = {enabled: 'yes', concurrency: 8}; }),
      check: (core) => expect(proxyOf(core).mux).toEqual({concurrency: 8}),
    },
    {
      name: '5: a sample whose tlsSettings.allowInsecure is no boolean',
      text: withSample((sample) => {
        sample.streamSettings = {network: 'tcp', security: 'tls', tlsSettings: {serverName: 'n.example', allowInsecure: 'true'}};
      }),
      check: (core) => expect(proxyOf(core).streamSettings.tlsSettings).toEqual({serverName: 'n.example'}),
    },
    {
      name: '5: a sample whose streamSettings is no object',
      text: withSample((sample) => { sample.streamSettings = 'tcp'; }),
      cannotBuild: true,
    },
    {
      name: '5: a relay whose dialer user has no encryption',
      input: {
        relays: [{...RELAYS[0], dialer_config: {
          protocol: 'vless', settings: {vnext: [{address: 'x', port: 1, users: [{}]}]},
          streamSettings: {network: 'tcp', security: 'none'}}}],
      },
      text: templateText(),
      check: (core) => expect(coreOutbounds(core, 'relay-3')[0].settings.vnext[0].users)
                           .toEqual([{id: USER.uuid, email: USER.email, encryption: 'none'}]),
    },
    ...['trojan', 'socks'].map((protocol) => ({
      name: `5: a ${protocol} sample without servers`,
      text: withSample((sample) => { sample.protocol = protocol; }),
      cannotBuild: true,
    })),
    // 6: a prototype that does not proxy
    ...['freedom', 'blackhole', 'dns', 'Freedom'].map((protocol) => ({
      name: `6: a ${protocol} sample`,
      text: withSample((sample) => { sample.protocol = protocol; }),
      cannotBuild: true,
    })),
  ])('$name', ({input = {}, text, check, cannotBuild}) => {
    const config = build({...input, config: JSON.parse(text)});
    if (cannotBuild) {
      expect(config).toBeNull();
      return;
    }
    const core = coreReadingOf(config);
    expect(core).toEqual(config);
    expect(documentFaults(core, {localPort: 10808})).toEqual([]);
    check(core);
  });
});
