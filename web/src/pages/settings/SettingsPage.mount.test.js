// @vitest-environment fake-dom
import {afterEach, beforeEach, expect, it} from 'vitest';

import {serviceNode} from '../../../test/support/nodes.js';
import {find, fire, mount, textOf, type} from '../../../test/support/mount.js';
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

async function show() {
  const page = mount(SettingsPage, {pinia});
  await page.settle(20);
  return page;
}

it('a taken port typed into the field shows its error there and the field goes back', async () => {
  runCore(native);
  native.taken.add(10900);
  const page = await show();
  const {root} = page;
  expect(textOf(find(root, 'settings-version'))).toBe('v1.0.13');

  const field = find(root, 'settings-port');
  type(field, '10900');
  fire(field, 'change');
  await page.settle(20);

  expect(textOf(find(root, 'settings-port-error'))).toBe(i18n.global.t('settings.portOccupied', {
    port: 10900
  }));
  expect(find(root, 'settings-port').value).toBe('10808');
  expect(native.named('stop_xray')).toHaveLength(0);
  page.unmount();
});

it('the kill switch turned on while connected reaches the firewall and the switch follows',
   async () => {
     runCore(native);
     const page = await show();
     const {root} = page;
     const toggle = find(root, 'settings-kill-switch');
     expect(toggle.checked).toBe(false);
     fire(toggle, 'change');
     await page.settle(20);
     expect(native.named('enable_kill_switch')).toHaveLength(1);
     expect(find(root, 'settings-kill-switch').checked).toBe(true);
     page.unmount();
   });
