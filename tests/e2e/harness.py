"""Runs the real server binary in a temporary tree and speaks raw HTTP to it.

Each Server gets its own tree: T/server (the working directory, where the
database file lands), T/results and T/build/index.html. The binary comes from
the TARNWELL_BIN environment variable (set by ctest), else out/tarnwell.
"""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "TARNWELL_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BINARY = os.environ.get("TARNWELL_BIN", os.path.join(SOURCE_DIR, "out", "tarnwell"))
PORT = 5173
INDEX_HTML = b"<!doctype html><title>front end</title>\n"


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body
        self.raw_head = raw_head

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_names(self):
        return [k for k, _ in self.headers]

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


class Connection:
    """One client connection; requests on it are sent and read in order."""

    def __init__(self, host="127.0.0.1", port=PORT, family=socket.AF_INET, timeout=30):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((host, port))
        self.buf = bytearray()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(1 << 16)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _take(self, n):
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _read_until(self, marker):
        while marker not in self.buf:
            self._fill()
        return self._take(self.buf.index(marker) + len(marker))

    def _read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        return self._take(n)

    def read_to_close(self):
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            pass
        return self._take(len(self.buf))

    def closed_by_peer(self, wait=2.0):
        """True when the server has closed the connection (EOF or reset)."""
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def read_response(self, method="GET"):
        head = self._read_until(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].decode("latin-1").split(" ", 2)
        status = int(parts[1])
        reason = parts[2] if len(parts) > 2 else ""
        headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        resp = Response(status, reason, headers, b"", head)
        if status == 100:
            return resp
        if method == "HEAD" or status in (204, 304) or status < 200:
            return resp
        if (resp.header("Transfer-Encoding") or "").lower() == "chunked":
            body = bytearray()
            while True:
                size_line = self._read_until(b"\r\n")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    self._read_until(b"\r\n")
                    break
                body += self._read_exact(size)
                self._read_exact(2)
            resp.body = bytes(body)
        elif resp.header("Content-Length") is not None:
            resp.body = self._read_exact(int(resp.header("Content-Length")))
        else:
            resp.body = self.read_to_close()
        return resp

    def request(self, method, path, body=None, headers=None, version="HTTP/1.1"):
        self.send(build_request(method, path, body, headers, version))
        return self.read_response(method)


def build_request(method, path, body=None, headers=None, version="HTTP/1.1"):
    if isinstance(body, str):
        body = body.encode()
    hdrs = [("Host", f"127.0.0.1:{PORT}")]
    hdrs += list((headers or {}).items()) if isinstance(headers, dict) else list(headers or [])
    if body is not None and not any(k.lower() in ("content-length", "transfer-encoding") for k, _ in hdrs):
        hdrs.append(("Content-Length", str(len(body))))
    raw = f"{method} {path} {version}\r\n".encode("latin-1") if isinstance(path, str) else \
        method.encode() + b" " + path + b" " + version.encode() + b"\r\n"
    for k, v in hdrs:
        raw += k.encode("latin-1") + b": " + (v if isinstance(v, bytes) else v.encode("utf-8")) + b"\r\n"
    raw += b"\r\n"
    return raw + (body or b"")


def request(method, path, body=None, headers=None, version="HTTP/1.1", timeout=30):
    """One request on a fresh connection."""
    with Connection(timeout=timeout) as conn:
        return conn.request(method, path, body, headers, version)


def raw_exchange(data, timeout=10):
    """Sends raw bytes, returns everything the server sends until it closes."""
    with Connection(timeout=timeout) as conn:
        conn.send(data)
        return conn.read_to_close()


def multipart(fields, boundary="tarnwellboundary"):
    """fields: list of (name, filename or None, content bytes). Returns (content_type, body)."""
    body = b""
    for name, filename, content in fields:
        body += b"--" + boundary.encode() + b"\r\n"
        disp = f'form-data; name="{name}"'
        if filename is not None:
            disp += f'; filename="{filename}"'
        body += b"Content-Disposition: " + disp.encode() + b"\r\n"
        if filename is not None:
            body += b"Content-Type: application/octet-stream\r\n"
        body += b"\r\n" + content + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    return f"multipart/form-data; boundary={boundary}", body


def open_descriptors(pid):
    """{descriptor path: what it points at} for the files process pid holds
    open. A descriptor closed between listing and reading is left out: the
    server opens and closes files all the time."""
    fds = f"/proc/{pid}/fd"
    out = {}
    for fd in os.listdir(fds):
        path = os.path.join(fds, fd)
        try:
            out[path] = os.readlink(path)
        except OSError:
            pass
    return out


def port_is_free(port=PORT):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


class Server:
    """The real binary in a temporary tree. Use as a context manager."""

    def __init__(self, root=None, env=None, index=True, keep_root=False):
        self.root = root or tempfile.mkdtemp(prefix="tarnwell-e2e-")
        self.owns_root = root is None and not keep_root
        self.server_dir = os.path.join(self.root, "server")
        self.results = os.path.join(self.root, "results")
        self.build = os.path.join(self.root, "build")
        for d in (self.server_dir, self.results, self.build):
            os.makedirs(d, exist_ok=True)
        if index and not os.path.exists(os.path.join(self.build, "index.html")):
            with open(os.path.join(self.build, "index.html"), "wb") as f:
                f.write(INDEX_HTML)
        self.env = dict(os.environ)
        self.env.update(env or {})
        self.proc = None
        self.stdout = b""
        self.log_path = os.path.join(self.root, "stderr.log")

    @property
    def db_path(self):
        return os.path.join(self.server_dir, "tarnwell.db")

    def start(self, wait=True, timeout=60):
        # A server of an earlier test may still be letting go of the port.
        for _ in range(100 if wait else 0):
            if port_is_free():
                break
            time.sleep(0.1)
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen([BINARY], cwd=self.server_dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=self.log_file)
        if wait:
            self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=60):
        line = self.proc.stdout.readline()
        self.stdout += line
        if line != b"Server listening on port 5173\n":
            raise RuntimeError(f"no banner: {line!r}; log: {self.log()}")
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"server exited: {self.log()}")
                time.sleep(0.02)
        raise RuntimeError("server did not start listening")

    def wait_exit(self, timeout=30):
        rc = self.proc.wait(timeout)
        self.stdout += self.proc.stdout.read()
        return rc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.log_file.close()
        self.proc = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """Log lines without their date and time."""
        out = []
        for line in self.log().splitlines():
            m = re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$", line)
            out.append(m.group(1) if m else line)
        return out

    def wait_log(self, pattern, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if re.search(pattern, self.log()):
                return True
            time.sleep(0.02)
        return False

    def cleanup(self):
        self.stop()
        if self.owns_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


CORS = ("Access-Control-Allow-Origin", "*")


class ApiAnswers:
    """Checks of the API's two answer shapes, for a unittest.TestCase."""

    def assertError(self, response, status, message):
        self.assertEqual((response.status, response.body), (status, message.encode() + b"\n"), response)
        self.assertEqual(response.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(response.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(response.header(CORS[0]), CORS[1])

    def assertJson(self, response, text):
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.header("Content-Type"), "application/json")
        self.assertEqual(response.header(CORS[0]), CORS[1])
        self.assertEqual(response.body, text.encode() + b"\n")


class ServerTestCase(unittest.TestCase):
    """Starts one server for the whole class; tests share its tree."""

    server_env = None

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env=cls.server_env)
        cls.prepare_tree(cls.server)
        cls.server.start()

    @classmethod
    def prepare_tree(cls, server):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()


def main():
    unittest.main(verbosity=2)
