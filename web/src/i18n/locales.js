// The interface's languages, in catalogue order.

export const SUPPORTED_LOCALES = Object.freeze([
  'zh-CN', 'zh-TW', 'en', 'fr', 'de',  'it', 'es', 'pt', 'ja', 'ko', 'vi', 'th', 'nl', 'pl', 'ar',
  'id',    'sv',    'jv', 'ms', 'fil', 'hi', 'pa', 'ro', 'cs', 'hu', 'el', 'he', 'bg', 'sk',
]);

/** The codes that stand for themselves as a base language subtag. */
export const BASE_LANGUAGE_MAP = Object.freeze(
    Object.fromEntries(
        SUPPORTED_LOCALES.filter((code) => !code.startsWith('zh-')).map((code) => [code, code]),
        ),
);

export const FALLBACK_LOCALE = 'en';

const RIGHT_TO_LEFT = new Set(['ar', 'he']);

export const directionOf = (code) => (RIGHT_TO_LEFT.has(code) ? 'rtl' : 'ltr');
