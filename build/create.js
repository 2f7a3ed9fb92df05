// Creating a simulation from a JSON configuration. The text is posted exactly
// as typed: the server stores it byte for byte and matches duplicates on it.
import { el, append, replaceChildren } from './dom.js';
import { createSimulation } from './api.js';
import { formMessage } from './states.js';
import { navigate } from './router.js';

export const EXAMPLE_CONFIG = `{
  "search": {
    "spiral": { "step": 1.5 }
  },
  "agents": 4
}`;

let draft = EXAMPLE_CONFIG;

export function createView(main, _params, { isCurrent }) {
  document.title = 'New simulation · Tarnwell';
  const textarea = el('textarea', {
    id: 'config', name: 'config', rows: 12, spellcheck: 'false',
    'aria-describedby': 'config-help',
  });
  textarea.value = draft;
  textarea.addEventListener('input', () => { draft = textarea.value; });
  const submit = el('button', { type: 'submit', class: 'button button-primary' }, 'Create simulation');
  const message = el('div', { class: 'form-messages' });

  const form = el('form', { class: 'card form', novalidate: true },
    el('div', { class: 'field' },
      el('label', { for: 'config' }, 'Configuration (JSON)'),
      textarea,
      el('p', { id: 'config-help', class: 'help' },
        'A JSON object whose "search" object names a search pattern: spiral, lawnmower or levy. ',
        'Posting a configuration that already exists, byte for byte, opens that simulation.')),
    el('div', { class: 'actions' },
      submit,
      el('button', { type: 'button', class: 'button', onclick: reset }, 'Reset to example'),
      el('a', { href: '/', class: 'button button-quiet', dataset: { nav: '' } }, 'Cancel')),
    message);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    submit.disabled = true;
    replaceChildren(message, formMessage('info', 'Creating…'));
    try {
      const created = await createSimulation(textarea.value);
      if (!isCurrent()) return;
      draft = EXAMPLE_CONFIG;
      navigate(`/simulations/${encodeURIComponent(created.id)}`);
    } catch (error) {
      if (!isCurrent()) return;
      replaceChildren(message, formMessage('error', error.message));
      textarea.setAttribute('aria-invalid', 'true');
    } finally {
      submit.disabled = false;
    }
  });

  function reset() {
    draft = EXAMPLE_CONFIG;
    textarea.value = draft;
    textarea.removeAttribute('aria-invalid');
    replaceChildren(message);
    textarea.focus();
  }

  append(main, [
    el('nav', { class: 'crumbs', 'aria-label': 'Breadcrumb' },
      el('a', { href: '/', dataset: { nav: '' } }, '← All simulations')),
    el('h1', { tabindex: '-1' }, 'New simulation'),
    form,
  ]);
}
