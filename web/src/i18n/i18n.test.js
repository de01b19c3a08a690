import {afterEach, describe, expect, it, vi} from 'vitest';

import {installPage} from '../../test/support/fakes.js';

afterEach(() => {
  vi.unstubAllGlobals();
  delete globalThis.__nortWickLocale;
});

// Loads the interface's translation anew, as a page load does, with this page's state.
async function startPage({languages = [], settings} = {}) {
  vi.resetModules();
  const page = installPage({languages});
  if (settings !== undefined) localStorage.setItem('app_settings', settings);
  const i18n = await import('./index.js');
  return {...i18n, root: page.root};
}

describe('locale detection', () => {
  it.each([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hant'], 'zh-TW'],
    [['zh-Hans-MO'], 'zh-TW'],
    [['zh-SG'], 'zh-CN'],
    [['zh'], 'zh-CN'],
    [['pt-BR'], 'pt'],
    [['EN-us'], 'en'],
    [['nb-NO', 'de-DE'], 'de'],
    [['tl-PH'], 'en'],
    [['fil'], 'fil'],
    [[], 'en'],
  ])('%j gives %s', async (languages, code) => {
    const {startupLocale, detectSystemLocale} = await startPage({languages});
    expect(detectSystemLocale()).toBe(code);
    expect(startupLocale).toBe(code);
  });

  it('writes the language and direction before the first page', async () => {
    const {root, i18n, setUiLocale} = await startPage({languages: ['ar-EG']});
    expect([
      root.getAttribute('lang'), root.getAttribute('dir'), globalThis.__nortWickLocale
    ]).toEqual(['ar', 'rtl', 'ar']);
    setUiLocale('en');
    expect([
      root.getAttribute('lang'), root.getAttribute('dir'), globalThis.__nortWickLocale
    ]).toEqual(['en', 'ltr', 'en']);
    expect(i18n.global.locale.value).toBe('en');
  });
});

describe('saved language', () => {
  it.each([
    ['a manual choice', '{"languageMode":"manual","language":"ja"}', 'ja'],
    ['no mode', '{"language":"fr"}', 'fr'],
    ['system mode', '{"languageMode":"system","language":"ja"}', 'de'],
    ['unreadable settings', '{oops', 'de'],
  ])('%s', async (_case, settings, code) => {
    const {startupLocale} = await startPage({languages: ['de-AT'], settings});
    expect(startupLocale).toBe(code);
  });

  it('applies an unknown saved code as it is, with English texts', async () => {
    const {root, i18n} = await startPage({languages: ['zh-CN'], settings: '{"language":"xx"}'});
    expect([root.getAttribute('lang'), root.getAttribute('dir')]).toEqual(['xx', 'ltr']);
    expect(i18n.global.t('tray.quit')).toBe('Quit Tidemark');
  });

  it('falls back to English alone, never to the base language', async () => {
    const {i18n, setUiLocale} = await startPage({settings: '{"language":"zh-CN-x"}'});
    expect(i18n.global.t('tray.disconnected')).toBe('Not connected');
    setUiLocale('zh-CN');
    expect(i18n.global.t('tray.disconnected')).toBe('未连接');
    expect(i18n.global.t('no.such.key')).toBe('no.such.key');
  });
});

describe('texts', () => {
  it('are plain: placeholders are the only syntax', async () => {
    const {i18n} = await startPage();
    i18n.global.mergeLocaleMessage('en', {probe: {plain: 'a@b | $5 {n} {missing} @:home.connect'}});
    expect(i18n.global.t('probe.plain', {n: 3})).toBe('a@b | $5 3 {missing} @:home.connect');
    expect(i18n.global.t('devices.canAdd', {n: 2})).toBe('2 more available');
  });
});
