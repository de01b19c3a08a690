// The user's preferences: kept in local storage "app_settings", mirrored into autostart, the
// theme and the language, and the region in force with its automatic detection.

import {defineStore} from 'pinia';
import {computed, ref, watch} from 'vue';

import {detectCountry} from '../api/geoip.js';
import {disableAutostart, enableAutostart, isAutostartEnabled, loadStore} from '../bridge/index.js';
import {detectSystemLocale, setUiLocale, startupLocale} from '../i18n/index.js';
import {findCountry} from '../utils/countries.js';
import {localStore} from '../utils/storage.js';

import {useConnectionStore} from './connection.js';

export const APP_SETTINGS_KEY = 'app_settings';
export const TRUSTED_COUNTRY_KEY = 'trusted_country_v1';
export const DETECTION_FRESH_MS = 1_800_000;

// The LAN-sharing password lives in the shell's store file beside the session tokens, which
// keeps it protected for the current user; local storage holds every other field in clear.
export const SECRET_STORE_FILE = 'auth.bin';
export const LAN_PASSWORD_KEY = 'lan_share_password';

export const APP_SETTINGS_DEFAULT = Object.freeze({
  autoConnect: false,
  autoStart: false,
  language: startupLocale,
  languageMode: 'system',
  theme: 'system',
  localPort: 10808,
  countryCode: null,
  killSwitch: false,
  xray: Object.freeze({
    bypassChinaMainland: true,
    youtubeOnlyProxy: false,
    youtubeAdBlock: false,
  }),
  lanShare: Object.freeze({
    enabled: false,
    bindAddress: '0.0.0.0',
    username: 'tidemark',
    password: '',
  }),
});

const COUNTRY_CODE_PATTERN = /^[A-Z]{2}$/;
const PLACEHOLDER_CODES = new Set(['XX', 'ZZ']);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

/** A two-letter region code in capitals, or null for anything else (and for "XX", "ZZ"). */
export function normalizeCountryCode(value) {
  if (typeof value !== 'string') return null;
  const code = value.trim().toUpperCase();
  return COUNTRY_CODE_PATTERN.test(code) && !PLACEHOLDER_CODES.has(code) ? code : null;
}

/** Follows the system unless `source` names a language without asking to follow the system. */
export function resolveLanguageMode(source, systemLocale) {
  const language = source?.language;
  if (!source || source.languageMode === 'system' || typeof language !== 'string' ||
      language === '') {
    return {languageMode: 'system', language: systemLocale};
  }
  return {languageMode: 'manual', language};
}

function defaultSettings() {
  return {
    ...APP_SETTINGS_DEFAULT,
    xray: {...APP_SETTINGS_DEFAULT.xray},
    lanShare: {...APP_SETTINGS_DEFAULT.lanShare},
  };
}

function readJson(key) {
  const text = localStore.get(key);
  if (text === null) return {present: false};
  try {
    return {present: true, value: JSON.parse(text)};
  } catch {
    return {present: true, broken: true};
  }
}

