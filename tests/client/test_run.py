"""The run context and the run records through the library and the command
line, against the real server: the three endings read back, a million
points from a tight loop, a server restarted mid-run, concurrent creation,
a run deleted while it is open, tags, notes, status and CSV metrics."""

import contextlib
import io
import json
import os
import subprocess
import sys
import threading
import time
import unittest

from client_fixtures import CLIENT_DIR, URL, ClientTestCase, child_env, config, harness, run_cli, tarnwell, write

COMMIT = "0123456789abcdef0123456789abcdef01234567"


class RecordsTestCase(ClientTestCase):
    def setUp(self):
        super().setUp()
        self.require_route("POST", "/api/catalogue/create")
        self.require_route("GET", "/api/catalogue/records", body=None)

    def status_of(self, sim_id):
        return self.client.records().get(sim_id, {}).get("status") or {}

    def run_script(self, body, cwd=None):
        """Runs a Python script using the installed package; (status, stdout, stderr)."""
        script = write(self.path("script.py"), ("import tarnwell\n" + body).encode())
        done = subprocess.run([sys.executable, script], cwd=cwd or self.scratch, capture_output=True, text=True,
                              env=child_env(PYTHONPATH=CLIENT_DIR), timeout=300)
        return done.returncode, done.stdout, done.stderr

    def fake_repository(self):
        """A folder whose .git names a commit, read without git."""
        repo = self.path("repo")
        os.makedirs(os.path.join(repo, ".git", "refs", "heads"))
        write(os.path.join(repo, ".git", "HEAD"), b"ref: refs/heads/main\n")
        write(os.path.join(repo, ".git", "refs", "heads", "main"), COMMIT.encode() + b"\n")
        os.mkdir(os.path.join(repo, "sub"))
        return os.path.join(repo, "sub")


