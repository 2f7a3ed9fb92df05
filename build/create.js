// Creating a simulation from a JSON configuration. The text is posted exactly
// as typed: the server stores it byte for byte and matches duplicates on it.
// It is checked here first, so a typo is shown with its line and column, and
// the draft survives a reload of the tab.
import { el, append, replaceChildren } from './dom.js';
import { createSimulation, listSimulations } from './api.js';
import { formMessage } from './states.js';
import { navigate } from './router.js';
import { confirmDialog } from './dialog.js';
import { configProblem } from './json_check.js';
import { refusalMessage } from './refusals.js';

export const TEMPLATES = {
  spiral: `{
  "search": {
    "spiral": { "step": 1.5 }
  },
  "agents": 4
}`,
  lawnmower: `{
  "search": {
    "lawnmower": { "width": 3 }
  },
  "agents": 2
}`,
  levy: `{
  "search": {
    "levy": { "alpha": 1.5 }
  },
  "agents": 4
}`,
};
export const EXAMPLE_CONFIG = TEMPLATES.spiral;

const DRAFT_KEY = 'tarnwell.newSimulationDraft';

function readDraft() {
  try {
    return sessionStorage.getItem(DRAFT_KEY);
  } catch {
    return null;
  }
}

function writeDraft(text) {
  try {
    if (text === null) sessionStorage.removeItem(DRAFT_KEY);
    else sessionStorage.setItem(DRAFT_KEY, text);
  } catch {
    // Storage may be off; the draft then lives only as long as the page.
  }
}

// Opens the form holding `text`, e.g. the configuration of an existing run.
export function newSimulationFrom(text) {
  writeDraft(text);
  navigate('/new');
}

export function createView(main, _params, { isCurrent }) {
  document.title = 'New simulation · Tarnwell';
  const textarea = el('textarea', {
    id: 'config', name: 'config', rows: 12, spellcheck: 'false',
    'aria-describedby': 'config-help',
  });
  textarea.value = readDraft() ?? EXAMPLE_CONFIG;
  textarea.addEventListener('input', () => {
    writeDraft(textarea.value);
    textarea.removeAttribute('aria-invalid');
    replaceChildren(message);
  });
  // Ctrl+Enter (Cmd+Enter on a Mac) sends the form from inside the text.
  textarea.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  const submit = el('button', { type: 'submit', class: 'button button-primary' }, 'Create simulation');
  const message = el('div', { class: 'form-messages' });

  const templateButton = (pattern) => el('button', {
    type: 'button', class: 'button button-small', dataset: { template: pattern }, onclick: () => useTemplate(pattern),
  }, pattern);
  const form = el('form', { class: 'card form', novalidate: true },
    el('div', { class: 'field' },
      el('div', { class: 'field-head' },
        el('label', { for: 'config' }, 'Configuration (JSON)'),
        el('div', { class: 'templates', role: 'group', 'aria-label': 'Start from a template' },
          el('span', { class: 'help' }, 'Templates:'), Object.keys(TEMPLATES).map(templateButton))),
      textarea,
      el('p', { id: 'config-help', class: 'help' },
        'A JSON object whose "search" object names a search pattern: spiral, lawnmower or levy. ',
        'Ctrl+Enter creates. A configuration that already exists, byte for byte, is not created twice.')),
    el('div', { class: 'actions' },
      submit,
      el('a', { href: '/', class: 'button button-quiet', dataset: { nav: '' } }, 'Cancel')),
    message);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = textarea.value;
    const problem = configProblem(text);
    if (problem) {
      showProblem(problem);
      return;
    }
    submit.disabled = true;
    replaceChildren(message, formMessage('info', 'Creating…'));
    try {
      // The server answers an existing configuration just as a new one, so
      // the catalogue of a moment before tells the two apart.
      const before = await listSimulations().then((list) => new Set(list.map((s) => s.id)), () => null);
      const created = await createSimulation(text);
      if (!isCurrent()) return;
      if (before?.has(created.id)) {
        replaceChildren(message, el('div', { class: 'form-message form-message-info', role: 'status' },
          `This configuration already exists as ${created.name}. `,
          el('a', { href: `/simulations/${encodeURIComponent(created.id)}`, dataset: { nav: '' } }, `Open ${created.name}`)));
        return;
      }
      writeDraft(null);
      navigate(`/simulations/${encodeURIComponent(created.id)}`);
    } catch (error) {
      if (!isCurrent()) return;
      replaceChildren(message, refusalMessage('create', error));
      textarea.setAttribute('aria-invalid', 'true');
    } finally {
      submit.disabled = false;
    }
  });

  // The caret goes to the fault, so the fix starts where the message points.
  function showProblem(problem) {
    const where = problem.line ? `Line ${problem.line}, column ${problem.column}: ` : '';
    replaceChildren(message, formMessage('error', where + problem.message));
    textarea.setAttribute('aria-invalid', 'true');
    textarea.focus();
    if (problem.line) {
      const lines = textarea.value.split('\n');
      const lineStart = lines.slice(0, problem.line - 1).reduce((sum, line) => sum + line.length + 1, 0);
      const offset = lineStart + [...lines[problem.line - 1]].slice(0, problem.column - 1).join('').length;
      textarea.setSelectionRange(offset, offset);
    }
  }

  async function useTemplate(pattern) {
    const current = textarea.value;
    const untouched = current.trim() === '' || Object.values(TEMPLATES).includes(current);
    if (!untouched && !(await confirmDialog({
      title: `Replace the text with the ${pattern} template?`,
      message: ['What you have typed here is lost.'],
      confirmLabel: 'Replace',
    }))) return;
    textarea.value = TEMPLATES[pattern];
    writeDraft(textarea.value);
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
