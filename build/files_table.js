// A run's files as a sortable table: name, size, modified, type, and per row
// a preview toggle and a download. Sizes, dates and types come from the run's
// file listing where the server has one, else from a HEAD of each file; a
// file the catalogue names but the disk lacks says so instead of breaking.
//
// Sub-folders unfold in place under their row, or open: the table then lists
// that folder, a path line above it leads back up, and uploads go there.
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

function fromListing(path, entry, registered) {
  const slash = path.lastIndexOf('/');
  const place = { path, name: path.slice(slash + 1), parent: slash < 0 ? '' : path.slice(0, slash), registered };
  if (!entry) return { ...place, state: 'missing', kind: 'file' };
  const state = entry.kind === 'link' ? 'link' : 'present';
  return { ...place, state, kind: entry.kind, size: entry.size, modified: entry.modified, type: entry.type };
}

// The rows for a run: every registered resource, then whatever else lies in
// its folder and below (listing null when the server has no file listing;
// each listed name is a path).
export async function gatherFiles(record, listing) {
  const registered = [...new Set((record.resources || []).map(String))];
  const url = (entry) => resultUrl(record.name, entry.path) + (entry.kind === 'dir' ? '/' : '');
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
    entries = registered.map((name) => ({ ...fromListing(name, null, true), state: 'unknown' }));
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
  if (key === 'name') return entry.path;
  if (entry.state !== 'present') return null;
  if (key === 'modified') return entry.modified ? Date.parse(entry.modified) : null;
  if (key === 'type') return entry.type ? shortType(entry.type) : null;
  return entry.size ?? null;
}

// Files without a value (missing ones, folders without a size) sort last
// whichever the direction; ties keep name order.
function compareEntries(key, ascending) {
  const sign = ascending ? 1 : -1;
  const byName = (a, b) => a.path.localeCompare(b.path, undefined, { numeric: true });
  return (a, b) => {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    if (x === null || y === null) return x === y ? byName(a, b) : x === null ? 1 : -1;
    const order = typeof x === 'number' ? x - y : byName({ path: x }, { path: y });
    return order ? sign * order : byName(a, b);
  };
}

// From this many entries below the open folder, a box narrows the table by path.
const FILTER_FROM = 20;

const below = (folder, entry) => !folder || entry.path.startsWith(`${folder}/`);
const relative = (folder, path) => (folder ? path.slice(folder.length + 1) : path);

