// The page's only way to the native side: the entry point that the shell installs as
// window.__NORTWICK_IPC__. It is looked up at every call, so a test can install a stand-in.

const ENTRY_POINT = '__NORTWICK_IPC__';

function entryPoint() {
  const ipc = globalThis[ENTRY_POINT];
  if (!ipc || typeof ipc.invoke !== 'function') {
    throw new Error('The native bridge is not available on this page');
  }
  return ipc;
}

/** Sends `command` with one object of named arguments; resolves with its JSON answer. */
export async function invoke(command, args = {}) {
  return entryPoint().invoke(command, args ?? {});
}

/**
 * Subscribes `handler` to a named event of the native side, by default whichever window it
 * targets. Resolves with the operation that ends the subscription.
 */
export async function listen(event, handler, target = {kind: 'Any'}) {
  return entryPoint().listen(event, handler, {target});
}
