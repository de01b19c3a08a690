import {afterEach, describe, expect, it, vi} from 'vitest';

import {countOf, finiteOrNull, isRecordId, textOf, usableEntries} from './serviceData.js';

afterEach(() => vi.restoreAllMocks());

describe('usable entries of a service list', () => {
  it.each([
    ['a list of objects', [{a: 1}, {b: 2}], [{a: 1}, {b: 2}], 0],
    ['null, a text, a number, a list and nothing among them', [null, {a: 1}, 'x', 3, [], undefined], [{a: 1}], 1],
    ['only bad entries', [null, null], [], 1],
    ['an object for the list', {a: 1}, [], 1],
    ['a text for the list', 'devices', [], 1],
    ['no list', null, [], 0],
    ['an empty list', [], [], 0],
  ])('%s: keeps the objects and logs once', (_what, list, kept, warnings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(usableEntries(list, 'test')).toEqual(kept);
    expect(warn).toHaveBeenCalledTimes(warnings);
  });

  it('leaves out the objects the caller refuses, in the same one line', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(usableEntries([{id: 1}, {}, null, {id: ''}], 'devices', (e) => isRecordId(e.id)))
        .toEqual([{id: 1}]);
    expect(warn).toHaveBeenCalledOnce();
    expect(warn.mock.calls[0][0]).toContain('[devices]');
  });
});

describe('fields of a service reply', () => {
  it.each([
    ['a text', 'x', 'x', null, 0, true],
    ['a number', 12.5, '', 12.5, 12.5, true],
    ['a negative number', -2, '', -2, 0, true],
    ['NaN', NaN, '', null, 0, false],
    ['Infinity', Infinity, '', null, 0, false],
    ['a numeric text', '12', '12', null, 0, true],
    ['an object', {a: 1}, '', null, 0, false],
    ['null', null, '', null, 0, false],
    ['an empty text', '', '', null, 0, false],
  ])('%s', (_what, value, text, figure, count, id) => {
    expect(textOf(value)).toBe(text);
    expect(finiteOrNull(value)).toBe(figure);
    expect(countOf(value)).toBe(count);
    expect(isRecordId(value)).toBe(id);
  });
});
