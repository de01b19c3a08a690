import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, storeFacility} from '../../test/support/fakes.js';
import {forgetStoreDamage} from '../bridge/index.js';
import {acceptTerms} from '../pages/onboarding/terms.js';
import {useSettingsStore} from '../stores/settings.js';
import {useUserStore} from '../stores/user.js';

import {checkSavedState, dismissStartNotices, markWebStorageInUse, startNotices, WEB_STORAGE_MARK_KEY} from './startNotices.js';

let files;
let damage;

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  forgetStoreDamage();
  dismissStartNotices();
  files = new Map();
  damage = new Map();
  installIpc({...storeFacility(files, damage), 'plugin:autostart|is_enabled': () => false});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  delete globalThis.__NORTWICK_IPC__;
});

// The start as the boot runs it: settings, then the session, then what was lost.
async function start(path) {
  await useSettingsStore().loadSettings();
  await useUserStore().restoreSession();
  await checkSavedState(path);
}

describe('what the start found lost', () => {
  // [case, what auth.bin holds, what the shell found damaged, terms in the web storage,
  //  the notice]
  it.each([
    ['nothing lost', [['access_token', 'a'], [WEB_STORAGE_MARK_KEY, true]], null, true, []],
    ['a first start', [], null, false, []],
    ['an unreadable session', [], 'not JSON', true, ['errors.sessionUnreadable']],
    ['a setting of the store lost, the session kept', [['access_token', 'a']], 'value of lan_share_password dropped', true,
     ['errors.settingsUnreadable']],
    ['a web storage that came back empty', [['access_token', 'a'], [WEB_STORAGE_MARK_KEY, true]], null, false,
     ['errors.settingsUnreadable']],
    ['both', [[WEB_STORAGE_MARK_KEY, true]], 'not JSON', false,
     ['errors.sessionUnreadable', 'errors.settingsUnreadable']],
  ])('%s', async (_case, saved, damaged, terms, keys) => {
    files.set('auth.bin', new Map(saved));
    if (damaged) damage.set('auth.bin', damaged);
    if (terms) acceptTerms();
    await start('/login');
    expect(startNotices.keys).toEqual(keys);
    expect(startNotices.path).toBe(keys.length ? '/login' : null);
  });

  it('keeps what was not lost: a kept session stays signed in beside an empty web storage', async () => {
    files.set('auth.bin', new Map([['access_token', 'a'], [WEB_STORAGE_MARK_KEY, true]]));
    await start('/onboarding');
    expect(useUserStore().isLoggedIn).toBe(true);
    expect(startNotices.keys).toEqual(['errors.settingsUnreadable']);
  });

  it('marks the web storage in use once the terms are accepted, and at a start of an older version', async () => {
    await start('/onboarding');
    acceptTerms();
    await markWebStorageInUse();
    expect(files.get('auth.bin').get(WEB_STORAGE_MARK_KEY)).toBe(true);

    files.set('auth.bin', new Map([['access_token', 'a']]));
    setActivePinia(createPinia());
    installIpc({...storeFacility(files, damage), 'plugin:autostart|is_enabled': () => false});
    await start('/');
    expect(files.get('auth.bin').get(WEB_STORAGE_MARK_KEY)).toBe(true);
    expect(files.get('auth.bin').get('access_token')).toBe('a');
    expect(startNotices.keys).toEqual([]);
  });
});
