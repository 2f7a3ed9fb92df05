// Reading a run's configuration text: its search pattern, its scalar settings
// as dotted paths (`drones`, `search.spiral.step`) and the whole tree flattened
// for side-by-side comparison. The text is stored as posted, so anything here
// must cope with text that is not JSON or not an object.

export const PATTERNS = ['spiral', 'lawnmower', 'levy'];
const SEARCH_MEMBERS = ['search', 'search.yaml'];

// The text as a tree, or undefined where the server would refuse it as a
// configuration: not JSON, a number beyond a double's range (JSON.parse
// makes it Infinity), or nesting deeper than MAX_DEPTH.
export function parseConfig(text) {
  if (typeof text !== 'string') return undefined;
  try {
    if (text.length > 2 * MAX_DEPTH && depthOf(text) > MAX_DEPTH) return undefined;
    return MAY_OVERFLOW.test(text) ? JSON.parse(text, refuseInfinity) : JSON.parse(text);
  } catch {
    return undefined;
  }
}

const MAX_DEPTH = 10000;
// A number that may be too large for a double: a three-digit exponent or
// over 308 digits in a row. Only such texts pay for the reviver below.
const MAY_OVERFLOW = /\d[eE]\+?\d{3}|\d{309}/;

function refuseInfinity(_key, value) {
  if (value === Infinity || value === -Infinity) throw new RangeError('number out of range');
  return value;
}

// The deepest nesting of arrays and objects, strings skipped.
function depthOf(text) {
  let depth = 0;
  let deepest = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      for (i += 1; i < text.length && text[i] !== '"'; i += 1) if (text[i] === '\\') i += 1;
    } else if (c === '[' || c === '{') {
      depth += 1;
      if (depth > deepest) deepest = depth;
    } else if (c === ']' || c === '}') depth -= 1;
  }
  return deepest;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The patterns named in the configuration, in PATTERNS order, by the rule
// the server stores a run by: the keys of the top-level members called
// exactly "search" and "search.yaml" whose values are objects. Of a member
// given twice the last counts, as JSON.parse keeps it.
export function patternsOf(text, parsed = parseConfig(text)) {
  if (!isObject(parsed)) return [];
  const named = (p) => SEARCH_MEMBERS.some((key) => isObject(parsed[key]) && Object.hasOwn(parsed[key], p));
  return PATTERNS.filter(named);
}

// Visits the tree depth first in member order, calling visit(path, value)
// for each value and going into the children children(value, path) gives
// ([path, child] pairs, or null for none). A loop rather than recursion: a
// configuration may be nested 10,000 levels deep.
function walkTree(root, rootPath, children, visit) {
  const stack = [[[[rootPath, root]], 0]];
  while (stack.length) {
    const top = stack[stack.length - 1];
    if (top[1] === top[0].length) {
      stack.pop();
      continue;
    }
    const [path, value] = top[0][top[1]];
    top[1] += 1;
    const below = visit(path, value) ? children(value, path) : null;
    if (below) stack.push([below, 0]);
  }
}

// Every scalar setting reachable through nested objects, as path -> value.
// Arrays are not followed: a list of waypoints is not one column.
export function scalarLeaves(parsed) {
  const leaves = new Map();
  if (!isObject(parsed)) return leaves;
  const members = (value, prefix) => Object.entries(value).map(([key, child]) => [prefix ? `${prefix}.${key}` : key, child]);
  walkTree(parsed, '', members, (path, value) => {
    if (isObject(value)) return true;
    if (!Array.isArray(value) && !leaves.has(path)) leaves.set(path, value);
    return false;
  });
  return leaves;
}

// The whole tree as path -> value, arrays by index (`waypoints[2].x`); empty
// objects and arrays stay as leaves so that their presence shows.
export function flattenAll(parsed) {
  const flat = new Map();
  if (parsed === undefined || parsed === null) return flat;
  const entries = (value, path) => (Array.isArray(value) ? value.map((v, i) => [`${path}[${i}]`, v])
    : Object.entries(value).map(([k, v]) => [path ? `${path}.${k}` : k, v]));
  walkTree(parsed, '', entries, (path, value) => {
    const inner = (Array.isArray(value) && value.length) || (isObject(value) && Object.keys(value).length);
    if (!inner && !flat.has(path)) flat.set(path, value);
    return Boolean(inner);
  });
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
