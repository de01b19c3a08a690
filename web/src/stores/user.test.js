import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply, storeFacility, tokenExpiringAt} from '../../test/support/fakes.js';
import {api} from '../api/client.js';

import {sessionContextMatches, useConnectionStore} from './connection.js';
import {configContextKey} from './servers.js';
import {useUserStore} from './user.js';

const signIn = (overrides = {}) => ({
  user: {id: 1, email: 'a@example.com'},
  tokens: {access_token: 'access-1', refresh_token: 'refresh-1', client_token: 'client-1'},
  device: {device_id: 'dev-1', id: 17, xray_uuid: 'uuid-1'},
  ...overrides,
});

let files;
let calls;
let native;
beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  api.clearCachedBaseUrl();
  files = new Map();
  native = {
    clear_proxy: () => null,
    stop_xray: () => null,
    disable_kill_switch: () => null,
    write_log: () => null
  };
  ({calls} = installIpc({...storeFacility(files), ...wrap(native)}));
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

// Lets a test swap a command's behaviour after the entry point is installed.
function wrap(table) {
  return Object.fromEntries(Object.keys(table).map((cmd) => [cmd, (args) => native[cmd](args)]));
}

const saved = () => Object.fromEntries(files.get('auth.bin') ?? []);

describe('sign-in replies', () => {
  it('takes a sign-in into memory and the store file and begins a new epoch', async () => {
    const user = useUserStore();
    await user.setAuth(signIn({trial_granted: false}));
    expect(user.sessionEpoch).toBe(1);
    expect(user.isLoggedIn).toBe(true);
    expect(user.authReady).toBe(true);
    expect(saved()).toEqual({
      access_token: 'access-1',
      refresh_token: 'refresh-1',
      client_token: 'client-1',
      device_id: 'dev-1',
      device_db_id: '17',
      xray_uuid: 'uuid-1',
      user_profile: {id: 1, email: 'a@example.com'},
    });
    expect(localStorage.getItem('nw-auth')).toBe('1');
    expect(sessionStorage.getItem('trial_denied')).toBe('1');
  });

  it('keeps the client token through a refresh and drops it on a sign-in without one', async () => {
    const user = useUserStore();
    await user.setAuth(signIn());
    await user.setAuth({tokens: {access_token: 'access-2', refresh_token: 'refresh-2'}});
    expect(user.sessionEpoch).toBe(1);
    expect(user.clientToken).toBe('client-1');
    expect(saved().client_token).toBe('client-1');

    await user.setAuth(signIn(
        {tokens: {access_token: 'a3', refresh_token: 'r3'}, device: {device_id: 'dev-1', id: 17}}));
    expect(user.sessionEpoch).toBe(2);
    expect(user.clientToken).toBeNull();
    expect(user.xrayUuid).toBeNull();
    expect(saved()).not.toHaveProperty('client_token');
    expect(saved().xray_uuid).toBe('uuid-1');
  });

  it.each([
    ['no refresh token', {tokens: {access_token: 'access-1'}}, {refreshToken: null}],
    [
      'no device id', {device: {id: 17, xray_uuid: 'uuid-1'}},
      {deviceId: null, deviceDbId: '17', xrayUuid: 'uuid-1', refreshToken: 'refresh-1'}
    ],
    [
      'no device id nor refresh token', {tokens: {access_token: 'access-1'}, device: {}},
      {refreshToken: null, deviceId: null}
    ],
  ])('keeps a sign-in with %s across a restart', async (_case, overrides, expected) => {
    files.set('auth.bin', new Map([['refresh_token', 'refresh-of-an-older-session']]));
    await useUserStore().setAuth(signIn(overrides));

    setActivePinia(createPinia());
    const restarted = useUserStore();
    await restarted.restoreSession();
    expect(restarted).toMatchObject({
      isLoggedIn: true,
      accessToken: 'access-1',
      ...expected,
    });
    expect(restarted.user).toEqual({id: 1, email: 'a@example.com'});
  });

  it('keeps the configuration a running core was built under the session\'s across a reload', async () => {
    await useUserStore().setAuth(signIn());
    const before = configContextKey();

    setActivePinia(createPinia());
    await useUserStore().restoreSession();
    expect(sessionContextMatches({context: before}, configContextKey())).toBe(true);
  });

  it('keeps the session in memory when the store file cannot be loaded', async () => {
    globalThis.__NORTWICK_IPC__.invoke.mockImplementationOnce(async () => {
      throw 'store unavailable';
    });
    const user = useUserStore();
    await user.setAuth(signIn());
    expect(user.accessToken).toBe('access-1');
    expect(console.error).toHaveBeenCalledWith('[setAuth] 持久化存储失败:', 'store unavailable');
    await user.setAuth({tokens: {access_token: 'access-2', refresh_token: 'refresh-2'}});
    expect(saved().access_token).toBe('access-2');
  });
});

