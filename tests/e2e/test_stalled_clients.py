"""Clients that stall, against the real binary: heads sent in part, bodies
that stop arriving, answers never read, connections never closed by the
client. Each holds the server's threads, memory and descriptors within the
figures read from /proc, and those return once the clients leave."""

import functools
import io
import json
import os
import socket
import time
import unittest
import zipfile

import harness
from catalogue_fixtures import CatalogueTestCase

MiB = 1 << 20
# Threads the server may add while stalled clients wait: some for work that
# briefly runs (an archive's checksum has a thread of its own), none per client.
SPARE_THREADS = 16


@functools.cache
def sanitized_build(path=harness.BINARY):
    """True for a sanitizer build, whose shadow memory inflates RSS."""
    with open(path, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def status_of(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def threads(pid):
    return int(status_of(pid)["Threads"])


def resident_bytes(pid):
    return int(status_of(pid)["VmRSS"].split()[0]) * 1024


def open_sockets(pid):
    return sum(link.startswith("socket:") for link in harness.open_descriptors(pid).values())


def settled(measure, accept, tries=100, pause=0.1):
    """The figure once `accept` holds for it, or its last value."""
    value = measure()
    for _ in range(tries):
        if accept(value):
            return value
        time.sleep(pause)
        value = measure()
    return value


def stalled_socket(receive_buffer=4096):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small window: the server's writes stop soon after our reads do.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(30)
    s.connect(("127.0.0.1", harness.PORT))
    return s


def close_all(sockets):
    for s in sockets:
        s.close()


class StalledClients:
    """What the tests of stalled clients share: the server's figures, and clients that stall."""

    @property
    def pid(self):
        return self.server.proc.pid

    def assertResidentBelow(self, grown, limit, message):
        # A sanitizer build's shadow memory (and quarantine) inflate RSS.
        if not sanitized_build():
            self.assertLess(grown, limit, message)

    def assertResidentReturns(self, rss_before, tries=100):
        """Waits for the resident memory to come back within 16 MiB of
        rss_before. A sanitizer build's never does (see assertResidentBelow),
        so there this neither waits nor checks."""
        if sanitized_build():
            return
        after = settled(lambda: resident_bytes(self.pid), lambda rss: rss - rss_before < 16 * MiB, tries=tries)
        self.assertLess(after - rss_before, 16 * MiB, f"{(after - rss_before) / MiB:.0f} MiB still resident")

    def baseline(self):
        harness.request("GET", "/api/simulations")
        return self.settled_threads(), resident_bytes(self.pid), open_sockets(self.pid)

    def settled_threads(self, steady_samples=5, most_samples=100):
        """The server's thread count once it has stayed the same for a second:
        the clients of the test before may still be going away (a slow build
        takes a while over them), and the pool threads their going away
        starts are kept idle for the next work, so they count as the start."""
        counts = [threads(self.pid)]
        while len(counts) < most_samples and (len(counts) < steady_samples
                                              or len(set(counts[-steady_samples:])) > 1):
            time.sleep(0.2)
            counts.append(threads(self.pid))
        return counts[-1]

    def assertThreadsStay(self, threads_before, clients, what):
        # Sampled for a while: a thread per client would show at any moment of it.
        most = max(settled(lambda: threads(self.pid), lambda n: False, tries=10) for _ in range(3))
        # A slow machine keeps the pool's real work running longer, and the
        # pool grows for it: a quarter of the clients still tells that apart
        # from a thread per client.
        self.assertLessEqual(most - threads_before, max(SPARE_THREADS, clients // 4),
                             f"{clients} {what}: {most - threads_before} more threads")

    def stall(self, count, request, wait_for_head=False):
        """`count` clients that send `request` and then neither read nor close."""
        clients = []
        for _ in range(count):
            s = stalled_socket()
            s.sendall(request)
            if wait_for_head:
                # One after the other: the server's work for each has begun
                # before the next arrives, so none of it runs side by side.
                self.assertTrue(s.recv(16).startswith(b"HTTP/1.1 200"))
            clients.append(s)
        self.addCleanup(close_all, clients)
        return clients


class StalledClientsTest(StalledClients, CatalogueTestCase):

    def test_half_sent_heads_share_one_budget_and_give_memory_back(self):
        _, rss_before, fds_before = self.baseline()
        part = b"GET /api/simulations HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * 1_000_000
        clients = []
        for _ in range(300):
            s = stalled_socket()
            try:
                s.sendall(part)
            except OSError:
                pass  # closed already to keep within the budget
            clients.append(s)
        grown = resident_bytes(self.pid) - rss_before
        # 48 MiB for the heads, with room for the loops' buffers in use.
        self.assertResidentBelow(grown, 100 * MiB, f"resident memory grew by {grown / MiB:.0f} MiB")
        # The connections closed to keep within it are closed at once.
        fds = settled(lambda: open_sockets(self.pid) - fds_before, lambda n: n < 150)
        self.assertLess(fds, 150)
        close_all(clients)
        self.assertResidentReturns(rss_before)
        # Every other client is served as before.
        self.assertEqual(harness.request("GET", "/api/simulations").status, 200)

    def test_bodies_that_stop_arriving_hold_no_thread(self):
        threads_before, _, _ = self.baseline()
        config = b'{"search": {"spiral": 1}, "note": "' + b"n" * 63 + b'"}'
        head = b"POST /api/simulations/create HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
        clients = self.stall(300, head + config[:5])
        self.assertThreadsStay(threads_before, 300, "bodies stopped after 5 of 100 bytes")
        # The rest of a body, when it comes, is answered as ever.
        clients[0].sendall(config[5:])
        clients[0].settimeout(10)
        self.assertEqual(clients[0].recv(16), b"HTTP/1.1 200 OK\r")

    def test_bodies_not_begun_with_the_head_hold_no_thread(self):
        threads_before, _, _ = self.baseline()
        config = b'{"search": {"spiral": 1}, "note": "' + b"n" * 63 + b'"}'
        head = b"POST /api/simulations/create HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
        clients = self.stall(300, head)
        self.assertThreadsStay(threads_before, 300, "heads whose bodies never began")
        # The body, when it comes, is answered as ever.
        clients[0].sendall(config)
        clients[0].settimeout(10)
        self.assertEqual(clients[0].recv(16), b"HTTP/1.1 200 OK\r")

    def test_clients_that_never_close_hold_no_thread(self):
        threads_before, _, fds_before = self.baseline()
        ask = b"GET /api/simulations HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        clients = self.stall(300, ask, wait_for_head=True)
        self.assertThreadsStay(threads_before, 300, "Connection: close clients that keep their end open")
        # Their sockets go once the lingering close is over, even though the
        # clients never close theirs.
        fds = settled(lambda: open_sockets(self.pid) - fds_before, lambda n: n < 10, tries=100)
        self.assertLess(fds, 10)
        self.assertEqual(len(clients), 300)

    def test_lists_never_read_hold_no_thread_or_memory(self):
        big = "x" * (4 * MiB)
        for i in range(4):
            self.sql("INSERT INTO simulations(name, config) VALUES(?, ?)", f"run{i}", '{"fill": "%s"}' % big)
        threads_before, rss_before, _ = self.baseline()
        asks = [
            (b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n", 40, "unread lists"),
        ]
        for ask, count, what in asks:
            with self.subTest(what):
                clients = self.stall(count, ask, wait_for_head=True)
                self.assertThreadsStay(threads_before, count, what)
                grown = resident_bytes(self.pid) - rss_before
                self.assertResidentBelow(grown, 64 * MiB, f"{count} {what}: resident memory grew by {grown / MiB:.0f} MiB")
                close_all(clients)

    def test_archives_never_read_hold_no_thread(self):
        # A large file goes by sendfile, small ones in pieces read into memory.
        sid = self.simulation("archived", {"notes.txt": b"n" * 1000, "small.bin": os.urandom(MiB)})
        with open(os.path.join(self.dir_of("archived"), "data.bin"), "wb") as f:
            f.write(os.urandom(16 * MiB))
        threads_before, rss_before, _ = self.baseline()
        ask = f"GET /api/catalogue/{sid}/archive HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        clients = self.stall(300, ask, wait_for_head=True)
        self.assertThreadsStay(threads_before, 300, "unread archives")
        grown = resident_bytes(self.pid) - rss_before
        self.assertResidentBelow(grown, 64 * MiB, f"300 unread archives: resident memory grew by {grown / MiB:.0f} MiB")
        # A client that reads at last gets the whole archive.
        clients[0].settimeout(30)
        received = bytearray()
        while b"\r\n\r\n" not in received:
            received += clients[0].recv(65536)
        head, _, body = bytes(received).partition(b"\r\n\r\n")
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
        body = bytearray(body)
        while len(body) < length:
            got = clients[0].recv(1 << 20)
            if not got:
                break
            body += got
        self.assertEqual(len(body), length)
        archive = zipfile.ZipFile(io.BytesIO(bytes(body)))
        self.assertIsNone(archive.testzip())
        self.assertEqual(sorted(archive.namelist()), ["archived/data.bin", "archived/notes.txt", "archived/small.bin"])


def answer_of(s):
    """(status, body) of the answer that socket `s` reads."""
    received = bytearray()
    while b"\r\n\r\n" not in received:
        got = s.recv(65536)
        if not got:
            raise ConnectionError(f"answer cut short: {bytes(received)!r}")
        received += got
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next(int(line.split(b":")[1]) for line in lines if line.lower().startswith(b"content-length:"))
    body = bytearray(body)
    while len(body) < length:
        got = s.recv(65536)
        if not got:
            break
        body += got
    return int(lines[0].split()[1]), bytes(body)


def tree_of(top):
    """Every path below `top`, with the size of each file."""
    found = {}
    for folder, _, files in os.walk(top):
        found[os.path.relpath(folder, top)] = None
        for name in files:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, top)] = os.path.getsize(path)
    return found


class StalledUploadsTest(StalledClients, CatalogueTestCase):
    """Bodies too large to wait for on the loop (a form, a file put, a
    record batch), sent in part: their handlers have begun, and wait for
    the rest on no thread."""

    CLIENTS = 300
    SIZE = 256 * 1024
    SENT_FIRST = 1000

    def requests(self, sid):
        """(request bytes, what its answer stores) for each client, of the three kinds in turn."""
        made = []
        for i in range(self.CLIENTS):
            content = os.urandom(self.SIZE)
            kind = ("form", "put", "batch")[i % 3]
            if kind == "form":
                boundary = b"stalledboundary"
                body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u%d.bin\"\r\n"
                        b"Content-Type: application/octet-stream\r\n\r\n" % i + content + b"\r\n--" + boundary + b"--\r\n")
                ask = harness.build_request("POST", f"/api/simulations/{sid}/upload", body,
                                            {"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
                made.append((ask, ("file", f"u{i}.bin", content)))
            elif kind == "put":
                ask = harness.build_request("PUT", f"/api/catalogue/{sid}/files/deep/p{i}.bin", content)
                made.append((ask, ("file", f"deep/p{i}.bin", content)))
            else:
                steps = list(range(i * 100_000, i * 100_000 + 7_000))
                body = json.dumps({"metrics": [{"key": f"k{i}", "step": steps, "value": [0.5] * len(steps)}]})
                self.assertGreater(len(body), 64 * 1024)
                ask = harness.build_request("POST", f"/api/catalogue/{sid}/metrics", body)
                made.append((ask, ("points", f"k{i}", len(steps))))
        return made

    def stall_uploads(self, sid):
        threads_before, rss_before, _ = self.baseline()
        made = self.requests(sid)
        clients = []
        for ask, _ in made:
            s = stalled_socket()
            # The head, and once the handler has begun to read (its interim
            # answer: the next client comes after this one's work), the
            # first bytes of the body.
            head_end = ask.index(b"\r\n\r\n")
            s.sendall(ask[:head_end] + b"\r\nExpect: 100-continue\r\n\r\n")
            interim = b""
            while len(interim) < 25 and (got := s.recv(25 - len(interim))):
                interim += got
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(ask[head_end + 4:head_end + 4 + self.SENT_FIRST])
            clients.append(s)
        self.addCleanup(close_all, clients)
        self.assertThreadsStay(threads_before, self.CLIENTS, "uploads stopped in their bodies")
        return made, clients, rss_before

    def test_uploads_that_stop_arriving_hold_no_thread_and_land_whole_when_they_go_on(self):
        sid = self.simulation("stalled", {})
        os.makedirs(os.path.join(self.dir_of("stalled"), "deep"))
        made, clients, _ = self.stall_uploads(sid)
        for (ask, _), s in zip(made, clients):
            s.sendall(ask[ask.index(b"\r\n\r\n") + 4 + self.SENT_FIRST:])
            # One simulation's changes take turns: a sanitizer build on a
            # loaded machine takes long over the last of them.
            s.settimeout(300)
        for (_, stored), s in zip(made, clients):
            status, body = answer_of(s)
            self.assertEqual(status, 200, body[:200])
            what, name, expected = stored
            if what == "file":
                with open(os.path.join(self.dir_of("stalled"), name), "rb") as f:
                    self.assertTrue(f.read() == expected, f"{name} differs from what was sent")
            else:
                self.assertEqual(json.loads(body), {"points": expected})
        self.assertEqual(harness.request("GET", "/api/simulations").status, 200)

    def test_uploads_whose_clients_leave_leave_nothing_and_give_memory_back(self):
        sid = self.simulation("left", {})
        os.makedirs(os.path.join(self.dir_of("left"), "deep"))
        tree_before = tree_of(self.server.results)
        _, clients, rss_before = self.stall_uploads(sid)
        close_all(clients)
        # Each handler sees its body end, fails as a cut-short body does and
        # drops what it had written.
        self.assertTrue(settled(lambda: tree_of(self.server.results) == tree_before, lambda same: same),
                        "files left behind by uploads whose clients left")
        after = settled(lambda: resident_bytes(self.pid), lambda rss: rss - rss_before < 16 * MiB, tries=150)
        self.assertResidentBelow(after - rss_before, 16 * MiB, f"{(after - rss_before) / MiB:.0f} MiB still resident")
        self.assertEqual(harness.request("GET", "/api/simulations").status, 200)


class ListWithoutSpoolTest(StalledClients, CatalogueTestCase):
    # A temporary directory that can't be written: no list may depend on it.
    server_env = {"TZ": "UTC", "TMPDIR": "/nonexistent-tarnwell-spool"}

    def test_a_list_too_large_for_memory_is_whole_without_its_spool(self):
        configs = ['{"search": {"spiral": 1}, "fill": "%s"}' % (chr(97 + i) * 700_000) for i in range(4)]
        for i, config in enumerate(configs):
            self.sql("INSERT INTO simulations(name, config) VALUES(?, ?)", f"run{i}", config)
        self.sql("DELETE FROM simulations WHERE name = 'run1'")
        r = harness.request("GET", "/api/simulations")
        self.assertEqual(r.status, 200, r.body[:200])
        self.assertEqual(r.header("Content-Type"), "application/json")
        listed = json.loads(r.body)
        self.assertEqual([s["name"] for s in listed], ["run0", "run2", "run3"])
        self.assertEqual([s["config"] for s in listed], [configs[0], configs[2], configs[3]])
        # The same bytes and framing as the list a working spool sends.
        spooled = self.spooled_list()
        self.assertEqual(r.header_names(), spooled.header_names())
        self.assertEqual(r.header("Transfer-Encoding"), spooled.header("Transfer-Encoding"))
        self.assertEqual(r.body, spooled.body)

    def spooled_list(self):
        """The list as a server with a working spool answers it."""
        self.server.stop()
        try:
            with harness.Server(root=self.server.root, env={"TZ": "UTC"}):
                return harness.request("GET", "/api/simulations")
        finally:
            self.server.start()

    def test_rows_larger_than_a_piece_are_the_same_bytes_as_the_spooled_list(self):
        self.sql("DELETE FROM simulations")
        # Every kind of escape, and sequences of one to four bytes, so that
        # the parts a configuration is read in (of 1 MiB) cut through them.
        mixed = "<é€😀\u2028>&\"\\\n\x01ascii"
        configs = [
            '{"search": {"spiral": 1}, "fill": "%s"}' % (mixed * (3 * MiB // len(mixed.encode()))),
            '{"small": true}',
            None,
            "<" * (2 * MiB + 3),
            # A BLOB value, with bytes that are no UTF-8 (each written as U+FFFD).
            b'{"raw": "' + b"\xff\x80\xe2\x82" * (MiB // 2) + b"\xf0\x9f\x98\x80" + b'"}',
        ]
        for i, config in enumerate(configs):
            self.sql("INSERT INTO simulations(name, config, search_time) VALUES(?, ?, ?)", f"run{i}", config, i + 0.5)
        r = harness.request("GET", "/api/simulations")
        self.assertEqual(r.status, 200, r.body[:200])
        listed = json.loads(r.body)
        self.assertEqual([s["name"] for s in listed], [f"run{i}" for i in range(len(configs))])
        self.assertEqual(listed[0]["config"], configs[0])
        self.assertEqual(listed[3]["config"], configs[3])
        self.assertIsNone(listed[2]["config"])
        spooled = self.spooled_list()
        self.assertEqual(r.header("Transfer-Encoding"), spooled.header("Transfer-Encoding"))
        self.assertEqual(len(r.body), len(spooled.body))
        self.assertTrue(r.body == spooled.body, "the list in pieces differs from the spooled one")

    def read_head(self, s):
        received = bytearray()
        while b"\r\n\r\n" not in received:
            got = s.recv(4096)
            self.assertTrue(got, "the connection closed before the answer's head")
            received += got
        head, _, rest = bytes(received).partition(b"\r\n\r\n")
        return head, rest

    def read_chunked_to_end(self, s, received):
        """The body of a chunked answer, and whether its last chunk came."""
        data = bytearray(received)
        s.settimeout(60)
        body = bytearray()
        while True:
            while b"\r\n" not in data:
                got = s.recv(1 << 20)
                if not got:
                    return bytes(body), False
                data += got
            line, _, rest = bytes(data).partition(b"\r\n")
            size = int(line, 16)
            while len(rest) < size + 2:
                got = s.recv(1 << 20)
                if not got:
                    return bytes(body + rest[:size]), False
                rest += got
            body += rest[:size]
            data = bytearray(rest[size + 2:])
            if size == 0:
                return bytes(body), True

    def test_a_row_in_pieces_is_one_version_and_its_deletion_cuts_the_answer_short(self):
        self.sql("DELETE FROM simulations")
        large = "<" * (4 * MiB)  # 24 MiB encoded: far more than the socket takes unread
        for name in ("large", "after"):
            self.sql("INSERT INTO simulations(name, config, search_time) VALUES(?, ?, 1.5)", name, large if name == "large" else "{}")
        with self.subTest("renamed while its row is sent"):
            s = stalled_socket()
            self.addCleanup(s.close)
            s.sendall(b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n")
            head, rest = self.read_head(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            time.sleep(0.5)  # the row's first pieces are made and wait for the client
            self.sql("UPDATE simulations SET name = 'renamed-' || name, search_time = 9.5")
            body, complete = self.read_chunked_to_end(s, rest)
            self.assertTrue(complete)
            listed = json.loads(body)
            # The row shows the version its first piece read, whole; the
            # next row, read after the change, shows it.
            self.assertEqual([(r["name"], r["search_time"]) for r in listed], [("large", 1.5), ("renamed-after", 9.5)])
            self.assertEqual(listed[0]["config"], large)
        with self.subTest("deleted while its row is sent"):
            s = stalled_socket()
            self.addCleanup(s.close)
            s.sendall(b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n")
            head, rest = self.read_head(s)
            time.sleep(0.5)
            self.sql("DELETE FROM simulations WHERE name = 'renamed-large'")
            body, complete = self.read_chunked_to_end(s, rest)
            # No made-up end for the configuration: the answer stops short,
            # and the client can tell it is not whole.
            self.assertFalse(complete)
            self.assertTrue(body.startswith(b'[{"id":'), body[:40])
            self.assertLess(len(body), 6 * len(large))
            self.assertIn("List error: no such rowid", self.server.log())
            listed = json.loads(harness.request("GET", "/api/simulations").body)
            self.assertEqual([r["name"] for r in listed], ["renamed-after"])

    def test_lists_in_slices_never_read_hold_no_thread_or_memory(self):
        self.sql("DELETE FROM simulations")
        # Lists of 8 MiB, each held in memory by a slice of a few rows at a time.
        for i in range(64):
            self.sql("INSERT INTO simulations(name, config) VALUES(?, ?)", f"run{i}", '{"fill": "%s"}' % ("x" * (MiB // 8)))
        threads_before, rss_before, _ = self.baseline()
        clients = self.stall(40, b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n", wait_for_head=True)
        self.assertThreadsStay(threads_before, 40, "unread lists in slices")
        grown = resident_bytes(self.pid) - rss_before
        self.assertResidentBelow(grown, 48 * MiB, f"40 unread lists in slices: resident memory grew by {grown / MiB:.0f} MiB")
        close_all(clients)

    def test_a_client_that_reads_gets_its_list_and_archive_while_others_hold_the_budget(self):
        self.sql("DELETE FROM simulations")
        sid = self.simulation("archived", {"notes.txt": b"n" * 1000, "small.bin": os.urandom(MiB)})
        with open(os.path.join(self.dir_of("archived"), "data.bin"), "wb") as f:
            f.write(os.urandom(8 * MiB))
        # Rows of 1 MiB: each unread list holds a piece of about 1 MiB, so
        # 40 of them hold more than all the pieces' budget.
        configs = ['{"fill": "%s"}' % (chr(97 + i) * MiB) for i in range(8)]
        for i, config in enumerate(configs):
            self.sql("INSERT INTO simulations(name, config) VALUES(?, ?)", f"run{i}", config)
        threads_before, rss_before, _ = self.baseline()
        lists = self.stall(40, b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n", wait_for_head=True)
        archive_ask = f"GET /api/catalogue/{sid}/archive HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        archives = self.stall(40, archive_ask, wait_for_head=True)
        for _ in range(2):
            listed = json.loads(harness.request("GET", "/api/simulations", timeout=120).body)
            self.assertEqual([s["name"] for s in listed], ["archived"] + [f"run{i}" for i in range(8)])
            self.assertEqual([s["config"] for s in listed[1:]], configs)
            r = harness.request("GET", f"/api/catalogue/{sid}/archive", timeout=120)
            self.assertEqual(r.status, 200)
            archive = zipfile.ZipFile(io.BytesIO(r.body))
            self.assertIsNone(archive.testzip())
            self.assertEqual(sorted(archive.namelist()), ["archived/data.bin", "archived/notes.txt", "archived/small.bin"])
        self.assertThreadsStay(threads_before, 80, "unread lists and archives beside a client that reads")
        grown = resident_bytes(self.pid) - rss_before
        self.assertResidentBelow(grown, 64 * MiB, f"80 unread answers: resident memory grew by {grown / MiB:.0f} MiB")
        close_all(lists + archives)

    def test_readers_that_leave_together_start_no_thread_each_and_give_memory_back(self):
        self.sql("DELETE FROM simulations")
        # Rows of 1 MiB: a slice each, so 64 clients fill the budget of
        # pieces not yet sent and the rest wait for room.
        for i in range(16):
            self.sql("INSERT INTO simulations(name, config) VALUES(?, ?)", f"run{i}", '{"fill": "%s"}' % ("x" * MiB))
        threads_before, rss_before, _ = self.baseline()
        clients = self.stall(200, b"GET /api/simulations HTTP/1.1\r\nHost: x\r\n\r\n", wait_for_head=True)
        self.assertThreadsStay(threads_before, 200, "unread lists waiting for room")
        # Leaving frees their pieces: those that waited have room all at
        # once, but none of them needs its next piece any more.
        close_all(clients)
        self.assertThreadsStay(threads_before, 200, "unread lists whose clients left")
        self.assertResidentReturns(rss_before, tries=150)
        self.assertEqual(harness.request("GET", "/api/simulations").status, 200)


if __name__ == "__main__":
    harness.main()
