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

export const localStore = {
  get: (key) => read('localStorage', key),
  set: (key, value) => write('localStorage', key, value),
  remove: (key) => remove('localStorage', key),
};

export const sessionStore = {
  get: (key) => read('sessionStorage', key),
  set: (key, value) => write('sessionStorage', key, value),
  remove: (key) => remove('sessionStorage', key),
};
