// The session store: tokens, device identity, profile and membership of the signed-in user,
// kept across restarts in the shell's store file "auth.bin".

import {defineStore} from 'pinia';
import {computed, ref} from 'vue';

import {api} from '../api/client.js';
import {provideSession} from '../api/session.js';
import {clearProxy, disableKillSwitch, loadStore, stopXray} from '../bridge/index.js';
import {localStore, sessionStore} from '../utils/storage.js';

import {useConnectionStore} from './connection.js';
import {useDebugStore} from './debug.js';

export const AUTH_STORE_FILE = 'auth.bin';
export const SESSION_MARKER_KEY = 'nw-auth';
export const TRIAL_DENIED_KEY = 'trial_denied';

/** Whether the last run left a session on record (the marker the session store keeps). */
export function sessionOnRecord() {
  return localStore.get(SESSION_MARKER_KEY) === '1';
}

const KEY_ACCESS_TOKEN = 'access_token';
const KEY_REFRESH_TOKEN = 'refresh_token';
const KEY_CLIENT_TOKEN = 'client_token';
const KEY_DEVICE_ID = 'device_id';
const KEY_DEVICE_DB_ID = 'device_db_id';
const KEY_XRAY_UUID = 'xray_uuid';
const KEY_USER_PROFILE = 'user_profile';

const SESSION_KEYS = [
  KEY_ACCESS_TOKEN,
  KEY_REFRESH_TOKEN,
  KEY_CLIENT_TOKEN,
  KEY_DEVICE_ID,
  KEY_DEVICE_DB_ID,
  KEY_XRAY_UUID,
  KEY_USER_PROFILE,
];

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const nonEmpty = (value) => value !== undefined && value !== null && value !== '';

// What else a sign-out empties once the connection is down, unless a new session began
// meanwhile. The node store sits above this one (its lists belong to a session and its key
// names the session), so it hands its clearing over when it loads instead of being imported.
const signOutClearers = [];
export function clearOnSignOut(clear) { signOutClearers.push(clear); }

async function setOrDelete(store, key, value) {
  if (nonEmpty(value))
    await store.set(key, value);
  else
    await store.delete(key);
}

