// The catalogue's rows and columns: each simulation read once into a record
// (pattern, settings, parsed times), and the columns that show, sort, filter
// and export them.
import { parseConfig, patternsOf, scalarLeaves, decimalsOf, fixedNumber } from './run_config.js';
import { parseTimestamp } from './format.js';

// One formatter for every row: building one per call costs more than the row.
const dateFormat = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
});

export const NO_PATTERN = '—';

// What a run's configuration gives the catalogue, worked out the first time
// a column, a filter or a chart asks: the first page of a large catalogue
// is drawn long before every configuration has been read.
class ConfigFacts {
  #config;
  #leaves = null;
  #patterns = null;
  #texts = null;
  #patternText = null;

  constructor(config) {
    this.#config = config;
  }

  get config() { return this.#config; }

  get leaves() {
    if (this.#leaves === null) {
      const parsed = parseConfig(this.#config);
      this.#leaves = scalarLeaves(parsed);
      this.#patterns = typeof this.#config === 'string' ? patternsOf(this.#config, parsed) : [];
    }
    return this.#leaves;
  }

  get patterns() {
    if (this.#patterns === null) void this.leaves;
    return this.#patterns;
  }

  get patternText() {
    this.#patternText ??= this.patterns.length ? this.patterns.join('+') : NO_PATTERN;
    return this.#patternText;
  }

  // The configuration's texts and numbers (a label, a map's file name), in
  // lower case, one a line, as the name box looks through them.
  get searchText() {
    this.#texts ??= settingTexts(this.leaves).join('\n').toLowerCase();
    return this.#texts;
  }
}

// One run as the catalogue shows it: the list's object (sim) and its
// records (extra: tags, note, status, metrics, values, if any).
class RunRecord {
  #facts;
  #created;
  #searchText = null;

  constructor(sim, extra, facts) {
    this.sim = sim;
    this.id = sim.id;
    this.name = String(sim.name);
    this.#facts = facts;
    this.tags = Array.isArray(extra?.tags) ? extra.tags.filter((t) => typeof t === 'string') : [];
    this.note = typeof extra?.note === 'string' ? extra.note : '';
    this.status = extra?.status && typeof extra.status.state === 'string' ? extra.status : null;
    this.metrics = objectOr(extra?.metrics);
    this.values = objectOr(extra?.values);
  }

  get facts() { return this.#facts; }
  get leaves() { return this.#facts.leaves; }
  get patterns() { return this.#facts.patterns; }
  get patternText() { return this.#facts.patternText; }

  get created() {
    if (this.#created === undefined) this.#created = parseTimestamp(this.sim.created_at)?.getTime() ?? null;
    return this.#created;
  }

  // What the name box looks through: the name, the tags, the note and the
  // configuration's texts, in lower case once.
  get searchText() {
    this.#searchText ??= `${[this.name, ...this.tags, this.note].join('\n').toLowerCase()}\n${this.#facts.searchText}`;
    return this.#searchText;
  }
}

// A run's record; `previous`, the same run's record before, lends what its
// configuration gave when the configuration is the same.
export function recordOf(sim, extra, previous) {
  const facts = previous && previous.sim.config === sim.config ? previous.facts : new ConfigFacts(sim.config);
  return new RunRecord(sim, extra, facts);
}

function settingTexts(leaves) {
  const texts = [];
  for (const value of leaves.values()) if (typeof value === 'string' || typeof value === 'number') texts.push(String(value));
  return texts;
}

const objectOr = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

// Every setting path found in the records as [path, runs that have it,
// whether every value given is a number], in byte order of path.
export function settingPaths(records) {
  const found = new Map();
  for (const r of records) {
    for (const [path, value] of r.leaves) {
      const entry = found.get(path) || { runs: 0, numeric: true, seen: false };
      entry.runs += 1;
      if (value !== null) {
        entry.seen = true;
        if (typeof value !== 'number') entry.numeric = false;
      }
      found.set(path, entry);
    }
  }
  return [...found].sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0))
    .map(([path, e]) => [path, e.runs, e.numeric && e.seen]);
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// Numbers in one column share their number of decimals (at most `cap`), so
// that they line up when right-aligned.
// A value already shown exactly with the decimals found so far (whole
// numbers nearly always are) is passed over without making its text.
function columnDecimals(records, value, cap) {
  let decimals = 0;
  let scale = 1;
  for (const r of records) {
    const v = value(r);
    if (!finite(v) || Math.round(v * scale) / scale === v) continue;
    decimals = Math.min(Math.max(decimals, decimalsOf(v)), cap);
    if (decimals === cap) break;
    scale = 10 ** decimals;
  }
  return decimals;
}

function timeColumn(key, label, records) {
  const value = (r) => (finite(r.sim[key]) ? r.sim[key] : null);
  const decimals = columnDecimals(records, value, 3);
  return {
    key, label, kind: 'number', unit: 's', numeric: true, value, csv: value,
    text: (r) => (value(r) === null ? '—' : `${fixedNumber(value(r), decimals)} s`),
  };
}

export function fixedColumns(records) {
  return [
    { key: 'id', label: 'ID', kind: 'number', numeric: true, value: (r) => r.id, csv: (r) => r.id, text: (r) => String(r.id) },
    { key: 'name', label: 'Name', kind: 'text', value: (r) => r.name, csv: (r) => r.name, text: (r) => r.name },
    {
      key: 'pattern', label: 'Pattern', kind: 'text',
      value: (r) => (r.patterns.length ? r.patternText : null),
      csv: (r) => (r.patterns.length ? r.patternText : ''),
      text: (r) => r.patternText,
    },
    {
      key: 'created_at', label: 'Created', kind: 'time', value: (r) => r.created,
      csv: (r) => r.sim.created_at, text: (r) => (r.created === null ? r.sim.created_at || '—' : dateFormat.format(r.created)),
    },
    timeColumn('search_time', 'Search time', records),
    timeColumn('total_time', 'Total time', records),
  ];
}

// Shown only while some run reports a status, so a catalogue without any
// keeps its columns as they were.
export function statusColumn(records) {
  if (!records.some((r) => r.status)) return [];
  const value = (r) => r.status?.state ?? null;
  return [{
    key: 'status', label: 'Status', kind: 'text', value, csv: (r) => value(r) ?? '',
    text: (r) => value(r) ?? '—', title: (r) => r.status?.message || '',
  }];
}

// Columns of the runs' records, named "last:KEY", "min:KEY" or "max:KEY" for
// a metric and "value:PATH" for a number of the run's summary.json.
const METRIC_STATS = ['last', 'min', 'max'];
export const recordKey = (id) => `rec.${id}`;

function splitRecordId(id) {
  const colon = id.indexOf(':');
  return [id.slice(0, colon), id.slice(colon + 1)];
}

export function recordLabel(id) {
  const [kind, name] = splitRecordId(id);
  return kind === 'value' ? `${name} (summary)` : `${name} (${kind})`;
}

function recordValue(id) {
  const [kind, name] = splitRecordId(id);
  if (kind === 'value') return (r) => (finite(r.values[name]) ? r.values[name] : null);
  if (!METRIC_STATS.includes(kind)) return () => null;
  return (r) => {
    const v = r.metrics[name]?.[kind];
    return finite(v) ? v : null;
  };
}

// Every record column some run can fill, as [id, label, runs], by label.
export function recordOptions(records) {
  const found = new Map();
  const add = (id) => found.set(id, (found.get(id) || 0) + 1);
  for (const r of records) {
    for (const key of Object.keys(r.metrics)) for (const stat of METRIC_STATS) add(`${stat}:${key}`);
    for (const [path, v] of Object.entries(r.values)) if (finite(v)) add(`value:${path}`);
  }
  return [...found].map(([id, runs]) => [id, recordLabel(id), runs])
    .sort((a, b) => (a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0));
}

export function recordColumn(id, records) {
  const value = recordValue(id);
  const decimals = columnDecimals(records, value, 6);
  return {
    key: recordKey(id), label: recordLabel(id), kind: 'number', numeric: true, record: true, value, csv: value,
    text: (r) => (value(r) === null ? '—' : fixedNumber(value(r), decimals)),
  };
}

export const configKey = (path) => `cfg.${path}`;

// A column of one setting path; numeric when every value present is a number.
export function configColumn(path, records) {
  const value = (r) => {
    const v = r.leaves.get(path);
    return v === undefined || v === null ? null : v;
  };
  let numeric = true;
  let seen = false;
  for (const r of records) {
    const v = value(r);
    if (v === null) continue;
    seen = true;
    if (typeof v !== 'number') { numeric = false; break; }
  }
  numeric = numeric && seen;
  const decimals = numeric ? columnDecimals(records, value, 6) : 0;
  return {
    key: configKey(path), path, label: path, kind: numeric ? 'number' : 'text', numeric, config: true, value,
    csv: (r) => (value(r) === null ? null : typeof value(r) === 'number' ? value(r) : String(value(r))),
    text: (r) => {
      const v = value(r);
      if (v === null) return '—';
      return typeof v === 'number' ? fixedNumber(v, decimals) : String(v);
    },
  };
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// Missing values sort after every present one, whichever the direction, so
// runs never timed don't crowd the top; ties fall back to the id.
export function comparator(sort, columnsByKey) {
  const keys = sort.map(({ key, ascending }) => ({ column: columnsByKey.get(key), sign: ascending ? 1 : -1 }))
    .filter((k) => k.column);
  return (a, b) => {
    for (const { column, sign } of keys) {
      const x = column.value(a);
      const y = column.value(b);
      const xMissing = x === null || x === undefined;
      const yMissing = y === null || y === undefined;
      let order;
      if (xMissing || yMissing) order = xMissing === yMissing ? 0 : xMissing ? 1 : -1;
      else if (typeof x === 'number' && typeof y === 'number') order = sign * (x - y);
      else order = sign * collator.compare(String(x), String(y));
      if (order !== 0) return order;
    }
    return a.id - b.id;
  };
}
