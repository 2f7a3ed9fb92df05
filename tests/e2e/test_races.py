"""Requests that race over one simulation's row and directory, against the
real binary: renames through id aliases and to one name, uploads against
renames and deletes, a creation during a slow delete, and an upload beside a
conversion. Each race is repeated for a bounded time, and after every round
nothing may be misfiled: each row's directory holds that simulation's own
files and no directory is left that no row names."""

import json
import os
import threading
import time
import unittest

import harness
from harness import Connection, request
from upload_fixtures import ServerWithFakeFfmpeg, file_form, query, start_upload, wait_until

ROUND_SECONDS = 3.0


def at_once(*calls):
    """Runs the calls on their own threads, released together; their results in order."""
    gate = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def run(i, call):
        gate.wait()
        results[i] = call()

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def rounds(seconds=ROUND_SECONDS):
    """Round numbers until the time is up (at least one)."""
    deadline = time.monotonic() + seconds
    n = 0
    while n == 0 or time.monotonic() < deadline:
        yield n
        n += 1


def rename(id_text, name):
    return request("PUT", f"/api/simulations/{id_text}/rename", body=json.dumps({"name": name}))


def upload(sid, filename, content):
    ctype, body = file_form(filename, content)
    return request("POST", f"/api/simulations/{sid}/upload", body=body, headers={"Content-Type": ctype})


class RaceTestCase(unittest.TestCase):
    """A fresh server per test, so a race lost in one test leaves nothing
    behind for the next."""

    def setUp(self):
        self.running = ServerWithFakeFfmpeg()
        self.fake, self.tmpdir, self.server = self.running.fake, self.running.tmpdir, self.running.server

    def tearDown(self):
        self.running.cleanup()

    def create(self):
        r = request("POST", "/api/simulations/create",
                    body=json.dumps({"search": {"spiral": None}, "n": os.urandom(6).hex()}))
        self.assertEqual(r.status, 200, r)
        made = json.loads(r.body)
        return made["id"], made["name"]

    def create_with_marker(self):
        """A simulation whose directory holds a file naming its id."""
        sid, name = self.create()
        with open(os.path.join(self.server.results, name, "owner"), "w") as f:
            f.write(str(sid))
        return sid, name

    def row_names(self):
        return {sid: name for sid, name in query(self.server.db_path, "SELECT id, name FROM simulations")}

    def assertNothingMisfiled(self, context):
        """Every directory of the results root is some row's, and a marker in
        it names that row."""
        names = self.row_names()
        on_disk = set(os.listdir(self.server.results))
        self.assertLessEqual(on_disk, set(names.values()), context)
        for sid, name in names.items():
            marker = os.path.join(self.server.results, name, "owner")
            if os.path.exists(marker):
                with open(marker) as f:
                    self.assertEqual(f.read(), str(sid), f"{context}: {name} holds another's files")


class RenameRaces(RaceTestCase):

    def test_renames_through_id_aliases_take_one_lock(self):
        # "1", "1<TAB>" and "1<CR>" select one row; each must wait for the other.
        aliases = ["", "%09", "%0D", "%20", ".0"]
        for n in rounds():
            sid, _ = self.create_with_marker()
            a, b = aliases[n % len(aliases)], aliases[(n + 1) % len(aliases)]
            first, second = at_once(lambda: rename(f"{sid}{a}", f"alias_{n}_a"),
                                    lambda: rename(f"{sid}{b}", f"alias_{n}_b"))
            self.assertEqual((first.status, second.status), (200, 200), (first, second))
            context = f"round {n}, {a!r} against {b!r}"
            self.assertNothingMisfiled(context)
            now = self.row_names()[sid]
            self.assertIn(now, (f"alias_{n}_a", f"alias_{n}_b"))
            self.assertTrue(os.path.exists(os.path.join(self.server.results, now, "owner")), context)

    def test_two_renames_to_one_name(self):
        for n in rounds():
            winner_id, _ = self.create_with_marker()
            # The loser has no directory: its rename would make one at the
            # target and, on losing, carry off whatever stands there.
            loser_id, loser_name = self.create()
            os.rmdir(os.path.join(self.server.results, loser_name))
            target = f"target_{n}"
            first, second = at_once(lambda: rename(winner_id, target), lambda: rename(loser_id, target))
            statuses = sorted((first.status, second.status))
            self.assertEqual(statuses[0], 200, (first, second))
            self.assertIn(statuses[1], (409, 500), (first, second))
            names = self.row_names()
            won = winner_id if names[winner_id] == target else loser_id
            if won == winner_id:
                with open(os.path.join(self.server.results, target, "owner")) as f:
                    self.assertEqual(f.read(), str(winner_id), f"round {n}")
                self.assertFalse(os.path.exists(os.path.join(self.server.results, loser_name)), f"round {n}")
            else:
                self.assertEqual(os.listdir(os.path.join(self.server.results, target)), [], f"round {n}")
            for sid in (winner_id, loser_id):
                self.assertEqual(request("DELETE", f"/api/simulations/{sid}").status, 200)
            self.assertEqual(os.listdir(self.server.results), [], f"round {n}")


