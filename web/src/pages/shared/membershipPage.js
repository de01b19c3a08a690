// The manage-plan action: the membership page of the service's website, signed in.

import {openSignedInWebPage} from './pageSupport.js';

export const MEMBERSHIP_PATH = '/dashboard/membership';

/** Opens the membership page; a failure is only logged, the page keeps its state. */
export async function openMembershipPage({debug}) {
  debug.info('正在生成登录链接...');
  try {
    await openSignedInWebPage(MEMBERSHIP_PATH);
    debug.info('已打开浏览器');
  } catch (error) {
    debug.error('打开会员页面失败', error?.message ?? String(error));
  }
}
