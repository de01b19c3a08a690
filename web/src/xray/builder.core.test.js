// Documents of templates whose keys the core reads otherwise than their spelling, run in Debian's
// v2ray (same lineage as the product's core, same JSON decoder): a request through the local
// inbound must never leave by the direct outbound, and nothing may listen beyond loopback. The
// node is a port nothing listens on, so a request that reaches the target went direct. ctest
// runs this as web_builder_real_core_test, with NORTWICK_V2RAY naming the core.

import {existsSync} from 'node:fs';
import {createServer, connect} from 'node:net';

import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, describe, expect, it, vi} from 'vitest';

import {installPage} from '../../test/support/fakes.js';
import {GEOIP_CODES, listenersOf, startCore, V2RAY} from '../../test/support/realCore.js';
import {normalizeNode, useServersStore} from '../stores/servers.js';

import {buildNodeConfig} from './builder.js';

const UUID = '11111111-1111-4111-8111-111111111111';
const REQUESTS = 4;

// Loopback stands here for a site on the internet: the private list of this run leaves it out,
// so the builder's private rule does not send the target direct by right.
const GEOIP = {...GEOIP_CODES, PRIVATE: [[[10, 0, 0, 0], 8], [[192, 168, 0, 0], 16]]};

/** Binds 127.0.0.1:port (0: the kernel's choice); answers the server, or null when taken. */
function bind(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}
const release = (server) => new Promise((resolve) => server.close(resolve));

/** A port that was free a moment ago (the kernel's choice). */
async function freePort() {
  const server = await bind(0);
  const {port} = server.address();
  await release(server);
  return port;
}

/** A local port whose next one is free too: the template's two local inbounds take both. */
async function freeLocalPort() {
  for (let attempt = 0; attempt < 20; attempt += 1) {
    const first = await bind(0);
    const {port} = first.address();
    const second = port < 65535 ? await bind(port + 1) : null;
    await release(first);
    if (second) {
      await release(second);
      return port;
    }
  }
  throw new Error('no two free ports in a row');
}

/** The direct target: an HTTP server on loopback that counts the requests it gets. */
function directTarget() {
  let hits = 0;
  const server = createServer((socket) => {
    hits += 1;
    socket.once('data', () => socket.end('HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect'));
    socket.on('error', () => {});
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      hits: () => hits,
      close: () => new Promise((done) => server.close(done)),
    }));
  });
}

/**
 * One HTTP request to 127.0.0.1:targetPort through the SOCKS5 inbound on socksPort; answers
 * whether an HTTP reply came back. Ends after 3 s at the latest.
 */
function requestThroughSocks(socksPort, targetPort) {
  return new Promise((resolve) => {
    const socket = connect({host: '127.0.0.1', port: socksPort});
    let step = 'greeting';
    let received = Buffer.alloc(0);
    const finish = (answer) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(answer);
    };
    const timer = setTimeout(() => finish(false), 3000);
    socket.on('error', () => finish(false));
    socket.on('close', () => finish(false));
    socket.once('connect', () => socket.write(Buffer.from([5, 1, 0])));
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (step === 'greeting' && received.length >= 2) {
        received = received.subarray(2);
        step = 'connect';
        const port = Buffer.alloc(2);
        port.writeUInt16BE(targetPort);
        socket.write(Buffer.concat([Buffer.from([5, 1, 0, 1, 127, 0, 0, 1]), port]));
      }
      if (step === 'connect' && received.length >= 10) {
        received = received.subarray(10);
        step = 'reply';
        socket.write(
            `GET / HTTP/1.1\r\nHost: 127.0.0.1:${targetPort}\r\nConnection: close\r\n\r\n`);
      }
      if (step === 'reply' && received.toString().startsWith('HTTP/1.1')) finish(true);
    });
  });
}

const sample = (protocol) => `{"tag":"sample","protocol":"${protocol}","settings":{"vnext":[
  {"address":"template.invalid","port":1,"users":[{"id":"${UUID}","email":"t@invalid",
  "encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"none"}}`;
