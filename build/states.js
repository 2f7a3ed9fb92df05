// The loading, empty and error blocks that every view uses the same way.
import { el } from './dom.js';

export function loading(text = 'Loading…') {
  return el('p', { class: 'state state-loading', role: 'status' },
    el('span', { class: 'spinner', 'aria-hidden': 'true' }), text);
}

export function empty(title, ...body) {
  return el('div', { class: 'state state-empty' }, el('p', { class: 'state-title' }, title), ...body);
}

// An error with the server's own message and, when given, a way to try again.
export function failure(title, message, retry) {
  return el('div', { class: 'state state-error', role: 'alert' },
    el('p', { class: 'state-title' }, title),
    message ? el('p', { class: 'server-message' }, message) : null,
    retry ? el('button', { type: 'button', class: 'button', onclick: retry }, 'Try again') : null);
}

// Inline result line under a form: role=alert for refusals, status otherwise.
export function formMessage(kind, text) {
  return el('p', { class: `form-message form-message-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
}
