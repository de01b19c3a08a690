// The node sheet's list (groups by continent, search, latencies) and the selection, which
// switches the running core to the chosen node at once.

import {setProxy} from '../../bridge/index.js';
import {collatorFor} from '../../i18n/formatting.js';
import {bringUpNode, contextGuard, PROXY_HOST, releaseProxyOfGoneCore, settleFailedBringUp, settleTransitionalStatus, STALE} from '../../connect/coreSwitch.js';
import {applyKillSwitchIfEnabled, sessionContextMatches, useConnectionStore} from '../../stores/connection.js';
import {useDebugStore} from '../../stores/debug.js';
import {configContextKey, continentOf, continentOrder, isAutoSelectNode, nodeDisplayName, nodeFlagCode, useServersStore, validLatency,} from '../../stores/servers.js';
import {useSettingsStore} from '../../stores/settings.js';
import {sameNodeId} from '../../utils/nodeIds.js';

import {rowsInView} from '../shared/windowedRows.js';

export const CONTINENT_KEYS = Object.freeze({
  AS: 'nodes.continentAsia',
  AM: 'nodes.continentAmericas',
  EU: 'nodes.continentEurope',
  AF: 'nodes.continentAfrica',
  OC: 'nodes.continentOceania',
  OTHER: 'nodes.continentOther',
});

const lower = (value) => String(value ?? '').toLowerCase();

/** The latency column of an online node: its text and its colour. */
export function latencyView(node, relayMode) {
  const latency = validLatency(node, relayMode);
  if (latency !== undefined) {
    const tone = latency < 100 ? 'success' : latency < 250 ? 'warning' : 'danger';
    return {text: `${Math.round(latency)}ms`, tone};
  }
  if (node?.latency === -1) return {text: '✕', tone: 'danger'};
  return {text: '—', tone: 'dim'};
}

/** The groups the sheet lists for `query`, in the order of the user's own continent. */
export function buildNodeGroups(nodes, query, countryCode, t, locale) {
  const needle = lower(query).trim();
  const matches = (node) => needle === '' ||
      [node.name, node.country, node.city].some((field) => lower(field).includes(needle));
  const byContinent = new Map();
  for (const node of nodes) {
    if (!matches(node)) continue;
    const flagCode = nodeFlagCode(node);
    const entry = {
      node,
      flagCode,
      label: nodeDisplayName(node) || t('errors.other'),
      order: node.sortOrder ?? 0,
      name: node.name ?? '',
      codeRank: 0
    };
    const continent = continentOf(flagCode);
    if (!byContinent.has(continent)) byContinent.set(continent, []);
    byContinent.get(continent).push(entry);
  }
  const collator = collatorFor(locale);
  // The flag codes are few: each is ranked once in locale order, so sorting thousands of nodes
  // asks the collator only about names that tie on code and order.
  const codes =
      [...new Set([...byContinent.values()].flat().map((entry) => entry.flagCode ?? 'zz'))];
  codes.sort(collator.compare);
  const rank = new Map(codes.map((code, at) => [code, at]));
  const groups = [];
  for (const code of continentOrder(countryCode)) {
    const entries = byContinent.get(code);
    if (!entries) continue;
    for (const entry of entries) entry.codeRank = rank.get(entry.flagCode ?? 'zz');
    entries.sort(
        (a, b) => a.codeRank - b.codeRank || a.order - b.order || collator.compare(a.name, b.name));
    const counts = new Map();
    for (const entry of entries) counts.set(entry.label, (counts.get(entry.label) ?? 0) + 1);
    for (const entry of entries) {
      if (counts.get(entry.label) > 1 && entry.node.name) entry.label = entry.node.name;
    }
    groups.push({code, label: t(CONTINENT_KEYS[code]), nodes: entries});
  }
  return groups;
}

// The sheet draws only the rows of node buttons in view, each group keeping its full height;
// these are the sizes it draws them at (Tailwind h-16 buttons, gap-2 between rows, h-7
// headers, gap-3 between the groups).
export const SHEET_LAYOUT = Object.freeze({
  columns: 3,
  rowHeight: 64,
  rowGap: 8,
  headerHeight: 28,
  groupGap: 12,
  // Rows drawn beyond the view on either side, and the view assumed before it is measured.
  overscanRows: 4,
  defaultViewHeight: 900,
});

