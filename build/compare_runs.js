// The runs being compared, as chips in their colours, each with a button
// taking it out, and a box adding another by name or id. The catalogue's
// list is read only once the box is first used, for its suggestions.
import { el, replaceChildren } from './dom.js';
import { listSimulations } from './api.js';

const SUGGESTIONS = 20;

// runs: the compared runs in order; colourOf(run) their colours; onAdd(run)
// and onRemove(run) change the set, which stays between min and max runs.
export function runsBar({ runs, colourOf, min, max, onAdd, onRemove, catalogue }) {
  const chips = el('ul', { class: 'run-chips', 'aria-label': 'Compared runs' }, runs.map((run) => {
    const canRemove = runs.length > min;
    return el('li', { class: 'run-chip', dataset: { run: String(run.id) } },
      el('span', { class: 'curve-swatch', style: `background: ${colourOf(run)}`, 'aria-hidden': 'true' }),
      el('a', { href: `/simulations/${encodeURIComponent(run.id)}`, dataset: { nav: '' } }, String(run.name)),
      el('span', { class: 'run-id' }, `#${run.id}`),
      el('button', {
        type: 'button', class: 'tag-remove', disabled: !canRemove, 'aria-label': `Remove ${run.name} from the comparison`,
        title: canRemove ? null : `At least ${min} runs are compared`, onclick: () => onRemove(run),
      }, '×'));
  }));
  const full = runs.length >= max;
  const input = el('input', {
    id: 'compare-add', type: 'text', autocomplete: 'off', spellcheck: 'false', list: 'compare-add-options',
    disabled: full, 'aria-describedby': 'compare-add-message',
  });
  const options = el('datalist', { id: 'compare-add-options' });
  const add = el('button', { type: 'submit', class: 'button button-small', disabled: full }, 'Add');
  const message = el('p', { id: 'compare-add-message', class: 'help', role: 'status' },
    full ? `At most ${max} runs at once: remove one to add another.` : '');
  const form = el('form', { class: 'field field-inline compare-add', novalidate: true },
    el('label', { for: 'compare-add' }, 'Add a run (name or id)'), input, options, add);

  const compared = new Set(runs.map((r) => String(r.id)));
  input.addEventListener('focus', () => catalogue.load().catch(() => {}), { once: true });
  input.addEventListener('input', async () => {
    input.removeAttribute('aria-invalid');
    message.textContent = '';
    const list = await catalogue.load().catch(() => []);
    const needle = input.value.trim().toLowerCase();
    const matches = needle ? list.filter((r) => !compared.has(String(r.id))
      && (String(r.name).toLowerCase().includes(needle) || String(r.id) === needle)).slice(0, SUGGESTIONS) : [];
    replaceChildren(options, matches.map((r) => el('option', { value: String(r.name) }, `#${r.id}`)));
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const typed = input.value.trim();
    if (!typed) return;
    let list;
    try {
      list = await catalogue.load();
    } catch (error) {
      refuse(`The runs could not be listed: ${error.message}`);
      return;
    }
    const found = pickRun(list, typed);
    if (found.problem) refuse(found.problem);
    else if (compared.has(String(found.run.id))) refuse(`${found.run.name} is already compared.`);
    else onAdd(found.run);
  });

  function refuse(text) {
    message.textContent = text;
    input.setAttribute('aria-invalid', 'true');
    input.focus();
  }

  return el('div', { class: 'compare-runs' }, chips, form, message);
}

// The run a typed text names: a name exactly, then digits as an id, then
// the one run whose name holds the text.
export function pickRun(list, typed) {
  const exact = list.find((r) => String(r.name) === typed);
  if (exact) return { run: exact };
  if (/^\d+$/.test(typed)) {
    const id = typed.replace(/^0+(?=\d)/, '');
    const byId = list.find((r) => String(r.id) === id);
    return byId ? { run: byId } : { problem: `There is no run #${id}.` };
  }
  const needle = typed.toLowerCase();
  const holding = list.filter((r) => String(r.name).toLowerCase().includes(needle));
  if (holding.length === 1) return { run: holding[0] };
  if (!holding.length) return { problem: `No run is named “${typed}”.` };
  return { problem: `${holding.length} runs have “${typed}” in their name: type more of it.` };
}

// The catalogue's list, asked for once per page and again after a failure.
export function catalogueList() {
  let asked = null;
  return {
    load() {
      asked ??= listSimulations().catch((error) => {
        asked = null;
        throw error;
      });
      return asked;
    },
  };
}
