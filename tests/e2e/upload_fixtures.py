"""Fixtures shared by the upload and start-up tests: a stand-in ffmpeg that
records how it was called, raw multipart bodies, tree snapshots and byte-wise
database reads (the API tests read the database through these too)."""

import ast
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import harness

# The stand-in appends one line per run (repr of its argv as bytes, and its
# working directory) to "calls" beside itself, then behaves as "mode" says:
#   works:   encoders whose run writes a small MP4 at the last argument and exits 0
#   partial: on a failing run, leave a few bytes at the output path first
#   sleep:   seconds to wait before doing anything
#   signal:  encoders whose run ends by SIGKILL
FAKE_FFMPEG = r'''#!%(python)s
import ast, os, signal, sys, time
here = os.path.dirname(os.path.realpath(__file__))
argv = [os.fsencode(a) for a in sys.argv]
with open(os.path.join(here, "calls"), "a") as f:
    f.write(repr((argv, os.fsencode(os.getcwd()))) + "\n")
with open(os.path.join(here, "mode")) as f:
    mode = ast.literal_eval(f.read())
time.sleep(mode.get("sleep", 0))
encoder = sys.argv[sys.argv.index("-c:v") + 1] if "-c:v" in sys.argv else ""
if encoder in mode.get("signal", ()):
    os.kill(os.getpid(), signal.SIGKILL)
if encoder in mode.get("works", ()):
    with open(sys.argv[-1], "wb") as f:
        f.write(b"\0\0\0\x18ftypisom converted by " + encoder.encode())
    sys.exit(0)
if mode.get("partial"):
    with open(sys.argv[-1], "wb") as f:
        f.write(b"half")
if mode.get("stall"):
    # Half an output, then a long pause, as a conversion cut off by a kill.
    with open(sys.argv[-1], "wb") as f:
        f.write(b"half")
    with open(os.path.join(here, "stalled.tmp"), "w") as f:
        f.write(str(os.getpid()))
    os.rename(os.path.join(here, "stalled.tmp"), os.path.join(here, "stalled"))
    time.sleep(mode["stall"])
sys.exit(1)
'''


def converted_content(encoder):
    return b"\0\0\0\x18ftypisom converted by " + encoder.encode()


class FakeFfmpeg:
    """A directory holding an executable "ffmpeg" to put first on PATH."""

    def __init__(self, works=(), **mode):
        self.dir = tempfile.mkdtemp(prefix="tarnwell-fake-ffmpeg-")
        self.path = os.path.join(self.dir, "ffmpeg")
        with open(self.path, "w") as f:
            f.write(FAKE_FFMPEG % {"python": sys.executable})
        os.chmod(self.path, 0o755)
        # Other users (a server run as nobody) must be able to run it.
        os.chmod(self.dir, 0o777)
        self.set_mode(works=works, **mode)

    def set_mode(self, works=(), **mode):
        mode["works"] = tuple(works)
        with open(os.path.join(self.dir, "mode"), "w") as f:
            f.write(repr(mode))
        self.reset()

    def reset(self):
        with open(os.path.join(self.dir, "calls"), "w"):
            pass
        os.chmod(os.path.join(self.dir, "calls"), 0o666)

    def calls(self):
        """[(argv[1:] as str, working directory)] of every run so far."""
        with open(os.path.join(self.dir, "calls")) as f:
            entries = [ast.literal_eval(line) for line in f if line.strip()]
        return [([os.fsdecode(a) for a in argv[1:]], os.fsdecode(cwd)) for argv, cwd in entries]

    def env(self):
        return {"PATH": self.dir + ":" + os.environ["PATH"]}

    def cleanup(self):
        subprocess.run(["rm", "-rf", self.dir])


class ServerWithFakeFfmpeg:
    """A started server with a stand-in ffmpeg first on PATH and a temporary
    directory (TMPDIR) of its own; cleanup() removes all three."""

    def __init__(self):
        self.fake = FakeFfmpeg()
        self.tmpdir = tempfile.mkdtemp(prefix="tarnwell-e2e-tmp-")
        env = self.fake.env()
        env["TMPDIR"] = self.tmpdir
        self.server = harness.Server(env=env)
        self.server.start()

    def cleanup(self):
        self.server.cleanup()
        self.fake.cleanup()
        subprocess.run(["rm", "-rf", self.tmpdir])


