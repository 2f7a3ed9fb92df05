// The catalogue's state without a page: the functions the page calls on a
// click or a keystroke, called here on a small list of runs, and what the
// renderers would then read (the rows shown, the chips' counts, the
// selection).
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { loadShippedModules } from './shipped_modules.mjs';

let m;
let emptyState;
before(async () => { [m, { emptyState }] = await loadShippedModules('catalogue_model.js', 'catalogue_state.js'); });

const config = (pattern, extra = {}) => JSON.stringify({ search: { [pattern]: {} }, ...extra });
const SIMS = [
  { id: 1, name: 'alpha', config: config('spiral', { drones: 2 }), search_time: 3, total_time: 9 },
  { id: 2, name: 'beta', config: config('levy', { drones: 4 }), search_time: 1, total_time: 7 },
  { id: 3, name: 'gamma', config: config('spiral', { drones: 8 }), search_time: null, total_time: null },
  { id: 4, name: 'delta', config: '{"drones": 1}', search_time: 2, total_time: 5 },
];
const EXTRAS = { 1: { tags: ['base'] }, 2: { tags: ['base', 'wind'] }, 4: { tags: ['wind'] } };

function modelOf(sims = SIMS, extras = EXTRAS, selected = []) {
  const model = m.createModel(emptyState(), selected);
  m.setRuns(model, sims, extras);
  m.applyFilters(model);
  return model;
}
const shownIds = (model) => model.shown.map((r) => r.id);

test('each kind of chip counts the runs the other filters leave; the name box, chips and column filters narrow together', () => {
  const model = modelOf();
  assert.deepEqual([...model.patternCounts], [['spiral', 2], ['levy', 1], ['none', 1]]);
  assert.deepEqual([...model.tagCounts], [['base', 2], ['wind', 2]]);

  m.toggleChoice(model, 'tags', 'wind');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [2, 4]);
  // The pattern chips count within the tag chosen, the tag chips not within themselves.
  assert.deepEqual([...model.patternCounts], [['levy', 1], ['none', 1]]);
  assert.deepEqual([...model.tagCounts], [['base', 2], ['wind', 2]]);

  m.toggleChoice(model, 'patterns', 'none');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [4]);
  m.clearFilters(model);
  m.setQuery(model, '  ALP ');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [1]);
  m.setQuery(model, '');
  m.setFilter(model, 'search_time', '>= 2');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [1, 4]);
  m.setFilter(model, 'search_time', '   ');
  assert.deepEqual(model.state.filters, {});
});

test('a query typed key by key, then cut back or joined by a column filter, shows what a fresh model shows', () => {
  const sims = Array.from({ length: 40 }, (_, i) => ({
    id: i + 1, name: `run_${i + 1}`, config: config(i % 2 ? 'spiral' : 'levy', { label: `north ${i % 7}` }),
    search_time: i % 5, total_time: 10 + i,
  }));
  const model = modelOf(sims, { 3: { tags: ['run_99'] } });
  const steps = [['q', 'run_1'], ['q', 'run_13'], ['q', 'run_1'], ['q', 'north 3'], ['f', '>= 2'], ['q', 'north 3 '],
    ['q', 'run_9'], ['f', ''], ['q', 'run_99']];
  for (const [kind, text] of steps) {
    if (kind === 'q') m.setQuery(model, text);
    else m.setFilter(model, 'search_time', text);
    m.applyFilters(model);
    const fresh = modelOf(sims, { 3: { tags: ['run_99'] } });
    m.setQuery(fresh, model.state.query);
    if (model.state.filters.search_time) m.setFilter(fresh, 'search_time', model.state.filters.search_time);
    m.applyFilters(fresh);
    assert.deepEqual(shownIds(model), shownIds(fresh), `${kind} ${text}`);
    assert.deepEqual([...model.patternCounts], [...fresh.patternCounts], `${kind} ${text}`);
  }
});

test('records that come after the list fill its runs in place; the view needs them only for what they decide', () => {
  const model = modelOf(SIMS, {});
  const before = model.shown.map((r) => r.facts);
  m.setExtras(model, EXTRAS);
  m.applyFilters(model);
  assert.deepEqual(model.records.map((r) => r.tags), [['base'], ['base', 'wind'], [], ['wind']]);
  // What the configurations gave is kept, not worked out again.
  assert.ok(model.shown.every((r, i) => r.facts === before[i]));
  m.setQuery(model, 'wind');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [2, 4]);

  const needs = (change) => m.viewNeedsRecords({ ...emptyState(), ...change });
  assert.equal(needs({}), false);
  assert.equal(needs({ sort: [{ key: 'total_time', ascending: false }], patterns: ['levy'], filters: { search_time: '> 1' } }), false);
  for (const change of [{ query: 'x' }, { tags: ['wind'] }, { filters: { 'rec.last:loss': '> 1' } },
    { sort: [{ key: 'status', ascending: true }] }, { sort: [{ key: 'id', ascending: true }, { key: 'rec.max:loss', ascending: true }] }]) {
    assert.equal(needs(change), true, JSON.stringify(change));
  }
  assert.equal(m.showsListOrder(emptyState()), true);
  for (const change of [{ page: 2 }, { patterns: ['levy'] }, { sort: [{ key: 'id', ascending: false }] }]) {
    assert.equal(m.showsListOrder({ ...emptyState(), ...change }), false, JSON.stringify(change));
  }
});

