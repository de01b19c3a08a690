// The service operations that pages and stores call, with their paths and bodies.

import {i18n} from '../i18n/index.js';

import {api} from './client.js';
import {getDeviceIdentity} from './device.js';

function withQuery(path, params) {
  const query = new URLSearchParams(params).toString();
  return query ? `${path}?${query}` : path;
}

/** A service value as one path segment. */
const segment = (value) => encodeURIComponent(String(value));

function currentLang() {
  const locale = i18n.global.locale.value;
  return locale ? {lang: locale} : {};
}

export const authApi = {
  async login(email, password) {
    return api.post(
        '/auth/login', {email, password, ...currentLang(), ...(await getDeviceIdentity())});
  },

  async register(email, password, code, referralCode) {
    return api.post('/auth/register', {
      email,
      password,
      code,
      ...(referralCode ? {referral_code: referralCode} : {}),
      ...currentLang(),
      ...(await getDeviceIdentity()),
    });
  },

  sendCode(email, purpose) { return api.post('/auth/send-code', {email, purpose});},

  logout() { return api.post('/auth/logout');},

  removeDevice(
      email, password,
      deviceId) { return api.post('/auth/remove-device', {email, password, device_id: deviceId});},

  pollOAuthSession(sessionId, options = {}) {
    return api.get(withQuery('/auth/oauth-poll', {session_id: sessionId}), options);
  },

  async verifyWebLoginToken(token) {
    return api.post('/auth/verify-web-login-token', {
      token,
      ...currentLang(),
      ...(await getDeviceIdentity()),
    });
  },
};

export const userApi = {
  getProfile: () => api.get('/user/profile'),
  getMembershipStatus: () => api.get('/membership/status'),
};

export const deviceApi = {
  list: () => api.get('/devices'),
  register: (record) => api.post('/devices', record),
  delete: (id) => api.delete(`/devices/${segment(id)}`),
  rename: (id, name) => api.put(`/devices/${segment(id)}`, {name}),
};

export const clientApi = {
  getConfig(countryCode, clientVersion, lang, options = {}) {
    const params = [];
    if (countryCode && countryCode !== 'auto') params.push(['country_code', countryCode]);
    if (clientVersion) params.push(['client_version', clientVersion]);
    if (lang) params.push(['lang', lang]);
    return api.get(withQuery('/client/config', params), options);
  },

  getTraffic(lang) {
    const params = [];
    if (lang) params.push(['lang', lang]);
    const timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    if (timeZone) params.push(['tz', timeZone]);
    return api.get(withQuery('/client/traffic', params));
  },

  heartbeat: (body) => api.post('/client/heartbeat', body),
  getDevices: () => api.get('/client/devices'),

  createWebLoginToken(redirectPath = '/dashboard/membership') {
    return api.post('/auth/web-login-token', {redirect_path: redirectPath});
  },

  getAnnouncements(
      query) { return api.get(query ? `/client/announcements?${query}` : '/client/announcements');},
};

/** The API base without its "/api/v1" part; the empty text when none is known. */
export async function getServerBaseUrl() {
  const base = await api.getBaseUrl();
  return base.replace(/\/api\/v1\/?$/, '');
}
