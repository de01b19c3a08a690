// The connection state Home shows: the store's state, damped so that short transitions and the
// steps of a switch under a live connection do not flicker.

import {computed, ref, watch} from 'vue';

import {rawDisplayStateOf} from '../../connect/tray.js';

export const DISPLAY_DELAY_MS = 400;
const TRANSITIONAL = new Set(['connecting', 'disconnecting', 'starting']);

export {rawDisplayStateOf};

export function createDisplayState(connection) {
  const raw = computed(() => rawDisplayStateOf(connection));
  const shown = ref(raw.value);
  let pending = null;

  function cancelPending() {
    if (pending !== null) clearTimeout(pending);
    pending = null;
  }

  watch([raw, () => connection.isSwitching], ([state, switching]) => {
    cancelPending();
    if (switching && shown.value === 'connected' && state !== 'error') return;
    if (TRANSITIONAL.has(state)) {
      pending = setTimeout(() => {
        pending = null;
        shown.value = state;
      }, DISPLAY_DELAY_MS);
    } else {
      shown.value = state;
    }
  });

  return {
    raw,
    shown,
    cancelPending,
    /** Shows `state` at once, as a click does. */
    showNow(state) {
      cancelPending();
      shown.value = state;
    },
    showRaw() {
      cancelPending();
      shown.value = raw.value;
    },
  };
}
