// @vitest-environment fake-dom
import {afterEach, describe, expect, it} from 'vitest';
import {h} from 'vue';

import {mount} from '../../test/support/mount.js';

import ChoiceDialog from './ChoiceDialog.vue';

let dialog;
afterEach(() => dialog?.unmount());

function open(extra = {}) {
  const answers = [];
  dialog = mount({
    render: () => h(ChoiceDialog, {
      message: 'Keep running in the tray?',
      cancelLabel: 'Quit',
      confirmLabel: 'Minimize',
      testId: 'choice',
      cancelTest: 'choice-cancel',
      confirmTest: 'choice-confirm',
      onCancel: () => answers.push('cancel'),
      onConfirm: () => answers.push('confirm'),
      ...extra,
    }),
  });
  const part = (test) => dialog.root.ownerDocument.querySelector(`[data-test="${test}"]`);
  return {answers, part};
}

describe('choice dialog', () => {
  it('answers with the button clicked, and a click beside it as the first button', () => {
    const {answers, part} = open();
    part('choice-confirm').click();
    part('choice-cancel').click();
    part('choice').click();
    expect(answers).toEqual(['confirm', 'cancel', 'cancel']);
  });

  it('ignores a click beside a question that must be answered', () => {
    const {answers, part} = open({answerRequired: true, icon: 'minimize'});
    part('choice').click();
    expect(answers).toEqual([]);
    expect(part('choice').textContent).toContain('minimize');
    part('choice-cancel').click();
    expect(answers).toEqual(['cancel']);
  });
});
