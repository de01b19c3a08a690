// Node ids as the stores keep them: the service's integer ids, or "auto" for the automatic
// choice.

const hasValue = (value) => value !== undefined && value !== null && value !== '';

/** Whether two ids name the same node; ids read back from text compare equal to numbers. */
export function sameNodeId(a, b) { return hasValue(a) && hasValue(b) && String(a) === String(b); }

/** A node id kept as text: "auto", the number of its leading digits, or null (also for 0). */
export function parseNodeId(text) {
  if (text === 'auto') return 'auto';
  const digits = /^\d+/.exec(typeof text === 'string' ? text : '');
  const id = digits ? Number.parseInt(digits[0], 10) : 0;
  return id > 0 ? id : null;
}
