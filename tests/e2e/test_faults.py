"""The server under faults: killed outright in the middle of changes, out of
disk space during an upload, and stuck or dying transcoder runs."""

import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import tempfile
import threading
import time
import unittest

import harness
from fault_env import FakeFfmpeg, in_server_view, tmpfs_unavailable, tmpfs_wrapper
from load_server import LaunchedServer

FAST_ENOUGH = 1.0


def call(method, path, body=None, headers=None, timeout=10):
    """One request on a fresh connection that gives up after `timeout` seconds."""
    with harness.Connection(timeout=timeout) as conn:
        return conn.request(method, path, body, headers)


def config_text(tag):
    return json.dumps({"search": {"spiral": {"turns": 3}}, "tag": tag})


def create(config):
    return call("POST", "/api/simulations/create", config)


def created(tag):
    """Creates a simulation of a fresh configuration; its {"id","name"}."""
    r = create(config_text(tag))
    assert r.status == 200, r
    return json.loads(r.body)


def upload(sim_id, filename, content, timeout=30):
    ctype, body = harness.multipart([("file", filename, content)])
    return call("POST", f"/api/simulations/{sim_id}/upload", body, {"Content-Type": ctype}, timeout)


def rename(sim_id, name):
    return call("PUT", f"/api/simulations/{sim_id}/rename", json.dumps({"name": name}))


def catalogue():
    r = harness.request("GET", "/api/simulations")
    assert r.status == 200, r
    return {s["id"]: s for s in json.loads(r.body)}


def details(sim_id):
    r = harness.request("GET", f"/api/simulations/{sim_id}")
    assert r.status == 200, r
    return json.loads(r.body)


def integrity(db_path):
    with sqlite3.connect(db_path) as conn:
        return conn.execute("PRAGMA integrity_check").fetchall()


def copy_db(server, into):
    """The database file and any journal beside it, as the killed process left them."""
    for suffix in ("", "-journal", "-wal", "-shm"):
        src = server.db_path + suffix
        if os.path.exists(src):
            shutil.copy2(src, os.path.join(into, "tarnwell.db" + suffix))
    return os.path.join(into, "tarnwell.db")


def plain_files(directory):
    return sorted(e.name for e in os.scandir(directory) if not e.is_dir(follow_symlinks=False))


class Burst:
    """Threads issuing creations, uploads and renames until the server dies.

    Each outcome is recorded as (kind, args, status or None, body): None means
    the request got no answer (sent before the kill, or refused after it).
    """

    def __init__(self, sim_ids, creators=3, uploaders=4, renamers=3):
        self.sim_ids = sim_ids
        self.outcomes = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = []
        for i in range(creators):
            self.threads.append(threading.Thread(target=self._creator, args=(i,)))
        for i in range(uploaders):
            self.threads.append(threading.Thread(target=self._uploader, args=(i,)))
        # Each simulation is renamed by one thread only, so the order of its
        # renames is the order of that thread's answers.
        for i in range(renamers):
            mine = sim_ids[i::renamers]
            if mine:
                self.threads.append(threading.Thread(target=self._renamer, args=(i, mine)))

    def _record(self, kind, args, call):
        try:
            r = call()
            outcome = (kind, args, r.status, r.body)
        except (OSError, EOFError, ValueError, IndexError):
            outcome = (kind, args, None, b"")
        with self.lock:
            self.outcomes.append(outcome)
        return outcome[2] is not None

    def _creator(self, t):
        n = 0
        while not self.stop.is_set():
            config = config_text(f"burst-{t}-{n}")
            if not self._record("create", (config,), lambda: create(config)):
                return
            n += 1

    def _uploader(self, t):
        rng = random.Random(t)
        n = 0
        while not self.stop.is_set():
            sim_id = rng.choice(self.sim_ids)
            name = f"up_{t}_{n}.txt"
            content = (f"{name} " * rng.randint(1, 4000)).encode()
            if not self._record("upload", (sim_id, name, content), lambda: upload(sim_id, name, content)):
                return
            n += 1

    def _renamer(self, t, mine):
        n = 0
        while not self.stop.is_set():
            sim_id = mine[n % len(mine)]
            name = f"renamed_{t}_{n}"
            if not self._record("rename", (sim_id, name), lambda: rename(sim_id, name)):
                return
            n += 1

    def start(self):
        for th in self.threads:
            th.start()

    def join(self):
        self.stop.set()
        for th in self.threads:
            th.join(timeout=30)
        return [th for th in self.threads if th.is_alive()]

    def answered(self, kind):
        return [o for o in self.outcomes if o[0] == kind and o[2] == 200]


