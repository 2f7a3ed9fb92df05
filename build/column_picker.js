// The "Columns" disclosure: a checkbox per setting path found in the loaded
// configurations, with a box to narrow a long list.
import { el, replaceChildren } from './dom.js';

const SHOWN_AT_MOST = 200;

export function columnPicker({ onChange }) {
  let paths = [];
  let chosen = [];
  const count = el('span', { class: 'picker-count' });
  const find = el('input', {
    type: 'search', id: 'column-find', autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. step',
  });
  const list = el('ul', { class: 'picker-list' });
  const note = el('p', { class: 'help' });
  const root = el('details', { class: 'column-picker' },
    el('summary', { class: 'button' }, 'Columns', count),
    el('div', { class: 'picker-panel' },
      el('label', { for: 'column-find' }, 'Find a setting'), find, note, list));

  find.addEventListener('input', drawList);
  root.addEventListener('toggle', () => { if (root.open) drawList(); });
  root.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && root.open) {
      root.open = false;
      root.querySelector('summary').focus();
    }
  });

  function drawList() {
    const needle = find.value.trim().toLowerCase();
    const matching = paths.filter(([path]) => path.toLowerCase().includes(needle));
    note.textContent = !paths.length ? 'No configuration holds a setting yet.'
      : matching.length > SHOWN_AT_MOST ? `${matching.length} settings; the first ${SHOWN_AT_MOST} are listed, narrow them with the box.`
        : '';
    replaceChildren(list, matching.slice(0, SHOWN_AT_MOST).map(([path, runs], index) => {
      const id = `column-option-${index}`;
      const box = el('input', { type: 'checkbox', id, checked: chosen.includes(path), dataset: { path } });
      box.addEventListener('change', () => {
        chosen = box.checked ? [...chosen, path] : chosen.filter((c) => c !== path);
        onChange(chosen);
      });
      return el('li', {}, box, el('label', { for: id }, el('code', {}, path), el('span', { class: 'picker-runs' }, ` ${runs} runs`)));
    }));
  }

  return {
    root,
    update(newPaths, newChosen) {
      paths = newPaths;
      chosen = newChosen;
      count.textContent = chosen.length ? ` (${chosen.length})` : '';
      if (root.open) drawList();
    },
  };
}
