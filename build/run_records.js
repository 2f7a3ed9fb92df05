// The run page's records: its status (state, host, command, commit, times,
// message), its tags as chips edited in place, and its note, plain text
// whose line breaks are kept (never read as markup).
import { el, replaceChildren } from './dom.js';
import { getRecords, putTags, putNote } from './api.js';
import { timestampText } from './format.js';

const STATUS_FIELDS = [['host', 'Host'], ['command', 'Command'], ['commit', 'Commit'],
  ['started_at', 'Started'], ['ended_at', 'Ended'], ['message', 'Message']];
const TIMES = new Set(['started_at', 'ended_at']);

// { refresh() }: refresh() reads the records again and answers the card
// (null where the server keeps no records). The tags and the note are drawn
// anew only while they aren't being edited.
export function runRecords(run) {
  let card = null;
  let status = null;
  let tags = null;
  let note = null;
  async function refresh() {
    const all = await getRecords([run.id]).catch(() => null);
    if (!all) return card;
    const records = all[run.id] ?? { tags: [], note: '', status: null };
    const nextStatus = statusBlock(records.status);
    if (!card) {
      tags = tagsBlock(run, records.tags ?? []);
      note = noteBlock(run, records.note ?? '');
      card = el('section', { class: 'card run-records', 'aria-labelledby': 'records-heading' },
        el('h2', { id: 'records-heading' }, 'Records'), nextStatus, tags.node, note.node);
    } else {
      status.replaceWith(nextStatus);
      tags.show(records.tags ?? []);
      note.show(records.note ?? '');
    }
    status = nextStatus;
    return card;
  }
  return { refresh };
}

function statusBlock(status) {
  if (!status?.state) return el('p', { class: 'help run-status' }, 'No status recorded.');
  return el('dl', { class: 'run-status' },
    el('div', {}, el('dt', {}, 'Status'), el('dd', {}, el('span', { class: `status status-${status.state}` }, status.state))),
    STATUS_FIELDS.filter(([key]) => status[key]).map(([key, label]) => el('div', {}, el('dt', {}, label),
      el('dd', {}, key === 'command' || key === 'commit' ? el('code', {}, String(status[key]))
        : TIMES.has(key) ? timestampText(status[key]) : String(status[key])))));
}

// The tags as chips, each with a remove button, and a box adding one
// (Enter or the Add button); every change is saved at once.
function tagsBlock(run, initial) {
  let tags = [...initial];
  const list = el('ul', { class: 'tag-chips' });
  const input = el('input', { id: 'tag-new', type: 'text', autocomplete: 'off', maxlength: '64' });
  const add = el('button', { type: 'button', class: 'button button-small' }, 'Add tag');
  const message = el('p', { class: 'help', role: 'status' });
  let saving = false;
  const save = async (next) => {
    message.textContent = 'Saving…';
    saving = true;
    try {
      tags = await putTags(run.id, next);
      message.textContent = '';
      draw();
      return true;
    } catch (error) {
      message.textContent = `The tags could not be saved: ${error.message}`;
      return false;
    } finally {
      saving = false;
    }
  };
  const draw = () => replaceChildren(list, tags.length ? tags.map((tag) => el('li', { class: 'tag-chip' }, String(tag),
    el('button', {
      type: 'button', class: 'tag-remove', 'aria-label': `Remove tag ${tag}`,
      onclick: () => save(tags.filter((t) => t !== tag)),
    }, '×'))) : el('li', { class: 'help' }, 'No tags.'));
  const addTyped = async () => {
    const tag = input.value.trim();
    if (!tag) return;
    if (await save([...tags, tag])) input.value = '';
    input.focus();
  };
  add.addEventListener('click', addTyped);
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      addTyped();
    }
  });
  draw();
  const node = el('div', { class: 'run-tags' }, el('h3', {}, 'Tags'), list,
    el('div', { class: 'field field-inline' }, el('label', { for: 'tag-new' }, 'New tag'), input, add), message);
  return {
    node,
    show(next) {
      if (saving || String(next) === String(tags)) return;
      tags = [...next];
      draw();
    },
  };
}

// The note as text (line breaks kept by the style), Edit opening a text box.
function noteBlock(run, initial) {
  let note = initial;
  const box = el('div', { class: 'run-note' });
  const show = () => {
    editing = false;
    const edit = el('button', { type: 'button', class: 'button button-small' }, note ? 'Edit note' : 'Add a note');
    edit.addEventListener('click', editNote);
    replaceChildren(box, el('h3', {}, 'Note'),
      note ? el('p', { class: 'note-text' }, note) : el('p', { class: 'help' }, 'No note.'), edit);
  };
  let editing = false;
  const editNote = () => {
    editing = true;
    const area = el('textarea', { id: 'note-text', rows: '5' });
    area.value = note;
    const saveButton = el('button', { type: 'button', class: 'button button-small' }, 'Save note');
    const cancel = el('button', { type: 'button', class: 'button button-small' }, 'Cancel');
    const message = el('p', { class: 'help', role: 'status' });
    saveButton.addEventListener('click', async () => {
      message.textContent = 'Saving…';
      try {
        note = (await putNote(run.id, area.value)).note ?? '';
        show();
      } catch (error) {
        message.textContent = `The note could not be saved: ${error.message}`;
      }
    });
    cancel.addEventListener('click', show);
    replaceChildren(box, el('h3', {}, 'Note'), el('label', { for: 'note-text', class: 'visually-hidden' }, 'Note'),
      area, el('div', { class: 'chart-controls' }, saveButton, cancel), message);
    area.focus();
  };
  show();
  return {
    node: box,
    show(next) {
      if (editing || next === note) return;
      note = next;
      show();
    },
  };
}
