// The catalogue table's parts, drawn from the model (catalogue_model.js):
// the header's sort and filter rows, the rows of runs, the pager and the
// filter chips. Each takes what it shows and the handlers to call; none
// changes anything itself.
import { el } from './dom.js';
import { filterProblem } from './catalogue_model.js';

// The header: a sort button per column (onSort(key, additive)), then a
// filter box per column (onFilter(key, text)), behind a box that selects
// the page (onSelectPage(on)).
export function headerRows({ columns, sort, filters }, { onSort, onFilter, onSelectPage }) {
  const selectAll = el('input', {
    type: 'checkbox', class: 'select-page', 'aria-label': 'Select every run on this page',
    onchange: (event) => onSelectPage(event.target.checked),
  });
  return [
    el('tr', {}, el('th', { scope: 'col', class: 'select' }, selectAll), columns.map((c) => headerCell(c, sort, onSort))),
    el('tr', { class: 'filter-row' }, el('td', { class: 'select' }),
      columns.map((c, index) => filterCell(c, index, filters[c.key] || '', onFilter))),
  ];
}

function headerCell(column, sort, onSort) {
  const index = sort.findIndex((s) => s.key === column.key);
  const entry = sort[index];
  const direction = entry ? (entry.ascending ? 'ascending' : 'descending') : 'none';
  const arrow = entry ? (entry.ascending ? '▲' : '▼') : '↕';
  return el('th', {
    scope: 'col', 'aria-sort': index === 0 ? direction : null, class: column.numeric ? 'numeric' : '',
    dataset: { col: column.key },
  }, el('button', {
    type: 'button', class: 'sort', dataset: { sort: column.key },
    title: 'Sort by this column; shift-click adds it as a further key',
    onclick: (event) => onSort(column.key, event.shiftKey),
  }, column.label, el('span', { class: 'sort-arrow', 'aria-hidden': 'true' }, arrow),
  sort.length > 1 && entry ? el('span', { class: 'sort-rank' }, el('span', { class: 'visually-hidden' }, `, ${direction}, sort key `), String(index + 1)) : null));
}

function filterCell(column, index, text, onFilter) {
  if (column.key === 'name' || column.key === 'pattern') return el('td', { dataset: { col: column.key } });
  const input = el('input', {
    type: 'search', class: 'column-filter', autocomplete: 'off', spellcheck: 'false',
    value: text, dataset: { filter: column.key },
    'aria-label': `Filter ${column.label}`,
    placeholder: column.kind === 'number' ? (column.unit ? '< 10 s, 2..8' : '>= 4, 2..8') : column.kind === 'time' ? '>= 2026-01-01' : 'contains',
  });
  const problem = el('span', { class: 'filter-problem', id: `filter-problem-${index}` });
  // A filter that isn't understood filters nothing, and says so here.
  const showProblem = () => {
    const said = filterProblem(column, input.value);
    problem.textContent = said;
    problem.hidden = !said;
    if (said) {
      input.setAttribute('aria-invalid', 'true');
      input.setAttribute('aria-describedby', problem.id);
    } else {
      input.removeAttribute('aria-invalid');
      input.removeAttribute('aria-describedby');
    }
  };
  showProblem();
  input.addEventListener('input', () => {
    showProblem();
    onFilter(column.key, input.value);
  });
  return el('td', { class: column.numeric ? 'numeric' : '', dataset: { label: column.label, col: column.key } }, input, problem);
}

// The rows of one set of columns: rowOf(record, { selected, gone }) fills a
// clone of one blank row, far cheaper than building each cell with its
// attributes.
export function rowMaker(columns) {
  const blank = el('tr', {},
    el('td', { class: 'select' }, el('input', { type: 'checkbox' })),
    columns.map((column) => {
      const attrs = { class: column.numeric ? 'numeric' : '', dataset: { label: column.label, col: column.key } };
      if (column.key === 'name') return el('td', { ...attrs, class: 'name' }, el('a', { dataset: { nav: '' } }));
      if (column.key === 'created_at') return el('td', attrs, el('time'));
      return el('td', attrs);
    }));
  return (r, { selected, gone }) => {
    const href = `/simulations/${encodeURIComponent(r.id)}`;
    const tr = blank.cloneNode(true);
    tr.dataset.id = String(r.id);
    tr.dataset.href = href;
    if (selected) tr.className = 'selected';
    const cells = tr.children;
    const box = cells[0].firstChild;
    box.checked = selected;
    box.setAttribute('aria-label', `Select ${r.name}`);
    box.dataset.select = String(r.id);
    // A run deleted while shown: its row stays, marked, until the list is shown anew.
    if (gone) {
      tr.classList.add('gone');
      box.disabled = true;
    }
    columns.forEach((column, i) => {
      const cell = cells[i + 1];
      if (column.key === 'name') {
        cell.firstChild.href = href;
        cell.firstChild.textContent = r.name;
        if (gone) cell.append(' ', el('span', { class: 'gone-mark' }, 'deleted'));
      } else if (column.key === 'created_at') {
        cell.firstChild.dateTime = String(r.sim.created_at ?? '');
        cell.firstChild.textContent = column.text(r);
      } else {
        cell.textContent = column.text(r);
        if (column.key === 'pattern' && !r.patterns.length) cell.className = 'missing';
        if (column.title) cell.title = column.title(r);
      }
    });
    return tr;
  };
}

// First, Previous, where, Next, Last; onPage(page) on a click.
export function pagerItems(page, pages, onPage) {
  const button = (label, to, disabled) => el('button', {
    type: 'button', class: 'button button-small', disabled, dataset: { page: String(to) }, onclick: () => onPage(to),
  }, label);
  return [
    button('First', 1, page === 1),
    button('Previous', page - 1, page === 1),
    el('span', { class: 'pager-where', 'aria-current': 'page' }, `Page ${page} of ${pages}`),
    button('Next', page + 1, page === pages),
    button('Last', pages, page === pages),
  ];
}

// count null: not known yet.
export function chipButton(label, count, pressed, dataset, onclick) {
  return el('button', { type: 'button', class: 'chip', 'aria-pressed': String(pressed), dataset, onclick },
    label, el('span', { class: 'chip-count' }, count === null ? '…' : String(count || 0)));
}
