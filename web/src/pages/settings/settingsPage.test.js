import {afterEach, beforeEach, expect, it} from 'vitest';
import {createSSRApp} from 'vue';
import {createMemoryHistory, createRouter} from 'vue-router';
import {renderToString} from 'vue/server-renderer';

import {endPage, startSignedInPage} from '../../../test/support/settingsNative.js';
import {i18n} from '../../i18n/index.js';
import {useSettingsStore} from '../../stores/settings.js';
import SettingsPage from './SettingsPage.vue';

let pinia;

beforeEach(async () => {
  ({pinia} = await startSignedInPage());
});
afterEach(endPage);

async function render() {
  const router = createRouter(
      {history: createMemoryHistory(), routes: [{path: '/', component: SettingsPage}]});
  const app = createSSRApp(SettingsPage).use(pinia).use(i18n).use(router);
  await router.push('/');
  return renderToString(app, {});
}

const hooks = (html) => [...html.matchAll(/data-test="([^"]+)"/g)].map(([, name]) => name);

it('shows every control with its hook, and the LAN ports as the local port + 1 and + 2',
   async () => {
     const settings = useSettingsStore();
     await settings.updateSettings({
       localPort: 10900,
       lanShare: {enabled: true, bindAddress: '0.0.0.0', username: 'u', password: 'p'}
     });
     const html = await render();

     expect(new Set(hooks(html))).toEqual(new Set([
       'settings-page',
       'page-title',
       'settings-account',
       'settings-avatar',
       'settings-avatar-initial',
       'settings-avatar-input',
       'settings-display-name',
       'settings-email',
       'settings-normal-user',
       'settings-logout',
       'settings-general',
       'settings-autostart',
       'settings-autoconnect',
       'settings-theme',
       'settings-language',
       'settings-region',
       'settings-proxy',
       'settings-kill-switch',
       'settings-port',
       'settings-lan-share',
       'settings-lan-warning',
       'settings-lan-bind',
       'settings-lan-user',
       'settings-lan-password',
       'settings-lan-password-toggle',
       'settings-lan-password-copy',
       'settings-lan-ports',
       'settings-support',
       'settings-contact-support',
       'settings-about',
       'settings-version',
       'settings-platform',
       'settings-legal',
       'settings-privacy',
       'settings-terms',
     ]));
     expect(html).toContain('data-socks="10901" data-http="10902"');
     expect(html).toContain('SOCKS5 port 10901 · HTTP port 10902');
     expect(html).toMatch(/<input[^>]*type="password"[^>]*data-test="settings-lan-password"/);
     expect(html).toContain('>Ada<');
   });
