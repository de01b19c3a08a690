import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {afterNextFrame, FRAME_WAIT_MS} from './frames.js';

// A page whose frames come only when the test draws one.
function fakePage({hidden = false} = {}) {
  const frames = [];
  return {
    document: {hidden},
    requestAnimationFrame: (callback) => frames.push(callback),
    draw: () => frames.splice(0).forEach((callback) => callback()),
    framesAsked: () => frames.length,
  };
}

function watch(promise) {
  const seen = {resolved: false};
  void promise.then(() => { seen.resolved = true; });
  return seen;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('afterNextFrame', () => {
  it('goes on in a task after the next frame, not before it', async () => {
    const page = fakePage();
    const seen = watch(afterNextFrame(page));
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
    expect(seen.resolved).toBe(false);
    page.draw();
    await Promise.resolve();
    expect(seen.resolved).toBe(false); // the frame's own turn is left to the drawing
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.resolved).toBe(true);
  });

  it.each([
    ['a hidden page', () => fakePage({hidden: true}), 0],
    ['a page that draws no frames at all', () => ({document: {}}), 0],
    ['a page hidden before its frame came', () => fakePage(), FRAME_WAIT_MS + 1],
  ])('does not wait for a frame that does not come: %s', async (_, makePage, waitMs) => {
    const page = makePage();
    const seen = watch(afterNextFrame(page));
    await vi.advanceTimersByTimeAsync(waitMs);
    expect(seen.resolved).toBe(true);
    if (waitMs === 0) expect(page.framesAsked?.() ?? 0).toBe(0);
  });
});
