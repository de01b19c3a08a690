// Where the service thinks this device is, with a short memory of its answer.

import {api} from './client.js';

export const GEOIP_TIMEOUT_MS = 5_000;
export const GEOIP_MEMORY_MS = 1_800_000;

let remembered = null; // {code, at}: the last non-null answer and when its request began

/** The country code the service sees for this device, upper-cased; null on any failure. */
export async function detectCountry(force = false) {
  const began = Date.now();
  if (!force && remembered && began - remembered.at < GEOIP_MEMORY_MS) return remembered.code;

  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), GEOIP_TIMEOUT_MS);
  try {
    const reply = await api.get('/client/geoip', {signal: abort.signal});
    const code = reply?.data?.country_code;
    if (typeof code !== 'string' || code === '') return null;
    console.log('[GeoIP] Detected country: ' + code);
    const answer = code.toUpperCase();
    remembered = {code: answer, at: began};
    return answer;
  } catch (error) {
    console.warn('[GeoIP] Backend detection failed:', error?.message ?? error);
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** Forgets the remembered answer (a fresh page has none). */
export function forgetDetectedCountry() { remembered = null; }
