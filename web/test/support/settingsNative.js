// The settings page's tests over the fake native side of native.js, with what they need beyond
// it: the ports the running core holds and ports that "another program" has taken, the core's
// start refused while one runs, the store file's content, and a node configuration whose
// template has a local SOCKS and a local HTTP inbound.

import {createPinia, setActivePinia} from 'pinia';
import {vi} from 'vitest';

import {i18n} from '../../src/i18n/index.js';
import {useConnectionStore} from '../../src/stores/connection.js';
import {buildRunningSession, normalizeNode, useServersStore} from '../../src/stores/servers.js';
import {useUserStore} from '../../src/stores/user.js';
import {inboundPorts} from '../../src/xray/builder.js';

import {signIn as signInAs} from './announcements.js';
import {reply, storeFacility} from './fakes.js';
import {API_BASE, configData as serviceConfig, installNative, SAMPLE} from './native.js';
import {serviceNode} from './nodes.js';

export {API_BASE};
export const PROFILE = Object.freeze({id: 1, nickname: 'Ada', email: 'ada@example.com'});

const TEMPLATE = Object.freeze({
  config: {
    inbounds: [
      {tag: 'socks', port: 1, protocol: 'socks', settings: {}},
      {tag: 'http', port: 2, protocol: 'http', settings: {}},
    ],
    outbounds: [SAMPLE, {tag: 'direct', protocol: 'freedom'}],
    routing: {rules: []},
  },
});

export function configData(nodes = [serviceNode(1), serviceNode(2)]) {
  return serviceConfig(nodes, {
    client_template: TEMPLATE,
    membership: {node_selection_mode: 'free_select', level_name: 'Gold'},
  });
}

/** installNative's side with held and taken ports; `named(cmd)` lists one command's calls. */
export function installSettingsNative() {
  const native = installNative();
  const taken = new Set();
  const files = new Map();
  const held = () => (native.core.running ? inboundPorts(native.core.config) : []);
  const free = (port) => !taken.has(port) && !held().includes(port);
  const start = native.handlers.start_xray;
  const startOnce = (args) => {
    if (native.core.running) throw 'xray 已在运行';
    return start(args);
  };
  Object.assign(native.handlers, storeFacility(files), {
    get_platform: () => 'windows',
    check_port_available: ({port}) => free(port),
    find_available_port: ({startPort}) => {
      for (let port = startPort; port <= 65535; port += 1) {
        if (free(port)) return port;
      }
      throw '没有找到可用端口';
    },
    start_xray: startOnce,
    start_vpn: startOnce,
    stop_vpn: native.handlers.stop_xray,
    'plugin:dialog|message': () => null,
    'plugin:dialog|ask': () => true,
  });
  return Object.assign(native, {
    taken,
    files,
    start: startOnce,
    named: (cmd) => native.calls.filter((call) => call.cmd === cmd),
  });
}

export async function signIn() {
  const user = await signInAs();
  user.setUser({...PROFILE});
  return user;
}

/** Fills the servers store as a node configuration reply would. */
export function holdNodeConfig(data = configData()) {
  const servers = useServersStore();
  servers.setUserInfo(data.user);
  servers.setClientTemplate(data.client_template);
  servers.setCnRelayServers(data.cn_relay_servers);
  servers.setMembershipInfo(data.membership);
  servers.setNodes(data.nodes.map((node) => normalizeNode(node)));
  return servers;
}

/** A core running for `nodeId` on `port`, connected unless told otherwise. */
export function runCore(native, {nodeId = 1, port = 10808, connected = true} = {}) {
  const servers = useServersStore();
  const connection = useConnectionStore();
  const config = servers.getNodeConfig(nodeId, port);
  native.start({config: JSON.stringify(config), localPort: port});
  connection.setXrayRunning(nodeId, buildRunningSession(nodeId, config));
  if (connected) connection.setConnected(nodeId);
  native.calls.length = 0;
  return connection;
}

/** A fetch that records each request and answers `routes` (path below the API base). */
export function stubService(routes = {}) {
  const requests = [];
  const fetch = vi.fn(async (url, init = {}) => {
    const text = String(url);
    const path = text.startsWith(API_BASE) ? text.slice(API_BASE.length).split('?')[0] : text;
    requests.push({url: text, path, init});
    const answer = routes[path];
    if (!answer) return reply(404, {success: false, error: {code: 'NOT_FOUND'}});
    return typeof answer === 'function' ? answer({url: text, init}) : answer;
  });
  vi.stubGlobal('fetch', fetch);
  return {requests, routes};
}

export const ok = (data) => reply(200, {success: true, data});

/** A fresh signed-in page in English over the fake native side. */
export async function startSignedInPage() {
  const pinia = createPinia();
  setActivePinia(pinia);
  i18n.global.locale.value = 'en';
  const native = installSettingsNative();
  await signIn();
  native.calls.length = 0;
  return {pinia, native};
}

export function endPage() {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
}
