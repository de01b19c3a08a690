// Whether the user has agreed to the terms: the onboarding page records it, and the router
// shows no other page until it is recorded.

import {localStore} from '../../utils/storage.js';

export const TERMS_ACCEPTED_KEY = 'terms-accepted';

export function termsAccepted() {
  const value = localStore.get(TERMS_ACCEPTED_KEY);
  return value !== null && value !== '';
}

export function acceptTerms() { localStore.set(TERMS_ACCEPTED_KEY, '1'); }
