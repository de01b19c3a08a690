// Stand-ins for what the page gets from the shell and the browser: the IPC entry point with
// the store facility, web storage, the document's root element and the network.

import {vi} from 'vitest';

/**
 * Installs an IPC entry point. `commands` maps a command name to a function of its arguments;
 * what it returns is the answer, what it throws is the error. Unknown commands fail as the
 * shell fails them. Answers the list of calls made.
 */
export function installIpc(commands = {}) {
  const calls = [];
  const table = {...storeFacility(), ...commands};
  globalThis.__NORTWICK_IPC__ = {
    invoke: vi.fn(async (cmd, args) => {
      calls.push({cmd, args});
      const handler = table[cmd];
      if (!handler) throw `command ${cmd} not found`;
      return handler(args ?? {});
    }),
    listen: vi.fn(async (event, handler, options) => {
      calls.push({cmd: 'listen', event, options});
      return () => {};
    }),
  };
  return {calls, commands: table};
}

/**
 * An in-memory "plugin:store|..." facility; `files` holds each file's saved content, `damage`
 * what the shell found unreadable of a file (told once, as the shell does).
 */
export function storeFacility(files = new Map(), damage = new Map()) {
  const loaded = new Map();
  const byRid = new Map();
  const open = ({path}) => {
    if (!loaded.has(path)) {
      const rid = loaded.size + 1;
      loaded.set(path, rid);
      byRid.set(rid, {path, data: new Map(files.get(path) ?? [])});
    }
    return loaded.get(path);
  };
  const entry = (rid) => byRid.get(rid);
  return {
    'plugin:store|load': open,
    'plugin:store|get': ({rid, key}) => {
      const {data} = entry(rid);
      return data.has(key) ? [data.get(key), true] : [null, false];
    },
    'plugin:store|set': ({rid, key, value}) => {
      // The shell answers an absent value (dropped from the JSON arguments) with an error.
      if (value === undefined) throw `plugin:store|set: invalid argument value: the key is missing`;
      entry(rid).data.set(key, value);
      return null;
    },
    'plugin:store|delete': ({rid, key}) => entry(rid).data.delete(key),
    'plugin:store|damaged': ({rid}) => {
      const {path} = entry(rid);
      const told = damage.get(path) ?? null;
      damage.delete(path);
      return told;
    },
    'plugin:store|save': ({rid}) => {
      const {path, data} = entry(rid);
      files.set(path, new Map(data));
      return null;
    },
    files,
  };
}

class MemoryStorage {
  constructor() { this.items = new Map(); }
  getItem(key) { return this.items.has(key) ? this.items.get(key) : null; }
  setItem(key, value) { this.items.set(key, String(value)); }
  removeItem(key) { this.items.delete(key); }
  clear() { this.items.clear(); }
}

/** Fresh local and session storage, a document root and a navigator. */
export function installPage({languages = ['en-US'], platform = 'Win32'} = {}) {
  const attributes = new Map();
  vi.stubGlobal('localStorage', new MemoryStorage());
  vi.stubGlobal('sessionStorage', new MemoryStorage());
  vi.stubGlobal('document', {
    createElement: () => ({}),
    documentElement: {
      setAttribute: (name, value) => attributes.set(name, String(value)),
      getAttribute: (name) => attributes.get(name) ?? null,
    },
  });
  vi.stubGlobal('navigator', {languages, language: languages[0] ?? '', platform});
  return {root: globalThis.document.documentElement};
}

/** A reply of the fake network: a JSON value, a raw text, or nothing. */
export function reply(status, body) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  return {status, ok: status >= 200 && status < 300, text: async () => text};
}

/** A JWT-shaped token whose payload carries `exp` (seconds). */
export function tokenExpiringAt(expSeconds, label = 'a') {
  const payload = Buffer.from(JSON.stringify({exp: expSeconds, sub: label})).toString('base64url');
  return `header.${payload}.signature-${label}`;
}
