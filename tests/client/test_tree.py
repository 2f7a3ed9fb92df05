"""Whole result trees: a nested save and pull round trip against the real
server, --skip-existing, four files in flight at once, and what the client
says of a server that predates a route or stops answering."""

import hashlib
import http.server
import json
import os
import re
import socket
import threading
import time
import unittest

from client_fixtures import ClientTestCase, config, harness, run_cli, child_env, tarnwell, write

MiB = 1 << 20


def tree_of(folder):
    """{relative path: sha256} of every file below `folder`."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder).replace(os.sep, "/")] = hashlib.sha256(f.read()).hexdigest()
    return found


class StandIn:
    """A small HTTP server in a thread on a free port, answering with
    `handler(request) -> (status, content type, body)`; it counts the
    requests that are in progress at once."""

    def __init__(self, handler):
        outer = self
        self.lock = threading.Lock()
        self.in_flight = self.most_in_flight = 0
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                with outer.lock:
                    outer.in_flight += 1
                    outer.most_in_flight = max(outer.most_in_flight, outer.in_flight)
                    outer.paths.append((self.command, self.path))
                try:
                    length = int(self.headers.get("Content-Length") or 0)
                    self.rfile.read(length)
                    status, kind, body = handler(self)
                finally:
                    # Counted out before the answer goes: once the client has
                    # it, it may start the next request before this thread
                    # runs again, and that is not one more at once.
                    with outer.lock:
                        outer.in_flight -= 1
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = answer

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TreeTest(ClientTestCase):
    def make_tree(self, root, depth=3):
        """Files at every level down to `depth` folders, odd names and sizes."""
        files = {}
        folder = ""
        for level in range(depth + 1):
            for name, size in (("data.bin", 100_000 + level), ("naïve ü – 結果.txt", level), ("empty", 0)):
                relative = f"{folder}{name}"
                files[relative] = os.urandom(size)
                write(os.path.join(root, *relative.split("/")), files[relative])
            folder += f"level {level + 1}/"
            os.makedirs(os.path.join(root, *folder.split("/")), exist_ok=True)
        return files

    def test_save_and_pull_round_trip_a_three_level_tree(self):
        self.require_route("PUT", "/api/catalogue/999999999/files/probe")
        source = self.path("out")
        os.mkdir(source)
        files = self.make_tree(source)
        sim = self.client.create(config())
        stored = self.client.save(sim.id, source)
        self.assertEqual(sorted(stored), sorted(files))
        # Top-level files are resources; deeper ones are files of the run only.
        self.assertEqual(sorted(self.client.get(sim.id).resources), sorted(n for n in files if "/" not in n))
        self.assertEqual(tree_of(self.simdir(sim.id)), tree_of(source))

        status, out, err = run_cli("pull", str(sim.id), self.path("back"))
        self.assertEqual(status, 0, err)
        self.assertEqual(out, f"unpacked {len(files)} files into {self.path('back')}\n")
        self.assertEqual(tree_of(self.path("back")), tree_of(source))

        # --skip-existing sends only what changed, at any depth.
        write(os.path.join(source, "level 1", "level 2", "data.bin"), b"changed")
        status, out, err = run_cli("push", write(self.path("cfg.json"), b"{}"), source, "--skip-existing")
        self.assertNotEqual(status, 0)  # a different configuration: checked by the server, not by us
        with open(self.path("cfg.json"), "wb") as f:
            f.write(self.client.get(sim.id).config.encode())
        status, out, err = run_cli("push", self.path("cfg.json"), source, "--skip-existing")
        self.assertEqual(status, 0, err)
        self.assertIn("uploaded level 1/level 2/data.bin\n", out)
        self.assertEqual(len(re.findall(r"(?m)^skipped ", out)), len(files) - 1, out)
        self.assertEqual(tree_of(self.simdir(sim.id)), tree_of(source))

    def test_skip_existing_leaves_files_of_the_same_name_and_size(self):
        source = self.path("flat")
        os.mkdir(source)
        for name in ("a.csv", "b.csv", "c.csv"):
            write(os.path.join(source, name), name.encode() * 10)
        cfg = write(self.path("cfg.json"), config().encode())
        self.assertEqual(run_cli("push", cfg, source)[0], 0)
        write(os.path.join(source, "b.csv"), b"longer than it was before")
        status, out, err = run_cli("push", cfg, source, "--skip-existing")
        self.assertEqual(status, 0, err)
        self.assertEqual(sorted(l for l in out.splitlines() if l.startswith(("uploaded", "skipped"))),
                         ["skipped a.csv (already there)", "skipped c.csv (already there)", "uploaded b.csv"])

    def test_four_files_are_in_flight_at_once(self):
        def slow_upload(request):
            time.sleep(0.2)
            return 200, "application/json", json.dumps({"filename": "x", "name": "x"}).encode()

        stand_in = StandIn(slow_upload)
        self.addCleanup(stand_in.close)
        source = self.path("many")
        os.makedirs(os.path.join(source, "deep"))
        for i in range(12):
            write(os.path.join(source, f"{i:02}.bin" if i % 2 else f"deep/{i:02}.bin"), b"x" * i)
        started = time.monotonic()
        stored = tarnwell.Client(stand_in.url).save(7, source)
        self.assertEqual(len(stored), 12)
        self.assertEqual(stand_in.most_in_flight, 4)
        self.assertLess(time.monotonic() - started, 12 * 0.2)

    def test_a_server_without_a_route_is_named_as_too_old(self):
        front_end = StandIn(lambda _request: (200, "text/html; charset=utf-8", b"<!doctype html><title>app"))
        self.addCleanup(front_end.close)
        old = tarnwell.Client(front_end.url)
        cases = [
            (old.records, "/api/catalogue/records"),
            (lambda: old.create({"search": {"spiral": {}}}, name="x"), "/api/catalogue/create"),
            (lambda: old.set_tags(3, ["a"]), "/api/catalogue/ID/tags"),
            (lambda: old.files(3), "/api/catalogue/ID/files"),
        ]
        for call, route in cases:
            with self.subTest(route), self.assertRaises(tarnwell.RouteMissingError) as caught:
                call()
            self.assertEqual(str(caught.exception), f"this server has no {route} route; upgrade it")
        status, _, err = run_cli("ls", "--tag", "x", env=child_env(TARNWELL_URL=front_end.url))
        self.assertEqual((status, err), (1, "tarnwell: this server has no /api/catalogue/records route; "
                                            "upgrade it\n"))

        # The real server of this tree answers a catalogue path it lacks with its plain 404.
        if not self.says_existed:
            with self.assertRaises(tarnwell.RouteMissingError) as caught:
                self.client.create(config(), name="named")
            self.assertEqual(str(caught.exception), "this server has no /api/catalogue/create route; upgrade it")


class TimeoutTest(unittest.TestCase):
    def test_a_silent_server_ends_the_call_after_the_read_timeout(self):
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        self.addCleanup(silent.close)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        client = tarnwell.Client(url)
        self.assertEqual((client.connect_timeout, client.read_timeout), (10, 300))
        started = time.monotonic()
        with self.assertRaises(tarnwell.TarnwellConnectionError) as caught:
            tarnwell.Client(url, read_timeout=0.5).list()
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(str(caught.exception), f"lost the connection to {url}: no answer within 0.5 s")
        status, _, err = run_cli("ls", "--read-timeout", "0.3", env=child_env(TARNWELL_URL=url))
        self.assertEqual((status, err), (1, f"tarnwell: lost the connection to {url}: no answer within 0.3 s\n"))


if __name__ == "__main__":
    harness.main()
