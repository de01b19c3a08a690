import {describe, expect, it} from 'vitest';

import {flagPicture} from './flags.js';

describe('flag pictures', () => {
  it.each([
    ['us', 'us.svg'],
    ['GB', 'gb.svg'],
    ['gb-ENG', 'gb-eng.svg'],
    ['', null],
    [null, null],
    [undefined, null],
    ['zz', null],
    // A code from the service is looked up, never written into the picture's address.
    ["us') , url('https://example.com/x", null],
    ['../4x3/us', null],
  ])('flagPicture(%j) is %j', (code, file) => {
    const picture = flagPicture(code);
    if (file === null) expect(picture).toBeNull();
    else expect(new URL(picture, 'https://page.test/').pathname.split('/').pop()).toBe(file);
  });
});
