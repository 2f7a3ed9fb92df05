// The catalogue: every simulation in a table with columns from the
// configurations, filters, several sort keys, pages of PAGE_SIZE rows,
// selection for compare / delete / export, and charts of what passes the
// filters. What it shows lives in the page address (see catalogue_state.js),
// so reload, Back and shared links restore it.
import { el, append, replaceChildren } from './dom.js';
import {
  listSimulations, listSimulationsInPieces, deleteSimulation, rescanCatalogue, getRecords, getRecordsInPieces,
  RECORDS_IDS_AT_MOST,
} from './api.js';
import { loading, empty, failure } from './states.js';
import { takeNotice } from './notice.js';
import { navigate } from './router.js';
import { confirmDialog } from './dialog.js';
import { PATTERNS } from './run_config.js';
import { stateFromSearch, searchFromState, storedColumns, storeColumns } from './catalogue_state.js';
import {
  createModel, setRuns, setColumns, recordChoices, setQuery, setFilter, toggleChoice, clearFilters,
  sortBy, applyFilters, pageCount, pageRows, setPage, toggleSelected, selectPage, clearSelection, unselect,
  selectedInOrder, listChanges, sameList, replaceRuns, markGone, isGone, changedRecords,
  setExtras, viewNeedsRecords, settingPathsOf, numericPathsOf, knownTagsOf, setRecords, recordsAhead,
  showsListOrder, PAGE_SIZE,
} from './catalogue_model.js';
import { followChanges } from './catalogue_live.js';
import { takeStart } from './catalogue_start.js';
import { headerRows, rowMaker, pagerItems, chipButton } from './catalogue_table.js';
import { columnPicker } from './column_picker.js';
import { chartsPanel } from './catalogue_charts.js';
// Compare takes as many runs as there are distinct run colours.
import { RUN_COLOUR_COUNT } from './curves.js';
import { toCsv, downloadText } from './csv.js';

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
// How often a server without live changes is asked for the list again.
const REFRESH_MS = 15_000;
// Changes of records come in bursts (a metrics batch a second): one fetch
// of the records follows each burst, this long after its first event.
const RECORDS_WAIT_MS = 250;
const LAST_VIEW_KEY = 'tarnwell.catalogue.view';
const SELECTION_KEY = 'tarnwell.catalogue.selection';

