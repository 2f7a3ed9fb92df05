"""Uploads into a simulation directory against the real binary: the refusals,
where files land, registration, large and aborted bodies, and the AVI
conversion through a stand-in ffmpeg and through the real one."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Connection, request
from upload_fixtures import (SERVER_OWN_FILES, ServerWithFakeFfmpeg, StreamedFile, converted_content,
                             ffmpeg_args, file_form, file_sha256, form, multipart_files, part, query, snapshot,
                             start_upload, wait_until)

MiB = 1 << 20


class UploadTestCase(harness.ApiAnswers, unittest.TestCase):
    """One server for the class, with a stand-in ffmpeg first on PATH and a
    temporary directory of its own."""

    @classmethod
    def setUpClass(cls):
        cls.running = ServerWithFakeFfmpeg()
        cls.fake, cls.tmpdir, cls.server = cls.running.fake, cls.running.tmpdir, cls.running.server

    @classmethod
    def tearDownClass(cls):
        cls.running.cleanup()

    def setUp(self):
        self.fake.set_mode()
        r = request("POST", "/api/simulations/create",
                    body=json.dumps({"search": {"spiral": None}, "n": os.urandom(6).hex()}))
        self.assertEqual(r.status, 200, r)
        made = json.loads(r.body)
        self.sid, self.name = made["id"], made["name"]
        self.simdir = os.path.join(self.server.results, self.name)

    def tearDown(self):
        self.assertEqual(multipart_files(self.tmpdir), [])

    def upload(self, content_type, body, sid=None):
        headers = {"Content-Type": content_type} if content_type is not None else {}
        return request("POST", f"/api/simulations/{self.sid if sid is None else sid}/upload", body=body,
                       headers=headers)

    def upload_file(self, filename, content):
        return self.upload(*file_form(filename, content))

    def rows(self):
        return [f for (f,) in query(self.server.db_path,
                                    "SELECT filename FROM resources WHERE simulation_id = ? ORDER BY id",
                                    self.sid)]

    def assertStored(self, response, filename):
        self.assertJson(response, json.dumps({"filename": filename, "status": "success"},
                                             separators=(",", ":"), ensure_ascii=False))

    def read(self, name):
        with open(os.path.join(self.simdir, name), "rb") as f:
            return f.read()

    def log_since(self, mark):
        return [m for m in self.server.log_messages()[mark:] if not m.startswith("[")]


class RefusalTest(UploadTestCase):

    def test_unknown_simulation_is_answered_before_the_body(self):
        for sid in ("999999", "abc", "0"):
            with self.subTest(sid=sid), Connection(timeout=10) as conn:
                # The body is announced but never sent: the answer must not wait for it.
                conn.send(b"POST /api/simulations/%s/upload HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n"
                          % sid.encode())
                self.assertError(conn.read_response(), 404, "Simulation not found")

    def test_body_errors(self):
        ok_type, ok_body = file_form("x.txt", b"data")
        cases = [
            ("json body", "application/json", b'{"file": "x"}',
             "Error parsing form: request Content-Type isn't multipart/form-data"),
            ("no content type", None, ok_body,
             "Error parsing form: request Content-Type isn't multipart/form-data"),
            ("mixed", "multipart/mixed; boundary=tarnwellboundary", ok_body,
             "Error parsing form: request Content-Type isn't multipart/form-data"),
            ("no boundary", "multipart/form-data", ok_body,
             "Error parsing form: no multipart boundary param in Content-Type"),
            ("empty boundary", 'multipart/form-data; boundary=""', ok_body,
             "Error parsing form: no multipart boundary param in Content-Type"),
            ("no file field", *form([part('form-data; name="other"; filename="x.txt"', b"data")]),
             "Error retrieving the file"),
            ("file as a plain value", *form([part('form-data; name="file"', b"x.txt", None)]),
             "Error retrieving the file"),
            ("empty file name", *form([part('form-data; name="file"; filename=""', b"data")]),
             "Error retrieving the file"),
            ("empty form", *form([]), "Error retrieving the file"),
        ]
        for label, content_type, body, message in cases:
            with self.subTest(label):
                self.assertError(self.upload(content_type, body), 400, message)
        self.assertEqual(os.listdir(self.simdir), [])
        self.assertEqual(self.rows(), [])

    def test_broken_bodies(self):
        content_type, body = file_form("x.txt", b"data")
        cases = [
            ("closing delimiter missing", body[: body.index(b"\r\n--tarnwellboundary--")]),
            ("cut inside the part headers", body[:40]),
            ("no boundary line at all", b"just some bytes"),
            ("empty body", b""),
            ("malformed header line", b"--tarnwellboundary\r\nno colon here\r\n\r\ndata\r\n--tarnwellboundary--\r\n"),
        ]
        for label, cut in cases:
            with self.subTest(label):
                r = self.upload(content_type, cut)
                self.assertEqual(r.status, 400, r)
                self.assertTrue(r.text.startswith("Error parsing form: multipart: NextPart: "), r)
        # The client stops sending before the announced length and half-closes.
        with Connection(timeout=10) as conn:
            conn.send(harness.build_request("POST", f"/api/simulations/{self.sid}/upload", None,
                                            {"Content-Type": content_type,
                                             "Content-Length": str(len(body) + 100)}) + body[:60])
            conn.sock.shutdown(socket.SHUT_WR)
            raw = conn.read_to_close()
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw)
        self.assertIn(b"\r\n\r\nError parsing form: multipart: NextPart: ", raw)
        self.assertEqual(os.listdir(self.simdir), [])
        self.assertEqual(self.rows(), [])
        self.assertEqual(request("GET", "/api/simulations").status, 200)

    def test_names_that_name_no_file(self):
        for filename in (".", "..", "/", "a/..", "//", "x/./", "../", "a/../.."):
            with self.subTest(filename=filename):
                self.assertError(self.upload_file(filename, b"data"), 400, "Error retrieving the file")
        self.assertEqual(os.listdir(self.simdir), [])
        self.assertEqual(self.rows(), [])

    def test_stored_names_that_are_no_plain_name(self):
        outside = os.path.join(self.server.root, "outside")
        os.makedirs(outside, exist_ok=True)
        os.makedirs(os.path.join(self.server.results, "a", "b"), exist_ok=True)
        before = snapshot(self.server.root, SERVER_OWN_FILES)
        for name in ("../outside", "..", ".", "", "a/b"):
            with self.subTest(name=name):
                query(self.server.db_path, "UPDATE simulations SET name = ? WHERE id = ?", name, self.sid)
                r = self.upload_file("x.txt", b"data")
                self.assertEqual(r.status, 500, r)
                self.assertTrue(r.body.startswith(
                    f"Error creating destination file: open ../results/{name}/x.txt: ".encode()), r)
        self.assertEqual(snapshot(self.server.root, SERVER_OWN_FILES), before)
        self.assertEqual(self.rows(), [])
        shutil.rmtree(outside)
        shutil.rmtree(os.path.join(self.server.results, "a"))

    def test_destination_cannot_be_opened(self):
        os.mkdir(os.path.join(self.simdir, "taken.txt"))
        r = self.upload_file("taken.txt", b"data")
        self.assertError(r, 500, f"Error creating destination file: open ../results/{self.name}/taken.txt: "
                                 "is a directory")
        os.rmdir(os.path.join(self.simdir, "taken.txt"))
        os.rmdir(self.simdir)
        r = self.upload_file("x.txt", b"data")
        self.assertError(r, 500, f"Error creating destination file: open ../results/{self.name}/x.txt: "
                                 "no such file or directory")
        # The directory is never made here, and nothing is registered.
        self.assertFalse(os.path.exists(self.simdir))
        self.assertEqual(self.rows(), [])

    def test_nul_byte_in_the_name(self):
        before = snapshot(self.server.root, SERVER_OWN_FILES)
        for disposition in ("form-data; name=\"file\"; filename*=UTF-8''a%00b",
                            "form-data; name=\"file\"; filename*=UTF-8''%00",
                            "form-data; name=\"file\"; filename*=UTF-8''..%2Fa%00b"):
            with self.subTest(disposition=disposition):
                r = self.upload(*form([part(disposition, b"data")]))
                self.assertIn(r.status, (400, 500), r)
                if r.status == 500:
                    self.assertTrue(r.body.startswith(
                        f"Error creating destination file: open ../results/{self.name}/".encode()), r)
                else:
                    self.assertEqual(r.body, b"Error retrieving the file\n")
        self.assertEqual(os.listdir(self.simdir), [])
        self.assertEqual(snapshot(self.server.root, SERVER_OWN_FILES), before)
        self.assertEqual(self.rows(), [])
        # The plain case reaches the open and is refused there, not by the system.
        r = self.upload(*form([part("form-data; name=\"file\"; filename*=UTF-8''a%00b", b"data")]))
        self.assertEqual((r.status, r.body), (500, f"Error creating destination file: open ../results/{self.name}/"
                                                   "a\0b: invalid argument\n".encode()), r)
        # A raw NUL inside the quoted parameter leaves the part without a file name.
        self.assertError(self.upload_file(b"a\0b", b"data"), 400, "Error retrieving the file")
        self.assertEqual(os.listdir(self.simdir), [])


class PlacementTest(UploadTestCase):

    def test_names_are_reduced_to_their_last_element(self):
        cases = [
            # (the name as sent in filename="...", the name stored)
            (b"dir/sub/x.png", "x.png"),
            (b"../../escape.txt", "escape.txt"),
            (b"/etc/passwd", "passwd"),
            (b"trailing/", "trailing"),
            (b"a//b//", "b"),
            (b"..\\x", "..\\x"),
            (b"C:\\Users\\me\\y.txt", "C:\\Users\\me\\y.txt"),
            (b"...", "..."),
            (b".hidden", ".hidden"),
            (b"sp ace\ttab.txt", "sp ace\ttab.txt"),
            ("caf\u00e9.txt".encode(), "caf\u00e9.txt"),
        ]
        before = snapshot(self.server.root, SERVER_OWN_FILES)
        for sent, stored in cases:
            with self.subTest(sent=sent):
                content = b"content of " + sent
                self.assertStored(self.upload_file(sent, content), stored)
                self.assertEqual(self.read(stored), content)
        after = snapshot(self.server.root, SERVER_OWN_FILES)
        prefix = os.path.join("results", self.name) + os.sep
        self.assertEqual({k: v for k, v in after.items() if not k.startswith(prefix)}, before)
        self.assertEqual(sorted(os.listdir(self.simdir)), sorted(s for _, s in cases))
        self.assertEqual(self.rows(), [s for _, s in cases])

    def test_extended_file_names(self):
        cases = [
            ("filename*=UTF-8''caf%C3%A9.txt", "caf\u00e9.txt"),
            ("filename*=UTF-8''..%2F..%2Fdeep.txt", "deep.txt"),
            ("filename*=UTF-8''..%2F..", None),
            ('filename="plain.txt"; filename*=UTF-8\'\'ext.txt', "ext.txt"),
        ]
        before = snapshot(self.server.root, SERVER_OWN_FILES)
        for params, stored in cases:
            with self.subTest(params=params):
                r = self.upload(*form([part('form-data; name="file"; ' + params, b"x")]))
                if stored is None:
                    self.assertError(r, 400, "Error retrieving the file")
                else:
                    self.assertStored(r, stored)
                    self.assertEqual(self.read(stored), b"x")
        after = snapshot(self.server.root, SERVER_OWN_FILES)
        prefix = os.path.join("results", self.name) + os.sep
        self.assertEqual({k: v for k, v in after.items() if not k.startswith(prefix)}, before)

    def test_odd_dispositions(self):
        cases = [
            # (Content-Disposition, answer body or None for the refusal, name on disk)
            (b'form-data; name="file"; filename="\xff\xfe.txt"',
             b'{"filename":"\\ufffd\\ufffd.txt","status":"success"}\n', b"\xff\xfe.txt"),
            (b'form-data; name="file"; filename="a\\"b"', b'{"filename":"a\\"b","status":"success"}\n', b'a"b'),
            (b'form-data; name="file"; filename=bare.txt', b'{"filename":"bare.txt","status":"success"}\n',
             b"bare.txt"),
            (b'form-data; name="file"; filename="&<>.txt"',
             b'{"filename":"\\u0026\\u003c\\u003e.txt","status":"success"}\n', b"&<>.txt"),
            (b"form-data; name=\"file\"; filename*=ISO-8859-1''%E9.txt",
             '{"filename":"\u00e9.txt","status":"success"}\n'.encode(), "\u00e9.txt".encode()),
            # Extended names that don't decode leave the part without a file name.
            (b"form-data; name=\"file\"; filename*=UTF-8''%FF.txt", None, None),
        ]
        for disposition, answer, on_disk in cases:
            with self.subTest(disposition=disposition):
                r = self.upload(*form([part(disposition, b"odd")]))
                if answer is None:
                    self.assertError(r, 400, "Error retrieving the file")
                    continue
                self.assertEqual((r.status, r.body), (200, answer), r)
                with open(os.path.join(os.fsencode(self.simdir), on_disk), "rb") as f:
                    self.assertEqual(f.read(), b"odd")
        self.assertEqual(sorted(os.listdir(os.fsencode(self.simdir))), sorted(d for _, a, d in cases if a))
        rows = query(self.server.db_path, "SELECT filename FROM resources WHERE simulation_id = ? ORDER BY id",
                     self.sid, raw=True)
        self.assertEqual([f for (f,) in rows], [d for _, a, d in cases if a])

    def test_contents_kept_byte_for_byte(self):
        cases = [
            ("empty.bin", b""),
            ("all-bytes.bin", bytes(range(256)) * 4),
            # Near-delimiters inside the content must stay content.
            ("near.bin", b"\r\n--tarnwellboundar\r\n--tarnwellboundaryX\r\n--tarnwellboundary-x\r\n"),
            ("lf.bin", b"\n--tarnwellboundary\n"),
            ("crlf-end.bin", b"ends with a line break\r\n"),
        ]
        for name, content in cases:
            with self.subTest(name=name):
                self.assertStored(self.upload_file(name, content), name)
                self.assertEqual(self.read(name), content)
                mode = os.stat(os.path.join(self.simdir, name)).st_mode & 0o777
                self.assertEqual(mode, 0o666 & ~current_umask())

    def test_same_name_twice_keeps_one_row_and_the_second_content(self):
        self.assertStored(self.upload_file("run.txt", b"first, longer content"), "run.txt")
        self.assertStored(self.upload_file("sub/run.txt", b"second"), "run.txt")
        self.assertEqual(self.read("run.txt"), b"second")
        self.assertEqual(self.rows(), ["run.txt"])
        details = json.loads(request("GET", f"/api/simulations/{self.sid}").body)
        self.assertEqual((details["resources"], details["total_size_bytes"]), (["run.txt"], 6))

    def test_only_the_first_file_part_counts(self):
        content_type, body = form([
            part('form-data; name="note"', b"a plain value", None),
            part('form-data; name="file"', b"a value under file", None),
            part('form-data; name="file"; filename="one.txt"', b"1"),
            part('form-data; name="file"; filename="two.txt"', b"2"),
            part('form-data; name="file"; filename="one.txt"', b"3"),
        ])
        self.assertStored(self.upload(content_type, body), "one.txt")
        self.assertEqual(os.listdir(self.simdir), ["one.txt"])
        self.assertEqual(self.read("one.txt"), b"1")
        self.assertEqual(self.rows(), ["one.txt"])


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class LargeBodyTest(UploadTestCase):

    def stream(self, conn, name, size):
        data = StreamedFile(size)
        tail = start_upload(conn, self.sid, name, size)
        for block in data.blocks():
            conn.send(block)
        conn.send(tail)
        return data

    def test_streamed_uploads(self):
        # The file part streams into the simulation's directory as it comes,
        # far past the 32 MiB that other parts may keep in memory.
        for name, size in (("big.bin", 200 * MiB), ("bigger.bin", 500 * MiB + 12345)):
            with self.subTest(name=name), Connection(timeout=120) as conn:
                data = self.stream(conn, name, size)
                self.assertStored(conn.read_response(), name)
                path = os.path.join(self.simdir, name)
                self.assertEqual(os.path.getsize(path), size)
                self.assertEqual(file_sha256(path), data.sha.hexdigest())
                self.assertEqual(multipart_files(self.tmpdir), [])
                os.unlink(path)
        self.assertEqual(self.rows(), ["big.bin", "bigger.bin"])

    def test_form_ending_long_before_its_announced_length_is_answered(self):
        # The client announces 4 MiB more than its form of 3 MiB, sends the
        # form's last 100 KiB only once the server has read the rest, and
        # waits for the answer without closing. The reader waits for large
        # bodies in batches of more than those 100 KiB; it must still take
        # them and answer.
        content = os.urandom(3 * MiB)
        content_type, body = file_form("early.bin", content)
        tail = 100 * 1024
        with Connection(timeout=10) as conn:
            conn.send(harness.build_request("POST", f"/api/simulations/{self.sid}/upload", None,
                                            {"Content-Type": content_type,
                                             "Content-Length": str(len(body) + 4 * MiB)}) + body[:-tail])
            time.sleep(0.5)
            conn.send(body[-tail:])
            started = time.monotonic()
            self.assertStored(conn.read_response("POST"), "early.bin")
            self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(self.read("early.bin"), content)

    def held_files(self):
        """Sizes of the files the server holds open for uploads: the file part
        streams into the simulation's directory, other parts spill to the
        temporary directory."""
        pid = self.server.proc.pid
        return server_open_files(pid, self.tmpdir) + server_open_files(pid, self.simdir)

    def spilled_bytes(self):
        return sum(self.held_files())

    def assertNothingLeft(self):
        self.assertEqual(os.listdir(self.tmpdir), [])
        self.assertEqual(os.listdir(self.simdir), [])
        self.assertEqual(self.rows(), [])

    def test_client_gone_mid_upload(self):
        # Within the in-memory allowance, and far past it: then the file's
        # bytes go to disk, not into the server's memory.
        for sent in (3 * MiB, 400 * MiB):
            with self.subTest(sent=sent):
                resident = resident_bytes(self.server.proc.pid)
                conn = Connection(timeout=60)
                start_upload(conn, self.sid, "gone.bin", 600 * MiB)
                for block in StreamedFile(sent).blocks():
                    conn.send(block)
                if sent > 100 * MiB:
                    self.assertTrue(wait_until(lambda: self.spilled_bytes() > sent - 16 * MiB, 30),
                                    self.spilled_bytes())
                    self.assertLess(resident_bytes(self.server.proc.pid) - resident, sent // 2)
                # Nothing of it is named anywhere while it is under way.
                self.assertNothingLeft()
                # Reset rather than a polite close.
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                conn.close()
                self.assertTrue(wait_until(lambda: not self.held_files(), 5),
                                "the upload's file outlived its request")
                self.assertEqual(request("GET", f"/api/simulations/{self.sid}").status, 200)
                self.assertNothingLeft()

    def test_killed_mid_upload_leaves_no_temporary_file(self):
        conn = Connection(timeout=60)
        start_upload(conn, self.sid, "killed.bin", 600 * MiB)
        for block in StreamedFile(100 * MiB).blocks():
            conn.send(block)
        self.assertTrue(wait_until(lambda: self.spilled_bytes() > 64 * MiB, 30), self.spilled_bytes())
        try:
            self.server.proc.send_signal(signal.SIGKILL)
            self.server.proc.wait()
            conn.close()
            self.assertNothingLeft()
        finally:
            self.server.stop()
            self.server.start()
        self.assertEqual(request("GET", f"/api/simulations/{self.sid}").status, 200)
        self.assertNothingLeft()

    def test_plain_parts_count_against_the_allowance_plus_a_margin(self):
        # The in-memory allowance is 32 MiB, the margin 10 MiB: field values
        # and part headers of 42 MiB in all are refused.
        file_part = part('form-data; name="file"; filename="after.txt"', b"stored")
        cases = [
            ("value within the bound", [part('form-data; name="v"', b"v" * (40 * MiB), None), file_part], None),
            ("value past the bound", [part('form-data; name="v"', b"v" * (48 * MiB), None), file_part],
             "Error parsing form: multipart: message too large"),
            ("values past the bound together", [part('form-data; name="v"', b"v" * (24 * MiB), None),
                                                part('form-data; name="w"', b"w" * (24 * MiB), None), file_part],
             "Error parsing form: multipart: message too large"),
            ("header line past the bound", [part(b'form-data; name="file"; filename="x.txt"\r\nX-Big: ' +
                                                 b"h" * (48 * MiB), b"x")],
             "Error parsing form: multipart: message too large"),
        ]
        for label, parts, refusal in cases:
            with self.subTest(label):
                status, body = send_while_reading(self.sid, *form(parts))
                if refusal is None:
                    self.assertEqual((status, json.loads(body)), (200, {"filename": "after.txt", "status": "success"}))
                    os.unlink(os.path.join(self.simdir, "after.txt"))
                else:
                    self.assertEqual((status, body), (400, refusal.encode() + b"\n"))
        self.assertEqual(os.listdir(self.simdir), [])


def server_open_files(pid, directory):
    """Sizes of the files process pid holds open under directory, with a name there or not."""
    directory = os.path.realpath(directory)
    sizes = []
    for path, link in harness.open_descriptors(pid).items():
        if link.startswith(directory + "/"):
            try:
                sizes.append(os.stat(path).st_size)
            except OSError:
                pass  # closed meanwhile
    return sizes


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS")


def send_while_reading(sid, content_type, body):
    """(status, body) of an upload whose answer may come, and the connection
    close, before the whole body is out."""
    with Connection(timeout=60) as conn:
        def send():
            try:
                conn.send(harness.build_request("POST", f"/api/simulations/{sid}/upload", body,
                                                {"Content-Type": content_type}))
            except OSError:
                pass  # refused and closed before the end
        sender = threading.Thread(target=send)
        sender.start()
        r = conn.read_response("POST")
        sender.join()
        return r.status, r.body


class ReplacementTest(UploadTestCase):
    """An upload under an existing name replaces the file whole and in one
    step, or not at all."""

    def put_earlier(self, name="run.txt", content=b"earlier content"):
        with open(os.path.join(self.simdir, name), "wb") as f:
            f.write(content)

    def test_failed_upload_keeps_the_earlier_file(self):
        content_type, body = file_form("run.txt", b"new content " * 1000)

        def cut_form():
            return self.upload(content_type, body[: body.index(b"\r\n--tarnwellboundary--")])

        def broken_tail():
            return self.upload(content_type, body[: body.index(b"--tarnwellboundary--")] + b"--tarnwellboundary\r\nbad\r\n\r\n")

        def client_gone(size):
            def go():
                conn = Connection(timeout=60)
                start_upload(conn, self.sid, "run.txt", size + 1)
                for block in StreamedFile(size).blocks():
                    conn.send(block)
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                conn.close()
                return None
            return go

        cases = [("closing delimiter missing", cut_form, 400), ("broken part after the file", broken_tail, 400),
                 ("client gone early", client_gone(1 * MiB), None), ("client gone late", client_gone(64 * MiB), None)]
        self.put_earlier()
        for label, send, status in cases:
            with self.subTest(label):
                r = send()
                if status is not None:
                    self.assertEqual(r.status, status, r)
                    self.assertTrue(r.text.startswith("Error parsing form: "), r)
                # A later request on the simulation runs once this one is over.
                self.assertEqual(self.upload_file("other.txt", b"o").status, 200)
                self.assertEqual(sorted(os.listdir(self.simdir)), ["other.txt", "run.txt"])
                self.assertEqual(self.read("run.txt"), b"earlier content")
        self.assertEqual(self.rows(), ["other.txt"])

    def test_reader_of_the_earlier_file_keeps_reading_it(self):
        earlier = os.urandom(1 << 20)
        self.put_earlier(content=earlier)
        with open(os.path.join(self.simdir, "run.txt"), "rb") as reader:
            head = reader.read(1000)
            self.assertStored(self.upload_file("run.txt", b"replacement"), "run.txt")
            self.assertEqual(head + reader.read(), earlier)
        self.assertEqual(self.read("run.txt"), b"replacement")

    def test_links_at_the_name_are_replaced_not_followed(self):
        outside = os.path.join(self.server.root, "outside.txt")
        with open(outside, "wb") as f:
            f.write(b"keep me")
        cases = [("to-outside.txt", outside), ("dangling.txt", "/nonexistent/target"),
                 ("to-dir.txt", self.server.root)]
        for name, target in cases:
            with self.subTest(name=name):
                os.symlink(target, os.path.join(self.simdir, name))
                self.assertStored(self.upload_file(name, b"uploaded"), name)
                self.assertFalse(os.path.islink(os.path.join(self.simdir, name)))
                self.assertEqual(self.read(name), b"uploaded")
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertFalse(os.path.exists(os.path.join(self.server.root, "uploaded")))
        self.assertEqual(sorted(os.listdir(self.simdir)), sorted(n for n, _ in cases))

    def test_name_length_limit(self):
        longest, too_long = "n" * 251 + ".txt", "n" * 252 + ".txt"
        self.assertStored(self.upload_file(longest, b"fits"), longest)
        self.assertEqual(self.read(longest), b"fits")
        self.assertError(self.upload_file(too_long, b"doesn't"), 500,
                         f"Error creating destination file: open ../results/{self.name}/{too_long}: file name too long")
        self.assertEqual(os.listdir(self.simdir), [longest])

    def test_same_name_at_once(self):
        # The later complete upload wins whole; neither leaves a partial file.
        contents = [bytes([i]) * (40 * MiB) for i in (1, 2, 3)]
        answers = []

        def send(content):
            answers.append(self.upload_file("same.bin", content))

        threads = [threading.Thread(target=send, args=(c,)) for c in contents]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in answers:
            self.assertStored(r, "same.bin")
        self.assertIn(self.read("same.bin"), contents)
        self.assertEqual(os.listdir(self.simdir), ["same.bin"])
        self.assertEqual(self.rows(), ["same.bin"])


class FakeTranscodingTest(UploadTestCase):

    def paths(self, base):
        simdir = f"../results/{self.name}"
        return f"{simdir}/{base}.avi", f"{simdir}/{base}.mp4"

    def test_encoder_outcomes(self):
        cases = [
            # (encoders that work, other mode, stored name, encoders run, why the last run failed)
            (("h264_nvenc",), {}, "a.mp4", ["h264_nvenc"], None),
            (("libx264",), {}, "a.mp4", ["h264_nvenc", "libx264"], None),
            (("libx264",), {"signal": ("h264_nvenc",)}, "a.mp4", ["h264_nvenc", "libx264"], None),
            ((), {}, "a.avi", ["h264_nvenc", "libx264"], "exit status 1"),
            # A failed run's partial output must not pass for a finished MP4 later.
            ((), {"partial": True}, "a.avi", ["h264_nvenc", "libx264"], "exit status 1"),
            ((), {"signal": ("h264_nvenc", "libx264")}, "a.avi", ["h264_nvenc", "libx264"], "signal: killed"),
        ]
        avi, mp4 = self.paths("a")
        for works, mode, stored, encoders, failure in cases:
            with self.subTest(works=works, mode=mode):
                for name in os.listdir(self.simdir):
                    os.unlink(os.path.join(self.simdir, name))
                query(self.server.db_path, "DELETE FROM resources WHERE simulation_id = ?", self.sid)
                self.fake.set_mode(works=works, **mode)
                mark = len(self.server.log_messages())
                self.assertStored(self.upload_file("a.avi", b"RIFF fake avi"), stored)
                self.assertEqual(self.fake.calls(), [(ffmpeg_args(avi, e, mp4), self.server.server_dir)
                                                     for e in encoders])
                expected_log = [f"Attempting GPU Transcoding (h264_nvenc) {avi} to {mp4}..."]
                if encoders[-1] == "libx264":
                    expected_log.append(f"GPU transcoding failed/unavailable, falling back to CPU (libx264) for {avi}...")
                if failure:
                    expected_log.append("Failed to transcode (both GPU and CPU): " + failure)
                self.assertEqual(self.log_since(mark), expected_log)
                self.assertEqual(os.listdir(self.simdir), [stored])
                if stored == "a.mp4":
                    self.assertEqual(self.read("a.mp4"), converted_content(encoders[-1]))
                else:
                    self.assertEqual(self.read("a.avi"), b"RIFF fake avi")
                self.assertEqual(self.rows(), [stored])

    def test_which_names_are_converted(self):
        self.fake.set_mode(works=("libx264",))
        cases = [
            ("Run.AVI", "Run.mp4", True),
            ("a.b.avi", "a.b.mp4", True),
            (".avi", ".mp4", True),
            ("dir/x.Avi", "x.mp4", True),
            ("clip.avi.txt", "clip.avi.txt", False),
            ("video", "video", False),
            ("avi", "avi", False),
            ("run.mp4", "run.mp4", False),
            ("x.avi ", "x.avi ", False),
        ]
        for sent, stored, converts in cases:
            with self.subTest(sent=sent):
                self.fake.reset()
                self.assertStored(self.upload_file(sent, b"bytes"), stored)
                self.assertEqual(len(self.fake.calls()), 2 if converts else 0)
                self.assertIn(stored, os.listdir(self.simdir))
        self.assertEqual(sorted(os.listdir(self.simdir)), sorted(s for _, s, _ in cases))
        self.assertEqual(self.rows(), [s for _, s, _ in cases])

    def test_slow_conversion_blocks_only_its_own_requests(self):
        self.fake.set_mode(works=("h264_nvenc",), sleep=1.5)
        answers = []

        def send(content):
            answers.append(self.upload_file("c.avi", content))

        threads = [threading.Thread(target=send, args=(c,)) for c in (b"first", b"second")]
        started = time.monotonic()
        for t in threads:
            t.start()
        self.assertTrue(wait_until(lambda: self.fake.calls(), 5))
        # Other requests are served while ffmpeg runs: the details answer
        # while both uploads still wait on the conversion.
        r = request("GET", f"/api/simulations/{self.sid}")
        self.assertEqual(r.status, 200, r)
        self.assertTrue(all(t.is_alive() for t in threads), "the details waited for the conversion")
        for t in threads:
            t.join()
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        for answer in answers:
            self.assertStored(answer, "c.mp4")
        # One conversion writes the MP4; the other upload finds it done.
        self.assertEqual(len(self.fake.calls()), 1)
        self.assertEqual(os.listdir(self.simdir), ["c.mp4"])
        self.assertEqual(self.rows(), ["c.mp4"])

    def test_avi_beside_an_existing_mp4(self):
        self.fake.set_mode(works=("h264_nvenc", "libx264"))
        with open(os.path.join(self.simdir, "clip.mp4"), "wb") as f:
            f.write(b"the existing video")
        self.assertStored(self.upload_file("clip.AVI", b"RIFF new"), "clip.mp4")
        self.assertEqual(self.fake.calls(), [])
        self.assertEqual(os.listdir(self.simdir), ["clip.mp4"])
        self.assertEqual(self.read("clip.mp4"), b"the existing video")
        self.assertEqual(self.rows(), ["clip.mp4"])
        # A non-AVI beside its MP4 is left alone.
        self.assertStored(self.upload_file("clip.avi.txt", b"notes"), "clip.avi.txt")
        self.assertEqual(sorted(os.listdir(self.simdir)), ["clip.avi.txt", "clip.mp4"])

    def test_converted_name_registered_once(self):
        self.fake.set_mode(works=("h264_nvenc",))
        self.assertStored(self.upload_file("r.avi", b"one"), "r.mp4")
        self.assertStored(self.upload_file("r.avi", b"two"), "r.mp4")
        self.assertStored(self.upload_file("r.mp4", b"three"), "r.mp4")
        self.assertEqual(len(self.fake.calls()), 1)
        self.assertEqual(os.listdir(self.simdir), ["r.mp4"])
        self.assertEqual(self.rows(), ["r.mp4"])


class RealFfmpegTest(unittest.TestCase):
    """The machine's own ffmpeg, found through the server's ordinary PATH."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists("/usr/bin/ffmpeg"):
            raise unittest.SkipTest("no /usr/bin/ffmpeg")
        cls.server = harness.Server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_avi_becomes_a_playable_mp4(self):
        made = json.loads(request("POST", "/api/simulations/create", body='{"search": {"levy": 1}}').body)
        work = tempfile.mkdtemp(prefix="tarnwell-e2e-avi-")
        try:
            avi = os.path.join(work, "small.avi")
            subprocess.run(["/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=duration=1:size=160x120:rate=10", avi], check=True)
            with open(avi, "rb") as f:
                content = f.read()
        finally:
            shutil.rmtree(work)
        content_type, body = file_form("small.avi", content)
        r = request("POST", f"/api/simulations/{made['id']}/upload", body=body,
                    headers={"Content-Type": content_type})
        self.assertEqual((r.status, r.body), (200, b'{"filename":"small.mp4","status":"success"}\n'), r)
        simdir = os.path.join(self.server.results, made["name"])
        self.assertEqual(os.listdir(simdir), ["small.mp4"])
        with open(os.path.join(simdir, "small.mp4"), "rb") as f:
            mp4 = f.read()
        self.assertEqual(mp4[4:8], b"ftyp")
        r = request("GET", f"/results/{made['name']}/small.mp4", headers={"Range": "bytes=0-99"})
        self.assertEqual(r.status, 206, r)
        self.assertEqual(r.header("Content-Range"), f"bytes 0-99/{len(mp4)}")
        self.assertEqual(r.body, mp4[:100])
        self.assertEqual(query(self.server.db_path, "SELECT filename FROM resources WHERE simulation_id = ?",
                               made["id"]), [("small.mp4",)])


if __name__ == "__main__":
    harness.main()
