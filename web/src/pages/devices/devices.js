// The Devices page's state and actions: the device list with its quota, removal and rename.

import {reactive} from 'vue';

const MINUTE_MS = 60_000;
const HOUR_MS = 60 * MINUTE_MS;
const DAY_MS = 24 * HOUR_MS;

/**
 * How long ago a device was last active: {key, n} of a catalogue text, {date} for a week or
 * more, or {text: "-"} without a time.
 */
export function lastActive(device, now, locale) {
  const text = device?.last_active_at || device?.last_login_at;
  const time = text ? new Date(text).getTime() : NaN;
  if (Number.isNaN(time)) return {text: '-'};
  const age = now - time;
  if (age < MINUTE_MS) return {key: 'devices.justNow'};
  if (age < HOUR_MS) return {key: 'devices.minutesAgo', n: Math.floor(age / MINUTE_MS)};
  if (age < DAY_MS) return {key: 'devices.hoursAgo', n: Math.floor(age / HOUR_MS)};
  if (age < 7 * DAY_MS) return {key: 'devices.daysAgo', n: Math.floor(age / DAY_MS)};
  return {text: new Date(time).toLocaleDateString(locale)};
}

/**
 * The quota card of a summary. An account whose limit is 0 counts as full: nothing can be
 * added, so the bar shows it at the limit rather than a figure divided by zero.
 */
export function quotaCard(summary) {
  const active = Number(summary?.active) || 0;
  const max = Number(summary?.max_devices) || 0;
  const share = max > 0 ? (active / max) * 100 : 100;
  return {
    active,
    max,
    badge: summary?.can_add_more ? {key: 'devices.canAdd', n: max - active, tone: 'green'} :
                                   {key: 'devices.atLimit', tone: 'amber'},
    percentText: `${Math.round(share)}%`,
    barWidth: Math.min(100, share),
    atLimit: active >= max,
  };
}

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

  const refusal = (reply, fallbackKey) => reply?.message || texts.text(fallbackKey);

  async function loadDevices() {
    state.loading = true;
    state.error = '';
    try {
      const reply = await api.getDevices();
      if (reply?.success === true) {
        state.devices = Array.isArray(reply.data?.devices) ? reply.data.devices : [];
        state.summary = reply.data?.summary ?? null;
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
