// Started by index.html before the rest of the front end arrives: on the
// catalogue's address the stream of changes is opened and, once the server
// has it open, the list and the records are asked for, so that the first
// rows don't wait for every module of the page. The catalogue takes what
// was started, once (takeStart); changes that came before it are kept.
import { streamOpened } from './change_events.js';

export const EVENTS_PATH = '/api/catalogue/events';
export const CHANGE_KINDS = ['created', 'timed', 'renamed', 'deleted', 'stored', 'records', 'reset'];

let started = /^\/?$/.test(location.pathname) ? start() : null;

function start() {
  if (typeof EventSource !== 'function') return null;
  const source = new EventSource(EVENTS_PATH);
  const kept = [];
  const keep = (event) => kept.push(event);
  for (const kind of CHANGE_KINDS) source.addEventListener(kind, keep);
  const opened = streamOpened(source);
  const ask = (path) => {
    const response = opened.then(() => fetch(path, { cache: 'no-store' }));
    // Taken and awaited by the catalogue; a failure is its to show.
    response.catch(() => {});
    return response;
  };
  return {
    source,
    opened,
    list: ask('/api/simulations'),
    records: ask('/api/catalogue/records'),
    // Hands the changes kept so far to onEvent, and stops keeping them:
    // the caller's own listeners are on the source by then.
    replay(onEvent) {
      for (const kind of CHANGE_KINDS) source.removeEventListener(kind, keep);
      for (const event of kept.splice(0)) onEvent(event);
    },
  };
}

// What was started for this page load, or null (another address, or taken).
export function takeStart() {
  const taken = started;
  started = null;
  return taken;
}
