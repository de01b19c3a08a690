// A signed-in page over a fake native side that keeps the core, the system proxy and the kill
// switch as the commands leave them, records every command, and can fire the tray's events;
// and a fake service with a node configuration and a heartbeat.

import {vi} from 'vitest';

import {api} from '../../src/api/client.js';
import {useServersStore} from '../../src/stores/servers.js';
import {useSettingsStore} from '../../src/stores/settings.js';

import {signIn} from './announcements.js';
import {installPage, reply, storeFacility} from './fakes.js';

export const API_BASE = 'https://api.example/api/v1';

export const SAMPLE = Object.freeze({
  tag: 'sample',
  protocol: 'vless',
  settings: {vnext: [{address: '0.0.0.0', port: 1, users: [{id: '', email: '', encryption: 'none'}]}]},
  streamSettings: {network: 'tcp'},
});

export function serviceNode(id, fields = {}) {
  return {
    id,
    node_name: `node ${id}`,
    node_code: `n${id}`,
    country_code: 'DE',
    country_name: 'Germany',
    city: `City ${id}`,
    status: 'active',
    server_ip: `127.0.1.${id}`,
    server_port: 20000 + id,
    ...fields,
  };
}

export function configData(nodes, fields = {}) {
  return {
    user: {uuid: 'user-uuid', email: 'user@example.com'},
    client_template: {
      config: {
        inbounds: [{tag: 'socks', port: 1, protocol: 'socks', settings: {}}],
        outbounds: [SAMPLE, {tag: 'direct', protocol: 'freedom'}],
        routing: {rules: []},
      },
    },
    cn_relay_servers: null,
    membership: {node_selection_mode: 'free_select', is_active: true, level_name: 'Gold'},
    nodes,
    ...fields,
  };
}

export const ok = (data) => reply(200, {success: true, data});

/**
 * Installs the page, the native side and the service. `native.handlers` may be replaced per
 * command; `native.calls` lists every command but the log's; `native.emit` fires an event.
 * `native.script(cmd, ...answers)` makes the next calls of `cmd` answer as told, one answer per
 * call: 'ok', 'fail' (an error text, nothing done), {late: ms} (done and answered after ms) or
 * 'never'; `native.outstanding` counts the calls not answered yet. `native.killCore()` ends
 * the core as a crash does; with `native.coreDiesAtStart` a started core ends at once.
 */
export function installNative() {
  installPage();
  api.clearCachedBaseUrl();
  const native = {
    core: {running: false, config: null, localPort: null},
    proxy: {enable: false, host: '', port: 0},
    killSwitch: false,
    stats: {upload: 0, download: 0},
    calls: [],
    listeners: new Map(),
    routes: new Map(),
    requests: [],
  };
  native.handlers = {
    ...storeFacility(),
    write_log: () => null,
    get_api_base_url: () => API_BASE,
    report_api_failure: () => null,
    check_client_version: () => ({status: 'ok'}),
    get_version: () => '1.0.13',
    is_vpn_running: () => native.core.running,
    stop_xray: () => {
      native.core = {running: false, config: null, localPort: null};
      return null;
    },
    check_port_available: () => true,
    find_available_port: ({startPort}) => startPort + 1,
    start_xray: ({config, localPort}) => {
      native.core = {running: !native.coreDiesAtStart, config: JSON.parse(config), localPort};
      return null;
    },
    restart_xray_process: () => {
      if (native.core.config === null) throw '没有配置文件，无法重启';
      native.core.running = !native.coreDiesAtStart;
      return null;
    },
    check_xray_health: () => (native.core.running ? 'running' : 'crashed'),
    get_xray_stats: () => JSON.stringify(native.stats),
    apply_relay_delta: () => null,
    set_proxy: ({host, port}) => {
      native.proxy = {enable: true, host, port};
      return null;
    },
    clear_proxy: () => {
      native.proxy = {enable: false, host: '', port: 0};
      return null;
    },
    get_system_proxy_info: () => ({...native.proxy}),
    enable_kill_switch: () => {
      native.killSwitch = true;
      return null;
    },
    disable_kill_switch: () => {
      native.killSwitch = false;
      return null;
    },
    is_kill_switch_active: () => native.killSwitch,
    probe_tunnel: () => 80,
    get_exit_ip: () => '198.51.100.7',
    update_tray: () => null,
    test_node_latency: () => 40,
    'plugin:dialog|ask': () => false,
    'plugin:opener|open_url': () => null,
  };
  native.scripts = new Map();
  native.outstanding = 0;
  native.coreDiesAtStart = false;
  native.script = (cmd, ...answers) => {
    native.scripts.set(cmd, [...(native.scripts.get(cmd) ?? []), ...answers]);
  };
  native.killCore = () => {
    native.core.running = false;
  };
  const answerNow = (cmd, args) => {
    const handler = native.handlers[cmd];
    if (!handler) throw `command ${cmd} not found`;
    return handler(args ?? {});
  };
  async function answer(cmd, args) {
    const how = native.scripts.get(cmd)?.shift() ?? 'ok';
    if (how === 'fail') throw `${cmd} 失败`;
    if (how === 'never') return new Promise(() => {});
    if (how?.late > 0) await new Promise((resolve) => setTimeout(resolve, how.late));
    return answerNow(cmd, args);
  }
  globalThis.__NORTWICK_IPC__ = {
    invoke: vi.fn(async (cmd, args) => {
      if (cmd !== 'write_log') native.calls.push({cmd, args});
      native.outstanding += 1;
      try {
        return await answer(cmd, args);
      } finally {
        native.outstanding -= 1;
      }
    }),
    listen: vi.fn(async (event, handler) => {
      native.listeners.set(event, handler);
      return () => {
        if (native.listeners.get(event) === handler) native.listeners.delete(event);
      };
    }),
  };
  native.emit = (event) => native.listeners.get(event)?.({event, payload: null});
  native.commands = () => native.calls.map(({cmd}) => cmd);
  /** The commands from `since` (an index into `calls`), without the read-only chatter. */
  native.steps = (since = 0, skip = ['update_tray', 'get_exit_ip', 'check_client_version', 'get_api_base_url']) =>
      native.calls.slice(since).map(({cmd}) => cmd).filter((cmd) => !skip.includes(cmd));
  native.fail = (cmd, text) => {
    native.handlers[cmd] = () => {
      throw text;
    };
  };

  native.route = (path, answer) => native.routes.set(path, answer);
  native.heartbeats = () => native.requests.filter(({path}) => path === '/client/heartbeat')
                                .map(({body}) => JSON.parse(body));
  native.route('/client/heartbeat', () => ok({traffic_used: 1, traffic_limit: 100}));
  vi.stubGlobal('fetch', vi.fn(async (url, init = {}) => {
    const path = String(url).slice(API_BASE.length).split('?')[0];
    native.requests.push({path, body: init.body});
    const answer = native.routes.get(path);
    if (!answer) return reply(404, {success: false, error: {code: 'NOT_FOUND'}});
    return answer(init);
  }));
  for (const method of ['log', 'info', 'debug', 'warn', 'error']) {
    vi.spyOn(console, method).mockImplementation(() => {});
  }
  return native;
}

/** Signs in and loads `data` as the node configuration of region DE. */
export async function signInWithNodes(native, data) {
  await signIn();
  useSettingsStore().setCountryCode('DE');
  native.route('/client/config', () => ok(data));
  await useServersStore().loadNodeConfig();
}
