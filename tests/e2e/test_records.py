"""Run records against the real binary: creation for scripts, metric
batches and series, tags, note, status, every run's records, and the
delete of a run racing its batches."""

import gzip
import json
import random
import sqlite3
import threading
import unittest
import urllib.parse

import harness
from harness import Connection, request
from upload_fixtures import clear_catalogue, query

BASE = "/api/catalogue"
SPIRAL = {"search": {"spiral": {"step": 1}}}


def post_json(path, value, method="POST", headers=None):
    body = value if isinstance(value, (bytes, str)) else json.dumps(value)
    # A batch of a million points takes a sanitizer build on a loaded machine
    # far longer than an ordinary request.
    return request(method, BASE + path, body=body, headers=headers, timeout=300)


def batch(key, steps, values, times=None):
    metric = {"key": key, "step": steps, "value": values}
    if times is not None:
        metric["time"] = times
    return {"metrics": [metric]}


def downsample(points, limit, lo=0, hi=2**53 - 1):
    """The series an answer should give for (step, value) points: every point
    of [lo, hi] when they are at most `limit`, else per bucket of the range
    between the first and last stored step its minimum and maximum."""
    inside = sorted(p for p in points if lo <= p[0] <= hi)
    if len(inside) <= limit:
        return [s for s, _ in inside], [v for _, v in inside], True
    first, last = inside[0][0], inside[-1][0]
    buckets = {}
    for s, v in inside:
        b = (s - first) * limit // (last - first + 1)
        low, high = buckets.get(b, ((s, v), (s, v)))
        if v < low[1]:
            low = (s, v)
        if v > high[1]:
            high = (s, v)
        buckets[b] = (low, high)
    out = []
    for b in sorted(buckets):
        low, high = buckets[b]
        out += sorted({low, high})
    return [s for s, _ in out], [v for _, v in out], False


class RecordsTestCase(harness.ApiAnswers, harness.ServerTestCase):

    def setUp(self):
        clear_catalogue(self.server)
        db = sqlite3.connect(self.server.db_path)
        for table in ("run_metric_points", "run_metric_summaries", "run_metric_blocks", "run_tags", "run_notes",
                      "run_status"):
            db.execute(f"DELETE FROM {table}")
        db.commit()
        db.close()

    def sql(self, statement, *args):
        return query(self.server.db_path, statement, *args)

    def make(self, **extra):
        config = dict(SPIRAL, n=random.random())
        r = post_json("/create", dict(config=config, **extra))
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)["id"]

    def ok_json(self, r):
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
        return json.loads(r.body)


