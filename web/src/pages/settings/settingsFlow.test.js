import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {reply} from '../../../test/support/fakes.js';
import {serviceNode} from '../../../test/support/nodes.js';
import {configData, endPage, holdNodeConfig, ok, runCore, startSignedInPage, stubService} from '../../../test/support/settingsNative.js';
import {WEBSITE_ROOT} from '../../config/site.js';
import {i18n} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {useServersStore} from '../../stores/servers.js';
import {APP_SETTINGS_KEY, LAN_PASSWORD_KEY, SECRET_STORE_FILE, useSettingsStore} from '../../stores/settings.js';
import {localStore} from '../../utils/storage.js';

import {LAN_PASSWORD_ALPHABET, sharedPorts} from './display.js';
import {createSettingsFlow} from './settingsFlow.js';

const en = (key, values) => i18n.global.t(key, values ?? {});

let native;
let settings;
let flow;

beforeEach(async () => {
  ({native} = await startSignedInPage());
  stubService();
  settings = useSettingsStore();
  await settings.loadSettings();
  holdNodeConfig(configData([serviceNode(1)]));
  flow =
      createSettingsFlow({router: {currentRoute: {value: {name: 'settings'}}, replace: vi.fn()}});
  native.calls.length = 0;
});
afterEach(() => {
  flow.end();
  endPage();
});

// What moved the core, the proxy or the firewall, in order.
const CORE_COMMANDS = new Set([
  'stop_xray', 'stop_vpn', 'start_xray', 'start_vpn', 'set_proxy', 'enable_kill_switch',
  'disable_kill_switch'
]);
const coreSteps = () =>
    native.calls.filter(({cmd}) => CORE_COMMANDS.has(cmd)).map(({cmd, args}) => {
      if (cmd === 'start_xray' || cmd === 'start_vpn') return `${cmd} ${args.localPort}`;
      if (cmd === 'set_proxy') return `${cmd} ${args.host}:${args.port}`;
      return cmd;
    });
const logLines = () =>
    useDebugStore().logs.map(({level, message}) => `${level} ${message}`).reverse();
const inboundsOf = (config) =>
    config.inbounds.map(({tag, listen, port}) => `${tag}@${listen}:${port}`);

