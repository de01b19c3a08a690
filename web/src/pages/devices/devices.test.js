import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {installIpc, installPage, reply} from '../../../test/support/fakes.js';
import {api} from '../../api/client.js';
import {clientApi, deviceApi} from '../../api/groups.js';
import {useUserStore} from '../../stores/user.js';

import {devicePlatformIcon, devicePlatformLabel} from '../../components/devicePlatforms.js';
import {createDevicesState, lastActive, quotaCard} from './devices.js';
import {requestErrorText} from '../shared/pageSupport.js';

const BASE = 'https://a.example/api/v1';

describe('device platforms', () => {
  it.each([
    [' Windows ', 'Windows', 'desktop_windows'],
    ['IOS', 'iOS', 'phone_iphone'],
    ['mac', 'macOS', 'laptop_mac'],
    ['tvos', 'Apple TV', 'tv'],
    ['appletv', 'Apple TV', 'tv'],
    ['androidtv', 'Android TV', 'tv'],
    ['', null, 'devices_other'],
    [undefined, null, 'devices_other'],
    ['toaster', null, 'devices_other'],
    ['constructor', null, 'devices_other'],
  ])('%j is %j with the icon %s', (type, label, icon) => {
    expect(devicePlatformLabel(type)).toBe(label);
    expect(devicePlatformIcon(type)).toBe(icon);
  });
});

describe('last activity', () => {
  const now = Date.parse('2026-05-20T12:00:00Z');
  const ago = (ms) => new Date(now - ms).toISOString();

  it.each([
    ['no time', {}, {text: '-'}],
    ['59 seconds', {last_active_at: ago(59_000)}, {key: 'devices.justNow'}],
    ['a time ahead', {last_active_at: ago(-120_000)}, {key: 'devices.justNow'}],
    ['59 minutes', {last_active_at: ago(59 * 60_000 + 59_000)}, {key: 'devices.minutesAgo', n: 59}],
    [
      'a sign-in 90 minutes ago', {last_active_at: '', last_login_at: ago(90 * 60_000)},
      {key: 'devices.hoursAgo', n: 1}
    ],
    ['6 days', {last_active_at: ago(6.9 * 86_400_000)}, {key: 'devices.daysAgo', n: 6}],
  ])('%s', (_, device, shown) => expect(lastActive(device, now, 'en')).toEqual(shown));

  it('shows the date alone after a week', () => {
    const time = now - 8 * 86_400_000;
    expect(lastActive({last_active_at: new Date(time).toISOString()}, now, 'en')).toEqual({
      text: new Date(time).toLocaleDateString('en')
    });
  });
});

describe('device quota', () => {
  it.each([
    [
      {active: 3, max_devices: 5, can_add_more: true},
      {
        badge: {key: 'devices.canAdd', n: 2, tone: 'green'},
        percentText: '60%',
        barWidth: 60,
        atLimit: false
      },
    ],
    [
      {active: 5, max_devices: 5, can_add_more: false},
      {
        badge: {key: 'devices.atLimit', tone: 'amber'},
        percentText: '100%',
        barWidth: 100,
        atLimit: true
      },
    ],
    [
      {active: 1, max_devices: 3, can_add_more: true},
      {percentText: '33%', barWidth: (1 / 3) * 100},
    ],
    [
      {active: 0, max_devices: 0, can_add_more: false},
      {percentText: '100%', barWidth: 100, atLimit: true},
    ],
  ])('%j', (summary, shown) => expect(quotaCard(summary)).toMatchObject(shown));
});

