// The "Columns" disclosure: a checkbox per setting path found in the loaded
// configurations and per record column (metrics, summary values) the runs
// can fill, with a box to narrow a long list.
import { el, replaceChildren } from './dom.js';

const SHOWN_AT_MOST = 200;

export function columnPicker({ onChange, onRecordChange }) {
  // The lists are asked for when the panel opens: working them out reads
  // every run's configuration.
  let pathsOf = () => [];
  let paths = [];
  let chosen = [];
  let recordOptionsOf = () => [];
  let recordOptions = [];
  let chosenRecords = [];
  const count = el('span', { class: 'picker-count' });
  const find = el('input', {
    type: 'search', id: 'column-find', autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. step',
  });
  const list = el('ul', { class: 'picker-list' });
  const note = el('p', { class: 'help' });
  const recordHeading = el('p', { class: 'picker-heading', id: 'picker-records' }, 'Metrics and summary values');
  const recordList = el('ul', { class: 'picker-list', 'aria-labelledby': 'picker-records' });
  const root = el('details', { class: 'column-picker' },
    el('summary', { class: 'button' }, 'Columns', count),
    el('div', { class: 'picker-panel' },
      el('label', { for: 'column-find' }, 'Find a setting'), find, note, list, recordHeading, recordList));

  find.addEventListener('input', drawList);
  // Drawn on the click that opens the panel, so the list is there the
  // moment it opens (its toggle event comes a task later).
  root.querySelector('summary').addEventListener('click', () => {
    if (!root.open) drawLists();
  });
  root.addEventListener('toggle', () => {
    if (root.open) {
      drawLists();
      document.addEventListener('keydown', onKey);
      document.addEventListener('pointerdown', onPointer);
    } else {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('pointerdown', onPointer);
    }
  });

  // The panel lies over the table: Escape or a press beside it puts it away.
  function onKey(event) {
    if (event.key !== 'Escape' || !root.isConnected) return;
    const focusWasInside = root.contains(document.activeElement) || document.activeElement === document.body;
    root.open = false;
    if (focusWasInside) root.querySelector('summary').focus();
  }

  function onPointer(event) {
    if (!root.contains(event.target)) root.open = false;
  }

  function drawLists() {
    paths = pathsOf();
    recordOptions = recordOptionsOf();
    drawList();
  }

  // Redrawn after every tick (the column set changed): the box that had
  // focus gets it back, so the keyboard carries on where it was.
  function drawList() {
    const focusedPath = list.contains(document.activeElement) ? document.activeElement.dataset.path : null;
    drawRecordList(find.value.trim().toLowerCase());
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
    if (focusedPath !== null) list.querySelector(`input[data-path="${CSS.escape(focusedPath)}"]`)?.focus();
  }

  function drawRecordList(needle) {
    const focusedId = recordList.contains(document.activeElement) ? document.activeElement.dataset.record : null;
    const matching = recordOptions.filter(([, label]) => label.toLowerCase().includes(needle));
    recordHeading.hidden = !matching.length;
    replaceChildren(recordList, matching.slice(0, SHOWN_AT_MOST).map(([id, label, runs], index) => {
      const boxId = `record-option-${index}`;
      const box = el('input', { type: 'checkbox', id: boxId, checked: chosenRecords.includes(id), dataset: { record: id } });
      box.addEventListener('change', () => {
        chosenRecords = box.checked ? [...chosenRecords, id] : chosenRecords.filter((c) => c !== id);
        onRecordChange(chosenRecords);
      });
      return el('li', {}, box, el('label', { for: boxId }, el('code', {}, label), el('span', { class: 'picker-runs' }, ` ${runs} runs`)));
    }));
    if (focusedId !== null) recordList.querySelector(`input[data-record="${CSS.escape(focusedId)}"]`)?.focus();
  }

  return {
    root,
    // newPathsOf(), newRecordOptionsOf(): the lists, asked for while the
    // panel is open.
    update(newPathsOf, newChosen, newRecordOptionsOf = () => [], newChosenRecords = []) {
      pathsOf = newPathsOf;
      chosen = newChosen;
      recordOptionsOf = newRecordOptionsOf;
      chosenRecords = newChosenRecords;
      const n = chosen.length + chosenRecords.length;
      count.textContent = n ? ` (${n})` : '';
      if (root.open) drawLists();
    },
  };
}
