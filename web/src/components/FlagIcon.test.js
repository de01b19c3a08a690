// @vitest-environment fake-dom
import {afterEach, describe, expect, it} from 'vitest';
import {h} from 'vue';

import {mount} from '../../test/support/mount.js';

import FlagIcon from './FlagIcon.vue';

let page;
afterEach(() => page?.unmount());

function draw(code) {
  page = mount({render: () => h(FlagIcon, {code, class: 'rounded-sm'})});
  return page.root.firstChild;
}

describe('a flag', () => {
  it.each([
    ['de', 'nw-flag rounded-sm', /^url\('[^']*\/de\.svg[^']*'\)$/],
    ['GB', 'nw-flag rounded-sm', /^url\('[^']*\/gb\.svg[^']*'\)$/],
    // A code with no picture keeps the place of a flag, empty; no code draws an empty span.
    ['zz', 'nw-flag rounded-sm', undefined],
    ['', 'rounded-sm', undefined],
  ])('%j draws class %j with picture %s', (code, className, picture) => {
    const flag = draw(code);
    expect(flag.tagName).toBe('SPAN');
    expect(flag.className).toBe(className);
    if (picture) expect(flag.style.backgroundImage).toMatch(picture);
    else expect(flag.style.backgroundImage).toBeUndefined();
  });
});
