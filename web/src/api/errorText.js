// The text a page shows for a failed request, in the interface's language.

import {i18n, messageExists} from '../i18n/index.js';

import {apiErrorMessage} from './errors.js';

/** `apiErrorMessage` of `error` with the catalogue text of `fallbackKey` as its fallback. */
export function apiErrorText(error, fallbackKey) {
  const t = i18n.global.t;
  return apiErrorMessage(error, t(fallbackKey), (key) => t(key), messageExists);
}
