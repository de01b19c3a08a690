import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';
import {nextTick, ref} from 'vue';

import {installIpc, installPage, reply} from '../../../test/support/fakes.js';
import {api} from '../../api/client.js';
import {useDebugStore} from '../../stores/debug.js';

import {openMembershipPage} from './membershipPage.js';
import {loadWhenSignedIn} from './pageSupport.js';

const BASE = 'https://a.example/api/v1';

describe('first load once signed in', () => {
  it('loads at once with a token', () => {
    const load = vi.fn();
    loadWhenSignedIn(() => 'token', load);
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('waits for the token, then loads once', async () => {
    const token = ref(null);
    const load = vi.fn();
    loadWhenSignedIn(() => token.value, load);
    await nextTick();
    expect(load).not.toHaveBeenCalled();
    token.value = 'first';
    await nextTick();
    token.value = 'second';
    await nextTick();
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('membership page', () => {
  let ipc;
  let fetch;

  beforeEach(() => {
    setActivePinia(createPinia());
    installPage();
    api.clearCachedBaseUrl();
    ipc = installIpc({
      get_api_base_url: () => BASE,
      write_log: () => null,
      'plugin:opener|open_url': () => null,
    });
    fetch = vi.fn();
    vi.stubGlobal('fetch', fetch);
    for (const method of ['log', 'error']) vi.spyOn(console, method).mockImplementation(() => {});
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
  });

  const opened = () => ipc.calls.filter((call) => call.cmd === 'plugin:opener|open_url');
  const messages = (debug) =>
      debug.logs.map((entry) => `${entry.level} ${entry.message}`).reverse();

  it('asks for a signed-in link to the membership page and opens it', async () => {
    fetch.mockResolvedValue(reply(200, {success: true, data: {url: 'https://site.example/x'}}));
    const debug = useDebugStore();
    await openMembershipPage({debug});
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${BASE}/auth/web-login-token`);
    expect(JSON.parse(init.body)).toEqual({redirect_path: '/dashboard/membership'});
    expect(opened().map((call) => call.args.url)).toEqual(['https://site.example/x']);
    expect(messages(debug)).toEqual(['info 正在生成登录链接...', 'info 已打开浏览器']);
  });

  it.each([
    ['a refusal', reply(403, {success: false, error: {code: 'X', message: 'not now'}}), 'not now'],
    [
      'a reply without a link', reply(200, {success: true, data: {}}),
      'Failed to generate login link'
    ],
  ])('only logs %s', async (_, answer, text) => {
    fetch.mockResolvedValue(answer);
    const debug = useDebugStore();
    await openMembershipPage({debug});
    expect(opened()).toEqual([]);
    expect(debug.logs[0]).toMatchObject({level: 'error', message: '打开会员页面失败', data: text});
  });
});
