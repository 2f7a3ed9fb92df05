"""Results as data against the real binary: a run's nested folders listed,
archived and written by PUT (with hostile paths), and its CSV or TSV result
files read as columns and series, one run or many."""

import json
import os
import random
import subprocess
import threading
import time
import unittest
import zipfile
from urllib.parse import quote

from catalogue_fixtures import CatalogueTestCase, download, run_zip_clients
from harness import request
from upload_fixtures import converted_content


def put(sid, path, body):
    return request("PUT", f"/api/catalogue/{sid}/files/{path}", body=body)


class NestedFoldersTest(CatalogueTestCase):

    def three_levels(self, name):
        sid = self.simulation(name, {"summary.json": b"{}", "b.txt": b"b"})
        d = self.dir_of(name)
        for rel, content in [("frames/0001.png", b"p1"), ("frames/0002.png", b"p2"),
                             ("frames/deep/er/x.bin", os.urandom(70000)), ("a/z.txt", b"z")]:
            os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
            with open(os.path.join(d, rel), "wb") as f:
                f.write(content)
        return sid, d

    def test_recursive_list_is_depth_first_in_byte_order(self):
        sid, d = self.three_levels("tree")
        self.fill("other", {"shared.csv": b"1\n"})
        os.symlink("../../other", os.path.join(d, "a", "elsewhere"))  # inside the root: followed
        os.symlink("/etc", os.path.join(d, "a", "etc"))                 # outside: shown as a link
        os.symlink("..", os.path.join(d, "frames", "up"))               # a loop back to the run
        self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, 'b.txt')", sid)
        r = request("GET", f"/api/catalogue/{sid}/files?recursive=1")
        self.assertEqual(r.status, 200, r)
        entries = json.loads(r.body)
        names = [(e["name"], e["kind"]) for e in entries]
        self.assertEqual(names, [
            ("a", "dir"), ("a/elsewhere", "dir"), ("a/elsewhere/shared.csv", "file"), ("a/etc", "link"),
            ("a/z.txt", "file"), ("b.txt", "file"),
            ("frames", "dir"), ("frames/0001.png", "file"), ("frames/0002.png", "file"), ("frames/deep", "dir"),
            ("frames/deep/er", "dir"), ("frames/deep/er/x.bin", "file"), ("frames/up", "dir"),
            ("summary.json", "file")])
        by_name = {e["name"]: e for e in entries}
        self.assertEqual(by_name["frames/0001.png"]["type"], "image/png")
        self.assertEqual(by_name["frames/deep/er/x.bin"]["size"], 70000)
        self.assertTrue(by_name["b.txt"]["registered"])
        self.assertFalse(by_name["frames/0001.png"]["registered"])
        self.assertEqual(list(by_name["a/z.txt"]), ["name", "kind", "size", "modified", "type", "registered"])
        # Without the query, the top level alone, as before.
        plain = json.loads(request("GET", f"/api/catalogue/{sid}/files").body)
        self.assertEqual([e["name"] for e in plain], ["a", "b.txt", "frames", "summary.json"])

    def test_a_walk_of_links_into_each_other_ends(self):
        sid = self.simulation("loops", {})
        d = self.dir_of("loops")
        os.makedirs(os.path.join(d, "x"))
        os.symlink("../y", os.path.join(d, "x", "to_y"))
        os.makedirs(os.path.join(d, "y"))
        os.symlink("../x", os.path.join(d, "y", "to_x"))
        os.symlink(".", os.path.join(d, "self"))
        r = request("GET", f"/api/catalogue/{sid}/files?recursive=1")
        self.assertEqual(r.status, 200, r)
        # Each folder is entered once: "self" is the run itself, and "y" was
        # entered through x/to_y before its own turn came.
        self.assertEqual([e["name"] for e in json.loads(r.body)],
                         ["self", "x", "x/to_y", "x/to_y/to_x", "y"])

    def test_archive_holds_the_tree_for_four_clients(self):
        sid, d = self.three_levels("tree zip")
        got = download(f"/api/catalogue/{sid}/archive", os.path.join(self.scratch, "t.zip"))
        self.assertTrue(got.complete)
        self.assertEqual(run_zip_clients(got.path), {})
        with zipfile.ZipFile(got.path) as zf:
            self.assertEqual(zf.namelist(), ["tree zip/" + n for n in [
                "a/z.txt", "b.txt", "frames/0001.png", "frames/0002.png", "frames/deep/er/x.bin", "summary.json"]])
        out = os.path.join(self.scratch, "unpacked")
        os.makedirs(out)
        subprocess.run(["unzip", "-q", got.path, "-d", out], check=True)
        with open(os.path.join(out, "tree zip", "frames", "deep", "er", "x.bin"), "rb") as f, \
                open(os.path.join(d, "frames", "deep", "er", "x.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_put_stores_nested_files_and_registers_top_ones(self):
        sid = self.simulation("puts", {})
        r = put(sid, "frames/deep/0001.png", b"png bytes")
        self.assertJson(r, '{"name":"frames/deep/0001.png","size":9}')
        with open(os.path.join(self.dir_of("puts"), "frames", "deep", "0001.png"), "rb") as f:
            self.assertEqual(f.read(), b"png bytes")
        self.assertJson(put(sid, "metrics.csv", b"a\n1\n"), '{"name":"metrics.csv","size":4}')
        # Replaced in one step.
        self.assertJson(put(sid, "metrics.csv", b"a\n2\n3\n"), '{"name":"metrics.csv","size":6}')
        self.assertJson(put(sid, quote("日本 x.txt"), b""), '{"name":"日本 x.txt","size":0}')
        rows = self.sql("SELECT filename FROM resources WHERE simulation_id = ? ORDER BY filename", sid)
        self.assertEqual([r[0] for r in rows], ["metrics.csv", "日本 x.txt"])
        leftovers = [n for n in os.listdir(self.dir_of("puts")) if n.startswith(".upload-")]
        self.assertEqual(leftovers, [])

    def test_put_refuses_hostile_paths(self):
        sid = self.simulation("hostile", {"file.txt": b"keep"})
        d = self.dir_of("hostile")
        os.makedirs(os.path.join(d, "sub"))
        self.fill("victim", {"v.txt": b"victim"})
        os.symlink("../victim", os.path.join(d, "via"))
        cases = [
            ("%00x", 400, 'Invalid path: a NUL or control character'),
            ("a%01b", 400, 'Invalid path: a NUL or control character'),
            ("a%7Fb", 400, 'Invalid path: a NUL or control character'),
            ("sub/", 400, 'Invalid path: an empty segment'),
            ("", 400, 'Invalid path: an empty segment'),
            ("/".join(["d"] * 33), 400, 'Invalid path: more than 32 segments'),
            ("x" * 4097, 400, 'Invalid path: longer than 4096 bytes'),
            ("via/v.txt", 400, 'Invalid path: through a link at via'),
            ("via/new/v.txt", 400, 'Invalid path: through a link at via'),
            ("sub", 400, 'Invalid path: a folder stands at sub'),
            ("file.txt/inner", 400, 'Invalid path: not a folder: file.txt'),
        ]
        for path, status, message in cases:
            with self.subTest(path=path[:40]):
                self.assertError(put(sid, path, b"evil"), status, message)
        # ".." never reaches the handler: the route table sends a clean path
        # elsewhere, and nothing is written.
        r = put(sid, "sub/../../victim/v.txt", b"evil")
        self.assertEqual(r.status, 301)
        with open(os.path.join(self.server.results, "victim", "v.txt"), "rb") as f:
            self.assertEqual(f.read(), b"victim")
        with open(os.path.join(d, "file.txt"), "rb") as f:
            self.assertEqual(f.read(), b"keep")
        self.assertEqual(sorted(os.listdir(d)), ["file.txt", "sub", "via"])
        self.assertEqual(os.listdir(os.path.join(d, "sub")), [])
        self.assertError(put(sid + 1000, "x", b""), 404, "Simulation not found")

    def test_put_of_an_avi_at_the_top_converts_it(self):
        sid = self.simulation("video", {})
        avi = os.path.join(self.scratch, "clip.avi")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
                        avi], check=True)
        with open(avi, "rb") as f:
            r = put(sid, "clip.avi", f.read())
        self.assertEqual(r.status, 200, r)
        answer = json.loads(r.body)
        self.assertEqual(answer["name"], "clip.mp4")
        self.assertEqual(answer["size"], os.path.getsize(os.path.join(self.dir_of("video"), "clip.mp4")))
        self.assertEqual(self.sql("SELECT filename FROM resources WHERE simulation_id = ?", sid), [("clip.mp4",)])
        # Deeper, it stays as it is and no resource.
        with open(avi, "rb") as f:
            self.assertEqual(json.loads(put(sid, "raw/clip.avi", f.read()).body)["name"], "raw/clip.avi")
        self.assertEqual(len(self.sql("SELECT filename FROM resources WHERE simulation_id = ?", sid)), 1)


