"""The client of a Tarnwell server's HTTP API, on the standard library alone."""

import concurrent.futures
import contextlib
import dataclasses
import email.message
import http.client
import io
import json
import math
import os
import re
import socket
import threading
import time
import urllib.parse
import uuid
from typing import List, Optional

from .csv_series import read_series
from .multipart import CHUNK, FileBody, file_pieces, remaining_size
from .search_pattern import PATTERNS, search_patterns
from .tree import check_file_name, check_relative_path, quote_path, walk_files

DEFAULT_URL = "http://localhost:5173"
CONNECT_TIMEOUT = 10.0  # seconds to open a connection
READ_TIMEOUT = 300.0  # seconds the server may stay silent mid-exchange
UPLOADS_AT_ONCE = 4
CSV_BATCH_POINTS = 100_000
STATES = ("running", "finished", "failed", "interrupted")


def server_url(url=None):
    """The server to talk to: `url`, else $TARNWELL_URL, else the default."""
    return url or os.environ.get("TARNWELL_URL") or DEFAULT_URL


class TarnwellError(Exception):
    """The server refused a request: `status` is the HTTP status, `message`
    the server's own text."""

    def __init__(self, status, message):
        super().__init__(status, message)
        self.status = status
        self.message = message

    def __str__(self):
        return f"{self.message} (HTTP {self.status})"


class RouteMissingError(TarnwellError):
    """The server predates a route this call needs: it answered the route's
    path with its plain "Not found" or with the front end's page."""

    def __init__(self, status, route):
        super().__init__(status, f"this server has no {route} route; upgrade it")
        self.route = route

    def __str__(self):
        return self.message


class TarnwellConnectionError(ConnectionError):
    """The server could not be reached, or the connection broke mid-answer."""


class UnknownRunError(ValueError):
    """No run has the name given."""


def route_of(path):
    """A request path as the route it calls: `/api/catalogue/7/files/a/b.txt`
    -> `/api/catalogue/ID/files/PATH`."""
    path = path.split("?", 1)[0]
    path = re.sub(r"^(/api/catalogue/[^/]+/files)/.+$", r"\1/PATH", path)
    path = re.sub(r"^(/api/catalogue/[^/]+/metrics)/.+$", r"\1/KEY", path)
    return re.sub(r"^/api/(simulations|catalogue)/[0-9]+(?=/|$)", r"/api/\1/ID", path)


@dataclasses.dataclass
class Simulation:
    """A run as the server shows it. `resources` is filled by `Client.get`
    only (None elsewhere); `existed` by `Client.create` only."""

    id: int
    name: str
    resources: Optional[List[str]] = None
    created_at: Optional[str] = None
    config: Optional[str] = None
    search_time: Optional[float] = None
    total_time: Optional[float] = None
    total_size_bytes: int = 0
    existed: Optional[bool] = None

    @classmethod
    def from_json(cls, record):
        fields = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: v for k, v in record.items() if k in fields})

    @property
    def patterns(self):
        return search_patterns(self.config)


@dataclasses.dataclass
class FileEntry:
    """One entry of a run's directory: `kind` "file", "dir" or "link";
    `size` None for a directory or a broken link; `modified` RFC 3339 UTC;
    `type` the content type the results tree serves it with, if known;
    `registered` whether the run lists it as a resource."""

    name: str
    kind: str
    size: Optional[int]
    modified: Optional[str]
    type: Optional[str]
    registered: bool

    @classmethod
    def from_json(cls, record):
        return cls(**{f.name: record.get(f.name) for f in dataclasses.fields(cls)})


