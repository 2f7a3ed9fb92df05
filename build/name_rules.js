// The server's rules for names, applied in the page so that people learn of a
// refused name before anything is sent, and see what a file will be stored as.

// The white space the server strips from both ends of a new simulation name:
// tab to carriage return, space, U+0085, U+00A0 and the other Unicode
// White_Space characters. (String.prototype.trim differs: it keeps U+0085 and
// strips U+FEFF, which the server keeps.)
const SPACE = '[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]';
const EDGES = new RegExp(`^${SPACE}+|${SPACE}+$`, 'g');

export function trimName(text) {
  return String(text).replace(EDGES, '');
}

export const NAME_RULES = 'A name can’t be empty, “.” or “..”, and can’t contain “/” or a NUL character; it is at most 255 bytes long. Spaces at either end are dropped.';

// The name is also the results folder's name, and a directory entry holds
// at most this many bytes.
export const NAME_MAX_BYTES = 255;

// Why a (trimmed) simulation name can't be used, or null when it can.
export function nameProblem(name) {
  if (name === '') return 'Enter a name: it can’t be empty or only spaces.';
  if (name === '.' || name === '..') return `“${name}” can’t be used as a name: it means a folder, not a run.`;
  if (name.includes('/')) return 'A name can’t contain “/”: the name is also the results folder’s name.';
  if (name.includes('\0')) return 'A name can’t contain a NUL character.';
  const bytes = new TextEncoder().encode(name).length;
  if (bytes > NAME_MAX_BYTES) {
    return `This name is ${bytes} bytes long; a name can be at most ${NAME_MAX_BYTES} bytes (in UTF-8), since it is also the results folder’s name.`;
  }
  return null;
}

// The name under which the server stores an upload: an AVI becomes the MP4
// it is converted to (same base name, its letter case kept).
export function storedNameOf(fileName) {
  const dot = fileName.lastIndexOf('.');
  if (dot < 0 || fileName.slice(dot).toLowerCase() !== '.avi') return fileName;
  return `${fileName.slice(0, dot)}.mp4`;
}
