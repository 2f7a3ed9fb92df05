"""The run operations under /api/catalogue/ against the real binary: where the
routes live, a simulation's files with sizes and dates, the link rule, and
the rescan of one directory and of the whole results root while serving."""

import json
import os
import threading
import time
import unittest

import harness
from catalogue_fixtures import CatalogueTestCase
from harness import CORS, request
from upload_fixtures import FakeFfmpeg, converted_content, file_form, wait_until


def stamp(path, seconds):
    os.utime(path, (seconds, seconds), follow_symlinks=False)


class RoutesTest(CatalogueTestCase):

    def test_routes(self):
        sid = self.simulation("run", {})
        cases = [
            # method, path, status, body (None: not compared)
            ("GET", "/api/catalogue/", 404, b"Not found\n"),
            ("GET", "/api/catalogue/x/y/z", 404, b"Not found\n"),
            ("GET", f"/api/catalogue/{sid}/nothing", 404, b"Not found\n"),
            ("GET", "//api/catalogue/", 301, None),
            ("POST", f"/api/catalogue/{sid}/files", 405, b"Method not allowed\n"),
            ("HEAD", f"/api/catalogue/{sid}/archive", 405, None),
            ("GET", f"/api/catalogue/{sid}/rescan", 405, b"Method not allowed\n"),
            ("GET", "/api/catalogue/rescan", 405, b"Method not allowed\n"),
            ("GET", "/api/catalogue/abc/files", 404, b"Simulation not found\n"),
            ("GET", f"/api/catalogue/{sid + 1000}/archive", 404, b"Simulation not found\n"),
            ("POST", f"/api/catalogue/{sid + 1000}/rescan", 404, b"Simulation not found\n"),
            ("GET", f"/api/catalogue/00{sid}/files", 200, b"[]\n"),
            ("GET", f"/api/catalogue/{sid}/files/", 200, b"[]\n"),
        ]
        for method, path, status, body in cases:
            with self.subTest(method=method, path=path):
                r = request(method, path)
                self.assertEqual(r.status, status, r)
                if body is not None:
                    self.assertEqual(r.body, body)
                if status != 301:
                    self.assertEqual(r.header(CORS[0]), CORS[1])

    def test_registration_beside_the_other_routes(self):
        # Without its slash the path is redirected, as /results is.
        r = request("GET", "/api/catalogue")
        self.assertEqual((r.status, r.header("Location")), (301, "/api/catalogue/"), r)
        # Other unregistered /api/ paths still reach the front end.
        r = request("GET", "/api/other")
        self.assertEqual((r.status, r.body), (200, harness.INDEX_HTML), r)
        r = request("OPTIONS", "/api/catalogue/1/files")
        self.assertEqual((r.status, r.body), (200, b""), r)
        # The subtree's methods: the run records add PUT (tags, note, status).
        self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, OPTIONS")
        self.assertEqual(r.header(CORS[0]), CORS[1])
        mark = len(self.server.log_messages())
        request("GET", "/api/catalogue/7/files")
        self.assertTrue(self.server.wait_log(r"\] GET /api/catalogue/7/files"))
        self.assertTrue(any(m.endswith("GET /api/catalogue/7/files") for m in self.server.log_messages()[mark:]))


