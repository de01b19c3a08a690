// What the settings page does: the local port, LAN sharing and the kill switch, each carried
// out on a running core at once; the language menu's languages; the membership and support
// pages; the sign-out. The page makes one flow when it is shown and ends it when it is left.
//
// A change that restarts the core or touches the proxy or the kill switch waits in the
// connection store's queue behind whatever runs there and cancels nothing, so a port change
// and a sharing change made in quick succession restart the core one after the other.

import {reactive} from 'vue';

import {api} from '../../api/client.js';
import {askDialog, getPlatform, getVersion, getXrayStats, messageDialog, openUrl, setProxy, startXray, stopXray,} from '../../bridge/index.js';
import {WEBSITE_ROOT} from '../../config/site.js';
import {PROXY_HOST, releaseProxyOfGoneCore} from '../../connect/coreSwitch.js';
import {apiPortFor, firstTakenPort, planFor} from '../../connect/portPlan.js';
import {i18n} from '../../i18n/index.js';
import {activateKillSwitch, deactivateKillSwitch, useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {useServersStore} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {useUserStore} from '../../stores/user.js';
import {openMembershipPage} from '../shared/membershipPage.js';
import {openSignedInWebPage} from '../shared/pageSupport.js';

import {generateLanPassword} from './display.js';

export const DIALOG_TITLE = 'Tidemark';
export const MIN_LOCAL_PORT = 1024;
export const MAX_LOCAL_PORT = 65535;
export const COPIED_SHOWN_MS = 1_500;
export const SUPPORT_PATH = '/dashboard';

const t = (key, values) => i18n.global.t(key, values ?? {});
const hasValue = (value) => value !== undefined && value !== null && value !== '';
const messageOf = (error) => error?.message ?? String(error);

/** Shows a message dialog of the page without waiting for it to be closed. */
export function showMessage(message, kind = 'error') {
  messageDialog(message, {title: DIALOG_TITLE, kind}).catch((error) => {
    console.error('[settings] 提示框显示失败:', error);
  });
}

/** The port the field's text names (its leading digits), or null when it names none in range. */
export function parsePortText(text) {
  const port = Number.parseInt(String(text ?? '').trim(), 10);
  if (!Number.isInteger(port) || port < MIN_LOCAL_PORT || port > MAX_LOCAL_PORT) return null;
  return port;
}

export function createSettingsFlow({router, page = globalThis} = {}) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const settings = useSettingsStore();
  const user = useUserStore();
  const log = useDebugStore();
  const killSwitchStores = {serversStore: servers, settingsStore: settings, debugStore: log, t};

  const state = reactive({
    version: '...',
    platform: '',
    supportedLanguages: null,
    portText: String(settings.settings.localPort),
    portApplying: false,
    portError: '',
    killSwitchBusy: false,
    sharingApplying: false,
    sharingError: '',
    passwordShown: false,
    passwordCopied: false,
  });
  let copiedTimer = null;
  let ended = false;

  /**
   * Runs `body` in the queue. A body that a connect, disconnect or sign-out overtook before its
   * turn still runs, with `isCurrent` false from the start: it saves the setting, which the next
   * connect uses, and leaves the core, the proxy and the kill switch to the step that overtook it.
   */
  async function queued(body) {
    let called = false;
    const answer = await connection.enqueueSessionOperation((isCurrent) => {
      called = true;
      return body(isCurrent);
    });
    return called ? answer : body(() => false);
  }

  // The running core's ports are freed by its restart.
  const ownPorts = () =>
      (connection.isXrayRunning ?
           (planFor(servers, settings.settings, settings.settings.localPort)?.ports ?? []) :
           []);
  const coreRestarts = (isCurrent) =>
      isCurrent() && connection.isXrayRunning && hasValue(connection.activeNodeId);

  /**
   * Starts the running core again with the settings of the moment. A core that cannot be started
   * again ends the connection; with `moveProxy` the system proxy follows to the new port.
   */
  async function restartCore(isCurrent, steps) {
    // Connected, or in error after a release that failed: the system proxy may point at this core.
    const proxyMayPointHere = connection.isConnected || connection.status === 'error';
    await restartCoreSteps(isCurrent, steps);
    // A connection that did not survive the restart must not leave the machine's traffic on
    // the port of the core that went down.
    if (proxyMayPointHere && !connection.isConnected) {
      const released = await releaseProxyOfGoneCore();
      if (!released.ok) connection.setError();
    }
  }

  async function restartCoreSteps(isCurrent, {moveProxy, startedLine, failedLine}) {
    const wasConnected = connection.isConnected;
    const nodeId = connection.activeNodeId;
    const port = settings.settings.localPort;

    // The bytes since the last heartbeat go with the old core otherwise.
    if (wasConnected) {
      connection.keepTrafficOfStoppingCore(await getXrayStats());
      if (!isCurrent()) return;
    }
    await stopXray();
    if (!isCurrent()) {
      // Overtaken: the core is down, and the state says so for the step that overtook us.
      connection.setXrayStopped();
      return;
    }
    const apiPort = await apiPortFor(servers, settings.settings, port);
    const config = servers.getNodeConfig(nodeId, port, apiPort);
    if (!config) {
      log.error('无法获取节点配置');
      connection.setXrayStopped();
      connection.setDisconnected();
      return;
    }
    connection.setXrayStarting();
    const started = await startXray(config, port);
    if (!started.success) {
      log.error(failedLine, started.error);
      connection.setXrayStopped();
      connection.setDisconnected();
      return;
    }
    if (!isCurrent()) {
      await stopXray();
      connection.setXrayStopped();
      return;
    }
    connection.setXrayRunning(nodeId);
    connection.setCoreLocalPort(port);
    log.info(startedLine(port));
    if (!wasConnected) return;
    if (!moveProxy) {
      connection.setConnected(nodeId);
      return;
    }
    const proxied = await setProxy(PROXY_HOST, port);
    if (proxied.success) {
      connection.setProxyPort(port);
      connection.setConnected(nodeId);
      log.info('系统代理已更新');
    } else {
      log.warn('系统代理更新失败', proxied.error);
      connection.setDisconnected();
    }
  }

  // Local port

  async function applyLocalPort(port, isCurrent) {
    const plan = planFor(servers, settings.settings, port);
    if (plan === null) {
      state.portError = t('settings.invalidPort');
      state.portText = String(settings.settings.localPort);
      return;
    }
    const taken = await firstTakenPort(plan.ports, ownPorts());
    if (taken !== null) {
      state.portError = t('settings.portOccupied', {port: taken});
      state.portText = String(settings.settings.localPort);
      log.warn(`端口 ${taken} 被占用`);
      return;
    }
    await settings.updateSettings({localPort: port});
    state.portText = String(port);
    log.info(`端口已更改为 ${port}`);
    if (!coreRestarts(isCurrent)) return;
    log.info('正在应用新端口配置...');
    await restartCore(isCurrent, {
      moveProxy: true,
      startedLine: (started) => `xray 已使用新端口 ${started} 重新启动`,
      failedLine: '重新启动 xray 失败',
    });
  }

  async function changeLocalPort(text = state.portText) {
    state.portError = '';
    const port = parsePortText(text);
    if (port === null) {
      state.portError = t('settings.invalidPort');
      return;
    }
    if (port === settings.settings.localPort) {
      state.portText = String(port);
      return;
    }
    state.portApplying = true;
    try {
      await queued((isCurrent) => applyLocalPort(port, isCurrent));
    } catch (error) {
      log.error('更改端口失败', messageOf(error));
      state.portError = t('settings.portChangeFailed');
    } finally {
      state.portApplying = false;
    }
  }

  // LAN sharing

  async function applyLanShare(change, isCurrent) {
    const lanShare = {...settings.settings.lanShare, ...change};
    if (lanShare.enabled === true && String(lanShare.password ?? '').trim() === '') {
      lanShare.password = generateLanPassword(page.crypto);
    }
    // Sharing takes the three ports above the local port: near 65535 there are none.
    const plan = planFor(servers, {...settings.settings, lanShare}, settings.settings.localPort);
    if (plan === null) {
      state.sharingError = t('settings.invalidPort');
      return;
    }
    const restarts = coreRestarts(isCurrent);
    if (restarts) {
      const taken = await firstTakenPort(plan.ports, ownPorts());
      if (taken !== null) {
        state.sharingError = t('settings.portOccupied', {port: taken});
        log.warn(`端口 ${taken} 被占用`);
        return;
      }
    }
    await settings.updateSettings({lanShare});
    log.info(`局域网共享设置已更新: enabled=${lanShare.enabled} bind=${lanShare.bindAddress}`);
    if (!restarts) return;
    await restartCore(isCurrent, {
      moveProxy: false,
      startedLine: () => '局域网共享设置已应用',
      failedLine: '重启 xray 失败',
    });
  }

  async function updateLanShare(change) {
    state.sharingError = '';
    state.sharingApplying = true;
    try {
      await queued((isCurrent) => applyLanShare(change, isCurrent));
    } catch (error) {
      log.error('应用局域网共享设置失败', messageOf(error));
    } finally {
      state.sharingApplying = false;
    }
  }

  async function copyLanPassword() {
    const password = settings.settings.lanShare?.password ?? '';
    if (password === '') return;
    let copied = false;
    try {
      await page.navigator.clipboard.writeText(password);
      copied = true;
    } catch {
      copied = copyThroughTextArea(password);
    }
    if (!copied || ended) return;
    state.passwordCopied = true;
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => {
      state.passwordCopied = false;
    }, COPIED_SHOWN_MS);
  }

  function copyThroughTextArea(text) {
    const document = page.document;
    try {
      const area = document.createElement('textarea');
      area.value = text;
      area.setAttribute('readonly', '');
      Object.assign(area.style, {position: 'fixed', top: '0', left: '0', opacity: '0'});
      document.body.appendChild(area);
      area.select();
      const done = document.execCommand('copy') === true;
      document.body.removeChild(area);
      return done;
    } catch {
      return false;
    }
  }

  // Kill switch

  async function applyKillSwitch(enabled, isCurrent) {
    const live = isCurrent();
    if (enabled && live && connection.isConnected) {
      const result = await activateKillSwitch(killSwitchStores);
      if (!result.ok) return {failed: result.error || t('errors.ksActivateFailed')};
    }
    // Rules left by a failed disconnect still block while nothing is connected: "off" removes
    // them as well.
    if (!enabled && live && (connection.isConnected || connection.killSwitchActive)) {
      const result = await deactivateKillSwitch(log);
      // The rules may still be in place: the switch stays on, so it does not claim otherwise.
      if (!result.ok) return {failed: result.error || t('errors.ksDeactivateFailed')};
    }
    await settings.updateSettings({killSwitch: enabled});
    return {failed: null};
  }

  async function toggleKillSwitch() {
    if (state.killSwitchBusy) return;
    const enabled = settings.settings.killSwitch !== true;
    state.killSwitchBusy = true;
    try {
      const {failed} = await queued((isCurrent) => applyKillSwitch(enabled, isCurrent));
      if (failed) showMessage(failed);
    } finally {
      state.killSwitchBusy = false;
    }
  }

  // Showing the page

  async function loadSupportedLanguages() {
    try {
      const reply = await api.get('/settings/languages');
      if (ended || reply?.success !== true || !Array.isArray(reply.data)) return;
      const codes = reply.data.map((entry) => (typeof entry === 'string' ? entry : entry?.code))
                        .filter((code) => typeof code === 'string' && code !== '');
      state.supportedLanguages = new Set(codes);
    } catch {
      // Every language stays on offer.
    }
  }

  async function shown() {
    state.version = await getVersion();
    state.platform = await getPlatform();
    if (settings.effectiveCountryCode === null) await settings.initCountrySettings();
    void loadSupportedLanguages();
  }

  function languageChanged() { servers.loadNodeConfig(t('errors.unknown')).catch(() => {}); }

  // Account

  async function openSupportPage() {
    log.info('正在打开在线客服...');
    try {
      await openSignedInWebPage(SUPPORT_PATH);
    } catch (error) {
      log.error('打开在线客服失败', messageOf(error));
      openUrl(WEBSITE_ROOT).catch(() => {});
    }
  }

  async function confirmLogout() {
    let yes = false;
    try {
      yes = await askDialog(t('settings.logoutConfirm'), {title: DIALOG_TITLE, kind: 'warning'});
    } catch (error) {
      console.error('[settings] 确认框显示失败:', error);
    }
    if (yes !== true) return;
    await user.logout();
    if (router?.currentRoute?.value?.name !== 'login') await router?.replace('/login');
  }

  function end() {
    ended = true;
    clearTimeout(copiedTimer);
  }

  return {
    state,
    shown,
    languageChanged,
    loadSupportedLanguages,
    changeLocalPort,
    updateLanShare,
    copyLanPassword,
    toggleKillSwitch,
    openMembershipPage: () => openMembershipPage({debug: log}),
    openSupportPage,
    confirmLogout,
    end,
  };
}
