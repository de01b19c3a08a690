// The catalogue's shape: the same keys and placeholders in every locale, plain texts, and a
// text for every key the interface uses.

import {readdirSync, readFileSync, statSync} from 'node:fs';
import {join} from 'node:path';
import {describe, expect, it} from 'vitest';

import {SUPPORTED_LOCALES} from './locales.js';
import {messages} from './messages/index.js';

const CODES = [
  'zh-CN', 'zh-TW', 'en', 'fr', 'de',  'it', 'es', 'pt', 'ja', 'ko', 'vi', 'th', 'nl', 'pl', 'ar',
  'id',    'sv',    'jv', 'ms', 'fil', 'hi', 'pa', 'ro', 'cs', 'hu', 'el', 'he', 'bg', 'sk'
];
const NAMESPACES = [
  'rewards',  'app',    'home',   'login',         'onboarding', 'settings',  'devices',
  'traffic',  'nodes',  'region', 'announcements', 'debug',      'errors',    'language',
  'register', 'update', 'tray',   'apiErrors',     'validation', 'invitation'
];
const PRODUCT_TEXTS = [
  'app.closeHintDesc', 'onboarding.title', 'settings.autoStartDesc', 'tray.quit',
  'invitation.pending'
];
const LANGUAGE_NAMES = {
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  en: 'English',
  fr: 'Français',
  de: 'Deutsch',
  it: 'Italiano',
  es: 'Español',
  pt: 'Português',
  ja: '日本語',
  ko: '한국어',
  vi: 'Tiếng Việt',
  th: 'ภาษาไทย',
  nl: 'Nederlands',
  pl: 'Polski',
  ar: 'العربية',
  id: 'Bahasa Indonesia',
  sv: 'Svenska',
  jv: 'Basa Jawa',
  ms: 'Bahasa Melayu',
  fil: 'Filipino',
  hi: 'हिन्दी',
  pa: 'ਪੰਜਾਬੀ',
  ro: 'Română',
  cs: 'Čeština',
  hu: 'Magyar',
  el: 'Ελληνικά',
  he: 'עברית',
  bg: 'Български',
  sk: 'Slovenčina'
};

function flatten(tree, prefix = '', out = new Map()) {
  for (const [key, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${key}` : key;
    if (typeof value === 'string')
      out.set(path, value);
    else
      flatten(value, path, out);
  }
  return out;
}

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const catalogue =
    Object.fromEntries(Object.entries(messages).map(([code, tree]) => [code, flatten(tree)]));
const english = catalogue.en;

describe('message catalogue', () => {
  it('holds exactly the 29 locales, in order', () => {
    expect(SUPPORTED_LOCALES).toEqual(CODES);
    expect(Object.keys(messages)).toEqual(CODES);
  });

  it('has 442 keys in 20 namespaces in catalogue order', () => {
    expect(Object.keys(messages.en)).toEqual(NAMESPACES);
    expect(english.size).toBe(442);
  });

  it.each(CODES)('%s has the same keys and placeholders as English', (code) => {
    const texts = catalogue[code];
    expect([...texts.keys()]).toEqual([...english.keys()]);
    for (const [key, text] of texts) {
      expect(placeholders(text), key).toEqual(placeholders(english.get(key)));
    }
  });

  it.each(CODES)('%s has plain one-line texts, the language names and the fixed names', (code) => {
    const texts = catalogue[code];
    for (const [key, text] of texts) {
      expect(text, key).not.toBe('');
      expect(text, key).not.toMatch(/[\r\n]|<\/?[a-z][^>]*>/i);
      expect(text.replace(/\{\w+\}/g, ''), key).not.toMatch(/[{}]/);
    }
    for (const [language, name] of Object.entries(LANGUAGE_NAMES)) {
      expect(texts.get(`language.${language}`)).toBe(name);
    }
    expect(texts.get('home.adBlock')).toBe('Stream Boost');
    expect(texts.get('settings.killSwitch')).toBe('Kill Switch');
    for (const key of PRODUCT_TEXTS) expect(texts.get(key), key).toContain('Tidemark');
  });

  it('has a text for every key that the interface names', () => {
    const root = join(import.meta.dirname, '..');
    const sources = [];
    const walk = (dir) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) {
          if (name !== 'messages') walk(path);
        } else if (/\.(js|vue)$/.test(name) && !name.endsWith('.test.js')) {
          sources.push(readFileSync(path, 'utf8'));
        }
      }
    };
    walk(root);
    const used = new Set();
    for (const source of sources) {
      for (const match of source.matchAll(/\b(?:t|te|\$t)\(\s*['"`]([\w-]+(?:\.[\w-]+)+)['"`]/g))
        used.add(match[1]);
    }
    expect(used.size).toBeGreaterThan(0);
    for (const key of used) expect(english.has(key), key).toBe(true);
  });
});
