import {describe, expect, it} from 'vitest';

import {foldCodePoint, foldKey} from './caseFold.js';

describe('case folding', () => {
  it('folds like the engine\'s case-blind Unicode matching, over every code point', () => {
    // A /iu expression compares by simple case folding, as the core's decoder does: a code
    // point and its fold must match, and two code points match only when their folds agree.
    const faults = [];
    for (let code = 0; code <= 0x10ffff; code += 1) {
      if (code >= 0xd800 && code <= 0xdfff) continue;
      const folded = foldCodePoint(code);
      if (folded === code) continue;
      const pattern = new RegExp(`^\\u{${code.toString(16)}}$`, 'iu');
      if (!pattern.test(String.fromCodePoint(folded))) faults.push(code.toString(16));
      if (foldCodePoint(folded) !== folded) faults.push(`${code.toString(16)} folds twice`);
    }
    expect(faults).toEqual([]);
    // The core's field names are ASCII: exactly the code points the engine takes for an ASCII
    // letter fold to one (the table may be of an older Unicode than the engine, which matters
    // only among letters beyond ASCII).
    const asciiLetter = /^[a-z]$/iu;
    for (let code = 0; code <= 0x10ffff; code += 1) {
      if (code >= 0xd800 && code <= 0xdfff) continue;
      const folded = foldKey(String.fromCodePoint(code));
      const engine = asciiLetter.test(String.fromCodePoint(code));
      if (engine !== /^[a-z]$/.test(folded)) faults.push(`${code.toString(16)} and ASCII`);
    }
    expect(faults).toEqual([]);
  });

  it.each([
    ['Tag', 'tag'], ['TAG', 'tag'], ['liſten', 'listen'], ['\u212Aey', 'key'],
    ['streamSettings', 'streamsettings'], ['ΣΑΣ', 'σασ'], ['port', 'port'],
  ])('%s folds to %s', (key, folded) => {
    expect(foldKey(key)).toBe(folded);
  });
});
