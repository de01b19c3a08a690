import {describe, expect, it} from 'vitest';

import {generateLanPassword, LAN_PASSWORD_ALPHABET, LANGUAGE_OPTIONS, languageMenuOptions, membershipExpiry, menuEndOffset, platformIcon, profileInitial, profileName, shownMembership,} from './display.js';

const HOUR = 3_600_000;

describe('language menu', () => {
  it('offers only the supported languages, the current one first', () => {
    const codes = (language, supported) =>
        languageMenuOptions(language, supported).map(({code}) => code);
    expect(codes('ja', new Set(['en', 'ja']))).toEqual(['ja', 'en']);
    expect(codes('xx', new Set(['en', 'ja']))).toEqual(['en', 'ja']);
    expect(codes('de', null)).toEqual([
      'de', ...LANGUAGE_OPTIONS.map(({code}) => code).filter((c) => c !== 'de')
    ]);
    expect(LANGUAGE_OPTIONS).toHaveLength(29);
  });
});

describe('language menu placement', () => {
  // A button 120 px wide, 40 px from the start edge of a 900 px window.
  it.each([
    ['ltr', {left: 740, right: 860}, 40],
    ['rtl', {left: 40, right: 160}, 40],
  ])('in a %s page the menu ends where the button ends', (direction, rect, offset) => {
    expect(menuEndOffset(rect, 900, direction)).toBe(offset);
  });
});

describe('account', () => {
  it.each([
    [{nickname: '  ', username: ' bob ', email: 'b@x.io'}, 'bob', 'B'],
    [{nickname: 'ada', email: 'a@x.io'}, 'ada', 'A'],
    [{email: 'c@x.io'}, 'c@x.io', 'C'],
    [null, null, '?'],
    [{nickname: {first: 'x'}, email: {at: 'y'}}, null, '?'],
  ])('%j is shown as %j with the initial %j', (profile, name, initial) => {
    expect(profileName(profile)).toBe(name);
    expect(profileInitial(profile)).toBe(initial);
  });

  it('shows the configuration membership, else an active session membership with its end date',
     () => {
       expect(shownMembership({level_name: 'Gold'}, null)).toEqual({level_name: 'Gold'});
       expect(shownMembership(null, {
         membership: {is_active: true, end_date: '2030-01-01'}
       })).toMatchObject({expires_at: '2030-01-01'});
       expect(shownMembership(null, {
         membership: {is_active: false, end_date: '2030-01-01'}
       })).toBeNull();
     });

  it.each([
    [36 * HOUR, {kind: 'days', days: 2}],
    [5 * HOUR, {kind: 'today', days: 0}],
    [-2 * HOUR, {kind: 'today', days: 0}],
    [-26 * HOUR, {kind: 'expired', days: -2}],
  ])('a membership ending %d ms from now', (offset, expected) => {
    const now = new Date(2026, 5, 10, 12, 0, 0).getTime();
    expect(membershipExpiry({expires_at: new Date(now + offset).toISOString()}, now))
        .toEqual(expected);
    expect(membershipExpiry({}, now)).toBeNull();
  });

  it.each([
    ['windows', 'desktop_windows'],
    ['Darwin', 'laptop_mac'],
    ['linux', 'computer'],
    ['unknown', 'devices'],
  ])('platform %s has the icon %s', (platform, icon) => {
    expect(platformIcon(platform)).toBe(icon);
  });
});

it('makes the LAN password from the 54 characters, each number modulo 54', () => {
  const numbers = Uint32Array.from({length: 16}, (_, index) => index * 54 + index);
  const random = {
    getRandomValues: (target) => {
      target.set(numbers);
      return target;
    }
  };
  expect(LAN_PASSWORD_ALPHABET).toHaveLength(54);
  expect(generateLanPassword(random)).toBe(LAN_PASSWORD_ALPHABET.slice(0, 16));
});
