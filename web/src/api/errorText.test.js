import {afterEach, describe, expect, it} from 'vitest';

import {i18n, loadCatalogue} from '../i18n/index.js';

import {failureText} from './errorText.js';

afterEach(() => {
  i18n.global.locale.value = 'en';
});

describe('failureText', () => {
  // [native text, what the page shows]
  it.each([
    ['Read-only file system (os error 30)', 'Failed to set system proxy (\u2068Read-only file system (os error 30)\u2069)'],
    ['  设置系统代理失败: 拒绝访问 ', 'Failed to set system proxy (\u2068设置系统代理失败: 拒绝访问\u2069)'],
    ['', 'Failed to set system proxy'],
    [undefined, 'Failed to set system proxy'],
    [{code: 5}, 'Failed to set system proxy'],
    ['Failed to set system proxy', 'Failed to set system proxy'],
  ])('shows what failed before the native text %j', (native, shown) => {
    expect(failureText('errors.setProxyFailed', native)).toBe(shown);
  });

  it('names what failed in the page\'s language, with the placeholders filled in', async () => {
    await loadCatalogue('ar');
    i18n.global.locale.value = 'ar';
    expect(failureText('errors.setProxyFailed', 'os error 30'))
        .toBe(`${i18n.global.t('errors.setProxyFailed')} (\u2068os error 30\u2069)`);
    expect(failureText('errors.setProxyFailed', 'x')).not.toMatch(/^Failed/);
    i18n.global.locale.value = 'en';
    expect(failureText('errors.portOccupiedNoAvailable', '', {port: 10808}))
        .toBe('Port 10808 is occupied. No available port found.');
  });
});
