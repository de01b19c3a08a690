// @vitest-environment fake-dom
import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {configData, installNative, serviceNode, signInWithNodes} from '../../../test/support/native.js';
import {mount} from '../../../test/support/mount.js';
import {i18n} from '../../i18n/index.js';
import {useConnectionStore} from '../../stores/connection.js';
import {useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';

import HomePage from './HomePage.vue';

const en = (key) => i18n.global.t(key);

let native;
let pinia;
let page;
beforeEach(() => {
  vi.useFakeTimers();
  pinia = createPinia();
  setActivePinia(pinia);
  native = installNative();
  i18n.global.locale.value = 'en';
});
afterEach(() => {
  page?.unmount();
  page = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const flush = () => vi.advanceTimersByTimeAsync(0);

async function openPage() {
  page = mount(HomePage, {pinia});
  await flush();
  await flush();
  await page.settle();
}

function closePage() {
  page.unmount();
  page = null;
}

// The whole document: dialogs are drawn over the window, outside the page's own element.
const part = (test) => page.root.ownerDocument.querySelector(`[data-test="${test}"]`);

// Every element whose classes name an animation.
function animated() {
  const found = [];
  const walk = (element) => {
    for (const child of element.children) {
      if (/\banimate-/.test(child.className)) found.push(child.getAttribute('data-test') ?? child.tagName);
      walk(child);
    }
  };
  walk(page.root);
  return found;
}

async function signedIn(settings = {}) {
  await signInWithNodes(native, configData([serviceNode(1), serviceNode(2)]));
  await useSettingsStore().updateSettings(settings);
  useServersStore().selectNode(1);
  native.calls.length = 0;
}

describe('Home page', () => {
  it('counts the traffic of one core start once over two visits of Home', async () => {
    await signedIn({autoConnect: true});
    await openPage();
    expect(useConnectionStore().isConnected).toBe(true);
    native.stats = {upload: 1_000, download: 2_000};
    await vi.advanceTimersByTimeAsync(60_000);
    closePage();

    native.stats = {upload: 1_500, download: 2_600};
    await vi.advanceTimersByTimeAsync(30_000);
    await openPage();
    expect(native.commands().filter((cmd) => cmd === 'start_xray')).toHaveLength(1);
    expect(native.heartbeats().map(({upload, download}) => [upload, download]))
        .toEqual([[0, 0], [1_000, 2_000], [500, 600]]);
  });

  it('draws the state, the node and the error line, and animates only while a connect is under way', async () => {
    await signedIn();
    let startCore;
    native.handlers.start_xray = ({config, localPort}) => new Promise((resolve) => {
      startCore = () => {
        native.core = {running: true, config: JSON.parse(config), localPort};
        resolve(null);
      };
    });
    await openPage();
    await vi.advanceTimersByTimeAsync(500);
    await page.settle();
    expect(part('connection-status').getAttribute('data-state')).toBe('starting');
    expect(animated()).toContain('connect-progress');

    startCore();
    await flush();
    await page.settle();
    expect(part('connection-status').getAttribute('data-state')).toBe('proxyReady');
    expect(part('proxy-ready-hint')).not.toBeNull();
    expect(part('current-node-label').textContent).toBe('Germany · City 1');
    expect(animated()).toEqual([]);

    part('connect-button').click();
    await flush();
    await page.settle();
    expect(part('connect-button-label').textContent).toBe(en('home.disconnect'));
    expect(part('connection-status-text').textContent).toBe(en('home.statusConnected'));
    expect(part('connected-duration').textContent).toBe('00:00:00');
    // The clock ticks on the page's own second, half a second after the connect.
    await vi.advanceTimersByTimeAsync(3_600);
    await page.settle();
    expect(part('connected-duration').textContent).toBe('00:00:03');
    expect(animated()).toEqual([]);

    native.fail('clear_proxy', '清除系统代理失败: 拒绝访问');
    part('connect-button').click();
    await flush();
    await page.settle();
    expect(part('home-error').textContent.trim()).toBe('Disconnect failed (\u2068清除系统代理失败: 拒绝访问\u2069)');
    expect(part('connection-status').getAttribute('data-state')).toBe('error');
    // The small test document keeps `disabled` as an attribute text.
    expect([null, 'false']).toContain(part('connect-button').getAttribute('disabled'));
  });

  it('opens the node sheet from the node button and shows the trial notice once', async () => {
    await signedIn();
    sessionStorage.setItem('trial_denied', '1');
    await openPage();
    expect(part('trial-notice')).not.toBeNull();
    expect(sessionStorage.getItem('trial_denied')).toBeNull();
    part('trial-notice-close').click();
    part('current-node').click();
    await page.settle();
    expect(part('trial-notice')).toBeNull();
    expect(part('node-sheet')).not.toBeNull();
    expect(page.root.querySelectorAll('[data-test="node-item"]')).toHaveLength(2);
  });

  it('a node choice that fails says why on Home', async () => {
    await signedIn({autoConnect: true});
    await openPage();
    useServersStore().nodes[1].online = false;
    part('current-node').click();
    await page.settle();
    part('node-sheet').querySelector('[data-test="node-item"][data-node-id="2"]').click();
    await flush();
    await page.settle();
    expect(part('home-error').textContent.trim()).toBe(en('errors.generateNodeConfigFailed'));
    expect(part('connection-status').getAttribute('data-state')).toBe('connected');
  });
});
