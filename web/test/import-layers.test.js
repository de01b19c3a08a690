// The arrows between the modules of src/ point one way: from the entry down to the bridge,
// never back up and never round in a circle. A store that imported a page or the boot, or
// two stores that imported each other, would make the start-up order decide which of them
// sees the other half-built.

import {readdirSync, readFileSync} from 'node:fs';
import {dirname, join, posix, relative, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {describe, expect, it} from 'vitest';

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), '../src');

// Upper rows may import from lower rows and from their own row, never from a row above.
// A path is placed by its first folder under src/ (or its own name for the files at the top).
const LAYERS = [
  ['main.js', 'App.vue', 'router'],
  ['pages', 'boot', 'auth', 'connect'],
  ['components'],
  ['stores'],
  ['api', 'xray'],
  ['bridge', 'utils', 'i18n', 'config', 'assets', 'styles'],
];

function layerOf(path) {
  const top = path.split('/')[0];
  const row = LAYERS.findIndex(names => names.includes(top));
  if (row < 0) throw new Error(`${path} sits in no layer: add its folder to LAYERS`);
  return row;
}

function sourceFiles(dir = SRC) {
  return readdirSync(dir, {withFileTypes: true}).flatMap(entry => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    if (!/\.(js|vue)$/.test(entry.name) || entry.name.endsWith('.test.js')) return [];
    return [relative(SRC, path).split('\\').join('/')];
  });
}

const STATIC_IMPORT = /^\s*(?:import|export)\b[^'"`;]*?(?:\bfrom\s*)?['"](\.{1,2}\/[^'"]+)['"]/gm;
const DYNAMIC_IMPORT = /\bimport\(\s*['"](\.{1,2}\/[^'"]+)['"]\s*\)/g;
const ANY_RELATIVE_PATH = /['"](\.{1,2}\/[^'"\s]+\.(?:js|vue|css|png))['"]/g;

// The relative imports of one file, as paths under src/. Every quoted relative module path
// in the file must be one of them, so an import written in a form the patterns above do not
// know fails here instead of slipping past the check.
function importsOf(file) {
  const text = readFileSync(join(SRC, file), 'utf8');
  const found = new Set();
  for (const pattern of [STATIC_IMPORT, DYNAMIC_IMPORT]) {
    for (const match of text.matchAll(pattern)) found.add(match[1]);
  }
  for (const match of text.matchAll(ANY_RELATIVE_PATH)) {
    if (!found.has(match[1])) throw new Error(`${file}: '${match[1]}' is not read as an import`);
  }
  return [...found].map(spec => posix.normalize(posix.join(posix.dirname(file), spec)));
}

function importGraph() {
  const graph = new Map();
  for (const file of sourceFiles()) graph.set(file, importsOf(file));
  return graph;
}

// Each circle once, as the path from its first module round to it again.
function circles(graph) {
  const found = [];
  const state = new Map();  // file -> 'open' while on the path, 'done' once left
  const path = [];
  const visit = file => {
    state.set(file, 'open');
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(file, 'done');
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return found.map(circle => circle.join(' → '));
}

describe('imports of src/', () => {
  const graph = importGraph();

  it('name files that exist', () => {
    const missing = [...graph].flatMap(
        ([file, targets]) => targets.filter(target => !/\.(css|png)$/.test(target) &&
                                                      !graph.has(target))
                                 .map(target => `${file} → ${target}`));
    expect(missing).toEqual([]);
  });

  it('form no circle', () => {
    expect(circles(graph)).toEqual([]);
  });

  it('point from a layer down or within it, never up', () => {
    const upward = [...graph].flatMap(
        ([file, targets]) => targets.filter(target => layerOf(target) < layerOf(file))
                                 .map(target => `${file} → ${target}`));
    expect(upward).toEqual([]);
  });
});
