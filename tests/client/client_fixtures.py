"""What the client tests share: the real server in a temporary tree (the
end-to-end harness), the package imported from clients/python, and the
command line run as a child process from that folder."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from upload_fixtures import file_sha256  # noqa: E402,F401

CLIENT_DIR = os.path.join(harness.SOURCE_DIR, "clients", "python")
sys.path.insert(0, CLIENT_DIR)

import tarnwell  # noqa: E402

URL = f"http://127.0.0.1:{harness.PORT}"


def child_env(**extra):
    env = dict(os.environ, TARNWELL_URL=URL, PYTHONDONTWRITEBYTECODE="1")
    env.update(extra)
    return env


def run_cli(*args, stdin=None, env=None, cwd=CLIENT_DIR, command=None):
    """`python3 -m tarnwell ARGS` (or `command ARGS`): (exit status, stdout, stderr) as text."""
    argv = (command or [sys.executable, "-m", "tarnwell"]) + [os.fsdecode(a) for a in args]
    done = subprocess.run(argv, cwd=cwd, env=env or child_env(), input=stdin, capture_output=True,
                          text=True, timeout=600)
    return done.returncode, done.stdout, done.stderr


def make_avi(path):
    subprocess.run(["/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=duration=1:size=160x120:rate=10", path], check=True)


def write(path, content):
    with open(path, "wb") as f:
        f.write(content)
    return path


def config(**extra):
    """A configuration that passes the server's pattern test, unique per call."""
    return json.dumps({"search": {"spiral": {"step": 1.5}}, "seed": os.urandom(6).hex(), **extra})


def has_route(method, path, body=b"{}"):
    """Whether the running server has the catalogue route: a path it doesn't
    know falls to the plain 404 "Not found" (an unknown run's 404 says
    "Simulation not found"). Only a 404's body is read, so an event stream
    answers the question too."""
    conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=30)
    try:
        conn.request(method, path, body, {"Content-Type": "application/json"})
        answer = conn.getresponse()
        return not (answer.status == 404 and answer.read() == b"Not found\n")
    finally:
        conn.close()


class ClientTestCase(unittest.TestCase):
    """One real server for the class, a scratch directory per test."""

    @classmethod
    def setUpClass(cls):
        cls.server = harness.Server()
        cls.server.start()
        cls.client = tarnwell.Client(URL)
        # A server without the creation route can't say whether a run existed.
        cls.says_existed = has_route("POST", "/api/catalogue/create")

    def said(self, word):
        """How push names a run it found ("existing") or made ("new")."""
        return f"{word} run" if self.says_existed else "run"

    def require_route(self, method, path, body=b"{}"):
        if not has_route(method, path, body):
            self.skipTest(f"the server answers 404 for {method} {path}: it has no such route yet")

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tarnwell-client-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def simdir(self, sim_id):
        return os.path.join(self.server.results, self.client.get(sim_id).name)

    def api_lines(self, fragment):
        """API log lines (without their time) that hold `fragment`."""
        return [m for m in self.server.log_messages() if fragment in m]