/**
 * For each group, the rows of buttons to draw for a view of `viewHeight` pixels scrolled to
 * `viewTop` (both measured from the top of the first group): {first, last, height} with the
 * row range [first, last) and the height of the group's button area.
 */
export function visibleRows(groups, viewTop, viewHeight, layout = SHEET_LAYOUT) {
  let groupTop = 0;
  return groups.map((group) => {
    const bodyTop = groupTop + layout.headerHeight;
    const rows = rowsInView(group.nodes.length, bodyTop, viewTop, viewHeight, layout);
    groupTop = bodyTop + rows.height + layout.groupGap;
    return rows;
  });
}

/**
 * The selection of a node in the sheet. `sheet` gives `close`, `select` (the "select" event),
 * `openUpgradeDialog` and `showError` (the failure's text, shown on Home).
 */
export function createNodeSelection(sheet) {
  const connection = useConnectionStore();
  const servers = useServersStore();
  const settings = useSettingsStore();
  const log = useDebugStore();
  const killSwitchStores = () =>
      ({serversStore: servers, settingsStore: settings, debugStore: log, t: sheet.t});

  function isAlreadyRunning(node) {
    const running = connection.session?.node;
    return sameNodeId(connection.activeNodeId, node.id) && connection.isXrayRunning &&
        sessionContextMatches(connection.session, configContextKey()) &&
        running?.serverIp === node.serverIp && running?.serverPort === node.serverPort;
  }

  function applyNodeSelection(node) {
    const nodeId = node.id;
    // Made while a connect is under way, the choice runs after it instead of cancelling it.
    return connection.runSwitchOperation(async (isCurrent) => {
      try {
        await selectNow(isCurrent);
      } finally {
        if (!isCurrent()) await settleTransitionalStatus();
      }
    });

    async function selectNow(isCurrent) {
      if (!isAutoSelectNode(node) && !servers.canFreeSelectNode) {
        sheet.openUpgradeDialog();
        return;
      }
      if (isAlreadyRunning(node)) {
        sheet.close();
        return;
      }
      log.info(`选择节点: ${node.name ?? ''}`, {nodeId, nodeCode: node.code});
      const current = contextGuard(isCurrent);
      if (!current()) return;
      connection.setSwitching(true);
      const progress = {};
      const selectedBefore = servers.selectedNodeId;
      let failed = false;
      try {
        const outcome = await bringUpNode(nodeId, {current, progress});
        if (outcome === STALE) return;
        if (outcome.hot) {
          await applyKillSwitchIfEnabled(killSwitchStores());
        } else if (connection.isConnected) {
          log.debug('重新设置系统代理...');
          const proxied = await setProxy(PROXY_HOST, outcome.localPort);
          if (!current()) return;
          if (proxied.success) {
            connection.setProxyReleaseOwed(false);
            connection.setProxyPort(outcome.localPort);
            connection.setConnected(outcome.session.node?.id ?? outcome.runNode.id);
            log.info('系统代理已更新');
            await applyKillSwitchIfEnabled(killSwitchStores());
          } else {
            log.warn('系统代理设置失败，但 xray 已运行');
            // The proxy still points where the old core listened: it is released, so that
            // "disconnected" is what the machine does.
            const released = await releaseProxyOfGoneCore();
            connection.setDisconnected();
            if (!released.ok) {
              connection.setError();
              sheet.showError?.(released.error);
            }
          }
        }
      } catch (error) {
        if (!current()) return;
        failed = true;
        const text = error?.message ?? String(error);
        log.error('节点选择失败', text);
        // A choice that could not be brought up is not the selected node.
        servers.selectNode(selectedBefore);
        const releaseError = await settleFailedBringUp(progress);
        sheet.showError?.(releaseError ? `${text} ${releaseError}` : text);
      } finally {
        connection.setSwitching(false);
      }
      if (!failed) sheet.select(node);
      sheet.close();
    }
  }

  return {applyNodeSelection, isAlreadyRunning};
}
