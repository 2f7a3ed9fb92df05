// What the catalogue page knows, apart from the page itself: the runs as
// last read, the columns they give, the filtered and sorted list, the
// selection. Every change goes through one of the functions below, which a
// test can call without a page; the renderers in catalogue.js only read.
//
//   model.state      the view as kept in the address (catalogue_state.js)
//   model.records    one record per run (catalogue_columns.js), in list order
//   model.columns    the columns shown, model.byKey the same by key
//   model.shown      the records that pass every filter, in sort order
//   model.selected   the ids chosen for compare, delete and export
import { parseFilter, nextSort } from './catalogue_state.js';
import {
  recordOf, settingPaths, fixedColumns, statusColumn, configColumn, configKey, comparator,
  recordOptions, recordColumn, recordKey,
} from './catalogue_columns.js';

export const PAGE_SIZE = 100;

export function createModel(state, selectedIds = []) {
  const model = {
    state,
    records: [],
    // The runs' records by id, as last read; a server without them gives {}.
    extras: {},
    columns: [],
    byKey: new Map(),
    // The picker's lists (setting paths, record columns), worked out when
    // first asked for after the runs changed: reading every configuration
    // is far more than the first page needs.
    pathsKept: null,
    choicesKept: null,
    tagsKept: null,
    // The last filter pass: its sorted list, filters and the runs they let
    // pass, before the chips (see applyFilters).
    lastPass: null,
    // Sorting is the costly step, so the sorted list is kept until the data,
    // the columns or the sort change; filtering walks it in order.
    sorted: null,
    shown: [],
    patternCounts: new Map(),
    tagCounts: new Map(),
    selected: new Set(selectedIds),
    lastClicked: null,
    compiled: null,
    // The list as last shown, as JSON text, once asked for (sameList).
    signature: null,
    // Runs deleted since the list was shown; their rows stay, marked.
    gone: new Set(),
  };
  model.compiled = compileFilters(model);
  return model;
}

// A fresh list from the server: every record rebuilt (what an unchanged
// configuration gave is kept), the selection kept to the runs that are
// still there.
export function setRuns(model, sims, extras) {
  const before = new Map(model.records.map((r) => [r.id, r]));
  setRecords(model, sims.map((sim) => recordOf(sim, extras[sim.id], before.get(sim.id))), extras);
}

// The same with the records made already (see recordsAhead).
export function setRecords(model, records, extras) {
  model.signature = null;
  model.gone = new Set();
  model.extras = extras;
  model.records = records;
  const ids = new Set(model.records.map((r) => r.id));
  for (const id of [...model.selected]) if (!ids.has(id)) model.selected.delete(id);
  forgetLists(model);
  rebuildColumns(model);
}

// Records of a list as it arrives, made with the records shown so far
// (model.extras) and each configuration read at once, so that the list's
// last piece leaves little to do: add(sims) for each piece, then
// setRecords(model, ahead.records, model.extras).
export function recordsAhead(model) {
  const before = new Map(model.records.map((r) => [r.id, r]));
  const records = [];
  return {
    records,
    add(sims) {
      for (const sim of sims) {
        const record = recordOf(sim, model.extras[sim.id], before.get(sim.id));
        void record.facts.searchText;
        records.push(record);
      }
    },
  };
}

// The records answer for the list shown: each run's record made again with
// its records, in place.
export function setExtras(model, extras) {
  setRuns(model, model.records.map((r) => r.sim), extras);
}

// Whether the view shows the runs in the list's own order (by id), all of
// them from the first: then the list's first runs are the first page.
export function showsListOrder(state) {
  const [sort, ...more] = state.sort;
  return !more.length && sort?.key === 'id' && sort.ascending && state.page === 1 && !state.query.trim()
    && !state.patterns.length && !state.tags.length && !Object.keys(state.filters).length;
}

// Whether the runs shown, and their order, depend on the records (tags,
// notes, status, metrics): a query (it matches tags and notes), a tag
// chip, a filter or sort key on a record or status column.
export function viewNeedsRecords(state) {
  const onRecords = (key) => key === 'status' || key.startsWith('rec.');
  return Boolean(state.query.trim()) || state.tags.length > 0
    || Object.keys(state.filters).some(onRecords) || state.sort.some((s) => onRecords(s.key));
}

function forgetLists(model) {
  model.pathsKept = null;
  model.choicesKept = null;
  model.tagsKept = null;
}

// Every tag some run has.
export function knownTagsOf(model) {
  if (!model.tagsKept) {
    model.tagsKept = new Set();
    for (const r of model.records) for (const t of r.tags) model.tagsKept.add(t);
  }
  return model.tagsKept;
}

// Every setting path of the runs as [path, runs, numeric] (see settingPaths).
export function settingPathsOf(model) {
  model.pathsKept ??= settingPaths(model.records);
  return model.pathsKept;
}

