import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply, storeFacility} from '../../test/support/fakes.js';
import {api} from '../api/client.js';
import {forgetDetectedCountry} from '../api/geoip.js';
import {useAnnouncementStore} from '../stores/announcement.js';
import {useConnectionStore} from '../stores/connection.js';
import {useReleaseStore} from '../stores/release.js';
import {useServersStore} from '../stores/servers.js';
import {useUserStore} from '../stores/user.js';

import {stopMachineWatch} from '../connect/machineWatch.js';

import {bootApp} from './boot.js';

const BASE = 'https://a.example/api/v1';
let files;
let calls;
let native;
let fetch;
let order;

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  api.clearCachedBaseUrl();
  forgetDetectedCountry();
  files = new Map();
  order = [];
  native = {
    'plugin:autostart|is_enabled': () => false,
    get_machine_state: () => ({
      core: {running: true, startId: 3, localPort: 10808},
      proxy: {enable: false, host: '', port: 0},
      killSwitch: false,
      pending: 0,
      lastExit: null,
    }),
    refresh_remote_endpoints: () => null,
    get_api_base_url: () => BASE,
    check_client_version: () => ({status: 'up_to_date'}),
    write_log: () => null,
  };
  const table = {...storeFacility(files)};
  for (const cmd of Object.keys(native)) {
    table[cmd] = (args) => {
      order.push(cmd);
      return native[cmd](args);
    };
  }
  ({calls} = installIpc(table));
  fetch = vi.fn(async (url) => {
    const path = String(url).slice(BASE.length);
    order.push(path);
    if (path === '/client/geoip') return reply(200, {success: true, data: {country_code: 'de'}});
    if (path === '/user/profile') return reply(200, {success: true, data: {id: 9, email: 'p'}});
    if (path === '/membership/status') return reply(200, {success: true, data: {plan: 'pro'}});
    return reply(404, {});
  });
  vi.stubGlobal('fetch', fetch);
  for (const spy of ['log', 'info', 'error', 'warn']) {
    vi.spyOn(console, spy).mockImplementation(() => {});
  }
});
afterEach(() => {
  stopMachineWatch();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const signedIn = () => files.set('auth.bin', new Map([['access_token', 'a'], ['user_profile', {}]]));

describe('boot', () => {
  it('runs its steps in order and loads the signed-in user', async () => {
    signedIn();
    const loadNodes = vi.spyOn(useServersStore(), 'loadNodeConfig');
    const announcements = vi.spyOn(useAnnouncementStore(), 'fetchAnnouncements');
    const latency = vi.spyOn(useServersStore(), 'testAllNodeLatency');
    await bootApp();

    expect(order.filter((step) => step !== 'write_log')).toEqual([
      'plugin:autostart|is_enabled',
      'get_machine_state',
      'refresh_remote_endpoints',
      'check_client_version',
      'get_api_base_url',
      '/client/geoip',
      '/user/profile',
      '/membership/status',
      '/client/config?country_code=DE&client_version=unknown&lang=en',
    ]);
    // The proxy is not on the running core: the running core alone is no connection.
    expect(useConnectionStore()).toMatchObject({xrayStatus: 'running', status: 'disconnected', coreLocalPort: 10808});
    const user = useUserStore();
    expect(user.user).toEqual({id: 9, email: 'p'});
    expect(user.membership).toEqual({plan: 'pro'});
    expect(loadNodes).toHaveBeenCalledWith('Unknown');
    expect(announcements).toHaveBeenCalledWith('en');
    expect(latency).toHaveBeenCalled();
  });

  it('goes on past failing steps and skips the user data when a request fails', async () => {
    signedIn();
    native.get_machine_state = () => {
      throw 'no core';
    };
    native.refresh_remote_endpoints = () => {
      throw 'offline';
    };
    native.check_client_version = () => {
      throw 'Release policy unavailable';
    };
    fetch.mockImplementation(async (url) => {
      const path = String(url).slice(BASE.length);
      order.push(path);
      if (path === '/membership/status') throw new TypeError('Failed to fetch');
      return reply(200, {success: true, data: {country_code: 'de', id: 9}});
    });
    const loadNodes = vi.spyOn(useServersStore(), 'loadNodeConfig');
    await bootApp();
    expect(order).toContain('/client/geoip');
    expect(useReleaseStore().policy).toBeNull();
    expect(loadNodes).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('初始化用户信息失败:', expect.any(TypeError));
    expect(useUserStore().membership).toBeNull();
  });

  it('detects nothing when a region is chosen and loads no user without a session', async () => {
    localStorage.setItem('app_settings', JSON.stringify({countryCode: 'jp'}));
    await bootApp();
    expect(order).not.toContain('/client/geoip');
    expect(order).not.toContain('/user/profile');
    expect(useUserStore().authReady).toBe(true);
    expect(calls.some(({cmd}) => cmd === 'get_machine_state')).toBe(true);
    expect(calls.some(({cmd, event}) => cmd === 'listen' && event === 'machine://changed')).toBe(true);
  });
});
