// The text a page shows for a failed request, in the interface's language.

import {i18n, messageExists} from '../i18n/index.js';

import {apiErrorMessage} from './errors.js';

/** `apiErrorMessage` of `error` with the catalogue text of `fallbackKey` as its fallback. */
export function apiErrorText(error, fallbackKey) {
  const t = i18n.global.t;
  return apiErrorMessage(error, t(fallbackKey), (key) => t(key), messageExists);
}

/**
 * What a page shows for a step on the machine that failed: the catalogue text of the step (in
 * the page's language), then the native side's own text as detail, set apart for the bidirectional layout. The native text alone says
 * what the system refused, not what the user tried, and is often in another language.
 */
export function failureText(key, detail, params) {
  const text = i18n.global.t(key, params ?? {});
  const native = typeof detail === 'string' ? detail.trim() : '';
  if (native === '' || native === text) return text;
  // The detail keeps its own direction inside a line of the other (a Chinese or English
  // system text in an Arabic or Hebrew page).
  return `${text} (\u2068${native}\u2069)`;
}
