import './styles/main.css';

import {createPinia} from 'pinia';
import {createApp} from 'vue';

import App from './App.vue';
// The translation module sets the page's language while it loads, before anything is drawn.
import {i18n, startupCatalogue} from './i18n/index.js';
import {PAGE_SERVICES} from './pages/shared/pageSupport.js';
import {createAppRouter} from './router/index.js';
import {useServersStore} from './stores/servers.js';
import {useSettingsStore} from './stores/settings.js';

const app = createApp(App).use(createPinia()).use(createAppRouter()).use(i18n);
// What the pages take of the settings and node stores, reached once the stores are in use.
app.provide(PAGE_SERVICES, {
  language: () => useSettingsStore().settings.language,
  resolvedTheme: () => useSettingsStore().resolvedTheme,
  loadNodeConfig: (unknownCountry) => useServersStore().loadNodeConfig(unknownCountry),
});
// Drawn only once the language's texts are in, so that no text shows in another language first.
startupCatalogue.then(() => app.mount('#app'));