class FilesTest(CatalogueTestCase):

    def files(self, sid):
        r = request("GET", f"/api/catalogue/{sid}/files")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.header(CORS[0]), CORS[1])
        self.assertTrue(r.body.endswith(b"]\n"))
        return json.loads(r.body)

    def test_entries_kinds_sizes_dates_and_registration(self):
        sid = self.simulation("run", {"b.csv": b"x" * 250, "a.mp4": b"\0" * 10, "noext": b"text",
                                      "Käse 日.txt": b"k"})
        d = self.dir_of("run")
        os.mkdir(os.path.join(d, "sub"))
        other = self.fill("other", {"shared.png": b"\x89PNG" + b"\0" * 96})
        os.symlink("../other/shared.png", os.path.join(d, "inside.png"))
        os.symlink(other, os.path.join(d, "otherdir"))
        os.symlink("/etc/passwd", os.path.join(d, "outside.txt"))
        os.symlink("missing", os.path.join(d, "dangling"))
        os.symlink(os.path.join(self.server.root, "stderr.log"), os.path.join(d, "beside-root"))
        for name in os.listdir(d):
            stamp(os.path.join(d, name), 1741064767)
        stamp(os.path.join(other, "shared.png"), 1700000000)
        stamp(other, 1600000000)
        self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, 'b.csv'), (?, 'dangling'), (?, 'gone')",
                 sid, sid, sid)
        when = "2025-03-04T05:06:07Z"

        def entry(name, kind, size, modified, type_, registered=False):
            return {"name": name, "kind": kind, "size": size, "modified": modified, "type": type_,
                    "registered": registered}

        self.assertEqual(self.files(sid), [
            entry("Käse 日.txt", "file", 1, when, "text/plain; charset=utf-8"),
            entry("a.mp4", "file", 10, when, "video/mp4"),
            entry("b.csv", "file", 250, when, "text/csv; charset=utf-8", True),
            entry("beside-root", "link", None, None, None),
            entry("dangling", "link", None, None, None, True),
            entry("inside.png", "file", 100, "2023-11-14T22:13:20Z", "image/png"),
            entry("noext", "file", 4, when, None),
            entry("otherdir", "dir", None, "2020-09-13T12:26:40Z", None),
            entry("outside.txt", "link", None, None, None),
            entry("sub", "dir", None, when, None),
        ])

    def test_directory_missing_or_not_ours(self):
        cases = [
            ("missing", lambda d: None, 200, []),
            ("link out of the root", lambda d: os.symlink("/etc", d), 200, []),
            ("dangling link", lambda d: os.symlink("/nonexistent", d), 200, []),
        ]
        for what, make, status, body in cases:
            with self.subTest(what):
                name = "sim-" + what.replace(" ", "-")
                sid = self.simulation(name)
                make(self.dir_of(name))
                self.assertEqual(self.files(sid), body)
        name = "plainfile"
        sid = self.simulation(name)
        with open(self.dir_of(name), "wb") as f:
            f.write(b"x")
        self.assertError(request("GET", f"/api/catalogue/{sid}/files"), 500,
                         "open ../results/plainfile: not a directory")

    def test_stored_names_that_are_no_plain_names(self):
        target = self.fill("victim", {"keep.txt": b"keep"})
        before = sorted(os.listdir(target))
        for name in ["../victim", "a/b", ".", "..", "", "x\0y"]:
            with self.subTest(name=name):
                sid = self.simulation(name)
                self.assertError(request("GET", f"/api/catalogue/{sid}/files"), 404, "Simulation not found")
                self.assertError(request("GET", f"/api/catalogue/{sid}/archive"), 404, "Simulation not found")
                self.assertError(request("POST", f"/api/catalogue/{sid}/rescan"), 404, "Simulation not found")
        self.assertEqual(sorted(os.listdir(target)), before)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM resources"), [(0,)])

    def test_a_directory_of_many_files_is_listed_whole(self):
        d = self.fill("many", {})
        for i in range(20000):
            with open(os.path.join(d, f"f{i:05d}.csv"), "wb") as f:
                f.write(b"1")
        sid = self.simulation("many")
        names = [e["name"] for e in self.files(sid)]
        self.assertEqual(names, [f"f{i:05d}.csv" for i in range(20000)])


