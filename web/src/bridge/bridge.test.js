import {afterEach, describe, expect, it, vi} from 'vitest';

import {installIpc} from '../../test/support/fakes.js';

import * as bridge from './index.js';

afterEach(() => {
  delete globalThis.__NORTWICK_IPC__;
  vi.restoreAllMocks();
});

const config = {
  inbounds: [{tag: 'api', port: 10085}]
};
const texts = {
  status: 's',
  toggle: 't',
  nodes: 'n',
  show: 'w',
  quit: 'q',
  extra: 'x'
};

// [export, arguments, command, argument object sent, answer on success, answer on failure]
const wrappers = [
  [
    'startXray', [config, 10808], 'start_xray', {config: JSON.stringify(config), localPort: 10808},
    {success: true}, 'result'
  ],
  [
    'startVpn', [config, 10808], 'start_vpn', {config: JSON.stringify(config), localPort: 10808},
    {success: true}, 'result'
  ],
  ['stopXray', [], 'stop_xray', {}, {success: true}, 'result'],
  ['stopVpn', [], 'stop_vpn', {}, {success: true}, 'result'],
  ['restartXrayProcess', [], 'restart_xray_process', {}, {success: true}, 'result'],
  [
    'removeAndAddOutbounds', [null, null], 'apply_relay_delta',
    {removeTagsJson: '[]', addOutboundsJson: '[]'}, {success: true}, 'result'
  ],
  [
    'removeAndAddOutbounds', [['a'], [{tag: 'b'}]], 'apply_relay_delta',
    {removeTagsJson: '["a"]', addOutboundsJson: '[{"tag":"b"}]'}, {success: true}, 'result'
  ],
  [
    'setProxy', ['127.0.0.1', 10808], 'set_proxy', {host: '127.0.0.1', port: 10808},
    {success: true}, 'result'
  ],
  ['clearProxy', [], 'clear_proxy', {}, {success: true}, 'result'],
  [
    'enableKillSwitch', [10808, ['1.2.3.4']], 'enable_kill_switch',
    {proxyPort: 10808, nodeIps: ['1.2.3.4']}, {success: true}, 'result'
  ],
  ['disableKillSwitch', [], 'disable_kill_switch', {}, {success: true}, 'result'],
  ['isVpnRunning', [], 'is_vpn_running', {}, true, false],
  ['checkXrayHealth', [], 'check_xray_health', {wasRunning: true}, 'running', 'stopped'],
  ['checkXrayHealth', [false], 'check_xray_health', {wasRunning: false}, 'running', 'stopped'],
  ['getSystemProxyInfo', [], 'get_system_proxy_info', {}, {enable: true, host: 'h', port: 1}, null],
  ['checkPortAvailable', [10085], 'check_port_available', {port: 10085}, true, false],
  ['findAvailablePort', [10086], 'find_available_port', {startPort: 10086}, 10090, 'result'],
  [
    'probeTunnel', [10808], 'probe_tunnel', {localPort: 10808}, {success: true, latency: 42},
    'result'
  ],
  [
    'testNodeLatency', ['n.example', 443], 'test_node_latency', {address: 'n.example', port: 443},
    {success: true, latency: 42}, 'result'
  ],
  ['getExitIp', [10808], 'get_exit_ip', {localPort: 10808}, '203.0.113.9', null],
  [
    'updateTray', [texts], 'update_tray',
    {status: 's', toggle: 't', nodes: 'n', show: 'w', quit: 'q'}, null, null
  ],
  ['getMachineId', [], 'get_machine_id', {}, 'id-1', null],
  ['getHostname', [], 'get_hostname', {}, 'box', 'Desktop'],
  ['getVersion', [], 'get_version', {}, '1.0.13', 'unknown'],
  ['getPlatform', [], 'get_platform', {}, 'windows', 'unknown'],
  ['writeLog', ['line'], 'write_log', {line: 'line'}, null, undefined],
  ['quitApp', [], 'quit_app', {}, null, undefined],
  ['getApiBaseUrl', [], 'get_api_base_url', {}, 'https://a.example/api/v1', null],
  [
    'reportApiFailure', ['https://a'], 'report_api_failure', {url: 'https://a'}, undefined,
    undefined
  ],
  ['refreshRemoteEndpoints', [], 'refresh_remote_endpoints', {}, undefined, undefined],
];