class UploadRaces(RaceTestCase):

    def test_uploads_beside_renames_land_where_the_row_points(self):
        sid, name = self.create()
        names = [name, name + "_renamed"]
        stop = threading.Event()
        renames = []

        def keep_renaming():
            i = 1
            while not stop.is_set():
                renames.append(rename(sid, names[i % 2]).status)
                i += 1

        renamer = threading.Thread(target=keep_renaming)
        renamer.start()
        try:
            for n in rounds():
                r = upload(sid, f"f{n}.txt", b"round %d" % n)
                self.assertEqual(r.status, 200, f"round {n}: {r}")
        finally:
            stop.set()
            renamer.join()
        self.assertEqual(set(renames), {200})
        now = self.row_names()[sid]
        files = sorted(os.listdir(os.path.join(self.server.results, now)))
        self.assertEqual(files, sorted(f"f{i}.txt" for i in range(n + 1)))
        self.assertNothingMisfiled("after the renames")

    def test_upload_whose_simulation_is_deleted_and_its_name_reused(self):
        sid, name = self.create()
        with Connection(timeout=30) as conn:
            content = b"late content"
            tail = start_upload(conn, sid, "late.txt", len(content))
            # The first look-up has passed; now the simulation goes and a
            # newcomer takes its name.
            self.assertTrue(self.server.wait_log(rf"POST /api/simulations/{sid}/upload"))
            time.sleep(0.2)
            self.assertEqual(request("DELETE", f"/api/simulations/{sid}").status, 200)
            new_id, new_name = self.create()
            self.assertEqual(new_name, name)
            conn.send(content + tail)
            r = conn.read_response()
        self.assertEqual((r.status, r.body), (404, b"Simulation not found\n"), r)
        self.assertEqual(os.listdir(os.path.join(self.server.results, new_name)), [])
        self.assertEqual(query(self.server.db_path, "SELECT simulation_id, filename FROM resources"), [])

    def test_large_upload_whose_simulation_is_deleted(self):
        # Content already streams into the directory when the delete comes.
        sid, name = self.create()
        size = 64 << 20
        with Connection(timeout=60) as conn:
            tail = start_upload(conn, sid, "big.bin", size)
            block = b"z" * (1 << 20)
            for _ in range(size // len(block) // 2):
                conn.send(block)
            self.assertEqual(request("DELETE", f"/api/simulations/{sid}").status, 200)
            for _ in range(size // len(block) // 2):
                conn.send(block)
            conn.send(tail)
            r = conn.read_response()
        self.assertEqual((r.status, r.body), (404, b"Simulation not found\n"), r)
        self.assertEqual(os.listdir(self.server.results), [])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_mp4_uploaded_while_its_avi_fails_to_convert(self):
        # Both runs fail after leaving a partial MP4 that the cleanup removes.
        self.fake.set_mode(sleep=0.5, partial=True)
        sid, name = self.create()
        simdir = os.path.join(self.server.results, name)
        avi = []
        converting = threading.Thread(target=lambda: avi.append(upload(sid, "x.avi", b"RIFF video")))
        converting.start()
        self.assertTrue(wait_until(lambda: self.fake.calls(), 5))
        mp4 = upload(sid, "x.mp4", b"the uploaded mp4")
        converting.join()
        self.assertEqual((avi[0].status, mp4.status), (200, 200), (avi, mp4))
        self.assertEqual(json.loads(avi[0].body)["filename"], "x.avi")
        with open(os.path.join(simdir, "x.mp4"), "rb") as f:
            self.assertEqual(f.read(), b"the uploaded mp4")
        rows = query(self.server.db_path, "SELECT filename FROM resources WHERE simulation_id = ?", sid)
        self.assertEqual(sorted(f for (f,) in rows), ["x.avi", "x.mp4"])


class DeleteRaces(RaceTestCase):

    def test_creation_during_a_slow_delete_keeps_its_directory(self):
        for n in rounds(1.0):
            sid, name = self.create()
            simdir = os.path.join(self.server.results, name)
            for i in range(40000):
                open(os.path.join(simdir, f"{i:05}"), "wb").close()
            deleting = threading.Thread(target=lambda: request("DELETE", f"/api/simulations/{sid}"))
            deleting.start()
            # Once the row is gone the name is free while the tree still goes.
            self.assertTrue(wait_until(lambda: request("GET", f"/api/simulations/{sid}").status == 404,
                                       10, 0.001))
            new_id, new_name = self.create()
            deleting.join()
            self.assertEqual(new_name, name)
            self.assertTrue(os.path.isdir(simdir), f"round {n}: the newcomer's directory went")
            self.assertEqual(os.listdir(simdir), [])
    

if __name__ == "__main__":
    harness.main()
