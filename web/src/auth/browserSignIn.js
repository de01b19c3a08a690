// Sign-in in the system browser: the provider page opens with a one-time desktop session id,
// the service is polled for that session, and the token it hands out becomes a session.

import {authApi, getServerBaseUrl} from '../api/groups.js';
import {openUrl} from '../bridge/index.js';
import {MAKER_DOMAINS, WEBSITE_ROOT} from '../config/site.js';
import {i18n} from '../i18n/index.js';

export const POLL_INTERVAL_MS = 2_000;
export const SIGN_IN_TIMEOUT_MS = 300_000;
// A poll that hangs would keep the time limit from ever being checked.
export const POLL_TIMEOUT_MS = 10_000;

const nonEmpty = (value) => typeof value === 'string' && value !== '';

/** A version-4 UUID from the page's secure random source. */
export function newDesktopSessionId() {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${
      hex.slice(20)}`;
}

/** The text for a refused browser sign-in: the device-limit title and subtitle, else `fallback`. */
export function browserSignInErrorText(error, fallback) {
  if (error?.code !== 'DEVICE_LIMIT_EXCEEDED') return fallback;
  const t = i18n.global.t;
  return `${t('login.deviceLimit.title')}: ${t('login.deviceLimit.subtitle')}`;
}

/** The provider page: on the maker's own servers the public website serves it instead. */
export async function browserSignInUrl(provider, sessionId) {
  const server = await getServerBaseUrl();
  const onMakerDomain = MAKER_DOMAINS.some((domain) => server.includes(domain));
  const base = onMakerDomain ? WEBSITE_ROOT : server;
  return `${base}/api/v1/auth/${provider}?desktop_session_id=${encodeURIComponent(sessionId)}`;
}

/** Runs `poll` with a signal that ends it after `limitMs`; a poll past its limit fails. */
function pollWithin(poll, limitMs) {
  const abort = new AbortController();
  let timer;
  const expired = new Promise((_resolve, reject) => {
    timer = setTimeout(() => {
      abort.abort();
      reject(new Error('poll timed out'));
    }, limitMs);
  });
  const attempt = Promise.resolve().then(() => poll(abort.signal));
  attempt.catch(() => {});
  return Promise.race([attempt, expired]).finally(() => clearTimeout(timer));
}

/**
 * Polls every `intervalMs` (never two polls at once) until a completed sign-in is seen, then
 * verifies its token. Answers the poller handle.
 */
export function createOAuthPoller({
  poll,
  verify,
  onSuccess,
  onError,
  onTimeout,
  onVerifying,
  intervalMs = POLL_INTERVAL_MS,
  timeoutMs = SIGN_IN_TIMEOUT_MS,
  pollTimeoutMs = POLL_TIMEOUT_MS,
  now = () => Date.now(),
}) {
  const startedAt = now();
  let pollOutstanding = false;

  const handle = {
    cancelled: false,
    verifying: false,
    timer: null,
    cancel() {
      if (handle.cancelled || handle.verifying) return;
      handle.cancelled = true;
      stop();
    },
  };

  function stop() {
    if (handle.timer === null) return;
    clearInterval(handle.timer);
    handle.timer = null;
  }

  async function verifyToken(token) {
    handle.verifying = true;
    stop();
    onVerifying?.();
    let session;
    try {
      session = await verify(token);
    } catch (error) {
      handle.verifying = false;
      onError?.(error);
      return;
    }
    handle.verifying = false;
    if (session)
      onSuccess?.(session);
    else
      onError?.();
  }

  async function tick() {
    if (handle.cancelled || handle.verifying || pollOutstanding) return;
    if (now() - startedAt >= timeoutMs) {
      stop();
      onTimeout?.();
      return;
    }
    pollOutstanding = true;
    let reply;
    try {
      reply = await pollWithin(poll, pollTimeoutMs);
    } catch {
      return;  // the next tick polls again
    } finally {
      pollOutstanding = false;
    }
    if (handle.cancelled || reply?.status !== 'completed' || !nonEmpty(reply?.token)) return;
    await verifyToken(reply.token);
  }

  handle.timer = setInterval(tick, intervalMs);
  return handle;
}

/** Opens the provider's sign-in in the system browser and waits for it. Answers the handle. */
export function startOAuthLogin({provider, onSuccess, onError, onTimeout, onOpenError, onVerifying}) {
  const sessionId = newDesktopSessionId();
  let poller = null;

  const handle = {
    cancelled: false,
    get verifying() { return poller?.verifying ?? false; },
    cancel() {
      if (handle.cancelled || handle.verifying) return;
      handle.cancelled = true;
      poller?.cancel();
    },
  };

  (async () => {
    try {
      await openUrl(await browserSignInUrl(provider, sessionId));
    } catch (error) {
      if (!handle.cancelled) (onOpenError ?? onError)?.(error);
      return;
    }
    if (handle.cancelled) return;
    poller = createOAuthPoller({
      poll: async (signal) => (await authApi.pollOAuthSession(sessionId, {signal}))?.data,
      verify: async (token) => {
        const reply = await authApi.verifyWebLoginToken(token);
        return reply?.success === true && reply.data ? reply.data : null;
      },
      onSuccess,
      onError,
      onTimeout,
      onVerifying,
    });
  })();

  return handle;
}