class KillDuringChangesTest(unittest.TestCase):
    SIMS = 12

    def test_kill_9_during_creations_and_uploads(self):
        self.kill_mid_burst(renamers=0)

    def test_kill_9_during_creations_uploads_and_renames(self):
        # A rename moves the directory and then updates the row: a kill in
        # between must not leave them apart once the next start has run.
        self.kill_mid_burst(renamers=6)

    def kill_mid_burst(self, renamers):
        server = LaunchedServer()
        try:
            server.start()
            seeds = {}
            for i in range(self.SIMS):
                made = created(f"seed-{i}")
                seeds[made["id"]] = made["name"]
            burst = Burst(list(seeds), renamers=renamers)
            kinds = ("create", "upload", "rename") if renamers else ("create", "upload")
            burst.start()
            time.sleep(random.uniform(1.0, 2.5))
            # The kill must land in a burst that has done every kind of change:
            # on a loaded machine the store's writers can starve one kind (the
            # busy handler is no queue) for longer than the random pause.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not all(burst.answered(k) for k in kinds):
                time.sleep(0.05)
            server.kill9()
            stuck = burst.join()
            self.assertEqual(stuck, [], "client threads did not end after the kill")
            server.stop()
            counts = {k: len(burst.answered(k)) for k in kinds}
            print(f"answered 200 before the kill: {counts}; unanswered: "
                  f"{sum(1 for o in burst.outcomes if o[2] is None)}")
            for kind in kinds:
                self.assertGreater(counts[kind], 0, f"the burst made no {kind} before the kill")

            with tempfile.TemporaryDirectory() as snap:
                self.assertEqual(integrity(copy_db(server, snap)), [("ok",)])

            server.start()
            self.check_after_restart(server, burst, seeds)
            server.stop()
            self.assertEqual(integrity(server.db_path), [("ok",)])
        finally:
            server.cleanup()

    def check_after_restart(self, server, burst, seeds):
        """Every way in which the catalogue and the results root disagree, listed together."""
        rows = catalogue()
        by_name = {s["name"]: s for s in rows.values()}
        problems = []

        def has_dir(name):
            return os.path.isdir(os.path.join(server.results, name))

        for _, (config,), _, body in burst.answered("create"):
            made = json.loads(body)
            row = rows.get(made["id"])
            if row is None or row["config"] != config:
                problems.append(f"created {made} answered 200 but its row is {row}")
            elif not has_dir(row["name"]):
                problems.append(f"created {made} answered 200 but has no directory")

        for entry in os.scandir(server.results):
            if entry.is_dir(follow_symlinks=False) and entry.name not in by_name:
                problems.append(f"directory {entry.name} belongs to no simulation")

        # A renamed simulation bears the name of its last answered rename, or
        # of one sent after it that got no answer, and its directory has that
        # name: a row and a directory that went different ways is a fault.
        allowed = {sim_id: {name} for sim_id, name in seeds.items()}
        for kind, args, status, _ in burst.outcomes:
            if kind == "rename" and status == 200:
                allowed[args[0]] = {args[1]}
            elif kind == "rename" and status is None:
                allowed[args[0]].add(args[1])
        for sim_id, names in allowed.items():
            row = rows.get(sim_id)
            if row is None:
                problems.append(f"simulation {sim_id} is gone")
                continue
            if row["name"] not in names:
                problems.append(f"simulation {sim_id} is named {row['name']!r}, expected one of {sorted(names)}")
            if not has_dir(row["name"]):
                strays = sorted(n for n in names if n != row["name"] and has_dir(n))
                problems.append(f"simulation {sim_id} is named {row['name']!r} but has no such directory"
                                + (f"; its directory is {strays} (made a simulation of its own: "
                                   f"{[by_name[n]['id'] for n in strays if n in by_name]})" if strays else ""))

        # Upload names are never reused, so an answered upload's content is final.
        for _, (sim_id, name, content), _, _ in burst.answered("upload"):
            if not has_dir(rows[sim_id]["name"]):
                continue  # reported above: the whole directory went astray
            path = os.path.join(server.results, rows[sim_id]["name"], name)
            try:
                with open(path, "rb") as f:
                    if f.read() != content:
                        problems.append(f"upload {path} answered 200 but its content differs")
            except OSError as e:
                problems.append(f"upload {path} answered 200 but is not there: {e}")

        # The pass rebuilt each directory's resources from what it holds.
        for sim_id, row in rows.items():
            if has_dir(row["name"]):
                listed = sorted(details(sim_id)["resources"] or [])
                present = plain_files(os.path.join(server.results, row["name"]))
                if listed != present:
                    problems.append(f"simulation {sim_id} lists {listed} but its directory holds {present}")

        if problems:
            self.fail(f"{len(problems)} disagreements after the restart:\n" + "\n".join(problems))


