// Checks and figures that pages show next to service data.

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const DAY_MS = 86_400_000;

export function isValidEmail(text) { return EMAIL_PATTERN.test(String(text ?? '').trim()); }

function sameLocalDay(a, b) {
  return (
      a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate());
}

/** Whole days left until a membership ends; null when the end date is missing or no date. */
export function daysUntilExpiry(endDate, now = Date.now()) {
  if (!endDate) return null;
  const end = new Date(endDate);
  if (Number.isNaN(end.getTime())) return null;
  const current = new Date(now);
  const left = end.getTime() - current.getTime();
  if (left < 0) return sameLocalDay(end, current) ? 0 : Math.floor(left / DAY_MS);
  if (left < DAY_MS) return 0;
  return Math.ceil(left / DAY_MS);
}
