// Reading a run's configuration text: its search pattern, its scalar settings
// as dotted paths (`drones`, `search.spiral.step`) and the whole tree flattened
// for side-by-side comparison. The text is stored as posted, so anything here
// must cope with text that is not JSON or not an object.

export const PATTERNS = ['spiral', 'lawnmower', 'levy'];
const SEARCH_MEMBERS = new Set(['search', 'search.yaml']);

export function parseConfig(text) {
  if (typeof text !== 'string') return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The patterns named in the configuration, in PATTERNS order: keys of any
// top-level member called exactly "search" or "search.yaml" whose value is an
// object. JSON.parse keeps only the last of repeated members, so a text that
// may repeat one (or spell a name with escapes) is walked member by member.
export function patternsOf(text, parsed = parseConfig(text)) {
  if (!isObject(parsed)) return [];
  const found = new Set();
  const note = (value) => {
    if (isObject(value)) for (const p of PATTERNS) if (Object.hasOwn(value, p)) found.add(p);
  };
  const first = text.indexOf('search');
  if (text.includes('\\') || (first >= 0 && text.indexOf('search', first + 1) >= 0)) {
    for (const [key, valueText] of topLevelMembers(text)) {
      if (SEARCH_MEMBERS.has(key)) note(JSON.parse(valueText));
    }
  } else {
    for (const key of SEARCH_MEMBERS) note(parsed[key]);
  }
  return PATTERNS.filter((p) => found.has(p));
}

// [key, value text] for every member of a JSON object text, repeats included.
// Only called on text that JSON.parse accepted as an object.
function topLevelMembers(text) {
  const members = [];
  let i = text.indexOf('{') + 1;
  const skipSpace = () => { while (/\s/.test(text[i])) i += 1; };
  for (;;) {
    skipSpace();
    if (text[i] === '}') return members;
    const keyStart = i;
    i = endOfString(text, i);
    const key = JSON.parse(text.slice(keyStart, i));
    skipSpace();
    i += 1; // the colon
    skipSpace();
    const valueStart = i;
    i = endOfValue(text, i);
    members.push([key, text.slice(valueStart, i)]);
    skipSpace();
    if (text[i] === ',') i += 1;
  }
}

function endOfString(text, i) {
  for (i += 1; text[i] !== '"'; i += 1) if (text[i] === '\\') i += 1;
  return i + 1;
}

function endOfValue(text, i) {
  if (text[i] === '"') return endOfString(text, i);
  let depth = 0;
  for (; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') { i = endOfString(text, i) - 1; continue; }
    if (c === '{' || c === '[') depth += 1;
    else if (c === '}' || c === ']') {
      if (depth === 0) return i;
      depth -= 1;
      if (depth === 0) return i + 1;
    } else if (c === ',' && depth === 0) return i;
  }
  return i;
}

// Every scalar setting reachable through nested objects, as path -> value.
// Arrays are not followed: a list of waypoints is not one column.
export function scalarLeaves(parsed) {
  const leaves = new Map();
  const walk = (value, prefix) => {
    for (const [key, child] of Object.entries(value)) {
      const path = prefix ? `${prefix}.${key}` : key;
      if (isObject(child)) walk(child, path);
      else if (!Array.isArray(child) && !leaves.has(path)) leaves.set(path, child);
    }
  };
  if (isObject(parsed)) walk(parsed, '');
  return leaves;
}

// The whole tree as path -> value, arrays by index (`waypoints[2].x`); empty
// objects and arrays stay as leaves so that their presence shows.
export function flattenAll(parsed) {
  const flat = new Map();
  const walk = (value, path) => {
    const entries = Array.isArray(value) ? value.map((v, i) => [`[${i}]`, v])
      : isObject(value) ? Object.entries(value).map(([k, v]) => [path ? `.${k}` : k, v]) : null;
    if (!entries || !entries.length) {
      if (!flat.has(path)) flat.set(path, value);
      return;
    }
    for (const [step, child] of entries) walk(child, path + step);
  };
  if (parsed !== undefined && parsed !== null) walk(parsed, '');
  return flat;
}

// Decimal places a number is written with, for aligning a column.
export function decimalsOf(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  const text = String(value);
  if (text.includes('e')) return 0;
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

export function fixedNumber(value, decimals) {
  if (!Number.isFinite(value)) return String(value);
  const text = String(value);
  return text.includes('e') ? text : value.toFixed(decimals);
}
