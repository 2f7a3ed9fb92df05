// A run's files as a sortable table: name, size, modified, type, and per row
// a preview toggle and a download. Sizes, dates and types come from the run's
// file listing where the server has one, else from a HEAD of each file; a
// file the catalogue names but the disk lacks says so instead of breaking.
import { el, replaceChildren } from './dom.js';
import { resultUrl, headResult } from './api.js';
import { humanSize, timestampText, exactTimestampText } from './format.js';
import { empty } from './states.js';
import { previewKind, opensSafely, preview } from './file_preview.js';

const COLUMNS = [
  { key: 'name', label: 'Name' },
  { key: 'size', label: 'Size', numeric: true },
  { key: 'modified', label: 'Modified' },
  { key: 'type', label: 'Type' },
];

// Runs fn over items, at most `limit` at a time.
async function eachLimited(items, limit, fn) {
  const queue = [...items];
  const worker = async () => {
    while (queue.length) await fn(queue.shift());
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, worker));
}

function fromListing(name, entry, registered) {
  if (!entry) return { name, registered, state: 'missing', kind: 'file' };
  const state = entry.kind === 'link' ? 'link' : 'present';
  return { name, registered, state, kind: entry.kind, size: entry.size, modified: entry.modified, type: entry.type };
}

// The rows for a run: every registered resource, then whatever else lies in
// its folder (listing null when the server has no file listing).
export async function gatherFiles(record, listing) {
  const registered = [...new Set((record.resources || []).map(String))];
  const url = (entry) => resultUrl(record.name, entry.name) + (entry.kind === 'dir' ? '/' : '');
  let entries;
  let needHead;
  if (listing) {
    const onDisk = new Map(listing.map((entry) => [entry.name, entry]));
    const names = new Set(registered);
    entries = [
      ...registered.map((name) => fromListing(name, onDisk.get(name), true)),
      ...listing.filter((entry) => !names.has(entry.name)).map((entry) => fromListing(entry.name, entry, false)),
    ];
    // A null type means only the content can tell: the file answer sniffs it.
    needHead = entries.filter((entry) => entry.state === 'present' && entry.kind === 'file' && !entry.type);
  } else {
    entries = registered.map((name) => ({ name, registered: true, state: 'unknown', kind: 'file' }));
    needHead = entries;
  }
  for (const entry of entries) entry.url = url(entry);
  await eachLimited(needHead, 6, async (entry) => {
    const head = await headResult(entry.url);
    if (head.status === 404) Object.assign(entry, { state: 'missing' });
    else if (head.status >= 200 && head.status < 300) {
      Object.assign(entry, { state: 'present', type: head.type, size: entry.size ?? head.size, modified: entry.modified ?? head.modified });
    } else if (!listing) entry.status = head.status;
  });
  return entries;
}

const shortType = (type) => (type ? String(type).split(';')[0] : '—');

function sortValue(entry, key) {
  if (key === 'name') return entry.name;
  if (entry.state !== 'present') return null;
  if (key === 'modified') return entry.modified ? Date.parse(entry.modified) : null;
  if (key === 'type') return entry.type ? shortType(entry.type) : null;
  return entry.size ?? null;
}

// Files without a value (missing ones, folders without a size) sort last
// whichever the direction; ties keep name order.
function compareEntries(key, ascending) {
  const sign = ascending ? 1 : -1;
  const byName = (a, b) => a.name.localeCompare(b.name, undefined, { numeric: true });
  return (a, b) => {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    if (x === null || y === null) return x === y ? byName(a, b) : x === null ? 1 : -1;
    const order = typeof x === 'number' ? x - y : byName({ name: x }, { name: y });
    return order ? sign * order : byName(a, b);
  };
}

// From this many files on, a box narrows the table by name.
const FILTER_FROM = 20;

