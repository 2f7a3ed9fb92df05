"""The live change events (GET /api/catalogue/events) against the real
binary: the stream's head, one event per kind of change, resuming with
Last-Event-ID, the reset for an id that can't be resumed, the keep-alive
comment, a slow reader dropped while the others go on, and many listeners
held without threads."""

import json
import os
import resource
import socket
import time
import unittest

import harness
from harness import Connection, multipart, request

SPIRAL = '{"search": {"spiral": {"step": 1}}}'
MiB = 1 << 20


def events_request(last_event_id=None):
    headers = [("Accept", "text/event-stream")]
    if last_event_id is not None:
        headers.append(("Last-Event-ID", last_event_id))
    return harness.build_request("GET", "/api/catalogue/events", headers=headers)


class Listener(Connection):
    """One event-stream connection, read block by block (a block ends at a
    blank line, as the event stream format has it)."""

    def __init__(self, last_event_id=None, receive_buffer=None, timeout=30):
        # The socket is our own: its receive buffer is set before it connects.
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", harness.PORT))
        self.sock.sendall(events_request(last_event_id))
        self.buf = bytearray()
        self.head = None

    def read_head(self):
        self.head = self._read_until(b"\r\n\r\n")
        return self.head

    def block(self):
        """The next block's fields: {"id", "event", "data", "comments"}."""
        if self.head is None:
            self.read_head()
        text = self._read_until(b"\n\n").decode()
        fields = {"comments": []}
        for line in text.split("\n")[:-2]:
            if line.startswith(":"):
                fields["comments"].append(line[1:])
                continue
            name, _, value = line.partition(":")
            fields[name] = value[1:] if value.startswith(" ") else value
        if "data" in fields:
            fields["data"] = json.loads(fields["data"])
        return fields

    def event(self):
        """The next block that is an event (skipping keep-alive comments)."""
        while True:
            b = self.block()
            if "event" in b:
                return b


def split_id(event_id):
    epoch, _, number = event_id.partition("-")
    return int(epoch), int(number)


