// Sign-in, restore after a restart and sign-out of the real session store against the
// stand-in service, with the store file kept by a real nortwick-headless.

import {mkdirSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, describe, expect, it, vi} from 'vitest';

import {installPage} from '../support/fakes.js';
import {Headless} from '../support/headless.js';
import {StandInService} from '../support/service.js';

const program = process.env.NORTWICK_HEADLESS;

const ACCOUNT = {
  email: 'ada@example.com',
  password: 'correct horse',
  user: {id: 42, email: 'ada@example.com'},
  membership: {membership: {is_active: true}, traffic_used: 1, traffic_limit: 4},
  device: {device_id: 'device-7', id: 7, xray_uuid: 'uuid-7'},
};

// One load of the page: fresh stores and client, with the entry point of `headless`.
async function loadPage(headless, service) {
  vi.resetModules();
  installPage({platform: 'Linux x86_64'});
  vi.stubGlobal('fetch', service.fetch);
  globalThis.__NORTWICK_IPC__ = headless.entryPoint({get_api_base_url: () => service.base});
  setActivePinia(createPinia());
  const {useUserStore} = await import('../../src/stores/user.js');
  const api = await import('../../src/api/index.js');
  return {user: useUserStore(), ...api};
}

const tools = process.env.NORTWICK_FAKE_TOOLS_DIR;

describe.skipIf(!program)('session against the shell store facility', () => {
  let root;
  let service;
  let environment;
  const storeFile = () =>
      JSON.parse(readFileSync(join(root, 'data', 'com.tidemark.desktop', 'auth.bin'), 'utf8'));

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'nortwick-session-'));
    service = await StandInService.start();
    await service.control('account', ACCOUNT);
    // The stand-in root of machine-wide facilities, and the firewall stand-in first on PATH.
    mkdirSync(join(root, 'host'));
    environment = {
      PATH: tools ? `${tools}:${process.env.PATH}` : process.env.PATH,
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CONFIG_HOME: join(root, 'config'),
      NORTWICK_HOST_ROOT: join(root, 'host'),
    };
  }, 30_000);
  afterAll(async () => {
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
    await service?.stop();
    rmSync(root, {recursive: true, force: true});
  });

  it('signs in, restores the session after a restart and signs out', {timeout: 60_000},
     async () => {
       vi.spyOn(console, 'error').mockImplementation(() => {});
       vi.spyOn(console, 'log').mockImplementation(() => {});

       let headless = await Headless.start(program, environment);
       let page = await loadPage(headless, service);
       await page.user.restoreSession();
       expect(page.user.isLoggedIn).toBe(false);

       await expect(page.authApi.login(ACCOUNT.email, 'wrong')).rejects.toMatchObject({
         code: 'AUTH_INVALID_CREDENTIALS',
       });
       const signIn = await page.authApi.login(ACCOUNT.email, ACCOUNT.password);
       await page.user.setAuth(signIn.data);
       const {access_token: access, client_token: client} = signIn.data.tokens;

       const onDisk = storeFile();
       for (const key of ['access_token', 'refresh_token', 'client_token']) {
         expect(onDisk[key]).toMatch(/^nwp1:/);
       }
       expect(JSON.stringify(onDisk)).not.toContain(access);
       expect(JSON.stringify(onDisk)).not.toContain(client);
       expect(onDisk).toMatchObject(
           {device_id: 'device-7', device_db_id: '7', xray_uuid: 'uuid-7', user_profile: {id: 42}});
       expect(await headless.stop()).toBe(0);

       headless = await Headless.start(program, environment);
       page = await loadPage(headless, service);
       await page.user.restoreSession();
       expect(page.user).toMatchObject(
           {isLoggedIn: true, accessToken: access, clientToken: client, deviceDbId: '7'});
       await expect(page.userApi.getMembershipStatus()).resolves.toMatchObject({
         data: {traffic_limit: 4},
       });

       // A token the service no longer knows is refreshed once and the request sent again.
       await page.user.setAuth(
           {tokens: {access_token: 'revoked', refresh_token: signIn.data.tokens.refresh_token}});
       await expect(page.userApi.getProfile()).resolves.toMatchObject({data: {id: 42}});
       expect(page.user.accessToken).not.toBe('revoked');
       const paths = (await service.log()).map(({method, path}) => `${method} ${path}`);
       expect(paths.slice(-3)).toEqual([
         'GET /api/v1/user/profile', 'POST /api/v1/auth/refresh', 'GET /api/v1/user/profile'
       ]);

       const {useConnectionStore} = await import('../../src/stores/connection.js');
       await page.user.logout();
       expect(page.user.isLoggedIn).toBe(false);
       if (tools) expect(useConnectionStore().killSwitchActive).toBe(false);
       expect(Object.keys(storeFile()).sort()).toEqual(['device_db_id', 'device_id', 'xray_uuid']);
       expect(await headless.stop()).toBe(0);
     });
});
