"""The run context of a simulation script:

    with tarnwell.run(config, name="levy-mu1.8", tags=["sweep-3"]) as run:
        run.log(step, coverage=c)

On entry the run is created (or found) and marked running; on leaving it is
marked finished, failed (with the exception, which goes on) or interrupted
(Ctrl-C). Logged points wait in a bounded buffer that a background thread
sends in batches, so log() costs the simulation a microsecond or two."""

import collections
import math
import numbers
import sys
import threading
import time

from . import provenance
from .client import Client, RouteMissingError, TarnwellConnectionError, TarnwellError

BATCH_POINTS = 10_000  # a batch goes out at this many points...
BATCH_SECONDS = 1.0  # ...or this long after the last one
BUFFER_POINTS = 1_000_000  # kept while the server can't be reached; beyond, points are dropped
FLUSH_SECONDS = 30.0  # how long leaving the context waits for the last points
RETRY_FIRST, RETRY_LAST = 0.25, 5.0  # seconds between attempts, doubling


def run(config, name=None, tags=None, new=False, url=None, client=None, buffer_points=BUFFER_POINTS,
        flush_seconds=FLUSH_SECONDS):
    """A Run for `config` (bytes or text sent as given, a dict as compact
    JSON) at `url` (else $TARNWELL_URL, else http://localhost:5173). `name`
    and `new` as in Client.create; `tags` are added to the run's tags."""
    return Run(client or Client(url), config, name=name, tags=tags, new=new, buffer_points=buffer_points,
               flush_seconds=flush_seconds)


def _warn(message):
    sys.stderr.write(f"tarnwell: {message}\n")
    sys.stderr.flush()


def _plain_number(key, value):
    """A value of another numeric type (numpy's, Fraction, Decimal) as a
    float; anything that is not a finite number refused."""
    if isinstance(value, numbers.Real) and not isinstance(value, bool):
        value = float(value)
        if math.isfinite(value):
            return value
    raise ValueError(f"{key}={value!r} is not a finite number")


class Run:
    """An open run: `id`, `name`, `existed`, and `state` once it has ended."""

    def __init__(self, client, config, name=None, tags=None, new=False, buffer_points=BUFFER_POINTS,
                 flush_seconds=FLUSH_SECONDS):
        self.client = client
        self._config, self._name, self._new = config, name, new
        self._tags = list(tags or [])
        self.id = self.name = self.existed = self.state = None
        self._sender = None
        self._buffer_points = buffer_points
        self._flush_seconds = flush_seconds

    # -- entering and leaving ----------------------------------------------

    def __enter__(self):
        sim = self.client.create(self._config, name=self._name, new=self._new)
        self.id, self.name, self.existed = sim.id, sim.name, sim.existed
        status = {"started_at": provenance.now_rfc3339(), "host": provenance.host(),
                  "command": provenance.command_line(), "message": ""}
        commit = provenance.git_commit()
        if commit:
            status["commit"] = commit
        self.client.set_status(self.id, "running", **status)
        if self._tags:
            self.tag(*self._tags)
        self._sender = _Sender(self.client, self.id, self._buffer_points)
        self._sender.start()
        self.state = "running"
        return self

    def __exit__(self, kind, error, _traceback):
        if kind is None or (kind is SystemExit and error.code in (None, 0)):
            state, message = "finished", ""
        elif issubclass(kind, KeyboardInterrupt):
            state, message = "interrupted", "interrupted (KeyboardInterrupt)"
        else:
            state, message = "failed", f"{kind.__name__}: {error}"
        deadline = time.monotonic() + self._flush_seconds
        self._sender.close(self._flush_seconds)
        if self._sender.gave_up:
            self.state = "failed"
            return False
        self.state = state
        self._record_end(state, message, deadline)
        return False  # an exception goes on to the caller

    def _record_end(self, state, message, deadline):
        delay = RETRY_FIRST
        while True:
            try:
                self.client.set_status(self.id, state, ended_at=provenance.now_rfc3339(), message=message)
                return
            except TarnwellConnectionError as e:
                if time.monotonic() + delay > deadline:
                    _warn(f"run {self.id}: could not record its end ({state}): {e}")
                    return
                time.sleep(delay)
                delay = min(delay * 2, RETRY_LAST)
            except TarnwellError as e:
                _warn(f"run {self.id}: could not record its end ({state}): {e}")
                return

    # -- what a script records ---------------------------------------------

    def log(self, step, **values):
        """Records values at `step` (a whole number >= 0), e.g.
        run.log(12, coverage=0.4, found=3). Returns at once; the points go
        out in the background. A value that is not a finite number raises."""
        if type(step) is not int or step < 0:
            if isinstance(step, bool) or not isinstance(step, numbers.Integral) or step < 0:
                raise ValueError(f"a step is a whole number >= 0, not {step!r}")
            step = int(step)
        for key, value in values.items():
            kind = type(value)
            if (kind is not float and kind is not int) or value - value != 0:  # nan - nan is nan
                values[key] = _plain_number(key, value)
        self._sender.put(step, values)

    def times(self, search=None, total=None):
        """Records the search and total time in seconds."""
        self.client.set_times(self.id, search, total)

    def save(self, directory, skip_existing=False):
        """Sends the folder's whole tree into the run's directory."""
        return self.client.save(self.id, directory, skip_existing=skip_existing)

    def tag(self, *tags):
        """Adds tags to the run's (kept ones stay)."""
        current = self.client.records().get(self.id, {}).get("tags", []) if self.existed else []
        self._tags = self.client.set_tags(self.id, sorted(set(current) | set(self._tags) | set(tags)))
        self.existed = False  # what the server holds is now what we sent
        return self._tags

    def note(self, text):
        """Replaces the run's note."""
        self.client.set_note(self.id, text)

    def log_csv(self, path, step=None):
        """Stores every numeric column of a CSV file as a metric over the
        steps of its column `step` (default: the row number)."""
        return self.client.log_csv(self.id, path, step=step)