class EventsTestCase(harness.ApiAnswers, harness.ServerTestCase):
    def setUp(self):
        self.conn = Connection()
        self.addCleanup(self.conn.close)

    def listener(self, *args, **kwargs):
        l = Listener(*args, **kwargs)
        self.addCleanup(l.close)
        return l

    def create(self, config=None):
        config = config or json.dumps({"search": {"spiral": {"step": 1}}, "n": time.time_ns()})
        r = self.conn.request("POST", "/api/simulations/create", config)
        self.assertEqual(r.status, 200, r)
        body = json.loads(r.body)
        return body["id"], body["name"]

    def test_the_stream_is_an_event_stream_that_stays_open(self):
        l = self.listener()
        head = l.read_head().decode()
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        fields = dict(line.split(": ", 1) for line in head.strip().split("\r\n")[1:])
        self.assertEqual(fields["Content-Type"], "text/event-stream")
        self.assertEqual(fields["Cache-Control"], "no-cache")
        self.assertEqual(fields["Access-Control-Allow-Origin"], "*")
        self.assertEqual(fields["Connection"], "close")
        self.assertNotIn("Content-Length", fields)
        self.assertNotIn("Transfer-Encoding", fields)
        # The first block gives the id to resume from, and is no event.
        opening = l.block()
        self.assertEqual(set(opening), {"id", "comments"})
        split_id(opening["id"])

    def test_each_change_sends_its_event(self):
        l = self.listener()
        start = l.block()["id"]
        sid, name = self.create()
        upload_type, upload_body = multipart([("file", "notes.txt", b"hello")])
        steps = [
            ("created", lambda: None, {"id": sid, "name": name}),
            ("timed", lambda: self.conn.request("PUT", f"/api/simulations/{sid}/time",
                                                '{"search_time": 1.5, "total_time": 3}'),
             {"id": sid, "name": name, "search_time": 1.5, "total_time": 3}),
            ("renamed", lambda: self.conn.request("PUT", f"/api/simulations/{sid}/rename", '{"name": "wind-1"}'),
             {"id": sid, "name": "wind-1", "from": name}),
            ("stored", lambda: self.conn.request("POST", f"/api/simulations/{sid}/upload", upload_body,
                                                 {"Content-Type": upload_type}),
             {"id": sid, "name": "wind-1", "file": "notes.txt"}),
            ("stored", lambda: (open(os.path.join(self.server.results, "wind-1", "more.csv"), "w").close(),
                                self.conn.request("POST", f"/api/catalogue/{sid}/rescan")),
             {"id": sid, "name": "wind-1", "files": 2}),
            ("stored", lambda: self.conn.request("PUT", f"/api/catalogue/{sid}/files/frames/0001.png", b"png"),
             {"id": sid, "name": "wind-1", "file": "frames/0001.png"}),
            ("records", lambda: self.conn.request("PUT", f"/api/catalogue/{sid}/tags", '["baseline"]'),
             {"id": sid, "name": "wind-1", "what": "tags"}),
            ("records", lambda: self.conn.request("PUT", f"/api/catalogue/{sid}/note", '{"note": "gusty"}'),
             {"id": sid, "name": "wind-1", "what": "note"}),
            ("records", lambda: self.conn.request("PUT", f"/api/catalogue/{sid}/status", '{"state": "running"}'),
             {"id": sid, "name": "wind-1", "what": "status", "state": "running"}),
            ("records", lambda: self.conn.request("POST", f"/api/catalogue/{sid}/metrics",
                                                  '{"metrics": [{"key": "loss", "step": [0, 1], "value": [2, 1]}]}'),
             {"id": sid, "name": "wind-1", "what": "metrics", "points": 2}),
            ("deleted", lambda: self.conn.request("DELETE", f"/api/simulations/{sid}"),
             {"id": sid, "name": "wind-1"}),
        ]
        last = split_id(start)
        for kind, change, data in steps:
            with self.subTest(kind=kind, data=data):
                r = change()
                if r is not None and not isinstance(r, tuple):
                    self.assertEqual(r.status, 200, r)
                e = l.event()
                self.assertEqual((e["event"], e["data"]), (kind, data))
                epoch, number = split_id(e["id"])
                self.assertEqual((epoch, number), (last[0], last[1] + 1))
                last = (epoch, number)

    def test_a_rescan_that_changes_nothing_sends_nothing_and_rescan_all_tells_of_new_runs(self):
        sid, name = self.create()
        l = self.listener()
        l.block()
        self.assertEqual(self.conn.request("POST", f"/api/catalogue/{sid}/rescan").status, 200)
        os.makedirs(os.path.join(self.server.results, "found-on-disk"))
        with open(os.path.join(self.server.results, "found-on-disk", "a.txt"), "w") as f:
            f.write("x")
        self.assertEqual(self.conn.request("POST", "/api/catalogue/rescan").status, 200)
        created = l.event()
        self.assertEqual((created["event"], created["data"]["name"]), ("created", "found-on-disk"))
        stored = l.event()
        self.assertEqual((stored["event"], stored["data"]),
                         ("stored", {"id": created["data"]["id"], "name": "found-on-disk", "files": 1}))

    def test_last_event_id_resumes_after_that_event(self):
        l = self.listener()
        l.block()
        for _ in range(5):
            self.create()
        seen = [l.event() for _ in range(5)]
        for after in range(5):
            with self.subTest(after=after):
                r = self.listener(last_event_id=seen[after]["id"])
                got = [r.event() for _ in seen[after + 1:]]
                self.assertEqual(got, seen[after + 1:])
                # Then it waits for the next change like any listener.
                sid, _ = self.create()
                seen.append(l.event())
                self.assertEqual(r.event(), seen[-1])

    def test_an_id_that_cant_be_resumed_gets_one_reset(self):
        l = self.listener()
        current = l.block()["id"]
        epoch, number = split_id(current)
        for sent in [f"{epoch - 1}-{number}", f"{epoch}-{number + 5}", "garbage", f"{epoch}-", "-1",
                     f"{epoch}-{number}x", f"{epoch + 1}-0"]:
            with self.subTest(sent=sent):
                r = self.listener(last_event_id=sent)
                reset = r.block()
                self.assertEqual((reset["event"], reset["data"], reset["id"]), ("reset", {}, current))
                sid, _ = self.create()
                self.assertEqual(r.event()["data"]["id"], sid)
                current = l.event()["id"]

    def test_idle_listeners_get_a_comment_line(self):
        l = self.listener(timeout=40)
        l.block()
        started = time.time()
        b = l.block()
        self.assertEqual((b["comments"], set(b)), ([""], {"comments"}))
        self.assertLess(time.time() - started, 16.5)

    def test_a_reader_far_behind_is_closed_while_others_keep_receiving(self):
        sid, _ = self.create()
        # A reader that reads nothing, with a small socket buffer: what the
        # kernel holds for it is small beside the 1 MiB it may fall behind.
        slow = self.listener(receive_buffer=4096)
        fast = self.listener()
        fast.block()
        names = ["a" * 245 + "-even", "a" * 245 + "-odd"]
        event_bytes = 0
        for n in range(4000):
            r = self.conn.request("PUT", f"/api/simulations/{sid}/rename", json.dumps({"name": names[n % 2]}))
            self.assertEqual(r.status, 200, r)
            e = fast.event()
            self.assertEqual(e["data"]["name"], names[n % 2])
            event_bytes += len(f"id: {e['id']}\nevent: renamed\ndata: ") + len(json.dumps(e["data"], separators=(",", ":"))) + 2
        self.assertGreater(event_bytes, 2 * MiB)
        # The slow reader gets what was sent before it was dropped, then the end.
        got = slow.read_to_close()
        self.assertLess(len(got), event_bytes - MiB)
        self.assertEqual(self.conn.request("DELETE", f"/api/simulations/{sid}").status, 200)
        self.assertEqual(fast.event()["event"], "deleted")

    def test_many_listeners_cost_no_threads_and_little_memory(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        count = 1000
        warm = [self.listener() for _ in range(20)]
        for l in warm:
            l.block()
        before = proc_status(self.server.proc.pid)
        listeners = []
        for _ in range(count):
            l = Listener()
            listeners.append(l)
        self.addCleanup(lambda: [l.close() for l in listeners])
        for l in listeners:
            l.block()
        during = proc_status(self.server.proc.pid)
        self.assertLessEqual(during["Threads"], before["Threads"])
        # A few KiB a listener at most (kB figures, as /proc gives them).
        self.assertLess(during["VmRSS"] - before["VmRSS"], count * 16)
        sid, _ = self.create()
        for l in listeners + warm:
            self.assertEqual(l.event()["data"]["id"], sid)


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Threads", "VmRSS"):
                out[key] = int(value.split()[0])
    return out


class RestartTestCase(unittest.TestCase):
    def test_an_id_from_before_a_restart_gets_a_reset(self):
        server = harness.Server(keep_root=True)
        self.addCleanup(lambda: (server.cleanup(), __import__("shutil").rmtree(server.root, True)))
        server.start()
        l = Listener()
        l.block()
        with Connection() as c:
            self.assertEqual(c.request("POST", "/api/simulations/create", SPIRAL).status, 200)
        before = l.event()["id"]
        l.close()
        server.stop()
        server.start()
        again = Listener(last_event_id=before)
        reset = again.block()
        again.close()
        self.assertEqual(reset["event"], "reset")
        self.assertNotEqual(split_id(reset["id"])[0], split_id(before)[0])
        self.assertEqual(split_id(reset["id"])[1], 0)


if __name__ == "__main__":
    harness.main()
