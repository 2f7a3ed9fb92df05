"""The database file as the real binary leaves it, and the start-up failures
of the store."""

import os
import socket
import sqlite3
import unittest

import harness

SIMULATIONS_SQL = (
    'CREATE TABLE simulations (\n'
    '\t\t"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n'
    '\t\t"name" TEXT UNIQUE,\n'
    '\t\t"config" TEXT,\n'
    '\t\t"created_at" DATETIME DEFAULT CURRENT_TIMESTAMP\n'
    '\t, search_time REAL, total_time REAL)'
)
RESOURCES_SQL = (
    'CREATE TABLE resources (\n'
    '\t\t"id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,\n'
    '\t\t"simulation_id" INTEGER,\n'
    '\t\t"filename" TEXT,\n'
    '\t\tFOREIGN KEY(simulation_id) REFERENCES simulations(id)\n'
    '\t)'
)


def schema(path):
    db = sqlite3.connect(path)
    try:
        columns = {t: [row[1] for row in db.execute(f"PRAGMA table_info({t})")] for t in ("simulations", "resources")}
        texts = dict(db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'table'").fetchall())
        return columns, texts
    finally:
        db.close()


class SchemaTest(unittest.TestCase):

    def test_first_and_second_start(self):
        server = harness.Server()
        try:
            server.start()
            created = harness.request("POST", "/api/simulations/create", body='{"search": {"spiral": 1}}')
            self.assertEqual(created.status, 200)
            server.stop()
            columns, texts = schema(server.db_path)
            self.assertEqual(columns["simulations"],
                             ["id", "name", "config", "created_at", "search_time", "total_time"])
            self.assertEqual(columns["resources"], ["id", "simulation_id", "filename"])
            self.assertEqual(texts["simulations"], SIMULATIONS_SQL)
            self.assertEqual(texts["resources"], RESOURCES_SQL)
            # The failing migrations leave nothing in the log.
            self.assertEqual([m for m in server.log_messages() if not m.startswith("[")],
                             ["Database synchronized with results directory"])
            server.start()
            self.assertEqual(schema(server.db_path), (columns, texts))
            rows = sqlite3.connect(server.db_path).execute("SELECT name FROM simulations").fetchall()
            self.assertEqual(rows, [("simulation_1",)])
        finally:
            server.cleanup()

    def test_older_file_gains_the_later_columns(self):
        server = harness.Server()
        try:
            db = sqlite3.connect(server.db_path)
            db.execute('CREATE TABLE simulations ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, '
                       '"name" TEXT UNIQUE, "created_at" DATETIME DEFAULT CURRENT_TIMESTAMP)')
            db.execute("INSERT INTO simulations(name) VALUES('old')")
            db.commit()
            db.close()
            server.start()
            columns, _ = schema(server.db_path)
            self.assertEqual(columns["simulations"],
                             ["id", "name", "created_at", "config", "search_time", "total_time"])
            body = harness.request("GET", "/api/simulations").text
            self.assertIn('"name":"old"', body)
            self.assertIn('"config":null', body)
        finally:
            server.cleanup()


class StartupPassTransactionTest(unittest.TestCase):

    def test_commit_refused_while_another_process_reads(self):
        # A reader holding the file keeps the pass from committing: the
        # refusal is logged and the batch rolled back, so the server's
        # connections carry no transaction left open into the requests.
        server = harness.Server()
        try:
            server.start()
            server.stop()
            os.makedirs(os.path.join(server.results, "run_a"))
            reader = sqlite3.connect(server.db_path, isolation_level=None)
            reader.execute("BEGIN")
            reader.execute("SELECT COUNT(*) FROM simulations").fetchall()
            server.start(wait=False)
            self.assertTrue(server.wait_log(r"Error committing synchronisation batch: database is locked", 20),
                            server.log())
            reader.execute("COMMIT")
            reader.close()
            server.wait_ready()
            created = harness.request("POST", "/api/simulations/create", body='{"search": {"spiral": 1}}')
            self.assertEqual(created.status, 200, created)
            # Visible to another process: committed, not held in an open transaction.
            rows = sqlite3.connect(server.db_path).execute("SELECT name FROM simulations").fetchall()
            self.assertIn(("simulation_1",), rows)
            # The next start registers what this one could not.
            server.stop()
            server.start()
            rows = sqlite3.connect(server.db_path).execute("SELECT name FROM simulations").fetchall()
            self.assertIn(("run_a",), rows)
        finally:
            server.cleanup()


class StartupFailureTest(unittest.TestCase):

    def test_unopenable_database_is_fatal(self):
        server = harness.Server()
        try:
            os.makedirs(server.db_path)  # a directory where the file should be
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            self.assertEqual(server.stdout, b"")
            messages = server.log_messages()
            self.assertEqual(len(messages), 1, messages)
            self.assertTrue(messages[0].startswith("unable to open database file"), messages)
        finally:
            server.cleanup()

    def test_port_in_use_after_store_and_pass(self):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("0.0.0.0", harness.PORT))
        blocker.listen(1)
        server = harness.Server()
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            self.assertEqual(server.stdout, b"Server listening on port 5173\n")
            self.assertEqual(server.log_messages(), [
                "Database synchronized with results directory",
                "listen tcp 0.0.0.0:5173: bind: address already in use",
            ])
            self.assertTrue(os.path.exists(server.db_path))
        finally:
            blocker.close()
            server.cleanup()


if __name__ == "__main__":
    harness.main()