def thinned(points, n):
    """The x and y of points (in x order) cut into n buckets of x, computed
    here: the low and the high point of each, in x order."""
    lo_x, hi_x = points[0][0], points[-1][0]
    buckets = {}
    for x, y in points:
        b = min(n - 1, int((x - lo_x) / (hi_x - lo_x) * n)) if hi_x > lo_x else 0
        buckets.setdefault(b, []).append((x, y))
    want_x, want_y = [], []
    for b in sorted(buckets):
        lo = min(buckets[b], key=lambda p: (p[1], p[0]))
        hi = min(buckets[b], key=lambda p: (-p[1], p[0]))
        for p in sorted({lo, hi}):
            want_x.append(p[0])
            want_y.append(p[1])
    return want_x, want_y


def table(sid, path, query=""):
    return request("GET", f"/api/catalogue/{sid}/table/{path}" + (f"?{query}" if query else ""))


class TablesTest(CatalogueTestCase):

    def test_csv_zoo(self):
        huge = b"v,n\n" + b"x" * ((1 << 20) - 3) + b",1\n"  # a line of 1 MiB less one byte
        cases = [
            # name, content, delimiter, columns as (name, numeric, count, min, max, gaps), rows
            ("quoted", b'"t, s","note"\n1,"a ""b"""\n2,"x\ny"\n', ",",
             [("t, s", True, 2, 1, 2, 0), ("note", False, 0, None, None, 2)], 2),
            ("semicolon", b"a;b\n1;2\n3;4\n", ";", [("a", True, 2, 1, 3, 0), ("b", True, 2, 2, 4, 0)], 2),
            ("tab", b"a\tb\n1\t2\n", "\t", [("a", True, 1, 1, 1, 0), ("b", True, 1, 2, 2, 0)], 1),
            ("no header", b"1,2\n3,4\n", ",", [("1", True, 2, 1, 3, 0), ("2", True, 2, 2, 4, 0)], 2),
            ("gaps", b"x\n" + b"".join(b"%d\n" % i for i in range(200)) + b"nan\n\n#c\ninf\n", ",",
             [("x", True, 200, 0, 199, 2)], 202),
            ("crlf bom", b"\xef\xbb\xbfk,v\r\n1,2\r\n", ",", [("k", True, 1, 1, 1, 0), ("v", True, 1, 2, 2, 0)], 1),
            ("huge line", huge, ",", [("v", False, 0, None, None, 1), ("n", True, 1, 1, 1, 0)], 1),
        ]
        sid = self.simulation("zoo", {name + ".csv": content for name, content, *_ in cases})
        for name, _, delimiter, columns, rows in cases:
            with self.subTest(name=name):
                r = table(sid, quote(name + ".csv"))
                self.assertEqual(r.status, 200, r)
                want = {"columns": [{"name": n, "numeric": num, "count": c, "min": lo, "max": hi, "gaps": g}
                                    for n, num, c, lo, hi, g in columns],
                        "rows": rows, "delimiter": delimiter}
                self.assertEqual(json.loads(r.body), want)

    def test_bad_inputs(self):
        sid = self.simulation("bad", {
            "bin.csv": b"a,b\n1,\x00\n",
            "long.csv": b"a\n" + b"1" * ((1 << 20) + 1) + b"\n",
            "wide.csv": b"," * 10000 + b"\n",
            "ok.csv": b"a,b\n1,2\n"})
        d = self.dir_of("bad")
        os.makedirs(os.path.join(d, "folder"))
        self.fill("elsewhere", {"e.csv": b"x\n1\n"})
        os.symlink("/etc/passwd", os.path.join(d, "passwd.csv"))
        os.symlink("../elsewhere/e.csv", os.path.join(d, "inside.csv"))
        cases = [
            ("bin.csv", "", 400, "Error reading table: a binary file (a NUL byte at byte 6)"),
            ("long.csv", "", 400, "Error reading table: a line longer than 1 MiB at byte 2"),
            ("wide.csv", "", 400, "Error reading table: more than 10000 columns at byte 0"),
            ("ok.csv", "y=c", 400, "Unknown column: c"),
            ("ok.csv", "x=c&y=a", 400, "Unknown column: c"),
            ("ok.csv", "x=a", 400, "Missing y: the column to read"),
            ("ok.csv", "y=a&points=0", 400, "Invalid points: a whole number from 1 to 10000"),
            ("ok.csv", "y=a&points=10001", 400, "Invalid points: a whole number from 1 to 10000"),
            ("missing.csv", "", 400, "Not a regular file inside the run's directory: missing.csv"),
            ("folder", "", 400, "Not a regular file inside the run's directory: folder"),
            ("passwd.csv", "", 400, "Not a regular file inside the run's directory: passwd.csv"),
            ("a%00b", "", 400, "Invalid path: a NUL or control character"),
        ]
        for path, query, status, message in cases:
            with self.subTest(path=path, query=query):
                self.assertError(table(sid, path, query), status, message)
        # A link that stays inside the results root is followed.
        self.assertEqual(table(sid, "inside.csv").status, 200)
        self.assertError(table(sid + 1000, "ok.csv"), 404, "Simulation not found")

    def test_series_downsampled_and_cached_by_identity(self):
        rows = ["step,loss"] + [f"{i},{(i * 7919) % 1000 / 10}" for i in range(1, 5001)]
        sid = self.simulation("series", {"m.csv": ("\n".join(rows) + "\n").encode()})
        exact = json.loads(table(sid, "m.csv", "x=step&y=loss&points=10000").body)
        self.assertEqual((exact["key"], exact["count"], exact["exact"]), ("loss", 5000, True))
        self.assertEqual(exact["step"][:3], [1, 2, 3])
        self.assertEqual(list(exact), ["key", "count", "step", "value", "exact"])
        thin = json.loads(table(sid, "m.csv", "x=step&y=loss&points=100").body)
        self.assertFalse(thin["exact"])
        points = [(i, (i * 7919) % 1000 / 10) for i in range(1, 5001)]
        self.assertEqual((thin["step"], thin["value"]), thinned(points, 100))
        # The row number as x by default.
        by_row = json.loads(table(sid, "m.csv", "y=step&points=5").body)
        self.assertEqual(by_row["step"][0], 1)
        self.assertEqual(by_row["step"][-1], 5000)
        # A changed file is read again.
        path = os.path.join(self.dir_of("series"), "m.csv")
        with open(path, "w") as f:
            f.write("step,loss\n1,5\n2,6\n")
        self.assertJson(table(sid, "m.csv", "x=step&y=loss"),
                        '{"key":"loss","count":2,"step":[1,2],"value":[5,6],"exact":true}')

    def test_from_and_to_bound_x(self):
        rows = ["step,loss"] + [f"{i * 10},{(i * 7919) % 1000 / 10}" for i in range(1, 5001)]
        sid = self.simulation("zoom", {"m.csv": ("\n".join(rows) + "\n").encode()})
        points = [(i * 10, (i * 7919) % 1000 / 10) for i in range(1, 5001)]
        by_row = [(i, y) for i, (_, y) in enumerate(points, 1)]
        cases = [
            # query, the points in range
            ("x=step&y=loss&from=25&to=60", [p for p in points if 25 <= p[0] <= 60]),
            ("x=step&y=loss&from=49990", points[-2:]),
            ("x=step&y=loss&to=10", points[:1]),
            ("x=step&y=loss&from=-1e3&to=1e9", points),
            ("x=step&y=loss&from=60&to=25", []),
            ("y=loss&from=2&to=3.5", by_row[1:3]),
            ("y=loss&from=4999.5&to=7000", by_row[-1:]),
            ("y=loss&from=0&to=0.5", []),
        ]
        for query, want in cases:
            for points_wanted in (10000, 7):
                with self.subTest(query=query, points=points_wanted):
                    r = table(sid, "m.csv", f"{query}&points={points_wanted}")
                    self.assertEqual(r.status, 200, r)
                    got = json.loads(r.body)
                    self.assertEqual(got["count"], len(want))
                    self.assertEqual(got["exact"], len(want) <= points_wanted)
                    if len(want) <= points_wanted:
                        expected = ([x for x, _ in want], [y for _, y in want])
                    else:
                        expected = thinned(want, points_wanted)
                    self.assertEqual((got["step"], got["value"]), expected)
        for name in ("from", "to"):
            for bad in ("abc", "", "1e999", "nan", "inf", "1,5", "0x10"):
                with self.subTest(name=name, bad=bad):
                    self.assertError(table(sid, "m.csv", f"y=loss&{name}={quote(bad)}"), 400,
                                     f"Invalid {name}: a number")
        r = request("GET", f"/api/catalogue/table?ids={sid}&path=m.csv&x=step&y=loss&from=25&to=60")
        self.assertJson(r, f'{{"{sid}":{{"key":"loss","count":4,"step":[30,40,50,60],'
                           f'"value":{json.dumps([y for _, y in points[2:6]], separators=(",", ":"))},"exact":true}}}}')
        self.assertError(request("GET", f"/api/catalogue/table?ids={sid}&path=m.csv&y=loss&to=x"), 400,
                         "Invalid to: a number")

    def test_a_file_rewritten_while_read_answers_one_version_whole(self):
        # Two versions of one file, of one size, rewritten in place over and
        # over in pieces: the answer is one of them whole, or the refusal,
        # never figures of both (while it is written, its head is one
        # version and its tail the other, and only its time tells).
        versions = [b"v,w\n" + b"1,10\n" * 3000000, b"v,w\n" + b"2,20\n" * 2000000 + b"3,30\n" * 1000000]
        self.assertEqual(len(versions[0]), len(versions[1]))
        sid = self.simulation("rewritten", {"m.csv": versions[0]})
        path = os.path.join(self.dir_of("rewritten"), "m.csv")
        wanted = {"": set(), "y=w&points=3": set()}
        # Each version written in place right after a read of the one before,
        # in the same size: a read must still tell them apart.
        for i, content in enumerate(versions):
            with open(path, "r+b") as f:
                f.write(content)
            for q in wanted:
                r = table(sid, "m.csv", q)
                self.assertEqual(r.status, 200, r)
                wanted[q].add(r.body)
            self.assertEqual(json.loads(table(sid, "m.csv", "").body)["columns"][0]["max"], [1, 3][i])
        stop = threading.Event()
        # Now and then the writer rests until a read begun in the rest is
        # answered, so that some reads meet a file at rest.
        resting, answered = threading.Event(), threading.Event()

        def rewrite():
            i = 0
            while not stop.is_set():
                with open(path, "r+b") as f:
                    content = versions[i % 2]
                    for at in range(0, len(content), 65536):
                        f.write(content[at:at + 65536])
                i += 1
                if i % 8 == 0:
                    answered.clear()
                    resting.set()
                    answered.wait(timeout=120)
                else:
                    time.sleep(random.uniform(0, 0.03))

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            seen = {"whole": 0, "refused": 0, "in a rest": 0}
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline or seen["in a rest"] < 2:
                for q in wanted:
                    in_a_rest = resting.is_set()
                    r = table(sid, "m.csv", q)
                    if in_a_rest:  # the file kept still all through this read
                        self.assertEqual(r.status, 200, r)
                    if r.status == 503:
                        self.assertError(r, 503, "Error reading table: the file kept changing while it was read")
                        seen["refused"] += 1
                    else:
                        self.assertEqual(r.status, 200, r)
                        self.assertIn(r.body, wanted[q])
                        seen["whole"] += 1
                    if in_a_rest:
                        seen["in a rest"] += 1
                        resting.clear()
                        answered.set()
        finally:
            stop.set()
            answered.set()
            writer.join()
        # Once it rests, the file's last version is what comes back.
        with open(path, "rb") as f:
            last = versions.index(f.read())
        for q in wanted:
            r = table(sid, "m.csv", q)
            self.assertEqual(r.status, 200, r)
        self.assertEqual(json.loads(table(sid, "m.csv", "").body)["columns"][0]["max"], [1, 3][last])

    def test_many_runs(self):
        a = self.simulation("run a", {"m.csv": b"t,v\n1,10\n2,20\n"})
        b = self.simulation("run b", {"m.csv": b"t;v\n1;30\n"})
        c = self.simulation("run c", {"other.csv": b"t,v\n1,1\n"})
        r = request("GET", f"/api/catalogue/table?ids={a},{b},{c},{a + 1000},x&path=m.csv&x=t&y=v")
        self.assertJson(r, f'{{"{a}":{{"key":"v","count":2,"step":[1,2],"value":[10,20],"exact":true}},'
                           f'"{b}":{{"key":"v","count":1,"step":[1],"value":[30],"exact":true}}}}')
        too_many = ",".join(str(a) for _ in range(65))
        self.assertError(request("GET", f"/api/catalogue/table?ids={too_many}&path=m.csv&y=v"), 400, "More than 64 ids")
        self.assertError(request("GET", f"/api/catalogue/table?ids={a}&y=v"), 400,
                         "Missing path: the file below each run's directory")
        self.assertError(request("GET", f"/api/catalogue/table?path=m.csv&y=v"), 400, "Missing ids")


if __name__ == "__main__":
    unittest.main(verbosity=2)
