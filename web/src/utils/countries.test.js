import {describe, expect, it} from 'vitest';

import {COUNTRY_TABLE, countryDisplayName, findCountry, groupCountries, romanizeCountryName, searchCountries} from './countries.js';
import {flagPicture} from './flags.js';

const codes = (rows) => rows.map((row) => row.code);
const flagOf = (row) => ['isDetected', 'isRecent', 'isPopular'].find((flag) => row[flag]) ?? '-';

describe('country table', () => {
  it('has 119 distinct rows, each with a flag picture', () => {
    expect(new Set(codes(COUNTRY_TABLE)).size).toBe(119);
    for (const {code} of COUNTRY_TABLE) expect(flagPicture(code), code).toMatch(/\.svg\b/);
  });

  it('finds rows whatever the case and names unknown regions through the formatter', () => {
    expect(findCountry('ci')?.nameEn).toBe('Ivory Coast');
    expect(findCountry('AQ')).toBeUndefined();
    expect(countryDisplayName('AQ', 'en')).toBe('Antarctica');
    expect(countryDisplayName('de', 'en')).toBe('Germany');
    expect(countryDisplayName('')).toBe('');
    expect(romanizeCountryName('美国')).toBe('m国');
  });
});

describe('groupCountries', () => {
  it('lists a detected JP once, without a recent group when JP is also chosen', () => {
    const list = groupCountries('JP', 'JP', 'en');
    expect(codes(list.slice(0, 12))).toEqual(
        ['JP', 'CN', 'HK', 'TW', 'US', 'SG', 'KR', 'GB', 'DE', 'FR', 'CA', 'AU']);
    expect(list.map(flagOf).slice(0, 2)).toEqual(['isDetected', 'isPopular']);
    expect(list).toHaveLength(119);
  });

  it('puts a chosen region that was not detected next, then the rest by name', () => {
    const list = groupCountries('JP', 'BR', 'en');
    expect(codes(list.slice(0, 2))).toEqual(['JP', 'BR']);
    expect(list.map(flagOf).filter((flag) => flag === 'isPopular')).toHaveLength(11);
    const others = list.slice(13).map((row) => countryDisplayName(row.code, 'en'));
    expect(others).toHaveLength(106);
    expect(others).toEqual([...others].sort(new Intl.Collator('en').compare));
  });

  it('has no detected group for a detected code without a row', () => {
    expect(flagOf(groupCountries('AQ', null, 'en')[0])).toBe('isPopular');
  });
});

describe('searchCountries', () => {
  it.each([
    ['ger', ['DE', 'DZ', 'NG']],
    ['cn', ['CN']],
    ['m', null],
    ['zzzz', []],
  ])('query %j', (query, expected) => {
    const found = codes(searchCountries(query, null, null, 'en'));
    if (expected) expect(found).toEqual(expected);
    else expect(found).toContain('US');  // through its romanised Chinese name
  });

  it('answers the grouped list for blanks', () => {
    expect(searchCountries('  ', 'JP', null, 'en')).toEqual(groupCountries('JP', null, 'en'));
  });
});
