import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage} from '../../test/support/fakes.js';
import {i18n} from '../i18n/index.js';

import {activateKillSwitch, applyKillSwitchIfEnabled, collectKillSwitchAllowIps, createOperationQueue, deactivateKillSwitch, sessionContextMatches, useConnectionStore,} from './connection.js';
import {useDebugStore} from './debug.js';
import {normalizeNode, useServersStore} from './servers.js';
import {useSettingsStore} from './settings.js';

/** A promise with its resolve and reject in hand. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return {promise, resolve, reject};
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let calls;
let native;
beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  native = {
    write_log: () => null,
    enable_kill_switch: () => null,
    disable_kill_switch: () => null,
  };
  ({calls} = installIpc(
       Object.fromEntries(Object.keys(native).map((cmd) => [cmd, (args) => native[cmd](args)]))));
  for (const method of ['log', 'info', 'warn', 'error'])
    vi.spyOn(console, method).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const commands = () => calls.map(({cmd}) => cmd).filter((cmd) => cmd !== 'write_log');

describe('operation queue', () => {
  it('run supersedes: a waiting operation is never called, a running one sees it is stale',
     async () => {
       const queue = createOperationQueue();
       const gate = deferred();
       const seen = [];
       const first = queue.run(async (isCurrent) => {
         seen.push('first');
         await gate.promise;
         seen.push(`first current: ${isCurrent()}`);
         return 'first';
       });
       await settle();
       const waiting = vi.fn();
       const second = queue.run(waiting);
       const third = queue.run(async (isCurrent) => {
         seen.push(`third current: ${isCurrent()}`);
         return 'third';
       });
       await settle();
       expect(seen).toEqual(['first']);

       gate.resolve();
       await expect(first).resolves.toBe('first');
       await expect(second).resolves.toBe(false);
       await expect(third).resolves.toBe('third');
       expect(waiting).not.toHaveBeenCalled();
       expect(seen).toEqual(['first', 'first current: false', 'third current: true']);
     });

  it('enqueue runs after what is under way without cancelling it; a later run or invalidate cancels it',
     async () => {
       const queue = createOperationQueue();
       const order = [];
       const connect = queue.run(async (isCurrent) => {
         await settle();
         order.push(`connect ${isCurrent()}`);
       });
       const repair = queue.enqueue(async (isCurrent) => order.push(`repair ${isCurrent()}`));
       await Promise.all([connect, repair]);
       expect(order).toEqual(['connect true', 'repair true']);

       const dropped = vi.fn();
       const cancelled = queue.enqueue(dropped);
       queue.run(async () => {});
       const alsoDropped = vi.fn();
       const invalidated = queue.enqueue(alsoDropped);
       queue.invalidate();
       await expect(cancelled).resolves.toBe(false);
       await expect(invalidated).resolves.toBe(false);
       expect(dropped).not.toHaveBeenCalled();
       expect(alsoDropped).not.toHaveBeenCalled();
     });

  it('a failing operation rejects its own promise and the next one still runs', async () => {
    const queue = createOperationQueue();
    const failing = queue.enqueue(async () => {
      throw new Error('start failed');
    });
    const next = queue.enqueue(async () => 'ran');
    await expect(failing).rejects.toThrow('start failed');
    await expect(next).resolves.toBe('ran');
  });

  it('a superseded connect that resumes after its command touches no state', async () => {
    const connection = useConnectionStore();
    const started = deferred();
    const connect = connection.runSessionOperation(async (isCurrent) => {
      connection.setXrayStarting();
      await started.promise;
      if (!isCurrent()) return 'stale';
      connection.setXrayRunning(5);
      connection.setConnected();
      return 'connected';
    });
    await settle();
    const disconnect = connection.runSessionOperation(async () => connection.setDisconnected());
    started.resolve();
    await expect(connect).resolves.toBe('stale');
    await disconnect;
    expect(connection).toMatchObject({
      status: 'disconnected',
      xrayStatus: 'starting',
      activeNodeId: null,
      connectedNodeId: null
    });
    expect(localStorage.getItem('activeNodeId')).toBeNull();
  });
});

const SESSION = {
  node: {id: 5, serverIp: '127.0.0.5'},
  relays: [],
  sample: {tag: 'sample'},
  user: {uuid: 'u', email: 'e'},
  youtube: null,
  context: '[1,42,7,"uuid-7",null,"DE"]',
};

describe('connection state', () => {
  it('raises sessionVersion for session operations, invalidation and a new record only', () => {
    const connection = useConnectionStore();
    const steps = [
      ['runSessionOperation', () => connection.runSessionOperation(async () => {}), 1],
      ['enqueueSessionOperation', () => connection.enqueueSessionOperation(async () => {}), 0],
      ['invalidateOperations', () => connection.invalidateOperations(), 1],
      ['setSession', () => connection.setSession(SESSION), 1],
      ['setXrayRunning with a record', () => connection.setXrayRunning(5, SESSION), 1],
      ['setXrayRunning without one', () => connection.setXrayRunning(5), 0],
      ['setConnected', () => connection.setConnected(), 0],
      ['setDisconnected', () => connection.setDisconnected(), 1],
      ['setXrayStopped', () => connection.setXrayStopped(), 1],
      ['restoreFromStorage', () => connection.restoreFromStorage(true), 0],
      ['clearState', () => connection.clearState(), 2],
    ];
    for (const [name, step, raise] of steps) {
      const before = connection.sessionVersion;
      step();
      expect({name, raised: connection.sessionVersion - before}).toEqual({name, raised: raise});
    }
  });

  it('writes the ids while they are set and only node, relays and context of the record', () => {
    vi.useFakeTimers({now: new Date('2026-03-01T10:00:00.250Z')});
    const connection = useConnectionStore();
    connection.setXrayRunning('auto', SESSION);
    connection.setConnected();
    expect(connection.connectedNodeId).toBe('auto');
    expect(JSON.parse(localStorage.getItem('running_session')))
        .toEqual({node: SESSION.node, relays: [], context: SESSION.context});
    expect(
        ['activeNodeId', 'connectedNodeId', 'connectedAt'].map((key) => localStorage.getItem(key)))
        .toEqual(['auto', 'auto', '2026-03-01T10:00:00.250Z']);

    connection.switchedToNode(9);
    expect(connection).toMatchObject({activeNodeId: 9, connectedNodeId: 9, isSwitching: false});
    expect(localStorage.getItem('connectedAt')).toBe('2026-03-01T10:00:00.250Z');

    connection.setDisconnected();
    expect(localStorage.getItem('connectedNodeId')).toBeNull();
    expect(localStorage.getItem('connectedAt')).toBeNull();
    expect(localStorage.getItem('activeNodeId')).toBe('9');
  });

  it('a stop while connecting or in error keeps the tunnel state but removes the ids', () => {
    const connection = useConnectionStore();
    for (const enter of [() => connection.setConnecting(), () => connection.setError()]) {
      connection.setXrayRunning(5, SESSION);
      connection.setConnected(5);
      enter();
      const status = connection.status;
      connection.setXrayStopped();
      expect(connection)
          .toMatchObject({status, connectedNodeId: 5, xrayStatus: 'stopped', session: null});
      expect(['activeNodeId', 'connectedNodeId', 'connectedAt', 'running_session'].map(
                 (key) => localStorage.getItem(key)))
          .toEqual([null, null, null, null]);
    }
  });
});

describe('restore', () => {
  it('with no core running, resets memory to stopped and disconnected and drops the record', () => {
    const connection = useConnectionStore();
    connection.setXrayRunning(5, SESSION);
    connection.setConnected(5);
    expect(connection.restoreFromStorage(false)).toBe(false);
    expect(connection).toMatchObject({
      status: 'disconnected',
      xrayStatus: 'stopped',
      activeNodeId: null,
      connectedNodeId: null,
      connectedAt: null,
      session: null,
      isConnected: false,
      isXrayRunning: false,
    });
    for (const key of ['activeNodeId', 'connectedNodeId', 'connectedAt', 'running_session']) {
      expect(localStorage.getItem(key)).toBeNull();
    }
  });

  it('with the core running, keeps the complete session of the same start', () => {
    const connection = useConnectionStore();
    connection.setXrayRunning(5, SESSION);
    connection.setConnected(5);
    const version = connection.sessionVersion;
    expect(connection.restoreFromStorage(true, true)).toBe(true);
    expect(connection.session).toEqual(SESSION);
    expect(connection.sessionVersion).toBe(version);
  });

  it.each([
    {
      name: 'after a reload, the stored record and ids',
      stored: {
        activeNodeId: '5',
        connectedNodeId: '5x',
        connectedAt: '2026-02-01T08:00:00.000Z',
        running_session: JSON.stringify({node: SESSION.node, relays: [], context: SESSION.context})
      },
      expected: {
        xrayStatus: 'running',
        activeNodeId: 5,
        status: 'connected',
        connectedNodeId: 5,
        connectedAt: new Date('2026-02-01T08:00:00.000Z'),
        session: {node: SESSION.node, relays: [], context: SESSION.context}
      },
      answer: true,
    },
    {
      name: '"auto", no connectedAt and a broken record',
      stored:
          {activeNodeId: 'auto', connectedNodeId: 'auto', connectedAt: '', running_session: '{'},
      expected: {
        activeNodeId: 'auto',
        connectedNodeId: 'auto',
        connectedAt: new Date('2026-03-01T10:00:00Z'),
        session: null
      },
      answer: true,
    },
    {
      name: 'a running core without a connection',
      stored: {activeNodeId: '7', connectedNodeId: '0'},
      expected:
          {xrayStatus: 'running', activeNodeId: 7, status: 'disconnected', connectedNodeId: null},
      answer: false,
    },
    {
      name: 'a stored connection whose system proxy is not ours',
      stored: {activeNodeId: '5', connectedNodeId: '5', connectedAt: '2026-02-01T08:00:00.000Z'},
      proxyOurs: false,
      expected: {xrayStatus: 'running', status: 'disconnected', connectedNodeId: null, connectedAt: null},
      answer: false,
      removed: ['connectedNodeId', 'connectedAt'],
    },
    {
      name: 'a restart whose proxy step failed: the error stays an error',
      stored: {activeNodeId: '5', connectedNodeId: '5'},
      status: 'error',
      proxyOurs: false,
      expected: {xrayStatus: 'running', status: 'error', connectedNodeId: null},
      answer: false,
    },
  ])('with the core running: $name', ({stored, status, proxyOurs = true, expected, answer, removed = []}) => {
    vi.useFakeTimers({now: new Date('2026-03-01T10:00:00Z')});
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const connection = useConnectionStore();
    if (status) connection.status = status;
    expect(connection.restoreFromStorage(true, proxyOurs)).toBe(answer);
    expect(connection).toMatchObject(expected);
    for (const key of removed) expect(localStorage.getItem(key)).toBeNull();
  });

  it('matches a kept context across page loads, whose session epochs start again at 0', () => {
    const key = (epoch, device = 7) => JSON.stringify([epoch, 42, device, 'uuid-7', null, 'DE']);
    expect(sessionContextMatches({context: key(3)}, key(0))).toBe(true);
    expect(sessionContextMatches({context: key(3)}, key(0, 8))).toBe(false);
    expect(sessionContextMatches(null, key(0))).toBe(false);
  });
});

describe('traffic baseline', () => {
  it('counts each byte once over two Home mounts of one core start, and anew after a start', () => {
    const connection = useConnectionStore();
    connection.setXrayRunning(5, SESSION);
    // First mount of Home: one beat.
    expect(connection.takeTrafficDelta({upload: 100, download: 400}))
        .toEqual({upload: 100, download: 400});
    // Home shown again: the baseline stays with the core start.
    expect(connection.takeTrafficDelta({upload: 0, download: 0})).toEqual({upload: 0, download: 0});
    expect(connection.takeTrafficDelta({upload: 150, download: 400}))
        .toEqual({upload: 50, download: 0});

    connection.setXrayRunning(6, SESSION);
    expect(connection.takeTrafficDelta({upload: 10, download: 5}))
        .toEqual({upload: 10, download: 5});
  });
});

describe('kill switch', () => {
  const node = (id, ip, extra = {}) =>
      normalizeNode({id, status: 'active', server_ip: ip, server_port: 1, ...extra});

  it.each([
    {
      name: 'a session with two relays sharing an address and a video outbound elsewhere',
      session: {
        node: {serverIp: '127.0.0.5'},
        relays: [{server_ip: '127.0.1.1'}, {server_ip: '127.0.1.1'}],
        youtube: {settings: {vnext: [{address: '127.0.0.9'}]}},
      },
      expected: ['127.0.1.1', '127.0.0.9'],
    },
    {
      name: 'a direct session',
      session: {node: {serverIp: '127.0.0.5'}, relays: [], youtube: null},
      expected: ['127.0.0.5'],
    },
    {
      name: 'no session, direct mode, "auto" selected',
      selected: 'auto',
      expected: ['127.0.0.1', '127.0.0.2'],
    },
    {
      name: 'no session, relay mode',
      relays: [{id: 1, server_ip: '127.0.1.1'}, {id: 2, server_ip: ''}],
      expected: ['127.0.1.1', '127.0.0.2'],
    },
  ])('allows $name', ({session = null, selected = null, relays = null, expected}) => {
    const servers = useServersStore();
    servers.setMembershipInfo({node_selection_mode: 'free_select'});
    servers.setCnRelayServers(relays);
    servers.setNodes([node(1, '127.0.0.1'), node(2, '127.0.0.2', {youtube_adfree: true})]);
    if (selected) servers.selectNode(selected);
    expect(collectKillSwitchAllowIps(servers, session)).toEqual(expected);
  });

  const stores = () => ({
    serversStore: useServersStore(),
    settingsStore: useSettingsStore(),
    debugStore: useDebugStore(),
    t: i18n.global.t,
  });

  it('turns on for the running session and says which addresses pass', async () => {
    const connection = useConnectionStore();
    connection.setXrayRunning(5, SESSION);
    await expect(activateKillSwitch(stores())).resolves.toEqual({ok: true});
    expect(calls.find(({cmd}) => cmd === 'enable_kill_switch').args)
        .toEqual({proxyPort: 10808, nodeIps: ['127.0.0.5']});
    expect(useDebugStore().logs[0].message).toBe('Kill Switch 已激活，放行: 127.0.0.5');
    expect(connection.killSwitchActive).toBe(true);
  });

  it.each([
    ['no address to allow', null, undefined, 'errors.ksNoAllowIp', '', []],
    [
      'a failure without a text', SESSION, '', 'errors.ksActivateFailed', '', ['enable_kill_switch']
    ],
    [
      'a failure with a text', SESSION, 'netsh failed', 'errors.ksActivateFailed', ' (\u2068netsh failed\u2069)',
      ['enable_kill_switch']
    ],
  ])('answers %s as a message, not a throw', async (_name, session, error, key, suffix, sent) => {
    if (session) useConnectionStore().setXrayRunning(5, session);
    native.enable_kill_switch = () => {
      throw error;
    };
    await expect(activateKillSwitch(stores()))
        .resolves.toEqual({ok: false, error: `${i18n.global.t(key)}${suffix}`});
    expect(commands()).toEqual(sent);
    expect(useConnectionStore().killSwitchActive).toBe(false);
  });

  it('does nothing while the setting is off', async () => {
    useConnectionStore().setXrayRunning(5, SESSION);
    await expect(applyKillSwitchIfEnabled(stores())).resolves.toEqual({ok: true});
    expect(commands()).toEqual([]);
    useSettingsStore().settings.killSwitch = true;
    await applyKillSwitchIfEnabled(stores());
    expect(commands()).toEqual(['enable_kill_switch']);
  });

  it('never reads disconnected while a failed turn-off leaves the rules in place', async () => {
    const connection = useConnectionStore();
    connection.setXrayRunning(5, SESSION);
    await activateKillSwitch(stores());
    connection.setConnected(5);
    native.disable_kill_switch = () => {
      throw 'Kill Switch 规则删除失败';
    };
    await expect(deactivateKillSwitch(useDebugStore()))
        .resolves.toEqual({ok: false, error: 'Failed to turn off Kill Switch (\u2068Kill Switch 规则删除失败\u2069)'});
    connection.setDisconnected();
    expect(connection.status).toBe('error');
    expect(connection.isConnected).toBe(false);

    native.disable_kill_switch = () => null;
    await expect(deactivateKillSwitch(useDebugStore())).resolves.toEqual({ok: true});
    expect(connection.status).toBe('disconnected');
  });
});
