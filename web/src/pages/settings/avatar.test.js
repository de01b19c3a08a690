import {afterEach, beforeEach, describe, expect, it} from 'vitest';

import {reply} from '../../../test/support/fakes.js';
import {API_BASE, endPage, PROFILE, startSignedInPage, stubService} from '../../../test/support/settingsNative.js';
import {i18n} from '../../i18n/index.js';
import {useDebugStore} from '../../stores/debug.js';
import {useUserStore} from '../../stores/user.js';

import {AVATAR_MAX_BYTES, uploadAvatar} from './avatar.js';

const en = (key) => i18n.global.t(key);
const AVATAR_URL = `${API_BASE}/user/avatar`;

let service;
let drawn;

// A page whose image decoder sees a 600 x 400 picture and whose canvas records what it draws.
function page() {
  drawn = [];
  const canvas = {
    getContext: () => ({drawImage: (...args) => drawn.push(args)}),
    toBlob: (done, type, quality) => done(new Blob([`encoded ${type} ${quality}`], {type})),
  };
  return {
    createImageBitmap: async () => ({width: 600, height: 400, close() {}}),
    document: {createElement: (name) => (name === 'canvas' ? canvas : null)},
    FormData,
    fetch: (...args) => globalThis.fetch(...args),
  };
}

const picture = (type = 'image/png', size = 1000, name = 'me.png') => {
  const file = new File(['x'], name, {type});
  Object.defineProperty(file, 'size', {value: size});
  return file;
};

beforeEach(async () => {
  await startSignedInPage();
  service = stubService({
    '/user/avatar': () =>
        reply(200, {success: true, data: {avatar_url: 'https://cdn.example/a.png'}}),
  });
});
afterEach(endPage);

describe('uploadAvatar', () => {
  it.each([
    ['a GIF', picture('image/gif', 10, 'me.gif'), 'settings.avatarFormatError'],
    ['a file without a type', picture('', 10, 'me'), 'settings.avatarFormatError'],
    [
      'one byte over 2 MiB', picture('image/jpeg', AVATAR_MAX_BYTES + 1), 'settings.avatarSizeError'
    ],
  ])('refuses %s and sends nothing', async (_what, file, key) => {
    expect(await uploadAvatar(file, {page: page()})).toBe(en(key));
    expect(service.requests).toEqual([]);
    expect(drawn).toEqual([]);
  });

  it('sends exactly 2 MiB as a multipart form with the centred square at 300 x 300', async () => {
    const file = picture('image/webp', AVATAR_MAX_BYTES, 'me.webp');
    expect(await uploadAvatar(file, {page: page()})).toBeNull();

    expect(drawn).toEqual([[expect.anything(), 100, 0, 400, 400, 0, 0, 300, 300]]);
    const [request] = service.requests;
    expect(request.url).toBe(AVATAR_URL);
    expect(request.init.method).toBe('POST');
    expect(request.init.headers).toEqual({Authorization: `Bearer ${useUserStore().accessToken}`});
    const part = request.init.body.get('avatar');
    expect(part.name).toBe('me.webp');
    expect(await part.text()).toBe('encoded image/webp 0.8');
    expect(useUserStore().profile).toEqual({...PROFILE, avatar_url: 'https://cdn.example/a.png'});
  });

  // What the dialog says is always a catalogue text or the service's own message; the
  // exception behind a failure goes to the in-app log.
  it.each([
    [
      'the service refuses with its message',
      () => reply(413, {success: false, error: {message: 'too big'}}), 'too big', null
    ],
    [
      'the service refuses without one', () => reply(200, {success: false}),
      'settings.uploadFailed', null
    ],
    [
      'the service\'s message is no text',
      () => reply(400, {success: false, error: {message: {text: 'x'}}}), 'settings.uploadFailed',
      null
    ],
    [
      'the service\'s message is blank', () => reply(400, {success: false, error: {message: '  '}}),
      'settings.uploadFailed', null
    ],
    [
      'the reply is no JSON', () => reply(502, '<html>'), 'settings.uploadFailed',
      /JSON|token|parse/i
    ],
    [
      'the reply names no picture', () => reply(200, {success: true, data: {avatar_url: 7}}),
      'settings.uploadFailed', null
    ],
    [
      'the request never reaches the service',
      () => {
        throw new TypeError('Load failed');
      },
      'errors.requestFailed', /Load failed/
    ],
  ])('when %s the dialog says so and the profile stays', async (_what, answer, text, logged) => {
    service.routes['/user/avatar'] = answer;
    const shown = await uploadAvatar(picture(), {page: page()});
    expect(shown).toBe(i18n.global.te(text) ? en(text) : text);
    expect(useUserStore().profile.avatar_url).toBeUndefined();
    const errors = useDebugStore().logs.filter((entry) => entry.level === 'error');
    if (logged)
      expect(errors).toEqual([expect.objectContaining({message: '上传头像失败', data: expect.stringMatching(logged)})]);
    else
      expect(errors).toEqual([]);
  });

  it('a picture that cannot be decoded is not sent', async () => {
    const broken = {
      ...page(),
      createImageBitmap: async () => {
        throw new Error('bad data');
      }
    };
    expect(await uploadAvatar(picture(), {page: broken})).toBe(en('settings.uploadFailed'));
    expect(service.requests).toEqual([]);
    expect(useDebugStore().logs[0]).toMatchObject({level: 'error', data: 'image decode failed'});
  });
});
