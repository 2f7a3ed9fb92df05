"""The server under load, over loopback only: many concurrent connections,
slow senders, slow readers and a large number of idle kept-alive
connections. Each scenario is bounded in count and time and ends by itself.
"""

import asyncio
import hashlib
import json
import os
import resource
import socket
import sqlite3
import struct
import threading
import time
import unittest

import harness
import load_client
from load_client import Client
from load_server import LaunchedServer, binary_is_sanitized, raise_nofile

SMALL = b"small file body\n" * 64
SIM_NAMES = ("alpha", "beta", "gamma")
FAST_ENOUGH = 1.0  # seconds for one ordinary request while the server is loaded


def make_tree(server, big_bytes=0):
    for name in SIM_NAMES:
        os.makedirs(os.path.join(server.results, name))
        with open(os.path.join(server.results, name, "small.txt"), "wb") as f:
            f.write(SMALL)
    if big_bytes:
        with open(os.path.join(server.results, "alpha", "big.bin"), "wb") as f:
            block = hashlib.sha256(b"big").digest() * 4096
            for _ in range(big_bytes // len(block)):
                f.write(block)


def reference_answers(paths):
    """What one client alone gets for each path: the yardstick under load."""
    out = {}
    with harness.Connection() as conn:
        for path in paths:
            r = conn.request("GET", path)
            out[path] = (r.status, r.body)
    return out


def fetch_digest(path):
    """GET on a fresh connection, reading at full speed; returns (status, sha256 of the body)."""
    with socket.create_connection(("127.0.0.1", harness.PORT), timeout=30) as sock:
        sock.sendall(harness.build_request("GET", path))
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(65536)
            if not chunk:
                raise EOFError("closed in the header")
            head += chunk
        head, rest = head.split(b"\r\n\r\n", 1)
        status = int(head.split(b" ", 2)[1])
        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        digest, left = hashlib.sha256(rest), length - len(rest)
        buf = bytearray(1 << 20)
        while left > 0:
            n = sock.recv_into(buf, min(left, len(buf)))
            if n == 0:
                raise EOFError(f"closed with {left} bytes to go")
            digest.update(memoryview(buf)[:n])
            left -= n
        return status, digest.hexdigest()


async def timed_get(path):
    """A fresh connection, one GET; returns (seconds, answer)."""
    start = time.perf_counter()
    c = await Client.open()
    try:
        answer = await c.request("GET", path)
    finally:
        c.abort()
    return time.perf_counter() - start, answer


class ConcurrentConnectionsTest(unittest.TestCase):
    CONNECTIONS = 1000
    PATHS = ("/results/", "/api/simulations", "/results/beta/small.txt", "/api/simulations", "/")

    def test_thousand_connections_each_answered_correctly(self):
        server = LaunchedServer(nofile=raise_nofile(4096))
        make_tree(server)
        with server:
            expected = reference_answers(self.PATHS)
            self.assertEqual(expected["/results/beta/small.txt"], (200, SMALL))
            self.assertEqual(expected["/"], (200, harness.INDEX_HTML))
            status, body = expected["/api/simulations"]
            self.assertEqual(status, 200)
            self.assertEqual(sorted(s["name"] for s in json.loads(body)), sorted(SIM_NAMES))
            for name in SIM_NAMES:
                self.assertIn(f'<a href="{name}/">{name}/</a>\n'.encode(), expected["/results/"][1])

            async def scenario():
                clients = await load_client.open_many(self.CONNECTIONS)
                try:
                    # Every connection is open before the first request goes out,
                    # so the server really holds them all at once.
                    async def one(client):
                        return [await client.request("GET", p) for p in self.PATHS]
                    return await asyncio.gather(*(one(c) for c in clients))
                finally:
                    load_client.abort_all(clients)

            started = time.perf_counter()
            results = load_client.run(scenario(), timeout=60)
            elapsed = time.perf_counter() - started
            print(f"{self.CONNECTIONS} connections x {len(self.PATHS)} requests answered in {elapsed:.2f} s")
            self.assertEqual(len(results), self.CONNECTIONS)
            for answers in results:
                for path, answer in zip(self.PATHS, answers):
                    self.assertEqual((answer.status, answer.body), expected[path], path)
            self.assertIsNone(server.proc.poll())


class SlowSendersTest(unittest.TestCase):
    SLOW = 100
    SECONDS = 10

    def test_header_trickle_does_not_slow_others(self):
        server = LaunchedServer(nofile=raise_nofile(4096))
        make_tree(server)
        with server:
            request = harness.build_request("GET", "/results/gamma/small.txt")

            async def trickle(client):
                # One header byte a second, then the rest at once: the answer
                # must still be right after the long pause.
                for i in range(self.SECONDS):
                    await client.send(request[i:i + 1])
                    await asyncio.sleep(1)
                await client.send(request[self.SECONDS:])
                return await client.read_answer()

            async def ordinary(deadline):
                latencies = []
                while time.perf_counter() < deadline:
                    for path in ("/results/alpha/small.txt", "/results/"):
                        seconds, answer = await timed_get(path)
                        self.assertEqual(answer.status, 200, path)
                        latencies.append(seconds)
                    await asyncio.sleep(0.05)
                return latencies

            async def scenario():
                slow = await load_client.open_many(self.SLOW)
                try:
                    trickles = asyncio.gather(*(trickle(c) for c in slow))
                    await asyncio.sleep(0.5)  # let every slow client start its header
                    latencies = await ordinary(time.perf_counter() + self.SECONDS - 1.5)
                    return await trickles, latencies
                finally:
                    load_client.abort_all(slow)

            slow_answers, latencies = load_client.run(scenario(), timeout=60)
            print(f"{self.SLOW} slow senders; {len(latencies)} ordinary requests meanwhile, "
                  f"slowest {max(latencies) * 1000:.1f} ms")
            self.assertGreater(len(latencies), 20)
            self.assertLess(max(latencies), FAST_ENOUGH)
            for answer in slow_answers:
                self.assertEqual((answer.status, answer.body), (200, SMALL))


class IdleConnectionsTest(unittest.TestCase):
    IDLE = 10000
    RSS_LIMIT = 1 << 30
    NOFILE = 65536

    def test_ten_thousand_idle_connections(self):
        # The client side needs one descriptor per connection, the server one
        # more per connection plus its own.
        limit = raise_nofile(self.NOFILE)
        if limit < self.IDLE + 500:
            self.skipTest(f"RLIMIT_NOFILE can only be raised to {limit}, need {self.IDLE + 500}")
        server = LaunchedServer(nofile=limit)
        make_tree(server)
        with server:
            print(f"server RLIMIT_NOFILE {server.nofile_limit()}")
            rss_before = server.rss_bytes()

            async def scenario():
                clients = await load_client.open_many(self.IDLE)
                try:
                    # One request on each, so each is a kept-alive connection
                    # between requests rather than a fresh one awaiting its first.
                    for start in range(0, len(clients), 500):
                        answers = await asyncio.gather(
                            *(c.request("GET", "/results/alpha/small.txt") for c in clients[start:start + 500]))
                        for a in answers:
                            self.assertEqual((a.status, a.body), (200, SMALL))
                    await asyncio.sleep(1)
                    held = server.open_fds()
                    rss = server.rss_bytes()
                    threads = server.proc_status("Threads")
                    fresh = [await timed_get(p) for p in ("/results/", "/results/beta/small.txt", "/")]
                    # Some of the long-idle connections are still served.
                    reused = await asyncio.gather(
                        *(c.request("GET", "/results/gamma/small.txt") for c in clients[::250]))
                    return held, rss, threads, fresh, reused
                finally:
                    load_client.abort_all(clients)

            held, rss, threads, fresh, reused = load_client.run(scenario(), timeout=90)
            print(f"idle kept-alive connections held: {self.IDLE}; server descriptors open: {held}; "
                  f"threads: {threads}")
            print(f"server VmRSS: {rss / 2**20:.1f} MiB with them (before: {rss_before / 2**20:.1f} MiB)")
            self.assertGreaterEqual(held, self.IDLE)
            if binary_is_sanitized():
                print("AddressSanitizer build: RSS bound not applied")
            else:
                self.assertLessEqual(rss, self.RSS_LIMIT)
            for seconds, answer in fresh:
                self.assertEqual(answer.status, 200)
                self.assertLess(seconds, FAST_ENOUGH)
            for a in reused:
                self.assertEqual((a.status, a.body), (200, SMALL))


class IdleAfterLoadTest(unittest.TestCase):
    """The loops poll briefly after work before they sleep; once requests
    stop, a server with open kept-alive connections must go quiet."""

    CONNECTIONS = 32
    QUIET_CPU_SECONDS = 0.1  # allowed over one idle second, for all threads

    def test_server_uses_no_cpu_once_requests_stop(self):
        server = LaunchedServer()
        make_tree(server)
        with server:
            async def scenario():
                clients = await load_client.open_many(self.CONNECTIONS)
                try:
                    for _ in range(20):
                        answers = await asyncio.gather(
                            *(c.request("GET", "/results/alpha/small.txt") for c in clients))
                        for a in answers:
                            self.assertEqual((a.status, a.body), (200, SMALL))
                    await asyncio.sleep(0.2)
                    before = cpu_seconds(server.proc.pid)
                    await asyncio.sleep(1)
                    return cpu_seconds(server.proc.pid) - before
                finally:
                    load_client.abort_all(clients)

            spent = load_client.run(scenario(), timeout=60)
            print(f"server CPU over one idle second with {self.CONNECTIONS} open connections: {spent:.3f} s")
            self.assertLess(spent, self.QUIET_CPU_SECONDS)


def cpu_seconds(pid):
    """User and system CPU time of a process, all threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LockedStoreTest(unittest.TestCase):

    def test_reads_wait_out_a_lock_without_stalling_other_answers(self):
        server = LaunchedServer()
        make_tree(server)
        with server:
            created = harness.request("POST", "/api/simulations/create", body='{"search": {"spiral": {}}}')
            sim_id = json.loads(created.body)["id"]
            paths = [f"/api/simulations/{sim_id}", "/api/simulations"] * 2
            unlocked = {p: harness.request("GET", p) for p in set(paths)}
            for answer in unlocked.values():
                self.assertEqual(answer.status, 200)

            # A writer elsewhere holds the file's lock for a second.
            holder = sqlite3.connect(server.db_path, isolation_level=None)
            holder.execute("BEGIN EXCLUSIVE")
            answers = {}
            waiting = [threading.Thread(target=lambda i=i: answers.__setitem__(i, harness.request("GET", paths[i])))
                       for i in range(len(paths))]
            for t in waiting:
                t.start()
            time.sleep(0.2)

            async def beside():
                return [await timed_get("/results/alpha/small.txt") for _ in range(20)]

            fast = load_client.run(beside(), timeout=30)
            time.sleep(0.8)
            holder.execute("ROLLBACK")
            holder.close()
            for t in waiting:
                t.join(30)

            for seconds, answer in fast:
                self.assertEqual((answer.status, answer.body), (200, SMALL))
                self.assertLess(seconds, 0.1)
            # Each waiting read answered once, as if there had been no lock.
            for i, path in enumerate(paths):
                self.assertEqual((answers[i].status, answers[i].body), (200, unlocked[path].body))
            for path in set(paths):
                logged = [m for m in server.log_messages() if m.endswith(f"GET {path}")]
                self.assertEqual(len(logged), 3, logged)


class DescriptorLimitTest(unittest.TestCase):

    def test_soft_limit_is_raised_to_the_hard_limit(self):
        # Connections are limited only by what the host allows.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard == resource.RLIM_INFINITY or hard <= 256:
            self.skipTest(f"hard RLIMIT_NOFILE {hard} gives nothing to raise to")

        class Limited(LaunchedServer):
            def _preexec(self):
                return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

        server = Limited()
        make_tree(server)
        with server:
            self.assertEqual(server.nofile_limit(), hard)
            # More connections than the soft limit it was started with, all served.
            async def scenario():
                clients = await load_client.open_many(300)
                try:
                    answers = await asyncio.gather(*(c.request("GET", "/results/alpha/small.txt") for c in clients))
                    return [a.status for a in answers]
                finally:
                    load_client.abort_all(clients)

            self.assertEqual(load_client.run(scenario(), timeout=30), [200] * 300)


class SlowReaderTest(unittest.TestCase):
    BIG = 64 << 20
    SECONDS = 10

    def test_one_byte_a_second_reader_does_not_stall_others(self):
        server = LaunchedServer()
        make_tree(server, big_bytes=self.BIG)
        with server:
            with open(os.path.join(server.results, "alpha", "big.bin"), "rb") as f:
                big_digest = hashlib.sha256(f.read()).hexdigest()

            slow = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
            slow.settimeout(5)
            slow.connect(("127.0.0.1", harness.PORT))
            slow.sendall(harness.build_request("GET", "/results/alpha/big.bin"))
            got = bytearray()
            stop = threading.Event()

            def read_slowly():
                while not stop.is_set() and len(got) < 64:
                    got.extend(slow.recv(1))
                    stop.wait(1)

            reader = threading.Thread(target=read_slowly)
            reader.start()
            try:
                latencies, downloads = [], []
                deadline = time.time() + self.SECONDS
                while time.time() < deadline:
                    for path in ("/results/beta/small.txt", "/results/"):
                        start = time.perf_counter()
                        r = harness.request("GET", path)
                        latencies.append(time.perf_counter() - start)
                        self.assertEqual(r.status, 200)
                    if len(downloads) < 3:
                        # The same large file, at full speed, on its own connection.
                        start = time.perf_counter()
                        answer = fetch_digest("/results/alpha/big.bin")
                        downloads.append(time.perf_counter() - start)
                        self.assertEqual(answer, (200, big_digest))
                    time.sleep(0.1)
            finally:
                stop.set()
                reader.join(timeout=5)
                slow.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                slow.close()
            print(f"slow reader took {len(got)} bytes; {len(latencies)} requests meanwhile, slowest "
                  f"{max(latencies) * 1000:.1f} ms; full downloads of {self.BIG >> 20} MiB: "
                  + ", ".join(f"{d:.2f} s" for d in downloads))
            # One byte a second: the status line has only begun to arrive.
            self.assertGreaterEqual(len(got), 5)
            self.assertTrue(b"HTTP/1.1 200 OK\r\n".startswith(bytes(got)), bytes(got))
            self.assertLess(max(latencies), FAST_ENOUGH)
            self.assertTrue(downloads)
            self.assertLess(max(downloads), 5.0)
            self.assertIsNone(server.proc.poll())


if __name__ == "__main__":
    harness.main()
