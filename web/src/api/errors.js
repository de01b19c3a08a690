// The service's reply envelope, the client's errors, forced-logout reasons and error texts.

import {sessionStore} from '../utils/storage.js';

export const STALE_REQUEST = 'STALE_REQUEST';
export const SESSION_REFRESH_UNAVAILABLE = 'SESSION_REFRESH_UNAVAILABLE';
export const BUSINESS_ERROR = 'BUSINESS_ERROR';
export const HTTP_ERROR = 'HTTP_ERROR';
export const RATE_LIMIT_EXCEEDED = 'RATE_LIMIT_EXCEEDED';

export const LOGOUT_REASON_KEY = 'logout_reason';
export const LOGOUT_REASON_AT_KEY = 'logout_reason_at';
export const LOGOUT_REASON_MAX_AGE_MS = 60_000;

export class ApiError extends Error {
  constructor({code, message, details = null, status, retryable = false}) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.details = details ?? null;
    if (status !== undefined) this.status = status;
    this.retryable = retryable;
  }
}

export const isObject = (value) =>
    value !== null && typeof value === 'object' && !Array.isArray(value);

const hasCode = (value) => isObject(value) && typeof value.code === 'string' && value.code !== '';

/** The coded error a reply body carries, or null. */
export function extractEnvelopeError(body) {
  if (!isObject(body)) return null;
  if (hasCode(body.error)) return body.error;
  if (isObject(body.data)) {
    if (hasCode(body.data.error)) return body.data.error;
    if (typeof body.data.code === 'string' && body.data.code !== '') return {code: body.data.code};
  }
  return null;
}

// A service text longer than this is cut: a page has room for a sentence, not a document.
export const SERVICE_MESSAGE_MAX_CHARS = 200;

/**
 * The service's own error text when it is one to show: a text with more than blanks, cut to
 * SERVICE_MESSAGE_MAX_CHARS characters with an ellipsis; else `fallback`.
 */
export function serviceMessage(value, fallback) {
  if (typeof value !== 'string' || value.trim() === '') return fallback;
  const text = value.trim();
  const chars = Array.from(text);
  if (chars.length <= SERVICE_MESSAGE_MAX_CHARS) return text;
  return `${chars.slice(0, SERVICE_MESSAGE_MAX_CHARS - 1).join('')}…`;
}

/** The error of a reply whose status is not 2xx. */
export function toApiError(status, body, requestFailedText) {
  const coded = extractEnvelopeError(body);
  if (coded) {
    return new ApiError({
      code: coded.code,
      message: serviceMessage(coded.message, requestFailedText),
      details: coded.details ?? null,
      status,
      retryable: false,
    });
  }
  if (status === 429) {
    return new ApiError({code: RATE_LIMIT_EXCEEDED, message: requestFailedText, status});
  }
  const retryable = status >= 500 && (body === null || [502, 503, 504].includes(status));
  return new ApiError({code: HTTP_ERROR, message: requestFailedText, status, retryable});
}

const ACCOUNT_DISABLED_CODES = new Set([
  'USER_SUSPENDED',
  'USER_ACCOUNT_SUSPENDED',
  'USER_ACCOUNT_BANNED',
]);
const SESSION_EXPIRED_CODES = new Set([
  'INVALID_TOKEN',
  'MISSING_TOKEN',
  'AUTH_INVALID_TOKEN',
  'AUTH_UNAUTHORIZED',
  'SESSION_EXPIRED',
  'SESSION_REVOKED',
  'SESSION_NOT_FOUND',
]);
const DEVICE_REVOKED_CODES = new Set(['DEVICE_NOT_FOUND', 'NO_DEVICE']);
const DEVICE_BOUND_PATHS = new Set(['/client/config', '/client/heartbeat']);