// plot(path), where given, answers an element plotting two columns of the
// CSV or TSV file at path, offered from the file's preview.
export function filesTable({ plot = null } = {}) {
  const view = { key: 'name', ascending: true, entries: [] };
  const open = new Set();
  const previews = new Map();
  const filterInput = el('input', {
    id: 'files-filter', type: 'search', autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. .csv',
  });
  const filterCount = el('span', { class: 'help', role: 'status' });
  const filterBar = el('div', { class: 'field field-inline files-filter', hidden: true },
    el('label', { for: 'files-filter' }, 'Filter files'), filterInput, filterCount);
  filterInput.addEventListener('input', () => draw());
  const holder = el('div');
  const node = el('div', { class: 'files-body' }, filterBar, holder);

  function show(entries) {
    view.entries = entries;
    const urls = new Set(entries.map((entry) => entry.url));
    for (const url of previews.keys()) {
      if (!urls.has(url)) {
        previews.delete(url);
        open.delete(url);
      }
    }
    draw();
  }

  function draw() {
    filterBar.hidden = view.entries.length < FILTER_FROM;
    if (!view.entries.length) {
      replaceChildren(holder, empty('No files yet.',
        el('p', {}, 'Drop files anywhere on this page, or choose them under Upload files.')));
      return;
    }
    const needle = filterBar.hidden ? '' : filterInput.value.trim().toLowerCase();
    const matching = needle ? view.entries.filter((entry) => entry.name.toLowerCase().includes(needle)) : view.entries;
    filterCount.textContent = needle ? `${matching.length} of ${view.entries.length} files` : '';
    if (!matching.length) {
      replaceChildren(holder, empty('No file matches this filter.'));
      return;
    }
    const rows = [...matching].sort(compareEntries(view.key, view.ascending));
    replaceChildren(holder, el('div', { class: 'table-wrap' },
      el('table', { class: 'files' },
        el('caption', { class: 'visually-hidden' }, 'Files of this simulation; column headers sort the table'),
        el('thead', {}, el('tr', {}, COLUMNS.map(headerCell), el('th', { scope: 'col', class: 'col-actions' },
          el('span', { class: 'visually-hidden' }, 'Actions')))),
        el('tbody', {}, rows.map(rowsOf)))));
  }

  function headerCell(column) {
    const active = view.key === column.key;
    const arrow = active ? (view.ascending ? '▲' : '▼') : '↕';
    return el('th', {
      scope: 'col', class: `col-${column.key}${column.numeric ? ' numeric' : ''}`,
      'aria-sort': active ? (view.ascending ? 'ascending' : 'descending') : 'none',
    }, el('button', {
      type: 'button', class: 'sort', dataset: { sort: column.key },
      onclick: () => {
        if (view.key === column.key) view.ascending = !view.ascending;
        else Object.assign(view, { key: column.key, ascending: true });
        draw();
        holder.querySelector(`button[data-sort="${column.key}"]`)?.focus();
      },
    }, column.label, el('span', { class: 'sort-arrow', 'aria-hidden': 'true' }, arrow)));
  }

  function rowsOf(entry) {
    const kind = entry.state === 'present' && entry.kind === 'file' ? previewKind(entry.name, entry.type) : null;
    const present = entry.state === 'present' || entry.state === 'unknown';
    const previewId = `preview-${encodeURIComponent(entry.url).replace(/%/g, '_')}`;
    const isOpen = kind && open.has(entry.url);
    const row = el('tr', { class: 'file', dataset: { file: entry.name, state: entry.state, kind: kind || 'none' } },
      el('td', { class: 'col-name' }, nameCell(entry, kind),
        entry.registered ? null : el('span', { class: 'badge', title: 'In the folder but not in the catalogue; Rescan adds it' }, 'not registered')),
      el('td', { class: 'col-size numeric' }, sizeCell(entry)),
      el('td', { class: 'col-modified' }, entry.state === 'present'
        ? el('time', { datetime: entry.modified || '', title: exactTimestampText(entry.modified) }, timestampText(entry.modified)) : '—'),
      el('td', { class: 'col-type' }, entry.kind === 'dir' ? 'folder' : entry.state === 'present' ? shortType(entry.type) : '—'),
      el('td', { class: 'col-actions' }, el('div', { class: 'row-actions' },
        kind ? el('button', {
          type: 'button', class: 'button button-small preview-toggle', 'aria-expanded': isOpen ? 'true' : 'false',
          'aria-controls': previewId, onclick: () => toggle(entry.url),
        }, isOpen ? 'Hide' : 'Preview', el('span', { class: 'visually-hidden' }, ` ${entry.name}`)) : null,
        present && entry.kind === 'file'
          ? el('a', { href: entry.url, download: entry.name, class: 'button button-small' }, 'Download',
            el('span', { class: 'visually-hidden' }, ` ${entry.name}`)) : null)));
    if (!isOpen) return row;
    if (!previews.has(entry.url)) previews.set(entry.url, preview(kind, { url: entry.url, name: entry.name, plot }));
    return [row, el('tr', { class: 'preview-row', id: previewId },
      el('td', { colspan: COLUMNS.length + 1 }, previews.get(entry.url)))];
  }

  function toggle(url) {
    if (open.has(url)) open.delete(url);
    else open.add(url);
    draw();
    node.querySelector(`tr.file[data-file="${CSS.escape(view.entries.find((e) => e.url === url).name)}"] .preview-toggle`)?.focus();
  }

  return { node, show };
}

// The name links to the file; only types that can't run scripts are opened
// by the browser, all else is downloaded.
function nameCell(entry, kind) {
  if (entry.state === 'missing' || entry.state === 'link') return el('span', { class: 'file-name' }, entry.name);
  const safe = entry.kind === 'dir' || opensSafely(kind);
  return el('a', {
    href: entry.url, class: 'file-name', download: safe ? null : entry.name,
    target: safe && entry.kind !== 'dir' ? '_blank' : null, rel: 'noopener',
  }, entry.name);
}

function sizeCell(entry) {
  if (entry.state === 'missing') return el('span', { class: 'file-missing' }, 'missing on disk');
  if (entry.state === 'link') return el('span', { class: 'file-missing', title: 'A link that leads nowhere or out of the results folder' }, 'broken link');
  if (entry.state === 'unknown') return el('span', { title: entry.status ? `HTTP ${entry.status}` : null }, 'unavailable');
  if (typeof entry.size !== 'number') return '—';
  return el('span', { title: `${entry.size} bytes` }, humanSize(entry.size));
}
