// @vitest-environment fake-dom
import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {announcement, installService, listReply, signIn} from '../../../test/support/announcements.js';
import {reply} from '../../../test/support/fakes.js';
import {mount} from '../../../test/support/mount.js';
import {useAnnouncementStore} from '../../stores/announcement.js';
import {useSettingsStore} from '../../stores/settings.js';

import AnnouncementsPage from './AnnouncementsPage.vue';

let service;
let pinia;
let page;
beforeEach(async () => {
  pinia = createPinia();
  setActivePinia(pinia);
  service = installService();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  await signIn();
});
afterEach(() => {
  page?.unmount();
  page = null;
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  delete globalThis.__NORTWICK_IPC__;
});

const cards = () => page.root.querySelectorAll('[data-test="announcement-item"]');
const field = (card, name) => card.querySelector(`[data-test="announcement-${name}"]`);
const shown = () => cards().map((card) => field(card, 'title').textContent);

/** Opens the page and lets its fetch end with `outcome`. */
async function openPage(outcome) {
  const fetching = vi.spyOn(useAnnouncementStore(), 'fetchAnnouncements');
  page = mount(AnnouncementsPage, {pinia});
  await service.answer(outcome);
  await fetching.mock.results[0].value;
  await page.settle();
}

describe('announcements page', () => {
  it('shows the earlier list while it fetches, then the new one, and marks it all read',
     async () => {
       const store = useAnnouncementStore();
       useSettingsStore().settings.language = 'pt';
       store.updateFromHeartbeat(announcement(1, {title: 'From a heartbeat'}));
       const opened = openPage(listReply([announcement(2), announcement(3)]));
       expect(shown()).toEqual(['From a heartbeat']);
       expect(store.unreadCount).toBe(1);
       await opened;
       expect(service.sent()).toEqual(['/client/announcements?lang=pt']);
       expect(shown()).toEqual(['Notice 2', 'Notice 3']);
       expect([...store.readIds]).toEqual([2, 3]);
     });

  it('still marks the shown list read when the fetch fails', async () => {
    const store = useAnnouncementStore();
    store.updateFromHeartbeat(announcement(7));
    await openPage(reply(503, {}));
    expect(store.unreadCount).toBe(0);
    expect(shown()).toEqual(['Notice 7']);
  });

  it('shows the empty text until a list with entries arrives', async () => {
    await openPage(listReply([]));
    expect(cards()).toEqual([]);
    expect(page.root.querySelector('[data-test="announcements-empty"]').textContent)
        .toContain('No announcements');
  });

  it('draws each card from the service record', async () => {
    await openPage(listReply([
      announcement(1, {
        type: 'maintenance',
        is_pinned: true,
        created_at: '2026-03-04T05:06:07',
        content: 'Line one\n  indented',
        link_url: 'https://status.example/notice/1',
      }),
      announcement(2, {type: 'novel', created_at: 'not a time'}),
    ]));
    const [first, second] = cards();
    expect(field(first, 'type').textContent).toBe('buildMaintenance');
    expect(field(first, 'pinned').textContent).toBe('push_pinPinned');
    expect(field(first, 'time').textContent).toBe('2026-03-04 05:06');
    expect(field(first, 'content').textContent).toBe('Line one\n  indented');
    const link = field(first, 'link');
    expect([link.getAttribute('href'), link.getAttribute('target'), link.getAttribute('rel')])
        .toEqual(['https://status.example/notice/1', '_blank', 'noopener noreferrer']);

    expect(field(second, 'type').textContent).toBe('infoInfo');
    expect([field(second, 'pinned'), field(second, 'content'), field(second, 'link')])
        .toEqual([null, null, null]);
    expect(field(second, 'time').textContent).toBe('');
  });

  it('shows markup in service texts as text and offers only web links', async () => {
    const markup = '<img src=x onerror="alert(1)"><b>bold</b>';
    await openPage(listReply([
      announcement(1, {title: markup, content: markup, link_url: 'javascript:alert(1)'}),
      announcement(2, {link_url: 'file:///etc/passwd'}),
    ]));
    const [first, second] = cards();
    expect(field(first, 'title').textContent).toBe(markup);
    expect(field(first, 'content').textContent).toBe(markup);
    expect(page.root.querySelectorAll('img').length + page.root.querySelectorAll('b').length)
        .toBe(0);
    expect([field(first, 'link'), field(second, 'link')]).toEqual([null, null]);
  });
});
