// What the Home page does: connect, disconnect and forced disconnect, the start of the core as
// soon as the page opens, the node-list refresh, the purchase page, the routing card, and the
// keep-alive with its tray while the page is shown. The page component only draws this.

import {computed, reactive, ref, watch} from 'vue';

import {clientApi} from '../../api/groups.js';
import {apiErrorText, failureText} from '../../api/errorText.js';
import {askDialog, clearProxy, getExitIp, listen, openUrl, setProxy} from '../../bridge/index.js';
import {bringUpNode, contextGuard, failure, PROXY_HOST, releaseProxyOfGoneCore, settleFailedBringUp, settleTransitionalStatus, STALE,} from '../../connect/coreSwitch.js';
import {endConnectionForced, isMachineWatchRunning, reconcile, setTraySource} from '../../connect/machineWatch.js';
import {i18n} from '../../i18n/index.js';
import {useAnnouncementStore} from '../../stores/announcement.js';
import {applyKillSwitchIfEnabled, servingPort, sessionContextMatches, useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {useReleaseStore} from '../../stores/release.js';
import {AUTO_SELECT_NODE_ID, configContextKey, loadNodeConfig, testAllNodeLatency, useServersStore,} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {TRIAL_DENIED_KEY, useUserStore} from '../../stores/user.js';
import {sameNodeId} from '../../utils/nodeIds.js';
import {sessionStore} from '../../utils/storage.js';

import {createDisplayState} from './displayState.js';
import {useHeartbeat} from './heartbeat.js';
import {createTunnelProbe} from './keepAlive.js';

export const CLOCK_INTERVAL_MS = 1_000;
export const PURCHASE_REDIRECT_PATH = '/dashboard/membership';
export const TRAY_TOGGLE_EVENT = 'tray://toggle-connection';
export const TRAY_NODE_SHEET_EVENT = 'tray://open-node-selector';

const t = (key, values) => i18n.global.t(key, values ?? {});
const messageOf = (error) => error?.message ?? String(error);

/** "hh:mm:ss" since `since`, hours not capped; zeros without a start. */
export function formatDuration(since, now = Date.now()) {
  if (!since) return '00:00:00';
  const seconds = Math.max(0, Math.floor((now - new Date(since).getTime()) / 1000));
  const two = (value) => String(value).padStart(2, '0');
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
}

/** Whether the plan lets this account connect, from the node configuration's membership. */
export function membershipRequirement(servers) {
  if (servers.noMembership) return {required: true, reason: t('home.needMembership')};
  const info = servers.membershipInfo;
  if (!info) return {required: false};
  if (info.is_active === false) return {required: true, reason: t('home.membershipExpired')};
  if (info.traffic_limit > 0 && info.traffic_used >= info.traffic_limit) {
    return {required: true, reason: t('home.trafficExhausted')};
  }
  return {required: false};
}

export function proxyModeOf(settings) {
  const xray = settings.settings.xray ?? {};
  if (xray.youtubeOnlyProxy) return 'videoOnly';
  if (settings.isChinaUser && xray.bypassChinaMainland) return 'smart';
  return 'global';
}

const MODE_PATCHES = {
  global: {bypassChinaMainland: false, youtubeOnlyProxy: false},
  smart: {bypassChinaMainland: true, youtubeOnlyProxy: false},
  videoOnly: {youtubeOnlyProxy: true, bypassChinaMainland: false},
};

export function createHomeFlow({page = globalThis} = {}) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const settings = useSettingsStore();
  const user = useUserStore();
  const release = useReleaseStore();
  const log = useDebugStore();
  const announcements = useAnnouncementStore();

  const state = reactive({
    // Home's error line is the connection's: a failure met while another page was shown is
    // still told here.
    get errorMessage() { return connection.errorText; },
    set errorMessage(text) { connection.setErrorText(text); },
    nodeSheetVisible: false,
    trafficExhaustedDialogVisible: false,
    trialNoticeVisible: false,
    isRefreshingNodes: false,
  });
  const setErrorMessage = (text) => {
    state.errorMessage = text;
  };
  const killSwitchStores = {serversStore: servers, settingsStore: settings, debugStore: log, t};

  // Raised every second while the connected time is on screen; only the connected timer reads
  // it. Nothing else of the page changes by the second, so in every other state (and behind a
  // hidden window) the page makes no wake-up of its own each second.
  const clockTick = ref(0);
  const display = createDisplayState(connection);
  // The start ahead of the core under way, and the user's connects between click and queue.
  let warmUp = null;
  let userConnects = 0;
  // The opening's reconciliation while it reads the machine.
  let opening = null;
  const isBusy = computed(() => connection.isConnecting || connection.isDisconnecting ||
                                connection.isXrayStarting || connection.isSwitching);
  // A disconnect whose firewall step failed: the tunnel is down, the kill switch still blocks.
  // The next click tries the disconnect again.
  const killSwitchLeftOn = computed(() => connection.killSwitchActive && connection.status === 'error' &&
                                          connection.connectedNodeId === null);
  // Something still to undo (a proxy on a core that is gone, a kill switch that stayed on, a
  // proxy the watchdog could not put back): the button and the tray disconnect, which tries it
  // again.
  const undoOwed = computed(() => connection.undoOwed);
  const proxyMode = computed(() => proxyModeOf(settings));
  const showKillSwitchConflict =
      computed(() => settings.settings.killSwitch === true && proxyMode.value !== 'global');
  const lanShareText = computed(() => {
    const port = Number(settings.settings.localPort);
    return `:${port + 1}/:${port + 2}`;
  });
  const hasSession = () => Boolean(user.accessToken);

  const heartbeat = useHeartbeat({
    connectionStore: connection,
    serversStore: servers,
    userStore: user,
    settingsStore: settings,
    debugStore: log,
    onForceDisconnect: (reason) => forceDisconnect(reason),
    onAnnouncement: (item) => announcements.updateFromHeartbeat(item),
    onConfigUpdated: () => refreshNodeList(),
    onRebuildRestart: () => {
      const node = servers.nodes.find((candidate) => sameNodeId(candidate.id, connection.connectedNodeId));
      return node ? quickConnect(node, {forceRestart: true, skipProxy: true}) : undefined;
    },
    onRelayMembersChanged: async () => {
      const result = await applyKillSwitchIfEnabled(killSwitchStores);
      if (!result.ok) setErrorMessage(result.error);
    },
    startTunnelProbe: () => probe.start(),
    stopTunnelProbe: () => probe.stop(),
    setErrorMessage,
  });
  const probe = createTunnelProbe({
    connectionStore: connection,
    serversStore: servers,
    settingsStore: settings,
    debugStore: log,
    quickConnect: (node, options) => quickConnect(node, options),
    sendHeartbeat: () => heartbeat.sendHeartbeat(),
    setErrorMessage,
  });
  // The system-proxy watchdog is the machine watch's, on every page.
  const watchdog = {isRunning: isMachineWatchRunning};

  async function applyKillSwitchShowingFailure() {
    const result = await applyKillSwitchIfEnabled(killSwitchStores);
    if (!result.ok) setErrorMessage(result.error);
  }

  // Connect

  // An operation that went stale ends any transitional status it left in the machine's state.
  function settled(operation) {
    return async (isCurrent) => {
      try {
        return await operation(isCurrent);
      } finally {
        if (!isCurrent()) await settleTransitionalStatus();
      }
    };
  }

  // How a connect enters the queue: the user's connect holds back node choices and routing
  // changes (`connect`), those wait behind it (`switch`); everything else cancels what runs.
  function submit(operation, queue) {
    if (queue === 'warm') {
      // The start ahead is the page's own idea: it never takes the place of a user's connect.
      if (userConnects > 0 || connection.connectsUnderWay > 0) return Promise.resolve();
      return connection.runSessionOperation(settled(operation));
    }
    if (queue === 'connect') return connection.runConnect(settled(operation));
    if (queue === 'switch') return connection.runSwitchOperation(settled(operation));
    return connection.runSessionOperation(settled(operation));
  }

  // `policyChecked`: the caller has just asked for the release policy for this very connect.
  async function quickConnect(node, {forceRestart = false, skipProxy = false, queue, policyChecked = false} = {}) {
    if (!policyChecked) await release.refresh();
    if (release.forceUpdate) return undefined;
    const nodeId = node?.id;
    return submit(async (isCurrent) => {
      if (release.forceUpdate) return;
      // The start ahead is for a page with no core: one found meanwhile (a connection that an
      // earlier page began and the native side finished, reported after this page opened) is
      // left as it is.
      if (queue === 'warm' && (connection.isConnected || connection.isXrayRunning)) return;
      // The start ahead is the page's own: it leaves the line's text (a crash restart that
      // failed while another page was shown) to the user's next step.
      if (queue !== 'warm') setErrorMessage('');
      const current = contextGuard(isCurrent);
      if (!current()) return;
      connection.setSwitching(true);
      const progress = {};
      try {
        const outcome = await bringUpNode(nodeId, {
          current,
          forceRestart,
          progress,
          onCoreStopped: () => heartbeat.resetTrafficStats(),
        });
        if (outcome === STALE) return;
        if (outcome.hot) {
          await applyKillSwitchShowingFailure();
          return;
        }
        if (skipProxy) {
          if (connection.isConnected) await applyKillSwitchShowingFailure();
          return;
        }
        log.debug('设置系统代理...');
        connection.setConnecting();
        const proxied = await setProxy(PROXY_HOST, outcome.localPort);
        if (!current()) return;
        if (!proxied.success) {
          connection.setError();
          // The proxy of the connection before may still point at the core just stopped.
          if (progress.wasConnected) await releaseProxyOfGoneCore();
          throw failure(failureText('errors.setProxyFailed', proxied.error));
        }
        connection.setProxyReleaseOwed(false);
        connection.setProxyPort(outcome.localPort);
        connection.setConnected(outcome.session.node?.id ?? outcome.runNode.id);
        await applyKillSwitchShowingFailure();
        void heartbeat.startHeartbeat();
        log.info('已连接', {nodeId: outcome.runNode.id, nodeName: outcome.runNode.name});
      } catch (error) {
        if (!current()) return;
        const text = apiErrorText(error, 'errors.connectionFailed');
        setErrorMessage(text);
        log.error('快速连接失败', text);
        const releaseError = await settleFailedBringUp(progress);
        if (releaseError) setErrorMessage(`${text} ${releaseError}`);
      } finally {
        connection.setSwitching(false);
      }
    }, queue);
  }

  async function disconnect() {
    heartbeat.stopHeartbeat();
    await submit(async (isCurrent) => {
      connection.setDisconnecting();
      const cleared = await clearProxy();
      if (!isCurrent()) return;
      if (!cleared.success) {
        // The proxy still points at the running core: an error whose button finishes the
        // disconnect, and the watch tries the release again.
        setErrorMessage(failureText('errors.disconnectFailed', cleared.error));
        connection.setProxyReleaseOwed(true);
        // The rest of the disconnect is owed with it, in its order.
        if (connection.killSwitchActive) connection.setKillSwitchRemovalOwed(true);
        connection.setError();
        return;
      }
      connection.setProxyReleaseOwed(false);
      connection.setProxyPort(null);
      const firewall = await connection.deactivateKillSwitch(log);
      if (!isCurrent()) return;
      connection.setDisconnected();
      if (!firewall.ok) {
        // Still blocking: the store now reads "error", and the line says why.
        setErrorMessage(firewall.error || t('errors.disconnectFailed'));
        log.error('断开连接时 Kill Switch 未能关闭', firewall.error);
      }
    });
  }

  async function connectWithRunningCore() {
    const key = configContextKey();
    await submit(async (isCurrent) => {
      const port = settings.settings.localPort;
      const current = () => isCurrent() && servers.configContext === key && configContextKey() === key &&
          sessionContextMatches(connection.session, key) && settings.settings.localPort === port &&
          (connection.coreLocalPort === null || connection.coreLocalPort === port);
      if (!current()) return;
      connection.setConnecting();
      const proxied = await setProxy(PROXY_HOST, port);
      if (!current()) return;
      if (!proxied.success) {
        setErrorMessage(failureText('errors.setProxyFailed', proxied.error));
        connection.setError();
        return;
      }
      connection.setProxyReleaseOwed(false);
      connection.setProxyPort(port);
      connection.setConnected(connection.session?.node?.id ?? connection.activeNodeId);
      await applyKillSwitchShowingFailure();
      void heartbeat.startHeartbeat();
    }, 'connect');
  }

  async function toggleConnection() {
    const disconnecting = connection.isConnected || undoOwed.value;
    if (!disconnecting) {
      await release.refresh();
      if (release.forceUpdate) return;
    }
    setErrorMessage('');
    display.showNow(disconnecting ? 'disconnecting' : 'connecting');
    if (disconnecting) {
      await disconnect();
      return;
    }
    userConnects += 1;
    try {
      await connectClicked();
    } finally {
      userConnects -= 1;
    }
  }

  async function connectClicked() {
    // The opening's reading of the machine comes first: read after the connect began, it would
    // take the connect's half-done steps for the machine's state.
    if (opening) await opening.catch(() => {});
    // A start ahead under way is waited for: the connect then only has to point the proxy at it.
    while (warmUp) await warmUp;
    if (connection.isConnecting || connection.isSwitching) return;
    // A click while the node list loads runs once the load is done.
    await servers.whenLoaded();
    while (warmUp) await warmUp;
    if (connection.isConnecting || connection.isSwitching) return;

    if (servers.configContext !== configContextKey()) {
      await refreshNodeList();
      if (servers.configContext !== configContextKey()) {
        setErrorMessage(t('errors.generateNodeConfigFailed'));
        display.showRaw();
        return;
      }
    }
    if (servers.noMembership) await refreshNodeList();

    const requirement = membershipRequirement(servers);
    if (requirement.required) {
      display.showRaw();
      let yes = false;
      try {
        yes = await askDialog(requirement.reason, {title: 'Tidemark'});
      } catch {
        // No dialog, no purchase page.
      }
      if (yes === true) await openPurchasePage();
      return;
    }

    if (!servers.canFreeSelectNode) servers.selectNode(AUTO_SELECT_NODE_ID);
    if (!servers.selectedNode) {
      display.showRaw();
      state.nodeSheetVisible = true;
      return;
    }

    // A core that listens on another port than the one now set (the setting changed while
    // it ran) is started again: the proxy must point where a core listens.
    const portMoved = connection.coreLocalPort !== null && connection.coreLocalPort !== settings.settings.localPort;
    if (!connection.isXrayRunning || portMoved ||
        !sessionContextMatches(connection.session, servers.configContext)) {
      await quickConnect(servers.selectedNode, {forceRestart: true, queue: 'connect', policyChecked: true});
      return;
    }
    await connectWithRunningCore();
  }

  async function forceDisconnect(reason) {
    heartbeat.stopHeartbeat();
    const ended = await endConnectionForced();
    if (!ended) return;
    if (!ended.cleared.success) {
      // The proxy still points at the core just stopped: that is an error with its text,
      // and the next click or the watch tries the release again.
      setErrorMessage(failureText('errors.disconnectFailed', ended.cleared.error));
      log.error('强制断开时系统代理释放失败', ended.cleared.error);
    }
    if (reason === 'traffic_exhausted') state.trafficExhaustedDialogVisible = true;
  }

  // Node list and purchase page

  let refreshing = false;

  async function refreshNodeList() {
    if (refreshing) return;
    refreshing = true;
    state.isRefreshingNodes = true;
    servers.setLoading(true);
    log.info('正在刷新节点列表...');
    try {
      const config = await loadNodeConfig(t('errors.unknown'));
      if (servers.noMembership && (connection.isConnected || connection.isXrayRunning)) {
        log.warn('刷新配置发现会员已失效，断开连接');
        await forceDisconnect('membership_expired');
      }
      if (config) {
        log.info(`已加载 ${Array.isArray(config.nodes) ? config.nodes.length : 0} 个节点`);
        if (!servers.canFreeSelectNode && servers.selectedNodeId !== null &&
            servers.selectedNodeId !== AUTO_SELECT_NODE_ID) {
          log.info('auto_only 用户，强制切回优选节点');
          servers.selectNode(AUTO_SELECT_NODE_ID);
        }
        void Promise.resolve(testAllNodeLatency()).catch(() => {});
      }
    } catch (error) {
      log.error('刷新节点失败', messageOf(error));
    } finally {
      refreshing = false;
      state.isRefreshingNodes = false;
      servers.setLoading(false);
    }
  }

  async function openPurchasePage() {
    setErrorMessage('');
    log.info('正在生成登录链接...');
    try {
      const reply = await clientApi.createWebLoginToken(PURCHASE_REDIRECT_PATH);
      const url = reply?.success === true ? reply.data?.url : null;
      if (!url) throw failure(reply?.error?.message || t('errors.generateLoginLinkFailed'));
      log.info('正在打开浏览器...');
      await openUrl(url);
      log.info('已打开浏览器，请在浏览器中完成购买');
    } catch (error) {
      setErrorMessage(apiErrorText(error, 'errors.openPurchasePageFailed'));
      log.error('打开购买页面失败', messageOf(error));
    }
  }

  // Routing card

  async function applyRoutingChange(patch, logText) {
    await settings.updateSettings({xray: {...settings.settings.xray, ...patch}});
    log.info(logText);
    if (!connection.isXrayRunning || !servers.selectedNode) return;
    const wasConnected = connection.isConnected;
    connection.setSwitching(true);
    log.info('正在应用新的分流设置...');
    try {
      await quickConnect(servers.selectedNode, {forceRestart: true, skipProxy: !wasConnected, queue: 'switch'});
    } finally {
      connection.setSwitching(false);
    }
  }

  function setProxyMode(mode) {
    if (mode === proxyMode.value || !MODE_PATCHES[mode]) return undefined;
    return applyRoutingChange({...MODE_PATCHES[mode]}, `代理模式已切换: ${mode}`);
  }

  function toggleRoutingFlag(key) {
    const value = !settings.settings.xray?.[key];
    return applyRoutingChange({[key]: value}, `分流设置已更改: ${key} = ${value}`);
  }

  // Opening and leaving the page

  let clock = null;
  let unlisteners = [];
  let mounted = false;
  let ended = false;

  const windowShown = () => page.document?.visibilityState !== 'hidden';
  function syncClock() {
    const wanted = mounted && !ended && display.shown.value === 'connected' && windowShown();
    if (wanted === (clock !== null)) return;
    if (!wanted) {
      clearInterval(clock);
      clock = null;
      return;
    }
    // The time shown again reads right at once, not at the next tick: it is read against the
    // connection's own clock, whatever time passed while it was not shown.
    clockTick.value += 1;
    clock = setInterval(() => {
      clockTick.value += 1;
    }, CLOCK_INTERVAL_MS);
  }
  watch(() => display.shown.value, syncClock);
  page.document?.addEventListener?.('visibilitychange', syncClock);

  // While Home is shown the tray says what Home's damped state says.
  const releaseTray = setTraySource(() => display.shown.value);
  // However "connected" was reached (a connect, a restore, a superseded operation that the
  // machine showed connected, a connect begun on an earlier visit of Home), once nothing runs
  // in the queue the keep-alive is armed.
  watch([() => connection.isConnected, () => connection.isQueueIdle], ([connected, idle]) => {
    if (mounted && !ended && connected && idle && !(heartbeat.isArmed() && probe.isRunning())) {
      void heartbeat.startHeartbeat();
    }
  });
  watch(() => display.shown.value, async (shown) => {
    if (shown !== 'connected') return;
    const exitIp = await getExitIp(servingPort(connection, settings));
    if (typeof exitIp === 'string' && exitIp !== '' && connection.isConnected) {
      log.info('出口 IP 自检', {exitIp});
    }
  });
  watch(() => settings.settings.language, () => {
    if (hasSession() && servers.nodes.length > 0) void refreshNodeList();
  });
  const onFocus = () => {
    if (servers.noMembership && hasSession()) void refreshNodeList();
  };
  page.addEventListener?.('focus', onFocus);

  async function listenToTray(event, handler) {
    try {
      const unlisten = await listen(event, handler);
      if (ended) unlisten?.();
      else unlisteners.push(unlisten);
    } catch (error) {
      console.error('托盘事件监听失败:', error);
    }
  }

  async function preStart(openedAtStart) {
    // Opened while the program starts, the core's start takes the start's release check.
    if (openedAtStart) await release.whenStartChecked();
    else await release.refresh();
    if (ended) return;
    if (servers.canFreeSelectNode) {
      servers.selectNode(servers.lastConnectedNodeId ?? servers.selectedNodeId ?? AUTO_SELECT_NODE_ID);
    } else {
      servers.selectNode(AUTO_SELECT_NODE_ID);
    }
    const node = servers.selectedNode ?? {id: AUTO_SELECT_NODE_ID, name: t('nodes.bestNode')};
    if (settings.settings.autoConnect === true) {
      log.info('自动连接中...', {nodeId: node.id, nodeName: node.name});
      await quickConnect(node, {queue: 'connect', policyChecked: true});
    } else {
      log.info('预热代理到就绪态...', {nodeId: node.id});
      const started = quickConnect(node, {skipProxy: true, queue: 'warm', policyChecked: true});
      warmUp = started;
      try {
        await started;
      } finally {
        if (warmUp === started) warmUp = null;
      }
    }
  }

  /** The page's opening steps, in order. */
  async function mount() {
    mounted = true;
    const openedAtStart = release.isStarting();
    if (sessionStore.get(TRIAL_DENIED_KEY) !== null) {
      sessionStore.remove(TRIAL_DENIED_KEY);
      state.trialNoticeVisible = true;
    }
    syncClock();
    void listenToTray(TRAY_TOGGLE_EVENT, () => {
      if (!isBusy.value) void toggleConnection();
    });
    void listenToTray(TRAY_NODE_SHEET_EVENT, () => {
      state.nodeSheetVisible = true;
    });

    // A connect, switch or release begun before (on an earlier visit of Home, or by the frame)
    // ends first: the restore then reads the machine as that step left it, and the start of
    // the core ahead does not cancel a connect of the user's.
    await connection.whenOperationsSettled();
    if (ended) return;
    opening = reconcile({act: false});
    try {
      await opening;
    } finally {
      opening = null;
    }
    if (ended) return;
    if (connection.isConnected && connection.isQueueIdle) void heartbeat.startHeartbeat();

    // One node-list load at start: the one the boot began is waited for, not replaced.
    await servers.whenLoaded();
    if (ended) return;
    if (servers.nodes.length === 0 && hasSession()) await refreshNodeList();
    if (ended) return;
    if (servers.selectedNodeId === null && hasSession()) servers.selectNode(AUTO_SELECT_NODE_ID);
    if (!connection.isXrayRunning && hasSession() && servers.nodes.length > 0 &&
        !membershipRequirement(servers).required) {
      await preStart(openedAtStart);
    }
  }

  /** Leaves the core, the proxy and the connection as they are; stops what the page runs. */
  function unmount() {
    ended = true;
    page.removeEventListener?.('focus', onFocus);
    page.document?.removeEventListener?.('visibilitychange', syncClock);
    syncClock();
    display.cancelPending();
    releaseTray();
    for (const unlisten of unlisteners) unlisten?.();
    unlisteners = [];
    heartbeat.dispose();
  }

  return {
    state,
    clockTick,
    display,
    displayState: display.shown,
    isBusy,
    killSwitchLeftOn,
    proxyMode,
    showKillSwitchConflict,
    lanShareText,
    membershipRequirement: () => membershipRequirement(servers),
    undoOwed,
    /** The node sheet's failure text on Home's error line. */
    showError: setErrorMessage,
    /** While Home is shown: the heartbeat, the tunnel probe and the watchdog are armed. */
    keepAliveArmed: () => ({heartbeat: heartbeat.isArmed(), probe: probe.isRunning(), watchdog: watchdog.isRunning()}),
    heartbeat,
    probe,
    watchdog,
    quickConnect,
    toggleConnection,
    forceDisconnect,
    refreshNodeList,
    openPurchasePage,
    setProxyMode,
    toggleRoutingFlag,
    applyRoutingChange,
    mount,
    unmount,
    isMounted: () => mounted && !ended,
  };
}