// plot(path), where given, answers an element plotting two columns of the
// CSV or TSV file at path, offered from the file's preview. onFolder(path)
// hears the open folder change ('' is the run's own folder).
export function filesTable({ plot = null, onFolder = () => {} } = {}) {
  const view = { key: 'name', ascending: true, entries: [], folder: '' };
  const open = new Set();
  const unfolded = new Set();
  const previews = new Map();
  const filterInput = el('input', {
    id: 'files-filter', type: 'search', autocomplete: 'off', spellcheck: 'false', placeholder: 'e.g. .csv',
  });
  const filterCount = el('span', { class: 'help', role: 'status' });
  const filterBar = el('div', { class: 'field field-inline files-filter', hidden: true },
    el('label', { for: 'files-filter' }, 'Filter files'), filterInput, filterCount);
  filterInput.addEventListener('input', () => draw());
  const pathLine = el('nav', { class: 'files-path', 'aria-label': 'Folder', hidden: true });
  const holder = el('div');
  const node = el('div', { class: 'files-body' }, pathLine, filterBar, holder);

  function show(entries) {
    view.entries = entries;
    const urls = new Set(entries.map((entry) => entry.url));
    for (const url of previews.keys()) {
      if (!urls.has(url)) {
        previews.delete(url);
        open.delete(url);
      }
    }
    // A folder gone from the disk can't stay open.
    if (view.folder && !entries.some((e) => e.path === view.folder && e.kind === 'dir')) openFolder('', { focus: false });
    else draw();
  }

  function openFolder(path, { focus = true } = {}) {
    view.folder = path;
    onFolder(path);
    draw();
    if (focus) pathLine.querySelector('[aria-current]')?.focus();
  }

  function drawPath() {
    pathLine.hidden = !view.entries.some((e) => e.kind === 'dir');
    const parts = view.folder ? view.folder.split('/') : [];
    const step = (label, path, current) => el('li', {}, current
      ? el('span', { 'aria-current': 'location', tabindex: '-1' }, label)
      : el('button', { type: 'button', class: 'link-button', onclick: () => openFolder(path) }, label));
    replaceChildren(pathLine, el('ol', {},
      step('All files', '', !parts.length),
      parts.map((part, i) => step(part, parts.slice(0, i + 1).join('/'), i === parts.length - 1))));
  }

  // The rows in view: the open folder's entries, each unfolded folder's
  // beneath it; with a filter, every path below the open folder that holds it.
  function rowsInView(needle) {
    const order = compareEntries(view.key, view.ascending);
    if (needle) {
      return view.entries.filter((e) => below(view.folder, e) && relative(view.folder, e.path).toLowerCase().includes(needle))
        .sort(order).map((entry) => ({ entry, depth: 0, label: relative(view.folder, entry.path) }));
    }
    const children = new Map();
    for (const entry of view.entries) {
      if (!children.has(entry.parent)) children.set(entry.parent, []);
      children.get(entry.parent).push(entry);
    }
    const rows = [];
    const walk = (folder, depth) => {
      for (const entry of (children.get(folder) ?? []).sort(order)) {
        rows.push({ entry, depth, label: entry.name });
        if (entry.kind === 'dir' && unfolded.has(entry.path)) walk(entry.path, depth + 1);
      }
    };
    walk(view.folder, 0);
    return rows;
  }

  function draw() {
    drawPath();
    const inFolder = view.entries.filter((e) => below(view.folder, e)).length;
    filterBar.hidden = inFolder < FILTER_FROM;
    if (!inFolder) {
      replaceChildren(holder, view.folder ? empty('This folder is empty.', el('p', {}, 'Files dropped on this page now go into it.'))
        : empty('No files yet.', el('p', {}, 'Drop files anywhere on this page, or choose them under Upload files.')));
      return;
    }
    const needle = filterBar.hidden ? '' : filterInput.value.trim().toLowerCase();
    const rows = rowsInView(needle);
    filterCount.textContent = needle ? `${rows.length} of ${inFolder} files` : '';
    if (!rows.length) {
      replaceChildren(holder, empty('No file matches this filter.'));
      return;
    }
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

  function rowsOf({ entry, depth, label }) {
    const kind = entry.state === 'present' && entry.kind === 'file' ? previewKind(entry.name, entry.type) : null;
    const present = entry.state === 'present' || entry.state === 'unknown';
    const previewId = `preview-${encodeURIComponent(entry.url).replace(/%/g, '_')}`;
    const isOpen = kind && open.has(entry.url);
    // Only files at the top of the folder can be catalogue resources.
    const unregistered = !entry.registered && !entry.parent && entry.kind !== 'dir';
    const row = el('tr', { class: 'file', dataset: { file: entry.path, state: entry.state, kind: kind || 'none' } },
      el('td', { class: 'col-name', style: depth ? `--depth: ${depth}` : null },
        entry.kind === 'dir' ? folderCell(entry, label) : nameCell(entry, kind, label),
        unregistered ? el('span', { class: 'badge', title: 'In the folder but not in the catalogue; Rescan adds it' }, 'not registered') : null),
      el('td', { class: 'col-size numeric' }, sizeCell(entry)),
      el('td', { class: 'col-modified' }, entry.state === 'present'
        ? el('time', { datetime: entry.modified || '', title: exactTimestampText(entry.modified) }, timestampText(entry.modified)) : '—'),
      el('td', { class: 'col-type' }, entry.kind === 'dir' ? 'folder' : entry.state === 'present' ? shortType(entry.type) : '—'),
      el('td', { class: 'col-actions' }, el('div', { class: 'row-actions' },
        kind ? el('button', {
          type: 'button', class: 'button button-small preview-toggle', 'aria-expanded': isOpen ? 'true' : 'false',
          'aria-controls': previewId, onclick: () => toggle(entry.url),
        }, isOpen ? 'Hide' : 'Preview', el('span', { class: 'visually-hidden' }, ` ${entry.path}`)) : null,
        present && entry.kind === 'file'
          ? el('a', { href: entry.url, download: entry.name, class: 'button button-small' }, 'Download',
            el('span', { class: 'visually-hidden' }, ` ${entry.path}`)) : null)));
    if (!isOpen) return row;
    if (!previews.has(entry.url)) previews.set(entry.url, preview(kind, { url: entry.url, name: entry.path, plot }));
    return [row, el('tr', { class: 'preview-row', id: previewId },
      el('td', { colspan: COLUMNS.length + 1 }, previews.get(entry.url)))];
  }

  // A folder's row: a button unfolding it under its row, and its name
  // opening it.
  function folderCell(entry, label) {
    const isUnfolded = unfolded.has(entry.path);
    return el('span', { class: 'folder-name' },
      el('button', {
        type: 'button', class: 'folder-toggle', 'aria-expanded': isUnfolded ? 'true' : 'false',
        'aria-label': `Contents of ${entry.path}`,
        onclick: () => {
          if (isUnfolded) unfolded.delete(entry.path);
          else unfolded.add(entry.path);
          draw();
          focusRow(entry.path, '.folder-toggle');
        },
      }, el('span', { 'aria-hidden': 'true' }, isUnfolded ? '▾' : '▸')),
      el('button', {
        type: 'button', class: 'link-button file-name', title: `Open ${entry.path}`, onclick: () => openFolder(entry.path),
      }, `${label}/`));
  }

  function focusRow(path, selector) {
    node.querySelector(`tr.file[data-file="${CSS.escape(path)}"] ${selector}`)?.focus();
  }

  function toggle(url) {
    if (open.has(url)) open.delete(url);
    else open.add(url);
    draw();
    focusRow(view.entries.find((e) => e.url === url).path, '.preview-toggle');
  }

  return { node, show, folder: () => view.folder };
}

// The name links to the file; only types that can't run scripts are opened
// by the browser, all else is downloaded.
function nameCell(entry, kind, label) {
  if (entry.state === 'missing' || entry.state === 'link') return el('span', { class: 'file-name' }, label);
  const safe = opensSafely(kind);
  return el('a', {
    href: entry.url, class: 'file-name', download: safe ? null : entry.name, target: safe ? '_blank' : null, rel: 'noopener',
  }, label);
}

function sizeCell(entry) {
  if (entry.state === 'missing') return el('span', { class: 'file-missing' }, 'missing on disk');
  if (entry.state === 'link') return el('span', { class: 'file-missing', title: 'A link that leads nowhere or out of the results folder' }, 'broken link');
  if (entry.state === 'unknown') return el('span', { title: entry.status ? `HTTP ${entry.status}` : null }, 'unavailable');
  if (typeof entry.size !== 'number') return '—';
  return el('span', { title: `${entry.size} bytes` }, humanSize(entry.size));
}