class DiskFullTest(unittest.TestCase):
    """A tmpfs of 8 MiB under the results root or the temporary directory."""

    def setUp(self):
        reason = tmpfs_unavailable()
        if reason:
            self.skipTest(reason)
        self.tmpdir = tempfile.mkdtemp(prefix="tarnwell-tmpdir-")

    def tearDown(self):
        shutil.rmtree(self.tmpdir, ignore_errors=True)

    def leftover_temp_files(self, server):
        return [n for n in os.listdir(in_server_view(server, self.tmpdir)) if n.startswith("multipart-")]

    def server_with_full(self, directory_of):
        """A server whose results root or temporary directory (as
        `directory_of` picks it from the server) is the small tmpfs."""
        server = LaunchedServer(env={"TMPDIR": self.tmpdir})
        server.wrapper = tmpfs_wrapper(directory_of(server), "8m")
        return server

    def test_results_root_fills_up(self):
        with self.server_with_full(lambda server: server.results) as server:
            made = created("disk-full")
            simdir = in_server_view(server, os.path.join(server.results, made["name"]))
            self.assertEqual(upload(made["id"], "big.bin", b"earlier content\n").status, 200)
            # Twice and eight times the room there is: the write fails part-way.
            for size in (16 << 20, 64 << 20):
                with self.subTest(size=size):
                    status, text = send_large_upload(made["id"], "big.bin", size)
                    self.assertEqual(status, 500, text)
                    self.assertEqual(text, f"Error saving file: write ../results/{made['name']}/big.bin: "
                                           "no space left on device\n")
                    # The earlier file is whole and nothing else was left.
                    self.assertEqual(os.listdir(simdir), ["big.bin"])
                    r = harness.request("GET", f"/results/{made['name']}/big.bin")
                    self.assertEqual((r.status, r.body), (200, b"earlier content\n"))
                    self.assertEqual(self.leftover_temp_files(server), [])

            # Still serving, and the space is free again.
            self.assertEqual(harness.request("GET", "/api/simulations").status, 200)
            r = upload(made["id"], "big.bin", b"small now\n")
            self.assertEqual(r.status, 200, r)
            self.assertEqual(json.loads(r.body), {"filename": "big.bin", "status": "success"})
            r = harness.request("GET", f"/results/{made['name']}/big.bin")
            self.assertEqual((r.status, r.body), (200, b"small now\n"))
            self.assertEqual(details(made["id"])["resources"], ["big.bin"])
            self.assertIsNone(server.proc.poll())

    def test_temporary_directory_fills_up(self):
        with self.server_with_full(lambda server: self.tmpdir) as server:
            made = created("tmp-full")
            # The upload's file goes straight into its directory: the full
            # temporary directory doesn't matter to it.
            status, text = send_large_upload(made["id"], "huge.bin", 100 << 20)
            self.assertEqual((status, text), (200, '{"filename":"huge.bin","status":"success"}\n'))
            self.assertEqual(os.path.getsize(os.path.join(server.results, made["name"], "huge.bin")), 100 << 20)
            # Other file parts stay in memory up to the 32 MiB allowance; one
            # byte more goes to the temporary directory, which has no room.
            for size, spills in ((32 << 20, False), ((32 << 20) + 1, True)):
                with self.subTest(size=size):
                    other = b"x" * size
                    ctype, body = harness.multipart([("file", "small.txt", b"small"), ("other", "big.bin", other)])
                    r = call("POST", f"/api/simulations/{made['id']}/upload", body, {"Content-Type": ctype}, 60)
                    if spills:
                        self.assertEqual(r.status, 400, r)
                        self.assertTrue(r.text.startswith("Error parsing form: write "), r.text)
                        self.assertTrue(r.text.endswith(": no space left on device\n"), r.text)
                    else:
                        self.assertEqual((r.status, r.text), (200, '{"filename":"small.txt","status":"success"}\n'))
                    self.assertEqual(self.leftover_temp_files(server), [])
            self.assertEqual(sorted(details(made["id"])["resources"]), ["huge.bin", "small.txt"])
            self.assertEqual(sorted(os.listdir(os.path.join(server.results, made["name"]))), ["huge.bin", "small.txt"])
            self.assertIsNone(server.proc.poll())