class CreateTest(RecordsTestCase):

    def test_object_stored_as_compact_text_and_found_again(self):
        config = '{ "search" : {"levy": [1, 2.50, {"z":null}]}, "name": "m\u00fc<&>", "a\\"b": "\\n" }'
        r = post_json("/create", '{"config": ' + config + "}")
        run = self.ok_json(r)["id"]
        self.assertJson(r, f'{{"id":{run},"name":"simulation_1","existed":false}}')
        stored = self.sql("SELECT config FROM simulations")[0][0]
        self.assertEqual(stored, '{"search":{"levy":[1,2.50,{"z":null}]},"name":"m\u00fc<&>","a\\"b":"\\n"}')
        # The same configuration as a text finds that run, here and in the
        # catalogue's own creation route.
        self.assertJson(post_json("/create", {"config": stored}),
                        f'{{"id":{run},"name":"simulation_1","existed":true}}')
        self.assertJson(request("POST", "/api/simulations/create", body=stored),
                        f'{{"id":{run},"name":"simulation_1"}}')

    def test_names_and_fresh_runs(self):
        text = json.dumps(SPIRAL)
        first = post_json("/create", {"config": text, "name": " baseline "})
        run = self.ok_json(first)["id"]
        self.assertJson(first, f'{{"id":{run},"name":"baseline","existed":false}}')
        self.assertTrue(harness.os.path.isdir(harness.os.path.join(self.server.results, "baseline")))
        # The same text with another name: the existing run, under its own name.
        self.assertJson(post_json("/create", {"config": text, "name": "other"}),
                        f'{{"id":{run},"name":"baseline","existed":true}}')
        self.assertJson(post_json("/create", {"config": text, "new": True}),
                        f'{{"id":{run + 1},"name":"simulation_2","existed":false}}')
        self.assertError(post_json("/create", {"config": text, "new": True, "name": "baseline"}), 409,
                         "A simulation with that name already exists")
        for name in ["", "  ", "a/b", ".."]:
            with self.subTest(name=name):
                self.assertError(post_json("/create", {"config": text, "name": name}), 400,
                                 "Invalid request body or missing name")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM simulations")[0][0], 2)

    def test_refusals(self):
        cases = [
            ('{"config": {"search": {}}}', "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ('{"config": ""}', "Config cannot be empty"),
            ('{"config": "{x"}', "Invalid configuration format: must be valid JSON"),
            ('{"config": 7}', "config: must be an object or a text"),
            ('{}', "config: missing"),
            ('{"config": {"search": {"levy": 1}}, "new": 1}', "new: must be true or false"),
            ('{"config": {"search"', "Invalid request body: must be a JSON object"),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                self.assertError(post_json("/create", body), 400, message)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM simulations")[0][0], 0)

    def test_eight_creators_of_one_text_see_one_new_run(self):
        text = json.dumps(dict(SPIRAL, seed=None))
        barrier = threading.Barrier(8)
        answers = []

        def create():
            with Connection() as conn:
                barrier.wait()
                answers.append(json.loads(conn.request("POST", BASE + "/create",
                                                       body=json.dumps({"config": text})).body))

        threads = [threading.Thread(target=create) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(a["existed"] for a in answers), [False] + [True] * 7)
        self.assertEqual(len({(a["id"], a["name"]) for a in answers}), 1)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM simulations")[0][0], 1)


class MetricsTest(RecordsTestCase):

    def test_batch_summaries_and_a_retried_batch(self):
        run = self.make()
        body = {"metrics": [
            {"key": "loss/train", "step": [0, 1, 2], "value": [0.5, 0.25, 0.125], "time": [10, 11, 12.5]},
            {"key": "acc", "step": [5], "value": [0.75]},
        ]}
        for _ in range(2):  # sent again after a lost answer: nothing doubles
            self.assertJson(post_json(f"/{run}/metrics", body), '{"points":4}')
        self.assertEqual(self.sql("SELECT COUNT(*) FROM run_metric_points")[0][0], 4)
        self.assertEqual(self.sql("SELECT step, wall_time FROM run_metric_points WHERE key = 'loss/train'"),
                         [(0, 10.0), (1, 11.0), (2, 12.5)])
        self.assertJson(request("GET", f"{BASE}/{run}/metrics"),
                        '[{"key":"acc","count":1,"first_step":5,"last_step":5,"min":0.75,"max":0.75,"last":0.75},'
                        '{"key":"loss/train","count":3,"first_step":0,"last_step":2,"min":0.125,"max":0.5,"last":0.125}]')
        # A replaced maximum lowers the summary's maximum; a point past the
        # end becomes the last value.
        self.assertJson(post_json(f"/{run}/metrics", batch("loss/train", [0, 7], [0.2, 0.3])), '{"points":2}')
        summary = json.loads(request("GET", f"{BASE}/{run}/metrics").body)[1]
        self.assertEqual(summary, {"key": "loss/train", "count": 4, "first_step": 0, "last_step": 7,
                                   "min": 0.125, "max": 0.3, "last": 0.3})
        # The time defaults to the server's clock.
        wall = self.sql("SELECT wall_time FROM run_metric_points WHERE key = 'acc'")[0][0]
        self.assertGreater(wall, 1.7e9)

    def test_downsampled_series_matches_one_computed_here(self):
        run = self.make()
        rng = random.Random(5)
        points, step = [], 0
        for _ in range(20000):
            step += rng.randint(1, 9)
            points.append((step, rng.choice([rng.random(), rng.random() * 100, -rng.random()])))
        for at in range(0, len(points), 5000):
            part = points[at:at + 5000]
            r = post_json(f"/{run}/metrics", batch("loss/train", [s for s, _ in part], [v for _, v in part]))
            self.assertEqual(r.status, 200, r)
        cases = [("", 1000, 0, 2**53 - 1), ("?points=37", 37, 0, 2**53 - 1),
                 ("?points=100&from=5000&to=60000", 100, 5000, 60000),
                 ("?points=10000&from=1000&to=30000", 10000, 1000, 30000)]
        for query_text, limit, lo, hi in cases:
            with self.subTest(query=query_text):
                got = self.ok_json(request("GET", f"{BASE}/{run}/metrics/loss%2Ftrain{query_text}"))
                steps, values, exact = downsample(points, limit, lo, hi)
                self.assertEqual(got["count"], sum(1 for s, _ in points if lo <= s <= hi))
                self.assertEqual((got["step"], got["value"], got["exact"]), (steps, values, exact))
        # The key may also come with its slash as it is.
        got = self.ok_json(request("GET", f"{BASE}/{run}/metrics/loss/train?points=5"))
        self.assertEqual(got["key"], "loss/train")
        self.assertEqual(got["step"], downsample(points, 5)[0])

    def assertSeriesAsComputedHere(self, run, key, points, cases):
        for limit, lo, hi in cases:
            with self.subTest(key=key, points=limit, lo=lo, hi=hi):
                got = self.ok_json(request("GET", f"{BASE}/{run}/metrics/{key}?points={limit}&from={lo}&to={hi}"))
                steps, values, exact = downsample(points, limit, lo, hi)
                self.assertEqual(got["count"], sum(1 for s, _ in points if lo <= s <= hi))
                self.assertEqual((got["step"], got["value"], got["exact"]), (steps, values, exact))

    def test_series_stay_exact_after_points_are_replaced_and_filled_in(self):
        run = self.make()
        rng = random.Random(11)
        # Few distinct values, so equal minimums and maximums are common.
        stored = {s: float(rng.choice([0, 1, 2, 3])) for s in range(30000) if not 10000 <= s < 10500}
        for s in rng.sample(sorted(stored), 40):
            stored[s] = rng.choice([-50.0, 50.0])
        steps = sorted(stored)
        for at in range(0, len(steps), 4000):
            part = steps[at:at + 4000]
            self.ok_json(post_json(f"/{run}/metrics", batch("dense", part, [stored[s] for s in part])))
        # A batch out of order: points sent again with new values, and some
        # of the gap filled in.
        later = rng.sample(steps, 500) + rng.sample(range(10000, 10500), 200)
        rng.shuffle(later)
        for s in later:
            stored[s] = float(rng.choice([-1, 0, 4]))
        self.ok_json(post_json(f"/{run}/metrics", batch("dense", later, [stored[s] for s in later])))
        self.ok_json(post_json(f"/{run}/metrics", batch("dense", [30000, 30001, 30070], [9.0, -9.0, 9.0])))
        stored.update({30000: 9.0, 30001: -9.0, 30070: 9.0})
        # Few points far apart: buckets wide enough for whole blocks, yet at
        # times few enough points to show them all.
        sparse = [(s * 1000, float(s % 7)) for s in range(200)]
        self.ok_json(post_json(f"/{run}/metrics", batch("sparse", [s for s, _ in sparse], [v for _, v in sparse])))
        dense = sorted(stored.items())
        top = 2**53 - 1
        dense_cases = [(limit, lo, hi) for limit in (1, 7, 300, 469, 1000, 10000)
                       for lo, hi in ((0, top), (63, 20000), (64, 12799), (1001, 29900))]
        sparse_cases = [(100, 0, top), (500, 0, top), (3, 999, 150001)]

        def check():
            self.assertSeriesAsComputedHere(run, "dense", dense, dense_cases)
            self.assertSeriesAsComputedHere(run, "sparse", sparse, sparse_cases)

        check()
        # A store from before the blocks were kept: they are built from the
        # points at start, the same as they were kept batch by batch.
        kept = self.sql("SELECT * FROM run_metric_blocks ORDER BY simulation_id, key, width, block")
        self.server.stop()
        db = sqlite3.connect(self.server.db_path)
        db.execute("DROP TABLE run_metric_blocks")
        db.commit()
        db.close()
        self.server.start()
        self.assertEqual(self.sql("SELECT * FROM run_metric_blocks ORDER BY simulation_id, key, width, block"), kept)
        check()

    def test_wall_times_beside_the_steps_on_request(self):
        run = self.make()
        rng = random.Random(2)
        steps = list(range(0, 6000, 2))
        values = [rng.random() for _ in steps]
        times = [1798761600 + s * 0.25 + rng.random() / 8 for s in steps]
        self.ok_json(post_json(f"/{run}/metrics", batch("loss", steps, values, times)))
        time_of = dict(zip(steps, times))
        for query_text in ("points=40", "points=5000", "points=100&from=1001&to=4000"):
            with self.subTest(query=query_text):
                plain = request("GET", f"{BASE}/{run}/metrics/loss?{query_text}")
                timed = self.ok_json(request("GET", f"{BASE}/{run}/metrics/loss?{query_text}&x=time"))
                self.assertEqual(list(timed), ["key", "count", "step", "value", "time", "exact"])
                self.assertEqual(timed["time"], [time_of[s] for s in timed["step"]])
                # The rest of the answer is the one without times.
                del timed["time"]
                self.assertEqual(timed, json.loads(plain.body))
                self.assertNotIn(b'"time"', plain.body)
                self.assertEqual(request("GET", f"{BASE}/{run}/metrics/loss?{query_text}&x=step").body, plain.body)
        both = self.ok_json(request("GET", f"{BASE}/series?ids={run},999&key=loss&points=10&x=time"))
        self.assertEqual(both[str(run)]["time"], [time_of[s] for s in both[str(run)]["step"]])
        self.assertJson(request("GET", f"{BASE}/{run}/metrics/loss?from=7000&x=time"),
                        '{"key":"loss","count":0,"step":[],"value":[],"time":[],"exact":true}')
        for path in (f"/{run}/metrics/loss?x=wall", f"/series?ids={run}&key=loss&x=TIME"):
            with self.subTest(path=path):
                self.assertError(request("GET", BASE + path), 400, "x: not step or time")

    def test_series_refusals(self):
        run = self.make()
        post_json(f"/{run}/metrics", batch("a", [1], [2]))
        for query_text, message in [("points=10001", "points: not an integer from 1 to 10000"),
                                    ("points=0", "points: not an integer from 1 to 10000"),
                                    ("points=x", "points: not an integer from 1 to 10000"),
                                    ("from=-1", "from: not an integer from 0 to 9007199254740991")]:
            with self.subTest(query=query_text):
                self.assertError(request("GET", f"{BASE}/{run}/metrics/a?{query_text}"), 400, message)
        self.assertError(request("GET", f"{BASE}/{run}/metrics/b"), 404, "Metric not found")
        self.assertError(request("GET", f"{BASE}/999/metrics/a"), 404, "Simulation not found")
        self.assertJson(request("GET", f"{BASE}/{run}/metrics/a?from=5"),
                        '{"key":"a","count":0,"step":[],"value":[],"exact":true}')

    def test_series_of_several_runs(self):
        runs = [self.make() for _ in range(3)]
        for i, run in enumerate(runs[:2]):
            post_json(f"/{run}/metrics", batch("k", [0, 1], [i, i + 1]))
        ids = f"{runs[1]},{runs[0]},999,{runs[2]},{runs[0]}"
        got = self.ok_json(request("GET", f"{BASE}/series?ids={ids}&key=k&points=1"))
        self.assertEqual(list(got), [str(runs[1]), str(runs[0])])
        self.assertEqual(got[str(runs[0])], {"key": "k", "count": 2, "step": [0, 1], "value": [0, 1], "exact": False})
        many = ",".join(str(i) for i in range(1, 66))
        self.assertError(request("GET", f"{BASE}/series?ids={many}&key=k"), 400, "ids: more than 64 runs")
        self.assertError(request("GET", f"{BASE}/series?ids=1"), 400, "key: missing")

    def test_bad_batches_store_nothing(self):
        run = self.make()
        post_json(f"/{run}/metrics", batch("kept", [0], [1]))
        good = {"key": "a", "step": [1, 2], "value": [1, 2]}

        def two(bad):  # a good column first: it must not be kept either
            return json.dumps({"metrics": [good, bad]})

        cases = [
            (two({"key": "b", "step": [1, 2], "value": [1]}),
             "metrics[1]: columns of unequal length (2 steps, 1 values)"),
            (two({"key": "b", "step": [-1], "value": [1]}), "metrics[1].step[0]: negative step"),
            (two({"key": "b", "step": [1.5], "value": [1]}), "metrics[1].step[0]: fractional step"),
            (two({"key": "b", "step": [2**53], "value": [1]}), "metrics[1].step[0]: step of 2^53 or more"),
            ('{"metrics":[{"key":"b","step":[1],"value":[1e999]}]}', "metrics[0].value[0]: not a finite number"),
            (two({"key": "b", "step": [1], "value": ["1"]}), "metrics[1].value[0]: not a number"),
            (two({"key": "", "step": [1], "value": [1]}), "metrics[1].key: empty"),
            (two({"key": "k" * 251, "step": [1], "value": [1]}), "metrics[1].key: over 250 bytes"),
            (two({"key": "a\nb", "step": [1], "value": [1]}), "metrics[1].key: holds a control character"),
            (two({"key": "b ", "step": [1], "value": [1]}), "metrics[1].key: has leading or trailing blanks"),
            (b'{"metrics":[{"key":"\xc3(","step":[1],"value":[1]}]}', "metrics[0].key: not UTF-8"),
            ('{"metrics":[{"key":"b","step":[' + ",".join(["0"] * 1000001) + '],"value":[]}]}',
             "metrics: more than 1,000,000 points in one batch"),
            ('{"metrics":[', "Invalid JSON"),
            ("[]", "body: not a JSON object"),
        ]
        for body, message in cases:
            with self.subTest(message=message):
                self.assertError(post_json(f"/{run}/metrics", body), 400, message)
        self.assertEqual(self.sql("SELECT key, step FROM run_metric_points"), [("kept", 0)])
        self.assertEqual(self.sql("SELECT key, count FROM run_metric_summaries"), [("kept", 1)])
        self.assertError(post_json("/999/metrics", batch("a", [1], [1])), 404, "Simulation not found")
        # A declared body over 64 MiB is refused before it is read.
        with Connection() as conn:
            conn.send(harness.build_request("POST", f"{BASE}/{run}/metrics",
                                            headers={"Content-Length": str((64 << 20) + 1)}))
            self.assertError(conn.read_response(), 400, "Request body over 64 MiB")

    def test_ids_as_the_item_routes_read_them(self):
        run = self.make()
        self.assertJson(post_json(f"/0{run}/metrics", batch("a", [1], [1])), '{"points":1}')
        self.assertEqual(self.ok_json(request("GET", f"{BASE}/{run}%09/metrics"))[0]["count"], 1)

    def test_delete_racing_batches_leaves_no_orphan(self):
        for _ in range(5):
            run = self.make()
            answers = []
            start = threading.Barrier(5)

            def send(key):
                with Connection() as conn:
                    start.wait()
                    for i in range(20):
                        body = json.dumps(batch(key, list(range(i * 500, i * 500 + 500)), [1.0] * 500))
                        answers.append(conn.request("POST", f"{BASE}/{run}/metrics", body=body).status)

            def remove():
                start.wait()
                answers.append(("delete", request("DELETE", f"/api/simulations/{run}").status))

            threads = [threading.Thread(target=send, args=(f"k{i}",)) for i in range(4)]
            threads.append(threading.Thread(target=remove))
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertIn(("delete", 200), answers)
            self.assertTrue(set(a for a in answers if not isinstance(a, tuple)) <= {200, 404}, answers)
            for table in ("run_metric_points", "run_metric_summaries", "run_metric_blocks"):
                self.assertEqual(self.sql(f"SELECT COUNT(*) FROM {table} WHERE simulation_id = ?", run)[0][0], 0)


class TagsNoteStatusTest(RecordsTestCase):

    def test_tags(self):
        run = self.make()
        self.assertJson(post_json(f"/{run}/tags", ["wind-3", "baseline", "wind-3"], "PUT"),
                        '["baseline","wind-3"]')
        self.assertJson(post_json(f"/{run}/tags", ["b"], "PUT"), '["b"]')
        cases = [(["a", ""], "tags[1]: empty"), (["x" * 65], "tags[0]: over 64 bytes"),
                 (["a,b"], "tags[0]: holds a comma"), (["a\tb"], "tags[0]: holds a control character"),
                 ([f"t{i}" for i in range(65)], "tags: more than 64 for one run"),
                 ([1], "[0]: not a text"), ({"a": 1}, "body: not a list of texts")]
        for body, message in cases:
            with self.subTest(message=message):
                self.assertError(post_json(f"/{run}/tags", body, "PUT"), 400, message)
        self.assertEqual(self.sql("SELECT tag FROM run_tags"), [("b",)])
        self.assertError(post_json("/999/tags", ["a"], "PUT"), 404, "Simulation not found")

    def test_note(self):
        run = self.make()
        r = self.ok_json(post_json(f"/{run}/note", {"note": "wind from the west \u2014 retry"}, "PUT"))
        self.assertEqual(r["note"], "wind from the west \u2014 retry")
        self.assertRegex(r["updated_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(self.ok_json(post_json(f"/{run}/note", {"note": "x" * 65536}, "PUT"))["note"], "x" * 65536)
        self.assertError(post_json(f"/{run}/note", {"note": "x" * 65537}, "PUT"), 400, "note: over 64 KiB")
        self.assertError(post_json(f"/{run}/note", {"text": "a"}, "PUT"), 400, "note: missing")
        self.assertEqual(len(self.sql("SELECT note FROM run_notes")[0][0]), 65536)

    def test_status_keeps_omitted_members(self):
        run = self.make()
        first = {"state": "running", "started_at": "2027-01-01T10:00:00+01:00", "host": "node-7",
                 "command": "sim --seed 3", "commit": "abc123"}
        self.ok_json(post_json(f"/{run}/status", first, "PUT"))
        got = self.ok_json(post_json(f"/{run}/status", {"state": "failed", "ended_at": "2027-01-01T10:05:00.5Z",
                                                        "message": "out of memory"}, "PUT"))
        self.assertEqual(got, {"state": "failed", "started_at": "2027-01-01T10:00:00+01:00",
                               "ended_at": "2027-01-01T10:05:00.5Z", "host": "node-7", "command": "sim --seed 3",
                               "commit": "abc123", "message": "out of memory"})
        cases = [({"state": "done"}, "state: not one of running, finished, failed, interrupted"),
                 ({"started_at": "2027-01-01 10:00"}, "started_at: not an RFC 3339 time"),
                 ({"ended_at": "2027-02-30T00:00:00Z"}, "ended_at: not an RFC 3339 time"),
                 ({"host": 3}, "host: not a text")]
        for body, message in cases:
            with self.subTest(message=message):
                self.assertError(post_json(f"/{run}/status", body, "PUT"), 400, message)
        self.assertEqual(self.sql("SELECT state FROM run_status"), [("failed",)])


class RecordsAnswerTest(RecordsTestCase):

    def test_every_run_with_records_and_gzip(self):
        a, b, c = self.make(), self.make(), self.make()
        post_json(f"/{a}/tags", ["baseline"], "PUT")
        post_json(f"/{c}/metrics", {"metrics": [{"key": "z", "step": [1, 2], "value": [3, -1]},
                                                {"key": "a", "step": [4], "value": [0.5]}]})
        post_json(f"/{c}/status", {"state": "finished"}, "PUT")
        want = (f'{{"{a}":{{"tags":["baseline"],"note":"","status":null,"metrics":{{}},"values":{{}}}},'
                f'"{c}":{{"tags":[],"note":"","status":{{"state":"finished","started_at":null,"ended_at":null,'
                '"host":null,"command":null,"commit":null,"message":null},'
                '"metrics":{"a":{"last":0.5,"min":0.5,"max":0.5,"last_step":4},'
                '"z":{"last":-1,"min":-1,"max":3,"last_step":2}},"values":{}}}')
        plain = request("GET", BASE + "/records")
        self.assertJson(plain, want)
        self.assertIsNone(plain.header("Content-Encoding"))
        packed = request("GET", BASE + "/records", headers={"Accept-Encoding": "br, gzip;q=0.5"})
        self.assertEqual(packed.header("Content-Encoding"), "gzip")
        self.assertEqual(packed.header("Vary"), "Accept-Encoding")
        self.assertEqual(gzip.decompress(packed.body), want.encode() + b"\n")
        refused = request("GET", BASE + "/records", headers={"Accept-Encoding": "gzip;q=0"})
        self.assertIsNone(refused.header("Content-Encoding"))
        # The catalogue's own answers are never encoded.
        for path in ["/api/simulations", f"/api/simulations/{a}"]:
            with self.subTest(path=path):
                r = request("GET", path, headers={"Accept-Encoding": "gzip"})
                self.assertEqual(r.status, 200)
                self.assertIsNone(r.header("Content-Encoding"))
        # A deleted run's records go with it.
        self.assertEqual(request("DELETE", f"/api/simulations/{c}").status, 200)
        self.assertEqual(list(json.loads(request("GET", BASE + "/records").body)), [str(a)])

    def test_summary_values_make_a_record(self):
        only_summary, both, broken, neither = self.make(), self.make(), self.make(), self.make()
        post_json(f"/{both}/tags", ["b"], "PUT")

        def put_summary(run, body):
            r = request("PUT", f"{BASE}/{run}/files/summary.json", body=body)
            self.assertEqual(r.status, 200, r)
        put_summary(only_summary, b'{"coverage_final":0.75,"loss":{"final":0.125},"label":"x","n":[1]}')
        put_summary(both, b'{"found":3}')
        put_summary(broken, b'{"found":')  # not JSON: its run is shown without values, never a failure
        records = self.ok_json(request("GET", BASE + "/records"))
        self.assertEqual(records[str(only_summary)],
                         {"tags": [], "note": "", "status": None, "metrics": {},
                          "values": {"coverage_final": 0.75, "loss.final": 0.125}})
        self.assertEqual(records[str(both)]["tags"], ["b"])
        self.assertEqual(records[str(both)]["values"], {"found": 3})
        self.assertNotIn(str(broken), records)
        self.assertNotIn(str(neither), records)
        # A changed summary is read again.
        put_summary(only_summary, b'{"coverage_final":1}')
        self.assertEqual(self.ok_json(request("GET", BASE + "/records"))[str(only_summary)]["values"],
                         {"coverage_final": 1})

    def test_records_of_named_runs(self):
        tagged, measured, noted, bare = self.make(), self.make(), self.make(), self.make()
        post_json(f"/{tagged}/tags", ["wind", "long"], "PUT")
        post_json(f"/{measured}/metrics", batch("loss", [0, 1], [0.5, 0.25]))
        r = request("PUT", f"{BASE}/{measured}/files/summary.json", body=b'{"found":3}')
        self.assertEqual(r.status, 200, r)
        post_json(f"/{noted}/note", {"note": "line one\nline two"}, "PUT")
        whole = json.loads(request("GET", BASE + "/records").body)

        # Each run as the whole answer has it, in id order; unknown, repeated and
        # recordless runs left out, as the series of several runs leaves them.
        cases = [
            (f"{noted},{tagged}", [tagged, noted]),
            (f"{measured}", [measured]),
            (f"{tagged},{tagged},{bare},999999,x,{measured}", [tagged, measured]),
            (f"{bare}", []),
            (urllib.parse.quote(f"{noted},{tagged}", safe=""), [tagged, noted]),
        ]
        for ids, want in cases:
            with self.subTest(ids=ids):
                text = json.dumps({str(run): whole[str(run)] for run in want}, separators=(",", ":"))
                plain = request("GET", f"{BASE}/records?ids={ids}")
                self.assertJson(plain, text)
                self.assertEqual(plain.header("Vary"), "Accept-Encoding")
                self.assertIsNone(plain.header("Content-Encoding"))
                packed = request("GET", f"{BASE}/records?ids={ids}", headers={"Accept-Encoding": "gzip"})
                self.assertEqual(packed.header("Content-Encoding"), "gzip")
                self.assertEqual(gzip.decompress(packed.body), text.encode() + b"\n")

        too_many = ",".join(str(i) for i in range(1, 1002))
        for ids, message in [("", "ids: missing"), (f"{tagged},,{noted}", "ids: an empty id"),
                             (f"{tagged},", "ids: an empty id"), (too_many, "ids: more than 1000 runs")]:
            with self.subTest(ids=ids[:40]):
                self.assertError(request("GET", f"{BASE}/records?ids={ids}"), 400, message)
        self.assertJson(request("GET", f"{BASE}/records?ids={','.join(str(i) for i in range(1, 1001))}"),
                        json.dumps({str(run): whole[str(run)] for run in sorted(map(int, whole)) if run <= 1000},
                                   separators=(",", ":")))

    def test_rename_keeps_records(self):
        run = self.make()
        post_json(f"/{run}/note", {"note": "kept"}, "PUT")
        r = request("PUT", f"/api/simulations/{run}/rename", body='{"name":"renamed"}')
        self.assertEqual(r.status, 200, r)
        self.assertEqual(json.loads(request("GET", BASE + "/records").body)[str(run)]["note"], "kept")


if __name__ == "__main__":
    harness.main()
