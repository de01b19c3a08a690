// The frame around the pages: the sidebar links, the status dot, the release-policy checks
// while the window is open, and the redirect after a sign-out.

import {useReleaseStore} from '../stores/release.js';

export const RELEASE_CHECK_INTERVAL_MS = 900_000;

export const SIDEBAR_LINKS = Object.freeze([
  {labelKey: 'app.nav.home', path: '/', icon: 'home', test: 'nav-home'},
  {labelKey: 'app.nav.traffic', path: '/traffic', icon: 'bar_chart', test: 'nav-traffic'},
  {labelKey: 'app.nav.devices', path: '/devices', icon: 'devices', test: 'nav-devices'},
  {
    labelKey: 'app.nav.announcements',
    path: '/announcements',
    icon: 'campaign',
    test: 'nav-announcements',
  },
  {labelKey: 'rewards.title', path: '/rewards', icon: 'group_add', test: 'nav-rewards'},
  {labelKey: 'app.nav.settings', path: '/settings', icon: 'settings', test: 'nav-settings'},
]);

/**
 * What the status dot shows for the connection: its state name, its look and its tooltip.
 * Only a connect or a core start under way pulses, so an idle window draws nothing.
 */
export function statusDot(connection) {
  if (connection.isConnected) {
    return {state: 'connected', tone: 'bg-nw-success glow-green', pulsing: false,
            titleKey: 'app.status.connected'};
  }
  if (connection.isXrayRunning) {
    return {state: 'ready', tone: 'bg-nw-primary glow-blue', pulsing: connection.isConnecting === true,
            titleKey: 'app.status.proxyReady'};
  }
  if (connection.isConnecting || connection.isXrayStarting) {
    return {state: 'connecting', tone: 'bg-nw-warning', pulsing: true,
            titleKey: 'home.disconnected'};
  }
  return {state: 'idle', tone: 'bg-nw-text-dim/40', pulsing: false, titleKey: 'home.disconnected'};
}

/** Whether the shown route must give way to the login page. */
export function needsSignInRedirect({authReady, isLoggedIn, requiresAuth}) {
  return authReady === true && !isLoggedIn && requiresAuth === true;
}

/**
 * Keeps the release policy fresh while the page lives: every 15 minutes, and whenever the
 * window gains focus or the page becomes visible. Answers the operation that stops it.
 */
export function watchReleasePolicy(page = globalThis) {
  const release = useReleaseStore();
  const refreshWhenShown = () => {
    if (page.document?.hidden !== true) void release.refresh();
  };
  const timer = setInterval(() => void release.refresh(), RELEASE_CHECK_INTERVAL_MS);
  page.addEventListener?.('focus', refreshWhenShown);
  page.document?.addEventListener?.('visibilitychange', refreshWhenShown);
  return () => {
    clearInterval(timer);
    page.removeEventListener?.('focus', refreshWhenShown);
    page.document?.removeEventListener?.('visibilitychange', refreshWhenShown);
  };
}
