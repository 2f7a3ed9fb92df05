// The catalogue's live changes: the server's event stream
// (GET /api/catalogue/events) as calls of onChange(kind, data), kind one of
// KINDS, data the event's object ({"id","name",…}). The browser reconnects
// by itself after a dropped connection, sending the last id it saw; the
// server then goes on from there, or sends "reset" when it can't (it was
// restarted, or too much happened meanwhile).
//
// A server without the route answers with the front end's page or a 404,
// on which the browser gives up for good: then onUnavailable() is called
// once, and the caller looks for changes its own way.
//
// started: what catalogue_start.js began for this page (its stream, with
// the changes that came before this call), or null. Answers a promise that
// resolves once the stream is open (streamOpened).
import { streamOpened } from './change_events.js';
import { EVENTS_PATH, CHANGE_KINDS } from './catalogue_start.js';

// How often a page that was left is noticed, and its stream closed.
const LEFT_CHECK_MS = 1000;

export function followChanges({ isCurrent, onChange, onUnavailable, started = null }) {
  if (typeof EventSource !== 'function') {
    onUnavailable();
    return Promise.resolve();
  }
  const source = started?.source ?? new EventSource(EVENTS_PATH);
  const stop = () => {
    source.close();
    clearInterval(leftCheck);
  };
  const leftCheck = setInterval(() => { if (!isCurrent()) stop(); }, LEFT_CHECK_MS);
  const onEvent = (event) => {
    if (!isCurrent()) {
      stop();
      return;
    }
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      return;
    }
    if (data && typeof data === 'object' && !Array.isArray(data)) onChange(event.type, data);
  };
  for (const kind of CHANGE_KINDS) source.addEventListener(kind, onEvent);
  const onClosed = () => {
    if (source.readyState !== EventSource.CLOSED) return;
    stop();
    if (isCurrent()) onUnavailable();
  };
  source.addEventListener('error', onClosed);
  if (started) {
    started.replay(onEvent);
    onClosed();
  }
  return started?.opened ?? streamOpened(source);
}
