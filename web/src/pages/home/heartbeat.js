// The heartbeat of a live connection: a crashed core is restarted, the traffic since the last
// report goes to the service, and the service's orders in the reply are carried out.

import {clientApi} from '../../api/groups.js';
import {checkXrayHealth, getVersion, getXrayStats, removeAndAddOutbounds} from '../../bridge/index.js';
import {every} from '../../connect/keepAliveClock.js';
import {runCrashPath} from '../../connect/machineWatch.js';
import {sessionContextMatches} from '../../stores/connection.js';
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
  let stopBeat = null;
  let inFlight = null;
  // Raised by every stop. A start still sending its first beat sets up no timers once a stop
  // came after it, and it holds back only a start of its own generation: a disconnect and a
  // connect during its first beat get a keep-alive of their own.
  let generation = 0;
  let startingGeneration = null;
  let disposed = false;

  function stopHeartbeat() {
    generation += 1;
    options.stopTunnelProbe?.();
    stopBeat?.();
    stopBeat = null;
  }

  async function startHeartbeat() {
    if (disposed || startingGeneration === generation) return;
    if (stopBeat !== null) {
      // A connection made again while the beat timer ran: its probe may have stopped itself
      // during the transition, and a connected status is never left without one.
      options.startTunnelProbe?.();
      return;
    }
    const mine = generation;
    startingGeneration = mine;
    try {
      // A beat of an earlier connection still out ends first (it drops its reply), so the
      // first beat of this one goes out now and not a period later.
      if (inFlight !== null) await inFlight;
      if (mine === generation) await sendHeartbeat();
    } finally {
      if (startingGeneration === mine) startingGeneration = null;
    }
    if (disposed || mine !== generation || stopBeat !== null) return;
    options.startTunnelProbe?.();
    stopBeat = every(HEARTBEAT_INTERVAL_MS, () => {
      if (!connection.isConnected)
        stopHeartbeat();
      else
        void sendHeartbeat();
    });
  }

  /** The beat timer runs, or a start is sending its first beat. */
  function isArmed() { return stopBeat !== null || startingGeneration === generation; }

  function resetTrafficStats() { connection.resetTrafficBaseline(); }

  // Answers false when the beat must end here. A crash found here runs the crash path the
  // machine watch runs when the native side reports the core's end (one path, whoever finds it).
  async function crashHandled(beatCurrent) {
    await runCrashPath();
    if (!beatCurrent()) {
      if (!connection.isConnected) stopHeartbeat();
      return false;
    }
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

  function sendHeartbeat() {
    if (inFlight !== null || !connection.isConnected) return Promise.resolve();
    inFlight = beat().finally(() => {
      inFlight = null;
    });
    return inFlight;
  }

  async function beat() {
    const version = connection.sessionVersion;
    const beatCurrent = () => connection.sessionVersion === version && connection.isConnected;
    try {
      // The beat's native calls go out together: one wake-up of both processes instead of
      // three in a row. Their answers are still taken in the beat's order: the crash check
      // first, and the counters only of a core that did not crash.
      const checksCrash = connection.isXrayRunning;
      const [health, totals, clientVersion] = await Promise.all([
        checksCrash ? checkXrayHealth(true) : null,
        getXrayStats(),
        getVersion(),
      ]);
      if (!beatCurrent()) return;
      let traffic;
      if (health === 'crashed') {
        if (!(await crashHandled(beatCurrent))) return;
        // The counters were read from the core that crashed; the restarted one counts from
        // zero, and the next beat reports it from its start.
        traffic = connection.takeTrafficDelta(null);
      } else {
        traffic = connection.takeTrafficDelta(totals);
      }

      const reply = await clientApi.heartbeat(heartbeatRequest(options, clientVersion, traffic));
      if (!beatCurrent()) return;
      await handleReply(reply, version);
    } catch (error) {
      // The traffic of this beat is not sent again: the baseline has moved on.
      if (beatCurrent()) log.error('心跳失败', messageOf(error));
    }
  }

  // The relay members of the running session after a delta, or the reason it cannot be patched.
  function patchSession(session, add, remove) {
    const running = listOf(session.relays);
    const isRunning = (id) => running.some((relay) => sameNodeId(relay.id, id));
    const removeIds = remove.filter(isRunning);
    const isRemoved = (id) => removeIds.some((removed) => sameNodeId(removed, id));
    // A relay both removed and added is replaced: it goes, and comes back with its new address.
    const addable = (relay) => !isRunning(relay?.id) || isRemoved(relay?.id);
    const remaining = running.filter((relay) => !isRemoved(relay.id));
    if (remaining.length === 0 && !add.some(addable) && removeIds.length > 0) {
      removeIds.pop();
      log.warn('成员归零保护：保留最后一个入口不删');
    }
    const kept = running.filter((relay) => !isRemoved(relay.id));
    const added = add.filter(addable);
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

  return {startHeartbeat, stopHeartbeat, sendHeartbeat, applyRelayDelta, resetTrafficStats, dispose, isArmed};
}
