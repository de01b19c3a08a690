import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {nextTick} from 'vue';

import {installIpc, installPage} from '../../test/support/fakes.js';
import {i18n} from '../i18n/index.js';
import {useConnectionStore} from '../stores/connection.js';
import {useReleaseStore} from '../stores/release.js';

import {createUpdateDialog, progressPercent} from './updateDialog.js';

let native;
let calls;
let progressHandler;
let unlisten;
let listenGate;  // resolves the pending listen when set

const policy = (status, extra = {}) => ({
  status,
  current_version: '1.0.13',
  latest_version: '1.1.0',
  update_url: 'https://example.test/download',
  ...extra,
});

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  i18n.global.locale.value = 'en';
  native = {
    check_client_version: () => policy('update_available'),
    check_app_update: () => ({version: '1.1.0'}),
    install_app_update: () => null,
    'plugin:process|restart': () => null,
    'plugin:opener|open_url': () => null,
    clear_proxy: () => null,
    write_log: () => null,
    quit_app: () => null,
  };
  const table = {};
  for (const cmd of Object.keys(native)) table[cmd] = (args) => native[cmd](args);
  ({calls} = installIpc(table));
  unlisten = vi.fn();
  listenGate = null;
  globalThis.__NORTWICK_IPC__.listen = vi.fn((event, handler) => {
    calls.push({cmd: 'listen', event});
    progressHandler = handler;
    if (!listenGate) return Promise.resolve(unlisten);
    return new Promise((resolve) => {
      listenGate = () => resolve(unlisten);
    });
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  const connection = useConnectionStore();
  connection.status = 'disconnected';
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const sent = () => calls.map(({cmd}) => cmd).filter((cmd) => cmd !== 'write_log');

async function withPolicy(status) {
  native.check_client_version = () => policy(status);
  await useReleaseStore().refresh();
  await nextTick();
}

describe('when the dialog shows', () => {
  it('keeps a dismissed update hidden but shows a forced one at the next check', async () => {
    const dialog = createUpdateDialog();
    await withPolicy('update_available');
    expect(dialog.visible.value).toBe(true);
    dialog.backdropClick();
    expect(dialog.visible.value).toBe(false);
    await withPolicy('update_available');
    expect(dialog.visible.value).toBe(false);
    await withPolicy('force_update');
    expect(dialog.visible.value).toBe(true);
    dialog.backdropClick();
    expect(dialog.visible.value).toBe(true);
    await withPolicy('up_to_date');
    expect(dialog.visible.value).toBe(false);
  });

  it.each([
    [{downloaded: 50, total: 200}, 25],
    [{downloaded: 1, total: 3}, 33],
    [{downloaded: 50, total: null}, 0],
    [{downloaded: 50, total: 0}, 0],
  ])('shows %j as %i %%', (payload, percent) => {
    expect(progressPercent(payload)).toBe(percent);
  });
});

describe('in-app update', () => {
  it('has the progress listener in place before the install is sent', async () => {
    const dialog = createUpdateDialog();
    await withPolicy('force_update');
    listenGate = () => {};
    const update = dialog.startAppUpdate();
    await vi.waitFor(() => expect(sent()).toContain('listen'));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(sent()).not.toContain('install_app_update');

    listenGate();
    await update;
    expect(sent().slice(-3)).toEqual(['listen', 'install_app_update', 'plugin:process|restart']);
    expect(dialog.state.updateProgress).toBe(100);
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it('follows the progress events while the download runs', async () => {
    let finishInstall;
    native.install_app_update = () => new Promise((resolve) => (finishInstall = resolve));
    const dialog = createUpdateDialog();
    await withPolicy('update_available');
    const update = dialog.startAppUpdate();
    await vi.waitFor(() => expect(finishInstall).toBeTypeOf('function'));
    progressHandler({event: 'updater://progress', payload: {downloaded: 30, total: null}});
    expect(dialog.state.updateProgress).toBe(0);
    progressHandler({event: 'updater://progress', payload: {downloaded: 30, total: 40}});
    expect(dialog.state).toMatchObject({updateProgress: 75, isUpdating: true});
    finishInstall(null);
    await update;
    expect(dialog.state.updateProgress).toBe(100);
  });

  it('opens the update page when no update is found, without listening', async () => {
    native.check_app_update = () => null;
    const dialog = createUpdateDialog();
    await withPolicy('update_available');
    await dialog.startAppUpdate();
    expect(dialog.state.isUpdating).toBe(false);
    expect(sent()).not.toContain('listen');
    expect(calls.find(({cmd}) => cmd === 'plugin:opener|open_url').args)
        .toEqual({url: 'https://example.test/download'});
  });

  it('falls back to the browser with the error shown when the install fails', async () => {
    native.install_app_update = () => {
      throw '签名校验失败';
    };
    const dialog = createUpdateDialog();
    await withPolicy('force_update');
    await dialog.startAppUpdate();
    expect(dialog.state).toMatchObject({isUpdating: false, updateError: '签名校验失败'});
    expect(sent()).toContain('plugin:opener|open_url');
    expect(sent()).not.toContain('plugin:process|restart');
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(dialog.visible.value).toBe(true);
  });

  it('ends a subscription whose listen answers only after the dialog went away', async () => {
    const dialog = createUpdateDialog();
    await withPolicy('force_update');
    listenGate = () => {};
    void dialog.startAppUpdate();
    await vi.waitFor(() => expect(sent()).toContain('listen'));
    dialog.dispose();
    expect(unlisten).not.toHaveBeenCalled();
    listenGate();
    await vi.waitFor(() => expect(unlisten).toHaveBeenCalledTimes(1));
  });
});

describe('disconnect for a forced update', () => {
  it.each([
    ['a clean disconnect leaves no error', null, {ok: true}, null, 'disconnected'],
    ['a failed proxy release shows its text', '清除代理失败: x', {ok: true}, '清除代理失败: x',
     'connected'],
    ['an empty failure text shows the fallback', '', {ok: true}, 'Disconnect failed', 'connected'],
    ['a failed kill-switch turn-off shows its text', null, {ok: false, error: 'netsh failed'},
     'netsh failed', 'disconnected'],
    ['a kill-switch failure without text shows the fallback', null, {ok: false, error: ''},
     'Disconnect failed', 'disconnected'],
  ])('%s', async (_case, proxyError, killSwitch, error, status) => {
    if (proxyError !== null) {
      native.clear_proxy = () => {
        throw proxyError;
      };
    }
    const connection = useConnectionStore();
    connection.status = 'connected';
    vi.spyOn(connection, 'deactivateKillSwitch').mockResolvedValue(killSwitch);
    const dialog = createUpdateDialog();
    await dialog.disconnectForUpdate();
    expect(dialog.state.updateError).toBe(error);
    expect(connection.status).toBe(status);
  });
});