describe('local port', () => {
  it('restarts a connected core on the new port and moves the system proxy after it', async () => {
    const connection = runCore(native);
    await flow.changeLocalPort('10900');

    expect(settings.settings.localPort).toBe(10900);
    expect(coreSteps()).toEqual(['stop_xray', 'start_xray 10900', 'set_proxy 127.0.0.1:10900']);
    expect(inboundsOf(native.core.config)).toEqual([
      'socks@127.0.0.1:10900', 'http@127.0.0.1:10901', 'api@127.0.0.1:10085'
    ]);
    expect(connection.status).toBe('connected');
    expect(connection.xrayStatus).toBe('running');
    expect(connection.activeNodeId).toBe(1);
    expect(flow.state).toMatchObject({portError: '', portApplying: false, portText: '10900'});
    expect(logLines()).toEqual(expect.arrayContaining([
      'info 端口已更改为 10900',
      'info 正在应用新端口配置...',
      'info xray 已使用新端口 10900 重新启动',
      'info 系统代理已更新',
    ]));
  });

  it.each([
    ['80'],
    ['65536'],
    ['abc'],
    [''],
  ])('refuses %j without a command', async (text) => {
    await flow.changeLocalPort(text);
    expect(flow.state.portError).toBe(en('settings.invalidPort'));
    expect(native.calls).toEqual([]);
    expect(settings.settings.localPort).toBe(10808);
  });

  it('does nothing for the port in force', async () => {
    runCore(native);
    await flow.changeLocalPort('10808');
    expect(native.calls).toEqual([]);
    expect(flow.state.portError).toBe('');
  });

  it.each([
    ['the port itself', 10900],
    ['the HTTP inbound beside it', 10901],
  ])('a taken port (%s) is shown and nothing restarts', async (_what, busy) => {
    runCore(native);
    native.taken.add(busy);
    flow.state.portText = '10900';
    await flow.changeLocalPort('10900');

    expect(flow.state.portError).toBe(en('settings.portOccupied', {port: busy}));
    expect(flow.state.portText).toBe('10808');
    expect(settings.settings.localPort).toBe(10808);
    expect(coreSteps()).toEqual([]);
    expect(logLines()).toContain(`warn 端口 ${busy} 被占用`);
  });

  it('counts the ports of its own running core as free', async () => {
    runCore(native);  // holds 10808 and 10809
    await flow.changeLocalPort('10807');
    expect(flow.state.portError).toBe('');
    expect(coreSteps()).toEqual(['stop_xray', 'start_xray 10807', 'set_proxy 127.0.0.1:10807']);
  });

  it('only saves the port while no core runs', async () => {
    await flow.changeLocalPort('10900');
    expect(settings.settings.localPort).toBe(10900);
    expect(coreSteps()).toEqual([]);
  });

  it.each([
    {
      what: 'the proxy cannot be moved',
      fail: 'set_proxy',
      steps: ['stop_xray', 'start_xray 10900', 'set_proxy 127.0.0.1:10900'],
      xrayStatus: 'running',
      line: 'warn 系统代理更新失败',
    },
    {
      what: 'the core does not start again',
      fail: 'start_xray',
      steps: ['stop_xray', 'start_xray 10900'],
      xrayStatus: 'stopped',
      line: 'error 重新启动 xray 失败',
    },
  ])('when $what the connection shows disconnected', async ({fail, steps, xrayStatus, line}) => {
    const connection = runCore(native);
    native.handlers[fail] = () => {
      throw 'refused';
    };
    await flow.changeLocalPort('10900');
    expect(coreSteps()).toEqual(steps);
    expect(connection.status).toBe('disconnected');
    expect(connection.xrayStatus).toBe(xrayStatus);
    expect(logLines()).toContain(line);
    expect(flow.state.portError).toBe('');
  });
});

// A local port whose plan passes 65535 is refused before anything is saved, whether or not a
// node list is there to build a document from.
describe('a plan past 65535', () => {
  const LAN_ON = {enabled: true, bindAddress: '', username: 'share', password: 'secret'};
  it.each([
    {name: '65535', text: '65535', nodes: true},
    {name: '65535 before any node list', text: '65535', nodes: false},
    {name: '65534 with sharing', text: '65534', lanShare: LAN_ON, nodes: true},
    {name: '65533 with sharing before any node list', text: '65533', lanShare: LAN_ON, nodes: false},
  ])('local port $name is refused as invalid', async ({text, lanShare, nodes}) => {
    if (!nodes) useServersStore().clearState();
    if (lanShare) await settings.updateSettings({lanShare});
    native.calls.length = 0;
    await flow.changeLocalPort(text);
    expect(flow.state.portError).toBe(en('settings.invalidPort'));
    expect(settings.settings.localPort).toBe(10808);
    expect(native.calls.filter(({cmd}) => cmd === 'check_port_available')).toEqual([]);
  });

  it('sharing switched on at local port 65534 is refused as invalid and not saved', async () => {
    await settings.updateSettings({localPort: 65534});
    await flow.updateLanShare({...LAN_ON});
    expect(flow.state.sharingError).toBe(en('settings.invalidPort'));
    expect(settings.settings.lanShare.enabled).toBe(false);
  });
});

