// The interface's one copy of the release policy that the native side answers.

import {defineStore} from 'pinia';
import {computed, ref} from 'vue';

import {checkClientVersion} from '../bridge/index.js';

export const useReleaseStore = defineStore('release', () => {
  const policy = ref(null);
  const forceUpdate = computed(() => policy.value?.status === 'force_update');
  let inFlight = null;

  /** Fetches the policy again; resolves with the policy that holds afterwards, never rejects. */
  function refresh() {
    if (inFlight) return inFlight;
    inFlight = (async () => {
      try {
        policy.value = await checkClientVersion();
      } catch {
        // The last known policy stays.
      } finally {
        inFlight = null;
      }
      return policy.value;
    })();
    return inFlight;
  }

  return {policy, forceUpdate, refresh};
});
