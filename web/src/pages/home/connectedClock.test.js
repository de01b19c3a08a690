// @vitest-environment fake-dom
import {afterEach, describe, expect, it, vi} from 'vitest';
import {h, nextTick, ref} from 'vue';

import {find, mount} from '../../../test/support/mount.js';

import ConnectedTimer from './ConnectedTimer.vue';

afterEach(() => vi.useRealTimers());

describe('the connected time', () => {
  // The system's clock set forward by three days, or back by an hour, while connected.
  it.each([
    ['ahead', 72 * 3600_000],
    ['back', -3600_000],
  ])('goes on counting when the system clock jumps %s', async (_way, jump) => {
    vi.useFakeTimers({toFake: ['Date', 'performance', 'setTimeout', 'setInterval']});
    vi.setSystemTime(Date.parse('2026-05-20T12:00:00Z'));
    const since = ref(new Date());
    const clock = ref(0);
    const page = mount({render: () => h(ConnectedTimer, {since: since.value, clock})});
    const shown = async (ms) => {
      await vi.advanceTimersByTimeAsync(ms);
      clock.value += 1;
      await nextTick();
      return find(page.root, 'connected-duration').textContent;
    };
    expect(await shown(5_000)).toBe('00:00:05');
    vi.setSystemTime(Date.now() + jump);
    expect(await shown(1_000)).toBe('00:00:06');
    expect(await shown(60_000)).toBe('00:01:06');

    // A new start (a core taken again) counts from its own moment.
    since.value = new Date();
    expect(await shown(2_000)).toBe('00:00:02');
    page.unmount();
  });

  it('after a reload counts from the start it was given, never from a time ahead', async () => {
    vi.useFakeTimers({toFake: ['Date', 'performance']});
    vi.setSystemTime(Date.parse('2026-05-20T12:00:00Z'));
    const clock = ref(0);
    const draw = (since) => {
      const page = mount({render: () => h(ConnectedTimer, {since, clock})});
      const text = find(page.root, 'connected-duration').textContent;
      page.unmount();
      return text;
    };
    expect(draw('2026-05-20T10:58:30.000Z')).toBe('01:01:30');
    expect(draw('2026-05-21T12:00:00.000Z')).toBe('00:00:00');
  });
});
