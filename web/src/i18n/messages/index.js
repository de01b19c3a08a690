// The catalogue of every locale, in the order of SUPPORTED_LOCALES.

import ar from './ar.js';
import bg from './bg.js';
import cs from './cs.js';
import de from './de.js';
import el from './el.js';
import en from './en.js';
import es from './es.js';
import fil from './fil.js';
import fr from './fr.js';
import he from './he.js';
import hi from './hi.js';
import hu from './hu.js';
import id from './id.js';
import it from './it.js';
import ja from './ja.js';
import jv from './jv.js';
import ko from './ko.js';
import ms from './ms.js';
import nl from './nl.js';
import pa from './pa.js';
import pl from './pl.js';
import pt from './pt.js';
import ro from './ro.js';
import sk from './sk.js';
import sv from './sv.js';
import th from './th.js';
import vi from './vi.js';
import zhCN from './zh-CN.js';
import zhTW from './zh-TW.js';

export const messages = {
  'zh-CN': zhCN,
  'zh-TW': zhTW,
  en,
  fr,
  de,
  it,
  es,
  pt,
  ja,
  ko,
  vi,
  th,
  nl,
  pl,
  ar,
  id,
  sv,
  jv,
  ms,
  fil,
  hi,
  pa,
  ro,
  cs,
  hu,
  el,
  he,
  bg,
  sk,
};
