"""Shared pieces of the run operation tests: a server whose catalogue and
results root are emptied before each test, simulations made straight in the
store, archive downloads written to disk (sparsely, so archives of several
GiB of zeros take no room) and the four ZIP clients that must accept them."""

import hashlib
import os
import shutil
import sqlite3
import subprocess
import tempfile

import harness
from upload_fixtures import clear_catalogue, query

ZERO_PIECE = bytes(1 << 20)

# The command lines of the clients, each testing every entry's data and CRC
# (bsdtar lists: it reads every header, local and central).
ZIP_CLIENTS = {
    "unzip": ["unzip", "-tq"],
    "python zipfile": ["/usr/bin/python3", "-m", "zipfile", "-t"],
    "bsdtar": ["bsdtar", "-tf"],
    "7z": ["7z", "t"],
}


def run_zip_clients(path):
    """{client: output} of each client that refused the archive.

    The whole suite runs three times (plain and two sanitizer builds), and the
    server gives the same archive bytes each time; reading a 4 GiB archive
    through four clients takes most of a minute. When TARNWELL_ZIP_VERDICTS
    names a directory, an archive whose bytes all four already accepted in
    this run of the suite is taken as accepted again."""
    verdicts = os.environ.get("TARNWELL_ZIP_VERDICTS")
    known = os.path.join(verdicts, content_digest(path)) if verdicts else None
    if known and os.path.exists(known):
        return {}
    refused = {}
    for client, command in ZIP_CLIENTS.items():
        done = subprocess.run(command + [path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            refused[client] = done.stdout.decode("utf-8", "replace")[-2000:]
    if known and not refused:
        os.makedirs(verdicts, exist_ok=True)
        open(known, "w").close()
    return refused


def content_digest(path, block=1 << 16):
    """SHA-256 over a file's size and its blocks that are not all zeros, each
    with its offset: the same for the same bytes however the file's holes lie
    (a sparse download's holes fall where the pieces of zeros happened to
    arrive), and quick for an archive that is mostly holes. The clients'
    command lines are in it too, so a change to them is a new verdict."""
    digest = hashlib.sha256(repr(sorted(ZIP_CLIENTS.items())).encode())
    size = os.path.getsize(path)
    digest.update(size.to_bytes(8, "little"))
    zeros = bytes(block)
    with open(path, "rb") as f:
        offset = 0
        while offset < size:
            try:
                data = os.lseek(f.fileno(), offset, os.SEEK_DATA)
            except OSError:
                break  # only a hole is left
            end = os.lseek(f.fileno(), data, os.SEEK_HOLE)
            start = data // block * block
            f.seek(start)
            while start < end:
                piece = f.read(block)
                if not piece:
                    break
                if piece != zeros[:len(piece)]:
                    digest.update(start.to_bytes(8, "little") + piece)
                start += len(piece)
            offset = max(end, start)
    return digest.hexdigest()


class Download:
    def __init__(self, response, path, received, complete):
        self.response = response  # status and headers; the body is in the file
        self.path = path
        self.received = received
        self.complete = complete  # all Content-Length bytes arrived


def download(path, dest, before_body=None, timeout=120):
    """GET path into the file dest; runs before_body(conn) once the header is in.

    Zero pieces are skipped with a seek, so the file stays sparse. Stops at
    Content-Length or when the server closes the connection."""
    with harness.Connection(timeout=timeout) as conn:
        conn.send(harness.build_request("GET", path))
        head = conn._read_until(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        response = harness.Response(int(lines[0].split(b" ")[1]), "", headers, b"", head)
        length = int(response.header("Content-Length", "-1"))
        if before_body:
            before_body(conn)
        received = 0
        with open(dest, "wb") as out:
            pending = bytes(conn.buf)
            conn.buf.clear()
            while length < 0 or received < length:
                if not pending:
                    try:
                        pending = conn.sock.recv(1 << 20)
                    except ConnectionResetError:
                        break
                    if not pending:
                        break
                if pending == ZERO_PIECE[:len(pending)]:
                    out.seek(len(pending), os.SEEK_CUR)
                else:
                    out.write(pending)
                received += len(pending)
                pending = b""
            out.truncate()
        return Download(response, dest, received, received == length)


def sparse_file(path, size, tail=b""):
    """A file of size bytes whose data is zeros (a hole) but for tail at its end."""
    with open(path, "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)


def same_times(directory, when=1700000000):
    """Gives a tree's files and folders one fixed modification time, so the
    archive made of it has the same bytes in every run of the suite and the
    ZIP clients' verdict on it can be kept (see run_zip_clients)."""
    for parent, folders, files in os.walk(directory):
        for name in folders + files:
            os.utime(os.path.join(parent, name), (when, when), follow_symlinks=False)
    os.utime(directory, (when, when))


class CatalogueTestCase(harness.ApiAnswers, harness.ServerTestCase):
    server_env = {"TZ": "UTC"}

    def setUp(self):
        clear_catalogue(self.server)
        self.scratch = tempfile.mkdtemp(prefix="tarnwell-catalogue-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def sql(self, statement, *args):
        return query(self.server.db_path, statement, *args)

    def simulation(self, name, files=None):
        """A row of that name and its directory holding files (name -> bytes); returns the id."""
        db = sqlite3.connect(self.server.db_path)
        sid = db.execute("INSERT INTO simulations(name) VALUES(?)", (name,)).lastrowid
        db.commit()
        db.close()
        if files is not None:
            self.fill(name, files)
        return sid

    def fill(self, name, files):
        d = os.path.join(self.server.results, name)
        os.makedirs(d, exist_ok=True)
        for fname, content in files.items():
            with open(os.path.join(d, fname), "wb") as f:
                f.write(content)
        return d

    def dir_of(self, name):
        return os.path.join(self.server.results, name)