class RunContextTest(RecordsTestCase):
    def test_three_endings_are_recorded(self):
        cases = [
            ("finished", "run.times(search=12.5, total=80.0)\n", 0, ""),
            ("failed", "raise RuntimeError('diverged at step 3')\n", 1, "RuntimeError: diverged at step 3"),
            ("interrupted", "import os, signal\n        os.kill(os.getpid(), signal.SIGINT)\n        "
                            "import time; time.sleep(5)\n", 1, "interrupted (KeyboardInterrupt)"),
        ]
        cwd = self.fake_repository()
        for state, inside, code, message in cases:
            with self.subTest(state):
                cfg = json.loads(config(ending=state))
                status, out, err = self.run_script(
                    f"with tarnwell.run({cfg!r}, name='ending {state}', tags=['sweep-3']) as run:\n"
                    f"    print(run.id, flush=True)\n"
                    f"    for step in range(3):\n"
                    f"        run.log(step, coverage=step / 4)\n"
                    f"    if True:\n"
                    f"        {inside}", cwd=cwd)
                self.assertEqual(status == 0, code == 0, err)
                if state == "failed":
                    self.assertIn("RuntimeError: diverged at step 3", err)  # re-raised, with its traceback
                sim_id = int(out.split()[0])
                record = self.client.records()[sim_id]
                got = record["status"]
                self.assertEqual(got["state"], state)
                self.assertEqual(got.get("message") or "", message)
                self.assertEqual(got["commit"], COMMIT)
                self.assertIn("script.py", got["command"])
                self.assertRegex(got["started_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")
                self.assertGreaterEqual(got["ended_at"], got["started_at"])
                self.assertTrue(got["host"])
                self.assertEqual(record["tags"], ["sweep-3"])
                self.assertEqual(self.client.get(sim_id).name, f"ending {state}")
                self.assertEqual({m["key"]: m["count"] for m in self.client.metrics(sim_id)}, {"coverage": 3})
        sim = self.client.get("ending finished")
        self.assertEqual((sim.search_time, sim.total_time), (12.5, 80.0))

    def test_a_million_points_cost_the_loop_little_and_all_arrive(self):
        def empty(step, **values):
            pass

        points = 1_000_000
        pieces = 10  # timed apart, so a moment of load on the host counts once
        per_piece = points // pieces

        def fastest_piece(call):
            times = []
            for piece in range(pieces):
                started = time.perf_counter()
                for step in range(piece * per_piece, (piece + 1) * per_piece):
                    call(step)
                times.append(time.perf_counter() - started)
            return min(times)

        # A slow build of the server (the sanitizers') takes longer than the
        # default 30 s to store them all once the loop ends.
        with tarnwell.run(json.loads(config()), url=URL, flush_seconds=600) as run:
            empty_loop = fastest_piece(lambda step: empty(step, coverage=0.5))
            logging_loop = fastest_piece(lambda step: run.log(step, coverage=step * 1e-6))
        per_call = logging_loop / per_piece * 1e6
        print(f"run.log: {per_call:.2f} us a call, {logging_loop / empty_loop:.1f}x a call of an empty "
              f"function (the fastest of {pieces} pieces each)", file=sys.stderr)
        # A buffer append stays within a small multiple of a bare Python call
        # (about 20x here, the sender thread's share of the interpreter
        # included); a call that waited on the network would be hundreds.
        self.assertLess(logging_loop, 50 * empty_loop)
        summary = {m["key"]: m for m in self.client.metrics(run.id)}
        self.assertEqual(summary["coverage"]["count"], points)
        self.assertEqual(summary["coverage"]["last_step"], points - 1)
        self.assertEqual(self.status_of(run.id)["state"], "finished")

    def test_a_server_restarted_mid_run_loses_nothing(self):
        points = 60_000
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), tarnwell.run(json.loads(config()), url=URL,
                                                              flush_seconds=600) as run:
            for step in range(points):
                run.log(step, loss=1.0 / (step + 1), found=step % 7)
                if step == points // 3:
                    self.server.stop()
                if step == 2 * points // 3:
                    time.sleep(1.5)  # batches fail and wait while the server is down
                    self.server.start()
                if step % 1000 == 0:
                    time.sleep(0.05)
        self.assertEqual(stderr.getvalue(), "")
        counts = {m["key"]: m["count"] for m in self.client.metrics(run.id)}
        self.assertEqual(counts, {"found": points, "loss": points})
        self.assertEqual(self.status_of(run.id)["state"], "finished")

    def test_points_over_the_buffer_are_dropped_and_said_so(self):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            with tarnwell.run(json.loads(config()), url=URL, buffer_points=1000, flush_seconds=2) as run:
                self.server.stop()
                try:
                    for step in range(5000):
                        run.log(step, x=step)
                finally:
                    self.server.start()
                    time.sleep(0.2)
        self.assertRegex(stderr.getvalue(), rf"^tarnwell: run {run.id}: \d+ logged points were dropped "
                                            r"\(4000 over the buffer of 1000")

    def test_a_run_deleted_while_open_ends_failed_and_says_so_once(self):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), tarnwell.run(json.loads(config()), url=URL) as run:
            run.log(0, x=1)
            time.sleep(1.5)
            self.client.delete(run.id)
            for step in range(1, 30_000):
                run.log(step, x=step)
            time.sleep(1.5)
        self.assertEqual(run.state, "failed")
        lines = stderr.getvalue().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(f"run {run.id} was deleted while it ran", lines[0])

    def test_log_refuses_what_is_not_a_finite_number_at_the_call(self):
        with tarnwell.run(json.loads(config()), url=URL) as run:
            for step, values in ((-1, {"x": 1}), (1.5, {"x": 1}), (True, {"x": 1}), (2, {"x": float("nan")}),
                                 (2, {"x": float("inf")}), (2, {"x": "3"}), (2, {"x": None})):
                with self.subTest(step=step, values=values), self.assertRaises(ValueError):
                    run.log(step, **values)
            run.log(3, x=2)
        self.assertEqual([m["count"] for m in self.client.metrics(run.id)], [1])


class CreateTest(RecordsTestCase):
    def test_concurrent_creation_answers_existed_exactly(self):
        text = config()
        answers = []
        barrier = threading.Barrier(8)

        def create():
            barrier.wait()
            answers.append(tarnwell.Client(URL).create(text))

        threads = [threading.Thread(target=create) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len({a.id for a in answers}), 1)
        self.assertEqual(sorted(a.existed for a in answers), [False] + [True] * 7)

    def test_name_and_new(self):
        text = config()
        first = self.client.create(text, name="named at birth")
        self.assertEqual((first.name, first.existed), ("named at birth", False))
        again = self.client.create(text, name="another name")
        self.assertEqual((again.id, again.name, again.existed), (first.id, "named at birth", True))
        fresh = self.client.create(text, new=True)
        self.assertNotEqual(fresh.id, first.id)
        self.assertFalse(fresh.existed)
        with self.assertRaises(tarnwell.TarnwellError) as caught:
            self.client.create(config(), name="named at birth")
        self.assertEqual(caught.exception.status, 409)


