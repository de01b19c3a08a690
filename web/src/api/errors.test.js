import {describe, expect, it} from 'vitest';

import {apiErrorMessage} from './errors.js';
import {isTokenExpiring} from './token.js';
import {daysUntilExpiry, isValidEmail} from './validation.js';

const texts = {
  'validation.email': 'EMAIL',
  'validation.password': 'PASSWORD',
  'apiErrors.VALIDATION_ERROR': 'CHECK INPUT',
  'apiErrors.INVALID_CREDENTIALS': 'WRONG LOGIN',
  'apiErrors.HTTP_ERROR': 'SERVER ERROR',
  'apiErrors.INVALID_TOKEN': 'EXPIRED',
};
const lookup = (key) => texts[key];
const exists = (key) => key in texts;

describe('apiErrorMessage', () => {
  it.each([
    ['no code', {message: 'plain'}, 'plain'],
    ['no code, no message', {}, 'FALLBACK'],
    [
      'field errors', {
        code: 'VALIDATION_ERROR',
        details: {errors: {'email.format': 1, email: 2, password: 3, name: 4}}
      },
      'EMAIL\nPASSWORD'
    ],
    [
      'field errors as a list', {code: 'VALIDATION_ERROR', details: {errors: ['email']}},
      'CHECK INPUT'
    ],
    ['an aliased code', {code: 'AUTH_INVALID_CREDENTIALS'}, 'WRONG LOGIN'],
    ['a session code', {code: 'SESSION_REVOKED'}, 'EXPIRED'],
    ['an unknown code of a 5xx', {code: 'WHATEVER', status: 503, message: 'm'}, 'SERVER ERROR'],
    ['an unknown code of a 4xx', {code: 'WHATEVER', status: 409, message: 'm'}, 'm'],
  ])('%s', (_case, error, text) => {
    expect(apiErrorMessage(error, 'FALLBACK', lookup, exists)).toBe(text);
  });
});

describe('isValidEmail', () => {
  it.each([
    ['  a@b.co  ', true],
    ['first.last@mail.example.org', true],
    ['a@b', false],
    ['a b@c.d', false],
    ['a@@b.c', false],
    ['@b.c', false],
  ])('%j is %s', (text, valid) => expect(isValidEmail(text)).toBe(valid));
});

describe('daysUntilExpiry', () => {
  const now = new Date(2026, 4, 10, 12, 0, 0).getTime();
  const hours = (h) => new Date(now + h * 3_600_000).toISOString();
  it.each([
    ['3 hours ahead', hours(3), 0],
    ['25 hours ahead', hours(25), 2],
    ['earlier the same day', new Date(2026, 4, 10, 1, 0, 0).toISOString(), 0],
    ['yesterday', hours(-24), -1],
    ['an empty text', '', null],
    ['no date', 'soon', null],
  ])('%s', (_case, end, days) => expect(daysUntilExpiry(end, now)).toBe(days));
});

describe('isTokenExpiring', () => {
  const now = 1_700_000_000_000;
  const token = (payload) => `h.${Buffer.from(JSON.stringify(payload)).toString('base64url')}.s`;
  it.each([
    ['exp within 30 s', token({exp: now / 1000 + 30}), true],
    ['exp past', token({exp: now / 1000 - 5}), true],
    ['exp 31 s ahead', token({exp: now / 1000 + 31}), false],
    ['no exp', token({sub: 'x'}), false],
    ['not a JWT', 'opaque-token', false],
    ['no token', null, false],
  ])('%s', (_case, value, expiring) => expect(isTokenExpiring(value, now)).toBe(expiring));
});
