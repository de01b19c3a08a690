// The window's close button hides the window to the tray; the first close asks once.

import {ref} from 'vue';

import {hideWindow, onCloseRequested, quitApp} from '../bridge/index.js';
import {localStore} from '../utils/storage.js';

export const CLOSE_HINT_SHOWN_KEY = 'close-hint-shown';

const hintShown = () => {
  const value = localStore.get(CLOSE_HINT_SHOWN_KEY);
  return value !== null && value !== '';
};

async function hide() {
  try {
    await hideWindow();
  } catch (error) {
    console.error('隐藏窗口失败:', error);
  }
}

export function createCloseToTray() {
  const showCloseHint = ref(false);
  let release = null;

  function onClose() {
    if (hintShown())
      void hide();
    else
      showCloseHint.value = true;
  }

  /** Takes over the close button; resolves once the shell holds the handler. */
  async function register() {
    try {
      release = await onCloseRequested(onClose);
    } catch (error) {
      console.error('注册窗口关闭处理失败:', error);
    }
  }

  function answer() {
    showCloseHint.value = false;
    localStore.set(CLOSE_HINT_SHOWN_KEY, '1');
  }

  async function minimize() {
    answer();
    await hide();
  }

  async function quit() {
    answer();
    await quitApp();
  }

  function unregister() {
    const end = release;
    release = null;
    void Promise.resolve(end?.()).catch(() => {});
  }

  return {showCloseHint, register, unregister, minimize, quit};
}
