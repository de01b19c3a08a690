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
    ['a time that is no date', {last_active_at: '31/02/2026 25:61'}, {text: '-'}],
    ['an impossible day', {last_active_at: '2026-02-31T10:00:00Z'}, {text: '-'}],
    ['a time of another type', {last_active_at: 1_700_000_000}, {text: '-'}],
    ['a time a year ahead', {last_active_at: ago(-365 * 86_400_000)}, {text: new Date(now + 365 * 86_400_000).toLocaleDateString('en')}],
  ])('%s', (_, device, shown) => expect(lastActive(device, now, 'en')).toEqual(shown));

  it('shows the date alone after a week', () => {
    const time = now - 8 * 86_400_000;
    expect(lastActive({last_active_at: new Date(time).toISOString()}, now, 'en')).toEqual({
      text: new Date(time).toLocaleDateString('en')
    });
  });

  it.each([['en_US', 'en'], ['ar', 'ar-u-nu-latn']])('writes that date for %s as %s does', (saved, as) => {
    const time = now - 8 * 86_400_000;
    expect(lastActive({last_active_at: new Date(time).toISOString()}, now, saved)).toEqual({
      text: new Date(time).toLocaleDateString(as)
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
    [
      {active: 1, max_devices: 'NaN', can_add_more: false},
      {active: 1, max: '—', badge: null, percentText: '—', barWidth: 0, atLimit: false},
    ],
    [
      {active: '0x10', max_devices: 5, can_add_more: true},
      {active: '—', max: 5, badge: null, percentText: '—', barWidth: 0},
    ],
    [
      {active: -2, max_devices: 5, can_add_more: true},
      {active: 0, badge: {key: 'devices.canAdd', n: 5, tone: 'green'}, percentText: '0%'},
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

  it('draws the devices it can read and leaves out the others, logging them once', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetch.mockResolvedValueOnce(reply(200, {
      success: true,
      data: {
        devices: [null, devices[0], 'tablet', {device_name: 'no id'}, {id: 5, device_name: {x: 1}, os_name: 3, is_current: 'yes'}],
        summary: {active: 7, max_devices: 5, can_add_more: true},
      },
    }));
    const page = makePage();
    await page.loadDevices();
    expect(page.state.error).toBe('');
    expect(page.state.devices.map((d) => [d.id, d.device_name, d.os_name, d.is_current]))
        .toEqual([['this', 'Desk', '', true], [5, '', '', false]]);
    expect(warn).toHaveBeenCalledOnce();
    // A summary that contradicts itself never shows a negative count.
    expect(quotaCard(page.state.summary).badge).toMatchObject({key: 'devices.canAdd', n: 0});
  });

  it.each([
    ['no data', {success: true, data: null}],
    ['an object for the list', {success: true, data: {devices: {a: 1}, summary: 'x'}}],
  ])('a successful reply with %s shows what it can without failing', async (_what, body) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetch.mockResolvedValueOnce(reply(200, body));
    const page = makePage();
    await page.loadDevices();
    expect(page.state.loading).toBe(false);
    expect(page.state.devices).toEqual([]);
    expect(page.state.summary).toBeNull();
    expect(page.state.error).toBe(body.data === null ? '<errors.loadDevicesFailed>' : '');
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
