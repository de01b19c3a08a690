// The texts of the tray menu. The tray says what the window says, whatever page is shown: its
// status line and its toggle follow the shown connection, the error included.

import {i18n} from '../i18n/index.js';
import {isAutoSelectNode, nodeDisplayName} from '../stores/servers.js';

const t = (key) => i18n.global.t(key);
const TRANSITIONAL = new Set(['connecting', 'disconnecting', 'starting']);

const STATUS_LINE_KEYS = {
  connecting: 'home.connecting',
  disconnecting: 'home.disconnecting',
  starting: 'home.starting',
};

/** The state the connection store describes, first match wins. */
export function rawDisplayStateOf(connection) {
  if (connection.isConnected) return 'connected';
  if (connection.isDisconnecting) return 'disconnecting';
  if (connection.isConnecting) return 'connecting';
  if (connection.status === 'error') return 'error';
  if (connection.isXrayRunning) return 'proxyReady';
  if (connection.isXrayStarting) return 'starting';
  return 'disconnected';
}

/**
 * The five texts of the tray menu for the shown state and the selected node. `disconnects`:
 * the window's button disconnects (also when a release or the kill switch is still owed), and
 * the tray's toggle says the same.
 */
export function trayTexts(displayState, selectedNode, disconnects = displayState === 'connected') {
  let status;
  if (displayState === 'connected') {
    const label = !selectedNode ? '' :
        isAutoSelectNode(selectedNode) ? t('nodes.bestNode') :
                                         nodeDisplayName(selectedNode);
    status = `● ${t('tray.connected')}${label ? ` · ${label}` : ''}`;
  } else if (TRANSITIONAL.has(displayState)) {
    status = `… ${t(STATUS_LINE_KEYS[displayState])}`;
  } else if (displayState === 'error') {
    status = `⚠ ${t('home.error')}`;
  } else {
    status = `○ ${t('tray.disconnected')}`;
  }
  return {
    status,
    toggle: t(disconnects ? 'tray.disconnect' : 'tray.connect'),
    nodes: t('tray.selectNode'),
    show: t('tray.showWindow'),
    quit: t('tray.quit'),
  };
}
