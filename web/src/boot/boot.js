// The start of the interface, step by step: settings, saved nodes, session, connection state,
// endpoints and release policy, region, then the signed-in user's data.

import {api} from '../api/client.js';
import {userApi} from '../api/groups.js';
import {refreshRemoteEndpoints} from '../bridge/index.js';
import {startMachineWatch} from '../connect/machineWatch.js';
import {i18n} from '../i18n/index.js';
import {useAnnouncementStore} from '../stores/announcement.js';
import {useConnectionStore} from '../stores/connection.js';
import {useDebugStore} from '../stores/debug.js';
import {useReleaseStore} from '../stores/release.js';
import {useServersStore} from '../stores/servers.js';
import {useSettingsStore} from '../stores/settings.js';
import {useUserStore} from '../stores/user.js';

import {checkSavedState} from './startNotices.js';

const messageOf = (error) => error?.message ?? String(error);

export async function loadNodesIfEmpty() {
  const servers = useServersStore();
  const log = useDebugStore();
  // One load at start: one already under way (Home's) is waited for, not replaced.
  await servers.whenLoaded?.();
  if (servers.nodes?.length > 0) return;
  log.info('正在加载节点列表...');
  servers.setLoading(true);
  try {
    const config = await servers.loadNodeConfig(i18n.global.t('errors.unknown'));
    if (config) {
      log.info(`已加载 ${config.nodes?.length ?? 0} 个节点`, {
        isRelayMode: servers.isRelayMode,
        relayCount: config.cn_relay_servers?.length ?? 0,
      });
    }
  } catch (error) {
    log.error('加载节点列表失败', messageOf(error));
    console.error('加载节点列表失败:', error);
  } finally {
    servers.setLoading(false);
  }
}

// The machine watch runs for the life of the page, whatever page is shown; its first
// reconciliation is the connection state restored.
async function restoreConnectionState(log) {
  try {
    const connection = useConnectionStore();
    await startMachineWatch().started;
    if (connection.isConnected) log.info('已恢复连接状态', {nodeId: connection.connectedNodeId});
  } catch (error) {
    log.error('检查 VPN 状态失败', messageOf(error));
  }
}

async function refreshEndpointsAndPolicy(log) {
  try {
    try {
      await refreshRemoteEndpoints();
    } catch {
      // The cached endpoint list stays in use.
    }
    api.clearCachedBaseUrl();
    await useReleaseStore().checkAtStart();
  } catch (error) {
    log.error('版本检查失败', messageOf(error));
  }
}

async function detectRegion(settings, log) {
  if (settings.settings.countryCode) return;
  log.info('正在检测用户所在地区...');
  try {
    const code = await settings.initCountrySettings();
    if (code) log.info('检测到用户所在地区: ' + code);
  } catch (error) {
    console.error('检测用户所在地区失败:', error);
  }
}

async function loadSignedInUser(settings) {
  const user = useUserStore();
  if (!user.accessToken) return;
  const epoch = user.sessionEpoch;
  let profile;
  let membership;
  try {
    [profile, membership] =
        await Promise.all([userApi.getProfile(), userApi.getMembershipStatus()]);
  } catch (error) {
    console.error('初始化用户信息失败:', error);
    return;
  }
  if (user.sessionEpoch !== epoch) return;
  if (profile?.success) user.setUser(profile.data);
  if (membership?.success) user.setMembership(membership.data);
  await loadNodesIfEmpty();
  void Promise.resolve(useAnnouncementStore().fetchAnnouncements(settings.settings.language))
      .catch((error) => console.error('加载公告失败:', error));
  void Promise.resolve(useServersStore().testAllNodeLatency())
      .catch((error) => console.error('节点测速失败:', error));
}

/**
 * `currentPath` answers (or resolves to) the path of the page the start landed on, the page that
 * tells what the start found lost.
 */
export async function bootApp(currentPath = () => null) {
  const settings = useSettingsStore();
  const log = useDebugStore();
  useReleaseStore().beginStart();
  try {
    await settings.loadSettings();
    useServersStore().loadFromStorage();
    await useUserStore().restoreSession();
    await checkSavedState(await currentPath());
    await restoreConnectionState(log);
    await refreshEndpointsAndPolicy(log);
    await detectRegion(settings, log);
    await loadSignedInUser(settings);
  } finally {
    // A start that broke off before its release check still makes it.
    useReleaseStore().endStart();
  }
}