class _Sender(threading.Thread):
    """Takes logged points from the buffer and posts them in batches; keeps
    what the server couldn't take and tries again with backoff. The buffer is
    a deque of (step, time, {key: value}), which log() appends to and this
    thread takes from without a lock; the columns of a batch are built with
    as little Python per point as we can, since this thread shares the
    interpreter with the simulation. Only log() writes `logged` and
    `dropped`, only this thread `released` and `lost`."""

    def __init__(self, client, sim_id, bound):
        super().__init__(name=f"tarnwell-run-{sim_id}", daemon=True)
        # Its own client: a stalled server holds this thread, never the script.
        self.client = Client(client.url, connect_timeout=client.connect_timeout, read_timeout=60)
        self.sim_id = sim_id
        self.bound = bound
        self.queue = collections.deque()
        self.logged = self.dropped = 0  # points
        self.released = 0  # points sent or given up
        self.lost = 0  # points the server refused or never got
        self.wake = threading.Event()
        self.closing = threading.Event()
        self.abandon = threading.Event()
        self.gave_up = False

    def put(self, step, values):
        count = len(values)
        if self.logged - self.released + count > self.bound or self.gave_up:
            self.dropped += count
            return
        self.queue.append((step, time.time(), values))
        self.logged += count
        if self.logged % BATCH_POINTS < count:
            self.wake.set()

    def close(self, timeout):
        """Sends what is left, for at most `timeout` seconds, and says on
        stderr what could not be sent."""
        self.closing.set()
        self.wake.set()
        self.join(timeout)
        if self.is_alive():
            self.abandon.set()
            self.join(RETRY_LAST + 1)
        unsent = self.logged - self.released + self.lost + self.dropped
        if unsent and not self.gave_up:  # a run that gave up has said why
            _warn(f"run {self.sim_id}: {unsent} logged points were dropped "
                  f"({self.dropped} over the buffer of {self.bound}, the rest unsent or refused)")

    # -- the thread ----------------------------------------------------------

    def run(self):
        pending = []  # batches taken from the buffer, oldest first
        while not self.abandon.is_set() and not self.gave_up:
            closing = self.closing.is_set()
            if not closing:
                self.wake.wait(BATCH_SECONDS)
                self.wake.clear()
            pending.extend(self._take())
            while pending and not self.abandon.is_set() and not self.gave_up:
                if not self._send(pending[0]):
                    break
                self.released += pending.pop(0)[1]
            if closing and not pending and not self.queue:
                return
        if self.gave_up:
            self.queue.clear()
            self.released = self.logged

    def _take(self):
        """The buffer as batches of about BATCH_POINTS points:
        ({key: (steps, values, times)}, points)."""
        batches = []
        popleft = self.queue.popleft
        while self.queue:
            per_entry = max(1, len(self.queue[0][2]))
            entries = [popleft() for _ in range(min(len(self.queue), max(1, BATCH_POINTS // per_entry)))]
            steps, times, dicts = zip(*entries)
            columns = {}
            for key in set().union(*dicts):
                values = [d.get(key) for d in dicts]
                if None in values:  # a key not logged at every step
                    kept = [i for i, v in enumerate(values) if v is not None]
                    columns[key] = ([steps[i] for i in kept], [values[i] for i in kept], [times[i] for i in kept])
                else:
                    columns[key] = (steps, values, times)
            batches.append((columns, sum(map(len, dicts))))
        return batches

    def _send(self, batch):
        """True once the batch is stored or given up; False to try again later."""
        delay = RETRY_FIRST
        while not self.abandon.is_set():
            try:
                self.client.send_metrics(self.sim_id, batch[0])
                return True
            except TarnwellConnectionError:
                if self.abandon.wait(delay):
                    return False
                delay = min(delay * 2, RETRY_LAST)
            except RouteMissingError as e:
                self.gave_up = True  # nothing more can be stored
                _warn(f"run {self.sim_id}: {e}")
                return True
            except TarnwellError as e:
                if e.status == 404:
                    self.gave_up = True
                    _warn(f"run {self.sim_id} was deleted while it ran ({e}); it ends failed, "
                          f"and what it logs from now on is dropped")
                else:
                    self.lost += batch[1]
                    _warn(f"run {self.sim_id}: a batch of {batch[1]} points was refused: {e}")
                return True
        return False
