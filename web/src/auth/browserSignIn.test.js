import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply} from '../../test/support/fakes.js';
import {api} from '../api/client.js';
import {MAKER_DOMAINS, WEBSITE_ROOT} from '../config/site.js';

import {createOAuthPoller, newDesktopSessionId, startOAuthLogin} from './browserSignIn.js';

beforeEach(() => {
  vi.useFakeTimers();
  setActivePinia(createPinia());
  installPage();
  api.clearCachedBaseUrl();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

function poller(options) {
  const events = [];
  const handle = createOAuthPoller({
    verify: async (token) => ({session: token}),
    onSuccess: (data) => events.push(['success', data]),
    onError: (error) => events.push(['error', error]),
    onTimeout: () => events.push(['timeout']),
    onVerifying: () => events.push(['verifying']),
    ...options,
  });
  return {handle, events};
}

describe('createOAuthPoller', () => {
  it('polls every 2 s, never two at once, and verifies the first completed token', async () => {
    const starts = [];
    const answers = [
      {status: 'pending'},
      {status: 'completed', token: ''},
      {status: 'completed', token: 'tok'},
    ];
    const {events} = poller({
      poll: () => {
        starts.push(Date.now());
        // The second poll takes 3 s, so the tick that falls meanwhile is skipped.
        const delay = starts.length === 2 ? 3_000 : 0;
        const answer = answers[starts.length - 1];
        return new Promise((resolve) => setTimeout(() => resolve(answer), delay));
      },
    });
    const t0 = Date.now();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(starts.map((at) => at - t0)).toEqual([2_000, 4_000, 8_000]);
    expect(events).toEqual([['verifying'], ['success', {session: 'tok'}]]);
  });

  it('sends no poll after a cancel', async () => {
    const poll = vi.fn(async () => ({status: 'pending'}));
    const {handle, events} = poller({poll});
    await vi.advanceTimersByTimeAsync(4_000);
    expect(poll).toHaveBeenCalledTimes(2);
    handle.cancel();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(poll).toHaveBeenCalledTimes(2);
    expect(handle.timer).toBeNull();
    expect(events).toEqual([]);
  });

  it('times out after 300 s even when a poll never answers', async () => {
    const poll = vi.fn((signal) => new Promise(() => {
      expect(signal).toBeInstanceOf(AbortSignal);
    }));
    const {handle, events} = poller({poll});
    await vi.advanceTimersByTimeAsync(299_000);
    expect(events).toEqual([]);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(events).toEqual([['timeout']]);
    expect(handle.timer).toBeNull();
    const polls = poll.mock.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(poll).toHaveBeenCalledTimes(polls);
  });

  it('ends each poll after 10 s and aborts its request', async () => {
    const signals = [];
    poller({poll: (signal) => new Promise(() => signals.push(signal))});
    await vi.advanceTimersByTimeAsync(2_000);
    expect(signals[0].aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(signals[0].aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(signals).toHaveLength(2);
  });

  it.each([
    ['a refused token', async () => null, [['verifying'], ['error', undefined]]],
    ['a failed verification', async () => {
      throw new Error('boom');
    }, [['verifying'], ['error', new Error('boom')]]],
  ])('reports %s as an error', async (_case, verify, expected) => {
    const {handle, events} = poller({poll: async () => ({status: 'completed', token: 't'}), verify});
    await vi.advanceTimersByTimeAsync(2_000);
    expect(events).toEqual(expected);
    expect(handle.verifying).toBe(false);
  });

  it('lets no cancel interrupt a verification', async () => {
    let finish;
    const {handle, events} = poller({
      poll: async () => ({status: 'completed', token: 't'}),
      verify: () => new Promise((resolve) => (finish = resolve)),
    });
    await vi.advanceTimersByTimeAsync(2_000);
    handle.cancel();
    expect(handle.cancelled).toBe(false);
    finish({ok: 1});
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual([['verifying'], ['success', {ok: 1}]]);
  });
});

describe('startOAuthLogin', () => {
  let opened;
  let fetch;
  let openFails;

  function install(base) {
    opened = [];
    openFails = null;
    installIpc({
      get_api_base_url: () => base,
      'plugin:opener|open_url': ({url}) => {
        if (openFails) throw openFails;
        opened.push(url);
        return null;
      },
      get_machine_id: () => 'm',
      get_hostname: () => 'h',
    });
    fetch = vi.fn(async (url) => String(url).includes('/auth/oauth-poll') ?
        reply(200, {success: true, data: {status: 'completed', token: 'tok'}}) :
        reply(200, {success: true, data: {user: {id: 1}}}));
    vi.stubGlobal('fetch', fetch);
  }

  it('makes a fresh version-4 session id each time', () => {
    const a = newDesktopSessionId();
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(newDesktopSessionId()).not.toBe(a);
  });

  it.each([
    ['another server', 'https://api.other.test/api/v1', 'https://api.other.test'],
    ['a server of the maker', `https://api.${MAKER_DOMAINS[0]}/api/v1`, WEBSITE_ROOT],
  ])('opens the provider page on %s and signs in', async (_case, base, root) => {
    install(base);
    const onSuccess = vi.fn();
    startOAuthLogin({provider: 'google', onSuccess});
    await vi.advanceTimersByTimeAsync(0);
    expect(opened).toHaveLength(1);
    expect(opened[0]).toMatch(new RegExp(
        `^${root.replace(/[.]/g, '\\.')}/api/v1/auth/google\\?desktop_session_id=[0-9a-f-]{36}$`));
    await vi.advanceTimersByTimeAsync(2_000);
    const sessionId = new URL(opened[0]).searchParams.get('desktop_session_id');
    expect(String(fetch.mock.calls[0][0])).toBe(
        `${base}/auth/oauth-poll?session_id=${sessionId}`);
    expect(onSuccess).toHaveBeenCalledWith({user: {id: 1}});
  });

  it('starts no poller when cancelled before the page opened, and reports nothing', async () => {
    install('https://api.other.test/api/v1');
    const onError = vi.fn();
    const handle = startOAuthLogin({provider: 'apple', onError, onOpenError: onError});
    handle.cancel();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fetch).not.toHaveBeenCalled();
    expect(onError).not.toHaveBeenCalled();
  });

  it('reports a page that cannot be opened to onOpenError, else to onError', async () => {
    install('https://api.other.test/api/v1');
    openFails = 'no handler';
    const onOpenError = vi.fn();
    const onError = vi.fn();
    startOAuthLogin({provider: 'google', onOpenError, onError});
    startOAuthLogin({provider: 'google', onError});
    await vi.advanceTimersByTimeAsync(0);
    expect(onOpenError).toHaveBeenCalledWith('no handler');
    expect(onError).toHaveBeenCalledTimes(1);
  });
});
