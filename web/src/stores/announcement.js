// The service's announcements: the list, which of them this installation has read and whose
// banners it closed, the one shown as the Home banner and the unread count of the sidebar.

import {defineStore} from 'pinia';
import {computed, ref, shallowRef} from 'vue';

import {clientApi} from '../api/groups.js';
import {localStore} from '../utils/storage.js';

export const READ_ANNOUNCEMENTS_KEY = 'read_announcements';
export const DISMISSED_ANNOUNCEMENTS_KEY = 'dismissed_announcements';
export const BANNER_MAX_AGE_DAYS = 14;
export const MAX_KEPT_IDS = 200;

const DAY_MS = 86_400_000;

const isMissing = (text) => text === undefined || text === null;

/** The time of a `created_at` text in milliseconds, or null when there is none to read. */
function timeOf(text) {
  if (isMissing(text) || text === '') return null;
  const time = new Date(text).getTime();
  return Number.isNaN(time) ? null : time;
}

/** Whole days since `text`, never below 0; null when the time is missing or unreadable. */
export function announcementAgeDays(text, now = Date.now()) {
  const time = timeOf(text);
  if (time === null) return null;
  return Math.max(0, Math.floor((now - time) / DAY_MS));
}

const priorityOf = (item) => (typeof item.priority === 'number' ? item.priority : 0);

// Newer first. A missing time counts as the newest; an unreadable one ties with anything, so
// the received order decides.
function compareCreated(a, b) {
  const aMissing = isMissing(a.created_at);
  const bMissing = isMissing(b.created_at);
  const aTime = aMissing ? null : timeOf(a.created_at);
  const bTime = bMissing ? null : timeOf(b.created_at);
  if ((!aMissing && aTime === null) || (!bMissing && bTime === null)) return 0;
  if (aMissing || bMissing) return aMissing === bMissing ? 0 : aMissing ? -1 : 1;
  return bTime - aTime;
}

/** A sorted copy for the banner; equal entries keep the received order. */
export function sortAnnouncementsForBanner(list) {
  return [...list].sort((a, b) => (Boolean(b.is_pinned) - Boolean(a.is_pinned)) ||
                            (priorityOf(b) - priorityOf(a)) || compareCreated(a, b));
}

export function isBannerEligible(item, dismissed, read, now = Date.now()) {
  if (dismissed.has(item.id)) return false;
  if (item.is_pinned) return true;
  if (read.has(item.id)) return false;
  const age = announcementAgeDays(item.created_at, now);
  return age === null || age <= BANNER_MAX_AGE_DAYS;
}

export function pickBannerAnnouncement(list, dismissed, read, now = Date.now()) {
  return sortAnnouncementsForBanner(list).find(
             (item) => isBannerEligible(item, dismissed, read, now)) ??
      null;
}

/** The set's ids that the list still carries, in the set's order, at most the last 200. */
export function pruneAnnouncementIds(ids, list) {
  const listed = new Set(list.map((item) => item.id));
  const kept = [...ids].filter((id) => listed.has(id));
  return new Set(kept.slice(-MAX_KEPT_IDS));
}

// An unreadable stored value starts the set empty, silently.
function readIdSet(key) {
  try {
    const parsed = JSON.parse(localStore.get(key));
    return Array.isArray(parsed) ? new Set(parsed) : new Set();
  } catch {
    return new Set();
  }
}

const writeIdSet = (key, ids) => localStore.set(key, JSON.stringify([...ids]));

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export const useAnnouncementStore = defineStore('announcement', () => {
  const announcements = ref([]);
  const dismissedIds = shallowRef(readIdSet(DISMISSED_ANNOUNCEMENTS_KEY));
  const readIds = shallowRef(readIdSet(READ_ANNOUNCEMENTS_KEY));
  const loaded = ref(false);
  const latestAnnouncement = ref(null);

  const bannerAnnouncement = computed(
      () => pickBannerAnnouncement(announcements.value, dismissedIds.value, readIds.value));
  const unreadCount = computed(
      () => announcements.value.filter((item) => !readIds.value.has(item.id)).length);

  // Fetches may overlap (start-up, a sign-in, the page); an answer to a request older than the
  // one whose list is shown would bring back an older list, so it is dropped.
  let requestsSent = 0;
  let shownRequest = 0;

  async function fetchAnnouncements(lang) {
    const request = ++requestsSent;
    try {
      const query = lang ? new URLSearchParams({lang}).toString() : '';
      const reply = await clientApi.getAnnouncements(query);
      const list = reply?.data?.announcements;
      if (reply?.success !== true || !Array.isArray(list)) return;
      if (request < shownRequest) return;
      shownRequest = request;

      announcements.value = list;
      loaded.value = true;
      const read = pruneAnnouncementIds(readIds.value, list);
      if (read.size !== readIds.value.size) {
        readIds.value = read;
        writeIdSet(READ_ANNOUNCEMENTS_KEY, read);
      }
      const dismissed = pruneAnnouncementIds(dismissedIds.value, list);
      if (dismissed.size !== dismissedIds.value.size) {
        dismissedIds.value = dismissed;
        writeIdSet(DISMISSED_ANNOUNCEMENTS_KEY, dismissed);
      }
    } catch (error) {
      console.error('获取公告失败:', error);
    }
  }

  function updateFromHeartbeat(announcement) {
    if (!isRecord(announcement)) return;
    latestAnnouncement.value = announcement;
    if (announcements.value.some((item) => item.id === announcement.id)) return;
    announcements.value = [announcement, ...announcements.value];
  }

  function dismissBanner(id) {
    const dismissed = new Set(dismissedIds.value).add(id);
    dismissedIds.value = dismissed;
    writeIdSet(DISMISSED_ANNOUNCEMENTS_KEY, dismissed);
  }

  function markAllRead() {
    if (announcements.value.length === 0) return;
    const read = new Set(readIds.value);
    for (const item of announcements.value) read.add(item.id);
    readIds.value = read;
    writeIdSet(READ_ANNOUNCEMENTS_KEY, read);
  }

  return {
    announcements,
    readIds,
    dismissedIds,
    loaded,
    latestAnnouncement,
    bannerAnnouncement,
    unreadCount,
    fetchAnnouncements,
    updateFromHeartbeat,
    dismissBanner,
    markAllRead,
  };
});
