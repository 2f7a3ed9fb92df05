// A modal confirmation built on <dialog>: the browser traps focus inside it,
// closes it on Escape and returns focus to the button that opened it.
import { el } from './dom.js';

export function confirmDialog({ title, message = [], confirmLabel = 'OK', danger = false, alertOnly = false }) {
  return new Promise((resolve) => {
    const opener = document.activeElement;
    const confirm = el('button', {
      type: 'submit', value: 'confirm',
      class: `button ${danger ? 'button-danger' : 'button-primary'}`,
    }, confirmLabel);
    const cancel = alertOnly ? null
      : el('button', { type: 'submit', value: 'cancel', class: 'button' }, 'Cancel');
    const dialog = el('dialog', { class: 'dialog', 'aria-labelledby': 'dialog-title', role: alertOnly ? 'alertdialog' : null },
      el('form', { method: 'dialog' },
        el('h2', { id: 'dialog-title' }, title),
        message.map((text) => el('p', {}, text)),
        el('div', { class: 'actions actions-end' }, cancel, confirm)));
    dialog.addEventListener('close', () => {
      const ok = dialog.returnValue === 'confirm';
      dialog.remove();
      if (opener && opener.isConnected) opener.focus();
      resolve(alertOnly ? true : ok);
    });
    document.body.append(dialog);
    dialog.showModal();
    // Start on the harmless choice, so Enter alone never deletes anything.
    (cancel || confirm).focus();
  });
}
