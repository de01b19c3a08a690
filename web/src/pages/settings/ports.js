// Which local ports a core document needs, and whether another program holds one of them. A
// document listens on more than the local port (the local HTTP inbound, the LAN-shared
// inbounds), so a check of the local port alone lets the core's start fail on a neighbour.

import {checkPortAvailable} from '../../bridge/index.js';
import {buildNodeConfig, inboundPorts} from '../../xray/builder.js';

// The core API's port is chosen apart, by `resolveXrayApiPort`.
const withoutApi = (config) =>
    ({inbounds: (config?.inbounds ?? []).filter((inbound) => inbound?.tag !== 'api')});

/**
 * The ports the document for `nodeId` on `localPort` would listen on, built from the node state
 * and `settings`; just the local port while no document can be built yet.
 */
export function documentPorts(servers, settings, nodeId, localPort) {
  const config = buildNodeConfig(servers, settings, nodeId ?? 'auto', localPort);
  if (!config) return [localPort];
  return [...new Set(inboundPorts(withoutApi(config)))];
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
