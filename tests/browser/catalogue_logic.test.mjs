// The catalogue's rules that need no page: which pattern a configuration
// names, which settings become columns, the filter grammar, the address
// round trip, CSV cells and chart ticks, with the front end's own modules
// loaded as they are shipped.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR } from './harness.mjs';
import { loadShippedModules } from './shipped_modules.mjs';

let config;
let state;
let csv;
let chart;
let compare;
let pieces;
before(async () => {
  [config, state, csv, chart, compare, pieces] = await loadShippedModules('run_config.js', 'catalogue_state.js', 'csv.js',
    'chart.js', 'compare.js', 'json_pieces.js');
});

// An answer read in pieces: every split of each text gives what one parse
// of the whole gives, piece by piece in order.
test('a list or object read in pieces of any size gives its elements and members as the whole parse does', () => {
  const texts = [
    '[]', ' [ ]\n', '{}', '[1,2,3]',
    '[{"name":"a,b]","config":"{\\"search\\":{\\"levy\\":{}}}"},{"n":[1,[2,{"x":"}"}]]},"\\\\",null,true]\n',
    '{"7":{"tags":["x,y","]"],"note":"line\\none"},"12":{"metrics":{"loss":{"last":0.5}}}}',
  ];
  for (const text of texts) {
    const whole = JSON.parse(text);
    for (let size = 1; size <= text.length; size += 1) {
      const reader = new pieces.JsonPieces();
      const parts = [];
      for (let at = 0; at < text.length; at += size) {
        const part = reader.feed(text.slice(at, at + size));
        if (Object.keys(part).length) parts.push(part);
      }
      reader.end();
      assert.ok(reader.closed);
      const joined = Array.isArray(whole) ? parts.flat() : Object.assign({}, ...parts);
      assert.deepEqual(joined, whole, `${text} in pieces of ${size}`);
    }
  }
  for (const bad of ['"text"', '[1,2', '{"a":1', '[1] [2]', '[1,,2]', '{"a" 1}']) {
    assert.throws(() => {
      const reader = new pieces.JsonPieces();
      reader.feed(bad);
      reader.end();
    }, SyntaxError, bad);
  }
});

// The table the server's and the Python client's tests read too.
function sharedPatternCases() {
  const table = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'tests', 'fixtures', 'search_patterns.json'), 'utf8'));
  const textOf = (c) => c.config ?? c.config_parts.map((part) => (typeof part === 'string' ? part : part[0].repeat(part[1]))).join('');
  return table.cases.map((c) => ({ text: textOf(c), patterns: c.patterns ?? [], why: c.why }));
}

test('the patterns a configuration names, by the rule the server stores it by: the shared table of cases', () => {
  const cases = sharedPatternCases();
  assert.ok(cases.length > 30);
  for (const { text, patterns, why } of cases) assert.deepEqual(config.patternsOf(text), patterns, why);
});

test('a configuration nested as deep as the server takes still gives its settings', () => {
  const deep = `{"search": {"spiral": {}}, "a": ${'{"b": '.repeat(9998)}1${'}'.repeat(9998)}}`;
  const parsed = config.parseConfig(deep);
  assert.deepEqual(config.patternsOf(deep, parsed), ['spiral']);
  assert.equal(config.scalarLeaves(parsed).size, 1);
  assert.equal(config.flattenAll(parsed).size, 2);
});

test('settings become dotted paths of scalars; arrays stay out of columns but not out of the diff', () => {
  const parsed = JSON.parse('{"drones": 4, "search": {"spiral": {"step": 1.5, "tags": ["a"]}}, "on": true, "none": null, "empty": {}}');
  assert.deepEqual([...config.scalarLeaves(parsed)], [['drones', 4], ['search.spiral.step', 1.5], ['on', true], ['none', null]]);
  assert.deepEqual([...config.flattenAll(parsed)], [
    ['drones', 4], ['search.spiral.step', 1.5], ['search.spiral.tags[0]', 'a'], ['on', true], ['none', null], ['empty', {}],
  ]);
  for (const [value, decimals] of [[4, 0], [1.5, 1], [-0.125, 3], [1e21, 0], [NaN, 0]]) {
    assert.equal(config.decimalsOf(value), decimals, String(value));
  }
});

