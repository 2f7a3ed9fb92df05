"""The client of a Tarnwell server's HTTP API, on the standard library alone."""

import dataclasses
import email.message
import http.client
import io
import json
import math
import os
import re
import urllib.parse
import uuid
from typing import List, Optional

from .multipart import CHUNK, FileBody, check_file_name, remaining_size

DEFAULT_URL = "http://localhost:5173"
PATTERNS = ("spiral", "lawnmower", "levy")


class TarnwellError(Exception):
    """The server refused a request: `status` is the HTTP status, `message`
    the server's own text."""

    def __init__(self, status, message):
        super().__init__(status, message)
        self.status = status
        self.message = message

    def __str__(self):
        return f"{self.message} (HTTP {self.status})"


class TarnwellConnectionError(ConnectionError):
    """The server could not be reached, or the connection broke mid-answer."""


def search_patterns(config):
    """The search patterns a configuration text names, by the catalogue's
    rule: the keys spiral, lawnmower and levy of every top-level member named
    exactly "search" or "search.yaml" whose value is an object."""
    try:
        parsed = json.loads(config) if config is not None else None
    except ValueError:
        return []
    if not isinstance(parsed, dict):
        return []
    found = set()
    for key in ("search", "search.yaml"):
        if isinstance(parsed.get(key), dict):
            found.update(p for p in PATTERNS if p in parsed[key])
    return [p for p in PATTERNS if p in found]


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


def dir_files(directory):
    """Names of the regular files directly in `directory`, in byte order."""
    directory = os.fsdecode(directory)
    return sorted((n for n in os.listdir(directory) if os.path.isfile(os.path.join(directory, n))),
                  key=os.fsencode)


def _id_segment(sim_id):
    """A run's id as a path segment: an integer, or its decimal digits."""
    if isinstance(sim_id, bool) or not isinstance(sim_id, (int, str)):
        raise TypeError(f"a simulation id is an integer, not {type(sim_id).__name__}")
    if isinstance(sim_id, str) and not re.fullmatch(r"[0-9]+", sim_id):
        raise ValueError(f"not a simulation id: {sim_id!r}")
    return str(sim_id)


