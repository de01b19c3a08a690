// A signed-in page over a fake native side that keeps the core as the commands leave it (which
// ports it holds, with which document), records every command but the log's, and holds ports
// that "another program" has taken; with a node configuration already in the servers store.

import {createPinia, setActivePinia} from 'pinia';
import {vi} from 'vitest';

import {api} from '../../src/api/client.js';
import {i18n} from '../../src/i18n/index.js';
import {buildRunningSession, useConnectionStore} from '../../src/stores/connection.js';
import {normalizeNode, useServersStore} from '../../src/stores/servers.js';
import {useUserStore} from '../../src/stores/user.js';
import {inboundPorts} from '../../src/xray/builder.js';

import {installIpc, installPage, reply, storeFacility} from './fakes.js';
import {serviceNode} from './nodes.js';

export const API_BASE = 'https://api.example/api/v1';
export const PROFILE = Object.freeze({id: 42, nickname: 'Ada', email: 'ada@example.com'});

const SAMPLE = {
  tag: 'sample',
  protocol: 'vless',
  settings: {vnext: [{address: '0.0.0.0', port: 1, users: [{id: '', encryption: 'none'}]}]},
  streamSettings: {network: 'tcp'},
};

export function configData(nodes = [serviceNode(1), serviceNode(2)], fields = {}) {
  return {
    user: {uuid: 'user-uuid', email: 'user@example.com'},
    client_template: {
      config: {
        inbounds: [
          {tag: 'socks', port: 1, protocol: 'socks', settings: {}},
          {tag: 'http', port: 2, protocol: 'http', settings: {}},
        ],
        outbounds: [SAMPLE, {tag: 'direct', protocol: 'freedom'}],
        routing: {rules: []},
      },
    },
    cn_relay_servers: null,
    membership: {node_selection_mode: 'free_select', level_name: 'Gold'},
    nodes,
    ...fields,
  };
}

/**
 * Installs the page and the native side. `native.handlers` may be replaced per command (what a
 * handler throws is the command's error); `native.calls` lists the commands in order.
 */
export function installSettingsNative() {
  installPage();
  api.clearCachedBaseUrl();
  const files = new Map();
  const core = {running: false, ports: [], config: null};
  const taken = new Set();
  const free = (port) => !taken.has(port) && !(core.running && core.ports.includes(port));
  const start = ({config}) => {
    if (core.running) throw 'xray 已在运行';
    core.config = JSON.parse(config);
    core.ports = inboundPorts(core.config);
    core.running = true;
    return null;
  };
  const stop = () => {
    core.running = false;
    core.ports = [];
    return null;
  };
  const handlers = {
    ...storeFacility(files),
    get_api_base_url: () => API_BASE,
    get_version: () => '1.0.13',
    get_platform: () => 'windows',
    check_port_available: ({port}) => free(port),
    find_available_port: ({startPort}) => {
      for (let port = startPort; port <= 65535; port += 1) {
        if (free(port)) return port;
      }
      throw '没有找到可用端口';
    },
    start_xray: start,
    start_vpn: start,
    stop_xray: stop,
    stop_vpn: stop,
    set_proxy: () => null,
    clear_proxy: () => null,
    enable_kill_switch: () => null,
    disable_kill_switch: () => null,
    test_node_latency: () => 30,
    'plugin:dialog|message': () => null,
    'plugin:dialog|ask': () => true,
    'plugin:opener|open_url': () => null,
  };
  const calls = [];
  installIpc({
    ...Object.fromEntries(Object.keys(handlers).map(
        (cmd) =>
            [cmd,
             (args) => {
               calls.push({cmd, args});
               return handlers[cmd](args);
             }])),
    write_log: () => null,
  });
  const named = (cmd) => calls.filter((call) => call.cmd === cmd);
  return {handlers, calls, named, core, taken, files, start};
}

export async function signIn() {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({
    user: PROFILE,
    tokens: {access_token: 'access', refresh_token: 'refresh'},
    device: {device_id: 'device', id: 7, xray_uuid: 'uuid-7'},
  });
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
  native.start({config: JSON.stringify(config)});
  connection.setXrayRunning(nodeId, buildRunningSession(nodeId, config));
  if (connected) connection.setConnected(nodeId);
  native.calls.length = 0;
  return connection;
}

/** A fetch that answers `routes` (path below the API base -> reply or function of the request). */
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

/** A fresh signed-in page in English over the fake native side, the console kept quiet. */
export async function startSignedInPage() {
  const pinia = createPinia();
  setActivePinia(pinia);
  i18n.global.locale.value = 'en';
  const native = installSettingsNative();
  for (const method of ['log', 'info', 'warn', 'error']) {
    vi.spyOn(console, method).mockImplementation(() => {});
  }
  await signIn();
  return {pinia, native};
}

export function endPage() {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
}
