"""The JSON API against the real binary: answer shapes, the catalogue, the
item routes, creation, timing, rename and delete."""

import json
import os
import shutil
import threading
import unittest

import harness
from harness import Connection, request
from upload_fixtures import clear_catalogue, query

SPIRAL = '{"search": {"spiral": {"step": 1}}}'


def create(body):
    return request("POST", "/api/simulations/create", body=body)


class ApiTestCase(harness.ApiAnswers, harness.ServerTestCase):

    def setUp(self):
        # Every test starts from an empty catalogue and results root.
        clear_catalogue(self.server)

    def sql(self, statement, *args):
        return query(self.server.db_path, statement, *args)

    def make(self, config=None):
        r = create(config or json.dumps({"search": {"levy": None}, "n": os.urandom(4).hex()}))
        self.assertEqual(r.status, 200, r)
        return json.loads(r.body)


class ConventionsTest(ApiTestCase):

    def test_preflights(self):
        cases = [
            ("/api/simulations", "GET"),
            ("/api/simulations/create", "POST"),
            ("/api/simulations/", "GET, PUT, POST, DELETE, OPTIONS"),
            ("/api/simulations/create/", "GET, PUT, POST, DELETE, OPTIONS"),
            ("/api/simulations/7/anything", "GET, PUT, POST, DELETE, OPTIONS"),
        ]
        for path, methods in cases:
            with self.subTest(path=path):
                r = request("OPTIONS", path)
                self.assertEqual((r.status, r.body), (200, b""))
                self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
                self.assertEqual(r.header("Access-Control-Allow-Methods"), methods)
                self.assertIsNone(r.header("Access-Control-Allow-Headers"))

    def test_lower_case_options_is_no_preflight(self):
        self.assertJson(request("options", "/api/simulations"), "[]")
        self.assertError(request("options", "/api/simulations/create"), 405, "Method not allowed")


class ListTest(ApiTestCase):

    def test_empty_list_for_every_method(self):
        for method in ("GET", "POST", "DELETE", "PATCH"):
            with self.subTest(method=method):
                self.assertJson(request(method, "/api/simulations"), "[]")
        head = request("HEAD", "/api/simulations")
        self.assertEqual((head.status, head.body, head.header("Content-Length")), (200, b"", "3"))

    def test_records_and_escaping(self):
        config = '{"search": {"spiral": 1}, "note": "<b>&\\u2028"}'
        made = self.make(config)
        self.sql("UPDATE simulations SET created_at = '2025-03-04 05:06:07.250' WHERE id = ?", made["id"])
        r = request("GET", "/api/simulations")
        expected = ('[{"id":%d,"name":"simulation_1","resources":null,"created_at":"2025-03-04T05:06:07.25Z",'
                    '"config":"{\\"search\\": {\\"spiral\\": 1}, \\"note\\": \\"\\u003cb\\u003e\\u0026\\\\u2028\\"}",'
                    '"search_time":null,"total_time":null,"total_size_bytes":0}]') % made["id"]
        self.assertJson(r, expected)

    def test_unreadable_row_is_logged_and_left_out(self):
        first = self.make()
        self.sql("INSERT INTO simulations(name) VALUES(NULL)")
        last = self.make()
        body = json.loads(request("GET", "/api/simulations").body)
        self.assertEqual([s["id"] for s in body], [first["id"], last["id"]])
        self.assertTrue(self.server.wait_log(
            r'Row scan error: sql: Scan error on column index 1, name "name": converting NULL to string is unsupported'))