def _seconds(value, what):
    """A time in seconds as the client sends it: a finite number, not negative."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number of seconds, not {value!r}")
    if value < 0:
        raise ValueError(f"{what} must not be negative, not {value!r}")
    return value


def _config_value(config):
    """The configuration as the creation route's `config` member: text as
    given, bytes as their UTF-8 text, anything else (a dict) as an object."""
    if isinstance(config, (bytes, bytearray)):
        try:
            return bytes(config).decode("utf-8")
        except UnicodeDecodeError:
            raise ValueError("the configuration is not UTF-8 text") from None
    return config


def _config_text(config):
    """The configuration as the text the server stores: an object as compact
    JSON, members in the order given, non-ASCII kept."""
    value = _config_value(config)
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def _attachment_name(disposition):
    """The plain file name an attachment answer suggests, or None."""
    if not disposition:
        return None
    msg = email.message.Message()
    msg["Content-Disposition"] = disposition
    name = os.path.basename(msg.get_filename() or "")
    return None if name in ("", ".", "..") or "\0" in name else name


class Client:
    """A Tarnwell server at `url` (scheme, host, port and an optional path
    prefix; default $TARNWELL_URL, else http://localhost:5173). Every call is
    one or a few requests on fresh connections. `connect_timeout` bounds
    opening a connection, `read_timeout` how long the server may stay silent
    once connected (seconds; None for no bound); `timeout` sets both.

    Every method that takes a run takes its id (an integer, or text of
    decimal digits), its name, or a Simulation. Text of digits alone is
    always an id: a run named "42" is reached by its id."""

    _UNSET = object()

    def __init__(self, url=None, timeout=_UNSET, connect_timeout=CONNECT_TIMEOUT, read_timeout=READ_TIMEOUT):
        url = server_url(url)
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http:// or https:// URL: {url!r}")
        self.url = f"{parts.scheme}://{parts.netloc}{parts.path.rstrip('/')}"
        self._parts = parts
        self._prefix = parts.path.rstrip("/")
        if timeout is not Client._UNSET:
            connect_timeout = read_timeout = timeout
        self.connect_timeout = connect_timeout
        self.read_timeout = read_timeout

    # -- runs --------------------------------------------------------------

    def resolve(self, run):
        """The id of `run`: an id as it is, a name looked up in the list,
        exactly (no trimming, no case folding)."""
        if isinstance(run, Simulation):
            return run.id
        if isinstance(run, bool) or not isinstance(run, (int, str)):
            raise TypeError(f"a run is an id or a name, not {type(run).__name__}")
        if isinstance(run, int):
            if run < 0:
                raise ValueError(f"not a simulation id: {run}")
            return run
        if re.fullmatch(r"[0-9]+", run):
            return int(run)
        for sim in self.list():
            if sim.name == run:
                return sim.id
        raise UnknownRunError(f"no run is named {run!r}")

    def create(self, config, name=None, new=False):
        """Stores a run configuration, or finds the run that already holds it.

        `config` as bytes or text is stored exactly as given; any other value
        (a dict) as compact JSON. The server finds an existing run only by the
        very same text, byte for byte. `name` names a new run (an existing one
        keeps its own); `new=True` makes a fresh run even when the text is
        there already. The result's `existed` is the server's word on whether
        the run was there before this call (None from a server too old to say,
        which takes neither `name` nor `new`)."""
        value = _config_value(config)
        payload = {"config": value}
        if name is not None:
            payload["name"] = name
        if new:
            payload["new"] = True
        body = json.dumps(payload, ensure_ascii=False, allow_nan=False).encode("utf-8")
        try:
            made = self._json("POST", "/api/catalogue/create", body)
        except RouteMissingError:
            if name is not None or new:
                raise
            made = self._json("POST", "/api/simulations/create", _config_text(config).encode("utf-8"))
        return Simulation(id=made["id"], name=made["name"], existed=made.get("existed"))

    def list(self):
        """Every run of the catalogue, without resources."""
        return [Simulation.from_json(r) for r in self._json("GET", "/api/simulations")]

    def details(self, run):
        """One run's details as the server answers them (a dict)."""
        return self._json("GET", f"/api/simulations/{self.resolve(run)}")

    def get(self, run):
        """One run with its resource names and their total size."""
        return Simulation.from_json(self.details(run))

    def set_times(self, run, search_time=None, total_time=None):
        """Records the run's search and total time in seconds (finite, not
        negative; checked before anything is sent).

        The server takes both in one request, so an omitted one is taken from
        get(run); when the run has none recorded either, ValueError is raised
        before anything is written."""
        for value, what in ((search_time, "search_time"), (total_time, "total_time")):
            if value is not None:
                _seconds(value, what)
        sim_id = self.resolve(run)
        if search_time is None or total_time is None:
            current = self.get(sim_id)
            search_time = current.search_time if search_time is None else search_time
            total_time = current.total_time if total_time is None else total_time
            missing = [n for n, v in (("search_time", search_time), ("total_time", total_time)) if v is None]
            if missing:
                raise ValueError(f"run {sim_id} has no {' or '.join(missing)} recorded; give both")
        body = {"search_time": search_time, "total_time": total_time}
        self._json("PUT", f"/api/simulations/{sim_id}/time", json.dumps(body).encode())

    def rename(self, run, name):
        """Renames the run and its directory; returns the name as stored
        (the server trims surrounding white space)."""
        body = json.dumps({"name": name}).encode()
        return self._json("PUT", f"/api/simulations/{self.resolve(run)}/rename", body)["new_name"]

    def delete(self, run):
        """Removes the run, its rows and its directory with every file in it."""
        self._json("DELETE", f"/api/simulations/{self.resolve(run)}")

    def page_url(self, run):
        """The address of the run's page in the browser front end."""
        return f"{self.url}/simulations/{self.resolve(run)}"

    # -- records -----------------------------------------------------------

    def records(self):
        """Every run's tags, note, status and metric summaries:
        {id: {"tags", "note", "status", "metrics", ...}}, only runs with any."""
        return {int(k): v for k, v in self._json("GET", "/api/catalogue/records").items()}

    def set_tags(self, run, tags):
        """Replaces the run's tags; returns them as stored (sorted, once each)."""
        body = json.dumps(list(tags), ensure_ascii=False).encode("utf-8")
        return self._json("PUT", f"/api/catalogue/{self.resolve(run)}/tags", body)

    def set_note(self, run, note):
        body = json.dumps({"note": note}, ensure_ascii=False).encode("utf-8")
        self._json("PUT", f"/api/catalogue/{self.resolve(run)}/note", body)

    def set_status(self, run, state=None, **fields):
        """Records the run's state (running, finished, failed, interrupted)
        and any of started_at, ended_at (RFC 3339), host, command, commit,
        message; what is left out keeps its stored value."""
        if state is not None:
            if state not in STATES:
                raise ValueError(f"a state is one of {', '.join(STATES)}, not {state!r}")
            fields["state"] = state
        body = json.dumps(fields, ensure_ascii=False).encode("utf-8")
        self._json("PUT", f"/api/catalogue/{self.resolve(run)}/status", body)

    def send_metrics(self, run, series):
        """Stores points: `series` is {key: (steps, values[, times])}, equal
        lengths; a point sent again replaces itself. Returns the points stored."""
        metrics = []
        for key, columns in series.items():
            entry = {"key": key, "step": list(columns[0]), "value": list(columns[1])}
            if len(columns) > 2 and columns[2] is not None:
                entry["time"] = list(columns[2])
            metrics.append(entry)
        body = json.dumps({"metrics": metrics}, ensure_ascii=False, allow_nan=False).encode("utf-8")
        return self._json("POST", f"/api/catalogue/{self.resolve(run)}/metrics", body)["points"]

    def log_csv(self, run, path, step=None):
        """Stores every numeric column of a CSV (or TSV) file as a metric over
        the steps of its column `step` (default: the row number from 0).
        Returns the points stored."""
        series = read_series(path, step)
        sim_id = self.resolve(run)
        stored = 0
        for key, (steps, values) in series.items():
            for at in range(0, len(steps), CSV_BATCH_POINTS):
                stored += self.send_metrics(sim_id, {key: (steps[at:at + CSV_BATCH_POINTS],
                                                           values[at:at + CSV_BATCH_POINTS])})
        return stored

    def metrics(self, run):
        """The run's metric keys with count, first_step, last_step, min, max, last."""
        return self._json("GET", f"/api/catalogue/{self.resolve(run)}/metrics")

    def series(self, run, key, points=None, start=None, end=None):
        """One metric as {"key","count","step","value","exact"}; from `start`
        to `end` inclusive, downsampled by the server past `points`."""
        query = {k: v for k, v in (("points", points), ("from", start), ("to", end)) if v is not None}
        path = f"/api/catalogue/{self.resolve(run)}/metrics/{urllib.parse.quote(key, safe='/')}"
        return self._json("GET", path + ("?" + urllib.parse.urlencode(query) if query else ""))

    def events(self, last_event_id=None):
        """The server's change events as they happen, for ever: yields
        (id, event, data) with data decoded. A stream that drops (a restart
        of the server) is opened again from the last id seen, trying every
        few seconds; only a server unreachable at the first attempt raises."""
        delay, connected_once = None, False
        while True:
            headers = {"Accept": "text/event-stream"}
            if last_event_id is not None:
                headers["Last-Event-ID"] = last_event_id
            try:
                response, conn = self._exchange("GET", "/api/catalogue/events", headers=headers)
            except TarnwellConnectionError:
                if not connected_once:
                    raise
                delay = min((delay or 0.25) * 2, 5.0)
                time.sleep(delay)
                continue
            connected_once, delay = True, None
            try:
                self._check_type(response, "/api/catalogue/events", "text/event-stream")
                for event_id, event, data in self._read_events(response, conn):
                    if event_id is not None:
                        last_event_id = event_id
                    yield event_id, event, data
            except TarnwellConnectionError:
                pass
            finally:
                conn.close()

    def _read_events(self, response, conn):
        """The events of one text/event-stream answer (fields id, event, data)."""
        event_id, event, data = None, "message", []
        while True:
            try:
                line = response.fp.readline()
            except (OSError, http.client.HTTPException) as e:
                raise self._unreachable(e, True) from None
            if not line:
                return
            line = line.decode("utf-8", "replace").rstrip("\r\n")
            if not line:
                if data:
                    text = "\n".join(data)
                    try:
                        decoded = json.loads(text)
                    except ValueError:
                        decoded = text
                    yield event_id, event, decoded
                event, data = "message", []
                continue
            field, _, value = line.partition(":")
            value = value[1:] if value.startswith(" ") else value
            if field == "id":
                event_id = value
            elif field == "event":
                event = value
            elif field == "data":
                data.append(value)

    # -- files -------------------------------------------------------------

    def upload(self, run, path_or_fileobj, name=None, progress=None):
        """Uploads one file into the run's directory and returns the name it
        is stored under (an AVI comes back as its converted MP4).

        `path_or_fileobj` is a path or a binary file object; `name` defaults
        to the path's last element (required for a file object without one).
        The file is streamed, never read into memory: with a known size the
        body has a Content-Length, otherwise it goes chunked.
        progress(sent, total) is called as file bytes go out (total None when
        unknown)."""
        with self._source(path_or_fileobj, name, check_file_name) as (fileobj, name, size):
            form = FileBody(fileobj, name, size)
            path = f"/api/simulations/{self.resolve(run)}/upload"
            return self._stream("POST", path, form.content_type, form.length, form.pieces(progress))["filename"]

    def put_file(self, run, relative_path, path_or_fileobj, progress=None):
        """Stores one file at `relative_path` (`/`-separated, folders made on
        the way) below the run's directory; a top-level file becomes a
        resource as an upload does. Returns the stored path."""
        check_relative_path(relative_path)
        with self._source(path_or_fileobj, relative_path, check_relative_path) as (fileobj, name, size):
            path = f"/api/catalogue/{self.resolve(run)}/files/{quote_path(relative_path)}"
            pieces = file_pieces(fileobj, name, size, progress)
            return self._stream("PUT", path, "application/octet-stream", size, pieces)["name"]

    def save(self, run, directory, skip_existing=False, progress=None, report=None):
        """Sends the folder's whole tree into the run's directory, sub-folders
        kept, four files at a time: top-level files as uploads (so an AVI is
        converted), deeper ones through the nested put. Every path is checked
        before the first byte is sent. `skip_existing` leaves files whose path
        and size already match on the server.

        progress(files_done, files, bytes_sent, bytes) as bytes go out;
        report(path, stored) as each file is done (stored None when skipped).
        Both are called from the sending threads, one at a time. Returns
        {path: stored name, or None when skipped}."""
        files = walk_files(directory)
        sim_id = self.resolve(run)
        done = {}
        if skip_existing and files:
            nested = any("/" in relative for relative, _, _ in files)
            have = {e.name: e.size for e in self.files(sim_id, recursive=nested) if e.kind == "file"}
            for relative, _, size in files:
                if have.get(relative) == size:
                    done[relative] = None
            files = [f for f in files if f[0] not in done]
            if report:
                for relative in done:
                    report(relative, None)
        tally = _Tally(len(files), sum(size for _, _, size in files), progress)

        def send(item):
            relative, local, _ = item
            follow = tally.follower()
            if "/" in relative:
                stored = self.put_file(sim_id, relative, local, progress=follow)
            else:
                stored = self.upload(sim_id, local, name=relative, progress=follow)
            tally.finished(relative, stored, report)
            return stored

        # A server without the nested put refuses the first deeper file
        # before any other is sent.
        first_nested = next((f for f in files if "/" in f[0]), None)
        if first_nested:
            done[first_nested[0]] = send(first_nested)
            files = [f for f in files if f is not first_nested]
        done.update(_each_at_once(send, files, UPLOADS_AT_ONCE, key=lambda item: item[0]))
        return done

    upload_dir = save

    def files(self, run, recursive=False):
        """The entries of the run's directory with kind, size and date; with
        `recursive` every entry below it, each named by its path."""
        path = f"/api/catalogue/{self.resolve(run)}/files" + ("?recursive=1" if recursive else "")
        return [FileEntry.from_json(e) for e in self._json("GET", path)]

    def download(self, run, name, dest):
        """Downloads one file of the run (`name` may be a path below its
        directory) to `dest` (a file path, a directory to put it in under its
        name, or a binary file object). A path is written whole or not at
        all. Returns the path written, if any."""
        check_relative_path(name)
        sim = self.get(run)
        url_path = f"/results/{urllib.parse.quote(sim.name, safe='')}/{quote_path(name)}"
        return self._fetch(url_path, dest, lambda _response: name.rsplit("/", 1)[-1])

    def archive(self, run, dest):
        """Downloads the run's directory as one ZIP to `dest` (a file path, a
        directory to put NAME.zip in, or a binary file object). A path is
        written whole or not at all. Returns the path written, if any."""
        sim_id = self.resolve(run)
        return self._fetch(f"/api/catalogue/{sim_id}/archive", dest,
                           lambda r: _attachment_name(r.getheader("Content-Disposition")) or f"{sim_id}.zip",
                           content_type="application/zip")

    def rescan(self, run=None):
        """Has the server register what stands in a run's directory (its
        entries come back as in files()), or with no run what stands in the
        whole results tree: {"simulations": N, "resources": M}."""
        if run is None:
            return self._json("POST", "/api/catalogue/rescan")
        entries = self._json("POST", f"/api/catalogue/{self.resolve(run)}/rescan")
        return [FileEntry.from_json(e) for e in entries]

    # -- the wire ----------------------------------------------------------

    def _connection(self):
        cls = http.client.HTTPSConnection if self._parts.scheme == "https" else http.client.HTTPConnection
        return cls(self._parts.hostname, self._parts.port, timeout=self.connect_timeout)

    def _unreachable(self, error, connected):
        if isinstance(error, socket.timeout):
            limit = self.read_timeout if connected else self.connect_timeout
            reason = f"no answer within {limit:g} s"
        elif isinstance(error, OSError) and error.strerror:
            reason = error.strerror
        else:
            reason = str(error) or type(error).__name__
        what = "lost the connection to" if connected else "cannot reach"
        return TarnwellConnectionError(f"{what} {self.url}: {reason}")

    def _exchange(self, method, path, body=None, headers=None, send_body=None):
        """Sends one request and returns the open response, or raises. A
        server may answer (a refusal) before it has read a streamed body; that
        answer is still read and reported."""
        conn = self._connection()
        headers = dict(headers or {})
        if send_body is None and (body is not None or method in ("POST", "PUT")):
            headers["Content-Length"] = str(len(body or b""))
        connected = False
        try:
            conn.connect()
            connected = True
            conn.sock.settimeout(self.read_timeout)
            conn.putrequest(method, self._prefix + path, skip_accept_encoding=True)
            for key, value in headers.items():
                conn.putheader(key, value)
            conn.endheaders(body)
            send_error = None
            if send_body:
                try:
                    send_body(conn)
                except (BrokenPipeError, ConnectionResetError) as e:
                    send_error = e
            try:
                response = conn.getresponse()
            except (OSError, http.client.HTTPException):
                if send_error:
                    raise send_error from None
                raise
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise self._unreachable(e, connected) from None
        except BaseException:
            conn.close()
            raise
        if response.status != 200:
            text = self._read(response, conn, 64 * 1024).decode("utf-8", "replace")  # a message, not a file
            conn.close()
            text = text[:-1] if text.endswith("\n") else text
            if self._route_missing(response, path, text):
                raise RouteMissingError(response.status, route_of(path))
            raise TarnwellError(response.status, text or response.reason)
        return response, conn

    @staticmethod
    def _route_missing(response, path, text):
        """A catalogue route the server doesn't have falls to its plain 404
        ("Not found"; an unknown run's is "Simulation not found"), or to the
        front end's page."""
        if response.getheader("Content-Type", "").startswith("text/html"):
            return path.startswith("/api/")
        return response.status in (404, 405) and path.startswith("/api/catalogue/") and text == "Not found"

    def _read(self, response, conn, amt=None):
        try:
            return response.read(amt)
        except (OSError, http.client.HTTPException) as e:
            conn.close()
            raise self._unreachable(e, True) from None

    def _json(self, method, path, body=None, headers=None, send_body=None):
        if body is not None and method in ("POST", "PUT"):
            headers = {"Content-Type": "application/json", **(headers or {})}
        response, conn = self._exchange(method, path, body, headers, send_body)
        data = self._read(response, conn)
        conn.close()
        self._check_type(response, path, "application/json")
        return json.loads(data)

    def _check_type(self, response, path, expected):
        """A server without a route answers such paths with the front end's
        page; that must not pass for data."""
        got = response.getheader("Content-Type", "")
        if expected and not got.startswith(expected):
            if got.startswith("text/html") and path.startswith("/api/"):
                raise RouteMissingError(response.status, route_of(path))
            raise TarnwellError(response.status, f"{self.url}{path} answered {got or 'no content type'}, "
                                                 f"not {expected}: is this a Tarnwell server with this route?")

    @staticmethod
    @contextlib.contextmanager
    def _source(path_or_fileobj, name, check):
        """(binary file object, its checked name, bytes left or None) of a
        path or an open file."""
        if isinstance(path_or_fileobj, (str, bytes, os.PathLike)):
            local = os.fsdecode(path_or_fileobj)
            name = os.path.basename(local.rstrip("/")) if name is None else name
            check(name)
            with open(local, "rb") as f:
                yield f, name, os.fstat(f.fileno()).st_size
            return
        fileobj = path_or_fileobj
        if isinstance(fileobj, io.TextIOBase):
            raise TypeError("upload needs a file opened in binary mode")
        if name is None:
            name = os.path.basename(os.fsdecode(getattr(fileobj, "name", "") or ""))
        check(name)
        yield fileobj, name, remaining_size(fileobj)

    def _stream(self, method, path, content_type, length, pieces):
        """Sends a body made of `pieces`: with its Content-Length when known,
        else chunked. Returns the JSON answer."""
        headers = {"Content-Type": content_type}
        if length is None:
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers["Content-Length"] = str(length)

        def send(conn):
            for piece in pieces:
                if length is None:
                    piece = b"%x\r\n%s\r\n" % (len(piece), piece) if piece else b""
                conn.send(piece)
            if length is None:
                conn.send(b"0\r\n\r\n")

        return self._json(method, path, headers=headers, send_body=send)

    def _fetch(self, path, dest, default_name, content_type=None):
        """GETs `path` into `dest`; a path goes through a temporary file
        beside it that replaces it only once the whole answer has arrived."""
        response, conn = self._exchange("GET", path)
        try:
            self._check_type(response, path, content_type)
            if hasattr(dest, "write"):
                self._copy(response, conn, dest)
                return None
            target = os.fsdecode(dest)
            if os.path.isdir(target):
                target = os.path.join(target, default_name(response))
            partial = os.path.join(os.path.dirname(os.path.abspath(target)),
                                   f".{os.path.basename(target)}.{uuid.uuid4().hex[:12]}.part")
            fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o666)
            try:
                with os.fdopen(fd, "wb") as out:
                    self._copy(response, conn, out)
                os.replace(partial, target)
            except BaseException:
                os.unlink(partial)
                raise
            return target
        finally:
            conn.close()

    def _copy(self, response, conn, out):
        while True:
            chunk = self._read(response, conn, CHUNK)
            if not chunk:
                break
            out.write(chunk)


