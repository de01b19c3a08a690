// @vitest-environment fake-dom
import {createPinia, setActivePinia} from 'pinia';
import {afterEach, beforeEach, describe, expect, it, vi} from 'vitest';

import {announcement} from '../../test/support/announcements.js';
import {installPage} from '../../test/support/fakes.js';
import {mount} from '../../test/support/mount.js';
import {useAnnouncementStore} from '../stores/announcement.js';

import AnnouncementBanner from './AnnouncementBanner.vue';

let store;
let banner;
beforeEach(() => {
  installPage();
  const pinia = createPinia();
  setActivePinia(pinia);
  store = useAnnouncementStore();
  banner = mount(AnnouncementBanner, {pinia});
});
afterEach(() => {
  banner.unmount();
  vi.unstubAllGlobals();
});

const part = (name) => banner.root.querySelector(`[data-test="announcement-banner${name}"]`);

async function offer(...list) {
  for (const item of list.reverse()) store.updateFromHeartbeat(item);
  await banner.settle();
}

describe('announcement banner', () => {
  it('draws nothing while there is no announcement to offer', async () => {
    await offer(announcement(1, {created_at: '2000-01-01T00:00:00Z'}));
    expect(banner.root.children).toEqual([]);
  });

  it('leads to the Announcements page from the bar, but not from its link', async () => {
    await offer(announcement(1, {
      type: 'warning',
      title: '<i>Planned</i> works',
      link_url: 'https://status.example/works',
    }));
    expect(part('-title').textContent).toBe('<i>Planned</i> works');
    expect(banner.root.querySelectorAll('i')).toEqual([]);
    expect(part('').textContent).toContain('warning');

    part('-link').click();
    expect(banner.router.visited).toEqual([]);
    part('-title').click();
    expect(banner.router.visited).toEqual(['/announcements']);
  });

  it('closes to the next announcement, then to nothing, without leaving the page', async () => {
    await offer(announcement(1, {priority: 2}), announcement(2, {link_url: 'javascript:alert(1)'}));
    part('-dismiss').click();
    await banner.settle();
    expect(part('').getAttribute('data-id')).toBe('2');
    expect(part('-link')).toBeNull();

    part('-dismiss').click();
    await banner.settle();
    expect(part('')).toBeNull();
    expect([...store.dismissedIds]).toEqual([1, 2]);
    expect(store.unreadCount).toBe(2);
    expect(banner.router.visited).toEqual([]);
  });
});
