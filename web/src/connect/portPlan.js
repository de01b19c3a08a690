// The ports a core start needs, as one plan: the local port, the template's other local
// inbounds, the LAN-shared ones and the core API's. A core started on a plan with one port
// taken by another program binds the rest and answers as started, while the taken inbound is
// missing or the core dies soon after; so every start and every settings change checks the
// whole plan, and a search for a free local port moves the whole plan.

import {checkPortAvailable, findAvailablePort, resolveXrayApiPort} from '../bridge/index.js';
import {portPlan} from '../xray/builder.js';

/** Answered when a newer operation took over while the plan was checked. */
export const PLAN_STALE = Object.freeze({stale: true});

// How many local ports the search tries whose own port is free but whose plan is not.
export const PLAN_SEARCH_ATTEMPTS = 64;

/**
 * The plan of the document on `localPort` under the held template and `settings` ({ports,
 * fixedPorts}, the API port apart), or null when a port of it would pass 65535.
 */
export function planFor(servers, settings, localPort) {
  return portPlan(servers.clientTemplate?.config, settings?.lanShare, localPort);
}

/**
 * The first of `ports` that cannot be bound, or null. Ports in `own` belong to the running core,
 * which is stopped before the next start, so they count as free.
 */
export async function firstTakenPort(ports, own = []) {
  for (const port of ports) {
    if (own.includes(port)) continue;
    if ((await checkPortAvailable(port)) !== true) return port;
  }
  return null;
}

/** The API port for the document on `localPort`: free, and none of the plan's other ports. */
export function apiPortFor(servers, settings, localPort) {
  return resolveXrayApiPort(planFor(servers, settings, localPort)?.ports ?? []);
}

/**
 * The plan of the next start, with the core stopped: the configured local port when every port
 * of its plan is free, else the first local port from there whose plan is all free, saved. Answers
 * {localPort, apiPort}, PLAN_STALE, or {failed} with "invalid" (the configured port's plan passes
 * 65535) or "exhausted" (no local port frees the plan). `log` gets the search's lines.
 */
export async function takePortPlan({servers, settings, current, log}) {
  const configured = settings.settings.localPort;
  let localPort = configured;
  let plan = planFor(servers, settings.settings, localPort);
  if (plan === null) return {failed: 'invalid'};
  let taken = await firstTakenPort(plan.ports);
  if (!current()) return PLAN_STALE;

  if (taken !== null) {
    log?.warn(`端口 ${taken} 被占用，正在查找可用端口...`);
    let start = configured;
    for (let attempt = 0; taken !== null; attempt += 1) {
      // A further inbound of the template keeps its port wherever the local port goes.
      if (plan.fixedPorts.includes(taken) || attempt >= PLAN_SEARCH_ATTEMPTS) {
        return {failed: 'exhausted'};
      }
      const found = await findAvailablePort(start);
      if (!current()) return PLAN_STALE;
      if (!(typeof found === 'number' && found > 0)) return {failed: 'exhausted'};
      plan = planFor(servers, settings.settings, found);
      if (plan === null) return {failed: 'exhausted'};
      taken = await firstTakenPort(plan.ports);
      if (!current()) return PLAN_STALE;
      localPort = found;
      start = found + 1;
    }
    await settings.updateSettings({localPort});
    log?.info(`已自动切换到端口 ${localPort}`);
  }

  const apiPort = await resolveXrayApiPort(plan.ports);
  if (!current()) return PLAN_STALE;
  return {localPort, apiPort};
}
