// Reading the expiry of an access token.

export const EXPIRY_MARGIN_MS = 30_000;

function decodeBase64Url(text) {
  const base64 = text.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return new TextDecoder('utf-8', {fatal: true}).decode(bytes);
}

/** Whether `token` expires within the margin or has expired; false when it cannot be read. */
export function isTokenExpiring(token, now) {
  if (!token) return false;
  try {
    const payload = String(token).split('.')[1];
    if (payload === undefined) return false;
    const exp = JSON.parse(decodeBase64Url(payload))?.exp;
    return typeof exp === 'number' && Number.isFinite(exp) && exp * 1000 <= now + EXPIRY_MARGIN_MS;
  } catch {
    return false;
  }
}
