// What the catalogue shows, as plain data that round-trips through the page
// address: sort keys, filters, chosen configuration columns and the page.
//
//   ?sort=-total_time&sort=cfg.drones   several keys, "-" for descending
//   &q=coast                              name contains
//   &pattern=spiral&pattern=none          pattern chips ("none": no pattern)
//   &tag=baseline&tag=long                tag chips (runs with any of them)
//   &col=drones&col=search.spiral.step    chosen configuration columns
//   &rcol=min:loss&rcol=value:score       chosen record columns (metrics, summary values)
//   &f.cfg.drones=2..8&f.search_time=<10  one filter per column
//   &page=3
//   &charts=1&x=drones&y=total_time        the charts shown, and the scatter's axes
//   &x=rec.last:loss&y=rec.value:score     a record column on either axis
//   &colour=pattern                        the scatter's points coloured by pattern

export const DEFAULT_SORT = [{ key: 'id', ascending: true }];
const COLUMNS_KEY = 'tarnwell.catalogue.columns';

export function emptyState() {
  return {
    sort: DEFAULT_SORT, query: '', patterns: [], tags: [], columns: [], recordColumns: [], filters: {}, page: 1,
    chartsOpen: false, chartX: '', chartY: 'search_time', chartColour: '',
  };
}

export function stateFromSearch(search) {
  const params = new URLSearchParams(search);
  const state = emptyState();
  const sort = params.getAll('sort').filter(Boolean).map((text) =>
    (text.startsWith('-') ? { key: text.slice(1), ascending: false } : { key: text, ascending: true }));
  if (sort.length) state.sort = sort;
  state.query = params.get('q') || '';
  state.patterns = [...new Set(params.getAll('pattern'))];
  state.tags = [...new Set(params.getAll('tag').filter(Boolean))];
  state.columns = [...new Set(params.getAll('col').filter(Boolean))];
  state.recordColumns = [...new Set(params.getAll('rcol').filter((c) => c.includes(':')))];
  for (const [name, value] of params) {
    if (name.startsWith('f.') && value !== '') state.filters[name.slice(2)] = value;
  }
  const page = Number.parseInt(params.get('page'), 10);
  if (page > 1) state.page = page;
  state.chartsOpen = params.get('charts') === '1';
  state.chartX = params.get('x') || '';
  const y = params.get('y') || '';
  if (y === 'total_time' || y.startsWith('rec.')) state.chartY = y;
  if (params.get('colour') === 'pattern') state.chartColour = 'pattern';
  return state;
}

// Defaults are left out, so an untouched catalogue stays at plain "/".
export function searchFromState(state) {
  const params = new URLSearchParams();
  const isDefault = state.sort.length === 1 && state.sort[0].key === 'id' && state.sort[0].ascending;
  if (!isDefault) for (const { key, ascending } of state.sort) params.append('sort', ascending ? key : `-${key}`);
  if (state.query) params.set('q', state.query);
  for (const p of state.patterns) params.append('pattern', p);
  for (const t of state.tags) params.append('tag', t);
  for (const c of state.columns) params.append('col', c);
  for (const c of state.recordColumns) params.append('rcol', c);
  for (const [key, value] of Object.entries(state.filters)) if (value !== '') params.set(`f.${key}`, value);
  if (state.page > 1) params.set('page', String(state.page));
  if (state.chartsOpen) params.set('charts', '1');
  if (state.chartX) params.set('x', state.chartX);
  if (state.chartY !== 'search_time') params.set('y', state.chartY);
  if (state.chartColour) params.set('colour', state.chartColour);
  const text = params.toString();
  return text ? `?${text}` : '';
}

// Chosen columns outlive the address: a plain "/" opens with the last choice.
export function storedColumns() {
  try {
    const list = JSON.parse(localStorage.getItem(COLUMNS_KEY) || '[]');
    return Array.isArray(list) ? list.filter((c) => typeof c === 'string') : [];
  } catch {
    return [];
  }
}

export function storeColumns(columns) {
  try {
    localStorage.setItem(COLUMNS_KEY, JSON.stringify(columns));
  } catch {
    // Storage may be full or switched off; the address still holds them.
  }
}

// Plain click: sort by this key alone, or turn it round when it already leads.
// Shift-click: add the key after the others, or turn it round where it stands.
export function nextSort(sort, key, additive) {
  const index = sort.findIndex((s) => s.key === key);
  if (additive) {
    if (index < 0) return [...sort, { key, ascending: true }];
    return sort.map((s, i) => (i === index ? { key, ascending: !s.ascending } : s));
  }
  if (sort.length === 1 && index === 0) return [{ key, ascending: !sort[0].ascending }];
  return [{ key, ascending: true }];
}

