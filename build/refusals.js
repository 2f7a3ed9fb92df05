// Server refusals turned into sentences for people. The server's own text is
// kept as the detail, since it is what a log or a bug report needs.
import { el } from './dom.js';

const GONE = 'This simulation no longer exists; it may have been deleted in another window.';
const UNREACHABLE = 'The server could not be reached. Check that it is running, then try again.';

// Per action: [status, message or message prefix, sentence]; first match wins.
const TABLES = {
  rename: [
    [400, 'Invalid request body or missing name', 'That name isn’t allowed. A name can’t be empty, “.” or “..”, and can’t contain “/”.'],
    [404, 'Simulation not found', GONE],
    [409, 'A simulation with that name already exists', 'Another simulation already has that name. Choose a different one.'],
    [500, 'Failed to rename results directory', 'The results folder could not be renamed (a folder of that name may already be in the results directory). Nothing was changed.'],
    [500, 'Failed to update database', 'The catalogue could not be updated, so the name stays as it was.'],
  ],
  upload: [
    [404, 'Simulation not found', GONE],
    [400, 'Error parsing form: multipart: message too large', 'The server refused the file: it is larger than the server accepts.'],
    [400, 'Error parsing form: ', 'The server could not read the upload; it may have been cut off. Try again.'],
    [400, 'Error retrieving the file', 'The server received no usable file. Check the file’s name and try again.'],
    [500, 'Error creating destination file: ', 'The file could not be stored: the simulation’s results folder is missing or can’t be written.'],
    [500, 'Error saving file: ', 'The file could not be written completely; the server’s disk may be full.'],
  ],
  times: [
    [400, 'Missing search_time or total_time', 'Enter both times; they are saved together.'],
    [400, 'Invalid request body', 'The server could not read these times. Enter plain numbers of seconds.'],
    [500, 'Failed to update', 'The times could not be saved on the server. Try again.'],
  ],
  create: [
    [400, 'Config cannot be empty', 'Enter a configuration first.'],
    [400, 'Invalid configuration format: must be valid JSON', 'The server could not read the configuration as one JSON object.'],
    [400, 'Simulation configuration must include a search pattern', 'The configuration needs a "search" object naming spiral, lawnmower or levy.'],
    [500, 'Failed to create', 'The simulation could not be created on the server. Try again.'],
  ],
  delete: [
    [404, 'Simulation not found', GONE],
    [500, 'Failed to delete from database', 'The simulation could not be removed from the catalogue; its files are untouched.'],
  ],
  rescan: [
    [404, 'Simulation not found', GONE],
  ],
};

const FALLBACK = {
  rename: 'The name could not be changed.',
  upload: 'The upload failed.',
  times: 'The times could not be saved.',
  create: 'The simulation could not be created.',
  delete: 'The simulation could not be deleted.',
  rescan: 'The folder could not be scanned.',
};

// {text, detail}: a plain sentence, and the server's text (null when the
// sentence says it all, as for a lost connection).
export function explain(action, error) {
  const message = String(error?.message ?? '');
  if (error?.cancelled) return { text: 'Cancelled.', detail: null };
  if (!error?.status) return { text: UNREACHABLE, detail: null };
  const row = (TABLES[action] || []).find(([status, start]) => status === error.status && message.startsWith(start));
  const text = row ? row[2] : `${FALLBACK[action] || 'The request failed.'} The server answered HTTP ${error.status}.`;
  return { text, detail: message || null };
}

// The sentence as an alert, the server's words folded away under "Details".
export function refusalMessage(action, error) {
  const { text, detail } = explain(action, error);
  return el('div', { class: 'form-message form-message-error', role: 'alert' },
    el('span', { class: 'refusal-text' }, text),
    detail ? el('details', { class: 'refusal-detail' },
      el('summary', {}, 'Details'), el('code', { class: 'server-message' }, detail)) : null);
}
