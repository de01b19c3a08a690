// A test environment for mounting components: the client build of each component and the
// small document of dom.js in place of a browser's. A test file opts in with the comment
// `// @vitest-environment fake-dom` (vite.config.js names this file for it).

import {FakeDocument, FakeElement, FakeSvgElement} from './dom.js';

const NAMES = ['document', 'window', 'Element', 'SVGElement'];

export default {
  name: 'fake-dom',
  transformMode: 'web',
  setup(global) {
    const saved = NAMES.map((name) => [name, Object.getOwnPropertyDescriptor(global, name)]);
    const document = new FakeDocument();
    const values = {
      document,
      window: {document},
      Element: FakeElement,
      SVGElement: FakeSvgElement,
    };
    for (const name of NAMES) {
      Object.defineProperty(
          global, name, {value: values[name], configurable: true, writable: true});
    }
    return {
      teardown() {
        for (const [name, descriptor] of saved) {
          if (descriptor)
            Object.defineProperty(global, name, descriptor);
          else
            delete global[name];
        }
      },
    };
  },
};
