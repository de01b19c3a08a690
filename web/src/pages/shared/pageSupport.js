// Helpers that several pages share: the first load once a session is there, the text of a
// failed request, the reply data of a service call and the signed-in website pages.

import {inject, watch} from 'vue';

import {apiErrorMessage} from '../../api/errors.js';
import {clientApi} from '../../api/groups.js';
import {openUrl} from '../../bridge/index.js';
import {i18n, messageExists} from '../../i18n/index.js';

/**
 * Runs `load` at once when `token()` is already non-empty, else once, the first time it
 * becomes non-empty. Called from a component's setup, the watch ends with the component.
 */
export function loadWhenSignedIn(token, load) {
  if (token()) {
    void load();
    return;
  }
  const stop = watch(token, (value) => {
    if (!value) return;
    stop();
    void load();
  });
}

/** The text a page shows for a failed request, with the catalogue text of `fallbackKey`. */
export function requestErrorText(error, fallbackKey) {
  const {t} = i18n.global;
  return apiErrorMessage(error, t(fallbackKey), (key) => t(key), messageExists);
}

/** The failure that a reply without `success` true stands for, carrying the reply's error. */
export function replyFailure(reply) {
  const error = reply?.error;
  const failure = new Error(error?.message || reply?.message || '');
  failure.code = error?.code;
  return failure;
}

/** The `data` of a reply whose `success` is true; any other reply is a failure. */
export function replyData(reply) {
  if (reply?.success !== true) throw replyFailure(reply);
  return reply.data;
}

/**
 * Opens a page of the service's website, signed in, in the system browser. Fails with the
 * reply's message, or the catalogue's "link could not be made" text when it has none.
 */
export async function openSignedInWebPage(redirectPath) {
  const reply = await clientApi.createWebLoginToken(redirectPath);
  const url = reply?.success === true ? reply.data?.url : null;
  if (typeof url !== 'string' || url === '') {
    throw new Error(replyFailure(reply).message || i18n.global.t('errors.generateLoginLinkFailed'));
  }
  await openUrl(url);
}

export const PAGE_SERVICES = Symbol('pageServices');

const DEFAULT_SERVICES = Object.freeze({
  language: () => i18n.global.locale.value,
  resolvedTheme: () => 'dark',
  loadNodeConfig: async () => null,
});

/**
 * What the pages take from the settings and node stores: `language()` and `resolvedTheme()`
 * of the settings and `loadNodeConfig(unknownCountryLabel)`. The root component provides them
 * under PAGE_SERVICES; whatever it leaves out keeps the default.
 */
export function usePageServices() { return {...DEFAULT_SERVICES, ...inject(PAGE_SERVICES, {})}; }