const inbounds = (first = '"listen":"127.0.0.1"', second = '') => `[
  {"tag":"socks",${first},"port":1080,"protocol":"socks","settings":{"udp":true}},
  {"tag":"http",${second}"port":1081,"protocol":"http"}]`;
const template = ({inbounds: inboundText = inbounds(), outbounds}) => `{
  "log":{"loglevel":"warning"},
  "inbounds":${inboundText},
  "outbounds":[${outbounds}],
  "routing":{"domainStrategy":"AsIs","rules":[
    {"type":"field","network":"tcp,udp","balancerTag":"proxy-balancer"}]}}`;
const DIRECT = '{"tag":"direct","protocol":"freedom"}';

const CASES = [
  {
    name: 'a freedom outbound tagged "Tag": "proxy"',
    text: template(
        {outbounds: `${sample('vless')},${DIRECT},{"protocol":"freedom","Tag":"proxy"}`}),
  },
  {
    name: 'a spare outbound whose "TAG" is "proxy"',
    text: template(
        {outbounds: `${sample('vless')},${DIRECT},` +
             '{"tag":"spare","protocol":"freedom","TAG":"proxy"}'}),
  },
  {
    name: 'listen followed by "Listen" and a long-s "liſten" of every interface',
    text: template({
      inbounds: inbounds('"listen":"127.0.0.1","Listen":"0.0.0.0"',
                         '"listen":"127.0.0.1","li\u017Ften":"0.0.0.0",'),
      outbounds: `${sample('vless')},${DIRECT}`,
    }),
  },
  {
    name: 'a freedom sample',
    text: template({outbounds: `${sample('freedom')},${DIRECT}`}),
    cannotBuild: true,
  },
];

function storeFor(config, nodePort) {
  const store = useServersStore();
  store.setUserInfo({uuid: UUID, email: 'u@example.com'});
  store.setClientTemplate({config});
  store.setCnRelayServers(null);
  store.setMembershipInfo({node_selection_mode: 'free_select'});
  store.setRoutingPresets(null);
  store.setNodes([normalizeNode({
    id: 1, node_name: 'node 1', country_code: 'DE', status: 'active', server_ip: '127.0.0.1',
    server_port: nodePort,
  })]);
  return store;
}

const XRAY_OFF = {bypassChinaMainland: false, youtubeOnlyProxy: false, youtubeAdBlock: false};
const LAN_OFF = {enabled: false, bindAddress: '', username: '', password: ''};

beforeAll(() => {
  setActivePinia(createPinia());
  installPage();
  for (const method of ['log', 'warn', 'error'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterAll(() => vi.restoreAllMocks());

describe.skipIf(!V2RAY)('documents in the real core', () => {
  let target;
  beforeAll(async () => {
    target = await directTarget();
  });
  afterAll(() => target?.close());

  it('has the core it names', () => {
    expect(existsSync(V2RAY), `${V2RAY} (scripts/install-deps installs v2ray)`).toBe(true);
  });

  it.each(CASES)('$name: nothing goes direct and nothing listens beyond loopback',
                 async ({text, cannotBuild}) => {
    const nodePort = await freePort();
    const localPort = await freeLocalPort();
    const apiPort = await freePort();
    const config = buildNodeConfig(
        storeFor(JSON.parse(text), nodePort), {xray: XRAY_OFF, lanShare: LAN_OFF}, 1, localPort,
        apiPort);
    if (config !== null) {
      const before = target.hits();
      const core = await startCore(config, {readyPort: localPort, geoip: GEOIP});
      try {
        const listeners = listenersOf(core.pid);
        for (let request = 0; request < REQUESTS; request += 1) {
          await requestThroughSocks(localPort, target.port);
        }
        expect({
          direct: `${target.hits() - before} of ${REQUESTS} requests`,
          beyondLoopback: listeners.filter((address) => !address.startsWith('127.0.0.1:')),
          listening: listeners.length > 0,
        }).toEqual({direct: `0 of ${REQUESTS} requests`, beyondLoopback: [], listening: true});
      } finally {
        await core.stop();
      }
    }
    // A document whose traffic could only go direct is none: "cannot build".
    expect(config === null).toBe(cannotBuild === true);
  }, 60_000);
});
