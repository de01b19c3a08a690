// The Devices page's state and actions: the device list with its quota, removal and rename.

import {markRaw, reactive} from 'vue';

import {formatDate} from '../../i18n/formatting.js';
import {countOf, finiteOrNull, isObject, isRecordId, serviceTime, textOf, UNKNOWN_FIGURE, usableEntries} from '../shared/serviceData.js';

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

// How far ahead of this machine's clock a time may lie and still be "just now": the service's
// clock and ours may disagree by that much. A time further ahead is shown as the date it says.
const CLOCK_SKEW_MS = DAY_MS;

/**
 * How long ago a device was last active: {key, n} of a catalogue text, {text} with the date for
 * a week or more (or a time far ahead), or {text: "-"} without a time that can be read.
 */
export function lastActive(device, now, locale) {
  const time = serviceTime(device?.last_active_at || device?.last_login_at);
  if (time === null) return {text: '-'};
  const age = now - time;
  if (age < -CLOCK_SKEW_MS) return {text: formatDate(new Date(time), locale)};
  if (age < MINUTE_MS) return {key: 'devices.justNow'};
  if (age < HOUR_MS) return {key: 'devices.minutesAgo', n: Math.floor(age / MINUTE_MS)};
  if (age < DAY_MS) return {key: 'devices.hoursAgo', n: Math.floor(age / HOUR_MS)};
  if (age < 7 * DAY_MS) return {key: 'devices.daysAgo', n: Math.floor(age / DAY_MS)};
  return {text: formatDate(new Date(time), locale)};
}

/**
 * A device of the reply as the card draws it: its texts are texts (another type counts as
 * missing), its flags true or false. An entry without an id cannot be renamed or removed and
 * is left out with the entries that are no objects.
 */
function usableDevice(entry) {
  return {
    ...entry,
    device_name: textOf(entry.device_name),
    device_type: textOf(entry.device_type),
    os_name: textOf(entry.os_name),
    os_version: textOf(entry.os_version),
    last_active_at: textOf(entry.last_active_at),
    last_login_at: textOf(entry.last_login_at),
    last_location: textOf(entry.last_location),
    is_current: entry.is_current === true,
    is_online: entry.is_online === true,
  };
}

/** The devices of a reply's data, each as the card draws it. */
export function usableDevices(list) {
  return usableEntries(list, 'devices', (entry) => isRecordId(entry.id)).map(usableDevice);
}

/**
 * The quota card of a summary. An account whose limit is 0 counts as full: nothing can be
 * added, so the bar shows it at the limit rather than a figure divided by zero. A count that
 * comes out below 0 (a summary that contradicts itself) shows as 0. A figure that is no number
 * shows as "—", and what would be read from it (the badge, the share) is not shown.
 */
export function quotaCard(summary) {
  const known = finiteOrNull(summary?.active) !== null && finiteOrNull(summary?.max_devices) !== null;
  const active = countOf(summary?.active);
  const max = countOf(summary?.max_devices);
  const figure = (value) => (finiteOrNull(value) === null ? UNKNOWN_FIGURE : countOf(value));
  if (!known) {
    return {
      active: figure(summary?.active),
      max: figure(summary?.max_devices),
      badge: null,
      percentText: UNKNOWN_FIGURE,
      barWidth: 0,
      atLimit: false,
    };
  }
  const share = max > 0 ? (active / max) * 100 : 100;
  return {
    active,
    max,
    badge: summary?.can_add_more === true ?
        {key: 'devices.canAdd', n: Math.max(0, max - active), tone: 'green'} :
        {key: 'devices.atLimit', tone: 'amber'},
    percentText: `${Math.round(share)}%`,
    barWidth: Math.min(100, share),
    atLimit: active >= max,
  };
}

// The device list draws only the rows of cards in view (a list of thousands would take seconds
// to lay out): cards of one fixed height (Tailwind h-28), gap-3 between rows, one column, two on
// wide windows (from Tailwind's lg width).
export const DEVICE_LIST_LAYOUT = Object.freeze({
  rowHeight: 112,
  rowGap: 12,
  wideColumns: 2,
  wideMedia: '(min-width: 64rem)',
  // Rows drawn beyond the view on either side, and the view assumed before it is measured.
  overscanRows: 4,
  defaultViewHeight: 900,
});

/**
 * `api` holds getDevices(), removeDevice(id) and renameDevice(id, name), each answering the
 * service reply; `texts.error(error, fallbackKey)` and `texts.text(key)` give the failure texts.
 */
export function createDevicesState({api, texts}) {
  const state = reactive({
    loading: true,
    error: '',
    devices: [],
    summary: null,
    removingId: null,
    confirm: {visible: false, device: null},
    rename: {visible: false, device: null, name: '', saving: false},
  });

  const refusal = (reply, fallbackKey) => textOf(reply?.message) || texts.text(fallbackKey);

  async function loadDevices() {
    state.loading = true;
    state.error = '';
    try {
      const reply = await api.getDevices();
      if (reply?.success === true && isObject(reply.data)) {
        // The cards only read their devices: a list of thousands is not made reactive entry by
        // entry.
        state.devices = markRaw(usableDevices(reply.data.devices));
        state.summary = isObject(reply.data.summary) ? reply.data.summary : null;
      } else {
        state.error = refusal(reply, 'errors.loadDevicesFailed');
      }
    } catch (error) {
      state.error = texts.error(error, 'errors.loadDevicesFailed');
    } finally {
      state.loading = false;
    }
  }

  function askRemove(device) {
    state.confirm.visible = true;
    state.confirm.device = device;
  }

  function cancelRemove() {
    state.confirm.visible = false;
    state.confirm.device = null;
  }

  async function confirmRemove() {
    const device = state.confirm.device;
    if (!device) return;
    state.removingId = device.id;
    state.confirm.visible = false;
    try {
      const reply = await api.removeDevice(device.id);
      if (reply?.success === true)
        await loadDevices();
      else
        state.error = refusal(reply, 'errors.removeDeviceFailed');
    } catch (error) {
      state.error = texts.error(error, 'errors.removeDeviceFailed');
    } finally {
      state.removingId = null;
      state.confirm.device = null;
    }
  }

  function openRename(device) {
    state.rename.visible = true;
    state.rename.device = device;
    state.rename.name = device?.device_name ?? '';
  }

  function closeRename() {
    state.rename.visible = false;
    state.rename.device = null;
    state.rename.name = '';
  }

  const canSaveRename = () =>
      !!state.rename.device && state.rename.name.trim() !== '' && !state.rename.saving;

  async function saveRename() {
    if (!canSaveRename()) return;
    const {device} = state.rename;
    state.rename.saving = true;
    try {
      const reply = await api.renameDevice(device.id, state.rename.name.trim());
      if (reply?.success === true) {
        state.rename.visible = false;
        await loadDevices();
      } else {
        state.error = refusal(reply, 'errors.renameFailed');
      }
    } catch (error) {
      state.error = texts.error(error, 'errors.renameFailed');
    } finally {
      state.rename.saving = false;
      state.rename.device = null;
      state.rename.name = '';
    }
  }

  return {
    state,
    loadDevices,
    askRemove,
    cancelRemove,
    confirmRemove,
    openRename,
    closeRename,
    canSaveRename,
    saveRename,
  };
}
