import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage} from '../../test/support/fakes.js';

import {createCloseToTray} from './closeToTray.js';
import {needsSignInRedirect, watchReleasePolicy} from './frame.js';

let calls;
let closeHandler;

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  ({calls} = installIpc({
    'plugin:window|hide': () => null,
    quit_app: () => null,
    check_client_version: () => ({status: 'up_to_date'}),
  }));
  globalThis.__NORTWICK_IPC__.listen = vi.fn(async (event, handler, options) => {
    calls.push({cmd: 'listen', event, options});
    closeHandler = handler;
    return () => calls.push({cmd: 'unlisten', event});
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const sent = () => calls.map(({cmd}) => cmd);

describe('close to tray', () => {
  it('asks at the first close, then hides without asking, also after a restart', async () => {
    const first = createCloseToTray();
    await first.register();
    expect(calls[0]).toEqual({
      cmd: 'listen',
      event: 'window://close-requested',
      options: {target: {kind: 'Window', label: 'main'}},
    });
    closeHandler({event: 'window://close-requested', payload: {label: 'main'}});
    expect(first.showCloseHint.value).toBe(true);
    expect(sent()).not.toContain('plugin:window|hide');

    await first.minimize();
    expect(first.showCloseHint.value).toBe(false);
    expect(calls.at(-1)).toEqual({cmd: 'plugin:window|hide', args: {label: 'main'}});

    const restarted = createCloseToTray();
    await restarted.register();
    closeHandler({});
    await Promise.resolve();
    expect(restarted.showCloseHint.value).toBe(false);
    expect(sent().filter((cmd) => cmd === 'plugin:window|hide')).toHaveLength(2);
  });

  it('ends the program with "Quit app" and remembers the answer', async () => {
    const tray = createCloseToTray();
    await tray.register();
    closeHandler({});
    await tray.quit();
    expect(sent()).toContain('quit_app');
    expect(localStorage.getItem('close-hint-shown')).toBe('1');
    tray.unregister();
    await Promise.resolve();
    expect(sent()).toContain('unlisten');
  });
});

describe('sign-out redirect', () => {
  it.each([
    [{authReady: true, isLoggedIn: false, requiresAuth: true}, true],
    [{authReady: false, isLoggedIn: false, requiresAuth: true}, false],
    [{authReady: true, isLoggedIn: true, requiresAuth: true}, false],
    [{authReady: true, isLoggedIn: false, requiresAuth: false}, false],
  ])('%j redirects: %s', (state, expected) => {
    expect(needsSignInRedirect(state)).toBe(expected);
  });
});

describe('release policy checks', () => {
  it('checks every 15 minutes and on focus or visibility while the page is shown', async () => {
    vi.useFakeTimers();
    const listeners = {};
    const page = {
      document: {hidden: false, addEventListener: (type, l) => (listeners[type] = l),
                 removeEventListener: (type) => delete listeners[type]},
      addEventListener: (type, l) => (listeners[type] = l),
      removeEventListener: (type) => delete listeners[type],
    };
    const stop = watchReleasePolicy(page);
    const checks = () => sent().filter((cmd) => cmd === 'check_client_version').length;
    await vi.advanceTimersByTimeAsync(900_000);
    expect(checks()).toBe(1);
    listeners.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(2);
    page.document.hidden = true;
    listeners.visibilitychange();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(2);

    stop();
    expect(listeners).toEqual({});
    await vi.advanceTimersByTimeAsync(1_800_000);
    expect(checks()).toBe(2);
  });
});
