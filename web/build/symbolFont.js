// The symbol font of the interface: the published font cut down to the symbols that the source
// under src/ names, made anew by every build (and by the development server when it starts), so
// that a symbol added to a page is in the font the page gets.

import {execFileSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import {existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export const SYMBOL_FONT_SCRIPT = join(here, 'symbol_font.py');
// Debian's own python, the one that the fonttools package serves.
export const PYTHON = '/usr/bin/python3';
export const FULL_SYMBOL_FONT = createRequire(import.meta.url).resolve(
    '@fontsource-variable/material-symbols-outlined/files/material-symbols-outlined-latin-fill-normal.woff2');
// The name the style sheet asks for; the plugin below answers it with the cut-down font.
export const SYMBOL_FONT_IMPORT = '@nortwick/symbols/material-symbols-outlined.woff2';

const NAME = '[a-z0-9_]+';
// A symbol is written as its name: the text of its element or a text in the code that puts it
// there (a table entry, a conditional). Every such word is a candidate; the font's own list of
// names decides which of them are symbols.
const CANDIDATES = [
  new RegExp(`(['"\`])(${NAME})\\1`, 'g'),
  new RegExp(`>\\s*(${NAME})\\s*<`, 'g'),
];

function sourceFiles(dir) {
  return readdirSync(dir, {recursive: true})
      .map((name) => join(dir, name))
      .filter((path) => /\.(vue|js)$/.test(path) && !/\.test\.js$/.test(path));
}

/** Every word of the source that could name a symbol, sorted. */
export function symbolNameCandidates(srcDir) {
  const words = new Set();
  for (const path of sourceFiles(srcDir)) {
    const text = readFileSync(path, 'utf8');
    for (const pattern of CANDIDATES) {
      for (const match of text.matchAll(pattern)) words.add(match.at(-1));
    }
  }
  return [...words].sort();
}

/** The axes and symbol names of a font file. */
export function describeFont(path) {
  return JSON.parse(execFileSync(PYTHON, [SYMBOL_FONT_SCRIPT, 'list', path], {encoding: 'utf8'}));
}

/**
 * Writes the cut-down font to `outFile` unless the one there was made from the same names,
 * font and script. The file is replaced whole, so a build that runs beside reads either font.
 */
export function writeSymbolFont(srcDir, outFile) {
  const names = symbolNameCandidates(srcDir).join('\n') + '\n';
  const key = createHash('sha256')
                  .update(names)
                  .update(readFileSync(FULL_SYMBOL_FONT))
                  .update(readFileSync(SYMBOL_FONT_SCRIPT))
                  .digest('hex');
  const keyFile = `${outFile}.key`;
  if (existsSync(outFile) && existsSync(keyFile) && readFileSync(keyFile, 'utf8') === key) return;
  mkdirSync(dirname(outFile), {recursive: true});
  const unique = `${process.pid}-${Date.now()}`;
  const namesFile = `${outFile}.${unique}.names`;
  const madeFile = `${outFile}.${unique}.woff2`;
  writeFileSync(namesFile, names);
  try {
    execFileSync(PYTHON, [SYMBOL_FONT_SCRIPT, 'subset', FULL_SYMBOL_FONT, madeFile, namesFile],
                 {stdio: ['ignore', 'ignore', 'inherit']});
  } finally {
    rmSync(namesFile, {force: true});
  }
  renameSync(madeFile, outFile);
  writeFileSync(`${keyFile}.${unique}`, key);
  renameSync(`${keyFile}.${unique}`, keyFile);
}

/** The Vite plugin: makes the font before the build and points the sheet's reference at it. */
export function symbolFont({srcDir, outFile}) {
  return {
    name: 'nortwick-symbol-font',
    // The style sheets' url() references are resolved through the aliases, not through plugins.
    config: () => ({resolve: {alias: [{find: SYMBOL_FONT_IMPORT, replacement: outFile}]}}),
    buildStart() {
      writeSymbolFont(srcDir, outFile);
    },
  };
}
