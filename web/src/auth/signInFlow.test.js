import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply} from '../../test/support/fakes.js';
import {api} from '../api/client.js';
import {i18n} from '../i18n/index.js';
import {useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';
import {useUserStore} from '../stores/user.js';

import {createLoginFlow, createRegisterFlow, loginFormError, registrationFormError} from './signInFlow.js';

const en = (key) => i18n.global.t(key);
const BASE = 'https://api.other.test/api/v1';

let fetch;
let router;
let routes;  // path -> list of replies (the last one stays)

function route(path, ...replies) { routes.set(path, replies); }

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  i18n.global.locale.value = 'en';
  api.clearCachedBaseUrl();
  routes = new Map();
  // What a finished sign-in loads next: profile, membership, nodes and news.
  route('/user/profile', reply(200, {success: true, data: {id: 1}}));
  route('/membership/status', reply(200, {success: true, data: {traffic_used: 0}}));
  route('/client/config', reply(200, {success: true, data: {nodes: []}}));
  route('/client/announcements', reply(200, {success: true, data: []}));
  useSettingsStore().setCountryCode('DE');
  installIpc({
    get_api_base_url: () => BASE,
    get_machine_id: () => 'machine-1',
    get_hostname: () => 'box',
    get_version: () => '1.0.13',
    'plugin:opener|open_url': () => null,
  });
  fetch = vi.fn(async (url) => {
    const path = String(url).slice(BASE.length).split('?')[0];
    const list = routes.get(path);
    if (!list) return reply(404, {success: false, error: {code: 'NOT_FOUND'}});
    const next = list.length > 1 ? list.shift() : list[0];
    return typeof next === 'function' ? next() : next;
  });
  vi.stubGlobal('fetch', fetch);
  router = {push: vi.fn(async () => {})};
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const signInReply = {
  success: true,
  data: {
    user: {id: 1},
    tokens: {access_token: 'a', refresh_token: 'r'},
    device: {device_id: 'machine-1', id: 3},
  },
};

describe('form checks', () => {
  it.each([
    ['', 'secret', 'login.emailRequired'],
    ['a@b.co', '', 'login.emailRequired'],
    ['   ', 'secret', 'validation.email'],
    ['not-an-email', 'secret', 'validation.email'],
    ['a@b.co', 'x', null],
  ])('login %j / %j gives %s and sends nothing', async (email, password, key) => {
    expect(loginFormError(email, password)).toBe(key);
    if (!key) return;
    const flow = createLoginFlow(router);
    Object.assign(flow.state, {email, password});
    await flow.submit();
    expect(flow.state.error).toBe(en(key));
    expect(fetch).not.toHaveBeenCalled();
  });

  const form = (overrides) => ({
    email: 'a@b.co',
    password: 'longenough',
    confirmPassword: 'longenough',
    code: '012345',
    ...overrides,
  });

  it.each([
    [{code: ''}, 'register.fillRequired'],
    [{password: 'short77', confirmPassword: 'other77'}, 'register.passwordMismatch'],
    [{password: 'short77', confirmPassword: 'short77'}, 'register.passwordTooShort'],
    [{password: 'p'.repeat(101), confirmPassword: 'p'.repeat(101), email: 'bad'},
     'validation.email'],
    [{password: 'p'.repeat(101), confirmPassword: 'p'.repeat(101)}, 'validation.password'],
    [{code: '12a456'}, 'validation.code'],
    [{code: '12 456'}, 'validation.code'],
    [{code: '1234567'}, 'validation.code'],
    [{}, null],
  ])('registration %j gives %s and sends nothing', async (overrides, key) => {
    expect(registrationFormError(form(overrides))).toBe(key);
    if (!key) return;
    const flow = createRegisterFlow(router);
    Object.assign(flow.state, form(overrides));
    await flow.submit();
    expect(flow.state.error).toBe(en(key));
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe('password sign-in', () => {
  const deviceLimit = (count, max) => reply(403, {
    success: false,
    error: {
      code: 'DEVICE_LIMIT_EXCEEDED',
      message: 'limit',
      details: {
        devices: Array.from({length: count}, (_, i) => ({id: i + 1, device_name: `pc${i}`})),
        max_devices: max,
      },
    },
  });

  it('signs in after enough devices were removed from the device-limit dialog', async () => {
    route('/auth/login', deviceLimit(3, 2), reply(200, signInReply));
    route('/auth/remove-device', reply(200, {success: true, data: null}));
    vi.spyOn(useServersStore(), 'loadUserData').mockResolvedValue();
    const flow = createLoginFlow(router);
    Object.assign(flow.state, {email: 'a@b.co', password: 'pw'});
    await flow.submit();
    expect(flow.state.dialog).toMatchObject({visible: true, maxDevices: 2});
    expect(flow.state.error).toBe('');

    await flow.removeDevice({id: 1});
    expect(flow.state.dialog.visible).toBe(true);
    expect(flow.state.dialog.devices.map((d) => d.id)).toEqual([2, 3]);

    await flow.removeDevice({id: 2});
    expect(flow.state.dialog.visible).toBe(false);
    expect(useUserStore().isLoggedIn).toBe(true);
    expect(router.push).toHaveBeenCalledWith('/');
    const removals = fetch.mock.calls.filter(([url]) => String(url).endsWith('/remove-device'));
    expect(JSON.parse(removals[1][1].body))
        .toEqual({email: 'a@b.co', password: 'pw', device_id: 2});
  });

  it('treats a device limit of 0 as 1 and shows a failed removal behind the dialog', async () => {
    route('/auth/login', deviceLimit(1, 0));
    route('/auth/remove-device', reply(404, {success: false, error: {code: 'DEVICE_NOT_FOUND'}}));
    const flow = createLoginFlow(router);
    Object.assign(flow.state, {email: 'a@b.co', password: 'pw'});
    await flow.submit();
    expect(flow.state.dialog.maxDevices).toBe(1);
    await flow.removeDevice({id: 1});
    expect(flow.state.dialog).toMatchObject({visible: true, removingId: null});
    expect(flow.state.error).toBe(en('apiErrors.DEVICE_NOT_FOUND'));
  });

  it('shows the service text of a refusal', async () => {
    route('/auth/login', reply(401, {success: false, error: {code: 'AUTH_INVALID_CREDENTIALS'}}));
    const flow = createLoginFlow(router);
    Object.assign(flow.state, {email: 'a@b.co', password: 'pw'});
    await flow.submit();
    expect(flow.state.error).toBe(en('apiErrors.INVALID_CREDENTIALS'));
    expect(flow.state.loading).toBe(false);
    expect(useUserStore().isLoggedIn).toBe(false);
  });

  // The session is stored once the reply is taken: whatever the loads after it answer, the
  // user is signed in, goes on to Home, and the service sees one sign-in.
  it.each([
    ['the profile', '/user/profile', reply(500, {success: false})],
    ['the node configuration', '/client/config', reply(503, null)],
    ['the node configuration (no answer)', '/client/config', () => Promise.reject(new TypeError('Load failed'))],
  ])('goes on to Home when %s cannot be loaded after the sign-in', async (_what, path, answer) => {
    route('/auth/login', reply(200, signInReply));
    route(path, answer);
    const flow = createLoginFlow(router);
    Object.assign(flow.state, {email: 'a@b.co', password: 'pw'});
    await flow.submit();
    expect(useUserStore().isLoggedIn).toBe(true);
    expect(router.push).toHaveBeenCalledWith('/');
    expect(flow.state).toMatchObject({error: '', loading: false});
    const signIns = fetch.mock.calls.filter(([url]) => String(url).endsWith('/auth/login'));
    expect(signIns).toHaveLength(1);
  });
});

describe('forced-logout notice', () => {
  const T = 1_000_000;
  it.each([
    ['device_revoked', 60_000, 'login.deviceRevoked'],
    ['account_disabled', 0, 'apiErrors.USER_SUSPENDED'],
    ['session_expired', 60_001, null],
  ])('%s recorded %i ms before', (reason, age, key) => {
    sessionStorage.setItem('logout_reason', reason);
    sessionStorage.setItem('logout_reason_at', String(T - age));
    expect(createLoginFlow(router, {now: () => T}).state.error).toBe(key ? en(key) : '');
    expect(createLoginFlow(router, {now: () => T}).state.error).toBe('');
  });
});

describe('browser sign-in on a page', () => {
  beforeEach(() => vi.useFakeTimers());

  it('cancels the waiting provider on its second click and ignores the other', async () => {
    route('/auth/oauth-poll', reply(200, {success: true, data: {status: 'pending'}}));
    const flow = createLoginFlow(router);
    flow.browserSignIn('google');
    flow.browserSignIn('apple');
    expect(flow.state.waiting).toEqual({google: true, apple: false});
    await vi.advanceTimersByTimeAsync(4_000);
    const polls = fetch.mock.calls.length;
    expect(polls).toBeGreaterThan(0);
    flow.browserSignIn('google');
    expect(flow.state.waiting).toEqual({google: false, apple: false});
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetch).toHaveBeenCalledTimes(polls);
  });

  it('shows the failure and resets the buttons when the session cannot be taken', async () => {
    route('/auth/oauth-poll', reply(200, {success: true, data: {status: 'completed', token: 't'}}));
    route('/auth/verify-web-login-token', reply(200, signInReply));
    vi.spyOn(useUserStore(), 'setAuth')
        .mockRejectedValueOnce({code: 'HTTP_ERROR', status: 503, message: 'x'});
    const flow = createRegisterFlow(router);
    flow.browserSignIn('apple');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(flow.state.error).toBe(en('apiErrors.HTTP_ERROR'));
    expect(flow.state).toMatchObject({verifying: false, waiting: {google: false, apple: false}});
    expect(router.push).not.toHaveBeenCalled();
  });

  it('goes on to Home with one verification when the data after it cannot be loaded', async () => {
    route('/auth/oauth-poll', reply(200, {success: true, data: {status: 'completed', token: 't'}}));
    route('/auth/verify-web-login-token', reply(200, signInReply));
    route('/user/profile', reply(500, {success: false}));
    const flow = createLoginFlow(router);
    flow.browserSignIn('google');
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.waitFor(() => expect(router.push).toHaveBeenCalledWith('/'));
    expect(useUserStore().isLoggedIn).toBe(true);
    expect(flow.state.error).toBe('');
    const verifications =
        fetch.mock.calls.filter(([url]) => String(url).endsWith('/auth/verify-web-login-token'));
    expect(verifications).toHaveLength(1);
  });

  it('shows the time-out after 300 s', async () => {
    route('/auth/oauth-poll', reply(200, {success: true, data: {status: 'pending'}}));
    const flow = createLoginFlow(router);
    flow.browserSignIn('google');
    await vi.advanceTimersByTimeAsync(302_000);
    expect(flow.state.error).toBe(en('login.googleTimeout'));
    expect(flow.state.waiting.google).toBe(false);
  });
});

describe('verification code', () => {
  beforeEach(() => vi.useFakeTimers());

  it('fills a code the reply carries and counts 60 s down', async () => {
    route('/auth/send-code', reply(200, {success: true, data: {code: '654321'}}));
    const flow = createRegisterFlow(router);
    flow.state.email = 'a@b.co';
    await flow.sendCode();
    expect(flow.state).toMatchObject({code: '654321', countdown: 60, sending: false});
    await vi.advanceTimersByTimeAsync(59_000);
    expect(flow.state.countdown).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(flow.state.countdown).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