export const useUserStore = defineStore('user', () => {
  const user = ref(null);
  const authReady = ref(false);
  const sessionEpoch = ref(0);
  const accessToken = ref(null);
  const refreshToken = ref(null);
  const clientToken = ref(null);
  const deviceId = ref(null);
  const deviceDbId = ref(null);
  const xrayUuid = ref(null);
  const membership = ref(null);
  // What the shell could not read of the store file at start (its words, for the log), or
  // null: the start tells the user once that what was saved is lost.
  const storeDamage = ref(null);

  const profile = computed(() => (isObject(user.value?.user) ? user.value.user : user.value));
  const isLoggedIn = computed(() => nonEmpty(accessToken.value));
  const trafficPercent = computed(() => {
    const limit = membership.value?.traffic_limit;
    if (typeof limit !== 'number' || !(limit > 0)) return 0;
    return Math.round(((membership.value.traffic_used ?? 0) / limit) * 100);
  });

  // The store file: one shared load; a failed load is forgotten so that the next use tries again.
  let pendingLoad = null;
  function loadAuthStore() {
    if (!pendingLoad) {
      pendingLoad = loadStore(AUTH_STORE_FILE);
      pendingLoad.catch(() => {
        pendingLoad = null;
      });
    }
    return pendingLoad;
  }

  // Writes run one after the other in call order; a write queued for an epoch that has ended
  // by its turn is skipped.
  let writeChain = Promise.resolve();
  function persistSessionWrite(epoch, writer) {
    const write = writeChain.then(async () => {
      const store = await loadAuthStore();
      if (sessionEpoch.value !== epoch) return;
      await writer(store);
    });
    writeChain = write.catch(() => {});
    return write;
  }

  async function setAuth(reply) {
    const {user: replyUser, tokens, device} = reply ?? {};
    const isSignIn = nonEmpty(replyUser) || nonEmpty(device);
    const hasTokens = isObject(tokens);
    const hasDevice = isObject(device);

    if (isSignIn) sessionEpoch.value += 1;
    if (nonEmpty(replyUser)) {
      user.value = replyUser;
      authReady.value = true;
    }
    if (hasTokens) {
      accessToken.value = tokens.access_token ?? null;
      refreshToken.value = tokens.refresh_token ?? null;
      if (nonEmpty(tokens.client_token) || isSignIn)
        clientToken.value = tokens.client_token || null;
    }
    if (hasDevice) {
      deviceId.value = device.device_id ?? null;
      // As the file keeps it (a text), so that the configuration a core was built under is
      // still this session's after a reload.
      deviceDbId.value = nonEmpty(device.id) ? String(device.id) : null;
      xrayUuid.value = device.xray_uuid || null;
    }
    if (reply?.trial_granted === false) sessionStore.set(TRIAL_DENIED_KEY, '1');
    localStore.set(SESSION_MARKER_KEY, '1');

    try {
      await persistSessionWrite(sessionEpoch.value, async (store) => {
        // The store refuses a value that is absent, which would end the write before its save
        // and leave the whole sign-in in memory only; an absent token is removed instead, so
        // the file says what memory says.
        if (hasTokens) {
          await setOrDelete(store, KEY_ACCESS_TOKEN, tokens.access_token);
          await setOrDelete(store, KEY_REFRESH_TOKEN, tokens.refresh_token);
          if (nonEmpty(tokens.client_token))
            await store.set(KEY_CLIENT_TOKEN, tokens.client_token);
          else if (isSignIn)
            await store.delete(KEY_CLIENT_TOKEN);
        }
        if (hasDevice) {
          if (nonEmpty(device.device_id)) await store.set(KEY_DEVICE_ID, device.device_id);
          if (nonEmpty(device.id)) await store.set(KEY_DEVICE_DB_ID, String(device.id));
          if (nonEmpty(device.xray_uuid)) await store.set(KEY_XRAY_UUID, device.xray_uuid);
        }
        if (nonEmpty(replyUser)) await store.set(KEY_USER_PROFILE, replyUser);
        await store.save();
      });
    } catch (error) {
      console.error('[setAuth] 持久化存储失败:', error);
    }
  }

  function setUser(record) {
    user.value = isObject(record?.user) ? record.user : record;
    const saved = user.value;
    persistSessionWrite(sessionEpoch.value, async (store) => {
      await store.set(KEY_USER_PROFILE, saved);
      await store.save();
    }).catch((error) => console.error('[setUser] 持久化资料失败:', error));
  }

  function setMembership(status) { membership.value = status; }

  async function teardownConnection() {
    const cleared = await clearProxy();
    // The proxy still points at the core stopped next: say so, and the release is tried again.
    useConnectionStore().setProxyReleaseOwed(!cleared.success);
    if (!cleared.success) useDebugStore().error('[logout] 释放系统代理失败', cleared.error);
    const stopped = await stopXray();
    // A core left running after the sign-out is stopped by the machine watch, which says so.
    useConnectionStore().setCoreStopOwed(!stopped.success);
    if (!stopped.success) useDebugStore().error('[logout] 停止 xray 失败', stopped.error);
    if (cleared.success) useConnectionStore().setProxyPort(null);
    const killSwitch = await disableKillSwitch();
    // The firewall may still block every connection: say so rather than show it as off.
    useConnectionStore().setKillSwitchActive(!killSwitch.success);
    useConnectionStore().setKillSwitchRemovalOwed(!killSwitch.success);
    if (!killSwitch.success) useDebugStore().error('[logout] 关闭 Kill Switch 失败', killSwitch.error);
  }

  async function runLogout() {
    sessionEpoch.value += 1;
    const epoch = sessionEpoch.value;
    user.value = null;
    accessToken.value = null;
    refreshToken.value = null;
    clientToken.value = null;
    membership.value = null;
    localStore.remove(SESSION_MARKER_KEY);
    sessionStore.remove(TRIAL_DENIED_KEY);

    const clearing =
        persistSessionWrite(epoch, async (store) => {
          for (const key
                   of [KEY_ACCESS_TOKEN, KEY_REFRESH_TOKEN, KEY_CLIENT_TOKEN, KEY_USER_PROFILE]) {
            await store.delete(key);
          }
          await store.save();
        }).catch((error) => console.error('[logout] 清除存储失败:', error));

    try {
      useConnectionStore().clearState();
    } catch (error) {
      console.error('[logout] 清理连接状态失败:', error);
    }
    try {
      await useConnectionStore().runSessionOperation(teardownConnection);
    } catch (error) {
      console.error('[logout] 断开 VPN 失败:', error);
    }
    if (sessionEpoch.value === epoch) {
      try {
        for (const clear of signOutClearers) clear();
      } catch (error) {
        console.error('[logout] 清理状态失败:', error);
      }
    }
    await clearing;
  }

  // One sign-out at a time: a call while one runs shares its completion.
  let pendingLogout = null;
  function logout() {
    if (!pendingLogout) {
      pendingLogout = runLogout().finally(() => {
        pendingLogout = null;
      });
    }
    return pendingLogout;
  }

  async function runLoadFromStorage() {
    const epoch = sessionEpoch.value;
    try {
      const store = await loadAuthStore();
      if (store.damage) {
        storeDamage.value = store.damage;
        console.error('[loadFromStorage] 存储文件已损坏:', store.damage);
      }
      const values = await Promise.all(SESSION_KEYS.map((key) => store.get(key)));
      if (sessionEpoch.value !== epoch) return;
      const [access, refresh, client, device, deviceDb, uuid, profileRecord] = values.map(
          (value) => value ?? null,
      );
      accessToken.value = access;
      refreshToken.value = refresh;
      clientToken.value = client;
      deviceId.value = device;
      deviceDbId.value = deviceDb;
      xrayUuid.value = uuid;
      user.value = profileRecord;
    } catch (error) {
      console.error('[loadFromStorage] 读取存储失败:', error);
    }
    if (sessionEpoch.value === epoch) {
      if (nonEmpty(accessToken.value))
        localStore.set(SESSION_MARKER_KEY, '1');
      else
        localStore.remove(SESSION_MARKER_KEY);
    }
  }

  let loadRun = null;
  function loadFromStorage() {
    loadRun ??= runLoadFromStorage();
    return loadRun;
  }

  async function runRestoreSession() {
    const epoch = sessionEpoch.value;
    try {
      await loadFromStorage();
      if (sessionEpoch.value === epoch) await api.ensureFreshSession();
    } catch (error) {
      console.error('[restoreSession] 恢复会话失败:', error);
    } finally {
      authReady.value = true;
    }
  }

  let restoreRun = null;
  function restoreSession() {
    restoreRun ??= runRestoreSession();
    return restoreRun;
  }

  async function getSavedDeviceId() {
    try {
      const store = await loadAuthStore();
      const saved = await store.get(KEY_DEVICE_ID);
      return nonEmpty(saved) ? saved : null;
    } catch {
      return null;
    }
  }

  async function clearDeviceInfo() {
    deviceId.value = null;
    deviceDbId.value = null;
    xrayUuid.value = null;
    const store = await loadAuthStore();
    for (const key of [KEY_DEVICE_ID, KEY_DEVICE_DB_ID, KEY_XRAY_UUID]) await store.delete(key);
    await store.save();
  }

  return {
    user,
    profile,
    authReady,
    sessionEpoch,
    accessToken,
    refreshToken,
    clientToken,
    deviceId,
    deviceDbId,
    xrayUuid,
    membership,
    storeDamage,
    isLoggedIn,
    trafficPercent,
    loadAuthStore,
    persistSessionWrite,
    setAuth,
    setUser,
    setMembership,
    logout,
    loadFromStorage,
    restoreSession,
    getSavedDeviceId,
    clearDeviceInfo,
  };
});

// The API client reads the session of the pinia in force at each request.
provideSession(() => useUserStore());