describe('sign-out', () => {
  it('drops a queued write of the session it ends and keeps the device record', async () => {
    const user = useUserStore();
    await user.setAuth(signIn());
    const write = user.setAuth({tokens: {access_token: 'late', refresh_token: 'late'}});
    const first = user.logout();
    const second = user.logout();
    expect(user.isLoggedIn).toBe(false);
    expect(user.sessionEpoch).toBe(2);
    await Promise.all([write, first, second]);

    expect(user.sessionEpoch).toBe(2);
    expect(saved()).toEqual({device_id: 'dev-1', device_db_id: '17', xray_uuid: 'uuid-1'});
    expect(calls.map(({cmd}) => cmd).filter((cmd) => !cmd.startsWith('plugin:'))).toEqual([
      'clear_proxy', 'stop_xray', 'disable_kill_switch'
    ]);
    expect(localStorage.getItem('nw-auth')).toBeNull();
    expect(user.deviceId).toBe('dev-1');
  });

  it('runs every teardown step when one fails, and reports a proxy and a kill switch it could not undo',
     async () => {
       native.clear_proxy = () => {
         throw '等待代理所有权锁失败: timeout';
       };
       native.disable_kill_switch = () => {
         throw 'Kill Switch 规则删除失败';
       };
       const user = useUserStore();
       await user.setAuth(signIn());
       await user.logout();
       expect(calls.map(({cmd}) => cmd)).toContain('stop_xray');
       const connection = useConnectionStore();
       expect(connection).toMatchObject({killSwitchActive: true, proxyReleaseOwed: true, status: 'error'});
       const lines = calls.filter(({cmd}) => cmd === 'write_log').map(({args}) => args.line);
       expect(lines).toEqual([
         expect.stringMatching(/\[ERROR\] \[logout\] 释放系统代理失败 等待代理所有权锁失败: timeout$/),
         expect.stringMatching(/\[ERROR\] \[logout\] 关闭 Kill Switch 失败 Kill Switch 规则删除失败$/),
       ]);
     });
});

describe('start-up restore', () => {
  it('loads the file and checks the token once, however often it is asked', async () => {
    files.set(
        'auth.bin',
        new Map([['access_token', 'plain-old'], ['refresh_token', 'r'], ['device_db_id', '17']]));
    const user = useUserStore();
    await Promise.all([user.restoreSession(), user.restoreSession()]);
    await user.restoreSession();
    expect(calls.filter(({cmd}) => cmd === 'plugin:store|get')).toHaveLength(7);
    expect(user).toMatchObject(
        {accessToken: 'plain-old', deviceDbId: '17', authReady: true, isLoggedIn: true});
    expect(localStorage.getItem('nw-auth')).toBe('1');
  });

  it('ends a restored session whose token is expiring and that has no refresh token', async () => {
    const soon = Math.floor(Date.now() / 1000) + 10;
    files.set('auth.bin', new Map([['access_token', tokenExpiringAt(soon)]]));
    const fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    const user = useUserStore();
    await user.restoreSession();
    expect(user.authReady).toBe(true);
    expect(user.isLoggedIn).toBe(false);
    expect(sessionStorage.getItem('logout_reason')).toBe('session_expired');
    expect(fetch).not.toHaveBeenCalled();
    await user.persistSessionWrite(user.sessionEpoch, async () => {});
    expect(saved()).toEqual({});
  });

  it('applies nothing read for a session that a sign-in replaced meanwhile', async () => {
    files.set('auth.bin', new Map([['access_token', 'stale']]));
    const user = useUserStore();
    const restoring = user.restoreSession();
    await user.setAuth(signIn());
    await restoring;
    expect(user.accessToken).toBe('access-1');
    expect(user.authReady).toBe(true);
  });
});

describe('derived values', () => {
  it.each([
    [null, 0],
    [{traffic_used: 5}, 0],
    [{traffic_used: 5, traffic_limit: 0}, 0],
    [{traffic_used: 512, traffic_limit: 1024}, 50],
    [{traffic_used: 1, traffic_limit: 3}, 33],
  ])('traffic percent of %j is %i', (membership, percent) => {
    const user = useUserStore();
    user.setMembership(membership);
    expect(user.trafficPercent).toBe(percent);
  });

  it('reads the nested profile of a record', async () => {
    const user = useUserStore();
    user.setUser({user: {id: 3, nickname: 'n'}});
    expect(user.profile).toEqual({id: 3, nickname: 'n'});
    await user.persistSessionWrite(user.sessionEpoch, async () => {});
    expect(saved().user_profile).toEqual({id: 3, nickname: 'n'});
  });
});
