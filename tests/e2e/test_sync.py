"""The start-up pass over the results root against the real binary: which
entries become simulations and resource rows, what is logged, AVI files
converted on the way, and what survives a restart."""

import json
import os
import shutil
import socket
import sqlite3
import time
import unittest

import harness
from harness import request
from sync_fixtures import NOBODY, SyncServer
from upload_fixtures import FakeFfmpeg, converted_content, ffmpeg_args, query, wait_until

CLOSING = "Database synchronized with results directory"


class Link:
    def __init__(self, target):
        self.target = target


class Fifo:
    pass


def build(base, tree):
    """Makes tree (name -> bytes for a file, dict for a directory, Link, Fifo) under base."""
    os.makedirs(base, exist_ok=True)
    for name, value in tree.items():
        path = os.path.join(os.fsencode(base), os.fsencode(name))
        if isinstance(value, dict):
            build(path, value)
        elif isinstance(value, Link):
            os.symlink(value.target, path)
        elif isinstance(value, Fifo):
            os.mkfifo(path)
        else:
            with open(path, "wb") as f:
                f.write(value)


def catalogue(server, raw=False):
    """(simulations as [(name, config)], resources as [(simulation name, filename)]) in row order."""
    sims = query(server.db_path, "SELECT name, config FROM simulations ORDER BY id", raw=raw)
    rows = query(server.db_path, "SELECT s.name, r.filename FROM resources r JOIN simulations s "
                                 "ON s.id = r.simulation_id ORDER BY r.id", raw=raw)
    return sims, rows


def api_lines(messages):
    return [m for m in messages if not m.startswith("[")]


class SyncTestCase(unittest.TestCase):

    def setUp(self):
        self.fake = FakeFfmpeg()
        self.addCleanup(self.fake.cleanup)

    def server(self, **kwargs):
        env = kwargs.pop("env", {})
        env.update(self.fake.env())
        server = SyncServer(env=env, **kwargs)
        self.addCleanup(server.cleanup)
        return server


