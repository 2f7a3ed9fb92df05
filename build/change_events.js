// The server's stream of catalogue changes (server-sent events). The
// browser's EventSource reconnects by itself after a drop and sends the last
// id it saw, so the server replays what was missed, or sends one "reset"
// when it can't (then everything shown must be read again). A server
// without the route answers the page instead of a stream: EventSource then
// gives up for good, and the page stays as it is.
const KINDS = ['created', 'timed', 'renamed', 'deleted', 'stored', 'records'];

// How long a page waits for its stream to open before it reads what it
// shows regardless.
const OPEN_WAIT_MS = 2000;

// Resolves once the server has the stream open (from then on every change
// comes as an event, so what is read afterwards misses none), once it has
// failed, or after OPEN_WAIT_MS.
export function streamOpened(source) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, OPEN_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    source.addEventListener('open', done, { once: true });
    source.addEventListener('error', () => {
      if (source.readyState === EventSource.CLOSED) done();
    });
  });
}

// onChange(kind, data) for each change, data holding the run's id and name;
// onReset() when the changes can't be told. Answers { stop, opened }: a
// function that stops, and streamOpened's promise.
export function followChanges({ onChange, onReset }) {
  if (typeof EventSource === 'undefined') return { stop: () => {}, opened: Promise.resolve() };
  const source = new EventSource('/api/catalogue/events');
  for (const kind of KINDS) {
    source.addEventListener(kind, (event) => {
      let data;
      try {
        data = JSON.parse(event.data);
      } catch {
        return;
      }
      onChange(kind, data);
    });
  }
  source.addEventListener('reset', () => onReset());
  return { stop: () => source.close(), opened: streamOpened(source) };
}

// Calls run() for a burst of calls once, no sooner than `gap` ms after the
// previous run began and never two at a time; what the calls asked for is
// merged into one set of flags handed to run.
export function coalesce(run, gap = 1000) {
  let wanted = new Set();
  let timer = null;
  let running = false;
  let last = 0;
  const fire = async () => {
    timer = null;
    if (running) return;
    running = true;
    last = Date.now();
    const flags = wanted;
    wanted = new Set();
    try {
      await run(flags);
    } finally {
      running = false;
      if (wanted.size) schedule();
    }
  };
  const schedule = () => {
    if (timer !== null || running) return;
    timer = setTimeout(fire, Math.max(50, last + gap - Date.now()));
  };
  return (...flags) => {
    for (const flag of flags) wanted.add(flag);
    schedule();
  };
}
