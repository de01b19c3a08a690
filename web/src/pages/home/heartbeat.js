// The heartbeat of a live connection: a crashed core is restarted, the traffic since the last
// report goes to the service, and the service's orders in the reply are carried out.

import {clientApi} from '../../api/groups.js';
import {checkXrayHealth, clearProxy, getVersion, getXrayStats, removeAndAddOutbounds, restartXrayProcess,} from '../../bridge/index.js';
import {sessionContextMatches} from '../../stores/connection.js';
import {useReleaseStore} from '../../stores/release.js';
import {relayMemberOutbounds} from '../../stores/servers.js';
import {sameNodeId} from '../../utils/nodeIds.js';

export const HEARTBEAT_INTERVAL_MS = 60_000;

const messageOf = (error) => error?.message ?? String(error);
const listOf = (value) => (Array.isArray(value) ? value : []);
const copy = (value) => JSON.parse(JSON.stringify(value));

/** The request body, keys in the service's order; the relay ids only in relay mode. */
export function heartbeatRequest({userStore, connectionStore, settingsStore}, version, traffic) {
  const relays = listOf(connectionStore.session?.relays);
  const body = {
    device_id: userStore.deviceId ?? null,
    connected_node_id: connectionStore.connectedNodeId ?? null,
  };
  if (relays.length > 0) body.active_relay_ids = relays.map((relay) => relay.id);
  body.client_version = version;
  body.upload = traffic.upload;
  body.download = traffic.download;
  body.lang = settingsStore.settings.language;
  return body;
}

/**
 * The keep-alive's beat. The traffic baseline is the connection store's: it belongs to the
 * core start, so a Home page shown again neither reports bytes twice nor loses any.
 */
