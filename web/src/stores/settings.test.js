import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply, storeFacility} from '../../test/support/fakes.js';
import {api} from '../api/client.js';
import {forgetDetectedCountry} from '../api/geoip.js';
import {i18n} from '../i18n/index.js';

import {useConnectionStore} from './connection.js';
import {APP_SETTINGS_DEFAULT, normalizeCountryCode, useSettingsStore} from './settings.js';

let files;
let native;
let fetch;
let classes;
let darkQuery;

function installClassList(root) {
  classes = new Set();
  root.classList = {
    toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
  };
}

function installColourScheme(dark) {
  const listeners = [];
  darkQuery = {
    matches: dark,
    addEventListener: (_type, listener) => listeners.push(listener),
    change(next) {
      this.matches = next;
      for (const listener of listeners) listener({matches: next});
    },
  };
  vi.stubGlobal('matchMedia', () => darkQuery);
}

beforeEach(() => {
  setActivePinia(createPinia());
  const {root} = installPage({languages: ['de-DE']});
  installClassList(root);
  installColourScheme(true);
  api.clearCachedBaseUrl();
  forgetDetectedCountry();
  files = new Map();
  native = {
    'plugin:autostart|is_enabled': () => false,
    'plugin:autostart|enable': () => null,
    'plugin:autostart|disable': () => null,
    get_api_base_url: () => 'https://a.example/api/v1',
  };
  const table = {...storeFacility(files)};
  for (const cmd of Object.keys(native)) table[cmd] = (args) => native[cmd](args);
  installIpc(table);
  fetch = vi.fn(async () => reply(200, {success: true, data: {country_code: 'jp'}}));
  vi.stubGlobal('fetch', fetch);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  useConnectionStore().status = 'disconnected';
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
  i18n.global.locale.value = 'en';
});

const stored = () => JSON.parse(localStorage.getItem('app_settings'));
const secrets = () => Object.fromEntries(files.get('auth.bin') ?? []);

async function loaded(settingsJson) {
  if (settingsJson !== undefined) {
    localStorage.setItem(
        'app_settings',
        typeof settingsJson === 'string' ? settingsJson : JSON.stringify(settingsJson));
  }
  const store = useSettingsStore();
  await store.loadSettings();
  await store.flushSecrets();
  return store;
}

describe('normalizeCountryCode', () => {
  it.each([
    [' gb ', 'GB'], ['us', 'US'], ['XX', null], ['zz', null], ['G1', null], [44, null],
    ['USA', null], ['', null], [null, null],
  ])('%j gives %j', (value, expected) => { expect(normalizeCountryCode(value)).toBe(expected); });
});

describe('loading', () => {
  it('takes the defaults with the system language when nothing is stored', async () => {
    const store = await loaded();
    expect(store.settings).toEqual({...APP_SETTINGS_DEFAULT, language: 'de', languageMode: 'system'});
    // The switch waits for the German texts.
    await vi.waitFor(() => expect(i18n.global.locale.value).toBe('de'));
    expect(localStorage.getItem('app_settings')).toBeNull();
  });

  it.each([
    ['a language without a mode is a manual choice', {language: 'ja'}, 'manual', 'ja'],
    ['mode system follows the system', {languageMode: 'system', language: 'ja'}, 'system', 'de'],
    ['manual without a language follows the system', {languageMode: 'manual'}, 'system', 'de'],
  ])('%s', async (_case, saved, mode, language) => {
    const store = await loaded(saved);
    expect(store.settings.languageMode).toBe(mode);
    expect(store.settings.language).toBe(language);
  });

  it('fills nested objects field by field and keeps unknown fields', async () => {
    const store = await loaded({lanShare: {enabled: true}, extra: 7, countryCode: ' gb '});
    expect(store.settings.lanShare)
        .toEqual({enabled: true, bindAddress: '0.0.0.0', username: 'tidemark', password: ''});
    expect(store.settings.xray)
        .toEqual({bypassChinaMainland: true, youtubeOnlyProxy: false, youtubeAdBlock: false});
    expect(store.settings.countryCode).toBe('GB');
    store.saveSettings();
    expect(stored()).toMatchObject({extra: 7, countryCode: 'GB'});
  });

  it('uses the defaults for unparsable settings and leaves the text until a save', async () => {
    const store = await loaded('{oops');
    expect(store.settings.localPort).toBe(10808);
    expect(localStorage.getItem('app_settings')).toBe('{oops');
  });

  it('takes the autostart state of the facility over the stored one', async () => {
    native['plugin:autostart|is_enabled'] = () => true;
    const store = await loaded({autoStart: false, theme: 'dark'});
    expect(store.settings.autoStart).toBe(true);
    expect(stored()).toMatchObject({autoStart: true, theme: 'dark'});
  });
});

