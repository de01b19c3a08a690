// Which language the interface starts in: the saved manual choice, else the system's.

import {localStore} from '../utils/storage.js';

import {BASE_LANGUAGE_MAP, FALLBACK_LOCALE, SUPPORTED_LOCALES} from './locales.js';

export const APP_SETTINGS_KEY = 'app_settings';

const TRADITIONAL_CHINESE_MARKS = ['tw', 'hk', 'mo', 'hant'];

function systemLanguages() {
  const navigator = globalThis.navigator;
  const list = Array.isArray(navigator?.languages) ? navigator.languages : [];
  const tags = list.length > 0 ? list : [navigator?.language ?? ''];
  return tags.filter((tag) => typeof tag === 'string' && tag !== '');
}

/** The first of the system's languages that maps to one of ours, else English. */
export function detectSystemLocale() {
  for (const tag of systemLanguages()) {
    if (SUPPORTED_LOCALES.includes(tag)) return tag;
    const base = tag.split('-')[0].toLowerCase();
    if (base === 'zh') {
      const lower = tag.toLowerCase();
      return TRADITIONAL_CHINESE_MARKS.some((mark) => lower.includes(mark)) ? 'zh-TW' : 'zh-CN';
    }
    if (Object.hasOwn(BASE_LANGUAGE_MAP, base)) return BASE_LANGUAGE_MAP[base];
  }
  return FALLBACK_LOCALE;
}

/** The saved language unless the settings follow the system; the detected one otherwise. */
export function readStartupLocale() {
  let settings = null;
  try {
    settings = JSON.parse(localStore.get(APP_SETTINGS_KEY));
  } catch {
    settings = null;
  }
  const language = settings?.language;
  if (settings?.languageMode !== 'system' && typeof language === 'string' && language !== '') {
    return language;
  }
  return detectSystemLocale();
}
