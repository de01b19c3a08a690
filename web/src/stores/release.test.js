import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it} from 'vitest';

import {useReleaseStore} from './release.js';

const policy = (status) => ({
  status,
  current_version: '1.0.13',
  latest_version: '1.1.0',
  min_version: '',
  update_url: '',
  changelog: '',
  force_message: ''
});

// A check_client_version whose answers the test releases one by one.
let pending;
let calls;
beforeEach(() => {
  setActivePinia(createPinia());
  pending = [];
  calls = 0;
  globalThis.__NORTWICK_IPC__ = {
    invoke: (cmd) => {
      expect(cmd).toBe('check_client_version');
      calls += 1;
      return new Promise((resolve, reject) => pending.push({resolve, reject}));
    },
  };
});
afterEach(() => delete globalThis.__NORTWICK_IPC__);

const settle = async (outcome) => {
  const next = pending.shift();
  if (outcome instanceof Error)
    next.reject(outcome.message);
  else
    next.resolve(outcome);
};

describe('release policy store', () => {
  it('shares one request among overlapping refreshes and sends a new one after it settled',
     async () => {
       const release = useReleaseStore();
       const first = release.refresh();
       const second = release.refresh();
       expect(calls).toBe(1);
       await settle(policy('update_available'));
       await expect(Promise.all([first, second])).resolves.toEqual([
         policy('update_available'), policy('update_available')
       ]);
       expect(release.forceUpdate).toBe(false);

       const third = release.refresh();
       expect(calls).toBe(2);
       await settle(policy('ok'));
       await expect(third).resolves.toEqual(policy('ok'));
     });

  it('keeps the last policy when a refresh fails', async () => {
    const release = useReleaseStore();
    const none = release.refresh();
    await settle(new Error('Release policy unavailable'));
    await expect(none).resolves.toBeNull();
    expect(release.forceUpdate).toBe(false);

    const forced = release.refresh();
    await settle(policy('force_update'));
    await forced;
    const failed = release.refresh();
    await settle(new Error('Release policy unavailable'));
    await expect(failed).resolves.toEqual(policy('force_update'));
    expect(release.forceUpdate).toBe(true);

    const lifted = release.refresh();
    await settle(policy('ok'));
    await lifted;
    expect(release.forceUpdate).toBe(false);
  });
});
