// The clock the connected time counts on. The connection store keeps the start as a time of the
// system's clock, which jumps (a correction, a clock set by hand): read against that clock at
// every tick, a connection of minutes would read days after a jump ahead and nothing after a
// jump back. So the start is read against the system's clock once, when
// this page first sees it, and from then on only the page's monotonic clock runs.
//
// What a page cannot know is a jump while no page ran: after a reload the start is read against
// the system's clock again (never as a time ahead).

let anchor = null;

const startOf = (since) => (since instanceof Date ? since.getTime() : Date.parse(since));

/**
 * "Now" on the connection's own clock: the start `since` plus the time that has passed since,
 * as the monotonic clock counts it. Without a readable start, the system's time.
 */
export function connectedNow(since, wallNow = Date.now(), monotonicNow = performance.now()) {
  const start = since ? startOf(since) : NaN;
  if (!Number.isFinite(start)) return wallNow;
  if (anchor?.start !== start) {
    anchor = {start, elapsed: Math.max(0, wallNow - start), monotonic: monotonicNow};
  }
  return start + anchor.elapsed + Math.max(0, monotonicNow - anchor.monotonic);
}
