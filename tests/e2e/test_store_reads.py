"""Reads of the store under stress: a large catalogue list that its client
never drains, which must not hold up writers, and a details answer whose
resource read fails, which must say so."""

import json
import os
import shutil
import sqlite3
import time
import unittest

import harness
from harness import Connection, request

# Long enough that the list's answer overflows every socket buffer between
# the server and a client that doesn't read: "<" is written six bytes wide.
RUN_BYTES = 4 << 20
STORED = 3


def config_text(k):
    return '{"search":{"spiral":{}},"pad%d":"%s"}' % (k, "<" * RUN_BYTES)


def encoded_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("<", "\\u003c") + '"'


class LargeListTest(harness.ServerTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for k in range(1, STORED + 1):
            r = request("POST", "/api/simulations/create", body=config_text(k))
            assert r.status == 200, r

    def expected_list(self):
        """The list as the encoder writes it, from the rows themselves."""
        db = sqlite3.connect(self.server.db_path)
        try:
            rows = db.execute("SELECT id, name, created_at, config, search_time, total_time "
                              "FROM simulations ORDER BY id").fetchall()
        finally:
            db.close()

        def time_text(t):  # the times this test stores are whole numbers
            return "null" if t is None else "%d" % t

        records = []
        for sim_id, name, created_at, config, search_time, total_time in rows:
            records.append('{"id":%d,"name":%s,"resources":null,"created_at":"%sZ","config":%s,'
                           '"search_time":%s,"total_time":%s,"total_size_bytes":0}'
                           % (sim_id, encoded_text(name), created_at.replace(" ", "T"), encoded_text(config),
                              time_text(search_time), time_text(total_time)))
        return ("[" + ",".join(records) + "]\n").encode()

    def test_framing_and_bytes_unchanged(self):
        expected = self.expected_list()
        cases = [
            # version, framing header, its value
            ("HTTP/1.1", "Transfer-Encoding", "chunked"),
            ("HTTP/1.0", "Connection", None),  # the end of the body is the end of the connection
        ]
        for version, header, value in cases:
            with self.subTest(version=version), Connection() as conn:
                r = conn.request("GET", "/api/simulations", version=version)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "application/json")
                self.assertIsNone(r.header("Content-Length"))
                self.assertEqual(r.header(header), value)
                self.assertEqual(len(r.body), len(expected))
                self.assertTrue(r.body == expected, "the list's bytes differ")
        head = request("HEAD", "/api/simulations")
        self.assertEqual((head.status, head.header("Content-Length")), (200, str(len(expected))))

    def stall(self, conn, path):
        """Asks for path and reads only the first bytes of the answer."""
        conn.send(harness.build_request("GET", path))
        # The first bytes arrive once the answer is ready; then stop reading.
        first = conn.sock.recv(16)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)
        conn.buf += first

    def assert_writes_answer_at_once(self, writes):
        for method, path, body in writes:
            started = time.monotonic()
            r = request(method, path, body=body)
            took = time.monotonic() - started
            self.assertEqual(r.status, 200, (method, path, r))
            # A writer held up by the reader would wait out the store's 5 s
            # busy timeout; half of it leaves room for a loaded sanitizer build.
            self.assertLess(took, 2.5, (method, path))

    def test_client_that_never_reads_holds_up_no_writer(self):
        expected = self.expected_list()
        with Connection(timeout=60) as stalled:
            self.stall(stalled, "/api/simulations")
            self.assert_writes_answer_at_once([
                ("POST", "/api/simulations/create", '{"search":{"levy":null},"n":1}'),
                ("PUT", "/api/simulations/1/time", '{"search_time":1,"total_time":2}'),
                ("PUT", "/api/simulations/2/rename", '{"name":"renamed"}'),
                ("DELETE", "/api/simulations/3", None),
            ])
            # The stalled answer is the catalogue as it was when it was asked for.
            late = stalled.read_response()
            self.assertEqual(late.status, 200)
            self.assertTrue(late.body == expected, "the stalled list's bytes differ")

    def test_details_client_that_never_reads_holds_up_no_writer(self):
        # A configuration this large is answered by a pool thread, whose
        # writes wait for the client: the store's read must be over by then.
        with Connection(timeout=60) as stalled:
            self.stall(stalled, "/api/simulations/1")
            self.assert_writes_answer_at_once([
                ("POST", "/api/simulations/create", '{"search":{"levy":null},"n":2}'),
                ("PUT", "/api/simulations/1/time", '{"search_time":3,"total_time":4}'),
            ])
            late = stalled.read_response()
            self.assertEqual(late.status, 200)
            self.assertTrue(json.loads(late.body)["config"] == config_text(1), "the stalled details differ")


class DetailsStoreFailureTest(unittest.TestCase):
    """The resource read fails while the simulation's own row reads fine."""

    def start_with_one_resource(self):
        server = harness.Server()
        self.addCleanup(server.cleanup)
        server.start()
        r = request("POST", "/api/simulations/create", body='{"search":{"spiral":{}}}')
        self.assertEqual(r.status, 200, r)
        content_type, body = harness.multipart([("file", "run.csv", b"1,2,3\n")])
        r = request("POST", "/api/simulations/1/upload", body=body, headers={"Content-Type": content_type})
        self.assertEqual(r.status, 200, r)
        return server

    @staticmethod
    def drop_resources_table(server):
        db = sqlite3.connect(server.db_path)
        db.execute("DROP TABLE resources")
        db.commit()
        db.close()

    @staticmethod
    def corrupt_resources_table(server):
        # Garbage over the table's root page, with the server down and no
        # directory left for the start-up pass to rebuild resources from.
        server.stop()
        shutil.rmtree(os.path.join(server.results, "simulation_1"))
        db = sqlite3.connect(server.db_path)
        page_size = db.execute("PRAGMA page_size").fetchone()[0]
        root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'resources'").fetchone()[0]
        db.close()
        with open(server.db_path, "r+b") as f:
            f.seek((root - 1) * page_size)
            f.write(b"\xff" * page_size)
        server.start()

    def test_resource_read_failure_is_500_with_the_store_text(self):
        cases = [
            (self.drop_resources_table, "no such table: resources"),
            (self.corrupt_resources_table, "database disk image is malformed"),
        ]
        for break_store, message in cases:
            server = self.start_with_one_resource()
            try:
                with self.subTest(message=message):
                    break_store(server)
                    r = request("GET", "/api/simulations/1")
                    self.assertEqual((r.status, r.body), (500, message.encode() + b"\n"), r)
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
                    self.assertEqual(r.header("Access-Control-Allow-Origin"), "*")
                    # The simulation's own row still reads: the list shows it.
                    listed = json.loads(request("GET", "/api/simulations").body)
                    self.assertEqual([s["name"] for s in listed], ["simulation_1"])
            finally:
                server.cleanup()


if __name__ == "__main__":
    harness.main()