export const useSettingsStore = defineStore('settings', () => {
  const settings = ref(defaultSettings());
  const systemLanguageCode = ref(detectSystemLocale());
  const detectedCountryCode = ref(null);
  const isDetecting = ref(false);
  const systemPrefersDark = ref(false);
  let detectedAt = 0;
  let languageListenerInstalled = false;
  let themeQuery = null;

  const effectiveCountryCode = computed(
      () => normalizeCountryCode(settings.value.countryCode) ?? detectedCountryCode.value ?? null);
  const currentCountry = computed(() => findCountry(effectiveCountryCode.value));
  const isChinaUser = computed(() => effectiveCountryCode.value === 'CN');
  const resolvedTheme = computed(() => {
    const theme = settings.value.theme;
    if (theme !== 'system') return theme;
    return systemPrefersDark.value ? 'dark' : 'light';
  });

  // The LAN password: what the secret store holds (undefined while unknown), and a clear value
  // that an earlier version left in "app_settings" and that stays there until it is moved.
  let storedPassword;
  let plainPasswordLeft = null;
  let passwordWrites = Promise.resolve();

  function writeSettingsJson() {
    const {password: _secret, ...lanShare} = settings.value.lanShare ?? {};
    if (plainPasswordLeft !== null) lanShare.password = plainPasswordLeft;
    localStore.set(APP_SETTINGS_KEY, JSON.stringify({...settings.value, lanShare}));
  }

  function persistPassword() {
    const password = settings.value.lanShare?.password ?? '';
    if (password === storedPassword) return passwordWrites;
    storedPassword = password;
    passwordWrites = passwordWrites.then(async () => {
      try {
        const store = await loadStore(SECRET_STORE_FILE);
        if (password === '')
          await store.delete(LAN_PASSWORD_KEY);
        else
          await store.set(LAN_PASSWORD_KEY, password);
        await store.save();
      } catch (error) {
        // Tried again at the next save; the clear copy of an earlier version is kept till then.
        if (storedPassword === password) storedPassword = undefined;
        console.error('[settings] 保存共享密码失败:', error);
        return;
      }
      if (plainPasswordLeft !== null) {
        plainPasswordLeft = null;
        writeSettingsJson();
      }
    });
    return passwordWrites;
  }

  function saveSettings() {
    writeSettingsJson();
    void persistPassword();
  }

  /** Takes the protected password, or moves the clear one of an earlier version. */
  async function restorePassword() {
    const plain = settings.value.lanShare.password;
    plainPasswordLeft = typeof plain === 'string' && plain !== '' ? plain : null;
    let saved;
    try {
      const store = await loadStore(SECRET_STORE_FILE);
      saved = await store.get(LAN_PASSWORD_KEY);
    } catch (error) {
      console.error('[settings] 读取共享密码失败:', error);
      return;
    }
    if (typeof saved === 'string' && saved !== '') {
      settings.value.lanShare.password = saved;
      storedPassword = saved;
    } else {
      storedPassword = '';
    }
    if (plainPasswordLeft === null) return;
    if (storedPassword !== '') {
      plainPasswordLeft = null;
      writeSettingsJson();
      return;
    }
    await persistPassword();
  }

  function readStoredSettings() {
    const stored = readJson(APP_SETTINGS_KEY);
    if (!stored.present) return;
    if (stored.broken || !isObject(stored.value)) {
      settings.value = defaultSettings();
      return;
    }
    const value = stored.value;
    settings.value = {
      ...defaultSettings(),
      ...value,
      ...resolveLanguageMode(value, systemLanguageCode.value),
      xray: {...APP_SETTINGS_DEFAULT.xray, ...(isObject(value.xray) ? value.xray : {})},
      lanShare:
          {...APP_SETTINGS_DEFAULT.lanShare, ...(isObject(value.lanShare) ? value.lanShare : {})},
    };
  }

  async function syncAutostart() {
    try {
      const enabled = await isAutostartEnabled();
      if (typeof enabled === 'boolean' && enabled !== settings.value.autoStart) {
        settings.value.autoStart = enabled;
        saveSettings();
      }
    } catch (error) {
      console.error('Failed to check autostart status:', error);
    }
  }

  function restoreDetectedCountry() {
    const stored = readJson(TRUSTED_COUNTRY_KEY);
    if (!stored.present || stored.broken || !isObject(stored.value)) return;
    detectedCountryCode.value = normalizeCountryCode(stored.value.code);
    const at = Number(stored.value.at);
    detectedAt = Number.isFinite(at) ? at : 0;
  }

  function installLanguageListener() {
    if (languageListenerInstalled) return;
    languageListenerInstalled = true;
    globalThis.addEventListener?.('languagechange', () => {
      systemLanguageCode.value = detectSystemLocale();
      if (settings.value.languageMode === 'system') setLanguage(null);
    });
  }

  async function loadSettings() {
    systemLanguageCode.value = detectSystemLocale();
    Object.assign(settings.value, resolveLanguageMode(null, systemLanguageCode.value));
    readStoredSettings();
    await restorePassword();
    await syncAutostart();
    settings.value.countryCode = normalizeCountryCode(settings.value.countryCode);
    restoreDetectedCountry();
    initTheme();
    if (settings.value.language) setUiLocale(settings.value.language);
    installLanguageListener();
  }

  async function updateSettings(patch) {
    if (isObject(patch) && 'autoStart' in patch && patch.autoStart !== settings.value.autoStart) {
      try {
        await (patch.autoStart ? enableAutostart() : disableAutostart());
      } catch (error) {
        console.error('Failed to update autostart:', error);
      }
    }
    settings.value = {...settings.value, ...(patch ?? {})};
    saveSettings();
  }

  function setCountryCode(code) {
    settings.value.countryCode = normalizeCountryCode(code);
    saveSettings();
  }

  function setLanguage(code) {
    systemLanguageCode.value = detectSystemLocale();
    const source = code === null || code === undefined ? null : {language: code};
    Object.assign(settings.value, resolveLanguageMode(source, systemLanguageCode.value));
    setUiLocale(settings.value.language);
    saveSettings();
  }

  const isFresh = (now) =>
      detectedCountryCode.value !== null && detectedAt <= now && now - detectedAt < DETECTION_FRESH_MS;

  const connectionBusy = (connection) => connection.isConnected || connection.isConnecting;

  async function refreshDetectedCountry(force = false) {
    const connection = useConnectionStore();
    if (connectionBusy(connection)) return detectedCountryCode.value;
    if (!force && isFresh(Date.now())) return detectedCountryCode.value;

    isDetecting.value = true;
    const version = connection.sessionVersion;
    try {
      const answer = await detectCountry(force);
      if (connectionBusy(connection) || connection.sessionVersion !== version) {
        return detectedCountryCode.value;
      }
      if (answer !== null && answer !== undefined) {
        detectedCountryCode.value = normalizeCountryCode(answer);
        detectedAt = Date.now();
        localStore.set(
            TRUSTED_COUNTRY_KEY, JSON.stringify({code: detectedCountryCode.value, at: detectedAt}));
      }
      return detectedCountryCode.value;
    } finally {
      isDetecting.value = false;
    }
  }

  async function initCountrySettings() {
    const chosen = normalizeCountryCode(settings.value.countryCode);
    if (chosen) return chosen;
    return refreshDetectedCountry(false);
  }

  function redetectCountry() { return refreshDetectedCountry(true); }

  function applyTheme() {
    globalThis.document?.documentElement?.classList?.toggle(
        'light', resolvedTheme.value === 'light');
  }

  function initTheme() {
    if (typeof globalThis.matchMedia === 'function' && !themeQuery) {
      themeQuery = globalThis.matchMedia('(prefers-color-scheme: dark)');
      systemPrefersDark.value = themeQuery.matches === true;
      themeQuery.addEventListener?.('change', (event) => {
        systemPrefersDark.value = event.matches === true;
      });
    }
    applyTheme();
  }

  watch(resolvedTheme, applyTheme);

  return {
    settings,
    systemLanguageCode,
    detectedCountryCode,
    isDetecting,
    effectiveCountryCode,
    currentCountry,
    isChinaUser,
    resolvedTheme,
    loadSettings,
    saveSettings,
    updateSettings,
    setCountryCode,
    setLanguage,
    initCountrySettings,
    redetectCountry,
    refreshDetectedCountry,
    applyTheme,
    initTheme,
    /** Resolves once the LAN password handed to the last save is in the protected store. */
    flushSecrets: () => passwordWrites,
  };
});
