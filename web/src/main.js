import './styles/main.css';

import {createPinia} from 'pinia';
import {createApp} from 'vue';

import App from './App.vue';
// The translation module sets the page's language while it loads, before anything is drawn.
import {i18n} from './i18n/index.js';
import {PAGE_SERVICES} from './pages/shared/pageSupport.js';
import {createAppRouter} from './router/index.js';
import {useServersStore} from './stores/servers.js';
import {useSettingsStore} from './stores/settings.js';
import {flagClass} from './utils/countries.js';

const app = createApp(App).use(createPinia()).use(createAppRouter()).use(i18n);
// What the pages take of the settings and node stores, reached once the stores are in use.
app.provide(PAGE_SERVICES, {
  language: () => useSettingsStore().settings.language,
  resolvedTheme: () => useSettingsStore().resolvedTheme,
  flagClass,
  loadNodeConfig: (unknownCountry) => useServersStore().loadNodeConfig(unknownCountry),
});
app.mount('#app');