describe('changes', () => {
  it('stores a failed autostart switch, which the next load corrects', async () => {
    native['plugin:autostart|enable'] = () => {
      throw 'denied';
    };
    const store = await loaded();
    await store.updateSettings({autoStart: true});
    expect(console.error).toHaveBeenCalledWith('Failed to update autostart:', 'denied');
    expect(store.settings.autoStart).toBe(true);
    expect(stored().autoStart).toBe(true);

    setActivePinia(createPinia());
    expect((await loaded()).settings.autoStart).toBe(false);
  });

  it('keeps a patch of another field made while the autostart call waits', async () => {
    let release;
    native['plugin:autostart|enable'] = () => new Promise((resolve) => (release = resolve));
    const store = await loaded();
    const update = store.updateSettings({autoStart: true});
    await vi.waitFor(() => expect(release).toBeTypeOf('function'));
    store.setCountryCode('fr');
    release(null);
    await update;
    expect(stored()).toMatchObject({autoStart: true, countryCode: 'FR'});
  });

  it('switches the language and keeps a manual one through a system language change', async () => {
    const listeners = {};
    vi.stubGlobal('addEventListener', (type, listener) => (listeners[type] = listener));
    const store = await loaded();
    store.setLanguage('ja');
    expect(store.settings).toMatchObject({languageMode: 'manual', language: 'ja'});
    await vi.waitFor(() => expect(i18n.global.locale.value).toBe('ja'));

    navigator.languages = ['fr-FR'];
    listeners.languagechange();
    expect(store.systemLanguageCode).toBe('fr');
    expect(store.settings.language).toBe('ja');

    store.setLanguage(null);
    expect(store.settings).toMatchObject({languageMode: 'system', language: 'fr'});
    navigator.languages = ['it-IT'];
    listeners.languagechange();
    expect(store.settings.language).toBe('it');
    await vi.waitFor(() => expect(i18n.global.locale.value).toBe('it'));
  });

  it('follows the system colour scheme at once under the theme "system"', async () => {
    const store = await loaded();
    expect(store.resolvedTheme).toBe('dark');
    expect(classes.has('light')).toBe(false);
    darkQuery.change(false);
    await Promise.resolve();
    expect(classes.has('light')).toBe(true);
    await store.updateSettings({theme: 'dark'});
    await Promise.resolve();
    expect(classes.has('light')).toBe(false);
  });
});

describe('LAN-sharing password', () => {
  const lanShare = (password) =>
      ({enabled: true, bindAddress: '0.0.0.0', username: 'tidemark', password});

  it('keeps the password in the protected store and out of local storage', async () => {
    const store = await loaded();
    await store.updateSettings({lanShare: lanShare('s3cret')});
    await store.flushSecrets();
    expect(localStorage.getItem('app_settings')).not.toContain('s3cret');
    expect(secrets().lan_share_password).toBe('s3cret');

    setActivePinia(createPinia());
    expect((await loaded()).settings.lanShare.password).toBe('s3cret');
  });

  it('moves a clear password of an earlier version once and removes it', async () => {
    const store = await loaded({lanShare: lanShare('old-plain'), theme: 'light'});
    expect(store.settings.lanShare.password).toBe('old-plain');
    expect(secrets().lan_share_password).toBe('old-plain');
    expect(localStorage.getItem('app_settings')).not.toContain('old-plain');
    expect(stored()).toMatchObject({theme: 'light', lanShare: {enabled: true}});

    setActivePinia(createPinia());
    expect((await loaded()).settings.lanShare.password).toBe('old-plain');
  });

  it('keeps the clear password where it is while the store cannot be reached', async () => {
    native['plugin:store|load'] = () => {
      throw 'store unavailable';
    };
    delete globalThis.__NORTWICK_IPC__;
    installIpc({...native, 'plugin:store|load': native['plugin:store|load']});
    const store = await loaded({lanShare: lanShare('old-plain')});
    expect(store.settings.lanShare.password).toBe('old-plain');
    store.saveSettings();
    await store.flushSecrets();
    expect(stored().lanShare.password).toBe('old-plain');
  });

  it('removes the protected password when it is cleared', async () => {
    const store = await loaded();
    await store.updateSettings({lanShare: lanShare('s3cret')});
    await store.updateSettings({lanShare: lanShare('')});
    await store.flushSecrets();
    expect(secrets()).not.toHaveProperty('lan_share_password');
  });
});

