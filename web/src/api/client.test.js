import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply, tokenExpiringAt} from '../../test/support/fakes.js';
import {useUserStore} from '../stores/user.js';

import {api} from './client.js';
import {takeLogoutReason} from './errors.js';
import {authApi, clientApi, deviceApi} from './groups.js';

const A = 'https://a.example/api/v1';
const B = 'https://b.example/api/v1';

let bases;  // what get_api_base_url answers next, one per call (the last one stays)
let reported;
let fetch;
let ipcCalls;

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  api.clearCachedBaseUrl();
  bases = [A];
  reported = [];
  ({calls: ipcCalls} = installIpc({
     get_api_base_url: () => (bases.length > 1 ? bases.shift() : bases[0]),
     report_api_failure: ({url}) => {
       reported.push(url);
       return null;
     },
     clear_proxy: () => null,
     stop_xray: () => null,
     disable_kill_switch: () => null,
     get_machine_id: () => 'machine-1',
     get_hostname: () => 'box',
   }));
  fetch = vi.fn();
  vi.stubGlobal('fetch', fetch);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

async function signedIn(access = 'access-1', refresh = 'refresh-1') {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({
    user: {id: 1},
    tokens: {access_token: access, refresh_token: refresh},
    device: {device_id: 'd', id: 1}
  });
  return user;
}

const refreshReply = (n) => reply(
    200,
    {success: true, data: {tokens: {access_token: `access-${n}`, refresh_token: `refresh-${n}`}}});
const sentTo = () => fetch.mock.calls.map(([url, init]) => `${init.method} ${url}`);

