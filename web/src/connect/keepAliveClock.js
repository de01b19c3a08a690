// The one clock of the keep-alive's repeating timers: the machine watch, the heartbeat and the
// tunnel probe. Each keeps its own period; timers started together (a connection's watch, its
// beat and its probe start within its first beat's round trip) count from one start, so that
// the ticks of theirs that fall due at the same time run in one wake-up of the page instead of
// one each. Every wake-up of an idle window costs both of its processes far more than the
// little a tick does.
//
// Time is the page's monotonic clock: a change of the system's time neither stalls the
// keep-alive nor runs it in a burst. Ticks a suspended machine missed are not made up: a timer
// due runs once and goes on from the next of its ticks still ahead.

/** Timers started within this long of the last start share it as the start they count from. */
export const SHARED_START_MS = 1_000;
// A timer may wake a little before the time it was set for (the clock's coarse resolution).
const EARLY_WAKE_MS = 5;

const timers = new Set();
let lastStart = 0;
let wakeUp = null;

function schedule() {
  if (wakeUp !== null) clearTimeout(wakeUp);
  wakeUp = null;
  let next = Infinity;
  for (const timer of timers) next = Math.min(next, timer.due);
  if (next === Infinity) return;
  wakeUp = setTimeout(tick, Math.max(0, next - performance.now()));
}

function tick() {
  wakeUp = null;
  const now = performance.now();
  const due = [...timers].filter((timer) => timer.due <= now + EARLY_WAKE_MS);
  for (const timer of due) {
    timer.due += timer.periodMs;
    if (timer.due <= now) timer.due += (Math.floor((now - timer.due) / timer.periodMs) + 1) * timer.periodMs;
  }
  schedule();
  for (const timer of due) {
    // One that an earlier run of this wake-up stopped does not run.
    if (!timers.has(timer)) continue;
    try {
      timer.run();
    } catch (error) {
      console.error(error);
    }
  }
}

/**
 * Runs `run` every `periodMs` from now (or from a start less than SHARED_START_MS ago, which
 * it then shares) until the answered function is called.
 */
export function every(periodMs, run) {
  const now = performance.now();
  if (timers.size === 0 || now < lastStart || now - lastStart > SHARED_START_MS) lastStart = now;
  const timer = {periodMs, run, due: lastStart + periodMs};
  timers.add(timer);
  schedule();
  return () => {
    if (!timers.delete(timer)) return;
    schedule();
  };
}
