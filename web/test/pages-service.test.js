// The traffic, devices and rewards pages' requests against the stand-in service, read back
// from what the service received.

import {createPinia, setActivePinia} from 'pinia';
import {afterAll, beforeAll, describe, expect, it, vi} from 'vitest';

import {api} from '../src/api/client.js';
import {authApi, clientApi, deviceApi} from '../src/api/groups.js';
import {referralApi} from '../src/api/referral.js';
import {createDevicesState} from '../src/pages/devices/devices.js';
import {replyData, requestErrorText} from '../src/pages/shared/pageSupport.js';
import {createInvitePager, createRewardsPage} from '../src/pages/rewards/rewards.js';
import {createTrafficState} from '../src/pages/traffic/traffic.js';
import {useUserStore} from '../src/stores/user.js';

import {installIpc, installPage} from './support/fakes.js';
import {StandInService} from './support/service.js';

let service;
let bearer;

async function received(group) {
  const response = await service.fetch(`${service.origin}/__stand-in/${group}`);
  return JSON.parse(await response.text());
}

beforeAll(async () => {
  service = await StandInService.start();
  installPage();
  installIpc({
    get_api_base_url: () => service.base,
    get_machine_id: () => 'm-1',
    get_hostname: () => 'box'
  });
  vi.stubGlobal('fetch', service.fetch);
  vi.spyOn(console, 'error').mockImplementation(() => {});
  setActivePinia(createPinia());
  api.clearCachedBaseUrl();
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth((await authApi.login('demo@example.com', 'demo-password')).data);
  bearer = `Bearer ${user.accessToken}`;
}, 30_000);
afterAll(async () => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
  await service?.stop();
});

describe('pages against the stand-in service', () => {
  it('asks for the traffic report in the language and time zone', async () => {
    const {state, loadTraffic} = createTrafficState({
      fetchReport: () => clientApi.getTraffic('de'),
      texts: {failed: () => 'failed', noMembership: () => 'none', errorText: (e) => e.message},
    });
    await loadTraffic();
    expect(state.report.by_node[0]).toMatchObject({node_name: 'Tokyo 1'});
    const [request] = await received('traffic-requests');
    expect(request).toMatchObject({
      query: {lang: 'de', tz: Intl.DateTimeFormat().resolvedOptions().timeZone},
      authorization: bearer,
    });
  });

  it('removes a device whose id holds "/" and "?" by its encoded id', async () => {
    await service.control('devices', {
      devices: [
        {id: 1, device_name: 'Desk', is_current: true},
        {id: 'kitchen/tab?v=1', device_name: 'Tab', is_current: false},
      ],
      max_devices: 3,
    });
    const page = createDevicesState({
      api: {
        getDevices: () => clientApi.getDevices(),
        removeDevice: (id) => deviceApi.delete(id),
        renameDevice: (id, name) => deviceApi.rename(id, name),
      },
      texts: {error: requestErrorText, text: (key) => key},
    });
    await page.loadDevices();
    expect(page.state.summary).toEqual({active: 2, max_devices: 3, can_add_more: true});
    page.askRemove(page.state.devices[1]);
    await page.confirmRemove();
    expect(page.state.error).toBe('');
    expect(page.state.devices.map((device) => device.id)).toEqual([1]);

    const removal = (await received('device-requests')).find((entry) => entry.method === 'DELETE');
    expect(removal).toMatchObject({
      path: '/api/v1/devices/kitchen%2Ftab%3Fv%3D1',
      id: 'kitchen/tab?v=1',
      authorization: bearer,
    });
  });

  it('loads the programme, applies a friend\'s code and pages the friends', async () => {
    const refreshMembership = vi.fn(async () => ({nodes: []}));
    const page = createRewardsPage({
      loadStats: async () => replyData(await referralApi.getStats()),
      applyCode: async (code) => replyData(await referralApi.apply(code)),
      refreshMembership,
      writeClipboard: async () => {},
      openRedeem: async () => {},
      hasMessage: (key) => key === 'invitation.errors.REFERRAL_INVALID',
      websiteRoot: 'https://site.example',
    });
    await page.load();
    expect(page.state.summary).toMatchObject({referralCode: 'ADA-42', supportsTimeRewards: true});

    page.state.code = ' nope ';
    await page.apply();
    expect(page.state.status).toBe('invitation.errors.REFERRAL_INVALID');
    page.state.code = ' FRIEND1 ';
    await page.apply();
    expect(page.state.rewardDialog).toMatchObject({days: 3, held: false});
    expect(refreshMembership).toHaveBeenCalledTimes(1);

    const pager =
        createInvitePager(async (query) => replyData(await referralApi.getInvites(query)));
    await pager.reload('other');
    expect(pager.state.items.map((item) => item.status)).toEqual(['revoked', 'expired']);
    expect(pager.state)
        .toMatchObject({hasMore: false, summary: {total: 7, rewarded: 3, pending: 2}});

    const requests = await received('referral-requests');
    expect(requests.filter((entry) => entry.method === 'POST').map((entry) => entry.body)).toEqual([
      {code: 'nope'}, {code: 'FRIEND1'}
    ]);
    expect(requests.at(-1)).toMatchObject({
      path: '/api/v1/user/referrals/invites',
      query: {status: 'other', offset: '0', limit: '20'},
    });
  });

  it('takes an avatar upload and tells what it received', async () => {
    const boundary = 'nw-boundary';
    const body = [
      `--${boundary}`,
      'Content-Disposition: form-data; name="avatar"; filename="me.png"',
      'Content-Type: image/png',
      '',
      'PNGDATA',
      `--${boundary}--`,
      '',
    ].join('\r\n');
    const response = await service.fetch(`${service.base}/user/avatar`, {
      method: 'POST',
      headers: {
        'Content-Type': `multipart/form-data; boundary=${boundary}`,
        Authorization: bearer,
        'Content-Length': String(Buffer.byteLength(body)),
      },
      body,
    });
    expect(JSON.parse(await response.text()))
        .toMatchObject({success: true, data: {avatar_url: expect.any(String)}});
    expect(await received('avatar-uploads')).toEqual([expect.objectContaining({
      authorization: bearer,
      parts: [{name: 'avatar', filename: 'me.png', content_type: 'image/png', size: 7}],
    })]);
  });
});