export function catalogueView(main, _params, { isCurrent, navigated, scrollY }) {
  document.title = 'Simulations · Tarnwell';
  const model = createModel(initialState(), initialSelection());
  const { state } = model;
  const notice = takeNotice();
  const ui = buildPage(main, notice);
  // The newer list the hint offers to show, if any.
  let pending = null;
  // The ids (with a mark when selected) of the rows drawn, so that a redraw
  // that leaves the page as it was keeps its rows.
  let drawnRows = '';
  let storedSelection = null;
  // Live changes: those that came before the first list are held until it
  // is in; runs created since the list was shown are counted for the hint.
  let listShown = false;
  // False while the first page is shown and the rest of the list is read.
  let listComplete = true;
  const early = [];
  const created = new Set();
  let recordsTimer = null;
  const recordsFor = new Set();

  const picker = columnPicker({
    onChange: (chosen) => { storeColumns(chosen); changeColumns(chosen, state.recordColumns); },
    onRecordChange: (chosen) => changeColumns(state.columns, chosen),
  });
  ui.pickerSlot.replaceWith(picker.root);
  const charts = chartsPanel({
    onChange: (change) => {
      if ('open' in change) state.chartsOpen = change.open;
      if ('x' in change) state.chartX = change.x;
      if ('y' in change) state.chartY = change.y;
      if ('colour' in change) state.chartColour = change.colour;
      writeAddress();
      if (!('open' in change)) drawCharts();
    },
  });
  // Shown with the first rows, below them, so it is never pushed down.
  charts.root.hidden = true;
  ui.chartsSlot.replaceWith(charts.root);
  wireControls();
  const started = takeStart();
  const streamOpen = followChanges({ isCurrent, onChange: onLiveChange, onUnavailable: pollForChanges, started });
  load({ first: true, after: streamOpen, started });

  // The selection is kept with the history entry (Back from Compare finds
  // it) and for the tab (a link to the catalogue finds it too).
  function initialSelection() {
    let ids = history.state?.selected;
    if (!Array.isArray(ids)) {
      try {
        ids = JSON.parse(sessionStorage.getItem(SELECTION_KEY) || '[]');
      } catch {
        ids = [];
      }
    }
    return Array.isArray(ids) ? ids.filter(Number.isInteger) : [];
  }

  function storeSelection() {
    const ids = [...model.selected];
    const text = JSON.stringify(ids);
    if (text === storedSelection || !isCurrent()) return;
    storedSelection = text;
    history.replaceState({ ...history.state, selected: ids }, '');
    sessionStorage.setItem(SELECTION_KEY, text);
  }

  function initialState() {
    let search = location.search;
    // A plain "/" (the header link, "All simulations") opens the last view.
    if (!search) search = sessionStorage.getItem(LAST_VIEW_KEY) || '';
    const s = stateFromSearch(search);
    if (!new URLSearchParams(search).has('col')) s.columns = storedColumns();
    if (search !== location.search) history.replaceState(history.state, '', `/${searchFromState(s)}`);
    return s;
  }

  // The address follows the view a moment after it changes, when the page
  // is idle: writing history on every keystroke costs a good part of the
  // keystroke. A click (which may navigate) and leaving write it at once.
  let addressPending = null;
  function writeAddress() {
    if (addressPending === null) addressPending = requestIdleCallback(flushAddress, { timeout: 100 });
  }

  function flushAddress() {
    if (addressPending === null || !isCurrent()) return;
    cancelIdleCallback(addressPending);
    addressPending = null;
    const search = searchFromState(state);
    sessionStorage.setItem(LAST_VIEW_KEY, search);
    if (search !== location.search) history.replaceState(history.state, '', `/${search}`);
  }

  function wireControls() {
    ui.filter.value = state.query;
    ui.filter.addEventListener('input', () => {
      setQuery(model, ui.filter.value);
      draw();
    });
    ui.refresh.addEventListener('click', () => load({ apply: true }));
    ui.rescan.addEventListener('click', rescanAll);
    ui.exportCsv.addEventListener('click', exportCsv);
    ui.compare.addEventListener('click', () => navigate(`/compare?ids=${selectedInOrder(model).join(',')}`));
    ui.remove.addEventListener('click', deleteSelected);
    ui.clearSelection.addEventListener('click', () => { clearSelection(model); drawRows(); });
    ui.showChanges.addEventListener('click', () => (pending ? showList(pending) : load({ apply: true })));
    const toggleFilters = (open) => {
      ui.filtersToggle.setAttribute('aria-expanded', String(open));
      ui.table.classList.toggle('filters-open', open);
    };
    toggleFilters(Object.keys(state.filters).length > 0);
    ui.filtersToggle.addEventListener('click', () => toggleFilters(ui.filtersToggle.getAttribute('aria-expanded') !== 'true'));
    ui.tbody.addEventListener('click', onRowClick);
    const onKey = (event) => {
      if (!isCurrent()) { document.removeEventListener('keydown', onKey); return; }
      if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
      if (event.target.closest?.('input, textarea, select, [contenteditable]')) return;
      event.preventDefault();
      ui.filter.focus();
    };
    document.addEventListener('keydown', onKey);
    const onLeave = () => {
      if (!isCurrent()) {
        document.removeEventListener('click', onLeave, true);
        window.removeEventListener('pagehide', onLeave);
      } else flushAddress();
    };
    document.addEventListener('click', onLeave, true);
    window.addEventListener('pagehide', onLeave);
  }

  // Without live changes, others' changes are looked for when the tab comes
  // back and every REFRESH_MS while it is shown.
  function pollForChanges() {
    const onVisible = () => {
      if (!isCurrent()) document.removeEventListener('visibilitychange', onVisible);
      else if (document.visibilityState === 'visible') load({});
    };
    document.addEventListener('visibilitychange', onVisible);
    const timer = setInterval(() => {
      if (!isCurrent()) clearInterval(timer);
      else if (document.visibilityState === 'visible') load({});
    }, REFRESH_MS);
  }

  // first: the initial load; apply: show the answer even when rows would
  // move. Otherwise a changed catalogue is announced, not drawn.
  // The list is drawn as soon as it is in (its first page sooner, while
  // the rest comes), unless the rows to show depend on the records (a
  // query, a tag, a record column's filter or sort): the records of
  // 100,000 runs take the server over a second. Both are asked for once
  // the stream of changes is open (`after`), so that a change made after
  // they were read comes as an event. started: the answers catalogue_start.js
  // asked for, if any.
  async function load({ first = false, apply: applyNow = false, after = null, started = null }) {
    ui.body.setAttribute('aria-busy', 'true');
    try {
      await after;
      if (!isCurrent()) return;
      if (first || applyNow || !model.records.length) {
        const recordsAnswer = readRecordsInPieces(started?.records);
        const drawnEarly = !viewNeedsRecords(state);
        // Record cells drawn before the records are in stay blank (style.css).
        if (drawnEarly) ui.table.setAttribute('aria-busy', 'true');
        const ahead = await readList(drawnEarly, started?.list);
        if (!isCurrent()) return;
        if (drawnEarly) showRecords(ahead.records);
        const extras = await recordsAnswer;
        if (!isCurrent()) return;
        ui.table.removeAttribute('aria-busy');
        if (drawnEarly) {
          setExtras(model, extras);
          drawColumns();
        } else {
          showRecords(ahead.records, extras);
        }
      } else {
        const [list, extras] = await Promise.all([listSimulations(), readRecords()]);
        if (!isCurrent()) return;
        const sims = Array.isArray(list) ? list : [];
        if (sameList(model, sims)) {
          pending = null;
          ui.changed.hidden = true;
          redrawRuns(replaceRuns(model, changedRecords(model, extras).map((r) => [r.sim, extras[r.id]])));
        } else {
          pending = { sims, extras };
          announceChange(listChanges(model, sims));
        }
      }
      if (first) settle();
      warmSearchTexts(model.records);
      if (!listShown) {
        listShown = true;
        for (const [kind, data] of early.splice(0)) onLiveChange(kind, data);
      }
    } catch (error) {
      if (!isCurrent()) return;
      if (first || !model.records.length) {
        listComplete = true;
        ui.table.removeAttribute('aria-busy');
        replaceChildren(ui.body, failure('The catalogue could not be loaded.', error.message, () => load({ first })));
      }
    } finally {
      ui.body.removeAttribute('aria-busy');
    }
  }

  // The list's records, made as its pieces arrive; with `headFirst`, the
  // first page drawn from the first pieces when the view shows runs in the
  // list's order (by id, no filter) and more is to come. response: the
  // list's, asked for already, if any.
  async function readList(headFirst, response) {
    const ahead = recordsAhead(model);
    let headShown = !headFirst || !showsListOrder(state);
    listComplete = headShown;
    await listSimulationsInPieces(response, (sims, last) => {
      ahead.add(sims);
      if (headShown || last || ahead.records.length < PAGE_SIZE) return;
      headShown = true;
      const head = ahead.records.slice(0, PAGE_SIZE);
      if (head.every((r, i) => i === 0 || head[i - 1].id < r.id)) showRecords(head);
    });
    listComplete = true;
    return ahead;
  }

  // After the first data: back where the reader was, heading focused. Open
  // charts are drawn first, since the place may lie in or below them.
  function settle() {
    if (state.chartsOpen && model.records.length) {
      clearTimeout(chartTimer);
      drawCharts();
    }
    if (typeof scrollY === 'number') window.scrollTo(0, scrollY);
    if (navigated) ui.heading.focus({ preventScroll: true });
  }

  function showList({ sims, extras }) {
    clearHint();
    setRuns(model, sims, extras);
    drawColumns();
  }

  // Records made as the list came (readList); with the records answer,
  // or for now with the records shown before.
  function showRecords(records, extras = null) {
    clearHint();
    setRecords(model, records, model.extras);
    if (extras) setExtras(model, extras);
    drawColumns();
  }

  function clearHint() {
    pending = null;
    created.clear();
    ui.changed.hidden = true;
  }

  // One change from the server's events. A run changed in place is redrawn
  // in its row; new and deleted runs are announced, their rows left where
  // they are until the reader asks for the changes.
  function onLiveChange(kind, data) {
    if (!listShown) {
      early.push([kind, data]);
      return;
    }
    const { id } = data;
    if (kind === 'reset') reconcile();
    else if (kind === 'created') {
      if (!model.records.some((r) => r.id === id)) created.add(id);
      announceLive();
    } else if (kind === 'deleted') {
      if (!created.delete(id) && markGone(model, id)) {
        redrawRow(model.records.find((r) => r.id === id));
        drawSelection();
      }
      announceLive();
    } else if (kind === 'timed') {
      changeRun(id, { search_time: data.search_time, total_time: data.total_time });
    } else if (kind === 'renamed') {
      changeRun(id, { name: data.name });
    } else if (kind === 'records' || (kind === 'stored' && (data.file === 'summary.json' || !('file' in data)))) {
      // A summary.json gives the run's summary values, read with its records;
      // a rescan (no one file named) may have found a new one.
      recordsChanged(id);
    }
  }

  function changeRun(id, fields) {
    const r = model.records.find((x) => x.id === id);
    if (!r || isGone(model, id)) return;
    redrawRuns(replaceRuns(model, [[{ ...r.sim, ...fields }, model.extras[id]]]));
  }

  // Only the runs the burst named are read again (every run's records past
  // RECORDS_IDS_AT_MOST of them).
  function recordsChanged(id) {
    recordsFor.add(id);
    if (recordsTimer !== null) return;
    recordsTimer = setTimeout(async () => {
      recordsTimer = null;
      const ids = [...recordsFor];
      recordsFor.clear();
      const some = ids.length <= RECORDS_IDS_AT_MOST;
      const extras = await readRecords(some ? ids : null).catch(() => null);
      if (!extras || !isCurrent()) return;
      const changed = changedRecords(model, extras, some ? ids : null);
      redrawRuns(replaceRuns(model, changed.map((r) => [r.sim, extras[r.id]])));
    }, RECORDS_WAIT_MS);
  }

  // After a reset (a restarted server, or more changes than it keeps for a
  // reconnecting page): the list read again and set beside the one shown.
  async function reconcile() {
    let sims;
    let extras;
    try {
      [sims, extras] = await Promise.all([listSimulations(), readRecords()]);
    } catch {
      return;
    }
    if (!isCurrent() || !Array.isArray(sims)) return;
    const byId = new Map(sims.map((sim) => [sim.id, sim]));
    const changed = [];
    for (const r of [...model.records]) {
      const sim = byId.get(r.id);
      if (!sim) {
        if (markGone(model, r.id)) redrawRow(r);
      } else if (!isGone(model, r.id) && (JSON.stringify(sim) !== JSON.stringify(r.sim)
        || JSON.stringify(extras[r.id] ?? null) !== JSON.stringify(model.extras[r.id] ?? null))) {
        changed.push([sim, extras[r.id]]);
      }
      byId.delete(r.id);
    }
    for (const id of byId.keys()) created.add(id);
    redrawRuns(replaceRuns(model, changed));
    drawSelection();
    announceLive();
  }

  // Every run's records by id, read in pieces as they come (those of
  // 100,000 runs are 27 MB of JSON); a server without them gives {}.
  // response: the answer's, asked for already, if any.
  async function readRecordsInPieces(response) {
    const extras = {};
    const read = await getRecordsInPieces(response, (part) => Object.assign(extras, part)).catch(() => false);
    return read ? extras : {};
  }

  // The texts the name box looks through, made while the page is idle, so
  // that the first key typed doesn't make 100,000 of them.
  function warmSearchTexts(records) {
    let next = 0;
    const step = (deadline) => {
      if (!isCurrent()) return;
      while (next < records.length && deadline.timeRemaining() > 1) {
        const end = Math.min(next + 500, records.length);
        for (; next < end; next += 1) void records[next].searchText;
      }
      if (next < records.length) requestIdleCallback(step);
    };
    requestIdleCallback(step);
  }

  // The runs' records by id (with ids, of those runs); a server without
  // them gives {}.
  async function readRecords(ids = null) {
    const answer = await getRecords(ids).catch(() => null);
    return answer && typeof answer === 'object' && !Array.isArray(answer) ? answer : {};
  }

  function announceLive() {
    if (!created.size && !model.gone.size) return;
    announceChange({ added: created.size, removed: model.gone.size, updated: 0 });
  }

  function announceChange({ added, removed, updated }) {
    const parts = [[added, 'new'], [removed, 'removed'], [updated, 'changed']]
      .filter(([n]) => n).map(([n, what]) => `${n} ${what}`);
    const at = new Date().toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
    ui.changedText.textContent = `The catalogue changed since it was shown (${at}): ${parts.join(', ')}.`;
    ui.changed.hidden = false;
  }

  function updatePicker() {
    picker.update(() => settingPathsOf(model), state.columns, () => recordChoices(model), state.recordColumns);
  }

  function changeColumns(chosen, chosenRecords) {
    setColumns(model, chosen, chosenRecords);
    drawColumns();
  }

  // Everything that depends on the set of columns: the picker, the header
  // and the rows.
  function drawColumns() {
    updatePicker();
    drawnRows = '';
    drawHeader();
    draw();
  }

  function draw() {
    if (!model.records.length) {
      ui.table.hidden = true;
      ui.summary.textContent = '';
      replaceChildren(ui.body, empty('No simulations yet.',
        el('p', {}, 'Create one from a configuration, or place result folders in the results directory and rescan.'),
        el('a', { class: 'button button-primary', href: '/new', dataset: { nav: '' } }, 'New simulation')));
      drawChips(new Map());
      drawTagChips(new Map());
      writeAddress();
      return;
    }
    ui.table.hidden = false;
    applyFilters(model);
    const { shown, records } = model;
    drawChips(model.patternCounts);
    drawTagChips(model.tagCounts);
    const filtered = shown.length !== records.length;
    ui.summary.textContent = !listComplete ? 'Reading the rest of the list…' : filtered ? `${shown.length} of ${records.length} simulations match.`
      : `${records.length} simulation${records.length === 1 ? '' : 's'}.`;
    replaceChildren(ui.body, shown.length ? null : empty('No simulation matches this filter.',
      el('button', { type: 'button', class: 'button', onclick: onClearFilters }, 'Clear filters')));
    drawRows();
    writeAddress();
    scheduleCharts();
  }

  // Counts of part of the list would mislead: '…' until it is all in.
  function drawChips(counts) {
    const options = [...PATTERNS, 'none'].filter((p) => counts.has(p) || state.patterns.includes(p));
    replaceChildren(ui.chips, options.map((p) => chipButton(p === 'none' ? 'no pattern' : p, listComplete ? counts.get(p) : null,
      state.patterns.includes(p), { pattern: p }, () => onToggleChip('patterns', p, ui.chips, 'data-pattern'))));
  }

  function drawTagChips(counts) {
    const options = [...new Set([...knownTagsOf(model), ...state.tags])].sort(collator.compare);
    replaceChildren(ui.tagChips, options.map((t) => chipButton(t, counts.get(t), state.tags.includes(t), { tag: t },
      () => onToggleChip('tags', t, ui.tagChips, 'data-tag'))));
  }

  // The redrawn chip keeps focus.
  function onToggleChip(list, value, group, attribute) {
    toggleChoice(model, list, value);
    draw();
    group.querySelector(`[${attribute}="${CSS.escape(value)}"]`)?.focus();
  }

  function onClearFilters() {
    clearFilters(model);
    ui.filter.value = '';
    for (const input of ui.thead.querySelectorAll('input[data-filter]')) input.value = '';
    draw();
    ui.filter.focus();
  }

  function drawHeader() {
    const [sortRow, filterRow] = headerRows({ columns: model.columns, sort: state.sort, filters: state.filters }, {
      onSort,
      onFilter: (key, text) => { setFilter(model, key, text); draw(); },
      onSelectPage: (on) => { selectPage(model, on); drawRows(); },
    });
    replaceChildren(ui.thead, sortRow, filterRow);
    keepFirstColumns.disconnect();
    for (const cell of [...sortRow.cells].slice(0, 2)) keepFirstColumns.observe(cell);
  }

  // The box, ID and name columns stick side by side while a wide table
  // scrolls sideways: each starts where the ones before it end.
  const keepFirstColumns = new ResizeObserver(() => {
    const [box, id] = ui.thead.rows[0]?.cells ?? [];
    if (!box || !id || !isCurrent()) return;
    // Set only when changed: each setting has every sticky cell's style worked out again.
    const place = (name, value) => {
      if (ui.table.style.getPropertyValue(name) !== value) ui.table.style.setProperty(name, value);
    };
    place('--id-left', `${box.offsetWidth}px`);
    place('--name-left', `${box.offsetWidth + id.offsetWidth}px`);
  });

  function onSort(key, additive) {
    sortBy(model, key, additive);
    drawHeader();
    draw();
    ui.thead.querySelector(`button[data-sort="${CSS.escape(key)}"]`)?.focus();
  }

  // Rows of the current columns, made anew whenever the model builds its
  // columns again (a changed run can change a column's decimals).
  let rowMade = null;
  let rowMadeFor = null;
  const rowOf = (r) => {
    if (rowMadeFor !== model.columns) {
      rowMade = rowMaker(model.columns);
      rowMadeFor = model.columns;
    }
    return rowMade(r, { selected: model.selected.has(r.id), gone: isGone(model, r.id) });
  };

  function drawRows() {
    const rows = pageRows(model);
    const { selected } = model;
    // Typing into a filter often leaves the page as it was: keep its rows.
    const drawn = rows.map((r) => (selected.has(r.id) ? `${r.id}*` : r.id)).join();
    if (drawn !== drawnRows) replaceChildren(ui.tbody, rows.map(rowOf));
    drawnRows = drawn;
    const box = ui.thead.querySelector('.select-page');
    if (box) {
      const on = rows.filter((r) => selected.has(r.id)).length;
      box.checked = rows.length > 0 && on === rows.length;
      box.indeterminate = on > 0 && on < rows.length;
    }
    drawPager();
    drawSelection();
  }

  // Runs changed in place (replaceRuns' answer): their rows redrawn where
  // they stand; every row when the columns changed with them.
  function redrawRuns({ records, columnsChanged }) {
    if (!records.length) return;
    if (columnsChanged) {
      updatePicker();
      drawnRows = '';
      drawHeader();
      drawRows();
    } else {
      for (const record of records) redrawRow(record);
    }
    if (state.chartsOpen) scheduleCharts();
  }

  function redrawRow(record) {
    const tr = ui.tbody.querySelector(`tr[data-id="${record.id}"]`);
    if (!tr) return;
    const hadFocus = tr.contains(document.activeElement);
    const next = rowOf(record);
    tr.replaceWith(next);
    if (hadFocus) next.querySelector('input[data-select]')?.focus();
  }

  // The whole row opens its run, but a click that ends a text selection or
  // lands on a control does what it would anyway.
  function onRowClick(event) {
    const box = event.target.closest('input[data-select]');
    if (box) {
      const id = Number(box.dataset.select);
      toggleSelected(model, id, box.checked, event.shiftKey);
      drawRows();
      ui.tbody.querySelector(`input[data-select="${id}"]`)?.focus();
      return;
    }
    if (event.target.closest('a, button, input, label, select, td.select')) return;
    if (String(window.getSelection()).length) return;
    const row = event.target.closest('tr[data-href]');
    if (!row) return;
    // As on a link: a modified click opens the run in a new tab.
    if (event.ctrlKey || event.metaKey) window.open(row.dataset.href, '_blank', 'noopener');
    else navigate(row.dataset.href);
  }

  function drawSelection() {
    const n = model.selected.size;
    ui.selectionText.textContent = n ? `${n} selected` : 'Select runs to compare or delete them.';
    ui.compare.disabled = n < 2 || n > RUN_COLOUR_COUNT;
    ui.compare.title = n >= 2 && n <= RUN_COLOUR_COUNT ? '' : `Select 2 to ${RUN_COLOUR_COUNT} runs to compare`;
    ui.remove.disabled = n === 0;
    ui.clearSelection.hidden = n === 0;
    ui.selectionBar.toggleAttribute('data-empty', n === 0);
    storeSelection();
  }

  function drawPager() {
    const pages = pageCount(model);
    ui.pager.hidden = pages <= 1;
    replaceChildren(ui.pager, pagerItems(state.page, pages, (page) => {
      setPage(model, page);
      drawRows();
      writeAddress();
      ui.table.scrollIntoView({ block: 'start' });
      ui.pager.querySelector(`[data-page]:not(:disabled)`)?.focus();
    }));
  }

  let chartTimer = null;
  // Charts follow the filters, a moment after typing stops.
  function scheduleCharts() {
    clearTimeout(chartTimer);
    chartTimer = setTimeout(drawCharts, state.chartsOpen ? 120 : 0);
  }

  function drawCharts() {
    if (!isCurrent()) return;
    charts.root.hidden = false;
    charts.draw({
      rows: model.shown, state,
      choices: () => ({ numericPaths: numericPathsOf(model), recordIds: recordChoices(model).map(([id]) => id) }),
    });
  }

  function exportCsv() {
    const header = model.columns.map((c) => c.label);
    const rows = model.shown.map((r) => model.columns.map((c) => c.csv(r)));
    downloadText('simulations.csv', toCsv(header, rows));
  }

  async function deleteSelected() {
    const ids = selectedInOrder(model);
    const names = new Map(model.records.map((r) => [r.id, r.name]));
    const n = ids.length;
    const ok = await confirmDialog({
      title: `Delete ${n} simulation${n === 1 ? '' : 's'}?`,
      message: [`This removes ${n === 1 ? 'it' : `all ${n}`} with ${n === 1 ? 'its' : 'their'} result files. It cannot be undone.`],
      confirmLabel: `Delete ${n}`, danger: true,
    });
    if (!ok || !isCurrent()) return;
    ui.remove.disabled = true;
    const list = el('ul', { class: 'bulk-results' });
    showResult('info', el('p', {}, `Deleting ${n}…`), list);
    let failed = 0;
    for (const id of ids) {
      const name = names.get(id) ?? `#${id}`;
      try {
        await deleteSimulation(id);
        unselect(model, id);
        append(list, el('li', { class: 'bulk-ok' }, `Deleted ${name}`));
      } catch (error) {
        failed += 1;
        append(list, el('li', { class: 'bulk-failed' }, `${name}: ${error.message}`));
      }
    }
    if (!isCurrent()) return;
    showResult(failed ? 'error' : 'success',
      el('p', {}, failed ? `${n - failed} of ${n} deleted; ${failed} failed.` : `${n} deleted.`), list);
    await load({ apply: true });
  }

  async function rescanAll() {
    ui.rescan.disabled = true;
    ui.rescan.textContent = 'Rescanning…';
    try {
      const answer = await rescanCatalogue();
      if (!isCurrent()) return;
      if (answer === null) {
        showResult('error', el('p', {}, 'This server cannot rescan while it runs; restart it to pick up new result folders.'));
        return;
      }
      showResult('success', el('p', {},
        `Rescan done: ${answer.simulations} simulations, ${answer.resources} files registered.`));
      await load({ apply: true });
    } catch (error) {
      if (isCurrent()) showResult('error', el('p', {}, `Rescan failed: ${error.message}`));
    } finally {
      ui.rescan.disabled = false;
      ui.rescan.textContent = 'Rescan all';
    }
  }

  function showResult(kind, ...content) {
    replaceChildren(ui.result, el('div', { class: `form-message form-message-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
      content, el('button', { type: 'button', class: 'button button-small button-quiet', onclick: () => replaceChildren(ui.result) }, 'Dismiss')));
  }
}

function buildPage(main, notice) {
  const ui = {};
  ui.heading = el('h1', { tabindex: '-1' }, 'Simulations');
  ui.rescan = el('button', { type: 'button', class: 'button' }, 'Rescan all');
  ui.filter = el('input', {
    id: 'filter', type: 'search', autocomplete: 'off', placeholder: 'e.g. simulation_3', spellcheck: 'false',
    'aria-keyshortcuts': '/', 'aria-describedby': 'filter-hint',
  });
  ui.refresh = el('button', { type: 'button', class: 'button refresh-button' }, 'Refresh');
  // Phones keep the column filters folded away until asked for.
  ui.filtersToggle = el('button', { type: 'button', class: 'button filters-toggle', 'aria-expanded': 'false' }, 'Filters');
  ui.exportCsv = el('button', { type: 'button', class: 'button' }, 'Export CSV');
  ui.chips = el('div', { class: 'chips', role: 'group', 'aria-label': 'Pattern' });
  ui.tagChips = el('div', { class: 'chips tag-filter', role: 'group', 'aria-label': 'Tag' });
  ui.pickerSlot = el('span');
  ui.chartsSlot = el('span');
  ui.changedText = el('span');
  ui.showChanges = el('button', { type: 'button', class: 'button button-small' }, 'Show the changes');
  ui.changed = el('p', { class: 'changed-hint', role: 'status', hidden: true }, ui.changedText, ' ', ui.showChanges);
  ui.selectionText = el('span', { class: 'selection-text' });
  ui.compare = el('button', { type: 'button', class: 'button button-small button-primary' }, 'Compare');
  ui.remove = el('button', { type: 'button', class: 'button button-small button-danger' }, 'Delete');
  ui.clearSelection = el('button', { type: 'button', class: 'button button-small button-quiet' }, 'Clear selection');
  ui.result = el('div', { class: 'bulk-result' });
  ui.selectionBar = el('div', { class: 'selection-bar' }, ui.selectionText, ui.compare, ui.remove, ui.clearSelection);
  ui.summary = el('p', { class: 'summary', role: 'status', 'aria-live': 'polite' });
  ui.thead = el('thead', {});
  ui.tbody = el('tbody', {});
  ui.table = el('div', { class: 'table-wrap', hidden: true },
    el('table', { class: 'catalogue' },
      el('caption', { class: 'visually-hidden' }, 'Simulations; column headers sort the table, shift-click adds a sort key'),
      ui.thead, ui.tbody));
  ui.body = el('div', { class: 'catalogue-body' }, loading('Loading simulations…'));
  ui.pager = el('nav', { class: 'pager', 'aria-label': 'Pages', hidden: true });

  append(main, [
    el('div', { class: 'page-head' }, ui.heading,
      el('div', { class: 'head-actions' }, ui.rescan,
        el('a', { class: 'button button-primary', href: '/new', dataset: { nav: '' } }, 'New simulation'))),
    notice ? el('p', { class: 'notice', role: 'status' }, notice) : null,
    el('div', { class: 'toolbar' },
      el('div', { class: 'field field-inline' },
        el('label', { for: 'filter' }, 'Filter by name, tag, note or setting'), ui.filter,
        el('span', { id: 'filter-hint', class: 'key-hint' }, 'Press ', el('kbd', {}, '/'), ' to filter')),
      ui.chips,
      ui.tagChips,
      el('div', { class: 'toolbar-actions' }, ui.filtersToggle, ui.pickerSlot, ui.exportCsv, ui.refresh)),
    ui.changed,
    ui.result,
    ui.selectionBar,
    ui.summary,
    ui.table,
    ui.body,
    ui.pager,
    ui.chartsSlot,
  ]);
  return ui;
}
