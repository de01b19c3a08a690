// What the settings page derives from the stores: the language menu, the account's name,
// initial and membership, the platform icon, the shared LAN ports and the LAN password.

import {daysUntilExpiry} from '../../api/validation.js';
import {LAN_HTTP_PORT_OFFSET, LAN_SOCKS_PORT_OFFSET} from '../../xray/builder.js';

export const LANGUAGE_OPTIONS = Object.freeze([
  ['zh-CN', 'cn'], ['en', 'us'], ['zh-TW', 'tw'], ['ja', 'jp'], ['ko', 'kr'],  ['de', 'de'],
  ['fr', 'fr'],    ['nl', 'nl'], ['sv', 'se'],    ['es', 'es'], ['pt', 'pt'],  ['it', 'it'],
  ['vi', 'vn'],    ['th', 'th'], ['id', 'id'],    ['ms', 'my'], ['fil', 'ph'], ['pl', 'pl'],
  ['cs', 'cz'],    ['hu', 'hu'], ['ro', 'ro'],    ['el', 'gr'], ['sk', 'sk'],  ['bg', 'bg'],
  ['ar', 'sa'],    ['he', 'il'], ['hi', 'in'],    ['pa', 'in'], ['jv', 'id'],
].map(([code, flag]) => Object.freeze({code, flag})));

const optionOf = (code) => LANGUAGE_OPTIONS.find((option) => option.code === code) ?? null;

/** The option of the settings' language, else English. */
export const currentLanguageOption = (language) => optionOf(language) ?? optionOf('en');

/**
 * The language menu's entries: only the supported ones when that set is known, the current
 * language first, the rest in table order.
 */
export function languageMenuOptions(language, supported) {
  const offered = supported ? LANGUAGE_OPTIONS.filter((option) => supported.has(option.code)) :
                              [...LANGUAGE_OPTIONS];
  const current = offered.find((option) => option.code === language);
  return current ? [current, ...offered.filter((option) => option !== current)] : offered;
}

/**
 * How far the language menu's end edge lies from the window's end edge, so that it lines up
 * with the button's: the window's right edge in a left-to-right page, its left edge in a
 * right-to-left one.
 */
export function menuEndOffset(buttonRect, windowWidth, direction) {
  if (!buttonRect) return 0;
  return direction === 'rtl' ? buttonRect.left : windowWidth - buttonRect.right;
}

const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');

/** The profile's nickname, user name or e-mail address; null when it has none of them. */
export function profileName(profile) {
  return trimmed(profile?.nickname) || trimmed(profile?.username) ||
      (typeof profile?.email === 'string' && profile.email) || null;
}

export function profileInitial(profile) {
  const source = trimmed(profile?.nickname) || trimmed(profile?.username) ||
      (typeof profile?.email === 'string' ? profile.email : '');
  return source ? source.charAt(0).toUpperCase() : '?';
}

export function platformIcon(platform) {
  const text = String(platform ?? '').toLowerCase();
  // "darwin" holds "win" too, so the Mac names are looked for first.
  if (text.includes('mac') || text.includes('darwin')) return 'laptop_mac';
  if (text.includes('win')) return 'desktop_windows';
  if (text.includes('linux')) return 'computer';
  return 'devices';
}

/**
 * The membership to show: the node configuration's, else the session's active one with its
 * end date as the expiry; null when neither.
 */
export function shownMembership(configMembership, sessionMembership) {
  if (configMembership) return configMembership;
  const record = sessionMembership?.membership;
  if (record?.is_active === true) return {...record, expires_at: record.end_date};
  return null;
}

/** {kind: 'expired' | 'today' | 'days', days} for the membership's expiry, or null. */
export function membershipExpiry(membership, now = Date.now()) {
  if (!membership?.expires_at) return null;
  const days = daysUntilExpiry(membership.expires_at, now);
  if (days === null) return null;
  if (days < 0) return {kind: 'expired', days};
  if (days === 0) return {kind: 'today', days};
  return {kind: 'days', days};
}

/** The LAN-shared SOCKS5 and HTTP ports for the local port. */
export function sharedPorts(localPort) {
  const port = Number(localPort);
  return {socks: port + LAN_SOCKS_PORT_OFFSET, http: port + LAN_HTTP_PORT_OFFSET};
}

// No letters that read alike: i, l, o and I, L, O are left out, and the digits 0 and 1.
export const LAN_PASSWORD_ALPHABET = 'abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789';
export const LAN_PASSWORD_LENGTH = 16;

export function generateLanPassword(random = globalThis.crypto) {
  const numbers = random.getRandomValues(new Uint32Array(LAN_PASSWORD_LENGTH));
  return Array.from(numbers, (n) => LAN_PASSWORD_ALPHABET[n % LAN_PASSWORD_ALPHABET.length])
      .join('');
}
