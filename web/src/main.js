import './styles/main.css';

import {createPinia} from 'pinia';
import {createApp} from 'vue';

import App from './App.vue';
// The translation module sets the page's language while it loads, before anything is drawn.
import {i18n} from './i18n/index.js';
import {createAppRouter} from './router/index.js';

createApp(App).use(createPinia()).use(createAppRouter()).use(i18n).mount('#app');
