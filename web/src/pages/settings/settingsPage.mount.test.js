import {afterEach, beforeEach, expect, it} from 'vitest';
import {createMemoryHistory, createRouter} from 'vue-router';

import {serviceNode} from '../../../test/support/nodes.js';
import {find, mountPage, settle, textOf, type} from '../../../test/support/objectMount.js';
import {configData, endPage, holdNodeConfig, runCore, startSignedInPage, stubService} from '../../../test/support/settingsNative.js';
import {i18n} from '../../i18n/index.js';
import {useSettingsStore} from '../../stores/settings.js';
import SettingsPage from './SettingsPage.vue';

let pinia;
let native;

beforeEach(async () => {
  ({pinia, native} = await startSignedInPage());
  stubService();
  await useSettingsStore().loadSettings();
  holdNodeConfig(configData([serviceNode(1)]));
});
afterEach(endPage);

async function mount() {
  const router = createRouter(
      {history: createMemoryHistory(), routes: [{path: '/', component: SettingsPage}]});
  await router.push('/');
  const {root, app} = mountPage(SettingsPage, (page) => page.use(pinia).use(i18n).use(router));
  await settle();
  return {root, app};
}

const change = (node) => node.props.onChange({target: node});

it('a taken port typed into the field shows its error there and the field goes back', async () => {
  runCore(native);
  native.taken.add(10900);
  const {root, app} = await mount();
  expect(textOf(find(root, 'settings-version'))).toBe('v1.0.13');

  const field = find(root, 'settings-port');
  type(field, '10900');
  change(field);
  await settle();

  expect(textOf(find(root, 'settings-port-error'))).toBe(i18n.global.t('settings.portOccupied', {
    port: 10900
  }));
  expect(find(root, 'settings-port').props.value).toBe('10808');
  expect(native.named('stop_xray')).toHaveLength(0);
  app.unmount();
});

it('the kill switch turned on while connected reaches the firewall and the switch follows',
   async () => {
     runCore(native);
     const {root, app} = await mount();
     const toggle = find(root, 'settings-kill-switch');
     expect(toggle.props.checked).toBeUndefined();
     change(toggle);
     await settle();
     expect(native.named('enable_kill_switch')).toHaveLength(1);
     expect(find(root, 'settings-kill-switch').props.checked).toBe(true);
     app.unmount();
   });
