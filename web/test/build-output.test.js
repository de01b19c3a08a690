import {mkdtempSync, readdirSync, readFileSync, rmSync, statSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fileURLToPath} from 'node:url';
import {build} from 'vite';
import {afterAll, beforeAll, describe, expect, it} from 'vitest';

import {describeFont, FULL_SYMBOL_FONT, symbolNameCandidates} from '../build/symbolFont.js';

import {inlineScripts} from './html.js';

const root = fileURLToPath(new URL('..', import.meta.url));
const KIB = 1024;
let outDir;
let files;

const read = (path) => readFileSync(join(outDir, path));
const sizeOf = (path) => statSync(join(outDir, path)).size;

// The entry module and the entry sheet that the page names.
function entryFiles() {
  const page = read('index.html').toString('utf8');
  return {
    script: page.match(/<script type="module" crossorigin src="([^"]+)">/)[1],
    sheet: page.match(/<link rel="stylesheet" crossorigin href="([^"]+)">/)[1],
  };
}

// What the symbol elements of the components show: the words written in them, and the quoted
// words of the expressions they show (symbol names among other operands).
function symbolsInTemplates() {
  const element = /<(\w+)\b[^>]*class="[^"]*material-symbols-outlined[^"]*"[^>]*>([\s\S]*?)<\/\1>/g;
  const words = new Set();
  const quoted = new Set();
  const components = readdirSync(join(root, 'src'), {recursive: true}).filter((f) => f.endsWith('.vue'));
  for (const file of components) {
    for (const [, , content] of readFileSync(join(root, 'src', file), 'utf8').matchAll(element)) {
      const word = content.trim();
      if (/^[a-z0-9_]+$/.test(word)) words.add(word);
      for (const [, expression] of content.matchAll(/\{\{([\s\S]*?)\}\}/g)) {
        for (const [, text] of expression.matchAll(/'([a-z0-9_]+)'/g)) quoted.add(text);
      }
    }
  }
  return {words, quoted};
}
const pngHeader = (bytes) => ({
  width: bytes.readUInt32BE(16),
  height: bytes.readUInt32BE(20),
  bitDepth: bytes[24],
  colourType: bytes[25],
});

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'web-build-'));
  await build({root, logLevel: 'silent', build: {outDir, emptyOutDir: true}});
  files = readdirSync(outDir, {recursive: true})
              .filter((name) => statSync(join(outDir, name)).isFile())
              .map((name) => '/' + name.split('\\').join('/'));
}, 120_000);

afterAll(() => {
  if (outDir) rmSync(outDir, {recursive: true, force: true});
});

