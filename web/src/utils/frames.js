// Work that can wait until the page has drawn: what a page starts once it is on screen.

/** How long a frame is waited for before going on without it (a window hidden meanwhile). */
export const FRAME_WAIT_MS = 100;

/**
 * Resolves in a task after the page's next frame, so that what follows runs once that frame is
 * drawn instead of ahead of it; after FRAME_WAIT_MS when the frame does not come. A page that
 * draws no frame (hidden) has nothing to wait for: it resolves at once.
 */
export function afterNextFrame(page = globalThis) {
  if (typeof page.requestAnimationFrame !== 'function' || page.document?.hidden === true) {
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(fallback);
      setTimeout(resolve, 0);
    };
    const fallback = setTimeout(finish, FRAME_WAIT_MS);
    page.requestAnimationFrame(finish);
  });
}
