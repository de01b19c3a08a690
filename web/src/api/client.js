// The one client of the service's HTTPS API: API base from the native endpoint manager,
// bearer token and its refresh, the reply envelope, forced sign-out and one failover.

import {getApiBaseUrl, reportApiFailure} from '../bridge/index.js';
import {i18n} from '../i18n/index.js';

import {ApiError, BUSINESS_ERROR, extractEnvelopeError, HTTP_ERROR, isObject, logoutReasonForCode, recordLogoutReason, serviceMessage, SESSION_REFRESH_UNAVAILABLE, STALE_REQUEST, toApiError,} from './errors.js';
import {session} from './session.js';
import {isTokenExpiring} from './token.js';

export const API_PATH_PREFIX = '/api/v1';
export const REFRESH_TIMEOUT_MS = 15_000;
// A request whose caller sets no limit of its own still ends, as a network failure would.
export const REQUEST_TIMEOUT_MS = 30_000;

const requestFailedText = () => i18n.global.t('errors.requestFailed');

const staleRequest = () =>
    new ApiError({code: STALE_REQUEST, message: 'Superseded request', retryable: false});

const refreshUnavailable = () => new ApiError(
    {code: SESSION_REFRESH_UNAVAILABLE, message: requestFailedText(), retryable: true});

const isSuccessStatus = (status) => status >= 200 && status < 300;

/** The reply text as JSON; an empty text, a text that is not JSON and null are no body. */
function parseBody(text) {
  if (!text) return null;
  try {
    return JSON.parse(text) ?? null;
  } catch {
    return null;
  }
}

/** Whether a refresh reply brought new tokens, left the session as it is, or ended it. */
function classifyRefreshReply(status, body) {
  if (status >= 500 || status === 429) return {outcome: 'keep'};
  if (!isSuccessStatus(status) && body === null) return {outcome: 'keep'};
  const coded = extractEnvelopeError(body);
  if (coded || body?.success === false || !isSuccessStatus(status)) {
    const code = coded?.code || HTTP_ERROR;
    return {outcome: 'dead', code, reason: logoutReasonForCode(code) ?? 'session_expired'};
  }
  const tokens = body?.data?.tokens;
  if (tokens?.access_token && tokens?.refresh_token) return {outcome: 'refreshed'};
  return {outcome: 'keep'};
}

function failsOver(error, signal) {
  if (signal?.aborted) return false;
  if (error?.code && !error.retryable) return false;
  return true;
}

export class ApiClient {
  constructor() {
    this._cachedBaseUrl = null;
    this._refreshPromise = null;
    this._refreshEpoch = null;
  }

  async getBaseUrl() {
    if (this._cachedBaseUrl) return this._cachedBaseUrl;
    const base = await getApiBaseUrl();
    if (typeof base === 'string' && base !== '') {
      this._cachedBaseUrl = base;
      return base;
    }
    return '';
  }

  clearCachedBaseUrl() { this._cachedBaseUrl = null; }

  getHeaders() {
    const headers = {'Content-Type': 'application/json'};
    const token = session().accessToken;
    if (token) headers.Authorization = `Bearer ${token}`;
    return headers;
  }

  async request(path, options = {}) {
    const user = session();
    const epoch = user.sessionEpoch;
    const callerCheck = options.isCurrent;
    const isCurrent = () => user.sessionEpoch === epoch && (!callerCheck || callerCheck() === true);
    const attempt = {...options, isCurrent};

    if (!path.startsWith('/auth/')) {
      await user.restoreSession();
      if (!isCurrent()) throw staleRequest();
      const fresh = await this.ensureFreshSession();
      if (!isCurrent()) throw staleRequest();
      if (!fresh) throw refreshUnavailable();
    }

    const base = await this.getBaseUrl();
    try {
      return await this._doRequest(base, path, attempt, false);
    } catch (error) {
      if (!base || !failsOver(error, attempt.signal)) throw error;
      await reportApiFailure(base);
      this.clearCachedBaseUrl();
      const other = await this.getBaseUrl();
      if (!other || other === base) throw error;
      try {
        return await this._doRequest(other, path, attempt, false);
      } catch {
        throw error;
      }
    }
  }

  get(path, options = {}) { return this.request(path, {...options, method: 'GET'}); }