describe('built web interface', () => {
  it('names every file as the asset map expects', () => {
    expect(files).toContain('/index.html');
    expect(files).toContain('/favicon.png');
    const others = files.filter((f) => f !== '/index.html' && f !== '/favicon.png');
    for (const file of others)
      expect(file).toMatch(/^\/assets\/[^/]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/);
    expect(others.filter((f) => f.endsWith('.woff2'))).toHaveLength(9);
  });

  it('keeps the pre-paint script as the page\'s only inline script, byte for byte', () => {
    const source = readFileSync(join(root, 'index.html'), 'utf8');
    const built = read('index.html').toString('utf8');
    expect(inlineScripts(built)).toEqual(inlineScripts(source));
    expect(inlineScripts(built)).toHaveLength(1);

    const moduleScripts =
        [...built.matchAll(/<script type="module" crossorigin src="([^"]+)"><\/script>/g)];
    const sheets = [...built.matchAll(/<link rel="stylesheet" crossorigin href="([^"]+)">/g)];
    expect(moduleScripts).toHaveLength(1);
    expect(sheets).toHaveLength(1);
    for (const [, ref] of [...moduleScripts, ...sheets]) expect(files).toContain(ref);
    expect(built).toContain('<div id="app"></div>');
  });

  it('loads nothing from the network and needs no eval', () => {
    for (const file of files.filter((f) => /\.(html|css|js)$/.test(f))) {
      const text = read(file).toString('utf8');
      // Remote links in url(), src and href would break a page that has no connection yet.
      expect(text, file).not.toMatch(/url\(\s*['"]?(https?:)?\/\//);
      expect(text, file).not.toMatch(/(src|href)\s*=\s*["'](https?:)?\/\//);
      expect(text, file).not.toMatch(/@import\s+(url\()?['"]?(https?:)?\/\//);
    }
    for (const file of files.filter((f) => f.endsWith('.js'))) {
      const text = read(file).toString('utf8');
      expect(text, file).not.toMatch(/\beval\(|new Function\(/);
    }
  });

  it('ships the favicon and the logo mark as RGBA pictures of their sizes', () => {
    const rgba = {bitDepth: 8, colourType: 6};
    expect(pngHeader(read('favicon.png'))).toEqual({width: 64, height: 64, ...rgba});
    const logo = files.filter((f) => /^\/assets\/logo-.*\.png$/.test(f));
    expect(logo).toHaveLength(1);
    expect(pngHeader(read(logo[0]))).toEqual({width: 256, height: 256, ...rgba});
  });

  it('paints first with a light entry: its script, its sheet and the fonts that sheet loads', () => {
    const {script, sheet} = entryFiles();
    expect(sizeOf(script)).toBeLessThanOrEqual(350 * KIB);
    expect(sizeOf(sheet)).toBeLessThanOrEqual(150 * KIB);
    const sheetText = read(sheet).toString('utf8');
    const fonts = [...sheetText.matchAll(/url\((\/assets\/[^)]+\.woff2)\)/g)].map((m) => m[1]);
    expect(fonts).toHaveLength(9);
    for (const font of fonts) expect(sizeOf(font), font).toBeLessThanOrEqual(300 * KIB);
    // The head preloads the faces of the first screens, all of them faces the sheet names.
    const page = read('index.html').toString('utf8');
    const preloaded = [...page.matchAll(/<link rel="preload" as="font" type="font\/woff2" crossorigin="" href="([^"]+)">/g)]
                          .map((m) => m[1]);
    expect(preloaded.map((f) => f.replace(/-[\w-]{8}\.woff2$/, '').replace('/assets/', '')).sort())
        .toEqual(['manrope-latin-wght-normal', 'material-symbols-outlined', 'space-grotesk-latin-wght-normal']);
    for (const font of preloaded) expect(fonts).toContain(font);
    // And the module of Home, where a signed-in start lands, with the modules that it imports.
    const modules = [...page.matchAll(/<link rel="modulepreload" crossorigin="" href="([^"]+)">/g)].map((m) => m[1]);
    expect(modules.filter((f) => /^\/assets\/HomePage-[\w-]{8}\.js$/.test(f))).toHaveLength(1);
    expect(modules).not.toContain(script);
    for (const module of modules) expect(files).toContain(module);

    // Each flag picture is a file of its own, which a page fetches when it shows that flag: the
    // table of their addresses inlines none and is not in the entry.
    const flagFiles = files.filter((f) => /^\/assets\/[a-z]{2}-[\w-]{8}\.svg$/.test(f));
    expect(flagFiles.length).toBeGreaterThanOrEqual(250);
    const tables = files.filter((f) => f.endsWith('.js') && read(f).toString('utf8').includes(flagFiles[0]));
    expect(tables).toHaveLength(1);
    expect(tables[0]).not.toBe(script);
    expect(read(tables[0]).toString('utf8')).not.toMatch(/data:image/);

    // Each language's texts are a module of their own, loaded when the language is shown.
    const entryText = read(script).toString('utf8');
    expect(entryText).toContain('Quit Tidemark');
    expect(entryText).not.toContain('退出 Tidemark');
  });

  it('has in its symbol font every symbol that the source names, and little else', () => {
    const fontFile = files.find((f) => /^\/assets\/material-symbols-outlined-[^/]+\.woff2$/.test(f));
    const subset = describeFont(join(outDir, fontFile));
    const full = describeFont(FULL_SYMBOL_FONT);
    const known = new Set(full.names);
    const carried = new Set(subset.names);

    // A word written in a symbol element is a symbol: one the font lacks would show as text.
    const {words, quoted} = symbolsInTemplates();
    expect(words.size).toBeGreaterThan(20);
    for (const name of words) expect(known.has(name) && carried.has(name), name).toBe(true);
    const used = [...quoted, ...symbolNameCandidates(join(root, 'src'))].filter((n) => known.has(n));
    for (const name of used) expect(carried.has(name), name).toBe(true);

    // Filled symbols still fill, and the rest of the font stays out.
    expect(subset.axes).toEqual(full.axes);
    expect(subset.names.length).toBeLessThan(full.names.length / 10);
  });
});
