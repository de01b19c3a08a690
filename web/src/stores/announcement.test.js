import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {announcement, installService, listReply, signIn} from '../../test/support/announcements.js';
import {reply} from '../../test/support/fakes.js';

import {
  announcementAgeDays,
  DISMISSED_ANNOUNCEMENTS_KEY,
  pickBannerAnnouncement,
  pruneAnnouncementIds,
  READ_ANNOUNCEMENTS_KEY,
  sortAnnouncementsForBanner,
  useAnnouncementStore,
} from './announcement.js';
import {useUserStore} from './user.js';

const NOW = Date.parse('2026-12-16T12:00:00Z');
const HOUR = 3_600_000;
const DAY = 24 * HOUR;
const ago = (ms) => new Date(NOW - ms).toISOString();
const ids = (list) => list.map((item) => item.id);
const none = new Set();

describe('banner choice', () => {
  it.each([
    ['a missing time', undefined, null],
    ['an unreadable time', 'yesterday-ish', null],
    ['a future time', new Date(NOW + DAY).toISOString(), 0],
    ['14 days and 23 hours', ago(14 * DAY + 23 * HOUR), 14],
    ['15 days', ago(15 * DAY), 15],
  ])('age of %s', (_case, text, days) => {
    expect(announcementAgeDays(text, NOW)).toBe(days);
  });

  it('prefers an old pinned announcement, then the next one once its banner is closed', () => {
    const list = [
      announcement('fresh', {priority: 5, created_at: ago(HOUR)}),
      announcement('pinned', {is_pinned: true, created_at: ago(30 * DAY)}),
    ];
    expect(pickBannerAnnouncement(list, none, none, NOW).id).toBe('pinned');
    expect(pickBannerAnnouncement(list, new Set(['pinned']), none, NOW).id).toBe('fresh');
  });

  it.each([
    ['unpinned, 14 days 23 hours old', {created_at: ago(14 * DAY + 23 * HOUR)}, false, true],
    ['unpinned, 15 days old', {created_at: ago(15 * DAY)}, false, false],
    ['unpinned and read', {created_at: ago(HOUR)}, true, false],
    ['pinned and read', {is_pinned: true, created_at: ago(HOUR)}, true, true],
    ['unpinned without a time', {}, false, true],
    ['unpinned with an unreadable time', {created_at: 'soon'}, false, true],
  ])('%s: banner %s', (_case, fields, read, shown) => {
    const list = [announcement(1, fields)];
    const chosen = pickBannerAnnouncement(list, none, read ? new Set([1]) : none, NOW);
    expect(chosen?.id ?? null).toBe(shown ? 1 : null);
  });

  it('orders by pin, priority and age, keeping the received order among equals', () => {
    const list = [
      announcement('older', {created_at: ago(2 * DAY)}),
      announcement('newer', {created_at: ago(DAY)}),
      announcement('same-a', {created_at: ago(3 * DAY)}),
      announcement('same-b', {created_at: ago(3 * DAY)}),
      announcement('undated'),
      announcement('urgent', {priority: 3, created_at: ago(5 * DAY)}),
      announcement('pinned', {is_pinned: true, priority: -1}),
    ];
    const received = ids(list);
    expect(ids(sortAnnouncementsForBanner(list))).toEqual([
      'pinned', 'urgent', 'undated', 'newer', 'older', 'same-a', 'same-b'
    ]);
    expect(ids(list)).toEqual(received);
    expect(pickBannerAnnouncement(list.slice(0, 2), none, none, NOW).id).toBe('newer');
    expect(pickBannerAnnouncement(list.slice(2, 4), none, none, NOW).id).toBe('same-a');
    const garbled = announcement('garbled', {created_at: 'not a time'});
    expect(ids(sortAnnouncementsForBanner([garbled, list[4]]))).toEqual(['garbled', 'undated']);
  });

  it('keeps the last 200 of the ids the list still holds, in the set order', () => {
    const list = Array.from({length: 260}, (_, n) => announcement(n));
    const set = new Set([...Array.from({length: 250}, (_, n) => 249 - n), 'gone']);
    const pruned = [...pruneAnnouncementIds(set, list)];
    expect(pruned).toHaveLength(200);
    expect(pruned[0]).toBe(199);
    expect(pruned.at(-1)).toBe(0);
  });
});