describe('LAN sharing', () => {
  it('turned on with a running core: a generated password, the core restarted with the shared inbounds on the shown ports',
     async () => {
       const connection = runCore(native);
       await flow.updateLanShare({enabled: true});

       const {password} = settings.settings.lanShare;
       expect(password).toHaveLength(16);
       expect([...password].every((char) => LAN_PASSWORD_ALPHABET.includes(char))).toBe(true);
       expect(coreSteps()).toEqual(['stop_xray', 'start_xray 10808']);
       const shown = sharedPorts(settings.settings.localPort);
       expect(shown).toEqual({socks: 10809, http: 10810});
       expect(inboundsOf(native.core.config)).toEqual([
         'socks@127.0.0.1:10808',
         'http@127.0.0.1:10811',
         `socks-lan@0.0.0.0:${shown.socks}`,
         `http-lan@0.0.0.0:${shown.http}`,
         'api@127.0.0.1:10085',
       ]);
       const lan = native.core.config.inbounds.find(({tag}) => tag === 'socks-lan');
       expect(lan.settings.accounts).toEqual([{user: 'tidemark', pass: password}]);
       expect(connection.status).toBe('connected');
       expect(logLines()).toEqual(expect.arrayContaining([
         'info 局域网共享设置已更新: enabled=true bind=0.0.0.0',
         'info 局域网共享设置已应用',
       ]));
     });

  it('keeps the password in the protected store, never in local storage', async () => {
    await flow.updateLanShare({enabled: true});
    await settings.flushSecrets();
    const {password} = settings.settings.lanShare;
    expect(localStore.get(APP_SETTINGS_KEY)).not.toContain(password);
    expect(JSON.parse(localStore.get(APP_SETTINGS_KEY)).lanShare.password).toBeUndefined();
    expect(native.files.get(SECRET_STORE_FILE).get(LAN_PASSWORD_KEY)).toBe(password);
  });

  it('a cleared password is replaced at once', async () => {
    await flow.updateLanShare({enabled: true});
    const first = settings.settings.lanShare.password;
    await flow.updateLanShare({password: '   '});
    expect(settings.settings.lanShare.password).toHaveLength(16);
    expect(settings.settings.lanShare.password).not.toBe(first);
  });

  it('a shared port held by another program is shown and nothing restarts', async () => {
    runCore(native);
    native.taken.add(10810);
    await flow.updateLanShare({enabled: true});
    expect(flow.state.sharingError).toBe(en('settings.portOccupied', {port: 10810}));
    expect(settings.settings.lanShare.enabled).toBe(false);
    expect(coreSteps()).toEqual([]);
  });
});

describe('copying the LAN password', () => {
  function pageWith({clipboard, copyCommand}) {
    const body = {
      children: [],
      appendChild(node) { this.children.push(node); },
      removeChild(node) { this.children = this.children.filter((n) => n !== node); }
    };
    const copied = [];
    const document = {
      body,
      createElement: () => ({style: {}, setAttribute() {}, select() { this.selected = true; }}),
      execCommand: (name) => {
        copied.push(body.children.map((area) => area.selected && area.value));
        return name === 'copy' && copyCommand;
      },
    };
    return {page: {crypto: globalThis.crypto, document, navigator: {clipboard}}, copied, body};
  }

  it.each([
    ['the clipboard', {clipboard: {writeText: async () => {}}, copyCommand: false}, true, []],
    [
      'a hidden text area', {
        clipboard: {
          writeText: async () => {
            throw new Error('denied');
          }
        },
        copyCommand: true
      },
      true, [['secret']]
    ],
    [
      'neither', {
        clipboard: {
          writeText: async () => {
            throw new Error('denied');
          }
        },
        copyCommand: false
      },
      false, [['secret']]
    ],
  ])('through %s', async (_way, ways, shown, areas) => {
    vi.useFakeTimers();
    const {page, body, copied} = pageWith(ways);
    const copier = createSettingsFlow({page});
    await settings.updateSettings({lanShare: {...settings.settings.lanShare, password: 'secret'}});
    await copier.copyLanPassword();
    expect(copier.state.passwordCopied).toBe(shown);
    expect(copied).toEqual(areas);
    expect(body.children).toEqual([]);
    vi.advanceTimersByTime(1_500);
    expect(copier.state.passwordCopied).toBe(false);
    copier.end();
  });
});