def _seconds(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{what} must be a finite number of seconds, not {value!r}")
    return value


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
    prefix). Every call is one or two requests on fresh connections; `timeout`
    (seconds, None for none) bounds each connect and each read."""

    def __init__(self, url=DEFAULT_URL, timeout=None):
        parts = urllib.parse.urlsplit(url)
        if parts.scheme not in ("http", "https") or not parts.hostname:
            raise ValueError(f"not an http:// or https:// URL: {url!r}")
        self.url = f"{parts.scheme}://{parts.netloc}{parts.path.rstrip('/')}"
        self._parts = parts
        self._prefix = parts.path.rstrip("/")
        self.timeout = timeout

    # -- runs --------------------------------------------------------------

    def create(self, config):
        """Stores a run configuration, or finds the run that already holds it.

        `config` as bytes or text is sent exactly as given; any other value
        (a dict) is serialised with json.dumps. The server finds an existing
        run only by the very same text, byte for byte: the same settings
        written with other spacing or key order make a new run. The result's
        `existed` says whether the run was there before this call (judged from
        the list fetched just before posting)."""
        if isinstance(config, str):
            body = config.encode("utf-8")
        elif isinstance(config, (bytes, bytearray)):
            body = bytes(config)
        else:
            body = json.dumps(config).encode("utf-8")
        before = {s.id for s in self.list()}
        made = self._json("POST", "/api/simulations/create", body)
        return Simulation(id=made["id"], name=made["name"], existed=made["id"] in before)

    def list(self):
        """Every run of the catalogue, without resources."""
        return [Simulation.from_json(r) for r in self._json("GET", "/api/simulations")]

    def get(self, sim_id):
        """One run with its resource names and their total size."""
        return Simulation.from_json(self._json("GET", f"/api/simulations/{_id_segment(sim_id)}"))

    def set_times(self, sim_id, search_time=None, total_time=None):
        """Records the run's search and total time in seconds.

        The server takes both in one request, so an omitted one is taken from
        get(sim_id); when the run has none recorded either, ValueError is
        raised before anything is sent."""
        path = f"/api/simulations/{_id_segment(sim_id)}/time"
        if search_time is None or total_time is None:
            current = self.get(sim_id)
            search_time = current.search_time if search_time is None else search_time
            total_time = current.total_time if total_time is None else total_time
            missing = [n for n, v in (("search_time", search_time), ("total_time", total_time)) if v is None]
            if missing:
                raise ValueError(f"run {sim_id} has no {' or '.join(missing)} recorded; give both")
        body = {"search_time": _seconds(search_time, "search_time"),
                "total_time": _seconds(total_time, "total_time")}
        self._json("PUT", path, json.dumps(body).encode())

    def rename(self, sim_id, name):
        """Renames the run and its directory; returns the name as stored
        (the server trims surrounding white space)."""
        body = json.dumps({"name": name}).encode()
        return self._json("PUT", f"/api/simulations/{_id_segment(sim_id)}/rename", body)["new_name"]

    def delete(self, sim_id):
        """Removes the run, its rows and its directory with every file in it."""
        self._json("DELETE", f"/api/simulations/{_id_segment(sim_id)}")

    def page_url(self, sim_id):
        """The address of the run's page in the browser front end."""
        return f"{self.url}/simulations/{_id_segment(sim_id)}"

    # -- files -------------------------------------------------------------

    def upload(self, sim_id, path_or_fileobj, name=None, progress=None):
        """Uploads one file into the run's directory and returns the name it
        is stored under (an AVI comes back as its converted MP4).

        `path_or_fileobj` is a path or a binary file object; `name` defaults
        to the path's last element (required for a file object without one).
        The file is streamed, never read into memory: with a known size the
        body has a Content-Length, otherwise it goes chunked.
        progress(sent, total) is called as file bytes go out (total None when
        unknown)."""
        path = f"/api/simulations/{_id_segment(sim_id)}/upload"
        if isinstance(path_or_fileobj, (str, bytes, os.PathLike)):
            local = os.fsdecode(path_or_fileobj)
            name = os.path.basename(local.rstrip("/")) if name is None else name
            check_file_name(name)
            with open(local, "rb") as f:
                return self._upload(path, FileBody(f, name, os.fstat(f.fileno()).st_size), progress)
        fileobj = path_or_fileobj
        if isinstance(fileobj, io.TextIOBase):
            raise TypeError("upload needs a file opened in binary mode")
        if name is None:
            name = os.path.basename(os.fsdecode(getattr(fileobj, "name", "") or ""))
        check_file_name(name)
        return self._upload(path, FileBody(fileobj, name, remaining_size(fileobj)), progress)

    def upload_dir(self, sim_id, directory, progress=None):
        """Uploads every regular file directly in `directory`, in byte order
        of name (subdirectories are not walked: a run's resources are plain
        names). Returns {local name: stored name}. progress(name, sent, total)
        as in upload."""
        stored = {}
        directory = os.fsdecode(directory)
        for name in dir_files(directory):
            report = (lambda sent, total, n=name: progress(n, sent, total)) if progress else None
            stored[name] = self.upload(sim_id, os.path.join(directory, name), name=name, progress=report)
        return stored

    def files(self, sim_id):
        """The entries of the run's directory with kind, size and date."""
        entries = self._json("GET", f"/api/catalogue/{_id_segment(sim_id)}/files")
        return [FileEntry.from_json(e) for e in entries]

    def download(self, sim_id, name, dest):
        """Downloads one file of the run to `dest` (a file path, a directory
        to put it in under its name, or a binary file object). A path is
        written whole or not at all. Returns the path written, if any."""
        check_file_name(name)
        sim = self.get(sim_id)
        url_path = f"/results/{urllib.parse.quote(sim.name, safe='')}/{urllib.parse.quote(name, safe='')}"
        return self._fetch(url_path, dest, lambda _response: name)

    def archive(self, sim_id, dest):
        """Downloads the run's directory as one ZIP to `dest` (a file path, a
        directory to put NAME.zip in, or a binary file object). A path is
        written whole or not at all. Returns the path written, if any."""
        segment = _id_segment(sim_id)
        return self._fetch(f"/api/catalogue/{segment}/archive", dest,
                           lambda r: _attachment_name(r.getheader("Content-Disposition")) or f"{segment}.zip",
                           content_type="application/zip")

    def rescan(self, sim_id=None):
        """Has the server register what stands in a run's directory (its
        entries come back as in files()), or with no id what stands in the
        whole results tree: {"simulations": N, "resources": M}."""
        if sim_id is None:
            return self._json("POST", "/api/catalogue/rescan")
        entries = self._json("POST", f"/api/catalogue/{_id_segment(sim_id)}/rescan")
        return [FileEntry.from_json(e) for e in entries]

    # -- the wire ----------------------------------------------------------

    def _connection(self):
        cls = http.client.HTTPSConnection if self._parts.scheme == "https" else http.client.HTTPConnection
        return cls(self._parts.hostname, self._parts.port, timeout=self.timeout)

    def _unreachable(self, error, connected):
        reason = error.strerror if isinstance(error, OSError) and error.strerror else str(error) or type(error).__name__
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
            raise TarnwellError(response.status, text[:-1] if text.endswith("\n") else text or response.reason)
        return response, conn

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
            raise TarnwellError(response.status, f"{self.url}{path} answered {got or 'no content type'}, "
                                                 f"not {expected}: is this a Tarnwell server with this route?")

    def _upload(self, path, form, progress):
        headers = {"Content-Type": form.content_type}
        if form.length is None:
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers["Content-Length"] = str(form.length)

        def send(conn):
            for piece in form.pieces(progress):
                if form.length is None:
                    piece = b"%x\r\n%s\r\n" % (len(piece), piece) if piece else b""
                conn.send(piece)
            if form.length is None:
                conn.send(b"0\r\n\r\n")

        return self._json("POST", path, headers=headers, send_body=send)["filename"]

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