class LayoutTest(SyncTestCase):

    def test_layouts(self):
        def root_missing(s):
            os.rmdir(s.results)

        def root_is_a_file(s):
            os.rmdir(s.results)
            with open(s.results, "wb") as f:
                f.write(b"not a directory")

        def root_is_a_link(s):
            os.rmdir(s.results)
            build(os.path.join(s.root, "elsewhere"), {"via_link": {"f.txt": b"x"}})
            os.symlink("elsewhere", s.results)

        avi, mp4 = "../results/conv/x.avi", "../results/conv/x.mp4"
        bad_avi, bad_mp4 = "../results/fail/y.avi", "../results/fail/y.mp4"
        cases = [
            # (label, tree or a function preparing the server's tree, encoders that work,
            #  simulations, resource rows, log lines, ffmpeg runs as (avi, encoder, mp4), files afterwards)
            ("empty root", {}, (), [], [], [CLOSING], [], None),
            ("missing root", root_missing, (), [], [],
             ["Results directory does not exist, skipping sync"], [], None),
            ("root is a plain file", root_is_a_file, (), [], [],
             ["Error reading results directory: open ../results: not a directory"], [], None),
            ("root is a link to a directory", root_is_a_link, (), [("via_link", None)],
             [("via_link", "f.txt")], [CLOSING], [], None),
            ("only directories count", {
                "plain": b"a file", "dirlink": Link("real"), "dangling": Link("nowhere"),
                "outside": Link("/tmp"), "pipe": Fifo(), "real": {"f": b""},
            }, (), [("real", None)], [("real", "f")], [CLOSING], [], None),
            ("run_a", {"run_a": {"b.txt": b"b", "a.AVI": b"avi", "a.mp4": b"mp4"}},
             ("h264_nvenc", "libx264"), [("run_a", None)], [("run_a", "a.mp4"), ("run_a", "b.txt")],
             [CLOSING], [], {"run_a": ["a.mp4", "b.txt"]}),
            ("converted at start", {"conv": {"x.avi": b"avi", "z.txt": b"z"}}, ("libx264",),
             [("conv", None)], [("conv", "x.mp4"), ("conv", "z.txt")],
             [f"Attempting GPU Transcoding (h264_nvenc) {avi} to {mp4}...",
              f"GPU transcoding failed/unavailable, falling back to CPU (libx264) for {avi}...", CLOSING],
             [(avi, "h264_nvenc", mp4), (avi, "libx264", mp4)], {"conv": ["x.mp4", "z.txt"]}),
            ("conversion fails", {"fail": {"y.avi": b"avi"}}, (),
             [("fail", None)], [("fail", "y.avi")],
             [f"Attempting GPU Transcoding (h264_nvenc) {bad_avi} to {bad_mp4}...",
              f"GPU transcoding failed/unavailable, falling back to CPU (libx264) for {bad_avi}...",
              "Failed to transcode (both GPU and CPU): exit status 1", CLOSING],
             [(bad_avi, "h264_nvenc", bad_mp4), (bad_avi, "libx264", bad_mp4)], {"fail": ["y.avi"]}),
            ("two AVI names for one MP4", {"dup": {"a.AVI": b"1", "a.avi": b"2", "a.txt": b"t"}},
             ("h264_nvenc",), [("dup", None)], [("dup", "a.mp4"), ("dup", "a.txt")],
             ["Attempting GPU Transcoding (h264_nvenc) ../results/dup/a.AVI to ../results/dup/a.mp4...",
              CLOSING],
             [("../results/dup/a.AVI", "h264_nvenc", "../results/dup/a.mp4")], {"dup": ["a.mp4", "a.txt"]}),
            ("what a simulation directory holds", {"sim": {
                ".hidden": b"h", "z-file": b"z", "filelink": Link("z-file"), "dirlink": Link("sub"),
                "dangling": Link("nowhere"), "pipe": Fifo(), "sub": {"inner.txt": b"i", "deeper": {}},
                "empty-dir": {},
            }}, (), [("sim", None)],
             [("sim", n) for n in (".hidden", "dangling", "dirlink", "filelink", "pipe", "z-file")],
             [CLOSING], [], None),
            ("several directories in byte order", {"b": {"2": b""}, "B": {"1": b""}, "a": {}, "_": {"3": b""}},
             (), [("B", None), ("_", None), ("a", None), ("b", None)],
             [("B", "1"), ("_", "3"), ("b", "2")], [CLOSING], [], None),
        ]
        for label, tree, works, sims, rows, log, runs, files in cases:
            with self.subTest(label):
                server = self.server()
                self.fake.set_mode(works=works)
                if callable(tree):
                    tree(server)
                else:
                    build(server.results, tree)
                server.start()
                self.assertEqual(request("GET", "/api/simulations").status, 200)
                server.stop()
                self.assertEqual(catalogue(server), (sims, rows))
                self.assertEqual(api_lines(server.log_messages()), log)
                self.assertEqual(self.fake.calls(),
                                 [(ffmpeg_args(a, e, m), server.server_dir) for a, e, m in runs])
                for name, listing in (files or {}).items():
                    self.assertEqual(sorted(os.listdir(os.path.join(server.results, name))), listing)
                if label == "converted at start":
                    with open(os.path.join(server.results, "conv", "x.mp4"), "rb") as f:
                        self.assertEqual(f.read(), converted_content("libx264"))
                server.cleanup()

    def test_names_kept_byte_for_byte(self):
        names = [b"new\nline", b"bad\xff\xfeutf8", b".hidden", b"..dots", b"...", b"x" * 255,
                 b"\xc3\xa9t\xc3\xa9", b" space ", b"tab\there", b"back\\slash", b"quote\"'", b"-dash",
                 b"%41%00", b"\x01\x7f"]
        files = [b"f\nile", b"\xff", b".", b"y" * 255, b"..x"]
        files.remove(b".")  # no file can be named "."
        server = self.server()
        for name in names:
            os.mkdir(os.path.join(os.fsencode(server.results), name))
            for fn in files:
                with open(os.path.join(os.fsencode(server.results), name, fn), "wb") as f:
                    f.write(b"x")
        server.start()
        self.assertEqual(request("GET", "/api/simulations").status, 200)
        server.stop()
        sims, rows = catalogue(server, raw=True)
        self.assertEqual([n for n, _ in sims], sorted(names))
        self.assertEqual(rows, [(n, fn) for n in sorted(names) for fn in sorted(files)])
        self.assertEqual(api_lines(server.log_messages()), [CLOSING])

    def test_store_failures_are_logged_and_passed_over(self):
        server = self.server()
        db = sqlite3.connect(server.db_path)
        db.executescript("""
            CREATE TABLE simulations ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
                "name" TEXT UNIQUE CHECK (name <> 'refused'), "config" TEXT,
                "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP);
            CREATE TABLE resources ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
                "simulation_id" INTEGER, "filename" TEXT CHECK (filename <> 'bad.txt'),
                FOREIGN KEY(simulation_id) REFERENCES simulations(id));
        """)
        db.close()
        build(server.results, {"aaa": {"bad.txt": b"", "good.txt": b""}, "refused": {"r.txt": b""},
                               "zzz": {"z.txt": b""}})
        server.start()
        server.stop()
        self.assertEqual(catalogue(server), ([("aaa", None), ("zzz", None)],
                                             [("aaa", "good.txt"), ("zzz", "z.txt")]))
        self.assertEqual(query(server.db_path, "SELECT COUNT(*) FROM resources WHERE filename = 'r.txt'"), [(0,)])
        log = api_lines(server.log_messages())
        self.assertEqual(len(log), 3, log)
        self.assertTrue(log[0].startswith("Error inserting resource: "), log)
        self.assertIn("CHECK constraint failed", log[0])
        self.assertTrue(log[1].startswith("Error inserting simulation: "), log)
        self.assertIn("CHECK constraint failed", log[1])
        self.assertEqual(log[2], CLOSING)


