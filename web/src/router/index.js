// The page routes and the check before every navigation: terms first, then the session.

import {createRouter, createWebHistory} from 'vue-router';

import {useUserStore} from '../stores/user.js';
import {localStore} from '../utils/storage.js';

export const TERMS_ACCEPTED_KEY = 'terms-accepted';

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

const termsAccepted = () => {
  const value = localStore.get(TERMS_ACCEPTED_KEY);
  return value !== null && value !== '';
};

export async function authGuard(to) {
  if (!termsAccepted()) return to.name === 'onboarding' ? true : {name: 'onboarding'};

  const user = useUserStore();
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