describe('devices page', () => {
  let fetch;

  beforeEach(async () => {
    setActivePinia(createPinia());
    installPage();
    api.clearCachedBaseUrl();
    installIpc({get_api_base_url: () => BASE, get_machine_id: () => 'm', get_hostname: () => 'h'});
    fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const user = useUserStore();
    await user.restoreSession();
    await user.setAuth({user: {id: 1}, tokens: {access_token: 'access', refresh_token: 'refresh'}});
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
  });

  const devices = [
    {id: 'this', device_name: 'Desk', is_current: true},
    {id: 'kitchen/tab?v=1', device_name: 'Tab', is_current: false},
  ];
  const listReply = (list) => reply(
      200, {success: true, data: {devices: list, summary: {active: list.length, max_devices: 5}}});

  function makePage() {
    return createDevicesState({
      api: {
        getDevices: () => clientApi.getDevices(),
        removeDevice: (id) => deviceApi.delete(id),
        renameDevice: (id, name) => deviceApi.rename(id, name),
      },
      texts: {error: requestErrorText, text: (key) => `<${key}>`},
    });
  }
  const sent = () =>
      fetch.mock.calls.map(([url, init]) => `${init.method} ${url.slice(BASE.length)}`);

  it('removes a device by its encoded id, closing the question first, and reloads', async () => {
    fetch.mockResolvedValueOnce(listReply(devices));
    const page = makePage();
    await page.loadDevices();
    expect(page.state.devices.map((d) => d.is_current)).toEqual([true, false]);

    fetch.mockResolvedValueOnce(reply(200, {success: true, data: null}));
    fetch.mockResolvedValueOnce(listReply(devices.slice(0, 1)));
    page.askRemove(page.state.devices[1]);
    const removal = page.confirmRemove();
    expect(page.state.confirm.visible).toBe(false);
    expect(page.state.removingId).toBe('kitchen/tab?v=1');
    await removal;

    expect(sent()).toEqual([
      'GET /client/devices',
      'DELETE /devices/kitchen%2Ftab%3Fv%3D1',
      'GET /client/devices',
    ]);
    expect(page.state).toMatchObject({removingId: null, error: '', summary: {active: 1}});
    expect(page.state.devices).toHaveLength(1);
  });

  it.each([
    [
      'a refused removal shows the service message',
      reply(409, {success: false, error: {code: 'DEVICE_LOCKED', message: 'locked'}}), 'locked'
    ],
    [
      'a known code shows its catalogue text', reply(500, null),
      'Server error. Please try again later.'
    ],
    [
      'a failure without code or message shows the fallback', new TypeError(''),
      'Failed to remove device'
    ],
  ])('%s and keeps the list', async (_, answer, text) => {
    fetch.mockResolvedValueOnce(listReply(devices));
    const page = makePage();
    await page.loadDevices();
    if (answer instanceof Error)
      fetch.mockRejectedValue(answer);
    else
      fetch.mockResolvedValueOnce(answer);
    page.askRemove(page.state.devices[1]);
    await page.confirmRemove();
    expect(page.state).toMatchObject({error: text, removingId: null, confirm: {device: null}});
    expect(page.state.devices).toHaveLength(2);
  });

  it('shows the reply message of a list that is not answered, else the fallback key', async () => {
    const page = makePage();
    fetch.mockResolvedValueOnce(reply(200, {success: 'yes', message: 'later'}));
    await page.loadDevices();
    expect(page.state.error).toBe('later');
    fetch.mockResolvedValueOnce(reply(200, {data: {}}));
    await page.loadDevices();
    expect(page.state).toMatchObject({error: '<errors.loadDevicesFailed>', loading: false});
  });

  it('renames with the trimmed text, never with blanks, and reloads', async () => {
    fetch.mockResolvedValueOnce(listReply(devices));
    const page = makePage();
    await page.loadDevices();

    page.openRename(page.state.devices[0]);
    expect(page.state.rename).toMatchObject({visible: true, name: 'Desk'});
    page.state.rename.name = '   ';
    expect(page.canSaveRename()).toBe(false);
    await page.saveRename();
    expect(fetch).toHaveBeenCalledTimes(1);

    fetch.mockResolvedValueOnce(reply(200, {success: true}));
    fetch.mockResolvedValueOnce(listReply(devices));
    page.state.rename.name = '  Office  ';
    await page.saveRename();
    expect(sent().slice(1)).toEqual(['PUT /devices/this', 'GET /client/devices']);
    expect(JSON.parse(fetch.mock.calls[1][1].body)).toEqual({name: 'Office'});
    expect(page.state.rename).toEqual({visible: false, device: null, name: '', saving: false});
  });

  it('clears the dialog after a failed rename and shows the error', async () => {
    fetch.mockResolvedValueOnce(listReply(devices));
    const page = makePage();
    await page.loadDevices();
    page.openRename(page.state.devices[1]);
    fetch.mockResolvedValueOnce(
        reply(400, {success: false, error: {code: 'BAD', message: 'too long'}}));
    await page.saveRename();
    expect(page.state.error).toBe('too long');
    expect(page.state.rename).toMatchObject({device: null, name: '', saving: false});
    expect(page.canSaveRename()).toBe(false);
  });
});