def send_large_upload(sim_id, filename, size):
    """Streams a multipart upload of `size` bytes, reading the answer while
    sending: the server may answer and close before the body is all out."""
    boundary = "tarnwellbigboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{filename}\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    request = harness.build_request(
        "POST", f"/api/simulations/{sim_id}/upload", None,
        {"Content-Type": f"multipart/form-data; boundary={boundary}",
         "Content-Length": str(len(head) + size + len(tail))})
    sock = socket.create_connection(("127.0.0.1", harness.PORT), timeout=120)
    received = bytearray()

    def read_answer():
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return
                received.extend(chunk)
        except OSError:
            return

    reader = threading.Thread(target=read_answer)
    reader.start()
    try:
        sock.sendall(request + head)
        block = b"x" * (1 << 20)
        left = size
        while left > 0:
            sock.sendall(block[:min(left, len(block))])
            left -= min(left, len(block))
        sock.sendall(tail)
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the server answered early and closed
    reader.join(timeout=120)
    sock.close()
    head_bytes, _, body = bytes(received).partition(b"\r\n\r\n")
    status = int(head_bytes.split(b" ", 2)[1]) if head_bytes else None
    for line in head_bytes.split(b"\r\n")[1:]:
        if line.lower().startswith(b"content-length:"):
            body = body[:int(line.split(b":", 1)[1])]
    return status, body.decode(errors="replace")


class TranscoderFaultTest(unittest.TestCase):
    """A fake ffmpeg that hangs, fails slowly or dies of a signal."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="tarnwell-ffmpeg-")
        cls.fake = FakeFfmpeg(os.path.join(cls.root, "bin"))
        cls.server = LaunchedServer(env=cls.fake.env())
        cls.server.start()
        cls.ids = []

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
        shutil.rmtree(cls.root, ignore_errors=True)

    def new_simulation(self):
        made = created(f"transcode-{len(self.ids)}-{time.time()}")
        self.ids.append(made["id"])
        return made

    def wait_for_run(self, encoder, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline:
            pid = self.fake.pid(encoder)
            if pid is not None:
                return pid
            time.sleep(0.02)
        self.fail(f"no {encoder} run started; runs: {self.fake.runs()}; log: {self.server.log()}")

    def assert_others_served(self, busy_sim):
        """While the upload waits for its run, other work goes on."""
        other = self.new_simulation()
        checks = [
            lambda: call("GET", "/api/simulations", timeout=5),
            lambda: call("GET", f"/api/simulations/{busy_sim['id']}", timeout=5),
            lambda: call("GET", "/results/", timeout=5),
            lambda: upload(other["id"], "notes.txt", b"meanwhile\n", timeout=5),
        ]
        for check in checks:
            start = time.perf_counter()
            r = check()
            self.assertEqual(r.status, 200, r)
            self.assertLess(time.perf_counter() - start, FAST_ENOUGH)

    def test_stuck_and_dying_runs(self):
        # (first run, second run, what the test does to each run, stored name)
        cases = [
            ("hang", "hang", (signal.SIGKILL, signal.SIGTERM), "clip.avi"),
            ("slowfail", "hang", (None, signal.SIGKILL), "clip.avi"),
            ("hang", "slowfail", (signal.SIGTERM, None), "clip.avi"),
            ("selfkill", "selfkill", (None, None), "clip.avi"),
            ("selfkill", "ok", (None, None), "clip.mp4"),
            ("hang", "ok", (signal.SIGKILL, None), "clip.mp4"),
        ]
        for gpu, cpu, signals, stored in cases:
            with self.subTest(gpu=gpu, cpu=cpu):
                self.fake.set_modes(gpu, cpu)
                sim = self.new_simulation()
                answer = {}
                uploader = threading.Thread(target=lambda: answer.update(
                    r=upload(sim["id"], "clip.avi", b"RIFF fake avi", timeout=60)))
                uploader.start()
                try:
                    for encoder, sig in zip(("h264_nvenc", "libx264"), signals):
                        pid = self.wait_for_run(encoder)
                        if sig is not None:
                            self.assert_others_served(sim)
                            self.assertTrue(uploader.is_alive(), "answered before the run ended")
                            os.kill(pid, sig)
                finally:
                    uploader.join(timeout=20)
                    self.fake.kill_leftovers()
                    uploader.join(timeout=20)
                self.assertFalse(uploader.is_alive())
                r = answer["r"]
                self.assertEqual(r.status, 200, r)
                self.assertEqual(json.loads(r.body), {"filename": stored, "status": "success"})
                self.assertEqual(self.fake.runs(), ["h264_nvenc", "libx264"])
                self.assertEqual(details(sim["id"])["resources"], [stored])
                sim_dir = os.path.join(self.server.results, sim["name"])
                self.assertEqual(plain_files(sim_dir), [stored])
        self.assertIsNone(self.server.proc.poll())


if __name__ == "__main__":
    harness.main()
