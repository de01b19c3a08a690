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
