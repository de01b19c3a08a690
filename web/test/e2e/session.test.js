// Sign-in, restore after a restart and sign-out of the real session store against a loopback
// service, with the store file kept by a real nortwick-headless.

import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, describe, expect, it, vi} from 'vitest';

import {installPage} from '../support/fakes.js';
import {Headless} from '../support/headless.js';

const program = process.env.NORTWICK_HEADLESS;

const token = (label) => {
  const payload =
      Buffer.from(JSON.stringify({exp: Math.floor(Date.now() / 1000) + 3600, sub: label}))
          .toString('base64url');
  return `eyJhbGciOiJub25lIn0.${payload}.${label}`;
};
const ACCESS = token('access');
const REFRESH = token('refresh');

// The service: sign-in, profile and membership under /api/v1; it records what it was sent.
function startService() {
  const requests = [];
  const server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => {
      requests.push({
        method: request.method,
        url: request.url,
        auth: request.headers.authorization ?? null,
        body
      });
      const send = (status, value) => {
        response.writeHead(status, {'Content-Type': 'application/json'});
        response.end(JSON.stringify(value));
      };
      const signedIn = request.headers.authorization === `Bearer ${ACCESS}`;
      if (request.method === 'POST' && request.url === '/api/v1/auth/login') {
        const {email, password} = JSON.parse(body);
        if (email !== 'ada@example.com' || password !== 'correct horse') {
          return send(
              401, {success: false, error: {code: 'AUTH_INVALID_CREDENTIALS', message: 'bad'}});
        }
        return send(200, {
          success: true,
          data: {
            user: {id: 42, email},
            tokens: {access_token: ACCESS, refresh_token: REFRESH, client_token: 'client-secret'},
            device: {device_id: 'device-7', id: 7, xray_uuid: 'uuid-7'},
          },
        });
      }
      if (!signedIn) return send(401, {success: false, error: {code: 'AUTH_INVALID_TOKEN'}});
      if (request.url === '/api/v1/user/profile')
        return send(200, {success: true, data: {id: 42, email: 'ada@example.com'}});
      if (request.url === '/api/v1/membership/status') {
        return send(200, {
          success: true,
          data: {membership: {is_active: true}, traffic_used: 1, traffic_limit: 4}
        });
      }
      return send(404, {success: false});
    });
  });
  return new Promise(
      (resolve) => server.listen(
          0, '127.0.0.1',
          () => resolve(
              {server, requests, base: `http://127.0.0.1:${server.address().port}/api/v1`})));
}

// One load of the page: fresh stores and client, with the entry point of `headless`.
async function loadPage(headless, base) {
  vi.resetModules();
  installPage({platform: 'Linux x86_64'});
  globalThis.__NORTWICK_IPC__ = headless.entryPoint({get_api_base_url: () => base});
  setActivePinia(createPinia());
  const {useUserStore} = await import('../../src/stores/user.js');
  const api = await import('../../src/api/index.js');
  return {user: useUserStore(), ...api};
}

describe.skipIf(!program)('session against the shell store facility', () => {
  let root;
  let service;
  let environment;
  const storeFile = () =>
      JSON.parse(readFileSync(join(root, 'data', 'com.tidemark.desktop', 'auth.bin'), 'utf8'));

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'nortwick-session-'));
    service = await startService();
    environment = {
      PATH: process.env.PATH,
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CONFIG_HOME: join(root, 'config'),
      NORTWICK_HOST_ROOT: join(root, 'host'),
    };
  });
  afterAll(async () => {
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
    await new Promise((resolve) => service?.server.close(resolve));
    rmSync(root, {recursive: true, force: true});
  });

  it('signs in, restores the session after a restart and signs out', {timeout: 60_000},
     async () => {
       vi.spyOn(console, 'error').mockImplementation(() => {});
       vi.spyOn(console, 'log').mockImplementation(() => {});

       let headless = await Headless.start(program, environment);
       let page = await loadPage(headless, service.base);
       await page.user.restoreSession();
       expect(page.user.isLoggedIn).toBe(false);

       await expect(page.authApi.login('ada@example.com', 'wrong')).rejects.toMatchObject({
         code: 'AUTH_INVALID_CREDENTIALS'
       });
       const signIn = await page.authApi.login('ada@example.com', 'correct horse');
       await page.user.setAuth(signIn.data);
       const sent = JSON.parse(service.requests.at(-1).body);
       expect(sent).toMatchObject({email: 'ada@example.com', lang: 'en', device_type: 'linux'});
       expect(sent.device_id)
           .toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);

       const onDisk = storeFile();
       for (const key of ['access_token', 'refresh_token', 'client_token']) {
         expect(onDisk[key]).toMatch(/^nwp1:/);
       }
       expect(JSON.stringify(onDisk)).not.toContain(ACCESS);
       expect(JSON.stringify(onDisk)).not.toContain('client-secret');
       expect(onDisk).toMatchObject(
           {device_id: 'device-7', device_db_id: '7', xray_uuid: 'uuid-7', user_profile: {id: 42}});
       expect(await headless.stop()).toBe(0);

       headless = await Headless.start(program, environment);
       page = await loadPage(headless, service.base);
       await page.user.restoreSession();
       expect(page.user).toMatchObject(
           {isLoggedIn: true, accessToken: ACCESS, clientToken: 'client-secret', deviceDbId: '7'});
       await expect(page.userApi.getMembershipStatus()).resolves.toMatchObject({
         data: {traffic_limit: 4}
       });
       expect(service.requests.at(-1).auth).toBe(`Bearer ${ACCESS}`);

       await page.user.logout();
       expect(page.user.isLoggedIn).toBe(false);
       const afterSignOut = storeFile();
       expect(Object.keys(afterSignOut).sort()).toEqual(['device_db_id', 'device_id', 'xray_uuid']);
       expect(await headless.stop()).toBe(0);
     });
});