def partial_path(mp4_path):
    """Where ffmpeg writes an MP4 until the run succeeds and it is renamed onto mp4_path."""
    directory, name = os.path.split(mp4_path)
    return os.path.join(directory, "." + name + ".partial.mp4")


def ffmpeg_args(avi_path, encoder, mp4_path):
    return ["-y", "-i", avi_path, "-c:v", encoder, "-pix_fmt", "yuv420p",
            "-movflags", "+faststart", partial_path(mp4_path)]


def part(disposition, content, content_type="application/octet-stream"):
    """One raw part: disposition is the whole Content-Disposition value (bytes or str)."""
    if isinstance(disposition, str):
        disposition = disposition.encode()
    head = b"Content-Disposition: " + disposition + b"\r\n"
    if content_type:
        head += b"Content-Type: " + content_type.encode() + b"\r\n"
    return head + b"\r\n" + content


def form(parts, boundary=b"tarnwellboundary"):
    """(content type, body) of a form made of raw parts."""
    body = b""
    for p in parts:
        body += b"--" + boundary + b"\r\n" + p + b"\r\n"
    body += b"--" + boundary + b"--\r\n"
    return "multipart/form-data; boundary=" + boundary.decode(), body


def file_form(filename, content, field="file"):
    """A form with one file; filename is quoted as given (bytes or str)."""
    if isinstance(filename, str):
        filename = filename.encode()
    return form([part(b'form-data; name="' + field.encode() + b'"; filename="' + filename + b'"', content)])


def snapshot(root, skip=()):
    """{relative path: (kind, size or link target)} of everything under root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if rel in skip:
                continue
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = ("dir", None)
            else:
                out[rel] = ("file", os.path.getsize(path))
    return out


SERVER_OWN_FILES = ("stderr.log", "server/tarnwell.db", "server/tarnwell.db-journal",
                    "server/tarnwell.db-wal", "server/tarnwell.db-shm")


def query(db_path, statement, *args, raw=False):
    db = sqlite3.connect(db_path)
    if raw:
        db.text_factory = bytes
    try:
        rows = db.execute(statement, args).fetchall()
        db.commit()
        return rows
    finally:
        db.close()


def clear_catalogue(server):
    """Empties the store's two tables and the results root of a running server."""
    db = sqlite3.connect(server.db_path)
    db.execute("DELETE FROM resources")
    db.execute("DELETE FROM simulations")
    db.commit()
    db.close()
    for name in os.listdir(server.results):
        path = os.path.join(server.results, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def wait_until(predicate, timeout=5.0, step=0.05):
    deadline = time.time() + timeout
    while True:
        if predicate():
            return True
        if time.time() >= deadline:
            return False
        time.sleep(step)


def multipart_files(directory):
    try:
        return [n for n in os.listdir(directory) if n.startswith("multipart-")]
    except FileNotFoundError:
        return []


class StreamedFile:
    """A large file produced block by block: every block differs, and the
    hash of what was produced is kept on the way."""

    BLOCK = (1 << 20) + 7  # not a power of two, so blocks straddle the server's reads

    def __init__(self, size, seed=b"tarnwell"):
        import hashlib
        self.size = size
        self.seed = seed
        self.sha = hashlib.sha256()
        self._hashlib = hashlib

    def blocks(self):
        sent, i = 0, 0
        while sent < self.size:
            unit = self._hashlib.sha256(self.seed + i.to_bytes(8, "big")).digest()
            block = (unit * (self.BLOCK // len(unit) + 1))[: min(self.BLOCK, self.size - sent)]
            self.sha.update(block)
            sent += len(block)
            i += 1
            yield block


def file_sha256(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def start_upload(conn, sid, filename, size, boundary=b"streamboundary"):
    """Sends the request head and the form up to the file content; returns the tail to send last."""
    head = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\""
            + filename.encode() + b"\"\r\nContent-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + boundary + b"--\r\n"
    conn.send(harness.build_request(
        "POST", f"/api/simulations/{sid}/upload", None,
        {"Content-Type": "multipart/form-data; boundary=" + boundary.decode(),
         "Content-Length": str(len(head) + size + len(tail))}))
    conn.send(head)
    return tail
