// The shell facilities that the interface calls directly. Each rejects with the facility's
// error; every caller catches.

import {invoke} from './ipc.js';

export function isAutostartEnabled() { return invoke('plugin:autostart|is_enabled'); }

export function enableAutostart() { return invoke('plugin:autostart|enable'); }

export function disableAutostart() { return invoke('plugin:autostart|disable'); }

/** Opens `url` with the system's default handler. */
export function openUrl(url) { return invoke('plugin:opener|open_url', {url}); }

export function relaunchApp() { return invoke('plugin:process|restart'); }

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

/** Loads a store file of the application data folder. */
export async function loadStore(path) {
  return new KeyValueStore(await invoke('plugin:store|load', {path}));
}