test('column filters: comparisons and ranges on numbers and dates, contains otherwise', () => {
  const day = (text) => Date.parse(text);
  const cases = [
    ['number', '>= 4', [[4, true], [3.9, false], [null, false]]],
    ['number', '>4', [[4, false], [4.5, true]]],
    ['number', '< -1.5', [[-2, true], [-1.5, false]]],
    ['number', '= 2', [[2, true], [2.5, false]]],
    ['number', '3', [[3, true], [13, false]]],
    ['number', '2..8', [[2, true], [8, true], [8.01, false], [1.99, false]]],
    ['number', '..8', [[-100, true], [9, false]]],
    ['number', '1e3..', [[1000, true], [999, false]]],
    ['time', '>= 2026-12-31', [[day('2026-12-31T00:00:00Z'), true], [day('2026-12-30T23:59:59Z'), false]]],
    ['time', '<= 2026-12-30', [[day('2026-12-30T23:59:59Z'), true], [day('2026-12-31T00:00:00Z'), false]]],
    ['time', '2026-11..2026-12', [[day('2026-11-01T00:00:00Z'), true], [day('2026-12-31T23:59:59Z'), true], [day('2027-01-01T00:00:00Z'), false]]],
  ];
  for (const [kind, text, values] of cases) {
    const filter = state.parseFilter(text, kind);
    for (const [value, want] of values) assert.equal(filter.test(value, String(value)), want, `${text} on ${value}`);
  }
  // Not a range: contains, without regard to case, on the text shown.
  const contains = state.parseFilter('LAWN', 'text');
  assert.equal(contains.test(null, 'spiral+lawnmower'), true);
  assert.equal(contains.test(null, 'levy'), false);
  assert.equal(state.parseFilter('  ', 'number'), null);
});

test('a number may carry the unit shown; a filter that is not understood says so instead of matching nothing', () => {
  const understood = [
    ['<10s', 's', [[9.5, true], [10, false]]],
    ['>= 4 s', 's', [[4, true], [3, false]]],
    ['2s..8 s', 's', [[2, true], [8, true], [8.5, false]]],
    ['..1.5s', 's', [[1.5, true], [2, false]]],
    ['7', 's', [[7, true], [8, false]]],
  ];
  for (const [text, unit, values] of understood) {
    const filter = state.parseFilter(text, 'number', unit);
    for (const [value, want] of values) assert.equal(filter.test(value, String(value)), want, `${text} on ${value}`);
  }
  const refused = [
    ['>= abc', 'number', 's'], ['<10s', 'number', ''], ['10 ms', 'number', 's'], ['abc', 'number', ''],
    ['2..x', 'number', ''], ['>= 2026-13-45', 'time', ''], ['>= soon', 'time', ''], ['2026-12..x', 'time', ''],
  ];
  for (const [text, kind, unit] of refused) {
    const filter = state.parseFilter(text, kind, unit);
    assert.match(filter?.problem ?? '', /^Not understood; try /, `${text} on ${kind}`);
    assert.equal(filter.test, undefined);
  }
  // Half typed: no filter yet, and no complaint.
  for (const text of ['>', '>=', '..', '=']) assert.equal(state.parseFilter(text, 'number', 's'), null, text);
  // Dates may still be found by the words shown.
  assert.equal(state.parseFilter('Dec', 'time').test(0, 'Dec 3, 2026'), true);
});

test('the view round-trips through the address, and defaults leave it plain', () => {
  const view = {
    ...state.emptyState(),
    sort: [{ key: 'total_time', ascending: false }, { key: 'cfg.search.spiral.step', ascending: true }],
    query: 'a&b=c', patterns: ['levy', 'none'], columns: ['drones', 'weird key,&?#'],
    filters: { 'cfg.drones': '2..8', search_time: '< 10' }, page: 3, chartsOpen: true, chartX: 'drones', chartY: 'total_time',
  };
  const search = state.searchFromState(view);
  assert.deepEqual(state.stateFromSearch(search), view);
  assert.equal(state.searchFromState(state.emptyState()), '');
  assert.deepEqual(state.stateFromSearch('?page=0&page=x&sort='), state.emptyState());
});

