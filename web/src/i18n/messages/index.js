// How to load the catalogue of each locale but English, in the order of SUPPORTED_LOCALES. Each
// is a module of its own, fetched only when its language is shown; English, the fallback of
// every locale, comes with the entry module.

export {default as en} from './en.js';

export const catalogueLoaders = Object.freeze({
  'zh-CN': () => import('./zh-CN.js'),
  'zh-TW': () => import('./zh-TW.js'),
  fr: () => import('./fr.js'),
  de: () => import('./de.js'),
  it: () => import('./it.js'),
  es: () => import('./es.js'),
  pt: () => import('./pt.js'),
  ja: () => import('./ja.js'),
  ko: () => import('./ko.js'),
  vi: () => import('./vi.js'),
  th: () => import('./th.js'),
  nl: () => import('./nl.js'),
  pl: () => import('./pl.js'),
  ar: () => import('./ar.js'),
  id: () => import('./id.js'),
  sv: () => import('./sv.js'),
  jv: () => import('./jv.js'),
  ms: () => import('./ms.js'),
  fil: () => import('./fil.js'),
  hi: () => import('./hi.js'),
  pa: () => import('./pa.js'),
  ro: () => import('./ro.js'),
  cs: () => import('./cs.js'),
  hu: () => import('./hu.js'),
  el: () => import('./el.js'),
  he: () => import('./he.js'),
  bg: () => import('./bg.js'),
  sk: () => import('./sk.js'),
});