export function useHeartbeat(options) {
  const {connectionStore: connection, serversStore: servers, userStore: user, debugStore: log} =
      options;
  const release = useReleaseStore();
  let beatTimer = null;
  let startsUnderWay = 0;
  let inFlight = false;
  // Raised by every stop, so that a start still sending its first beat sets up no timers, and
  // by `dispose`, after which nothing starts again.
  let generation = 0;
  let disposed = false;

  function stopHeartbeat() {
    generation += 1;
    options.stopTunnelProbe?.();
    if (beatTimer !== null) clearInterval(beatTimer);
    beatTimer = null;
  }

  async function startHeartbeat() {
    if (disposed || beatTimer !== null || startsUnderWay > 0) return;
    const mine = generation;
    startsUnderWay += 1;
    try {
      await sendHeartbeat();
    } finally {
      startsUnderWay -= 1;
    }
    if (disposed || mine !== generation || beatTimer !== null) return;
    options.startTunnelProbe?.();
    beatTimer = setInterval(() => {
      if (!connection.isConnected)
        stopHeartbeat();
      else
        void sendHeartbeat();
    }, HEARTBEAT_INTERVAL_MS);
  }

  function resetTrafficStats() { connection.resetTrafficBaseline(); }

  // Answers false when the beat must end here.
  async function checkCrash(beatCurrent) {
    if (!connection.isXrayRunning) return true;
    const health = await checkXrayHealth(true);
    if (!beatCurrent()) return false;
    if (health !== 'crashed') return true;

    await release.refresh();
    if (!beatCurrent()) return false;
    if (release.forceUpdate) {
      await options.onForceDisconnect?.('update_required');
      return false;
    }
    log.warn('检测到 xray 崩溃，尝试重启...');
    const outcome = await connection.enqueueSessionOperation(async (isCurrent) => {
      if (!isCurrent() || !beatCurrent()) return null;
      const restarted = await restartXrayProcess();
      let cleared = null;
      if (isCurrent() && beatCurrent() && !restarted.success) cleared = await clearProxy();
      return {restarted, cleared};
    });
    if (!beatCurrent() || !outcome) return false;

    if (!outcome.restarted.success) {
      log.error('xray 重启失败，断开连接', outcome.restarted.error);
      stopHeartbeat();
      connection.setXrayStopped();
      connection.setDisconnected();
      // A proxy left pointing at the dead core breaks every connection of the machine: that is
      // an error, not "disconnected". A kill switch still on reads as an error through the store.
      if (outcome.cleared?.success !== true) connection.setError();
      return false;
    }
    resetTrafficStats();
    return true;
  }

  async function handleReply(reply, version) {
    if (reply?.success !== true || !reply.data) return;
    const data = reply.data;
    user.setMembership({
      ...(user.membership ?? {}),
      traffic_used: data.traffic_used,
      traffic_limit: data.traffic_limit,
    });
    if (data.force_disconnect === true) {
      await options.onForceDisconnect?.(data.disconnect_reason);
      return;
    }
    if (data.relay_delta) await applyRelayDelta(data.relay_delta, version);
    if (data.config_updated === true && connection.isConnected) await options.onConfigUpdated?.();
    if (data.announcement) options.onAnnouncement?.(data.announcement);
  }

  async function sendHeartbeat() {
    if (inFlight || !connection.isConnected) return;
    inFlight = true;
    const version = connection.sessionVersion;
    const beatCurrent = () => connection.sessionVersion === version && connection.isConnected;
    try {
      if (!(await checkCrash(beatCurrent))) return;

      const totals = await getXrayStats();
      if (!beatCurrent()) return;
      const traffic = connection.takeTrafficDelta(totals);

      const clientVersion = await getVersion();
      if (!beatCurrent()) return;

      const reply = await clientApi.heartbeat(heartbeatRequest(options, clientVersion, traffic));
      if (!beatCurrent()) return;
      await handleReply(reply, version);
    } catch (error) {
      // The traffic of this beat is not sent again: the baseline has moved on.
      if (beatCurrent()) log.error('心跳失败', messageOf(error));
    } finally {
      inFlight = false;
    }
  }

  // The relay members of the running session after a delta, or the reason it cannot be patched.
  function patchSession(session, add, remove) {
    const running = listOf(session.relays);
    const isRunning = (id) => running.some((relay) => sameNodeId(relay.id, id));
    const removeIds = remove.filter(isRunning);
    const remaining = running.filter((relay) => !removeIds.some((id) => sameNodeId(id, relay.id)));
    if (remaining.length === 0 && add.length === 0 && removeIds.length > 0) {
      removeIds.pop();
      log.warn('成员归零保护：保留最后一个入口不删');
    }
    const kept = running.filter((relay) => !removeIds.some((id) => sameNodeId(id, relay.id)));
    const added = add.filter((relay) => !isRunning(relay?.id));
    const relays = [...kept, ...added];

    const removeTags = removeIds.flatMap((id) => [`proxy-${id}`, `relay-${id}`]);
    const addOutbounds =
        added.flatMap((relay) => relayMemberOutbounds(relay, session.node, session.sample, session.user));
    let youtube = null;
    const newFirst = relays[0];
    if (session.youtube && newFirst && !sameNodeId(newFirst.id, running[0]?.id)) {
      youtube = copy(session.youtube);
      youtube.streamSettings = youtube.streamSettings ?? {};
      youtube.streamSettings.sockopt = youtube.streamSettings.sockopt ?? {};
      youtube.streamSettings.sockopt.dialerProxy = `relay-${newFirst.id}`;
      removeTags.push('youtube-out');
      addOutbounds.push(youtube);
    }
    return {relays, removeTags, addOutbounds, youtube, removedCount: removeIds.length};
  }

  async function applyRelayDelta(delta, version = connection.sessionVersion) {
    if (!delta) return;
    const add = listOf(delta.add);
    const remove = listOf(delta.remove);
    if (add.length === 0 && remove.length === 0) return;

    let rebuild = false;
    await connection.enqueueSessionOperation(async (isCurrent) => {
      const stillCurrent = () =>
          isCurrent() && version === connection.sessionVersion && connection.isConnected;
      if (!stillCurrent()) return;
      const session = connection.session;
      if (listOf(session?.relays).length === 0) return;
      if (!session.sample || !session.user || !session.node) {
        rebuild = true;
        return;
      }
      const patch = patchSession(session, add, remove);
      const applied = await removeAndAddOutbounds(patch.removeTags, patch.addOutbounds);
      if (!isCurrent() || version !== connection.sessionVersion) return;
      if (!applied.success) {
        log.warn('成员增量 API 失败，降级重建配置并重启 xray', applied.error);
        rebuild = true;
        return;
      }
      connection.setSession({
        ...session,
        relays: patch.relays,
        ...(patch.youtube ? {youtube: patch.youtube} : {}),
      });
      log.info(`成员增量已应用（+${add.length} / -${patch.removedCount}）`);
      await options.onRelayMembersChanged?.();
    });

    if (!rebuild || version !== connection.sessionVersion) return;
    await options.onConfigUpdated?.();
    if (version === connection.sessionVersion && connection.isConnected &&
        sessionContextMatches(connection.session, servers.configContext)) {
      await options.onRebuildRestart?.();
    }
  }

  /** Stops the timers for good: the page is gone. */
  function dispose() {
    disposed = true;
    stopHeartbeat();
  }

  return {startHeartbeat, stopHeartbeat, sendHeartbeat, applyRelayDelta, resetTrafficStats, dispose};
}
