import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {createMemoryHistory} from 'vue-router';

import {installIpc, installPage, storeFacility} from '../../test/support/fakes.js';
import {useUserStore} from '../stores/user.js';

import {createAppRouter, routes} from './index.js';

// The guard is tested, not the pages: a page module stands in empty, so that no test waits for
// the whole of a page's code to be compiled (which took longer than a test may on a busy machine).
vi.mock('../pages/rewards/RewardsPage.vue', () => ({default: {}}));
vi.mock('../pages/onboarding/OnboardingPage.vue', () => ({default: {}}));
vi.mock('../pages/home/HomePage.vue', () => ({default: {}}));
vi.mock('../pages/login/LoginPage.vue', () => ({default: {}}));
vi.mock('../pages/register/RegisterPage.vue', () => ({default: {}}));
vi.mock('../pages/traffic/TrafficPage.vue', () => ({default: {}}));
vi.mock('../pages/devices/DevicesPage.vue', () => ({default: {}}));
vi.mock('../pages/settings/SettingsPage.vue', () => ({default: {}}));
vi.mock('../pages/announcements/AnnouncementsPage.vue', () => ({default: {}}));

let files;
let storeReads;

beforeEach(() => {
  setActivePinia(createPinia());
  installPage();
  files = new Map();
  const facility = storeFacility(files);
  storeReads = 0;
  installIpc({
    ...facility,
    'plugin:store|get': (args) => {
      storeReads += 1;
      return facility['plugin:store|get'](args);
    },
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const signedIn = () => files.set('auth.bin', new Map([['access_token', 'a']]));
const acceptTerms = () => localStorage.setItem('terms-accepted', '1');

async function land(path) {
  const router = createAppRouter(createMemoryHistory());
  await router.push(path);
  return router.currentRoute.value;
}

describe('route guard', () => {
  it.each(['/', '/login', '/settings', '/referral'])(
      'sends %s to the terms first without restoring the session', async (path) => {
        expect((await land(path)).name).toBe('onboarding');
        expect(storeReads).toBe(0);
        expect(useUserStore().authReady).toBe(false);
      });

  // [path, signed in, where it lands]
  it.each([
    ['/onboarding', true, 'home'],
    ['/onboarding', false, 'login'],
    ['/login', true, 'home'],
    ['/register', true, 'home'],
    ['/register', false, 'register'],
    ['/devices', false, 'login'],
    ['/devices', true, 'devices'],
    ['/referral', true, 'referral'],
  ])('with terms accepted, %s (signed in: %s) lands on %s', async (path, session, name) => {
    acceptTerms();
    if (session) signedIn();
    const route = await land(path);
    expect(route.name).toBe(name);
    expect(useUserStore().authReady).toBe(true);
  });

  it('starts on Home when the window opens the entry page by its file name', async () => {
    acceptTerms();
    signedIn();
    expect((await land('/index.html')).name).toBe('home');
  });

  it('lets a path without a route through to an empty content area', async () => {
    acceptTerms();
    const route = await land('/nowhere');
    expect(route.matched).toHaveLength(0);
    expect(route.fullPath).toBe('/nowhere');
  });

  it('shows the rewards page under its alias, with the alias as the shown path', async () => {
    acceptTerms();
    signedIn();
    const route = await land('/referral');
    expect(route.path).toBe('/referral');
    expect(route.name).toBe('referral');
  });
});

describe('page loading at start', () => {
  // The store file answers only when the test lets it, so what happens while the session is
  // read back can be seen.
  async function startHeldOnTheSession(marker) {
    acceptTerms();
    signedIn();
    if (marker) localStorage.setItem('nw-auth', '1');
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const facility = storeFacility(files);
    installIpc({
      ...facility,
      'plugin:store|load': async (args) => {
        await held;
        return facility['plugin:store|load'](args);
      },
    });
    const home = routes.find((route) => route.name === 'home');
    const original = home.component;
    const loader = vi.fn(original);
    home.component = loader;
    try {
      const router = createAppRouter(createMemoryHistory());
      const landed = router.push('/');
      await new Promise((resolve) => setTimeout(resolve, 20));
      const loadsWhileHeld = loader.mock.calls.length;
      release();
      await landed;
      return {loadsWhileHeld, route: router.currentRoute.value.name};
    } finally {
      home.component = original;
    }
  }

  it.each([
    [true, 1],
    [false, 0],
  ])('with a session on record (%s), Home loads while the session is read: %i', async (marker, loads) => {
    const started = await startHeldOnTheSession(marker);
    expect(started.loadsWhileHeld).toBe(loads);
    expect(started.route).toBe('home');
  });
});
