// What the start found lost, told once on the page the user lands on: a store file that the
// shell could not read (the saved sign-in, or settings kept there), and a web storage that came
// back empty although this installation had written it (its database was damaged), which
// resets every setting and asks for the terms again.

import {reactive} from 'vue';

import {termsAccepted} from '../pages/onboarding/terms.js';
import {useUserStore} from '../stores/user.js';

// Kept in the shell's store file, which outlives the web storage: the web storage is in use.
export const WEB_STORAGE_MARK_KEY = 'web_storage_in_use';

// `keys`: the catalogue texts to show; `path`: the page they belong to (they go when it is left).
export const startNotices = reactive({keys: [], path: null});

/** Notes in the store file that the web storage holds what the user chose. */
export function markWebStorageInUse() {
  const user = useUserStore();
  return user.persistSessionWrite(user.sessionEpoch, async (store) => {
    if ((await store.get(WEB_STORAGE_MARK_KEY)) === true) return;
    await store.set(WEB_STORAGE_MARK_KEY, true);
    await store.save();
  }).catch((error) => console.error('[startNotices] 记录网页存储失败:', error));
}

/** After the session was read back: what was lost, for the page shown at `path`. */
export async function checkSavedState(path) {
  const user = useUserStore();
  const keys = [];
  if (user.storeDamage) keys.push(user.isLoggedIn ? 'errors.settingsUnreadable' : 'errors.sessionUnreadable');
  try {
    const store = await user.loadAuthStore();
    const marked = (await store.get(WEB_STORAGE_MARK_KEY)) === true;
    if (termsAccepted()) {
      if (!marked) await markWebStorageInUse();
    } else if (marked && !keys.includes('errors.settingsUnreadable')) {
      console.error('[startNotices] 网页存储已丢失，设置已重置');
      keys.push('errors.settingsUnreadable');
    }
  } catch (error) {
    console.error('[startNotices] 读取存储失败:', error);
  }
  startNotices.keys = keys;
  startNotices.path = keys.length > 0 ? path : null;
}

/** The page of the notices was left, or the user closed them. */
export function dismissStartNotices() {
  startNotices.keys = [];
  startNotices.path = null;
}