describe('country detection', () => {
  const T0 = Date.parse('2026-05-01T10:00:00Z');
  const trusted = (code, at) =>
      localStorage.setItem('trusted_country_v1', JSON.stringify({code, at}));
  const geoipCalls = () => fetch.mock.calls.filter(([url]) => String(url).endsWith('/client/geoip'));

  beforeEach(() => {
    vi.useFakeTimers({toFake: ['setTimeout', 'clearTimeout', 'Date']});
    vi.setSystemTime(T0);
  });

  // [case, stored record, minutes later, force, connection, service answer, code, requests]
  const table = [
    ['fresh record, no request', {code: 'DE', at: T0}, 10, false, null, 'jp', 'DE', 0],
    ['record older than 30 min asks', {code: 'DE', at: T0}, 31, false, null, 'jp', 'JP', 1],
    ['forced detection asks even when fresh', {code: 'DE', at: T0}, 10, true, null, 'jp', 'JP', 1],
    ['record in the future is not fresh', {code: 'DE', at: T0 + 3_600_000}, 0, false, null, 'jp',
     'JP', 1],
    ['no record asks', null, 0, false, null, 'us', 'US', 1],
    ['connected sends nothing, even forced', {code: 'DE', at: 0}, 0, true, 'connected', 'jp',
     'DE', 0],
    ['connecting sends nothing', null, 0, false, 'connecting', 'jp', null, 0],
    ['answer "XX" clears the code', null, 0, false, null, 'XX', null, 1],
    ['failure keeps the old code', {code: 'DE', at: 0}, 0, false, null, 500, 'DE', 1],
  ];

  it.each(table)('%s', async (_case, record, minutes, force, activity, answer, code, requests) => {
    if (record) trusted(record.code, record.at);
    if (activity) useConnectionStore().status = activity;
    fetch.mockImplementation(async () => typeof answer === 'number' ?
        reply(answer, 'x') : reply(200, {success: true, data: {country_code: answer}}));
    const store = await loaded();
    vi.setSystemTime(T0 + minutes * 60_000);

    await expect(store.refreshDetectedCountry(force)).resolves.toBe(code);
    expect(store.detectedCountryCode).toBe(code);
    expect(geoipCalls()).toHaveLength(requests);
    expect(store.isDetecting).toBe(false);
    if (requests > 0 && typeof answer === 'string') {
      expect(JSON.parse(localStorage.getItem('trusted_country_v1')))
          .toEqual({code, at: T0 + minutes * 60_000});
    }
  });

  it('drops an answer when a session operation began meanwhile', async () => {
    let answer;
    fetch.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    const store = await loaded();
    const detection = store.initCountrySettings();
    await vi.waitFor(() => expect(answer).toBeTypeOf('function'));
    useConnectionStore().sessionVersion += 1;
    answer(reply(200, {success: true, data: {country_code: 'jp'}}));
    await expect(detection).resolves.toBeNull();
    expect(localStorage.getItem('trusted_country_v1')).toBeNull();
  });

  it('gives up after 5 s without an answer and keeps nothing', async () => {
    fetch.mockImplementation((_url, {signal}) => new Promise((_resolve, reject) => {
      signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    }));
    const store = await loaded();
    const detection = store.redetectCountry();
    await vi.advanceTimersByTimeAsync(5_000);
    await expect(detection).resolves.toBeNull();
    expect(geoipCalls()).toHaveLength(1);
    expect(console.warn).toHaveBeenCalledWith('[GeoIP] Backend detection failed:', 'aborted');
  });

  it('answers the chosen region without detecting', async () => {
    const store = await loaded({countryCode: 'fr'});
    await expect(store.initCountrySettings()).resolves.toBe('FR');
    expect(store.effectiveCountryCode).toBe('FR');
    expect(store.currentCountry?.nameEn).toBe('France');
    expect(geoipCalls()).toHaveLength(0);
  });
});
