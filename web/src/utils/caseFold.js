// Keys as the core's JSON decoder compares them: without regard to case, by Unicode's simple
// case folding, so "ſ" (long s) reads as "s" and "K" (Kelvin sign) as "k".

import {FOLD_RUNS} from './caseFoldTable.js';

const FOLDS = new Map();
for (let at = 0; at < FOLD_RUNS.length; at += 4) {
  const [first, count, step, offset] = FOLD_RUNS.slice(at, at + 4);
  for (let index = 0; index < count; index += 1) {
    const code = first + index * step;
    FOLDS.set(code, code + offset);
  }
}

/** The code point's simple case folding (itself when it has none). */
export const foldCodePoint = (code) => FOLDS.get(code) ?? code;

/** `text` with every code point folded: two keys the decoder takes as one fold to one text. */
export function foldKey(text) {
  let folded = '';
  for (const character of text) {
    folded += String.fromCodePoint(foldCodePoint(character.codePointAt(0)));
  }
  return folded;
}
