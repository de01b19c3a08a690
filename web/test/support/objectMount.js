// A renderer onto plain objects, so that a test can mount a page with its real template,
// stores and reactivity, look elements up by their data-test names and click them.

import {createRenderer, nextTick} from 'vue';

class FakeNode {
  constructor(tag, text = '') {
    this.tag = tag;
    this.text = text;
    this.props = {};
    this.children = [];
    this.parent = null;
    this.events = {};
    this.value = '';
  }

  addEventListener(name, handler) { (this.events[name] ??= []).push(handler); }

  removeEventListener(name, handler) {
    this.events[name] = (this.events[name] ?? []).filter((h) => h !== handler);
  }
}

function detach(node) {
  const {parent} = node;
  if (!parent) return;
  parent.children.splice(parent.children.indexOf(node), 1);
  node.parent = null;
}

const renderer = createRenderer({
  createElement: (tag) => new FakeNode(tag),
  createText: (text) => new FakeNode('#text', text),
  createComment: (text) => new FakeNode('#comment', text),
  setText: (node, text) => {
    node.text = text;
  },
  setElementText: (element, text) => {
    for (const child of [...element.children]) detach(child);
    if (text) renderer.ops.insert(new FakeNode('#text', text), element, null);
  },
  insert: (child, parent, anchor) => renderer.ops.insert(child, parent, anchor),
  remove: detach,
  parentNode: (node) => node.parent,
  nextSibling: (node) => {
    const siblings = node.parent?.children ?? [];
    return siblings[siblings.indexOf(node) + 1] ?? null;
  },
  patchProp: (element, key, previous, next) => {
    if (next === null || next === undefined || next === false)
      delete element.props[key];
    else
      element.props[key] = next;
  },
});
renderer.ops = {
  insert(child, parent, anchor) {
    detach(child);
    const at = anchor ? parent.children.indexOf(anchor) : -1;
    if (at >= 0)
      parent.children.splice(at, 0, child);
    else
      parent.children.push(child);
    child.parent = parent;
  },
};

/** Mounts `component` with `setup(app)` run first; answers the root node and the app. */
export function mountPage(component, setup = () => {}) {
  const root = new FakeNode('root');
  const app = renderer.createApp(component);
  setup(app);
  app.mount(root);
  return {root, app};
}

/** Lets awaited replies land and the page redraw. */
export async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
    await nextTick();
  }
}

function* walk(node) {
  yield node;
  for (const child of node.children) yield* walk(child);
}

export function findAll(root, name) {
  return [...walk(root)].filter((node) => node.props['data-test'] === name);
}

export function find(root, name) { return findAll(root, name)[0] ?? null; }

/** The text of a node, white space collapsed. */
export function textOf(node) {
  const parts = [...walk(node)].filter((n) => n.tag === '#text').map((n) => n.text);
  return parts.join(' ').replace(/\s+/g, ' ').trim();
}

export function click(node) { node.props.onClick?.({target: node, currentTarget: node}); }

/** Types `text` into a field bound with v-model. */
export function type(node, text) {
  node.value = text;
  for (const handler of node.events.input ?? []) handler({target: node});
  node.props.onInput?.({target: node});
}
