// The translation instance, set to its language before the first page is drawn. Only English
// and the language shown are loaded; another language's texts are fetched when it is chosen.

import {createI18n} from 'vue-i18n';

import {readStartupLocale} from './detect.js';
import {directionOf, FALLBACK_LOCALE} from './locales.js';
import {catalogueLoaders, en} from './messages/index.js';

export {detectSystemLocale, readStartupLocale} from './detect.js';
export {BASE_LANGUAGE_MAP, SUPPORTED_LOCALES} from './locales.js';

const PLACEHOLDER = /\{(\w+)\}/g;

/**
 * Texts are plain: a name in braces is the only syntax, so "@", "|" and "$" stay ordinary
 * characters. Compiling them here also keeps every text free of generated code.
 */
function compilePlainText(message) {
  const text = typeof message === 'string' ? message : '';
  return (context) => {
    const values = context.values ?? {};
    return text.replace(
        PLACEHOLDER,
        (whole, name) => Object.hasOwn(values, name) ? String(values[name]) : whole,
    );
  };
}

/** Each locale falls back to English alone, never to a language of its base subtag. */
const fallbackFor = (code) => ({[code]: [FALLBACK_LOCALE], default: [FALLBACK_LOCALE]});

export function applyDocumentLocale(code) {
  const root = globalThis.document?.documentElement;
  if (!root) return;
  root.setAttribute('lang', code);
  root.setAttribute('dir', directionOf(code));
}

export const startupLocale = readStartupLocale();
applyDocumentLocale(startupLocale);

export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: startupLocale,
  fallbackLocale: fallbackFor(startupLocale),
  messages: {[FALLBACK_LOCALE]: en},
  messageCompiler: compilePlainText,
  missingWarn: false,
  fallbackWarn: false,
  warnHtmlMessage: false,
});
globalThis.__nortWickLocale = startupLocale;

const loaded = new Set([FALLBACK_LOCALE]);
const pending = new Map();

const hasCatalogue = (code) => Object.hasOwn(catalogueLoaders, code);

/**
 * Fetches the texts of `code` once and adds them to the translation instance. A code without a
 * catalogue of its own needs nothing: its texts are English.
 */
export function loadCatalogue(code) {
  if (loaded.has(code) || !hasCatalogue(code)) return Promise.resolve();
  if (!pending.has(code)) {
    const loading = catalogueLoaders[code]().then(
        (module) => {
          i18n.global.setLocaleMessage(code, module.default);
          loaded.add(code);
          pending.delete(code);
        },
        (error) => {
          pending.delete(code);  // the next switch tries again
          throw error;
        });
    pending.set(code, loading);
  }
  return pending.get(code);
}

/** Settles once the start-up language can be drawn; the page is mounted after it. */
export const startupCatalogue = loadCatalogue(startupLocale).catch((error) => {
  console.error('[i18n] 语言包加载失败:', startupLocale, error);
});

let latestSwitch = 0;

/**
 * Switches the interface's language at run time; saving the choice is the settings' business.
 * The switch waits for the language's texts, so no page shows another language's texts first;
 * of switches that overlap, the last one asked for is the one applied.
 */
export function setUiLocale(code) {
  const ticket = ++latestSwitch;
  const apply = () => {
    if (ticket !== latestSwitch) return;
    i18n.global.locale.value = code;
    i18n.global.fallbackLocale.value = fallbackFor(code);
    applyDocumentLocale(code);
    globalThis.__nortWickLocale = code;
  };
  if (loaded.has(code) || !hasCatalogue(code)) {
    apply();
    return Promise.resolve();
  }
  // Texts that cannot be loaded leave the English ones, as for a language without a catalogue.
  return loadCatalogue(code)
      .catch((error) => console.error('[i18n] 语言包加载失败:', code, error))
      .then(apply);
}

/** Whether `key` has a text in the current locale or in English. */
export function messageExists(key) {
  return i18n.global.te(key) || i18n.global.te(key, FALLBACK_LOCALE);
}
