// The page's private entry point to the native side, installed at document start in the top
// frame of the application's own page. See shell/README.md for the contract.
(() => {
  if (window.__NORTWICK_IPC__) return;
  // WebKitGTK's script message handler, or WebView2's message channel: both take a text.
  const channel = window.webkit?.messageHandlers?.nortwick ?? window.chrome.webview;
  const pending = new Map();
  const handlers = new Map();
  // An answer goes to whatever page the window shows: one still under way for an earlier page
  // (the window reloaded) arrives under that page's call number, and must settle nothing here.
  // So each page numbers its calls from a random start of its own.
  let nextCall = crypto.getRandomValues(new Uint32Array(1))[0] * 2 ** 20 + 1;
  let nextHandler = 1;

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function unlisten(event, eventId) {
    for (const [handler, entry] of handlers) {
      if (entry.eventId === eventId) handlers.delete(handler);
    }
    return invoke('plugin:event|unlisten', { event, eventId });
  }

  async function listen(event, handler, options = {}) {
    const id = nextHandler++;
    const entry = { callback: handler, eventId: null };
    handlers.set(id, entry);
    const target = options.target ?? { kind: 'Any' };
    try {
      entry.eventId = await invoke('plugin:event|listen', { event, target, handler: id });
    } catch (error) {
      handlers.delete(id);
      throw error;
    }
    return () => unlisten(event, entry.eventId);
  }

  const answer = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value);
    else call.reject(value);
  };

  const deliver = (handler, event) => {
    const entry = handlers.get(handler);
    if (entry) entry.callback(event);
  };

  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__NORTWICK_IPC__', fixed(Object.freeze({ invoke, listen, unlisten })));
  Object.defineProperty(window, '__NORTWICK_IPC_ANSWER__', fixed(answer));
  Object.defineProperty(window, '__NORTWICK_IPC_EVENT__', fixed(deliver));
})();