test('shift-click adds sort keys and turns one round where it stands', () => {
  const asc = (key) => ({ key, ascending: true });
  const desc = (key) => ({ key, ascending: false });
  const cases = [
    [[asc('id')], 'id', false, [desc('id')]],
    [[asc('id')], 'name', false, [asc('name')]],
    [[asc('id')], 'name', true, [asc('id'), asc('name')]],
    [[asc('id'), asc('name')], 'name', true, [asc('id'), desc('name')]],
    [[asc('id'), asc('name')], 'id', false, [asc('id')]],
  ];
  for (const [sort, key, shift, want] of cases) assert.deepEqual(state.nextSort(sort, key, shift), want);
});

test('CSV cells: formula starts are defused, numbers stay numbers, quoting per RFC 4180', () => {
  const cases = [
    ['=1+2', "'=1+2"], ['+31 6', "'+31 6"], ['-x', "'-x"], ['@SUM(A1)', "'@SUM(A1)"],
    ['\tx', "'\tx"], ['\rx', `"'\rx"`], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['line\nbreak', '"line\nbreak"'],
    ['=a,"b"', `"'=a,""b"""`], ['plain', 'plain'], ['', ''],
    [-3.5, '-3.5'], [0, '0'], [1e21, '1e+21'], [NaN, ''], [null, ''], [undefined, ''], [true, 'true'],
  ];
  for (const [value, want] of cases) assert.equal(csv.csvCell(value), want, JSON.stringify(value));
  assert.equal(csv.toCsv(['ID', 'Name'], [[1, '-a'], [2, 'b']]), "\uFEFFID,Name\r\n1,'-a\r\n2,b\r\n");
});

test('chart ticks cover the data in round steps; the median of an even count is the mean of the middle two', () => {
  for (const [low, high] of [[0, 30], [3.2, 3.9], [-5, 17], [7, 7], [0, 0], [1e-4, 3e-4]]) {
    const ticks = chart.niceTicks(low, high);
    assert.ok(ticks[0] <= low && ticks[ticks.length - 1] >= high, `${low}..${high}: ${ticks}`);
    const steps = new Set(ticks.slice(1).map((t, i) => (t - ticks[i]).toPrecision(6)));
    assert.equal(steps.size, 1, `even steps for ${low}..${high}: ${ticks}`);
    assert.ok(ticks.length >= 2 && ticks.length <= 12);
  }
  assert.equal(chart.median([5, 1, 3]), 3);
  assert.equal(chart.median([4, 1, 3, 10]), 3.5);
  assert.equal(chart.median([]), null);
});

test('the configuration diff marks a key that differs in value, in type or by being absent', () => {
  const rows = compare.configDiff([
    '{"search": {"spiral": {"step": 1}}, "drones": 4, "seed": "1", "w": [1, 2]}',
    '{"search": {"spiral": {"step": 2}}, "drones": 4, "seed": 1, "w": [1]}',
  ]);
  assert.deepEqual(rows.filter((r) => r.differs).map((r) => r.key), ['search.spiral.step', 'seed', 'w[1]']);
  assert.deepEqual(rows.filter((r) => !r.differs).map((r) => r.key), ['drones', 'w[0]']);
});

test('compare takes each run of the address once, by its plain number', () => {
  const cases = [
    ['?ids=3,7', ['3', '7']],
    ['?ids=3,007,7,3', ['3', '7']],
    ['?ids=0,00', ['0']],
    ['?ids=x,-1,2.5,%201%20,', ['1']],
    ['', []],
  ];
  for (const [search, want] of cases) assert.deepEqual(compare.compareIds(search), want, search);
});