class RescanTest(CatalogueTestCase):

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeFfmpeg(works=("libx264",))
        cls.server_env = dict(cls.fake.env(), TZ="UTC")
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.fake.cleanup()

    def setUp(self):
        super().setUp()
        self.fake.set_mode(works=("libx264",))

    def rows(self, sid):
        return self.sql("SELECT id, filename FROM resources WHERE simulation_id = ? ORDER BY id", sid)

    def rescan(self, sid):
        r = request("POST", f"/api/catalogue/{sid}/rescan")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header(CORS[0]), CORS[1])
        return json.loads(r.body)

    def test_files_written_while_serving_appear(self):
        sid = self.simulation("run", {"old.txt": b"old"})
        self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, 'old.txt'), (?, 'vanished.txt')", sid, sid)
        self.fill("run", {"trace.csv": b"t,x\n", "b.AVI": b"RIFF", "b.mp4": b"mp4", "c.avi": b"RIFF", ".hidden": b""})
        os.mkdir(os.path.join(self.dir_of("run"), "subdir"))
        answer = self.rescan(sid)
        # Entries in byte order; b.AVI meets its MP4 and goes; c.avi converts.
        self.assertEqual([e["name"] for e in answer],
                         [".hidden", "b.mp4", "c.mp4", "old.txt", "subdir", "trace.csv"])
        self.assertEqual({e["name"]: e["registered"] for e in answer},
                         {".hidden": True, "b.mp4": True, "c.mp4": True, "old.txt": True, "subdir": False,
                          "trace.csv": True})
        self.assertEqual([f for _, f in self.rows(sid)], [".hidden", "b.mp4", "c.mp4", "old.txt", "trace.csv"])
        with open(os.path.join(self.dir_of("run"), "c.mp4"), "rb") as f:
            self.assertEqual(f.read(), converted_content("libx264"))
        details = json.loads(request("GET", f"/api/simulations/{sid}").body)
        self.assertEqual(details["resources"], [".hidden", "b.mp4", "c.mp4", "old.txt", "trace.csv"])

        # Nothing changed: nothing is written, resource ids included.
        before = self.rows(sid)
        self.fake.reset()
        self.assertEqual(self.rescan(sid), answer)
        self.assertEqual(self.rows(sid), before)
        self.assertEqual(self.fake.calls(), [])

    def test_failed_conversion_keeps_the_avi_name(self):
        self.fake.set_mode(works=())
        sid = self.simulation("run", {"v.avi": b"RIFF"})
        answer = self.rescan(sid)
        self.assertEqual([(e["name"], e["registered"]) for e in answer], [("v.avi", True)])
        self.assertTrue(self.server.wait_log("Failed to transcode"))

    def test_whole_root(self):
        a = self.simulation("a", {"1.txt": b"1"})
        self.fill("new run", {"x.csv": b"x", "y.avi": b"RIFF"})
        self.fill("empty", {})
        os.symlink("a", self.dir_of("link-to-a"))
        with open(self.dir_of("plain-file"), "wb") as f:
            f.write(b"x")
        # A rename that is moving "moving" is noted: the directory is no new simulation.
        self.fill("moving", {"m.txt": b"m"})
        self.sql("INSERT INTO pending_renames(old_name, new_name) VALUES('before', 'moving')")
        self.addCleanup(self.sql, "DELETE FROM pending_renames")
        mark = len(self.server.log_messages())
        r = request("POST", "/api/catalogue/rescan")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body, b'{"resources":3,"simulations":3}\n')
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(self.sql("SELECT name FROM simulations ORDER BY id"), [("a",), ("empty",), ("new run",)])
        self.assertEqual(self.sql("SELECT s.name, r.filename FROM resources r JOIN simulations s "
                                  "ON s.id = r.simulation_id ORDER BY r.id"),
                         [("a", "1.txt"), ("new run", "x.csv"), ("new run", "y.mp4")])
        self.assertIn("Database synchronized with results directory", self.server.log_messages()[mark:])
        self.assertEqual(self.sql("SELECT id FROM simulations WHERE name = 'a'"), [(a,)])

        before = (self.sql("SELECT * FROM simulations ORDER BY id"), self.sql("SELECT * FROM resources ORDER BY id"))
        r = request("POST", "/api/catalogue/rescan")
        self.assertEqual(r.body, b'{"resources":3,"simulations":3}\n')
        after = (self.sql("SELECT * FROM simulations ORDER BY id"), self.sql("SELECT * FROM resources ORDER BY id"))
        self.assertEqual(after, before)

    def test_renames_during_rescans_make_no_simulation(self):
        # Between moving a directory and updating its row, a rename must not
        # let a rescan take the moved directory for a new simulation.
        sid = self.simulation("ping", {"f.txt": b"f"})
        until = time.monotonic() + 3
        refused = []

        def renames():
            names = ["pong", "ping"]
            i = 0
            while time.monotonic() < until:
                r = request("PUT", f"/api/simulations/{sid}/rename", body=json.dumps({"name": names[i % 2]}))
                if r.status != 200:
                    refused.append(r)
                i += 1

        renamer = threading.Thread(target=renames)
        renamer.start()
        scans = 0
        while time.monotonic() < until:
            r = request("POST", "/api/catalogue/rescan")
            self.assertEqual(r.status, 200, r)
            scans += 1
        renamer.join(30)
        self.assertEqual(refused, [])
        self.assertGreater(scans, 10)
        self.assertEqual(self.sql("SELECT id FROM simulations"), [(sid,)])
        name = self.sql("SELECT name FROM simulations")[0][0]
        self.assertEqual(os.listdir(self.server.results), [name])
        self.assertEqual([f for _, f in self.rows(sid)], ["f.txt"])

    def test_uploads_during_rescans_lose_no_row(self):
        # A rescan that listed the directory before an upload landed must not
        # write its older list over the upload's row: after each rescan, every
        # upload answered so far has its row.
        sid = self.simulation("busy", {"first.txt": b"1"})
        until = time.monotonic() + 3
        stored, refused = [], []

        def uploads():
            i = 0
            while time.monotonic() < until:
                name = f"up{i:04d}.txt"
                content_type, body = file_form(name, b"x" * 1000)
                r = request("POST", f"/api/simulations/{sid}/upload", body=body,
                            headers={"Content-Type": content_type})
                (stored if r.status == 200 else refused).append(name if r.status == 200 else r)
                i += 1

        uploader = threading.Thread(target=uploads)
        uploader.start()
        lost = set()
        whole = True
        while time.monotonic() < until:
            r = request("POST", "/api/catalogue/rescan") if whole else request("POST", f"/api/catalogue/{sid}/rescan")
            self.assertEqual(r.status, 200, r)
            whole = not whole
            answered = set(stored)
            lost |= answered - {f for _, f in self.rows(sid)}
        uploader.join(30)
        self.assertEqual(refused, [])
        self.assertEqual(lost, set())
        self.assertGreater(len(stored), 10)
        self.assertEqual(sorted(f for _, f in self.rows(sid)), sorted(os.listdir(self.dir_of("busy"))))

    def test_root_missing(self):
        os.rename(self.server.results, self.server.results + ".away")
        self.addCleanup(os.rename, self.server.results + ".away", self.server.results)
        mark = len(self.server.log_messages())
        r = request("POST", "/api/catalogue/rescan")
        self.assertEqual(r.body, b'{"resources":0,"simulations":0}\n')
        self.assertIn("Results directory does not exist, skipping sync", self.server.log_messages()[mark:])

    def test_a_slow_conversion_holds_up_no_other_request(self):
        self.fake.set_mode(works=("libx264",), sleep=1.5)
        sid = self.simulation("slow", {"v.avi": b"RIFF"})
        other = self.simulation("other", {})
        results = {}

        def rescan():
            results["rescan"] = request("POST", "/api/catalogue/rescan")

        worker = threading.Thread(target=rescan)
        worker.start()
        self.assertTrue(wait_until(lambda: len(self.fake.calls()) > 0, 10))
        # The store is free while ffmpeg runs: reads, creations and uploads answer at once.
        started = time.monotonic()
        self.assertEqual(request("GET", "/api/simulations").status, 200)
        r = request("POST", "/api/simulations/create", body='{"search":{"spiral":{}}}')
        self.assertEqual(r.status, 200, r)
        r = request("GET", f"/api/catalogue/{other}/files")
        self.assertEqual(r.status, 200, r)
        self.assertLess(time.monotonic() - started, 1.0)
        worker.join(30)
        self.assertEqual(results["rescan"].status, 200, results["rescan"])
        self.assertEqual([f for _, f in self.rows(sid)], ["v.mp4"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
