// Recording a run's search and total time. Both are saved together (the
// server takes them as a pair), neither may be negative, and a search longer
// than the whole run is pointed out and saved only when confirmed.
import { el, replaceChildren } from './dom.js';
import { recordTimes } from './api.js';
import { formMessage } from './states.js';
import { refusalMessage } from './refusals.js';

// {value} for a usable number of seconds, else {problem}.
function readSeconds(input, label) {
  const text = input.value.trim();
  if (input.validity.badInput) return { problem: `${label} isn’t a number.` };
  if (text === '') return { problem: `Enter the ${label.toLowerCase()}; both times are saved together.` };
  const value = Number(text);
  if (!Number.isFinite(value)) return { problem: `${label} isn’t a number.` };
  if (value < 0) return { problem: `${label} can’t be negative.` };
  return { value };
}

export function timesForm(record, { onSaved, isCurrent }) {
  const number = (fieldId, label, value) => el('div', { class: 'field' },
    el('label', { for: fieldId }, label),
    el('input', {
      id: fieldId, type: 'number', step: 'any', min: '0', inputmode: 'decimal', required: true,
      value: value ?? '', 'aria-describedby': 'times-warning',
    }));
  const warning = el('p', { id: 'times-warning', class: 'help times-warning', role: 'status' });
  const message = el('div', { class: 'form-messages' });
  const save = el('button', { type: 'submit', class: 'button button-primary' }, 'Save times');
  const form = el('form', { class: 'times-form', novalidate: true },
    el('div', { class: 'field-pair' },
      number('search-time', 'Search time (s)', record.search_time),
      number('total-time', 'Total time (s)', record.total_time)),
    warning,
    el('div', { class: 'actions' }, save), message);
  const searchInput = form.querySelector('#search-time');
  const totalInput = form.querySelector('#total-time');

  // A search longer than the total is saved only from a second click, and
  // only for the values the first click was about.
  let awaitingConfirm = false;
  const searchIsLonger = () => searchInput.value !== '' && totalInput.value !== ''
    && Number(searchInput.value) > Number(totalInput.value);
  function showWarning() {
    warning.textContent = !searchIsLonger() ? ''
      : awaitingConfirm ? 'The search time is longer than the total time. Press “Save anyway” to save them as they are.'
        : 'The search time is longer than the total time. Check both before saving.';
    save.textContent = awaitingConfirm ? 'Save anyway' : 'Save times';
  }

  // A past result no longer describes what the fields hold.
  function onEdit() {
    replaceChildren(message);
    for (const input of [searchInput, totalInput]) input.removeAttribute('aria-invalid');
    awaitingConfirm = false;
    showWarning();
  }
  form.addEventListener('input', onEdit);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const search = readSeconds(searchInput, 'Search time');
    const total = readSeconds(totalInput, 'Total time');
    const bad = [[search, searchInput], [total, totalInput]].filter(([result]) => result.problem);
    if (bad.length) {
      for (const [, input] of bad) input.setAttribute('aria-invalid', 'true');
      replaceChildren(message, formMessage('error', bad.map(([result]) => result.problem).join(' ')));
      bad[0][1].focus();
      return;
    }
    if (search.value > total.value && !awaitingConfirm) {
      awaitingConfirm = true;
      showWarning();
      save.focus();
      return;
    }
    awaitingConfirm = false;
    showWarning();
    save.disabled = true;
    try {
      await recordTimes(record.id, search.value, total.value);
      if (!isCurrent()) return;
      await onSaved();
      replaceChildren(message, formMessage('success', 'Times saved.'));
    } catch (error) {
      if (isCurrent()) replaceChildren(message, refusalMessage('times', error));
    } finally {
      save.disabled = false;
    }
  });
  onEdit();
  return el('section', { class: 'card', 'aria-labelledby': 'times-heading' },
    el('h2', { id: 'times-heading' }, 'Record times'), form);
}
