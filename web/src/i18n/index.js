// The translation instance, set to its language before the first page is drawn.

import {createI18n} from 'vue-i18n';

import {readStartupLocale} from './detect.js';
import {directionOf, FALLBACK_LOCALE} from './locales.js';
import {messages} from './messages/index.js';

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
  messages,
  messageCompiler: compilePlainText,
  missingWarn: false,
  fallbackWarn: false,
  warnHtmlMessage: false,
});
globalThis.__nortWickLocale = startupLocale;

/** Switches the interface's language at run time; saving the choice is the settings' business. */
export function setUiLocale(code) {
  i18n.global.locale.value = code;
  i18n.global.fallbackLocale.value = fallbackFor(code);
  applyDocumentLocale(code);
  globalThis.__nortWickLocale = code;
}

/** Whether `key` has a text in the current locale or in English. */
export function messageExists(key) {
  return i18n.global.te(key) || i18n.global.te(key, FALLBACK_LOCALE);
}
