// How this device describes itself to the sign-in requests.

import {getHostname, getMachineId} from '../bridge/index.js';

import {session} from './session.js';

const DEFAULT_DEVICE_NAME = 'Desktop';

let machineId = null;
let hostname = null;

function deviceType() {
  const platform = String(globalThis.navigator?.platform ?? '');
  if (platform.includes('Win')) return 'windows';
  if (platform.includes('Mac')) return 'macos';
  if (platform.includes('Linux')) return 'linux';
  return 'unknown';
}

/** {device_id, device_type, device_name}; `device_id` is left out when no id is known. */
export async function getDeviceIdentity() {
  if (!machineId) machineId = (await getMachineId()) || null;
  const deviceId = machineId ?? (await session().getSavedDeviceId());
  if (!hostname) hostname = (await getHostname()) || null;

  const identity = {};
  if (deviceId) identity.device_id = deviceId;
  identity.device_type = deviceType();
  identity.device_name = hostname ?? DEFAULT_DEVICE_NAME;
  return identity;
}
