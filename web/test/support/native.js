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
export const MACHINE_CHANGED = 'machine://changed';
const MACHINE_STATE_WAIT_MS = 5_000;
const MACHINE_COMMANDS = new Set(['start_vpn', 'stop_vpn', 'start_xray', 'stop_xray', 'restart_xray_process', 'set_proxy',
                                  'clear_proxy', 'enable_kill_switch', 'disable_kill_switch', 'apply_relay_delta']);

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
 * the core as a crash does; with `native.coreDiesAtStart` a started core ends at once (the
 * start fails, as the native side reports a core that never listened), with
 * `native.coreDiesAfterMs` it ends that long after its start.
 *
 * The machine's report: `get_machine_state` answers once the machine commands sent before it
 * have ended (at most 5 s; `pending` counts the rest), and every machine command that ends, a
 * core that dies and `native.changed()` emit "machine://changed" with the same report.
 * `native.reload()` is a new page: the earlier page's listeners are gone, and its commands
 * still under way finish on the machine but their answers reach nobody.
 */
export function installNative() {
  installPage();
  api.clearCachedBaseUrl();
  const native = {
    core: {running: false, config: null, localPort: null, startId: 0},
    lastExit: null,
    startCount: 0,
    generation: 0,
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
      native.core = {running: false, config: null, localPort: null, startId: native.core.startId};
      return null;
    },
    // A port is taken where the core listens.
    check_port_available: ({port}) => !(native.core.running && native.core.localPort === port),
    find_available_port: ({startPort}) => startPort + 1,
    start_xray: ({config, localPort}) => native.startCore(JSON.parse(config), localPort),
    restart_xray_process: () => {
      if (native.core.config === null) throw '没有配置文件，无法重启';
      return native.startCore(native.core.config, native.core.localPort);
    },
    get_machine_state: () => native.report(),
    start_vpn: ({config, localPort}) => {
      native.startCore(JSON.parse(config), localPort);
      native.proxy = {enable: true, host: '127.0.0.1', port: localPort};
      return null;
    },
    stop_vpn: () => {
      native.proxy = {enable: false, host: '', port: 0};
      native.core = {running: false, config: null, localPort: null, startId: native.core.startId};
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
    // The probe goes through the core's local inbound: it answers only where a core listens.
    probe_tunnel: ({localPort}) => {
      if (!(native.core.running && native.core.localPort === localPort)) throw '隧道探测失败';
      return 80;
    },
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
  native.coreDiesAfterMs = null;
  let deathScheduled = false;
  // A start as the native side makes it: a new start id, success only once the core listens.
  native.startCore = (config, localPort) => {
    native.startCount += 1;
    const startId = native.startCount;
    if (native.coreDiesAtStart) {
      native.core = {running: false, config, localPort: null, startId};
      throw 'xray 启动后退出';
    }
    native.core = {running: true, config, localPort, startId};
    deathScheduled = native.coreDiesAfterMs !== null;
    if (deathScheduled) {
      machineTimer(() => {
        deathScheduled = false;
        if (native.core.startId === startId && native.core.running) native.killCore();
      }, native.coreDiesAfterMs);
    }
    return null;
  };
  native.report = () => ({
    core: {running: native.core.running, startId: native.core.startId,
           localPort: native.core.running ? native.core.localPort : null},
    proxy: {...native.proxy},
    killSwitch: native.killSwitch,
    pending: 0,
    lastExit: native.lastExit ? {...native.lastExit} : null,
  });
  native.changed = () => native.listeners.get(MACHINE_CHANGED)?.({event: MACHINE_CHANGED, payload: native.report()});
  native.killCore = () => {
    if (!native.core.running) return;
    native.core = {...native.core, running: false};
    native.lastExit = {startId: native.core.startId, code: 1, output: ''};
    native.changed();
  };
  // The machine's own timers outlive a page; the page's timers do not.
  const machineTimers = new Set();
  function machineTimer(fn, ms) {
    const entry = {fn, at: Date.now() + ms};
    entry.id = setTimeout(() => {
      machineTimers.delete(entry);
      fn();
    }, ms);
    machineTimers.add(entry);
  }
  native.reload = () => {
    native.generation += 1;
    native.listeners.clear();
    // Every timer the page set is gone with it (fake timers only); the machine's go on.
    vi.clearAllTimers();
    for (const entry of [...machineTimers]) {
      machineTimers.delete(entry);
      machineTimer(entry.fn, Math.max(0, entry.at - Date.now()));
    }
  };
  const machineUnderWay = new Set();
  // Whether anything may still change the machine: a machine command under way, or a core's
  // death to come.
  native.machineQuiet = () => machineUnderWay.size === 0 && !deathScheduled;
  const answerNow = (cmd, args) => {
    const handler = native.handlers[cmd];
    if (!handler) throw `command ${cmd} not found`;
    return handler(args ?? {});
  };
  async function answer(cmd, args) {
    const how = native.scripts.get(cmd)?.shift() ?? 'ok';
    if (how === 'fail') throw `${cmd} 失败`;
    if (how === 'never') return new Promise(() => {});
    if (how?.late > 0) await new Promise((resolve) => machineTimer(resolve, how.late));
    return answerNow(cmd, args);
  }
  async function machineState() {
    const before = [...machineUnderWay];
    const deadline = new Promise((resolve) => machineTimer(resolve, MACHINE_STATE_WAIT_MS));
    await Promise.race([Promise.allSettled(before), deadline]);
    return {...native.report(), pending: before.filter((call) => machineUnderWay.has(call)).length};
  }
  async function run(cmd, args) {
    if (!MACHINE_COMMANDS.has(cmd)) return answer(cmd, args);
    const call = answer(cmd, args);
    const tracked = call.catch(() => {}).finally(() => {
      machineUnderWay.delete(tracked);
      native.changed();
    });
    machineUnderWay.add(tracked);
    return call;
  }
  globalThis.__NORTWICK_IPC__ = {
    invoke: vi.fn(async (cmd, args) => {
      if (cmd !== 'write_log') native.calls.push({cmd, args});
      const generation = native.generation;
      native.outstanding += 1;
      let result;
      try {
        result = await (cmd === 'get_machine_state' ? machineStateCall(args) : run(cmd, args));
      } catch (error) {
        native.outstanding -= 1;
        if (generation !== native.generation) return new Promise(() => {});
        throw error;
      }
      native.outstanding -= 1;
      // The page that asked is gone: its answer reaches nobody.
      if (generation !== native.generation) return new Promise(() => {});
      return result;
    }),
    listen: vi.fn(async (event, handler) => {
      native.listeners.set(event, handler);
      return () => {
        if (native.listeners.get(event) === handler) native.listeners.delete(event);
      };
    }),
  };
  async function machineStateCall(args) {
    if (native.scripts.get('get_machine_state')?.length > 0) return answer('get_machine_state', args);
    const {pending} = await machineState();
    const report = answerNow('get_machine_state', args);
    return {...report, pending: Math.max(report.pending ?? 0, pending)};
  }
  native.emit = (event) => native.listeners.get(event)?.({event, payload: null});
  native.commands = () => native.calls.map(({cmd}) => cmd);
  /** The commands from `since` (an index into `calls`), without the read-only chatter. */
  native.steps = (since = 0, skip = ['update_tray', 'get_exit_ip', 'check_client_version', 'get_api_base_url', 'get_machine_state']) =>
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