class ProgramSearchTest(SyncTestCase):
    """Which ffmpeg the conversion at start runs, by the server's PATH."""

    def test_search_path(self):
        avi, mp4 = "../results/m/v.avi", "../results/m/v.mp4"
        attempt = [f"Attempting GPU Transcoding (h264_nvenc) {avi} to {mp4}...",
                   f"GPU transcoding failed/unavailable, falling back to CPU (libx264) for {avi}..."]
        not_found = 'Failed to transcode (both GPU and CPU): exec: "ffmpeg": executable file not found in $PATH'

        def decoys(server):
            # A directory and a file without execute bits named ffmpeg come first; both are passed over.
            os.makedirs(os.path.join(server.root, "d1", "ffmpeg"))
            os.makedirs(os.path.join(server.root, "d2"))
            with open(os.path.join(server.root, "d2", "ffmpeg"), "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(os.path.join(server.root, "d2", "ffmpeg"), 0o644)
            return f"{server.root}/d1:{server.root}/d2:{self.fake.dir}"

        def working_directory(server):
            # An empty entry names the working directory.
            os.symlink(self.fake.path, os.path.join(server.server_dir, "ffmpeg"))
            return f"{server.root}/none::/nonexistent"

        cases = [
            ("not found", lambda server: f"{server.root}/none", False, attempt + [not_found]),
            ("decoys passed over", decoys, True, attempt),
            ("working directory", working_directory, True, attempt),
        ]
        for label, path, runs, log in cases:
            with self.subTest(label):
                self.fake.set_mode(works=("libx264",))
                server = self.server()
                build(server.results, {"m": {"v.avi": b"avi"}})
                server.env["PATH"] = path(server)
                server.start()
                server.stop()
                self.assertEqual(api_lines(server.log_messages()), log + [CLOSING])
                self.assertEqual(len(self.fake.calls()), 2 if runs else 0)
                stored = "v.mp4" if runs else "v.avi"
                self.assertEqual(catalogue(server)[1], [("m", stored)])
                self.assertEqual(os.listdir(os.path.join(server.results, "m")), [stored])
                server.cleanup()


class RestartTest(SyncTestCase):

    def test_existing_simulations_keep_their_rows(self):
        server = self.server()
        server.start()
        made = []
        for config in ('{"search": {"spiral": 1}}', '{"search": {"levy": 2}}'):
            r = request("POST", "/api/simulations/create", body=config)
            self.assertEqual(r.status, 200, r)
            made.append(json.loads(r.body))
        keep, gone = made
        r = request("PUT", f"/api/simulations/{keep['id']}/time", body='{"search_time": 1.5, "total_time": 42}')
        self.assertEqual(r.status, 200, r)
        query(server.db_path, "UPDATE simulations SET created_at = '2024-01-02 03:04:05' WHERE id = ?", keep["id"])
        for sim, name in ((keep, "old.txt"), (gone, "kept.txt")):
            with open(os.path.join(server.results, sim["name"], name), "wb") as f:
                f.write(b"x")
            query(server.db_path, "INSERT INTO resources(simulation_id, filename) VALUES(?, ?)", sim["id"], name)
        columns = "id, name, config, created_at, search_time, total_time"
        before = query(server.db_path, f"SELECT {columns} FROM simulations ORDER BY id")
        gone_rows = query(server.db_path, "SELECT id, filename FROM resources WHERE simulation_id = ?", gone["id"])
        # While the server is down: one directory changes, one disappears, one appears.
        server.stop()
        simdir = os.path.join(server.results, keep["name"])
        os.unlink(os.path.join(simdir, "old.txt"))
        build(simdir, {"new.txt": b"n", "later.bin": b"l"})
        shutil.rmtree(os.path.join(server.results, gone["name"]))
        build(server.results, {"fresh": {"f": b""}})
        mark = len(server.log_messages())
        server.start()
        server.stop()
        self.assertEqual(api_lines(server.log_messages()[mark:]), [CLOSING])
        after = query(server.db_path, f"SELECT {columns} FROM simulations ORDER BY id")
        self.assertEqual(after[:2], before)
        self.assertEqual(after[2][1:4], ("fresh", None, after[2][3]))
        self.assertGreater(after[2][0], before[1][0])
        self.assertEqual(query(server.db_path, "SELECT filename FROM resources WHERE simulation_id = ? ORDER BY id",
                               keep["id"]), [("later.bin",), ("new.txt",)])
        self.assertEqual(query(server.db_path, "SELECT id, filename FROM resources WHERE simulation_id = ?",
                               gone["id"]), gone_rows)

    def test_two_starts_give_new_resource_ids(self):
        server = self.server()
        build(server.results, {"a": {"f1": b"", "f2": b"", "v.avi": b"avi"}, "b": {"g": b""}})
        self.fake.set_mode(works=("h264_nvenc",))
        server.start()
        sims_first = query(server.db_path, "SELECT id, name FROM simulations ORDER BY id")
        first = query(server.db_path, "SELECT id, simulation_id, filename FROM resources ORDER BY id")
        mark = server.restart()
        server.stop()
        self.assertEqual(api_lines(server.log_messages()[mark:]), [CLOSING])
        self.assertEqual(len(self.fake.calls()), 1)
        second = query(server.db_path, "SELECT id, simulation_id, filename FROM resources ORDER BY id")
        self.assertEqual(query(server.db_path, "SELECT id, name FROM simulations ORDER BY id"), sims_first)
        self.assertEqual([r[1:] for r in second], [r[1:] for r in first])
        self.assertEqual([f for _, _, f in first], ["f1", "f2", "v.mp4", "g"])
        self.assertFalse({r[0] for r in first} & {r[0] for r in second})

    def test_unreadable_directories(self):
        # Permission bits don't stop root, so the server runs as nobody when we are root.
        user = NOBODY if os.geteuid() == 0 else None
        server = self.server(user=user)
        build(server.results, {"locked": {"old.txt": b"o"}, "open": {"a": b""}})
        if user is not None:
            server.give_tree_to(user)
        server.start()
        locked_rows = query(server.db_path, "SELECT r.id, r.filename FROM resources r JOIN simulations s "
                                            "ON s.id = r.simulation_id WHERE s.name = 'locked'")
        server.stop()
        self.assertEqual([f for _, f in locked_rows], ["old.txt"])
        build(os.path.join(server.results, "locked"), {"new.txt": b"n"})
        build(server.results, {"unseen": {"u": b""}})
        if user is not None:
            server.give_tree_to(user)
        os.chmod(os.path.join(server.results, "locked"), 0)
        os.chmod(os.path.join(server.results, "unseen"), 0)
        try:
            mark = len(server.log_messages())
            server.start()
            server.stop()
            self.assertEqual(api_lines(server.log_messages()[mark:]), [CLOSING])
            self.assertEqual(query(server.db_path, "SELECT r.id, r.filename FROM resources r JOIN simulations s "
                                                   "ON s.id = r.simulation_id WHERE s.name = 'locked'"), locked_rows)
            sims, rows = catalogue(server)
            self.assertEqual(sims, [("locked", None), ("open", None), ("unseen", None)])
            self.assertEqual(rows[1:], [("open", "a")])
            # A results root that can't be read stops the pass with one line.
            os.chmod(server.results, 0)
            mark = len(server.log_messages())
            server.start()
            server.stop()
            self.assertEqual(api_lines(server.log_messages()[mark:]),
                             ["Error reading results directory: open ../results: permission denied"])
        finally:
            os.chmod(server.results, 0o755)
            os.chmod(os.path.join(server.results, "locked"), 0o755)
            os.chmod(os.path.join(server.results, "unseen"), 0o755)


def process_ended(pid):
    """No such process, or one that has ended and waits to be collected."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class CutOffConversionTest(SyncTestCase):
    """A server stopped during a conversion of the start-up pass, with or
    without its ffmpeg: the AVI survives, the half-written output is never
    registered, and the next start converts the AVI again."""

    AVI = b"RIFF" + os.urandom(4096)

    def test_a_restart_converts_again(self):
        for together in (True, False):
            with self.subTest(ffmpeg_killed_too=together):
                self.check_cut_off(together)

    def check_cut_off(self, together):
        self.fake.set_mode(stall=120)
        stalled = os.path.join(self.fake.dir, "stalled")
        if os.path.exists(stalled):
            os.remove(stalled)
        server = self.server()
        build(server.results, {"run": {"run.avi": self.AVI, "notes.txt": b"n"}})
        sim = os.path.join(server.results, "run")
        server.start(wait=False)
        self.assertTrue(wait_until(lambda: os.path.exists(stalled), 20), server.log())
        ffmpeg = int(open(stalled).read())
        self.addCleanup(lambda: process_ended(ffmpeg) or os.kill(ffmpeg, 9))
        server.proc.kill()  # as a service manager ends it, or a crash
        if together:
            os.kill(ffmpeg, 9)
        server.proc.wait()
        # Without a parent to wait for it, ffmpeg must not go on writing.
        self.assertTrue(wait_until(lambda: process_ended(ffmpeg), 10), f"ffmpeg {ffmpeg} still runs")
        server.stop()
        with open(os.path.join(sim, "run.avi"), "rb") as f:
            self.assertEqual(f.read(), self.AVI)
        self.assertFalse(os.path.exists(os.path.join(sim, "run.mp4")))

        self.fake.set_mode(works=("h264_nvenc",))
        server.start()
        server.stop()
        self.assertEqual(catalogue(server)[1], [("run", "notes.txt"), ("run", "run.mp4")])
        self.assertEqual(sorted(os.listdir(sim)), ["notes.txt", "run.mp4"])
        with open(os.path.join(sim, "run.mp4"), "rb") as f:
            self.assertEqual(f.read(), converted_content("h264_nvenc"))

    def test_a_leftover_is_removed_and_never_registered(self):
        # Left by a run cut off after its AVI was taken away by hand.
        server = self.server()
        build(server.results, {"run": {".run.mp4.partial.mp4": b"half", "a.txt": b"a"}})
        server.start()
        self.assertEqual(catalogue(server)[1], [("run", "a.txt")])
        self.assertEqual(os.listdir(os.path.join(server.results, "run")), ["a.txt"])
        build(os.path.join(server.results, "run"), {".v.mp4.partial.mp4": b"half"})
        sid = query(server.db_path, "SELECT id FROM simulations WHERE name = 'run'")[0][0]
        rescan = request("POST", f"/api/catalogue/{sid}/rescan")
        self.assertEqual(rescan.status, 200, rescan)
        self.assertNotIn(b"partial", rescan.body)
        server.stop()
        self.assertEqual(catalogue(server)[1], [("run", "a.txt")])
        self.assertEqual(os.listdir(os.path.join(server.results, "run")), ["a.txt"])


class StartOrderTest(SyncTestCase):

    def test_listener_waits_for_the_pass(self):
        delay = 2.0
        self.fake.set_mode(works=("h264_nvenc",), sleep=delay)
        server = self.server()
        build(server.results, {"slow": {"v.avi": b"avi"}})
        server.start(wait=False)
        self.assertTrue(wait_until(lambda: self.fake.calls() or server.proc.poll() is not None, 10))
        # While ffmpeg sleeps nothing may listen.
        refused = 0
        while time.monotonic() - server.started_at < delay - 0.3:
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", harness.PORT), timeout=0.2).close()
            refused += 1
            time.sleep(0.1)
        self.assertGreater(refused, 0)
        line = server.proc.stdout.readline()
        elapsed = time.monotonic() - server.started_at
        self.assertEqual(line, b"Server listening on port 5173\n")
        self.assertGreaterEqual(elapsed, delay)
        self.assertIn(CLOSING, server.log_messages())
        self.assertTrue(wait_until(lambda: connects(), 10))
        self.assertEqual(request("GET", "/api/simulations").status, 200)
        self.assertEqual(catalogue(server)[1], [("slow", "v.mp4")])


def connects():
    try:
        socket.create_connection(("127.0.0.1", harness.PORT), timeout=1).close()
        return True
    except OSError:
        return False


if __name__ == "__main__":
    harness.main()
