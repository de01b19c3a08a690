// @vitest-environment fake-dom
import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {h, ref} from 'vue';

import {installIpc, installPage, reply} from '../../../test/support/fakes.js';
import {find, findAll, mount, textOf, type} from '../../../test/support/mount.js';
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
let page;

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
  page?.unmount();
  page = null;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

async function signIn() {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({user: {id: 1}, tokens: {access_token: 'access', refresh_token: 'refresh'}});
}

function show(component, services = {}) {
  page = mount(component, {pinia, provide: {[PAGE_SERVICES]: services}});
  return page.root;
}

// Lets the awaited replies land and the page redraw.
const settle = (rounds = 20) => page.settle(rounds);

const attributes = (element) => Object.fromEntries(element.attributes);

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
    const root = show(TrafficPage, {language: () => 'de', resolvedTheme: () => theme.value});
    await settle();
    expect(find(root, 'traffic-spinner')).not.toBeNull();
    expect(fetch).not.toHaveBeenCalled();

    await signIn();
    await settle();
    expect(paths()[0]).toMatch(/^GET \/client\/traffic\?lang=de(&tz=|$)/);
    expect(textOf(find(root, 'traffic-usage-headline'))).toBe('75.0%');
    expect(textOf(find(root, 'traffic-usage-detail'))).toBe('512 MB / 25.00 GB');
    expect(find(root, 'traffic-usage-bar').getAttribute('data-tone')).toBe('yellow');
    expect(textOf(find(root, 'traffic-usage-marks'))).toBe('0 GB 13 GB 25 GB');
    expect(findAll(root, 'traffic-node')).toHaveLength(5);
    expect(find(root, 'traffic-devices')).toBeNull();
    expect(attributes(find(root, 'chart-stub')))
        .toMatchObject({'data-series': 'Download,Upload', 'data-grid': '#e2e8f0'});
    theme.value = 'dark';
    await setUiLocale('zh-CN');
    await settle(1);
    expect(attributes(find(root, 'chart-stub')))
        .toMatchObject({'data-series': '下载,上传', 'data-grid': '#374151'});
    expect(fetch).toHaveBeenCalledTimes(1);

    fetch.mockResolvedValueOnce(
        reply(403, {success: false, error: {code: 'NO_MEMBERSHIP', message: 'x'}}));
    find(root, 'traffic-refresh').click();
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
    const root = show(DevicesPage);
    await settle();

    const [current, other] = findAll(root, 'device-card');
    expect(find(current, 'device-current-badge')).not.toBeNull();
    expect(find(current, 'device-remove')).toBeNull();
    expect(textOf(find(other, 'device-name'))).toBe('<b>Tab</b>');
    expect(textOf(find(root, 'devices-quota-percent'))).toBe('40%');

    find(other, 'device-remove').click();
    await settle(1);
    find(root, 'devices-remove-dialog').click();
    await settle(1);
    expect(find(root, 'devices-remove-dialog')).toBeNull();
    find(other, 'device-remove').click();
    await settle(1);
    fetch.mockResolvedValueOnce(reply(200, {success: true}));
    fetch.mockResolvedValueOnce(list(devices.slice(0, 1)));
    find(root, 'devices-remove-confirm').click();
    await settle();
    expect(find(root, 'devices-remove-dialog')).toBeNull();
    expect(paths().slice(1)).toEqual(['DELETE /devices/a%2Fb%3Fc', 'GET /client/devices']);
    expect(findAll(root, 'device-card')).toHaveLength(1);
  });

  // 5,000 cards took seconds to lay out before the page took a click: only the rows in view are
  // drawn, and the list keeps the height of them all.
  it('draws the cards in view of a long list and follows the scroll', async () => {
    await signIn();
    const devices = Array.from({length: 5_000}, (_, at) => ({id: at + 1, device_name: `d${at + 1}`}));
    fetch.mockResolvedValueOnce(
        reply(200, {success: true, data: {devices, summary: {active: 5_000, max_devices: 5_000}}}));
    const root = show(DevicesPage);
    await settle();
    const drawn = () => findAll(root, 'device-card').map((card) => Number(card.getAttribute('data-device-id')));
    expect(drawn().slice(0, 3)).toEqual([1, 2, 3]);
    expect(drawn().length).toBeLessThan(30);
    expect(textOf(root)).toContain('My Devices (5000)');
    expect(find(root, 'devices-list').style.height).toBe(`${5_000 * 124 - 12}px`);

    const scroller = find(root, 'devices-page');
    scroller.scrollTop = 2_000 * 124;  // row 2000 of cards 112 px high with 12 px between them
    scroller.clientHeight = 600;
    scroller.dispatchEvent({type: 'scroll', bubbles: false});
    await settle();
    expect(drawn()).toContain(2_001);
    expect(drawn()).not.toContain(1);
    expect(drawn().length).toBeLessThan(30);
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
    const root = show(RewardsPage, {loadNodeConfig});
    await settle();
    expect(textOf(find(root, 'rewards-days'))).toBe('45/30');
    expect(find(root, 'rewards-bar').style).toEqual({width: '100%'});

    type(find(root, 'rewards-code-input'), ' FRIEND1 ');
    fetch.mockResolvedValueOnce(
        reply(200, {success: true, data: {pending: false, refereeRewardDays: 3}}));
    fetch.mockResolvedValueOnce(reply(200, stats));
    find(root, 'rewards-apply').click();
    await settle();
    expect(JSON.parse(fetch.mock.calls[1][1].body)).toEqual({code: 'FRIEND1'});
    expect(loadNodeConfig).toHaveBeenCalledWith('Unknown');
    expect(textOf(find(root, 'rewards-reward-dialog'))).toContain('You got 3 free days');
    find(root, 'rewards-reward-close').click();
    await settle(1);
    expect(find(root, 'rewards-reward-dialog')).toBeNull();
  });
});
