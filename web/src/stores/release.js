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

  // The start's one check. The boot makes it once the endpoint list is fresh; the frame's own
  // check at its mount, the window's first focus and Home's opening during the start are the
  // same question asked within the same seconds, and take its answer instead of asking again.
  let starting = false;
  let startCheck = null;
  let startChecked;
  const whenStartCheckedPromise = new Promise((resolve) => {
    startChecked = resolve;
  });

  /** The start's check: the first call sends it, every later call shares it. */
  function checkAtStart() {
    if (startCheck === null) {
      startCheck = refresh();
      void startCheck.then(startChecked);
    }
    return startCheck;
  }

  /** Resolves with the policy once the start's check has settled; sends nothing itself. */
  function whenStartChecked() { return whenStartCheckedPromise; }

  /** The program starts: its check is to come. */
  function beginStart() { starting = startCheck === null; }

  /** The start is over: from now on every caller asks anew. */
  function endStart() {
    starting = false;
    void checkAtStart();
  }

  /** The start still runs: its check (made or to come) answers for it. */
  function isStarting() { return starting; }

  return {policy, forceUpdate, refresh, beginStart, checkAtStart, whenStartChecked, endStart, isStarting};
});
