// What the pages take from a service reply that may hold anything: list entries that are
// objects, texts that are texts, figures that are finite numbers. One bad entry or field
// costs only itself, never the page it is drawn on.

import {isObject} from '../../api/errors.js';

export {isObject};

/**
 * The entries of `list` that are objects and pass `accept` (all objects by default); anything
 * but a list gives none. What is left out is logged once, under `what`, for this reply.
 */
export function usableEntries(list, what, accept = () => true) {
  if (list === null || list === undefined) return [];
  if (!Array.isArray(list)) {
    console.warn(`[${what}] 列表不是数组，已忽略:`, typeof list);
    return [];
  }
  const kept = list.filter((entry) => isObject(entry) && accept(entry));
  if (kept.length < list.length) {
    console.warn(`[${what}] 已忽略 ${list.length - kept.length} 个无效条目（共 ${list.length} 个）`);
  }
  return kept;
}

// What a figure the service sent in a form we cannot read shows.
export const UNKNOWN_FIGURE = '—';

/** A text field: the text itself, else "" (a field of another type counts as missing). */
export const textOf = (value) => (typeof value === 'string' ? value : '');

/** A figure: a finite number, else null. */
export const finiteOrNull = (value) =>
    (typeof value === 'number' && Number.isFinite(value) ? value : null);

/** A count shown to the user: a finite number not below 0, else 0. */
export const countOf = (value) => Math.max(0, finiteOrNull(value) ?? 0);

/** An id usable as a key and a path segment: a finite number or a non-empty text. */
export const isRecordId = (value) =>
    (typeof value === 'string' && value !== '') || finiteOrNull(value) !== null;

// The service writes times as ISO 8601: a calendar date, optionally a time (with "T" or a blank
// between) and a zone. Only that form is read; the platform's own parser takes nearly any text
// ("1" is the year 2001) and rolls impossible days over (31 February is 3 March).
const SERVICE_TIME = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/;

/**
 * A service time: the moment it names, as milliseconds since the epoch, or null for anything
 * that is not a time of a real calendar day and clock.
 */
export function serviceTime(value) {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  const parts = SERVICE_TIME.exec(text);
  if (!parts) return null;
  const [, year, month, day, hour = '0', minute = '0', second = '0'] = parts;
  const calendar = new Date(Date.UTC(+year, +month - 1, +day));
  if (calendar.getUTCMonth() !== +month - 1 || calendar.getUTCDate() !== +day) return null;
  if (+hour > 23 || +minute > 59 || +second > 59) return null;
  // Written as every platform's parser reads it: "T" before the time, a colon in the zone.
  const time = Date.parse(text.replace(' ', 'T').replace(/([+-]\d{2})(\d{2})$/, '$1:$2'));
  return Number.isFinite(time) ? time : null;
}
