import {mkdtempSync, readdirSync, readFileSync, rmSync, statSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fileURLToPath} from 'node:url';
import {build} from 'vite';
import {afterAll, beforeAll, describe, expect, it} from 'vitest';

import {inlineScripts} from './html.js';

const root = fileURLToPath(new URL('..', import.meta.url));
let outDir;
let files;

const read = (path) => readFileSync(join(outDir, path));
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
});