describe('kill switch', () => {
  const dialogs = () => native.named('plugin:dialog|message').map(({args}) => args.message);

  it('turned on while disconnected only changes the setting', async () => {
    await flow.toggleKillSwitch();
    expect(settings.settings.killSwitch).toBe(true);
    expect(coreSteps()).toEqual([]);
  });

  it('turned on while connected allows the node and turns on at once', async () => {
    runCore(native);
    await flow.toggleKillSwitch();
    expect(native.named('enable_kill_switch').map(({args}) => args)).toEqual([
      {proxyPort: 10808, nodeIps: ['127.0.0.1']}
    ]);
    expect(settings.settings.killSwitch).toBe(true);
    expect(useConnectionStore().killSwitchActive).toBe(true);
  });

  it('that cannot be turned on shows why and stays off', async () => {
    runCore(native);
    native.handlers.enable_kill_switch = () => {
      throw '需要管理员权限';
    };
    await flow.toggleKillSwitch();
    expect(settings.settings.killSwitch).toBe(false);
    await vi.waitFor(
        () => expect(dialogs()).toEqual([`${en('errors.ksActivateFailed')} (\u2068需要管理员权限\u2069)`]));
  });

  it('turned off while connected removes the rules', async () => {
    runCore(native);
    await flow.toggleKillSwitch();
    await flow.toggleKillSwitch();
    expect(coreSteps()).toEqual(['enable_kill_switch', 'disable_kill_switch']);
    expect(settings.settings.killSwitch).toBe(false);
    expect(useConnectionStore().killSwitchActive).toBe(false);
  });

  it('whose removal fails stays on and shows the error', async () => {
    const connection = runCore(native);
    await flow.toggleKillSwitch();
    native.handlers.disable_kill_switch = () => {
      throw 'Kill Switch 规则删除失败';
    };
    await flow.toggleKillSwitch();
    expect(settings.settings.killSwitch).toBe(true);
    expect(connection.killSwitchActive).toBe(true);
    await vi.waitFor(() => expect(dialogs()).toEqual(['Failed to turn off Kill Switch (\u2068Kill Switch 规则删除失败\u2069)']));
  });

  it('turned off after a disconnect that left the rules in place removes them', async () => {
    const connection = useConnectionStore();
    await settings.updateSettings({killSwitch: true});
    connection.setKillSwitchActive(true);
    await flow.toggleKillSwitch();
    expect(coreSteps()).toEqual(['disable_kill_switch']);
    expect(connection.killSwitchActive).toBe(false);
  });

  it('ignores a click while a toggle runs', async () => {
    runCore(native);
    let release;
    native.handlers.enable_kill_switch = () => new Promise((resolve) => {
      release = () => resolve(null);
    });
    const first = flow.toggleKillSwitch();
    await flow.toggleKillSwitch();
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    release();
    await first;
    expect(native.named('enable_kill_switch')).toHaveLength(1);
    expect(settings.settings.killSwitch).toBe(true);
  });
});

