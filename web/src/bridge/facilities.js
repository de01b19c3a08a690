// The shell facilities that the interface calls directly. Each rejects with the facility's
// error; every caller catches.

import {invoke, listen} from './ipc.js';

export const MAIN_WINDOW = 'main';

export function isAutostartEnabled() { return invoke('plugin:autostart|is_enabled'); }

export function enableAutostart() { return invoke('plugin:autostart|enable'); }

export function disableAutostart() { return invoke('plugin:autostart|disable'); }

/** Opens `url` with the system's default handler. */
export function openUrl(url) { return invoke('plugin:opener|open_url', {url}); }

export function relaunchApp() { return invoke('plugin:process|restart'); }

/** Hides the main window; the program keeps running in the tray. */
export function hideWindow() { return invoke('plugin:window|hide', {label: MAIN_WINDOW}); }

/** Closes the main window; with the last window gone the program takes its exit path. */
export function destroyWindow() { return invoke('plugin:window|destroy', {label: MAIN_WINDOW}); }

/**
 * Takes over the main window's close button: while subscribed, a close only calls `handler`.
 * Resolves with the operation that gives the close button back.
 */
export function onCloseRequested(handler) {
  return listen('window://close-requested', handler, {kind: 'Window', label: MAIN_WINDOW});
}

function dialogOptions(options) {
  return typeof options === 'string' ? {title: options} : (options ?? {});
}

export function messageDialog(message, options) {
  const {title, kind, okLabel, buttons} = dialogOptions(options);
  return invoke('plugin:dialog|message', {
    message,
    title,
    kind,
    okButtonLabel: okLabel,
    buttons,
  });
}

/** Answers true for yes. */
export function askDialog(message, options) {
  const {title, kind, okLabel, cancelLabel} = dialogOptions(options);
  return invoke('plugin:dialog|ask', {
    message,
    title,
    kind,
    yesButtonLabel: okLabel,
    noButtonLabel: cancelLabel,
  });
}

/** A loaded key-value store file of the shell, addressed by its resource id. */
class KeyValueStore {
  constructor(rid) { this.rid = rid; }

  /** The stored value, or undefined when the key is absent. */
  async get(key) {
    const [value, exists] = await invoke('plugin:store|get', {rid: this.rid, key});
    return exists ? value : undefined;
  }

  set(key, value) { return invoke('plugin:store|set', {rid: this.rid, key, value}); }

  delete(key) { return invoke('plugin:store|delete', {rid: this.rid, key}); }

  save() { return invoke('plugin:store|save', {rid: this.rid}); }
}

// What the first load of each store file found damaged: the shell tells it once, and every
// caller that loads the file sees it.
const damageOf = new Map();

/**
 * Loads a store file of the application data folder. Its `damage` is what the shell could not
 * read of it (a file that is no store, values that no longer open), in words for the log, or
 * null; an absent file is an empty store, not a damaged one.
 */
export async function loadStore(path) {
  const store = new KeyValueStore(await invoke('plugin:store|load', {path}));
  if (!damageOf.has(path)) {
    damageOf.set(path, invoke('plugin:store|damaged', {rid: store.rid})
                           .then((damage) => (typeof damage === 'string' ? damage : null), () => null));
  }
  store.damage = await damageOf.get(path);
  return store;
}

/** Forgets what the loads found, as a new page would (for tests). */
export function forgetStoreDamage() { damageOf.clear(); }
