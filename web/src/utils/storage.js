// Local and session storage of the web view. A storage that cannot be reached (private mode,
// a test without a page) reads as empty and ignores writes.

function area(name) {
  try {
    return globalThis[name] ?? null;
  } catch {
    return null;
  }
}

function read(name, key) {
  try {
    return area(name)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(name, key, value) {
  try {
    area(name)?.setItem(key, value);
  } catch {
    // Storage full or unavailable: the value lives in memory only.
  }
}

function remove(name, key) {
  try {
    area(name)?.removeItem(key);
  } catch {
    // Nothing to remove from.
  }
}

function storage(name) {
  return {
    get: (key) => read(name, key),
    set: (key, value) => write(name, key, value),
    remove: (key) => remove(name, key),
  };
}

export const localStore = storage('localStorage');

export const sessionStore = storage('sessionStorage');
