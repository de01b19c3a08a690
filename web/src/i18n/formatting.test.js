import {describe, expect, it} from 'vitest';

import {countryDisplayName, groupCountries} from '../utils/countries.js';

import {collatorFor, formatDate, formattingLocale} from './formatting.js';

const DATE = new Date(Date.UTC(2026, 4, 7, 12));

describe('formatting in the page language', () => {
  it.each([
    ['de', 'de'],
    ['ar', 'ar'],
    ['en_US', 'en'],
    ['', 'en'],
    ['not a tag', 'en'],
    [42, 'en'],
    [undefined, undefined],
  ])('%j formats as %j', (code, locale) => expect(formattingLocale(code)).toBe(locale));

  it.each(['en_US', 'x!', ''])('a saved language %j never makes formatting throw', (code) => {
    expect(formatDate(DATE, code, {year: 'numeric', month: 'short', day: 'numeric'}))
        .toBe(formatDate(DATE, 'en', {year: 'numeric', month: 'short', day: 'numeric'}));
    expect(countryDisplayName('DE', code)).toBe('Germany');
    expect(() => collatorFor(code).compare('a', 'b')).not.toThrow();
    expect(groupCountries('JP', null, code)).toHaveLength(119);
  });

  it.each(['ar', 'he', 'hi', 'th', 'en'])('writes the dates of %s in Western digits', (code) => {
    const text = formatDate(DATE, code, {year: 'numeric', month: 'short', day: 'numeric'});
    expect(text).toMatch(/[0-9]{4}/);
    expect(text).not.toMatch(/[\u0660-\u0669\u06F0-\u06F9\u0966-\u096F\u0E50-\u0E59]/);
  });
});