  post(path, body) {
    return this.request(path, {
      method: 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  put(path, body) {
    return this.request(path, {
      method: 'PUT',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  delete(path) { return this.request(path, {method: 'DELETE'}); }

  async _doRequest(base, path, options, retried) {
    const user = session();
    if (!options.isCurrent()) throw staleRequest();

    const headers = {...this.getHeaders(), ...(options.headers ?? {})};
    const {status, text} = await fetchWithinLimit(`${base || API_PATH_PREFIX}${path}`, {
      method: options.method ?? 'GET',
      headers,
      body: options.body,
      signal: options.signal,
    });
    const body = parseBody(text);
    if (!options.isCurrent()) throw staleRequest();

    if (!isSuccessStatus(status)) {
      if (status === 401 && !retried) {
        const tokenChanged = headers.Authorization !== undefined &&
            nonEmptyToken(user.accessToken) &&
            headers.Authorization !== `Bearer ${user.accessToken}`;
        if (tokenChanged) return this._doRequest(base, path, options, true);
        const heldRefreshToken = nonEmptyToken(user.refreshToken);
        const refreshed = await this.refreshToken();
        if (!options.isCurrent()) throw staleRequest();
        if (refreshed) return this._doRequest(base, path, options, true);
        if (heldRefreshToken) throw refreshUnavailable();
      }
      const error = toApiError(status, body, requestFailedText());
      this._forceLogoutIfNeeded(error.code, path);
      throw error;
    }

    if (body === null) {
      throw new ApiError({code: HTTP_ERROR, message: requestFailedText(), status, retryable: true});
    }
    if (isObject(body) && body.success === false) {
      const envelopeError = isObject(body.error) ? body.error : {};
      const code = envelopeError.code || BUSINESS_ERROR;
      this._forceLogoutIfNeeded(code, path);
      throw new ApiError({
        code,
        message: serviceMessage(envelopeError.message, serviceMessage(body.message, requestFailedText())),
        details: envelopeError.details ?? null,
      });
    }
    return body;
  }

  _forceLogoutIfNeeded(code, path) {
    const reason = logoutReasonForCode(code, path);
    if (!reason || !session().isLoggedIn) return;
    console.warn(`[api] ${code}，强制登出`);
    void this._endSession(reason);
  }

  async _endSession(reason) {
    recordLogoutReason(reason, Date.now());
    try {
      await session().logout();
    } catch (error) {
      console.error('[api] 强制登出失败:', error);
    }
  }

  /**
   * Keeps the session fresh before a request. The sign-out it may start is not waited for:
   * it tears the connection down, which may itself wait for the request that got here.
   */
  async ensureFreshSession() {
    const user = session();
    if (!isTokenExpiring(user.accessToken, Date.now())) return true;
    if (nonEmptyToken(user.refreshToken)) return this.refreshToken();
    void this._endSession('session_expired');
    return false;
  }

  /** One refresh per session epoch; answers true when new tokens were taken. */
  async refreshToken() {
    const user = session();
    if (!nonEmptyToken(user.refreshToken)) return false;
    const epoch = user.sessionEpoch;
    if (this._refreshPromise && this._refreshEpoch === epoch) return this._refreshPromise;

    const refresh = this._doRefreshToken();
    this._refreshPromise = refresh;
    this._refreshEpoch = epoch;
    try {
      return await refresh;
    } finally {
      if (this._refreshEpoch === epoch && this._refreshPromise === refresh) {
        this._refreshPromise = null;
      }
    }
  }

  async _doRefreshToken() {
    const user = session();
    const epoch = user.sessionEpoch;
    const token = user.refreshToken;
    const base = await this.getBaseUrl();
    const url = base ? `${base}/auth/refresh` : `${API_PATH_PREFIX}/auth/refresh`;

    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), REFRESH_TIMEOUT_MS);
    let status;
    let body;
    try {
      const response = await globalThis.fetch(url, {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({refresh_token: token}),
        signal: abort.signal,
      });
      status = response.status;
      body = parseBody(await response.text());
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
    if (user.sessionEpoch !== epoch) return false;

    const verdict = classifyRefreshReply(status, body);
    if (verdict.outcome === 'dead') {
      console.warn(`[api] refresh 被拒（${verdict.code}），强制登出`);
      void this._endSession(verdict.reason);
      return false;
    }
    if (verdict.outcome !== 'refreshed') return false;
    await user.setAuth(body.data);
    return true;
  }
}

/**
 * Sends one request and reads its reply text. Without a signal of the caller's, an attempt that
 * has not been answered within REQUEST_TIMEOUT_MS fails like a lost connection.
 */
async function fetchWithinLimit(url, init) {
  if (init.signal) return readReply(await globalThis.fetch(url, init));
  const limit = new AbortController();
  let timer;
  // The race also ends a reply whose body never finishes, whatever the fetch does with the abort.
  const expired = new Promise((_resolve, reject) => {
    timer = setTimeout(() => {
      limit.abort();
      reject(new TypeError(requestFailedText()));
    }, REQUEST_TIMEOUT_MS);
  });
  const attempt = (async () => readReply(await globalThis.fetch(url, {...init, signal: limit.signal})))();
  attempt.catch(() => {});
  try {
    return await Promise.race([attempt, expired]);
  } finally {
    clearTimeout(timer);
  }
}

/** The status and text of a reply; a body that breaks off is a failed request like a lost one. */
async function readReply(response) {
  try {
    return {status: response.status, text: await response.text()};
  } catch {
    throw new ApiError(
        {code: HTTP_ERROR, message: requestFailedText(), status: response.status, retryable: true});
  }
}

function nonEmptyToken(token) { return typeof token === 'string' && token !== ''; }

export const api = new ApiClient();
