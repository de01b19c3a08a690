import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {h, ref} from 'vue';

import {installIpc, installPage, reply} from '../../../test/support/fakes.js';
import {click, find, findAll, mountPage, settle, textOf, type} from '../../../test/support/objectMount.js';
import {api} from '../../api/client.js';
import {i18n, setUiLocale} from '../../i18n/index.js';
import {useUserStore} from '../../stores/user.js';

import DevicesPage from '../devices/DevicesPage.vue';
import {PAGE_SERVICES} from './pageSupport.js';
import RewardsPage from '../rewards/RewardsPage.vue';
import TrafficPage from '../traffic/TrafficPage.vue';

// The chart draws into a real document; here it only shows what it was given.
vi.mock('apexcharts/area', () => ({}));
vi.mock('vue3-apexcharts/core', () => ({
                                  default: {
                                    props: ['options', 'series', 'type', 'height'],
                                    render() {
                                      return h('div', {
                                        'data-test': 'chart-stub',
                                        'data-series': this.series.map((s) => s.name).join(','),
                                        'data-grid': this.options.grid.borderColor,
                                      });
                                    },
                                  },
                                }));

const BASE = 'https://a.example/api/v1';
const GB = 1024 ** 3;
let fetch;
let pinia;

beforeEach(() => {
  pinia = createPinia();
  setActivePinia(pinia);
  installPage();
  setUiLocale('en');
  api.clearCachedBaseUrl();
  installIpc({get_api_base_url: () => BASE, write_log: () => null});
  fetch = vi.fn();
  vi.stubGlobal('fetch', fetch);
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

async function signIn() {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({user: {id: 1}, tokens: {access_token: 'access', refresh_token: 'refresh'}});
}

function mount(page, services = {}) {
  return mountPage(page, (app) => {
           app.use(pinia).use(i18n).provide(PAGE_SERVICES, services);
         }).root;
}

const paths = () =>
    fetch.mock.calls.map(([url, init]) => `${init.method} ${url.slice(BASE.length)}`);

describe('traffic page', () => {
  it('waits for the session, then shows the report; a failure hides it', async () => {
    const byNode = Array.from(
        {length: 8}, (_, i) => ({node_id: i, node_name: `n${i}`, total_gb: 1, total_bytes: GB}));
    fetch.mockResolvedValueOnce(reply(200, {
      success: true,
      data: {
        membership_traffic: {usage_percent: 75, used_gb: 0.5, limit_gb: 25},
        daily_trend: [{date: '2026-05-07', total_bytes: GB, uplink_bytes: 0, downlink_bytes: GB}],
        by_node: byNode,
        by_device: [],
      },
    }));
    const theme = ref('light');
    const root = mount(TrafficPage, {language: () => 'de', resolvedTheme: () => theme.value});
    await settle();
    expect(find(root, 'traffic-spinner')).not.toBeNull();
    expect(fetch).not.toHaveBeenCalled();

    await signIn();
    await settle();
    expect(paths()[0]).toMatch(/^GET \/client\/traffic\?lang=de(&tz=|$)/);
    expect(textOf(find(root, 'traffic-usage-headline'))).toBe('75.0%');
    expect(textOf(find(root, 'traffic-usage-detail'))).toBe('512 MB / 25.00 GB');
    expect(find(root, 'traffic-usage-bar').props['data-tone']).toBe('yellow');
    expect(textOf(find(root, 'traffic-usage-marks'))).toBe('0 GB 13 GB 25 GB');
    expect(findAll(root, 'traffic-node')).toHaveLength(5);
    expect(find(root, 'traffic-devices')).toBeNull();
    expect(find(root, 'chart-stub').props)
        .toMatchObject({'data-series': 'Download,Upload', 'data-grid': '#e2e8f0'});
    theme.value = 'dark';
    setUiLocale('zh-CN');
    await settle(1);
    expect(find(root, 'chart-stub').props)
        .toMatchObject({'data-series': '下载,上传', 'data-grid': '#374151'});
    expect(fetch).toHaveBeenCalledTimes(1);

    fetch.mockResolvedValueOnce(
        reply(403, {success: false, error: {code: 'NO_MEMBERSHIP', message: 'x'}}));
    click(find(root, 'traffic-refresh'));
    await settle();
    expect(textOf(find(root, 'traffic-error-text'))).toBe(i18n.global.t('traffic.noMembership'));
    expect(find(root, 'traffic-report')).toBeNull();
  });
});

describe('devices page', () => {
  it('marks the current device and removes another after the question', async () => {
    await signIn();
    const list = (devices) => reply(200, {
      success: true,
      data: {devices, summary: {active: devices.length, max_devices: 5, can_add_more: true}},
    });
    const devices = [
      {id: 1, device_name: 'Desk', device_type: 'windows', is_current: true},
      {id: 'a/b?c', device_name: '<b>Tab</b>', device_type: 'ios', is_current: false},
    ];
    fetch.mockResolvedValueOnce(list(devices));
    const root = mount(DevicesPage);
    await settle();

    const [current, other] = findAll(root, 'device-card');
    expect(find(current, 'device-current-badge')).not.toBeNull();
    expect(find(current, 'device-remove')).toBeNull();
    expect(textOf(find(other, 'device-name'))).toBe('<b>Tab</b>');
    expect(textOf(find(root, 'devices-quota-percent'))).toBe('40%');

    click(find(other, 'device-remove'));
    await settle(1);
    click(find(root, 'devices-remove-dialog'));
    await settle(1);
    expect(find(root, 'devices-remove-dialog')).toBeNull();
    click(find(other, 'device-remove'));
    await settle(1);
    fetch.mockResolvedValueOnce(reply(200, {success: true}));
    fetch.mockResolvedValueOnce(list(devices.slice(0, 1)));
    click(find(root, 'devices-remove-confirm'));
    await settle();
    expect(find(root, 'devices-remove-dialog')).toBeNull();
    expect(paths().slice(1)).toEqual(['DELETE /devices/a%2Fb%3Fc', 'GET /client/devices']);
    expect(findAll(root, 'device-card')).toHaveLength(1);
  });
});

describe('rewards page', () => {
  it('applies a friend\'s code and shows the days granted', async () => {
    await signIn();
    const stats = {
      success: true,
      data: {
        referralCode: 'ADA',
        rewardConfig: {
          referrerRewardDays: 7,
          refereeRewardDays: 3,
          maxRewardDays: 30,
          signupWindowDays: 7,
          enabled: true
        },
        stats: {totalRewardDays: 45},
        balance: {availableSeconds: 0, claimableDays: 0},
        invites: [],
      },
    };
    fetch.mockResolvedValueOnce(reply(200, stats));
    const loadNodeConfig = vi.fn(async () => ({nodes: []}));
    const root = mount(RewardsPage, {loadNodeConfig});
    await settle();
    expect(textOf(find(root, 'rewards-days'))).toBe('45/30');
    expect(find(root, 'rewards-bar').props.style).toEqual({width: '100%'});

    type(find(root, 'rewards-code-input'), ' FRIEND1 ');
    fetch.mockResolvedValueOnce(
        reply(200, {success: true, data: {pending: false, refereeRewardDays: 3}}));
    fetch.mockResolvedValueOnce(reply(200, stats));
    click(find(root, 'rewards-apply'));
    await settle();
    expect(JSON.parse(fetch.mock.calls[1][1].body)).toEqual({code: 'FRIEND1'});
    expect(loadNodeConfig).toHaveBeenCalledWith('Unknown');
    expect(textOf(find(root, 'rewards-reward-dialog'))).toContain('You got 3 free days');
    click(find(root, 'rewards-reward-close'));
    await settle(1);
    expect(find(root, 'rewards-reward-dialog')).toBeNull();
  });
});
