// The invitation programme's requests. Their replies use camelCase keys.

import {api} from './client.js';

export const INVITES_PAGE_SIZE = 20;

export const referralApi = {
  getStats: () => api.get('/user/referrals/stats'),

  getInvites({status, offset, limit = INVITES_PAGE_SIZE}) {
    const query = new URLSearchParams([
      ['status', String(status)],
      ['offset', String(offset)],
      ['limit', String(limit)],
    ]);
    return api.get(`/user/referrals/invites?${query}`);
  },

  apply: (code) => api.post('/user/referrals/apply', {code}),
};
