// The page routes and the check before every navigation: terms first, then the session.

import {createRouter, createWebHistory} from 'vue-router';

import {termsAccepted} from '../pages/onboarding/terms.js';
import {sessionOnRecord, useUserStore} from '../stores/user.js';

export const routes = [
  {
    path: '/rewards',
    alias: '/referral',
    name: 'referral',
    component: () => import('../pages/rewards/RewardsPage.vue'),
    meta: {requiresAuth: true},
  },
  {
    path: '/onboarding',
    name: 'onboarding',
    component: () => import('../pages/onboarding/OnboardingPage.vue'),
    meta: {requiresAuth: false},
  },
  {
    path: '/',
    name: 'home',
    component: () => import('../pages/home/HomePage.vue'),
    meta: {requiresAuth: true},
  },
  {
    path: '/login',
    name: 'login',
    component: () => import('../pages/login/LoginPage.vue'),
    meta: {requiresAuth: false},
  },
  {
    path: '/register',
    name: 'register',
    component: () => import('../pages/register/RegisterPage.vue'),
    meta: {requiresAuth: false},
  },
  {
    path: '/traffic',
    name: 'traffic',
    component: () => import('../pages/traffic/TrafficPage.vue'),
    meta: {requiresAuth: true},
  },
  {
    path: '/devices',
    name: 'devices',
    component: () => import('../pages/devices/DevicesPage.vue'),
    meta: {requiresAuth: true},
  },
  {
    path: '/settings',
    name: 'settings',
    component: () => import('../pages/settings/SettingsPage.vue'),
    meta: {requiresAuth: true},
  },
  {
    path: '/announcements',
    name: 'announcements',
    component: () => import('../pages/announcements/AnnouncementsPage.vue'),
    meta: {requiresAuth: true},
  },
  // The window opens the entry page by its file name; that is the start page.
  {path: '/index.html', redirect: '/'},
];

/** The routes shown full-window, without the sidebar. */
export const STANDALONE_ROUTES = Object.freeze(['login', 'register', 'onboarding']);

/** Starts loading the page modules of a route; the router takes the same modules later. */
function preloadPages(to) {
  for (const record of to.matched) {
    const page = record.components?.default;
    if (typeof page === 'function') Promise.resolve().then(page).catch(() => {});
  }
}

export async function authGuard(to) {
  if (!termsAccepted()) return to.name === 'onboarding' ? true : {name: 'onboarding'};

  const user = useUserStore();
  // With a session on record, the page of a signed-in route is the one most likely shown: its
  // module loads while the session is read back instead of after it.
  if (!user.authReady && to.meta?.requiresAuth && sessionOnRecord()) preloadPages(to);
  await user.restoreSession();
  if (to.name === 'onboarding') return {name: user.isLoggedIn ? 'home' : 'login'};
  if (to.meta?.requiresAuth && !user.isLoggedIn) return {name: 'login'};
  if ((to.name === 'login' || to.name === 'register') && user.isLoggedIn) return {name: 'home'};
  return true;
}

export function createAppRouter(history = createWebHistory()) {
  const router = createRouter({history, routes});
  router.beforeEach(authGuard);
  return router;
}