class DetailsTest(ApiTestCase):

    def test_dispatch_table(self):
        made = self.make()
        sid = made["id"]
        cases = [
            ("GET", "/api/simulations/", 404, "Not found"),
            ("DELETE", "/api/simulations/", 404, "Not found"),
            ("GET", "/api/simulations/create/", 404, "Not found"),
            ("PUT", "/api/simulations/create/x", 404, "Not found"),
            ("POST", f"/api/simulations/{sid}/time", 405, "Method not allowed"),
            ("PUT", f"/api/simulations/{sid}", 405, "Method not allowed"),
            ("DELETE", f"/api/simulations/{sid}/x", 405, "Method not allowed"),
            ("HEAD", f"/api/simulations/{sid}", 405, "Method not allowed"),
            ("get", f"/api/simulations/{sid}", 405, "Method not allowed"),
            ("GET", "/api/simulations/Create", 404, "Simulation not found"),
            ("GET", "/api/simulations/abc", 404, "Simulation not found"),
        ]
        for method, path, status, message in cases:
            with self.subTest(method=method, path=path):
                r = request(method, path, body=b"" if method in ("PUT", "POST") else None)
                if method == "HEAD":
                    self.assertEqual(r.status, status)
                else:
                    self.assertError(r, status, message)
        for path in (f"/api/simulations/{sid}/", f"/api/simulations/{sid}/time/whatever", f"/api/simulations/00{sid}"):
            with self.subTest(path=path):
                r = request("GET", path)
                self.assertEqual(json.loads(r.body)["id"], sid)

    def test_resources_and_sizes(self):
        made = self.make()
        sid, name = made["id"], made["name"]
        r = request("GET", f"/api/simulations/{sid}")
        self.assertEqual(json.loads(r.body)["resources"], [])
        self.assertIn(b'"resources":[]', r.body)
        with open(os.path.join(self.server.results, name, "a.bin"), "wb") as f:
            f.write(b"x" * 100)
        with open(os.path.join(self.server.results, name, "b.bin"), "wb") as f:
            f.write(b"x" * 250)
        for fn in ("a.bin", "b.bin", "gone.bin", "../../escape"):
            self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, ?)", sid, fn)
        details = json.loads(request("GET", f"/api/simulations/{sid}").body)
        self.assertEqual(details["resources"], ["a.bin", "b.bin", "gone.bin", "../../escape"])
        self.assertEqual(details["total_size_bytes"], 350)
        os.unlink(os.path.join(self.server.results, name, "a.bin"))
        details = json.loads(request("GET", f"/api/simulations/{sid}").body)
        self.assertEqual(details["total_size_bytes"], 250)
        self.assertEqual(len(details["resources"]), 4)


