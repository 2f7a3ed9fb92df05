"""The `tarnwell` library against the real server: what create reports and
stores, timing with one value omitted, streamed uploads (a pipe, a refusal
mid-body, a file that shrinks), downloads, and the errors it raises."""

import io
import json
import os
import threading
import unittest

from client_fixtures import URL, ClientTestCase, config, harness, tarnwell, write
from tarnwell.search_pattern import scanned_patterns

MiB = 1 << 20


class LibraryTest(ClientTestCase):
    def test_create_sends_text_as_given_and_finds_the_same_text_again(self):
        seed = os.urandom(6).hex()
        as_dict = {"search": {"levy": None}, "seed": seed}
        cases = [
            ("bytes", b'{"search":{"spiral":1},  "seed":"%s"}\r\n' % seed.encode(),
             '{"search":{"spiral":1},  "seed":"%s"}\r\n' % seed),
            ("text", '{"search": {"lawnmower": {"w": 2}}, "é": "%s"}' % seed,
             '{"search": {"lawnmower": {"w": 2}}, "é": "%s"}' % seed),
            ("dict", as_dict, json.dumps(as_dict, separators=(",", ":"))),
        ]
        for label, sent, stored in cases:
            with self.subTest(label):
                first = self.client.create(sent)
                self.assertEqual(self.client.get(first.id).config, stored)
                again = self.client.create(sent)
                self.assertEqual((again.id, again.name), (first.id, first.name))

    def test_set_times_takes_an_omitted_value_from_the_server(self):
        sim = self.client.create(config())
        with self.assertRaises(ValueError):
            self.client.set_times(sim.id, search_time=2.5)
        self.assertEqual(self.api_lines(f"PUT /api/simulations/{sim.id}/time"), [])

        self.client.set_times(sim.id, search_time=2.5, total_time=10)
        self.client.set_times(sim.id, search_time=4)
        self.assertEqual(self.client.get(sim.id).total_time, 10)
        self.client.set_times(sim.id, total_time=0)
        got = self.client.get(sim.id)
        self.assertEqual((got.search_time, got.total_time), (4, 0))
        for bad in (float("nan"), float("inf"), "3", True):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                self.client.set_times(sim.id, search_time=bad, total_time=1)

    def test_upload_streams_a_pipe_chunked_and_a_file_object_from_its_position(self):
        sim = self.client.create(config())
        content = os.urandom(3 * MiB + 17)
        reader, writer = os.pipe()

        def feed():
            with os.fdopen(writer, "wb") as w:
                for i in range(0, len(content), 65536):
                    w.write(content[i:i + 65536])

        feeder = threading.Thread(target=feed)
        feeder.start()
        seen = []
        with os.fdopen(reader, "rb") as pipe:
            stored = self.client.upload(sim.id, pipe, name="piped.bin", progress=lambda s, t: seen.append((s, t)))
        feeder.join()
        self.assertEqual(stored, "piped.bin")
        self.assertEqual(seen[-1], (len(content), None))

        buffer = io.BytesIO(b"header-to-skip|" + content)
        buffer.seek(len(b"header-to-skip|"))
        self.assertEqual(self.client.upload(sim.id, buffer, name="from position.bin"), "from position.bin")
        for name in ("piped.bin", "from position.bin"):
            with open(os.path.join(self.simdir(sim.id), name), "rb") as f:
                self.assertEqual(f.read(), content, name)

    def test_a_refusal_during_a_large_upload_is_the_servers_answer(self):
        big = self.path("big.bin")
        with open(big, "wb") as f:
            f.truncate(256 * MiB)
        with self.assertRaises(tarnwell.TarnwellError) as caught:
            self.client.upload(999999, big)
        self.assertEqual((caught.exception.status, caught.exception.message), (404, "Simulation not found"))

    def test_a_file_that_shrinks_while_sent_fails_without_holding_the_server(self):
        class Shrinking(io.RawIOBase):
            """Says it holds 4 MiB, then ends after 1 MiB."""
            def __init__(self):
                self.left = MiB
            def readable(self):
                return True
            def seekable(self):
                return True
            def tell(self):
                return 0
            def seek(self, offset, whence=0):
                return 4 * MiB if whence == os.SEEK_END else 0
            def read(self, n=-1):
                n = min(n, self.left)
                self.left -= n
                return b"x" * n

        sim = self.client.create(config())
        with self.assertRaises(tarnwell.SourceFileError):
            # Were the short body sent as if complete, the server would wait for the rest.
            tarnwell.Client(URL, timeout=30).upload(sim.id, Shrinking(), name="growing.log")
        self.assertEqual(self.client.get(sim.id).resources, [])
        self.assertFalse(os.path.exists(os.path.join(self.simdir(sim.id), "growing.log")))

    def test_file_names_arrive_as_they_are(self):
        sim = self.client.create(config())
        names = ['quote " in it.txt', "back\\slash.txt", "%41 not escaped.txt",
                 "semi;colon=x.txt", "  spaced  ", "ünïcødé 結果.csv", "emoji 🚀.log"]
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(self.client.upload(sim.id, io.BytesIO(name.encode()), name=name), name)
                with open(os.path.join(self.simdir(sim.id), name), "rb") as f:
                    self.assertEqual(f.read(), name.encode())
        self.assertEqual(sorted(self.client.get(sim.id).resources), sorted(names))

    def test_download_writes_every_byte_or_nothing(self):
        sim = self.client.create(config())
        content = os.urandom(2 * MiB + 3)
        name = "résumé #1 ?.bin"
        self.client.upload(sim.id, write(self.path("src.bin"), content), name=name)
        dest = self.path("dest")
        os.mkdir(dest)
        self.assertEqual(self.client.download(sim.id, name, dest), os.path.join(dest, name))
        out = io.BytesIO()
        self.client.download(sim.id, name, out)
        with open(os.path.join(dest, name), "rb") as f:
            self.assertEqual((f.read(), out.getvalue()), (content, content))

        with self.assertRaises(tarnwell.TarnwellError) as caught:
            self.client.download(sim.id, "missing.bin", dest)
        self.assertEqual(caught.exception.status, 404)
        self.assertEqual(os.listdir(dest), [name])

    def test_errors_name_the_status_and_text_or_the_url(self):
        sim = self.client.create(config())
        cases = [
            (lambda: self.client.get(999999), tarnwell.TarnwellError, "Simulation not found (HTTP 404)"),
            (lambda: self.client.rename(sim.id, ".."), tarnwell.TarnwellError,
             "Invalid request body or missing name (HTTP 400)"),
            (lambda: self.client.create(b""), tarnwell.TarnwellError, "Config cannot be empty (HTTP 400)"),
            (lambda: self.client.delete("1/time"), tarnwell.UnknownRunError, "no run is named '1/time'"),
            (lambda: self.client.upload(sim.id, io.BytesIO(b"x"), name="../x"), ValueError,
             "not a plain file name: '../x'"),
            (lambda: tarnwell.Client("http://127.0.0.1:9").list(), tarnwell.TarnwellConnectionError,
             "cannot reach http://127.0.0.1:9: Connection refused"),
            (lambda: tarnwell.Client("ftp://host"), ValueError, "not an http:// or https:// URL: 'ftp://host'"),
        ]
        for call, error, text in cases:
            with self.subTest(text), self.assertRaises(error) as caught:
                call()
            self.assertEqual(str(caught.exception), text)
        self.assertEqual(self.client.get(sim.id).resources, [])

    def test_search_patterns_follow_the_shared_table(self):
        # The table the server's and the front end's tests read too.
        with open(os.path.join(harness.SOURCE_DIR, "tests", "fixtures", "search_patterns.json"), encoding="utf-8") as f:
            table = json.load(f)
        self.assertGreater(len(table["cases"]), 30)
        for case in table["cases"]:
            text = case.get("config")
            if text is None:
                text = "".join(part if isinstance(part, str) else part[0] * part[1] for part in case["config_parts"])
            with self.subTest(case["why"]):
                self.assertEqual(tarnwell.search_patterns(text), case["patterns"] or [])
                # The scan that reads texts too deep for json.loads, on every case.
                self.assertEqual(scanned_patterns(text), case["patterns"] or [])
        self.assertEqual(tarnwell.search_patterns(None), [])

if __name__ == "__main__":
    harness.main()