export const numericPathsOf = (model) => settingPathsOf(model).filter(([, , numeric]) => numeric).map(([p]) => p);

export function rebuildColumns(model) {
  buildColumns(model);
  model.sorted = null;
}

// The columns of the records as they are now (labels, decimals, the status
// column, the picker's choices), rows left in the order they were put in.
function buildColumns(model) {
  const { records, state } = model;
  model.columns = [...fixedColumns(records), ...statusColumn(records), ...state.columns.map((p) => configColumn(p, records)),
    ...state.recordColumns.map((id) => recordColumn(id, records))];
  model.byKey = new Map(model.columns.map((c) => [c.key, c]));
  model.compiled = compileFilters(model);
}

// Filters and sort keys of columns put away go with them.
export function setColumns(model, chosen, chosenRecords) {
  const { state } = model;
  const keep = new Set([...chosen.map(configKey), ...chosenRecords.map(recordKey)]);
  const dropped = (key) => (key.startsWith('cfg.') || key.startsWith('rec.')) && !keep.has(key);
  for (const key of Object.keys(state.filters)) if (dropped(key)) delete state.filters[key];
  state.sort = state.sort.filter((s) => !dropped(s.key));
  if (!state.sort.length) state.sort = [{ key: 'id', ascending: true }];
  state.columns = chosen;
  state.recordColumns = chosenRecords;
  rebuildColumns(model);
}

export function recordChoices(model) {
  model.choicesKept ??= recordOptions(model.records);
  return model.choicesKept;
}

export function setQuery(model, text) {
  model.state.query = text;
  model.state.page = 1;
  model.compiled = compileFilters(model);
}

// An empty filter text removes the column's filter.
export function setFilter(model, key, text) {
  if (text.trim()) model.state.filters[key] = text;
  else delete model.state.filters[key];
  model.state.page = 1;
  model.compiled = compileFilters(model);
}

// What a column's filter box says about its text: '' when understood.
export function filterProblem(column, text) {
  return parseFilter(text, column.kind, column.unit)?.problem ?? '';
}

// Turns a chip's value on or off in state[list] ('patterns' or 'tags').
export function toggleChoice(model, list, value) {
  const chosen = model.state[list];
  model.state[list] = chosen.includes(value) ? chosen.filter((x) => x !== value) : [...chosen, value];
  model.state.page = 1;
  model.compiled = compileFilters(model);
}

export function clearFilters(model) {
  Object.assign(model.state, { query: '', patterns: [], tags: [], filters: {}, page: 1 });
  model.compiled = compileFilters(model);
}

export function sortBy(model, key, additive) {
  model.state.sort = nextSort(model.state.sort, key, additive);
  model.sorted = null;
}

function compileFilters(model) {
  const { state, byKey } = model;
  const list = [];
  for (const [key, text] of Object.entries(state.filters)) {
    const column = byKey.get(key);
    const filter = column && parseFilter(text, column.kind, column.unit);
    if (filter?.test) list.push({ column, filter });
  }
  return {
    needle: state.query.trim().toLowerCase(), patterns: new Set(state.patterns), tags: new Set(state.tags), columns: list,
    filtersText: JSON.stringify(state.filters),
  };
}

// Whether the runs `now` lets pass are among those `before` let pass: the
// query only grew and the column filters are the same.
const narrows = (before, now) => before.filtersText === now.filtersText && now.needle.includes(before.needle);

const patternOk = (r, chosen) => !chosen.size
  || (r.patterns.length ? r.patterns.some((p) => chosen.has(p)) : chosen.has('none'));

const tagOk = (r, chosen) => !chosen.size || r.tags.some((t) => chosen.has(t));

function passesOthers(compiled, r) {
  if (compiled.needle && !r.searchText.includes(compiled.needle)) return false;
  for (const { column, filter } of compiled.columns) {
    if (!filter.test(column.value(r), column.text(r))) return false;
  }
  return true;
}

// Works out model.shown and the chips' counts: each kind of chip counts the
// runs the other filters leave.
// A query that only grew looks through the runs the last pass left.
export function applyFilters(model) {
  const { compiled } = model;
  if (!model.sorted) model.sorted = [...model.records].sort(comparator(model.state.sort, model.byKey));
  const last = model.lastPass;
  const from = last && last.sorted === model.sorted && narrows(last.compiled, compiled) ? last.passed : model.sorted;
  const passed = from.filter((r) => passesOthers(compiled, r));
  model.lastPass = { sorted: model.sorted, compiled, passed };
  const counts = new Map();
  const tagCounts = new Map();
  const shown = [];
  for (const r of passed) {
    const byPattern = patternOk(r, compiled.patterns);
    const byTag = tagOk(r, compiled.tags);
    if (byTag) for (const p of r.patterns.length ? r.patterns : ['none']) counts.set(p, (counts.get(p) || 0) + 1);
    if (byPattern) for (const t of r.tags) tagCounts.set(t, (tagCounts.get(t) || 0) + 1);
    if (byPattern && byTag) shown.push(r);
  }
  model.shown = shown;
  model.patternCounts = counts;
  model.tagCounts = tagCounts;
}