class CreateTest(ApiTestCase):

    def test_errors_in_order(self):
        cases = [
            ("GET", SPIRAL, 405, "Method not allowed"),
            ("post", SPIRAL, 405, "Method not allowed"),
            ("POST", "", 400, "Config cannot be empty"),
            ("POST", " ", 400, "Invalid configuration format: must be valid JSON"),
            ("POST", "[]", 400, "Invalid configuration format: must be valid JSON"),
            ("POST", "1", 400, "Invalid configuration format: must be valid JSON"),
            ("POST", "{} {}", 400, "Invalid configuration format: must be valid JSON"),
            ("POST", '{"search": {"spiral": 1e400}}', 400, "Invalid configuration format: must be valid JSON"),
            ("POST", "[" * 10001 + "]" * 10001, 400, "Invalid configuration format: must be valid JSON"),
            ("POST", b'{"search": {"levy": "\xff"}, "x": "\x00"}', 400, "Invalid configuration format: must be valid JSON"),
            ("POST", "null", 400, "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ("POST", "{}", 400, "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ("POST", '{"Search": {"spiral": 1}}', 400,
             "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ("POST", '{"search": "spiral"}', 400,
             "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ("POST", '{"search": {"x": {"spiral": 1}}}', 400,
             "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
            ("POST", '{"search.yaml": "search: {spiral: 1}"}', 400,
             "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)"),
        ]
        for method, body, status, message in cases:
            with self.subTest(body=body[:40]):
                self.assertError(request(method, "/api/simulations/create", body=body), status, message)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM simulations"), [(0,)])

    def test_create_then_duplicate(self):
        r = create(SPIRAL)
        made = json.loads(r.body)
        self.assertJson(r, '{"id":%d,"name":"simulation_1"}' % made["id"])
        self.assertTrue(os.path.isdir(os.path.join(self.server.results, "simulation_1")))
        self.assertJson(create(SPIRAL), '{"id":%d,"name":"simulation_1"}' % made["id"])
        # One more space is another configuration.
        self.assertEqual(json.loads(create(SPIRAL + " ").body)["name"], "simulation_2")
        self.assertEqual(self.sql("SELECT config FROM simulations ORDER BY id"), [(SPIRAL,), (SPIRAL + " ",)])
        self.assertEqual(json.loads(create('{"search.yaml": {"lawnmower": null}}').body)["name"], "simulation_3")

    def test_name_generation_counts_rows(self):
        for name in ("simulation_1", "simulation_3", "simulation_4"):
            self.sql("INSERT INTO simulations(name) VALUES(?)", name)
        self.assertEqual(self.make()["name"], "simulation_5")
        self.sql("DELETE FROM simulations")
        self.sql("INSERT INTO simulations(name) VALUES('run_a')")
        self.assertEqual(self.make()["name"], "simulation_2")

    def test_unwritable_results_root_still_creates(self):
        # A plain file where the results root should be: no directory can be made.
        os.rename(self.server.results, self.server.results + ".away")
        try:
            with open(self.server.results, "w") as f:
                f.write("not a directory")
            made = self.make()
            self.assertTrue(os.path.isfile(self.server.results))
            self.assertEqual(self.sql("SELECT name FROM simulations WHERE id = ?", made["id"]), [(made["name"],)])
        finally:
            os.unlink(self.server.results)
            os.rename(self.server.results + ".away", self.server.results)

    def test_concurrent_creations(self):
        results = []

        def post(body):
            results.append(create(body))

        bodies = ['{"search": {"spiral": %d}}' % i for i in range(20)] + [SPIRAL] * 10
        threads = [threading.Thread(target=post, args=(b,)) for b in bodies]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertTrue(all(r.status == 200 for r in results), [r for r in results if r.status != 200])
        names = {json.loads(r.body)["name"] for r in results}
        self.assertEqual(len(names), 21)
        self.assertEqual(self.sql("SELECT COUNT(*) FROM simulations"), [(21,)])

    def test_oversized_body_is_refused_unread(self):
        with Connection() as conn:
            conn.send(b"POST /api/simulations/create HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
                      % (64 * 1024 * 1024 + 1))
            conn.send(b"{" * 4096)
            r = conn.read_response()
            self.assertError(r, 400, "Failed to read request body")
            self.assertEqual(r.header("Connection"), "close")


class TimeTest(ApiTestCase):

    def test_bodies(self):
        sid = self.make()["id"]
        path = f"/api/simulations/{sid}/time"
        missing = "Missing search_time or total_time"
        cases = [
            ('{"search_time": 0, "total_time": 0}', 200, (0.0, 0.0)),
            ('{"search_time": 1.5, "total_time": 2e3} trailing {', 200, (1.5, 2000.0)),
            ('{"SEARCH_TIME": 3, "total_time": 4}', 200, (3.0, 4.0)),
            ('{"search_time": 5}', 400, missing),
            ('{"search_time": null, "total_time": 1}', 400, missing),
            ("null", 400, missing),
            ('{"search_time": "1", "total_time": 2}', 400, "Invalid request body"),
            ("", 400, "Invalid request body"),
            ("[1, 2]", 400, "Invalid request body"),
            ('{"search_time": 1e400, "total_time": 1}', 400, "Invalid request body"),
            ('{"search_time": 1, "total_time"', 400, "Invalid request body"),
        ]
        for body, status, expected in cases:
            with self.subTest(body=body):
                r = request("PUT", path, body=body)
                if status == 200:
                    self.assertJson(r, '{"status":"success"}')
                    self.assertEqual(self.sql("SELECT search_time, total_time FROM simulations WHERE id = ?", sid),
                                     [expected])
                else:
                    self.assertError(r, status, expected)

    def test_unknown_id_is_not_found(self):
        r = request("PUT", "/api/simulations/999999/time", body='{"search_time": 1, "total_time": 2}')
        self.assertError(r, 404, "Simulation not found")


class RenameTest(ApiTestCase):

    def rename(self, sid, name_json):
        return request("PUT", f"/api/simulations/{sid}/rename", body='{"name": %s}' % name_json)

    def test_trimmed_and_moved_with_files(self):
        made = self.make()
        with open(os.path.join(self.server.results, made["name"], "f.txt"), "w") as f:
            f.write("keep")
        self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, 'f.txt')", made["id"])
        r = self.rename(made["id"], '" \\u00a0\\u3000 run one\\t\\n"')
        self.assertJson(r, '{"new_name":"run one","status":"success"}')
        self.assertTrue(os.path.isfile(os.path.join(self.server.results, "run one", "f.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.server.results, made["name"])))
        details = json.loads(request("GET", f"/api/simulations/{made['id']}").body)
        self.assertEqual((details["name"], details["resources"], details["total_size_bytes"]), ("run one", ["f.txt"], 4))

    def test_refusals(self):
        a, b = self.make(), self.make()
        invalid = "Invalid request body or missing name"
        cases = [
            (a["id"], '"a/b"', 400, invalid),
            (a["id"], '".."', 400, invalid),
            (a["id"], '"."', 400, invalid),
            (a["id"], '"  "', 400, invalid),
            (a["id"], '"x\\u0000y"', 400, invalid),
            (a["id"], '1', 400, invalid),
            (999999, '"%s"' % b["name"], 404, "Simulation not found"),
            (a["id"], '"%s"' % a["name"], 409, "A simulation with that name already exists"),
            (a["id"], '" %s "' % b["name"], 409, "A simulation with that name already exists"),
        ]
        for sid, name, status, message in cases:
            with self.subTest(name=name):
                self.assertError(self.rename(sid, name), status, message)
        self.assertEqual(sorted(os.listdir(self.server.results)), sorted([a["name"], b["name"]]))

    def test_directory_cases(self):
        made = self.make()
        # Missing old directory: the new one is made, empty.
        os.rmdir(os.path.join(self.server.results, made["name"]))
        self.assertEqual(self.rename(made["id"], '"fresh"').status, 200)
        self.assertEqual(os.listdir(os.path.join(self.server.results, "fresh")), [])
        # A directory no row names stands at the target: nothing changes.
        os.makedirs(os.path.join(self.server.results, "taken", "inner"))
        r = self.rename(made["id"], '"taken"')
        self.assertError(r, 500, "Failed to rename results directory")
        self.assertTrue(self.server.wait_log(r"Error renaming directory: rename \.\./results/fresh \.\./results/taken: file exists"))
        self.assertEqual(self.sql("SELECT name FROM simulations WHERE id = ?", made["id"]), [("fresh",)])
        self.assertTrue(os.path.isdir(os.path.join(self.server.results, "fresh")))
        # Old directory missing, target exists: the row takes it over.
        os.rmdir(os.path.join(self.server.results, "fresh"))
        self.assertEqual(self.rename(made["id"], '"taken"').status, 200)
        self.assertTrue(os.path.isdir(os.path.join(self.server.results, "taken", "inner")))

    def test_failed_row_update_undoes_only_this_rename(self):
        self.sql("CREATE TRIGGER refuse_rename BEFORE UPDATE OF name ON simulations "
                 "BEGIN SELECT RAISE(ABORT, 'rename refused'); END")
        try:
            cases = [
                # (old directory there, a directory no row names at the target, what stands afterwards)
                (True, False, {"old": ["mine"]}),
                # Made by this request: moved back, empty, to the old name.
                (False, False, {"old": []}),
                # Stood there before: not carried off to the old name.
                (False, True, {"target": ["orphan's"]}),
            ]
            for old_there, target_there, after in cases:
                with self.subTest(old_there=old_there, target_there=target_there):
                    made = self.make()
                    old = os.path.join(self.server.results, made["name"])
                    if old_there:
                        open(os.path.join(old, "mine"), "w").close()
                    else:
                        os.rmdir(old)
                    target = os.path.join(self.server.results, "target")
                    if target_there:
                        os.makedirs(target)
                        open(os.path.join(target, "orphan's"), "w").close()
                    self.assertError(self.rename(made["id"], '"target"'), 500, "Failed to update database")
                    self.assertTrue(self.server.wait_log(r"Update simulation name error: rename refused"))
                    standing = {}
                    for key, path in (("old", old), ("target", target)):
                        if os.path.exists(path):
                            standing[key] = sorted(os.listdir(path))
                    self.assertEqual(standing, after)
                    self.assertEqual(self.sql("SELECT name FROM simulations WHERE id = ?", made["id"]),
                                     [(made["name"],)])
                    shutil.rmtree(old, ignore_errors=True)
                    shutil.rmtree(target, ignore_errors=True)
        finally:
            self.sql("DROP TRIGGER refuse_rename")

    def test_rename_whose_note_cannot_be_written_moves_nothing(self):
        made = self.make()
        old = os.path.join(self.server.results, made["name"])
        open(os.path.join(old, "mine"), "w").close()
        self.sql("CREATE TRIGGER refuse_note BEFORE INSERT ON pending_renames "
                 "BEGIN SELECT RAISE(ABORT, 'no notes'); END")
        try:
            self.assertError(self.rename(made["id"], '"elsewhere"'), 500, "Failed to update database")
        finally:
            self.sql("DROP TRIGGER refuse_note")
        self.assertTrue(self.server.wait_log(r"Error noting rename: no notes"))
        self.assertEqual(os.listdir(old), ["mine"])
        self.assertFalse(os.path.exists(os.path.join(self.server.results, "elsewhere")))
        self.assertEqual(self.sql("SELECT name FROM simulations WHERE id = ?", made["id"]), [(made["name"],)])

    def test_stored_name_that_is_no_plain_name(self):
        made = self.make()
        self.sql("UPDATE simulations SET name = '../outside' WHERE id = ?", made["id"])
        self.assertEqual(self.rename(made["id"], '"inside"').status, 200)
        self.assertTrue(os.path.isdir(os.path.join(self.server.results, "inside")))
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "outside")))


class DeleteTest(ApiTestCase):

    def test_delete_cases(self):
        made = self.make()
        sid, name = made["id"], made["name"]
        simdir = os.path.join(self.server.results, name)
        outside = os.path.join(self.server.root, "outside")
        os.makedirs(outside, exist_ok=True)
        with open(os.path.join(outside, "precious"), "w") as f:
            f.write("x")
        os.symlink(outside, os.path.join(simdir, "link"))
        os.makedirs(os.path.join(simdir, "sub", "deeper"))
        with open(os.path.join(simdir, "sub", "deeper", "extra"), "w") as f:
            f.write("x")
        self.sql("INSERT INTO resources(simulation_id, filename) VALUES(?, 'x')", sid)
        self.assertJson(request("DELETE", f"/api/simulations/{sid}"), '{"status":"success"}')
        self.assertFalse(os.path.exists(simdir))
        self.assertTrue(os.path.exists(os.path.join(outside, "precious")))
        self.assertEqual(self.sql("SELECT COUNT(*) FROM resources WHERE simulation_id = ?", sid), [(0,)])
        self.assertError(request("DELETE", f"/api/simulations/{sid}"), 404, "Simulation not found")
        self.assertError(request("GET", f"/api/simulations/{sid}"), 404, "Simulation not found")
        self.assertJson(request("GET", "/api/simulations"), "[]")

    def test_without_directory_and_with_unsafe_names(self):
        made = self.make()
        os.rmdir(os.path.join(self.server.results, made["name"]))
        self.assertEqual(request("DELETE", f"/api/simulations/{made['id']}").status, 200)
        # A stored name that is no plain name touches no file.
        for name in ("..", ".", "", "a/b"):
            with self.subTest(name=name):
                sid = self.make()["id"]
                self.sql("UPDATE simulations SET name = ? WHERE id = ?", name, sid)
                self.assertEqual(request("DELETE", f"/api/simulations/{sid}").status, 200)
                self.assertTrue(os.path.isdir(self.server.results))
                self.assertTrue(os.path.isdir(self.server.server_dir))
        self.assertError(request("DELETE", "/api/simulations/abc"), 404, "Simulation not found")


if __name__ == "__main__":
    harness.main()
