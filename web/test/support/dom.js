// A small document for mounting components in tests: elements, text and comment nodes,
// attributes, bubbling events and attribute selectors; just what Vue's DOM renderer touches.

export class FakeEvent {
  constructor(type, {bubbles = true} = {}) {
    this.type = type;
    this.bubbles = bubbles;
    this.target = null;
    this.currentTarget = null;
    this.defaultPrevented = false;
    this.propagationStopped = false;
    this.immediateStopped = false;
  }

  stopPropagation() { this.propagationStopped = true; }

  stopImmediatePropagation() {
    this.propagationStopped = true;
    this.immediateStopped = true;
  }

  preventDefault() { this.defaultPrevented = true; }
}

class FakeNode {
  constructor(nodeType, ownerDocument) {
    this.nodeType = nodeType;
    this.ownerDocument = ownerDocument;
    this.parentNode = null;
    this.childNodes = [];
    this.listeners = new Map();
  }

  get firstChild() { return this.childNodes[0] ?? null; }

  get nextSibling() {
    const siblings = this.parentNode?.childNodes ?? [];
    return siblings[siblings.indexOf(this) + 1] ?? null;
  }

  insertBefore(child, anchor) {
    child.parentNode?.removeChild(child);
    const at = anchor ? this.childNodes.indexOf(anchor) : -1;
    if (at < 0)
      this.childNodes.push(child);
    else
      this.childNodes.splice(at, 0, child);
    child.parentNode = this;
    return child;
  }

  appendChild(child) { return this.insertBefore(child, null); }

  removeChild(child) {
    this.childNodes = this.childNodes.filter((node) => node !== child);
    child.parentNode = null;
    return child;
  }

  get textContent() {
    if (this.nodeType === 3) return this.nodeValue;
    return this.childNodes.filter((node) => node.nodeType !== 8)
        .map((node) => node.textContent)
        .join('');
  }

  set textContent(text) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    if (text !== '' && text !== null && text !== undefined)
      this.appendChild(this.ownerDocument.createTextNode(String(text)));
  }

  addEventListener(type, listener) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(listener);
  }

  removeEventListener(type, listener) {
    this.listeners.set(type, (this.listeners.get(type) ?? []).filter((l) => l !== listener));
  }

  dispatchEvent(event) {
    event.target = this;
    for (let node = this; node; node = event.bubbles ? node.parentNode : null) {
      event.currentTarget = node;
      for (const listener of [...(node.listeners.get(event.type) ?? [])]) {
        listener.call(node, event);
        if (event.immediateStopped) break;
      }
      if (event.propagationStopped) break;
    }
    return !event.defaultPrevented;
  }
}

class FakeText extends FakeNode {
  constructor(text, ownerDocument) {
    super(3, ownerDocument);
    this.nodeValue = text;
  }
}

class FakeComment extends FakeNode {
  constructor(text, ownerDocument) {
    super(8, ownerDocument);
    this.nodeValue = text;
  }
}

// Inline style: plain properties, and custom properties through the methods Vue calls.
class FakeStyle {
  setProperty(name, value) { this[name] = value; }

  removeProperty(name) { delete this[name]; }

  getPropertyValue(name) { return this[name] ?? ''; }
}

// Vue's renderer asks `instanceof Element` and `instanceof SVGElement` of its container.
export class FakeElement extends FakeNode {
  constructor(tagName, ownerDocument) {
    super(1, ownerDocument);
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map();
    this.style = new FakeStyle();
    // A field's state is a property, as in a browser, so Vue sets it as one.
    if (this.tagName === 'INPUT') {
      this.value = '';
      this.checked = false;
    }
  }

  get className() { return this.getAttribute('class') ?? ''; }

  set className(value) { this.setAttribute('class', value); }

  setAttribute(name, value) { this.attributes.set(name, String(value)); }

  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }

  hasAttribute(name) { return this.attributes.has(name); }

  removeAttribute(name) { this.attributes.delete(name); }

  get children() { return this.childNodes.filter((node) => node.nodeType === 1); }

  /** Every element below this one that `selector` matches, in document order. */
  querySelectorAll(selector) {
    const matches = compileSelector(selector);
    const found = [];
    const walk = (node) => {
      for (const child of node.children) {
        if (matches(child)) found.push(child);
        walk(child);
      }
    };
    walk(this);
    return found;
  }

  querySelector(selector) { return this.querySelectorAll(selector)[0] ?? null; }

  click() { return this.dispatchEvent(new FakeEvent('click')); }
}

export class FakeSvgElement extends FakeElement {}

// Selectors of one compound part: a tag name and any number of [name] or [name="value"].
function compileSelector(selector) {
  const parsed = /^([a-z][a-z0-9-]*)?((?:\[[^\]]+\])*)$/i.exec(selector.trim());
  if (!parsed) throw new Error(`unsupported selector ${selector}`);
  const tag = parsed[1]?.toUpperCase();
  const conditions = [...parsed[2].matchAll(/\[([^\]=]+)(?:="([^"]*)")?\]/g)].map(
      ([, name, value]) => ({name, value}));
  return (element) => (!tag || element.tagName === tag) &&
      conditions.every(({name, value}) => value === undefined ?
                           element.hasAttribute(name) :
                           element.getAttribute(name) === value);
}

export class FakeDocument {
  constructor() {
    this.documentElement = new FakeElement('html', this);
    this.body = this.documentElement.appendChild(new FakeElement('body', this));
  }

  createElement(tagName) { return new FakeElement(tagName, this); }

  createElementNS(namespace, tagName) { return new FakeSvgElement(tagName, this); }

  createTextNode(text) { return new FakeText(text, this); }

  createComment(text) { return new FakeComment(text, this); }

  querySelector(selector) { return this.documentElement.querySelector(selector); }

  querySelectorAll(selector) { return this.documentElement.querySelectorAll(selector); }
}