export const pageCount = (model) => Math.max(1, Math.ceil(model.shown.length / PAGE_SIZE));

// The rows of the current page; a page past the end becomes the last one.
export function pageRows(model) {
  const { state } = model;
  state.page = Math.min(Math.max(1, state.page), pageCount(model));
  return model.shown.slice((state.page - 1) * PAGE_SIZE, state.page * PAGE_SIZE);
}

export function setPage(model, page) {
  model.state.page = page;
}

// A box ticked or cleared; with `range`, every run shown between the last
// box clicked and this one follows it.
export function toggleSelected(model, id, on, range) {
  const ids = model.shown.map((r) => r.id);
  const from = ids.indexOf(model.lastClicked);
  const to = ids.indexOf(id);
  const span = range && from >= 0 && to >= 0 ? ids.slice(Math.min(from, to), Math.max(from, to) + 1) : [id];
  for (const x of span) {
    if (on) model.selected.add(x);
    else model.selected.delete(x);
  }
  model.lastClicked = id;
}

export function selectPage(model, on) {
  for (const r of pageRows(model)) {
    if (on) model.selected.add(r.id);
    else model.selected.delete(r.id);
  }
}

export function clearSelection(model) {
  model.selected.clear();
}

export function unselect(model, id) {
  model.selected.delete(id);
}

// The selection in the order shown, then runs selected but filtered away.
export function selectedInOrder(model) {
  const inView = model.shown.filter((r) => model.selected.has(r.id)).map((r) => r.id);
  const rest = [...model.selected].filter((id) => !inView.includes(id));
  return [...inView, ...rest];
}

// How a list from the server differs from the one shown, by run.
export function listChanges(model, sims) {
  const before = new Map(model.records.map((r) => [r.id, JSON.stringify(r.sim)]));
  let added = 0;
  let updated = 0;
  for (const s of sims) {
    if (!before.has(s.id)) added += 1;
    else if (before.get(s.id) !== JSON.stringify(s)) updated += 1;
    before.delete(s.id);
  }
  return { added, removed: before.size, updated };
}

// Whether a list from the server is the one shown. Its text is worked out
// only when first asked, so that the first draw doesn't pay for it.
export function sameList(model, sims) {
  model.signature ??= JSON.stringify(model.records.map((r) => r.sim));
  return JSON.stringify(sims) === model.signature;
}

// Runs changed while shown (renamed, timed, new records), as [sim, extra]
// pairs: each record is rebuilt and put where the old one stood, in the
// sorted and the shown list alike, so no row moves. Answers the new
// records (runs not in the list are passed over) and whether the columns
// changed with them (a first status, a new metric key).
export function replaceRuns(model, changes) {
  const records = [];
  if (!changes.length) return { records, columnsChanged: false };
  const at = (list) => new Map((list ?? []).map((r, i) => [r.id, i]));
  const places = [model.records, model.sorted, model.shown].map((list) => [list, at(list)]);
  for (const [sim, extra] of changes) {
    const index = places[0][1].get(sim.id);
    if (index === undefined) continue;
    const record = recordOf(sim, extra, places[0][0][index]);
    for (const [list, byId] of places) if (list && byId.has(sim.id)) list[byId.get(sim.id)] = record;
    if (extra) model.extras[sim.id] = extra;
    else delete model.extras[sim.id];
    records.push(record);
  }
  model.signature = null;
  model.lastPass = null;
  // The picker's lists are compared only where they had been worked out.
  const lists = { paths: model.pathsKept !== null, choices: model.choicesKept !== null };
  const before = columnsSignature(model, lists);
  forgetLists(model);
  buildColumns(model);
  return { records, columnsChanged: columnsSignature(model, lists) !== before };
}

const columnsSignature = (model, lists) => JSON.stringify([model.columns.map((c) => c.key),
  lists.paths ? settingPathsOf(model) : null, lists.choices ? recordChoices(model) : null]);

// A run deleted while shown: out of the selection, its row kept in place.
export function markGone(model, id) {
  if (!model.records.some((r) => r.id === id)) return false;
  model.gone.add(id);
  model.selected.delete(id);
  return true;
}

export const isGone = (model, id) => model.gone.has(id);

// The runs whose records differ between the ones shown and `extras`; with
// `only`, among those ids (extras then holds the records of those alone).
export function changedRecords(model, extras, only = null) {
  const ids = new Set(only ?? [...Object.keys(model.extras), ...Object.keys(extras)].map(Number));
  return model.records.filter((r) => ids.has(r.id)
    && JSON.stringify(model.extras[r.id] ?? null) !== JSON.stringify(extras[r.id] ?? null));
}
