// The catalogue: every simulation in a table that sorts by any column and
// filters by name. It is fetched afresh each time the page is shown, so it
// reflects every create, rename, delete and timing change made before.
import { el, append, replaceChildren } from './dom.js';
import { listSimulations } from './api.js';
import { seconds, timestampText, parseTimestamp } from './format.js';
import { loading, empty, failure } from './states.js';
import { takeNotice } from './notice.js';

const COLUMNS = [
  { key: 'id', label: 'ID', numeric: true, value: (s) => s.id },
  { key: 'name', label: 'Name', value: (s) => s.name },
  { key: 'created_at', label: 'Created', value: (s) => parseTimestamp(s.created_at)?.getTime() ?? s.created_at },
  { key: 'search_time', label: 'Search time', numeric: true, value: (s) => s.search_time },
  { key: 'total_time', label: 'Total time', numeric: true, value: (s) => s.total_time },
];

// Kept across visits so that coming back from a details page looks the same.
const view = { sortKey: 'id', ascending: true, filter: '' };

export function catalogueView(main, _params, { isCurrent }) {
  document.title = 'Simulations · Tarnwell';
  const notice = takeNotice();
  const filterInput = el('input', {
    id: 'filter', type: 'search', value: view.filter, autocomplete: 'off',
    placeholder: 'e.g. simulation_3', spellcheck: 'false',
  });
  const summary = el('p', { class: 'summary', role: 'status', 'aria-live': 'polite' });
  const body = el('div', { class: 'catalogue-body' }, loading('Loading simulations…'));
  let simulations = [];

  append(main, [
    el('div', { class: 'page-head' },
      el('h1', { tabindex: '-1' }, 'Simulations'),
      el('a', { class: 'button button-primary', href: '/new', dataset: { nav: '' } }, 'New simulation')),
    notice ? el('p', { class: 'notice', role: 'status' }, notice) : null,
    el('div', { class: 'toolbar' },
      el('div', { class: 'field field-inline' },
        el('label', { for: 'filter' }, 'Filter by name'), filterInput),
      el('button', { type: 'button', class: 'button', onclick: load }, 'Refresh')),
    summary,
    body,
  ]);

  filterInput.addEventListener('input', () => {
    view.filter = filterInput.value;
    draw();
  });

  async function load() {
    body.setAttribute('aria-busy', 'true');
    if (!simulations.length) replaceChildren(body, loading('Loading simulations…'));
    try {
      const list = await listSimulations();
      if (!isCurrent()) return;
      simulations = Array.isArray(list) ? list : [];
      draw();
    } catch (error) {
      if (!isCurrent()) return;
      summary.textContent = '';
      replaceChildren(body, failure('The catalogue could not be loaded.', error.message, load));
    } finally {
      body.removeAttribute('aria-busy');
    }
  }

  function draw() {
    if (!simulations.length) {
      summary.textContent = '';
      replaceChildren(body, empty('No simulations yet.',
        el('p', {}, 'Create one from a configuration, or place result folders in the results directory and restart the server.'),
        el('a', { class: 'button button-primary', href: '/new', dataset: { nav: '' } }, 'New simulation')));
      return;
    }
    const needle = view.filter.trim().toLowerCase();
    const shown = sortRows(simulations.filter((s) => String(s.name).toLowerCase().includes(needle)));
    summary.textContent = needle
      ? `${shown.length} of ${simulations.length} simulations match “${view.filter.trim()}”.`
      : `${simulations.length} simulation${simulations.length === 1 ? '' : 's'}.`;
    if (!shown.length) {
      replaceChildren(body, empty('No simulation matches this filter.',
        el('button', { type: 'button', class: 'button', onclick: clearFilter }, 'Clear filter')));
      return;
    }
    replaceChildren(body, table(shown));
  }

  function clearFilter() {
    view.filter = '';
    filterInput.value = '';
    draw();
    filterInput.focus();
  }

  function table(rows) {
    return el('div', { class: 'table-wrap' },
      el('table', { class: 'catalogue' },
        el('caption', { class: 'visually-hidden' }, 'Simulations; column headers sort the table'),
        el('thead', {}, el('tr', {}, COLUMNS.map(headerCell))),
        el('tbody', {}, rows.map(rowOf))));
  }

  function headerCell(column) {
    const active = view.sortKey === column.key;
    const direction = active ? (view.ascending ? 'ascending' : 'descending') : 'none';
    const arrow = active ? (view.ascending ? '▲' : '▼') : '↕';
    return el('th', { scope: 'col', 'aria-sort': direction, class: column.numeric ? 'numeric' : '' },
      el('button', {
        type: 'button', class: 'sort', dataset: { sort: column.key },
        onclick: () => sortBy(column.key),
      }, column.label, el('span', { class: 'sort-arrow', 'aria-hidden': 'true' }, arrow)));
  }

  function sortBy(key) {
    if (view.sortKey === key) view.ascending = !view.ascending;
    else Object.assign(view, { sortKey: key, ascending: true });
    draw();
    body.querySelector(`button[data-sort="${key}"]`)?.focus();
  }

  function sortRows(rows) {
    const column = COLUMNS.find((c) => c.key === view.sortKey) || COLUMNS[0];
    const sign = view.ascending ? 1 : -1;
    return [...rows].sort((a, b) => {
      const order = compare(column.value(a), column.value(b), sign);
      return order !== 0 ? order : a.id - b.id;
    });
  }

  // Others may change the catalogue too: look again when the tab comes back.
  const onVisible = () => {
    if (!isCurrent()) document.removeEventListener('visibilitychange', onVisible);
    else if (document.visibilityState === 'visible') load();
  };
  document.addEventListener('visibilitychange', onVisible);

  load();
}

// Missing values (a run never timed) sort after every present one, whichever
// the direction, so they never crowd the top of the table.
function compare(x, y, sign) {
  const xMissing = x === null || x === undefined;
  const yMissing = y === null || y === undefined;
  if (xMissing || yMissing) return xMissing === yMissing ? 0 : xMissing ? 1 : -1;
  if (typeof x === 'number' && typeof y === 'number') return sign * (x - y);
  return sign * String(x).localeCompare(String(y), undefined, { numeric: true, sensitivity: 'base' });
}

function rowOf(s) {
  const href = `/simulations/${encodeURIComponent(s.id)}`;
  return el('tr', { dataset: { id: String(s.id) } },
    el('td', { class: 'numeric', dataset: { label: 'ID' } }, String(s.id)),
    el('td', { class: 'name', dataset: { label: 'Name' } },
      el('a', { href, dataset: { nav: '' } }, String(s.name))),
    el('td', { dataset: { label: 'Created' } },
      el('time', { datetime: String(s.created_at ?? '') }, timestampText(s.created_at))),
    el('td', { class: 'numeric', dataset: { label: 'Search time' } }, seconds(s.search_time)),
    el('td', { class: 'numeric', dataset: { label: 'Total time' } }, seconds(s.total_time)));
}