class _Tally:
    """The files and bytes of a save so far, for one progress line."""

    def __init__(self, files, size, progress):
        self.files, self.size, self.progress = files, size, progress
        self.files_done = self.bytes_sent = 0
        self.lock = threading.Lock()

    def follower(self):
        """progress(sent, total) for one file, adding its bytes to the tally."""
        seen = [0]

        def follow(sent, _total):
            with self.lock:
                self.bytes_sent += sent - seen[0]
                seen[0] = sent
                if self.progress:
                    self.progress(self.files_done, self.files, self.bytes_sent, self.size)
        return follow

    def finished(self, relative, stored, report):
        with self.lock:
            self.files_done += 1
            if report:
                report(relative, stored)
            if self.progress:
                self.progress(self.files_done, self.files, self.bytes_sent, self.size)


def _each_at_once(work, items, at_once, key):
    """{key(item): work(item)} with `at_once` items in flight; the first
    failure stops what hasn't started and is raised once the rest are done."""
    results = {}
    if not items:
        return results
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(at_once, len(items))) as pool:
        futures = {pool.submit(work, item): key(item) for item in items}
        try:
            for future in concurrent.futures.as_completed(futures):
                results[futures[future]] = future.result()
        except BaseException:
            for future in futures:
                future.cancel()
            raise
    return results
