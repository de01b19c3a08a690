// Dates, names and sorting in the page's language. A saved language may be any text ("en_US"
// of an older version, for one), and the platform's formatters throw for a tag they cannot
// read: such a language is formatted as English, and nothing that formats ever throws.

import {FALLBACK_LOCALE} from './locales.js';

const checked = new Map();

/**
 * The locale to hand the platform's formatters for `code`: the code when the platform knows
 * it, else "en". No code (undefined) stays the system's own default.
 */
export function formattingLocale(code) {
  if (code === undefined) return undefined;
  if (!checked.has(code)) {
    let usable = false;
    try {
      usable = typeof code === 'string' && code !== '' &&
          Intl.DateTimeFormat.supportedLocalesOf([code]).length > 0;
    } catch {
      usable = false;
    }
    checked.set(code, usable ? code : FALLBACK_LOCALE);
  }
  return checked.get(code);
}

/**
 * A date written with `options` in `code` (the system's default without one). Figures on a
 * page are Western digits, so dates use them too, in every language.
 */
export function formatDate(date, code, options = {}) {
  return new Intl.DateTimeFormat(formattingLocale(code), {...options, numberingSystem: 'latn'})
      .format(date);
}

/** A comparison of texts by the collation of `code`. */
export function collatorFor(code) { return new Intl.Collator(formattingLocale(code)); }