describe('announcement store', () => {
  let service;
  let consoleError;
  beforeEach(async () => {
    setActivePinia(createPinia());
    service = installService();
    consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await signIn();
  });
  afterEach(() => {
    vi.restoreAllMocks();
    vi.unstubAllGlobals();
    delete globalThis.__NORTWICK_IPC__;
  });

  /** A fresh page over the same local storage: a new run of the client. */
  const restart = () => {
    setActivePinia(createPinia());
    return useAnnouncementStore();
  };
  const stored = (key) => JSON.parse(localStorage.getItem(key));

  async function fetched(store, list, lang) {
    const done = store.fetchAnnouncements(lang);
    await service.answer(listReply(list));
    await done;
  }

  it('asks in the given language and takes the list whole, heartbeat additions included',
     async () => {
       const store = useAnnouncementStore();
       await fetched(store, [announcement(1)], 'zh-TW');
       store.updateFromHeartbeat(announcement(9));
       await fetched(store, [announcement(2), announcement(3)]);
       expect(service.sent()).toEqual(['/client/announcements?lang=zh-TW', '/client/announcements']);
       expect(ids(store.announcements)).toEqual([2, 3]);
       expect(store.loaded).toBe(true);
       expect(store.unreadCount).toBe(2);
     });

  it.each([
    ['a refused reply', reply(200, {success: false, error: {code: 'X', message: 'no'}})],
    ['a server error', reply(503, {})],
    ['a network failure', new TypeError('fetch failed')],
  ])('keeps everything after %s and says so on the console', async (_case, outcome) => {
    const store = useAnnouncementStore();
    await fetched(store, [announcement(1), announcement(2)]);
    store.markAllRead();
    const done = store.fetchAnnouncements('en');
    await service.answer(outcome);
    await done;
    expect(ids(store.announcements)).toEqual([1, 2]);
    expect([...store.readIds]).toEqual([1, 2]);
    expect(store.loaded).toBe(true);
    expect(consoleError).toHaveBeenCalledWith('获取公告失败:', expect.anything());
  });

  it('changes nothing for a reply without a list', async () => {
    const store = useAnnouncementStore();
    const done = store.fetchAnnouncements();
    await service.answer(reply(200, {success: true, data: {}}));
    await done;
    expect(store.loaded).toBe(false);
    expect(store.announcements).toEqual([]);
  });

  it('remembers read and closed ids across a restart; unreadable values start empty',
     async () => {
       const store = useAnnouncementStore();
       await fetched(store, [announcement(1), announcement('1'), announcement(2)]);
       store.markAllRead();
       store.dismissBanner(2);
       expect(stored(READ_ANNOUNCEMENTS_KEY)).toEqual([1, '1', 2]);
       expect(stored(DISMISSED_ANNOUNCEMENTS_KEY)).toEqual([2]);

       const next = restart();
       expect([...next.readIds]).toEqual([1, '1', 2]);
       expect([...next.dismissedIds]).toEqual([2]);
       await fetched(next, [announcement(1), announcement(3)]);
       expect(next.unreadCount).toBe(1);

       localStorage.setItem(READ_ANNOUNCEMENTS_KEY, '{not json');
       localStorage.setItem(DISMISSED_ANNOUNCEMENTS_KEY, '{"1": true}');
       consoleError.mockClear();
       const broken = restart();
       expect(broken.readIds.size + broken.dismissedIds.size).toBe(0);
       expect(consoleError).not.toHaveBeenCalled();
     });

  it('rewrites a stored set only when a fetched list drops some of its ids', async () => {
    localStorage.setItem(READ_ANNOUNCEMENTS_KEY, '[1, 2]');
    localStorage.setItem(DISMISSED_ANNOUNCEMENTS_KEY, '[2]');
    const store = restart();
    await fetched(store, [announcement(1), announcement(2), announcement(3)]);
    expect(localStorage.getItem(READ_ANNOUNCEMENTS_KEY)).toBe('[1, 2]');
    expect(localStorage.getItem(DISMISSED_ANNOUNCEMENTS_KEY)).toBe('[2]');

    await fetched(store, []);
    expect(localStorage.getItem(READ_ANNOUNCEMENTS_KEY)).toBe('[]');
    expect(localStorage.getItem(DISMISSED_ANNOUNCEMENTS_KEY)).toBe('[]');
  });

  it('puts a heartbeat announcement with a new id in front, and nothing else', async () => {
    const store = useAnnouncementStore();
    await fetched(store, [announcement(1)]);
    store.markAllRead();

    store.updateFromHeartbeat(announcement('1', {title: 'text id'}));
    expect(ids(store.announcements)).toEqual(['1', 1]);
    expect(store.unreadCount).toBe(1);

    store.updateFromHeartbeat(announcement(1, {title: 'changed'}));
    store.updateFromHeartbeat(null);
    expect(store.announcements.map((item) => item.title)).toEqual(['text id', 'Notice 1']);
    expect(store.latestAnnouncement.title).toBe('changed');
  });

  it('keeps a closed banner listed and unread, and offers the next one', async () => {
    const store = useAnnouncementStore();
    const now = new Date().toISOString();
    await fetched(store, [announcement(1, {created_at: now}), announcement(2, {created_at: now})]);
    expect(store.bannerAnnouncement.id).toBe(1);
    store.dismissBanner(1);
    expect(store.bannerAnnouncement.id).toBe(2);
    expect(ids(store.announcements)).toEqual([1, 2]);
    expect(store.unreadCount).toBe(2);
  });

  it('drops a list that arrives after the session ended', async () => {
    const store = useAnnouncementStore();
    await fetched(store, [announcement(1)]);
    const done = store.fetchAnnouncements('en');
    await vi.waitFor(() => expect(service.sent()).toHaveLength(2));
    await useUserStore().logout();
    await service.answer(listReply([announcement(2)]));
    await done;
    expect(ids(store.announcements)).toEqual([1]);
  });

  it('drops the answer to an older request once a newer one was taken', async () => {
    const store = useAnnouncementStore();
    const english = store.fetchAnnouncements('en');
    const german = store.fetchAnnouncements('de');
    await service.answer(listReply([announcement('de')]), 1);
    await german;
    await service.answer(listReply([announcement('en')]));
    await english;
    expect(ids(store.announcements)).toEqual(['de']);
  });
});