/** Why a reply with `code` ends the session, or null when it does not. */
export function logoutReasonForCode(code, path = '') {
  if (ACCOUNT_DISABLED_CODES.has(code)) return 'account_disabled';
  if (SESSION_EXPIRED_CODES.has(code)) return 'session_expired';
  if (DEVICE_REVOKED_CODES.has(code) && DEVICE_BOUND_PATHS.has(String(path).split('?')[0])) {
    return 'device_revoked';
  }
  return null;
}

export function recordLogoutReason(reason, now) {
  if (!reason) return;
  sessionStore.set(LOGOUT_REASON_KEY, reason);
  sessionStore.set(LOGOUT_REASON_AT_KEY, String(now));
}

/** The reason of a forced logout of the last minute, once; null otherwise. */
export function takeLogoutReason(now) {
  const reason = sessionStore.get(LOGOUT_REASON_KEY);
  const at = Number(sessionStore.get(LOGOUT_REASON_AT_KEY) ?? NaN);
  sessionStore.remove(LOGOUT_REASON_KEY);
  sessionStore.remove(LOGOUT_REASON_AT_KEY);
  if (!reason || !Number.isFinite(at) || now - at > LOGOUT_REASON_MAX_AGE_MS) return null;
  return reason;
}

const CODE_ALIASES = {
  AUTH_INVALID_CREDENTIALS: 'INVALID_CREDENTIALS',
  USER_EMAIL_EXISTS: 'EMAIL_EXISTS',
  AUTH_INVALID_CODE: 'INVALID_CODE',
  AUTH_CODE_EXPIRED: 'CODE_EXPIRED',
  AUTH_CODE_RATE_LIMIT: 'RATE_LIMITED',
  AUTH_LOGIN_LOCKED: 'RATE_LIMITED',
  USER_ACCOUNT_SUSPENDED: 'USER_SUSPENDED',
  USER_ACCOUNT_BANNED: 'USER_SUSPENDED',
  AUTH_INVALID_TOKEN: 'INVALID_TOKEN',
  AUTH_UNAUTHORIZED: 'INVALID_TOKEN',
  UNAUTHORIZED: 'INVALID_TOKEN',
  MISSING_TOKEN: 'INVALID_TOKEN',
  SESSION_EXPIRED: 'INVALID_TOKEN',
  SESSION_REVOKED: 'INVALID_TOKEN',
  SESSION_NOT_FOUND: 'INVALID_TOKEN',
  INTERNAL_ERROR: 'HTTP_ERROR',
  DATABASE_ERROR: 'HTTP_ERROR',
  SERVICE_UNAVAILABLE: 'HTTP_ERROR',
  RATE_LIMIT: 'RATE_LIMIT_EXCEEDED',
};

const VALIDATION_FIELD_KEYS = {
  email: 'validation.email',
  password: 'validation.password',
  code: 'validation.code',
};

const messageOr = (error, fallback) => error?.message || fallback;

/**
 * The text to show for a failed request. `lookup` answers a key's text, `exists` whether the
 * key is in the current locale or in English.
 */
export function apiErrorMessage(error, fallback, lookup, exists) {
  const code = error?.code;
  if (!code) return messageOr(error, fallback);

  if (code === 'VALIDATION_ERROR') {
    const fields = error?.details?.errors;
    if (isObject(fields)) {
      const keys = [];
      for (const name of Object.keys(fields)) {
        const key = VALIDATION_FIELD_KEYS[name.split('.')[0]];
        if (key && exists(key) && !keys.includes(key)) keys.push(key);
      }
      if (keys.length > 0) return keys.map((key) => lookup(key)).join('\n');
    }
    if (exists('apiErrors.VALIDATION_ERROR')) return lookup('apiErrors.VALIDATION_ERROR');
    return messageOr(error, fallback);
  }

  const key = `apiErrors.${CODE_ALIASES[code] ?? code}`;
  if (exists(key)) return lookup(key);
  if (error.status >= 500 && exists('apiErrors.HTTP_ERROR')) return lookup('apiErrors.HTTP_ERROR');
  return messageOr(error, fallback);
}
