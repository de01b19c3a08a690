// The frame around the pages: the release-policy checks while the window is open, and the
// redirect after a sign-out. The sidebar's links and status dot are in components/sidebar.js.

import {useReleaseStore} from '../stores/release.js';

export const RELEASE_CHECK_INTERVAL_MS = 900_000;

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
  // During the start the start's own check answers (the window's first focus comes then).
  const refreshWhenShown = () => {
    if (page.document?.hidden !== true && !release.isStarting()) void release.refresh();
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