class RecordCommandsTest(RecordsTestCase):
    def test_tag_note_status_log_and_ls_filters(self):
        sim = self.client.create(config(), name="recorded")
        other = self.client.create(config())
        steps = [
            (["tag", "recorded", "baseline", "wind-3"], "baseline wind-3\n"),
            (["tag", "recorded", "--remove", "wind-3"], "baseline\n"),
            (["tag", "recorded"], "baseline\n"),
            (["note", "recorded", "first try: wind from the west"], f"run {sim.id}: note of 29 characters recorded\n"),
            (["note", "recorded"], "first try: wind from the west\n"),
        ]
        for argv, shown in steps:
            with self.subTest(argv=argv):
                self.assertEqual(run_cli(*argv)[:2], (0, shown))
        status, out, err = run_cli("status", "recorded", "failed", "--message", "ran out of memory")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"(?m)^state +failed$")
        self.assertRegex(out, r"(?m)^message +ran out of memory$")

        csv_file = write(self.path("metrics.csv"), b"step,coverage,found,label\n0,0.1,0,a\n5,0.4,2,b\n10,,3,c\n")
        status, out, err = run_cli("log", "recorded", csv_file, "--step", "step")
        self.assertEqual((status, out), (0, f"run {sim.id}: 5 points from {csv_file}\n"), err)
        summary = {m["key"]: m for m in self.client.metrics(sim.id)}
        self.assertEqual(sorted(summary), ["coverage", "found"])
        self.assertEqual((summary["coverage"]["count"], summary["coverage"]["last"]), (2, 0.4))
        self.assertEqual((summary["found"]["last_step"], summary["found"]["max"]), (10, 3))

        for argv, expected in ((["--tag", "baseline"], [sim.id]), (["--status", "failed"], [sim.id]),
                               (["--tag", "baseline", "--status", "finished"], [])):
            with self.subTest(argv=argv):
                status, out, err = run_cli("ls", "--json", *argv)
                self.assertEqual(status, 0, err)
                ids = [r["id"] for r in json.loads(out)]
                self.assertEqual(ids, expected)
                self.assertNotIn(other.id, ids)
        status, out, err = run_cli("show", "recorded")
        self.assertRegex(out, r"(?m)^tags +baseline$")
        self.assertRegex(out, r"(?m)^  coverage +0\.4 +0\.1 +0\.4 +5$")  # step 10 has no coverage
        self.assertRegex(out, r"(?m)^  found +3 +0 +3 +10$")


class WatchTest(RecordsTestCase):
    def test_watch_prints_one_runs_changes_as_they_happen(self):
        self.require_route("GET", "/api/catalogue/events", body=None)
        sim = self.client.create(config(), name="watched")
        other = self.client.create(config())
        child = subprocess.Popen([sys.executable, "-m", "tarnwell", "watch", "watched"], cwd=CLIENT_DIR,
                                 env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(child.wait)
        self.addCleanup(child.kill)
        time.sleep(1)  # the stream is open before the changes
        self.client.set_tags(other.id, ["not this one"])
        self.client.set_tags(sim.id, ["seen"])
        self.client.rename(sim.id, "watched and renamed")
        lines = []
        timer = threading.Timer(20, child.kill)  # a missing event fails the test, never hangs it
        timer.start()
        try:
            while len(lines) < 2:
                line = child.stdout.readline()
                if not line:
                    break
                lines.append(line)
        finally:
            timer.cancel()
        self.assertEqual(len(lines), 2, (lines, child.stderr.read() if child.poll() is not None else ""))
        self.assertTrue(lines[0].startswith(f"records {sim.id} watched"), lines)
        self.assertTrue(lines[1].startswith(f"renamed {sim.id} "), lines)
        self.assertIn("watched and renamed", lines[1])


if __name__ == "__main__":
    harness.main()
