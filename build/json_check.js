// Checks a configuration in the page before it is posted, by the same rules
// the server reads it with, and says where a syntax error is (line and
// column) instead of only that there is one. JSON.parse alone can't: its
// messages differ between browsers and it takes 1e400 as Infinity, which the
// server refuses.

const MAX_DEPTH = 10000;
const PATTERNS = ['spiral', 'lawnmower', 'levy'];
const NUMBER = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

// {line, column} of a character offset, both counted from 1; the column
// counts characters, not UTF-16 units.
export function positionOf(text, offset) {
  const before = text.slice(0, offset);
  const lineStart = before.lastIndexOf('\n') + 1;
  return { line: before.split('\n').length, column: [...before.slice(lineStart)].length + 1 };
}

function describe(c) {
  if (c === '\n' || c === '\r') return 'a line break';
  if (c === '\t') return 'a tab';
  if (c === '\uFEFF') return 'an invisible byte-order mark';
  return `“${c}”`;
}

// The first syntax error of `text` as one JSON value: {message, offset}, or
// null when the text is well formed.
export function findSyntaxError(text) {
  let i = 0;
  const stack = [];
  const fail = (message, at = i) => ({ message, offset: at });
  const skipSpace = () => {
    while (i < text.length && ' \t\n\r'.includes(text[i])) i += 1;
  };

  function string() {
    const start = i;
    i += 1;
    for (;;) {
      const c = text[i];
      if (c === undefined) return fail('This text string is never closed with “"”.', start);
      if (c === '"') {
        i += 1;
        return null;
      }
      if (c === '\\') {
        const next = text[i + 1];
        if (next !== undefined && '"\\/bfnrt'.includes(next)) i += 2;
        else if (next === 'u' && /^[0-9a-fA-F]{4}$/.test(text.slice(i + 2, i + 6))) i += 6;
        else return fail('Unknown escape after “\\”; use \\", \\\\, \\/, \\b, \\f, \\n, \\r, \\t or \\uXXXX.');
      } else if (c < ' ') {
        return fail(c === '\n' ? 'A line break can’t stand inside a text string; write it as \\n.'
          : 'A control character can’t stand inside a text string; write it as an escape such as \\t.');
      } else {
        i += 1;
      }
    }
  }

  function key() {
    skipSpace();
    if (text[i] === '}') return fail('A member is missing before “}” (a comma too many?).');
    if (text[i] !== '"') {
      return fail(text[i] === undefined ? 'The text ends where a member name should follow.'
        : `Expected a member name in double quotes, found ${describe(text[i])}.`);
    }
    const problem = string();
    if (problem) return problem;
    skipSpace();
    if (text[i] !== ':') return fail(`Expected “:” after the member name, found ${text[i] === undefined ? 'the end' : describe(text[i])}.`);
    i += 1;
    return null;
  }

  // Reads values until the outermost one is complete.
  for (;;) {
    skipSpace();
    const c = text[i];
    let closedAtOnce = false;
    if (c === undefined) return fail(stack.length ? 'The text ends where a value should follow.' : 'There is no JSON value here.');
    if (c === '{' || c === '[') {
      if (stack.length >= MAX_DEPTH) return fail(`Nested deeper than ${MAX_DEPTH} levels.`);
      stack.push(c);
      i += 1;
      skipSpace();
      const close = c === '{' ? '}' : ']';
      if (text[i] === close) {
        i += 1;
        stack.pop();
        closedAtOnce = true;
      } else if (c === '{') {
        const problem = key();
        if (problem) return problem;
        continue;
      } else {
        continue;
      }
    }
    if (!closedAtOnce) {
      let problem = null;
      if (c === '"') {
        problem = string();
      } else if (c === '-' || (c >= '0' && c <= '9')) {
        NUMBER.lastIndex = i;
        const match = NUMBER.exec(text);
        if (!match) problem = fail('This is not a valid number.');
        else if (!Number.isFinite(Number(match[0]))) problem = fail(`The number ${match[0]} is too large: it must fit a 64-bit floating value.`);
        else i += match[0].length;
      } else if (['true', 'false', 'null'].some((word) => text.startsWith(word, i))) {
        i += text.startsWith('false', i) ? 5 : 4;
      } else if (c === ']' || c === '}') {
        problem = fail(`A value is missing before ${describe(c)} (a comma too many?).`);
      } else {
        problem = fail(`Unexpected ${describe(c)} where a value should be${c === "'" ? ': text strings take double quotes' : ''}.`);
      }
      if (problem) return problem;
    }
    // After a value: a comma, the end of its container, or the end of text.
    for (;;) {
      skipSpace();
      if (!stack.length) return i < text.length ? fail('Unexpected text after the end of the configuration.') : null;
      const top = stack.at(-1);
      const close = top === '{' ? '}' : ']';
      const d = text[i];
      if (d === close) {
        i += 1;
        stack.pop();
        continue;
      }
      if (d === ',') {
        i += 1;
        if (top === '{') {
          const problem = key();
          if (problem) return problem;
        }
        break;
      }
      if (d === undefined) return fail(`The text ends before this ${top === '{' ? 'object' : 'list'} is closed with “${close}”.`);
      return fail(`Expected “,” or “${close}” here, found ${describe(d)}.`);
    }
  }
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// What keeps the server from taking `text` as a configuration, in words,
// with {line, column} where the text itself is at fault; null when it passes.
export function configProblem(text) {
  if (text === '') return { message: 'Enter a configuration: it can’t be empty.' };
  const syntax = findSyntaxError(text);
  if (syntax) return { message: syntax.message, ...positionOf(text, syntax.offset) };
  const value = JSON.parse(text);
  if (value !== null && !isObject(value)) {
    const at = text.search(/\S/);
    return { message: 'The configuration must be one JSON object, written { … }.', ...positionOf(text, at) };
  }
  const named = ['search', 'search.yaml'].some((key) => isObject(value?.[key]) && Object.hasOwn(value, key)
    && PATTERNS.some((pattern) => Object.hasOwn(value[key], pattern)));
  if (!named) return { message: 'The configuration needs a "search" object naming a search pattern: spiral, lawnmower or levy.' };
  return null;
}

// Well-formed JSON text laid out with two-space indents. The tokens are kept
// as written, so large integers and exact decimals show as stored, which a
// round trip through JSON.parse would not do.
export function indentJson(text) {
  let out = '';
  let depth = 0;
  let i = 0;
  const newline = () => `\n${'  '.repeat(depth)}`;
  while (i < text.length) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j + 1;
      continue;
    }
    if (' \t\n\r'.includes(c)) {
      i += 1;
      continue;
    }
    if (c === '{' || c === '[') {
      const close = c === '{' ? '}' : ']';
      let j = i + 1;
      while (' \t\n\r'.includes(text[j])) j += 1;
      if (text[j] === close) {
        out += c + close;
        i = j + 1;
        continue;
      }
      depth += 1;
      out += c + newline();
    } else if (c === '}' || c === ']') {
      depth -= 1;
      out += newline() + c;
    } else if (c === ',') {
      out += `,${newline()}`;
    } else if (c === ':') {
      out += ': ';
    } else {
      out += c;
    }
    i += 1;
  }
  return out;
}
