// Mounts a component into the document of dom-environment.js with the page's store, the
// translation instance and, when given, a stand-in router.

import {createApp, nextTick} from 'vue';
import {routerKey} from 'vue-router';

import {i18n} from '../../src/i18n/index.js';

// Taken before a test puts a stand-in document of its own in place (installPage does).
const pageDocument = globalThis.document;

/** A router that only records where the page was sent. */
export function recordingRouter() {
  const visited = [];
  return {visited, push: async (to) => void visited.push(to)};
}

export function mount(component, {pinia, router = recordingRouter()} = {}) {
  const app = createApp(component);
  if (pinia) app.use(pinia);
  app.use(i18n);
  app.provide(routerKey, router);
  const root = pageDocument.body.appendChild(pageDocument.createElement('div'));
  app.mount(root);
  return {
    root,
    router,
    settle: () => nextTick(),
    unmount() {
      app.unmount();
      root.parentNode?.removeChild(root);
    },
  };
}