// The answer the native side gives for a successful call of each row.
const nativeAnswer = (expected) =>
    expected?.latency ?? (expected?.success === true || expected === undefined ? null : expected);

describe('command wrappers', () => {
  it.each(wrappers)(
      '%s sends its arguments and answers on success', async (name, args, cmd, sent, success) => {
        const {calls} = installIpc({[cmd]: () => nativeAnswer(success)});
        vi.spyOn(console, 'error').mockImplementation(() => {});
        await expect(bridge[name](...args)).resolves.toEqual(success);
        expect(calls).toEqual([{cmd, args: sent}]);
      });

  it.each(wrappers)(
      '%s answers its failure value and never rejects',
      async (name, args, cmd, _sent, _ok, failure) => {
        installIpc({
          [cmd]: () => {
            throw '失败: 原因';
          }
        });
        vi.spyOn(console, 'error').mockImplementation(() => {});
        const expected = failure === 'result' ? {success: false, error: '失败: 原因'} : failure;
        await expect(bridge[name](...args)).resolves.toEqual(expected);
      });

  it('treats a missing entry point like a failing command', async () => {
    await expect(bridge.isVpnRunning()).resolves.toBe(false);
    await expect(bridge.stopXray()).resolves.toMatchObject({success: false});
    await expect(bridge.checkClientVersion()).rejects.toThrow();
  });

  it('passes the rejection of the three throwing wrappers on', async () => {
    installIpc({
      check_app_update: () => {
        throw '没有可用的更新端点';
      }
    });
    await expect(bridge.checkClientVersion()).rejects.toMatch('not found');
    await expect(bridge.checkAppUpdate()).rejects.toBe('没有可用的更新端点');
    await expect(bridge.installAppUpdate()).rejects.toMatch('not found');
  });

  it('writes the machine id failure to the console only', async () => {
    installIpc({
      get_machine_id: () => {
        throw 'no guid';
      }
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await bridge.getMachineId();
    expect(error).toHaveBeenCalledWith('获取机器ID失败:', 'no guid');
  });
});

describe('getXrayStats', () => {
  it.each([
    ['a JSON text', '{"upload":5,"download":7}', {upload: 5, download: 7}],
    ['an object instead of a text', {upload: 5, download: 7}, {upload: 0, download: 0}],
    ['a text that is not JSON', 'oops', {upload: 0, download: 0}],
    ['a JSON text that is no object', '12', {upload: 0, download: 0}],
  ])('parses %s', async (_case, answer, expected) => {
    installIpc({get_xray_stats: () => answer});
    await expect(bridge.getXrayStats()).resolves.toEqual(expected);
  });
});

describe('resolveXrayApiPort', () => {
  it.each([
    ['10085 free', true, 10090, 10085],
    ['10085 busy, 10090 found', false, 10090, 10090],
    ['10085 busy, 0 found', false, 0, 10085],
    ['10085 busy, search fails', false, new Error('没有找到可用端口'), 10085],
  ])('%s', async (_case, free, found, expected) => {
    installIpc({
      check_port_available: () => free,
      find_available_port: ({startPort}) => {
        expect(startPort).toBe(10086);
        if (found instanceof Error) throw found.message;
        return found;
      },
    });
    await expect(bridge.resolveXrayApiPort()).resolves.toBe(expected);
  });

  // Ports the document's own inbounds will hold are free now, and still no place for the API.
  it.each([
    {name: 'local ports 10084 and 10085', plan: [10084, 10085], taken: [], expected: 10086},
    {name: 'LAN sharing from 10082', plan: [10082, 10085, 10083, 10084], taken: [], expected: 10086},
    {name: 'another program on 10085, the plan on 10086', plan: [10086, 10087], taken: [10085], expected: 10088},
    {name: 'the search lands on a plan port', plan: [10087, 10088], taken: [10085, 10086], expected: 10089},
    {name: 'nothing found: the first port that is none of the plan', plan: [10085], taken: 'all', expected: 10086},
  ])('with the plan\'s ports: $name', async ({plan, taken, expected}) => {
    const free = (port) => taken !== 'all' && !taken.includes(port);
    installIpc({
      check_port_available: ({port}) => free(port),
      find_available_port: ({startPort}) => {
        for (let port = startPort; port <= 65535; port += 1) {
          if (free(port)) return port;
        }
        throw '没有找到可用端口';
      },
    });
    await expect(bridge.resolveXrayApiPort(plan)).resolves.toBe(expected);
  });
});

describe('shell facilities', () => {
  it('sends the facility commands with their argument objects', async () => {
    const {calls} = installIpc({
      'plugin:opener|open_url': () => null,
      'plugin:dialog|message': () => null,
      'plugin:dialog|ask': () => true,
      'plugin:autostart|is_enabled': () => false,
    });
    await bridge.openUrl('https://example.com');
    await bridge.messageDialog('m', 'Title');
    await expect(
        bridge.askDialog('q', {title: 'T', kind: 'warning', okLabel: 'Y', cancelLabel: 'N'}))
        .resolves.toBe(true);
    await expect(bridge.isAutostartEnabled()).resolves.toBe(false);
    expect(calls.map(({cmd, args}) => [cmd, JSON.parse(JSON.stringify(args))])).toEqual([
      ['plugin:opener|open_url', {url: 'https://example.com'}],
      ['plugin:dialog|message', {message: 'm', title: 'Title'}],
      [
        'plugin:dialog|ask',
        {message: 'q', title: 'T', kind: 'warning', yesButtonLabel: 'Y', noButtonLabel: 'N'}
      ],
      ['plugin:autostart|is_enabled', {}],
    ]);
  });

  it('rejects with the facility error', async () => {
    installIpc({
      'plugin:autostart|enable': () => {
        throw 'denied';
      }
    });
    await expect(bridge.enableAutostart()).rejects.toBe('denied');
  });

  it('listens for an event of any target', async () => {
    const {calls} = installIpc();
    const unlisten = await bridge.listen('tray://toggle-connection', () => {});
    expect(typeof unlisten).toBe('function');
    expect(calls).toEqual(
        [{cmd: 'listen', event: 'tray://toggle-connection', options: {target: {kind: 'Any'}}}]);
  });
});

describe('bounds', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['setProxy', ['127.0.0.1', 10808], 40_000, {success: false, error: ''}],
    ['isVpnRunning', [], 15_000, false],
    ['getMachineState', [], 15_000, null],
  ])('%s that never answers fails past its bound (%i ms), with an empty text', async (name, args, bound, failed) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    globalThis.__NORTWICK_IPC__ = {invoke: () => new Promise(() => {}), listen: async () => () => {}};
    let answer = 'pending';
    void bridge[name](...args).then((value) => {
      answer = value;
    });
    await vi.advanceTimersByTimeAsync(bound - 1);
    expect(answer).toBe('pending');
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toEqual(failed);
  });

  it('leaves a question to the user and the update\'s download unbounded', async () => {
    vi.useFakeTimers();
    globalThis.__NORTWICK_IPC__ = {invoke: () => new Promise(() => {}), listen: async () => () => {}};
    let settled = false;
    void bridge.askDialog('?').finally(() => {
      settled = true;
    });
    void bridge.installAppUpdate().finally(() => {
      settled = true;
    });
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(settled).toBe(false);
  });
});
