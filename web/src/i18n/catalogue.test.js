// The catalogue's shape: the same keys and placeholders in every locale, plain texts, and a
// text for every key the interface uses.

import {readdirSync, readFileSync, statSync} from 'node:fs';
import {join} from 'node:path';
import {describe, expect, it} from 'vitest';

import {SUPPORTED_LOCALES} from './locales.js';
import {catalogueLoaders, en} from './messages/index.js';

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
// The product's and the features' names, written alike in every language.
const FIXED_NAMES = ['Tidemark', 'Stream Boost', 'Kill Switch'];
// The script each language is written in: its name in the language menu is written in it, so
// that a reader finds their language whatever language the interface shows.
const SCRIPTS = {
  'zh-CN': 'Han', 'zh-TW': 'Han', ja: 'Han', ko: 'Hangul', th: 'Thai', ar: 'Arabic',
  hi: 'Devanagari', pa: 'Gurmukhi', el: 'Greek', he: 'Hebrew', bg: 'Cyrillic',
};
const scriptOf = (code) => SCRIPTS[code] ?? 'Latin';

// The word for days that follows the number in each locale's sign-up window texts.
const DAY_UNITS = {
  'zh-CN': '天', 'zh-TW': '天', en: 'days', fr: 'jours', de: 'Tagen', it: 'giorni', es: 'días',
  pt: 'dias', ja: '日', ko: '일', vi: 'ngày', th: 'วัน', nl: 'dagen', pl: 'dni', ar: 'يومًا',
  id: 'hari', sv: 'dagar', jv: 'dina', ms: 'hari', fil: 'araw', hi: 'दिनों', pa: 'ਦਿਨਾਂ',
  ro: 'zile', cs: 'dnů', hu: 'napon', el: 'ημερών', he: 'ימים', bg: 'дни', sk: 'dní',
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

// Every locale as the interface loads it: English with the entry, the others one module each.
const loadedLocales = await Promise.all(Object.entries(catalogueLoaders).map(
    async ([code, load]) => [code, (await load()).default]));
const messages = Object.fromEntries(SUPPORTED_LOCALES.map(
    (code) => [code, code === 'en' ? en : Object.fromEntries(loadedLocales)[code]]));

const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
const catalogue =
    Object.fromEntries(Object.entries(messages).map(([code, tree]) => [code, flatten(tree)]));
const english = catalogue.en;

// Texts that other code meets word for word: failure texts that flows compose with a native
// error text or that tests and the service's users match on, and the tray texts that the
// native side shows until the page sends its own.
const FIXED_TEXTS = [
  ['errors.requestFailed', '请求失败', 'Request failed'],
  ['errors.setProxyFailed', '设置系统代理失败', 'Failed to set system proxy'],
  ['errors.connectionFailed', '连接失败', 'Connection failed'],
  ['errors.disconnectFailed', '断开失败', 'Disconnect failed'],
  ['errors.generateNodeConfigFailed', '无法生成节点配置', 'Unable to generate node configuration'],
  [
    'errors.portOccupiedNoAvailable', '端口 {port} 被占用，无法找到可用端口',
    'Port {port} is occupied. No available port found.'
  ],
  [
    'errors.ksNoAllowIp', 'Kill Switch 未能确定放行 IP，未启用（本次连接无 Kill Switch 保护）',
    'Kill Switch not enabled: could not determine the IPs to allow (this connection is unprotected)'
  ],
  [
    'errors.ksActivateFailed', 'Kill Switch 激活失败（可能需要管理员权限）',
    'Failed to enable Kill Switch (administrator privileges may be required)'
  ],
  [
    'errors.allEntriesFailed', '网络不稳定：所有可用节点/中转均探测失败，正在持续重试',
    'Unstable network: all available nodes/relays failed the probe, retrying continuously'
  ],
  [
    'settings.invalidPort', '无效的端口号，请输入 1024-65535 之间的数字',
    'Invalid port. Please enter a number between 1024-65535'
  ],
  [
    'settings.portOccupied', '端口 {port} 已被其他程序占用，请尝试其他端口',
    'Port {port} is occupied by another program. Please try a different port.'
  ],
  [
    'settings.portChangeFailed', '更改端口失败，请稍后重试',
    'Failed to change port. Please try again later.'
  ],
  [
    'apiErrors.NO_PASSWORD', '此账号使用 Google 或 Apple 登录，请继续使用该方式。',
    'This account uses Google or Apple sign-in. Please continue with that option.'
  ],
  ['tray.connected', '已连接', 'Connected'],
  ['tray.disconnected', '未连接', 'Not connected'],
  ['tray.connect', '连接', 'Connect'],
  ['tray.disconnect', '断开连接', 'Disconnect'],
  ['tray.selectNode', '选择节点…', 'Select node…'],
  ['tray.showWindow', '显示主窗口', 'Show window'],
  ['tray.quit', '退出 Tidemark', 'Quit Tidemark'],
];

// The native tray's menu items and the keys whose zh-CN texts they start with.
const NATIVE_TRAY_ITEMS = {
  'tray-status': 'tray.disconnected',
  'tray-toggle': 'tray.connect',
  'tray-nodes': 'tray.selectNode',
  show: 'tray.showWindow',
  quit: 'tray.quit',
};

describe('message catalogue', () => {
  it('holds exactly the 29 locales, in order', () => {
    expect(SUPPORTED_LOCALES).toEqual(CODES);
    expect(Object.keys(catalogueLoaders)).toEqual(CODES.filter((code) => code !== 'en'));
    for (const code of CODES) expect(messages[code], code).toBeTypeOf('object');
  });

  it('has 448 keys in 20 namespaces in catalogue order', () => {
    expect(Object.keys(messages.en)).toEqual(NAMESPACES);
    expect(english.size).toBe(448);
  });

  it.each(CODES)('%s has the same keys and placeholders as English', (code) => {
    const texts = catalogue[code];
    expect([...texts.keys()]).toEqual([...english.keys()]);
    for (const [key, text] of texts) {
      expect(placeholders(text), key).toEqual(placeholders(english.get(key)));
    }
  });

  it.each(CODES)('%s has plain one-line texts, the same language names and the fixed names', (code) => {
    const texts = catalogue[code];
    for (const [key, text] of texts) {
      expect(text, key).not.toBe('');
      expect(text, key).not.toMatch(/[\r\n]|<\/?[a-z][^>]*>/i);
      expect(text.replace(/\{\w+\}/g, ''), key).not.toMatch(/[{}]/);
    }
    for (const language of CODES) {
      expect(texts.get(`language.${language}`)).toBe(english.get(`language.${language}`));
    }
    expect(texts.get('home.adBlock')).toBe('Stream Boost');
    expect(texts.get('settings.killSwitch')).toBe('Kill Switch');
    for (const key of PRODUCT_TEXTS) expect(english.get(key), key).toContain('Tidemark');
    // The names are never translated, inflected or joined into a word: a text that names one
    // in English names it the same way in every language.
    for (const [key, text] of english) {
      for (const name of FIXED_NAMES.filter((name) => text.includes(name)))
        expect(texts.get(key), key).toContain(name);
    }
  });

  it.each(CODES)('%s has a name of its own, in its own script', (code) => {
    const name = english.get(`language.${code}`);
    const letters = [...name.matchAll(/[\p{L}\p{M}]/gu)].map(([letter]) => letter);
    expect(letters.length, name).toBeGreaterThan(1);
    const script = new RegExp(`\\p{Script=${scriptOf(code)}}`, 'u');
    expect(letters.filter((letter) => !script.test(letter)), name).toEqual([]);
    const others = CODES.filter((other) => other !== code);
    expect(others.map((other) => english.get(`language.${other}`))).not.toContain(name);
  });

  // `{window}` is a bare number of days: the texts that carry it say the unit themselves.
  it.each(Object.entries(DAY_UNITS))('%s names the unit of the sign-up window', (code, unit) => {
    for (const key of ['invitation.rules', 'invitation.codeTooLate']) {
      const text = catalogue[code].get(key).replace('{window}', '7');
      expect(text, key).toMatch(new RegExp(`7\\s?${unit}`, 'u'));
    }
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

  it.each(FIXED_TEXTS)(
      '%s reads exactly as the flows and the native side expect', (key, zh, en) => {
        expect(catalogue['zh-CN'].get(key)).toBe(zh);
        expect(english.get(key)).toBe(en);
      });

  it('starts the native tray with the zh-CN tray texts', () => {
    const source =
        readFileSync(join(import.meta.dirname, '..', '..', '..', 'src', 'lib', 'tray.cc'), 'utf8');
    const initial = Object.fromEntries([
      ...source.matchAll(/\{"([\w-]+)",\s*"([^"]*)",\s*(?:true|false)\}/g)
    ].map((m) => [m[1], m[2]]));
    expect(Object.keys(initial).sort()).toEqual(Object.keys(NATIVE_TRAY_ITEMS).sort());
    for (const [id, key] of Object.entries(NATIVE_TRAY_ITEMS))
      expect(initial[id], id).toBe(catalogue['zh-CN'].get(key));
  });

  // A report, not a check: how many texts of each locale still read exactly as in English,
  // leaving out the names that every locale shares.
  it('reports the texts that read as in English', () => {
    const shared = (key) =>
        key.startsWith('language.') || key === 'home.adBlock' || key === 'settings.killSwitch';
    const rows = [];
    for (const code of CODES) {
      if (code === 'en') continue;
      const same = [...catalogue[code]].filter(
          ([key, text]) => !shared(key) && text === english.get(key));
      rows.push(`${code.padEnd(5)} ${String(same.length).padStart(3)}` +
                (same.length > 0 && same.length <= 8 ? `  ${same.map(([key]) => key).join(', ')}` : ''));
    }
    console.log(`texts identical to English, per locale:\n${rows.join('\n')}`);
    expect(rows.length).toBe(CODES.length - 1);
  });
});
