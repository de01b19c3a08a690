import {readFileSync} from 'node:fs';
import {fileURLToPath} from 'node:url';
import vm from 'node:vm';
import {describe, expect, it} from 'vitest';

import {inlineScripts} from './html.js';

const entryPage = readFileSync(fileURLToPath(new URL('../index.html', import.meta.url)), 'utf8');

// Runs the pre-paint script against a stand-in page and answers the root element's classes.
function runPrePaint({stored = null, prefersLight = false, storageFails = false}) {
  const classes = new Set();
  const page = {
    localStorage: {
      getItem(key) {
        if (storageFails) throw new Error('storage is not available');
        return key === 'app_settings' ? stored : null;
      },
    },
    matchMedia: (query) => ({matches: query === '(prefers-color-scheme: light)' && prefersLight}),
    document: {documentElement: {classList: {add: (name) => classes.add(name)}}},
  };
  page.window = page;
  const [script] = inlineScripts(entryPage);
  vm.runInNewContext(script, page);
  return [...classes];
}

describe('pre-paint theme script', () => {
  it.each([
    ['nothing stored, light system', {prefersLight: true}, ['light']],
    ['nothing stored, dark system', {prefersLight: false}, []],
    ['"system", light system', {stored: '{"theme":"system"}', prefersLight: true}, ['light']],
    ['empty theme counts as "system"', {stored: '{"theme":""}', prefersLight: true}, ['light']],
    ['no theme among the settings', {stored: '{"language":"de"}', prefersLight: true}, ['light']],
    ['"light", dark system', {stored: '{"theme":"light"}', prefersLight: false}, ['light']],
    ['"dark", light system', {stored: '{"theme":"dark"}', prefersLight: true}, []],
    ['invalid JSON starts dark', {stored: '{"theme":', prefersLight: true}, []],
    ['unreadable storage starts dark', {storageFails: true, prefersLight: true}, []],
  ])('%s', (_name, page, expected) => {
    expect(runPrePaint(page)).toEqual(expected);
  });
});
