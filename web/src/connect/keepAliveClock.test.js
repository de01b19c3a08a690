// The keep-alive's timers keep their periods and share their wake-ups.

import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {every} from './keepAliveClock.js';

let stops;
beforeEach(() => {
  vi.useFakeTimers();
  stops = [];
});
afterEach(() => {
  for (const stop of stops) stop();
  expect(vi.getTimerCount()).toBe(0);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Starts a timer that notes the times of its runs. */
function started(periodMs) {
  const runs = [];
  stops.push(every(periodMs, () => runs.push(performance.now())));
  return runs;
}

const multiples = (periodMs, untilMs, from = 0) =>
  Array.from({length: Math.floor((untilMs - from) / periodMs)}, (_, i) => from + (i + 1) * periodMs);

describe('the keep-alive clock', () => {
  it('runs a connection\'s watch, beat and probe at their periods, the ticks due together in one wake-up', () => {
    const wakeUps = new Set();
    const timeout = globalThis.setTimeout;
    vi.spyOn(globalThis, 'setTimeout').mockImplementation((fn, ms) => timeout(() => {
      wakeUps.add(performance.now());
      fn();
    }, ms));
    const watch = started(15_000);
    // The beat and the probe start once the first beat is answered.
    vi.advanceTimersByTime(95);
    const beat = started(60_000);
    const probe = started(25_000);
    vi.advanceTimersByTime(300_000);
    expect(watch).toEqual(multiples(15_000, 300_000));
    expect(beat).toEqual(multiples(60_000, 300_000));
    expect(probe).toEqual(multiples(25_000, 300_000));
    // 20 + 12 + 5 ticks: the beat's all fall on the watch's, four of the probe's too.
    expect(wakeUps.size).toBe(28);
  });

  it('counts a timer started later from its own start, and goes on after the others stop', () => {
    const watch = started(15_000);
    vi.advanceTimersByTime(20_000);
    const probe = started(25_000);
    vi.advanceTimersByTime(30_000);
    stops.shift()();
    vi.advanceTimersByTime(25_000);
    expect(watch).toEqual([15_000, 30_000, 45_000]);
    expect(probe).toEqual([45_000, 70_000]);
    stops.shift()();
    expect(vi.getTimerCount()).toBe(0);
    // With nothing running, a start less than a second after the last is a start of its own.
    started(15_000);
    vi.advanceTimersByTime(200);
    stops.shift()();
    vi.advanceTimersByTime(300);
    const startedAt = performance.now();
    const again = started(15_000);
    vi.advanceTimersByTime(15_000);
    expect(again).toEqual([startedAt + 15_000]);
  });

  it('a run that stops a timer due in the same wake-up keeps it from running; one that throws stops none', () => {
    const runs = [];
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    let stopSecond = null;
    stops.push(every(15_000, () => {
      runs.push('first');
      stopSecond();
    }));
    stopSecond = every(15_000, () => runs.push('second'));
    stops.push(every(15_000, () => {
      throw new Error('broken');
    }));
    stops.push(every(15_000, () => runs.push('last')));
    vi.advanceTimersByTime(30_000);
    expect(runs).toEqual(['first', 'last', 'first', 'last']);
    expect(error).toHaveBeenCalledTimes(2);
  });
});
