// A signed-in page whose service answers the announcement requests as each test says.

import {vi} from 'vitest';

import {api} from '../../src/api/client.js';
import {useUserStore} from '../../src/stores/user.js';

import {installIpc, installPage, reply, tokenExpiringAt} from './fakes.js';

export const API_BASE = 'https://api.example/api/v1';

/** An announcement as the service sends it. */
export function announcement(id, fields = {}) {
  return {
    id,
    type: 'info',
    title: `Notice ${id}`,
    content: '',
    link_url: '',
    is_pinned: false,
    priority: 0,
    created_at: null,
    ...fields,
  };
}

export const listReply = (list) => reply(200, {success: true, data: {announcements: list}});

/**
 * Installs the page, the shell and a network whose requests wait until the test answers them
 * with `answer` (oldest first). Answers the service's request log.
 */
export function installService() {
  installPage();
  api.clearCachedBaseUrl();
  installIpc({
    get_api_base_url: () => API_BASE,
    report_api_failure: () => null,
    clear_proxy: () => null,
    stop_xray: () => null,
    disable_kill_switch: () => null,
    write_log: () => null,
  });
  const waiting = [];
  const fetch = vi.fn((url) => new Promise((resolve, reject) => waiting.push({url, resolve, reject})));
  vi.stubGlobal('fetch', fetch);
  return {
    /** The paths of the requests sent so far. */
    sent: () => fetch.mock.calls.map(([url]) => url.slice(API_BASE.length)),
    /**
     * Waits for a request and answers it with a reply, or fails it with an error; `index`
     * picks among the waiting requests, oldest first.
     */
    async answer(outcome, index = 0) {
      await vi.waitFor(() => {
        if (waiting.length <= index) throw new Error('the request is not waiting');
      });
      const [request] = waiting.splice(index, 1);
      if (outcome instanceof Error)
        request.reject(outcome);
      else
        request.resolve(outcome);
    },
  };
}

export async function signIn() {
  const user = useUserStore();
  await user.restoreSession();
  await user.setAuth({
    user: {id: 1},
    tokens: {access_token: tokenExpiringAt(4_000_000_000), refresh_token: 'refresh'},
    device: {device_id: 'device', id: 1},
  });
  return user;
}