describe('request envelope', () => {
  it('answers the envelope of a 2xx reply with the bearer token', async () => {
    await signedIn();
    fetch.mockResolvedValue(reply(200, {success: true, data: {id: 1}}));
    await expect(api.get('/user/profile')).resolves.toEqual({success: true, data: {id: 1}});
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${A}/user/profile`);
    expect(init.headers)
        .toEqual({'Content-Type': 'application/json', Authorization: 'Bearer access-1'});
  });

  it.each([
    [
      'success false with a code', 200,
      {success: false, error: {code: 'NO_MEMBERSHIP', message: 'm'}},
      {code: 'NO_MEMBERSHIP', message: 'm'}
    ],
    [
      'success false without a code', 200, {success: false, message: 'top'},
      {code: 'BUSINESS_ERROR', message: 'top'}
    ],
    [
      'a coded error in data of a 400', 400, {data: {error: {code: 'X_CODE'}}},
      {code: 'X_CODE', message: 'Request failed', status: 400, retryable: false}
    ],
    [
      'a 404 without code', 404, {success: false},
      {code: 'HTTP_ERROR', status: 404, retryable: false}
    ],
  ])('raises %s', async (_case, status, body, expected) => {
    await signedIn();
    fetch.mockResolvedValue(reply(status, body));
    await expect(api.get('/client/devices')).rejects.toMatchObject(expected);
    expect(reported).toEqual([]);
  });

  // What the service writes as its message is shown only when it is a text worth showing.
  const LONG = 'x'.repeat(100_000);
  it.each([
    ['an object', {reason: 'x'}, 'Request failed'],
    ['a number', 42, 'Request failed'],
    ['an empty text', '', 'Request failed'],
    ['blanks only', '   ', 'Request failed'],
    ['a text with blanks around it', '  Plan expired  ', 'Plan expired'],
    ['100,000 characters', LONG, `${'x'.repeat(199)}…`],
  ])('a service message that is %s shows as expected', async (_case, message, shown) => {
    await signedIn();
    fetch.mockResolvedValueOnce(reply(200, {success: false, error: {code: 'X_CODE', message}}));
    await expect(api.get('/client/devices')).rejects.toMatchObject({code: 'X_CODE', message: shown});
    fetch.mockResolvedValueOnce(reply(400, {error: {code: 'X_CODE', message}}));
    await expect(api.get('/client/devices')).rejects.toMatchObject({code: 'X_CODE', message: shown});
  });

  it('a reply whose body cannot be read is a failed request and fails over', async () => {
    await signedIn();
    bases = [A, B];
    const broken = {status: 200, ok: true, text: async () => {
      throw new TypeError('Load failed');
    }};
    fetch.mockResolvedValueOnce(broken).mockResolvedValueOnce(broken);
    const error = await api.get('/client/devices').catch((caught) => caught);
    expect(error).toMatchObject({name: 'ApiError', code: 'HTTP_ERROR', message: 'Request failed', retryable: true});
    expect(reported).toEqual([A]);
  });

  it('sends to the relative path without a base and does not fail over', async () => {
    bases = [null];
    fetch.mockResolvedValue(reply(502, ''));
    await expect(authApi.sendCode('a@example.com', 'register'))
        .rejects.toMatchObject({code: 'HTTP_ERROR', retryable: true});
    expect(sentTo()).toEqual(['POST /api/v1/auth/send-code']);
    expect(reported).toEqual([]);
  });
});

describe('failover', () => {
  it.each([
    ['502 without code', reply(502, {success: false}), true],
    ['500 with an HTML page', reply(500, '<html>oops</html>'), true],
    ['an empty 200', reply(200, ''), true],
    ['a connection failure', new TypeError('fetch failed'), true],
    ['500 with JSON without code', reply(500, {success: false}), false],
    ['429', reply(429, {}), false],
    ['a coded 500', reply(500, {error: {code: 'INTERNAL_ERROR'}}), false],
  ])('%s', async (_case, first, failsOver) => {
    await signedIn();
    bases = [A, B];
    if (first instanceof Error)
      fetch.mockRejectedValueOnce(first);
    else
      fetch.mockResolvedValueOnce(first);
    fetch.mockResolvedValueOnce(reply(200, {success: true, data: 'from b'}));
    const outcome = api.get('/client/devices');
    if (failsOver) {
      await expect(outcome).resolves.toEqual({success: true, data: 'from b'});
      expect(reported).toEqual([A]);
      expect(sentTo()).toEqual([`GET ${A}/client/devices`, `GET ${B}/client/devices`]);
    } else {
      await expect(outcome).rejects.toBeTruthy();
      expect(reported).toEqual([]);
    }
  });

  it('raises the first error when the base stays the same or the second attempt fails too',
     async () => {
       await signedIn();
       fetch.mockResolvedValue(reply(503, ''));
       await expect(api.get('/client/devices'))
           .rejects.toMatchObject({code: 'HTTP_ERROR', status: 503});
       expect(fetch).toHaveBeenCalledTimes(1);

       api.clearCachedBaseUrl();
       bases = [A, B];
       fetch.mockReset();
       fetch.mockResolvedValueOnce(reply(503, '')).mockResolvedValueOnce(reply(404, ''));
       await expect(api.get('/client/devices')).rejects.toMatchObject({status: 503});
       expect(fetch).toHaveBeenCalledTimes(2);
     });
});

describe('token refresh', () => {
  it('shares one refresh among three requests that meet 401 at once', async () => {
    await signedIn();
    fetch.mockImplementation(async (url, init) => {
      if (url.endsWith('/auth/refresh')) {
        expect(JSON.parse(init.body)).toEqual({refresh_token: 'refresh-1'});
        expect(init.headers).toEqual({'Content-Type': 'application/json'});
        return refreshReply(2);
      }
      if (init.headers.Authorization === 'Bearer access-2')
        return reply(200, {success: true, data: url});
      return reply(401, {error: {code: 'AUTH_INVALID_TOKEN'}});
    });
    const paths = ['/client/devices', '/user/profile', '/membership/status'];
    const answers = await Promise.all(paths.map((path) => api.get(path)));
    expect(answers.map(({data}) => data)).toEqual(paths.map((path) => `${A}${path}`));
    expect(sentTo().filter((line) => line.endsWith('/auth/refresh'))).toHaveLength(1);
    expect(fetch).toHaveBeenCalledTimes(7);
    expect(useUserStore().accessToken).toBe('access-2');
  });

  it.each([
    ['29 s', 29, true],
    ['31 s', 31, false],
  ])('refreshes a token that expires in %s before the request', async (_case, ahead, refreshes) => {
    // The clock stands still: on a busy machine a second may pass before the request is sent.
    vi.useFakeTimers({toFake: ['Date'], now: 1_900_000_000_000});
    await signedIn(tokenExpiringAt(1_900_000_000 + ahead));
    fetch.mockImplementation(
        async (url) =>
            (url.endsWith('/auth/refresh') ? refreshReply(2) : reply(200, {success: true})));
    await api.get('/client/devices');
    expect(sentTo()[0].endsWith('/auth/refresh')).toBe(refreshes);
  });

  it('fails a request before sending it when the service keeps the expiring session', async () => {
    await signedIn(tokenExpiringAt(Math.floor(Date.now() / 1000)));
    bases = [A, B];
    fetch.mockResolvedValue(reply(503, ''));
    await expect(api.get('/client/devices')).rejects.toMatchObject({
      code: 'SESSION_REFRESH_UNAVAILABLE'
    });
    expect(sentTo()).toEqual([`POST ${A}/auth/refresh`]);
    expect(useUserStore().isLoggedIn).toBe(true);
  });

  it('ends an expiring session without a refresh token before sending anything', async () => {
    const user = await signedIn(tokenExpiringAt(Math.floor(Date.now() / 1000)), null);
    await expect(api.get('/client/devices')).rejects.toMatchObject({code: 'STALE_REQUEST'});
    expect(user.isLoggedIn).toBe(false);
    expect(sessionStorage.getItem('logout_reason')).toBe('session_expired');
    expect(fetch).not.toHaveBeenCalled();
    await user.logout();
  });

  it('fails over after a 401 whose refresh the service could not answer', async () => {
    await signedIn();
    bases = [A, B];
    fetch.mockImplementation(async (url) => {
      if (url.startsWith(B)) return reply(200, {success: true, data: 'b'});
      return url.endsWith('/auth/refresh') ? reply(503, '') : reply(401, '');
    });
    await expect(api.get('/client/devices')).resolves.toEqual({success: true, data: 'b'});
    expect(reported).toEqual([A]);
    expect(useUserStore().isLoggedIn).toBe(true);
  });

  it('abandons a refresh after 15 s', async () => {
    vi.useFakeTimers();
    await signedIn(tokenExpiringAt(Math.floor(Date.now() / 1000)));
    fetch.mockImplementation(
        (_url, {signal}) => new Promise(
            (_resolve, reject) =>
                signal.addEventListener('abort', () => reject(new Error('aborted')))));
    const outcome = api.get('/client/devices');
    const settled = expect(outcome).rejects.toMatchObject({code: 'SESSION_REFRESH_UNAVAILABLE'});
    await vi.advanceTimersByTimeAsync(15_000);
    await settled;
  });

  it('ends a hung request after 30 s as a lost connection and tries the other base', async () => {
    vi.useFakeTimers();
    bases = [A, B];
    const hang = () => new Promise(() => {});
    fetch.mockImplementationOnce(hang).mockImplementationOnce(hang);
    const outcome = api.get('/client/devices');
    const settled = expect(outcome).rejects.toThrow(TypeError);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reported).toEqual([A]);
    expect(fetch).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(30_000);
    await settled;
    expect(fetch.mock.calls[0][1].signal.aborted).toBe(true);
  });

  it('leaves the limit to a caller that passes its own signal', async () => {
    vi.useFakeTimers();
    const abort = new AbortController();
    fetch.mockImplementation((_url, {signal}) => new Promise((_resolve, reject) => {
      signal.addEventListener('abort', () => reject(new Error('cancelled')));
    }));
    const outcome = api.get('/client/geoip', {signal: abort.signal});
    let done = false;
    outcome.catch(() => (done = true));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(done).toBe(false);
    abort.abort();
    await expect(outcome).rejects.toThrow('cancelled');
    expect(reported).toEqual([]);
  });
});

describe('forced sign-out', () => {
  it.each([
    [
      'a banned account', 403, {error: {code: 'USER_ACCOUNT_BANNED'}}, '/client/devices',
      'account_disabled'
    ],
    [
      'a revoked session', 401, {error: {code: 'SESSION_REVOKED'}}, '/client/devices',
      'session_expired'
    ],
    [
      'an unknown device on the heartbeat', 404, {error: {code: 'DEVICE_NOT_FOUND'}},
      '/client/heartbeat', 'device_revoked'
    ],
    [
      'an unknown device on the configuration', 404, {error: {code: 'DEVICE_NOT_FOUND'}},
      '/client/config?lang=en', 'device_revoked'
    ],
    [
      'an unknown device on a device delete', 404, {error: {code: 'DEVICE_NOT_FOUND'}},
      '/devices/7', null
    ],
  ])('%s', async (_case, status, body, path, reason) => {
    vi.useFakeTimers({now: 1_000_000, toFake: ['Date']});
    const user = await signedIn('access-1', null);
    fetch.mockResolvedValue(reply(status, body));
    await expect(api.get(path)).rejects.toMatchObject({code: body.error.code, status});
    await vi.waitFor(() => expect(user.isLoggedIn).toBe(reason === null));
    if (reason) expect(console.warn).toHaveBeenCalledWith(`[api] ${body.error.code}，强制登出`);

    vi.setSystemTime(1_060_000);
    expect(takeLogoutReason(Date.now())).toBe(reason);
    expect(takeLogoutReason(Date.now())).toBeNull();
  });

  it('shows the reason for one minute only', async () => {
    await signedIn('access-1', null);
    fetch.mockResolvedValue(reply(403, {error: {code: 'USER_SUSPENDED'}}));
    await api.get('/client/devices').catch(() => {});
    await useUserStore().logout();
    const at = Number(sessionStorage.getItem('logout_reason_at'));
    expect(takeLogoutReason(at + 60_001)).toBeNull();
  });

  it('ends the session when the service rejects the refresh after a 401', async () => {
    const user = await signedIn();
    fetch.mockImplementation(
        async (url) => url.endsWith('/auth/refresh') ?
            reply(401, {error: {code: 'SESSION_REVOKED'}}) :
            reply(401, ''),
    );
    await expect(api.get('/client/devices')).rejects.toMatchObject({code: 'STALE_REQUEST'});
    expect(user.isLoggedIn).toBe(false);
    expect(sessionStorage.getItem('logout_reason')).toBe('session_expired');
    expect(console.warn).toHaveBeenCalledWith('[api] refresh 被拒（SESSION_REVOKED），强制登出');
    expect(reported).toEqual([]);
  });

  it('drops the reply of a request that a sign-out overtook', async () => {
    const user = await signedIn();
    let answer;
    fetch.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    const outcome = api.get('/client/devices');
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    await user.logout();
    answer(reply(200, {success: true}));
    await expect(outcome).rejects.toMatchObject(
        {code: 'STALE_REQUEST', message: 'Superseded request'});
  });
});

describe('API groups', () => {
  it('puts service values into paths and queries encoded', async () => {
    await signedIn();
    fetch.mockResolvedValue(reply(200, {success: true}));
    await deviceApi.delete('7/../../admin?x=1');
    await deviceApi.rename('a b', 'New name');
    await authApi.pollOAuthSession('s&id=2');
    await clientApi.getConfig('auto', '1.0.13', 'zh-CN');
    await clientApi.getConfig('', '', '');
    await clientApi.getAnnouncements('page=1');
    expect(sentTo()).toEqual([
      `DELETE ${A}/devices/7%2F..%2F..%2Fadmin%3Fx%3D1`,
      `PUT ${A}/devices/a%20b`,
      `GET ${A}/auth/oauth-poll?session_id=s%26id%3D2`,
      `GET ${A}/client/config?client_version=1.0.13&lang=zh-CN`,
      `GET ${A}/client/config`,
      `GET ${A}/client/announcements?page=1`,
    ]);
    expect(JSON.parse(fetch.mock.calls[1][1].body)).toEqual({name: 'New name'});
  });

  it('describes the device to a sign-in, with the saved device id when the machine id is unknown',
     async () => {
       const user = await signedIn();
       await user.logout();
       globalThis.__NORTWICK_IPC__.invoke.mockImplementation(async (cmd, args) => {
         ipcCalls.push({cmd, args});
         if (cmd === 'get_machine_id') throw 'no guid';
         if (cmd === 'get_hostname') return 'box';
         if (cmd === 'plugin:store|load') return 1;
         if (cmd === 'plugin:store|get')
           return args.key === 'device_id' ? ['d-saved', true] : [null, false];
         return null;
       });
       fetch.mockResolvedValue(reply(200, {success: true}));
       await authApi.login('a@example.com', 'pw');
       expect(JSON.parse(fetch.mock.calls[0][1].body)).toEqual({
         email: 'a@example.com',
         password: 'pw',
         lang: 'en',
         device_id: 'd-saved',
         device_type: 'windows',
         device_name: 'box',
       });
     });
});