test('sorting keeps untimed runs last both ways; a page past the end becomes the last page', () => {
  const model = modelOf();
  m.sortBy(model, 'search_time', false);
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [2, 4, 1, 3]);
  m.sortBy(model, 'search_time', false);
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [1, 4, 2, 3]);

  const many = Array.from({ length: 2 * m.PAGE_SIZE + 5 }, (_, i) => ({ id: i + 1, name: `run_${i + 1}`, config: config('levy') }));
  const big = modelOf(many, {});
  assert.equal(m.pageCount(big), 3);
  m.setPage(big, 9);
  assert.deepEqual(m.pageRows(big).map((r) => r.id), [201, 202, 203, 204, 205]);
  assert.equal(big.state.page, 3);
  m.setQuery(big, 'run_1');
  assert.equal(big.state.page, 1, 'a new filter goes back to the first page');
});

test('a shift-click range follows the order shown; the selection keeps only runs still listed, in view order first', () => {
  const model = modelOf(SIMS, EXTRAS, [99, 3]);
  assert.deepEqual([...model.selected], [3], 'a run gone from the list leaves the selection');
  m.sortBy(model, 'name', false);
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [1, 2, 4, 3]);
  m.toggleSelected(model, 2, true, false);
  m.toggleSelected(model, 3, true, true);
  assert.deepEqual(m.selectedInOrder(model), [2, 4, 3]);
  m.toggleSelected(model, 4, false, true);
  assert.deepEqual(m.selectedInOrder(model), [2]);
  m.setQuery(model, 'alpha');
  m.applyFilters(model);
  m.selectPage(model, true);
  assert.deepEqual(m.selectedInOrder(model), [1, 2], 'runs filtered away come after the ones in view');
  m.clearSelection(model);
  assert.equal(model.selected.size, 0);
});

test('putting a column away drops its filter and sort keys; the id sort stands in for none', () => {
  const model = modelOf();
  m.setColumns(model, ['drones'], ['last:loss']);
  m.setFilter(model, 'cfg.drones', '>= 4');
  m.sortBy(model, 'cfg.drones', false);
  m.sortBy(model, 'rec.last:loss', true);
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [2, 3]);
  m.setColumns(model, [], ['last:loss']);
  assert.deepEqual(model.state.filters, {});
  assert.deepEqual(model.state.sort, [{ key: 'rec.last:loss', ascending: true }]);
  m.setColumns(model, [], []);
  assert.deepEqual(model.state.sort, [{ key: 'id', ascending: true }]);
  assert.deepEqual(model.columns.map((c) => c.key), ['id', 'name', 'pattern', 'created_at', 'search_time', 'total_time']);
});

test('a list from the server is told apart from the one shown by run: new, removed, changed', () => {
  const model = modelOf();
  assert.equal(m.sameList(model, SIMS.map((s) => ({ ...s }))), true);
  const next = [{ ...SIMS[0], search_time: 4 }, SIMS[1], SIMS[2], { id: 5, name: 'eps', config: config('levy') }];
  assert.equal(m.sameList(model, next), false);
  assert.deepEqual(m.listChanges(model, next), { added: 1, removed: 1, updated: 1 });
});

test('runs changed while shown keep their places, filters or not; a first status changes the columns; a deleted run leaves the selection', () => {
  const model = modelOf(SIMS, EXTRAS, [2, 3]);
  m.sortBy(model, 'search_time', false);
  m.toggleChoice(model, 'tags', 'base');
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [2, 1]);
  // Renamed and timed so that a new sort would turn them round, and
  // untagged so that the filter would drop one: nothing moves until redrawn.
  const renamed = m.replaceRuns(model, [[{ ...SIMS[1], name: 'zeta', search_time: 99 }, { tags: [] }], [{ id: 77, name: 'unknown' }, {}]]);
  assert.deepEqual(renamed.records.map((r) => [r.id, r.name]), [[2, 'zeta']]);
  assert.equal(renamed.columnsChanged, false);
  assert.deepEqual(shownIds(model), [2, 1]);
  assert.equal(model.shown[0].name, 'zeta');
  assert.equal(model.records.find((r) => r.id === 2).sim.search_time, 99);

  const status = m.replaceRuns(model, [[SIMS[0], { tags: ['base'], status: { state: 'running' } }]]);
  assert.equal(status.columnsChanged, true);
  assert.ok(model.columns.some((c) => c.key === 'status'));
  assert.deepEqual(m.changedRecords(model, { ...model.extras }), []);
  assert.deepEqual(m.changedRecords(model, { ...model.extras, 4: { tags: ['calm'] } }).map((r) => r.id), [4]);

  assert.equal(m.markGone(model, 3), true);
  assert.equal(m.markGone(model, 77), false);
  assert.deepEqual([...model.selected], [2]);
  assert.equal(m.isGone(model, 3), true);
  m.applyFilters(model);
  assert.deepEqual(shownIds(model), [1], 'the next full draw sorts and filters anew');
});