// A filter typed into a column's filter box. On numbers (and times, given
// as dates) it may be a comparison (">= 4", "<10", "= 2") or an inclusive
// range ("2..8", "..8", "2.."); a number may carry the column's unit as
// shown ("<10s", "2 s..8 s"). Other text is "contains" on the text shown,
// except on numbers, where it is refused rather than matching nothing.
const NUMBER = String.raw`[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?`;
const DATE_COMPARISON = /^(>=|<=|>|<|==?)\s*(\d{4}-\d\d(?:-\d\d)?(?:[T ][\d:.]+Z?)?)$/;
const DATE_RANGE = /^(\d{4}-\d\d(?:-\d\d)?(?:[T ][\d:.]+Z?)?)?\s*\.\.\s*(\d{4}-\d\d(?:-\d\d)?(?:[T ][\d:.]+Z?)?)?$/;
// Comparisons and ranges look like this; what looks so must parse.
const LOOKS_NUMERIC = /^(>=|<=|>|<|=)|\.\./;
// A sign or ".." alone is a filter still being typed.
const UNFINISHED = /^(>=|<=|>|<|==?|\.\.)$/;

const TESTS = {
  '>=': (v, n) => v >= n, '<=': (v, n) => v <= n, '>': (v, n) => v > n, '<': (v, n) => v < n,
  '=': (v, n) => v === n, '==': (v, n) => v === n,
};

const numberPatterns = new Map();
function numberPattern(unit) {
  if (!numberPatterns.has(unit)) {
    const value = unit ? String.raw`(${NUMBER})(?:\s*${unit})?` : `(${NUMBER})`;
    numberPatterns.set(unit, {
      comparison: new RegExp(String.raw`^(>=|<=|>|<|==?)?\s*${value}$`),
      range: new RegExp(String.raw`^(?:${value})?\s*\.\.\s*(?:${value})?$`),
    });
  }
  return numberPatterns.get(unit);
}

// kind: 'number' (values are numbers), 'time' (values are milliseconds since
// the epoch), 'text'; unit: what follows numbers as shown ('s'), if anything.
// Returns null for no filter, { test(value, shown) }, or { problem } for a
// filter that isn't understood (the rows are then left unfiltered by it).
export function parseFilter(input, kind, unit = '') {
  const text = input.trim();
  if (!text || (kind !== 'text' && UNFINISHED.test(text))) return null;
  if (kind === 'number') {
    const range = numericRange(text, unit);
    if (range) return { test: (value) => typeof value === 'number' && range(value) };
    const example = unit ? `< 10 ${unit}` : '< 10';
    return { problem: `Not understood; try >= 4, ${example} or 2..8.` };
  }
  if (kind === 'time') {
    const range = dateRange(text);
    if (range) return { test: (value) => typeof value === 'number' && range(value) };
    if (LOOKS_NUMERIC.test(text)) return { problem: 'Not understood; try >= 2026-12-01 or 2026-11..2026-12.' };
  }
  const needle = text.toLowerCase();
  return { test: (_value, shown) => shown.toLowerCase().includes(needle) };
}

function numericRange(text, unit) {
  const { comparison, range } = numberPattern(unit);
  let m = comparison.exec(text);
  if (m) {
    const test = TESTS[m[1] || '='];
    const n = Number(m[2]);
    return (v) => test(v, n);
  }
  m = range.exec(text);
  if (m && (m[1] || m[2])) {
    const low = m[1] ? Number(m[1]) : -Infinity;
    const high = m[2] ? Number(m[2]) : Infinity;
    return (v) => v >= low && v <= high;
  }
  return null;
}

// Dates compare by whole days unless a time is given: "<= 2026-12-31" keeps
// all of that day, "2026-12" all of that month.
function dateRange(text) {
  const bounds = (date) => {
    const start = Date.parse(/T| /.test(date) ? date.replace(' ', 'T') + (date.endsWith('Z') ? '' : 'Z')
      : date.length === 7 ? `${date}-01T00:00:00Z` : `${date}T00:00:00Z`);
    if (Number.isNaN(start)) return null;
    if (/T| /.test(date)) return [start, start];
    const end = new Date(start);
    if (date.length === 7) end.setUTCMonth(end.getUTCMonth() + 1);
    else end.setUTCDate(end.getUTCDate() + 1);
    return [start, end.getTime() - 1];
  };
  let m = DATE_COMPARISON.exec(text);
  if (m) {
    const b = bounds(m[2]);
    if (!b) return null;
    const op = m[1];
    if (op === '>=') return (v) => v >= b[0];
    if (op === '>') return (v) => v > b[1];
    if (op === '<=') return (v) => v <= b[1];
    if (op === '<') return (v) => v < b[0];
    return (v) => v >= b[0] && v <= b[1];
  }
  m = DATE_RANGE.exec(text);
  if (m && (m[1] || m[2])) {
    const low = m[1] ? bounds(m[1]) : [-Infinity];
    const high = m[2] ? bounds(m[2]) : [0, Infinity];
    if (!low || !high) return null;
    return (v) => v >= low[0] && v <= high[1];
  }
  return null;
}
