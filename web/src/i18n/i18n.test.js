import {afterEach, describe, expect, it, vi} from 'vitest';

import {installPage} from '../../test/support/fakes.js';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.doUnmock('./messages/index.js');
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

// The catalogue of `code` as its own module holds it.
async function catalogueOf(code) {
  const {catalogueLoaders, en} = await import('./messages/index.js');
  return code === 'en' ? en : (await catalogueLoaders[code]()).default;
}

// What the page shows of the language: the text of one key, the root's attributes, the locale.
const shown = ({i18n, root}) => ({
  text: i18n.global.t('language.followSystem'),
  lang: root.getAttribute('lang'),
  dir: root.getAttribute('dir'),
  locale: globalThis.__nortWickLocale,
});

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
    await setUiLocale('zh-CN');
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

describe('loading the catalogues', () => {
  it('loads English and the start-up language only, before the page is drawn', async () => {
    const page = await startPage({languages: ['he-IL']});
    await page.startupCatalogue;
    expect(shown(page)).toEqual(
        {text: (await catalogueOf('he')).language.followSystem, lang: 'he', dir: 'rtl', locale: 'he'});
    expect([...page.i18n.global.availableLocales].sort()).toEqual(['en', 'he']);
  });

  it('switches only once the texts are in, and the last switch asked for wins', async () => {
    const page = await startPage({languages: ['de-DE']});
    await page.startupCatalogue;
    const german = shown(page);

    const japanese = page.setUiLocale('ja');
    expect(shown(page)).toEqual(german);  // no English, no key, while the texts load
    await japanese;
    expect(shown(page)).toEqual(
        {text: (await catalogueOf('ja')).language.followSystem, lang: 'ja', dir: 'ltr', locale: 'ja'});

    const overtaken = page.setUiLocale('ar');
    const last = page.setUiLocale('fr');
    await Promise.all([overtaken, last]);
    expect(shown(page).locale).toBe('fr');
    expect(shown(page).text).toBe((await catalogueOf('fr')).language.followSystem);
    // A loaded language switches at once, the overtaken one included.
    page.setUiLocale('ja');
    expect(shown(page).locale).toBe('ja');
    await page.setUiLocale('ar');
    expect(shown(page)).toMatchObject({locale: 'ar', dir: 'rtl'});
  });

  it('shows every language in its own texts', async () => {
    const page = await startPage();
    for (const code of page.SUPPORTED_LOCALES) {
      await page.setUiLocale(code);
      const texts = await catalogueOf(code);
      expect(page.i18n.global.t('tray.quit'), code).toBe(texts.tray.quit);
      expect(page.i18n.global.t('devices.canAdd', {n: 2}), code)
          .toBe(texts.devices.canAdd.replace('{n}', '2'));
    }
  });

  it('keeps English texts when a catalogue cannot be loaded, and tries again later', async () => {
    let fail = true;
    vi.doMock('./messages/index.js', async (importOriginal) => {
      const original = await importOriginal();
      const ja = () => (fail ? Promise.reject(new Error('no such asset')) : original.catalogueLoaders.ja());
      return {...original, catalogueLoaders: {...original.catalogueLoaders, ja}};
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const page = await startPage();
    await page.setUiLocale('ja');
    expect(shown(page)).toMatchObject({locale: 'ja', text: 'Follow System'});
    expect(error).toHaveBeenCalled();

    fail = false;
    await page.setUiLocale('en');
    await page.setUiLocale('ja');
    expect(shown(page).text).toBe((await catalogueOf('ja')).language.followSystem);
    error.mockRestore();
  });
});