describe('changes in quick succession', () => {
  it('a port change and a sharing change restart the core one after the other', async () => {
    runCore(native);
    const starts = [];
    const start = native.handlers.start_xray;
    native.handlers.start_xray = (args) => new Promise((resolve) => {
      starts.push(() => resolve(start(args)));
    });
    const port = flow.changeLocalPort('10900');
    const sharing = flow.updateLanShare({enabled: true});
    await vi.waitFor(() => expect(starts).toHaveLength(1));
    expect(coreSteps()).toEqual(['stop_xray', 'start_xray 10900']);
    starts[0]();
    await vi.waitFor(() => expect(starts).toHaveLength(2));
    starts[1]();
    await Promise.all([port, sharing]);

    expect(coreSteps()).toEqual([
      'stop_xray',
      'start_xray 10900',
      'set_proxy 127.0.0.1:10900',
      'stop_xray',
      'start_xray 10900',
    ]);
    expect(inboundsOf(native.core.config)).toContain('socks-lan@0.0.0.0:10901');
    expect(useConnectionStore().status).toBe('connected');
  });

  it('waits behind a running connection step and cancels nothing', async () => {
    const connection = runCore(native);
    let finish;
    let stillCurrent = null;
    const running = connection.runSessionOperation(async (isCurrent) => {
      await new Promise((resolve) => {
        finish = resolve;
      });
      stillCurrent = isCurrent();
    });
    const toggle = flow.toggleKillSwitch();
    await vi.waitFor(() => expect(finish).toBeTypeOf('function'));
    expect(native.named('enable_kill_switch')).toHaveLength(0);
    finish();
    await Promise.all([running, toggle]);
    expect(stillCurrent).toBe(true);
    expect(native.named('enable_kill_switch')).toHaveLength(1);
  });

  it('a restart overtaken while the core is down stops there and says the core is stopped',
     async () => {
       const connection = runCore(native);
       let stopped;
       const stop = native.handlers.stop_xray;
       native.handlers.stop_xray = (args) => new Promise((resolve) => {
         stopped = () => resolve(stop(args));
       });
       const change = flow.changeLocalPort('10900');
       await vi.waitFor(() => expect(stopped).toBeTypeOf('function'));
       const disconnect = connection.runSessionOperation(async () => connection.setDisconnected());
       stopped();
       await Promise.all([change, disconnect]);
       expect(coreSteps()).toEqual(['stop_xray']);
       expect(connection.xrayStatus).toBe('stopped');
       expect(connection.status).toBe('disconnected');
       expect(settings.settings.localPort).toBe(10900);
     });

  it('a change overtaken by a sign-out before its turn is saved, and the core left alone',
     async () => {
       const connection = runCore(native);
       let finish;
       const running = connection.runSessionOperation(() => new Promise((resolve) => {
                                                        finish = resolve;
                                                      }));
       await vi.waitFor(() => expect(finish).toBeTypeOf('function'));
       const change = flow.changeLocalPort('10900');
       connection.clearState();
       finish();
       await Promise.all([running, change]);
       expect(settings.settings.localPort).toBe(10900);
       expect(coreSteps()).toEqual([]);
       expect(connection.xrayStatus).toBe('stopped');
     });
});

describe('account and support', () => {
  const opened = () => native.named('plugin:opener|open_url').map(({args}) => args.url);

  it('signs out after a yes and shows the login page', async () => {
    const router = {currentRoute: {value: {name: 'settings'}}, replace: vi.fn(async () => {})};
    const page = createSettingsFlow({router});
    await page.confirmLogout();
    const [question] = native.named('plugin:dialog|ask');
    expect(question.args)
        .toMatchObject({message: en('settings.logoutConfirm'), title: 'Tidemark', kind: 'warning'});
    expect(router.replace).toHaveBeenCalledWith('/login');
    expect(native.named('stop_xray')).toHaveLength(1);
  });

  it('a no keeps the session', async () => {
    native.handlers['plugin:dialog|ask'] = () => false;
    await flow.confirmLogout();
    expect(native.named('stop_xray')).toHaveLength(0);
  });

  it.each([
    [
      'opens the signed-in page', ok({url: 'https://web.example/dashboard?t=1'}),
      ['https://web.example/dashboard?t=1'], null
    ],
    ['falls back to the website', ok({}), [WEBSITE_ROOT], 'error 打开在线客服失败'],
  ])('support %s', async (_what, answer, urls, line) => {
    stubService({'/auth/web-login-token': () => answer});
    await flow.openSupportPage();
    expect(opened()).toEqual(urls);
    if (line) expect(logLines()).toContain(line);
  });

  it('offers only the languages the service lists, and all when it cannot say', async () => {
    stubService({'/settings/languages': () => ok(['en', 'ja'])});
    await flow.loadSupportedLanguages();
    expect(flow.state.supportedLanguages).toEqual(new Set(['en', 'ja']));
    const other = createSettingsFlow();
    stubService({'/settings/languages': () => reply(500, {})});
    await other.loadSupportedLanguages();
    expect(other.state.supportedLanguages).toBeNull();
  });
});
