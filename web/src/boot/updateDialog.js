// The update dialog: when it shows, the in-app update with its progress, and the disconnect
// that a forced update may need first.

import {computed, reactive, watch} from 'vue';

import {checkAppUpdate, clearProxy, installAppUpdate, listen, openUrl, quitApp, relaunchApp} from '../bridge/index.js';
import {i18n} from '../i18n/index.js';
import {useConnectionStore} from '../stores/connection.js';
import {useDebugStore} from '../stores/debug.js';
import {useReleaseStore} from '../stores/release.js';

export const UPDATE_PROGRESS_EVENT = 'updater://progress';

const FORCE = 'force_update';
const AVAILABLE = 'update_available';

const errorText = (error) => error?.message || String(error ?? '');

/** Percent of a progress event: downloaded / total, 0 while the total is unknown. */
export function progressPercent(payload) {
  const total = Number(payload?.total);
  if (!total) return 0;
  return Math.round((Number(payload?.downloaded ?? 0) / total) * 100);
}

export function createUpdateDialog() {
  const release = useReleaseStore();
  const state = reactive({
    updateInfo: null,
    showUpdateDialog: false,
    updateDismissed: false,
    isUpdating: false,
    updateProgress: 0,
    updateError: null,
  });
  const isForced = computed(() => state.updateInfo?.status === FORCE);
  const visible = computed(() => state.showUpdateDialog && state.updateInfo !== null);

  const stopWatching = watch(() => release.policy, (policy) => {
    if (!policy) return;
    state.updateInfo = policy;
    state.showUpdateDialog = policy.status === FORCE ||
        (policy.status === AVAILABLE && !state.updateDismissed);
  }, {immediate: true});

  // The progress subscription: the promise of its end operation, so that stopping also ends a
  // subscription whose listen has not answered yet.
  let progressSubscription = null;

  function stopProgress() {
    const pending = progressSubscription;
    progressSubscription = null;
    pending?.then((unlisten) => unlisten?.()).catch(() => {});
  }

  async function openUpdatePage() {
    const url = state.updateInfo?.update_url;
    if (!url) return;
    try {
      await openUrl(url);
    } catch {
      // Nothing more to fall back to; the dialog stays open.
    }
  }

  function dismissUpdate() {
    state.showUpdateDialog = false;
    state.updateDismissed = true;
  }

  function backdropClick() {
    if (!isForced.value) dismissUpdate();
  }

  async function startAppUpdate() {
    state.isUpdating = true;
    state.updateError = null;
    state.updateProgress = 0;
    try {
      const update = await checkAppUpdate();
      if (!update) {
        state.isUpdating = false;
        await openUpdatePage();
        return;
      }
      progressSubscription = listen(UPDATE_PROGRESS_EVENT, (event) => {
        state.updateProgress = progressPercent(event?.payload);
      });
      // The download reports from its first chunk on: the listener must be in place first.
      await progressSubscription;
      await installAppUpdate();
      state.updateProgress = 100;
      await relaunchApp();
    } catch (error) {
      state.isUpdating = false;
      const text = errorText(error);
      state.updateError = text;
      useDebugStore().error('应用内更新失败，改用浏览器下载兜底', text);
      await openUpdatePage();
    } finally {
      stopProgress();
    }
  }

  function disconnectForUpdate() {
    const connection = useConnectionStore();
    const failed = (text) => text || i18n.global.t('errors.disconnectFailed');
    return connection.runSessionOperation(async (isCurrent) => {
      const cleared = await clearProxy();
      if (!isCurrent()) return;
      if (!cleared.success) {
        state.updateError = failed(cleared.error);
        return;
      }
      const killSwitch = await connection.deactivateKillSwitch(useDebugStore());
      if (!isCurrent()) return;
      connection.setDisconnected();
      if (!killSwitch?.ok) state.updateError = failed(killSwitch?.error);
    });
  }

  function dispose() {
    stopWatching();
    stopProgress();
  }

  return {
    state,
    isForced,
    visible,
    dismissUpdate,
    backdropClick,
    startAppUpdate,
    disconnectForUpdate,
    quit: () => quitApp(),
    dispose,
  };
}
