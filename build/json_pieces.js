// A JSON array or object read as it arrives: each piece of the body gives
// the elements (members) complete in it, so that no one step parses a list
// of 100,000 runs (a third of a second) or their records (half a second),
// and the first rows can be drawn before the rest is in.

// Splits the text of one JSON array or object, fed in pieces, at the commas
// between its elements or members (outside strings and nested values).
// feed(text) answers what that text completed, as an array of elements or
// an object of members (`closed` tells whether it was the last); end() throws (as JSON.parse does) where the text
// was not one whole array or object.
export class JsonPieces {
  #buffer = '';
  // '[' or '{', once the first character has come.
  #opening = null;
  // Where scanning resumes in the buffer, and the scan's state there.
  #at = 0;
  #depth = 0;
  #inString = false;
  #escaped = false;
  #closed = false;

  feed(text) {
    this.#buffer += text;
    if (this.#closed || (!this.#opening && !this.#open())) return this.#none();
    const b = this.#buffer;
    let depth = this.#depth;
    let inString = this.#inString;
    let escaped = this.#escaped;
    let cut = -1;
    let close = -1;
    let i = this.#at;
    for (; i < b.length; i += 1) {
      const c = b.charCodeAt(i);
      if (inString) {
        if (escaped) escaped = false;
        else if (c === 92) escaped = true; // a backslash
        else if (c === 34) inString = false; // a quote
      } else if (c === 34) inString = true;
      else if (c === 123 || c === 91) depth += 1; // { [
      else if (c === 125 || c === 93) { // } ]
        depth -= 1;
        if (depth === 0) {
          close = i;
          break;
        }
      } else if (c === 44 && depth === 1) cut = i; // a comma between elements
    }
    this.#depth = depth;
    this.#inString = inString;
    this.#escaped = escaped;
    if (close >= 0) {
      this.#closed = true;
      return this.#take(close);
    }
    this.#at = i;
    if (cut < 0) return this.#none();
    this.#at -= cut + 1;
    return this.#take(cut);
  }

  get closed() {
    return this.#closed;
  }

  end() {
    if (!this.#closed) throw new SyntaxError('The list ended before its closing bracket.');
    if (this.#buffer.trim()) throw new SyntaxError('Text after the end of the list.');
  }

  // Skips to the opening bracket or brace; false while only blanks have come.
  #open() {
    const start = this.#buffer.search(/\S/);
    if (start < 0) return false;
    const opening = this.#buffer[start];
    if (opening !== '[' && opening !== '{') throw new SyntaxError('The answer is neither a list nor an object.');
    this.#buffer = this.#buffer.slice(start + 1);
    this.#opening = opening;
    this.#depth = 1;
    return true;
  }

  #none() {
    return this.#opening === '{' ? {} : [];
  }

  // What comes before `end` (a comma, or the closing bracket), parsed; the
  // buffer keeps what follows it.
  #take(end) {
    const text = this.#buffer.slice(0, end);
    this.#buffer = this.#buffer.slice(end + 1);
    if (this.#closed && !text.trim()) return this.#none();
    return JSON.parse(this.#opening === '{' ? `{${text}}` : `[${text}]`);
  }
}

// Text is parsed this much at a time, with a pause between, so that a
// large piece of the body doesn't hold the page (the first page is drawn
// from the first slice, and keys typed meanwhile are answered).
const SLICE_CHARS = 64 * 1024;
// A message to ourselves: a task as any other, so that a frame due or a
// key typed comes first (a timer chain would wait 4 ms a turn, and
// scheduler.yield() goes before them).
let channel = null;
const waiting = [];
const pause = () => new Promise((resolve) => {
  if (!channel) {
    channel = new MessageChannel();
    channel.port1.onmessage = () => waiting.shift()?.();
  }
  waiting.push(resolve);
  channel.port2.postMessage(null);
});

const isEmpty = (part) => (Array.isArray(part) ? !part.length : !Object.keys(part).length);

// Reads `response`'s body, a JSON array or object, calling onPart(part,
// last) with what each piece of it completed (elements, or an object of
// members), last true with the piece that ends it.
export async function readJsonInPieces(response, onPart) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const pieces = new JsonPieces();
  const feed = (text) => {
    const part = pieces.feed(text);
    if (!isEmpty(part)) onPart(part, pieces.closed);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) {
      feed(decoder.decode());
      pieces.end();
      return;
    }
    const text = decoder.decode(value, { stream: true });
    for (let at = 0; at < text.length; at += SLICE_CHARS) {
      if (at > 0) await pause();
      feed(text.slice(at, at + SLICE_CHARS));
    }
  }
}
