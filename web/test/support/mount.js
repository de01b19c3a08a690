// Mounts a component into the document of dom-environment.js with the page's store, the
// translation instance, a stand-in router and any values the page injects; with the few
// steps a test takes on the mounted page.
// A test file that mounts starts with `// @vitest-environment fake-dom`.

import {createApp, nextTick} from 'vue';
import {routerKey} from 'vue-router';

import {i18n} from '../../src/i18n/index.js';

import {FakeEvent} from './dom.js';

// Taken before a test puts a stand-in document of its own in place (installPage does).
const pageDocument = globalThis.document;

/** A router that only records where the page was sent. */
export function recordingRouter() {
  const visited = [];
  return {visited, push: async (to) => void visited.push(to)};
}

/** `provide` holds what the page injects, by key (symbols too). */
export function mount(component, {pinia, router = recordingRouter(), provide = {}} = {}) {
  const app = createApp(component);
  if (pinia) app.use(pinia);
  app.use(i18n);
  app.provide(routerKey, router);
  for (const key of Reflect.ownKeys(provide)) app.provide(key, provide[key]);
  const root = pageDocument.body.appendChild(pageDocument.createElement('div'));
  app.mount(root);
  return {
    root,
    router,
    /** Lets `rounds` turns of the event loop pass (awaited replies land), then the redraw. */
    async settle(rounds = 0) {
      for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
      await nextTick();
    },
    unmount() {
      app.unmount();
      root.parentNode?.removeChild(root);
    },
  };
}

export const findAll = (node, test) => node.querySelectorAll(`[data-test="${test}"]`);

export const find = (node, test) => node.querySelector(`[data-test="${test}"]`);

/** The text a reader sees: the texts of the node's parts one after the other, spaced once. */
export function textOf(node) {
  const texts = [];
  const walk = (part) => {
    if (part.nodeType === 3) texts.push(part.nodeValue);
    for (const child of part.childNodes) walk(child);
  };
  walk(node);
  return texts.join(' ').replace(/\s+/g, ' ').trim();
}

/** Sends the event a field sends after the user's edit: "input" or "change". */
export function fire(element, type) { element.dispatchEvent(new FakeEvent(type)); }

/** Types `text` into a field, as the user does. */
export function type(element, text) {
  element.value = text;
  fire(element, 'input');
}
