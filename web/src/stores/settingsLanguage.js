// The settings' language, which the client requests send as `lang`. Until the settings store
// is in place the interface's current language stands in for it (the settings store sets the
// interface to that language); the settings store hands its own reader to
// `useSettingsLanguage`.

import {i18n} from '../i18n/index.js';

let readLanguage = () => i18n.global.locale.value;

/** The language to send as `lang`. */
export function settingsLanguage() { return readLanguage(); }

/** Makes `reader` the source of the language setting. */
export function useSettingsLanguage(reader) { readLanguage = reader; }
