"""Static serving over real TCP: the results tree with listings, redirects,
ranges and conditionals, and the front end with its index.html fallback."""

import os
import re

import harness
from harness import Connection, request


def thousand():
    return bytes((ord("a") + i % 26) for i in range(1000))


class StaticTest(harness.ServerTestCase):

    @classmethod
    def prepare_tree(cls, server):
        sim = os.path.join(server.results, "simulation_3")
        os.makedirs(os.path.join(sim, "frames dir"))
        with open(os.path.join(sim, "data.bin1k"), "wb") as f:
            f.write(thousand())
        with open(os.path.join(sim, "notes.qqqzz"), "wb") as f:
            f.write(b"plain words\n")
        for name in ("a:b", "x<y", "beta"):
            with open(os.path.join(server.results, name), "wb") as f:
                f.write(b"x")
        os.makedirs(os.path.join(server.results, "alpha"))
        os.makedirs(os.path.join(server.build, "assets"))
        with open(os.path.join(server.build, "assets", "app.js"), "wb") as f:
            f.write(b"console.log(1)\n")

    def test_results_listing_byte_for_byte(self):
        r = request("GET", "/results/")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.body,
                         b"<pre>\n"
                         b'<a href="./a:b">a:b</a>\n'
                         b'<a href="alpha/">alpha/</a>\n'
                         b'<a href="beta">beta</a>\n'
                         b'<a href="simulation_3/">simulation_3/</a>\n'
                         b'<a href="x%3Cy">x&lt;y</a>\n'
                         b"</pre>\n")
        self.assertIsNone(r.header("Access-Control-Allow-Origin"))
        sub = request("GET", "/results/simulation_3/")
        self.assertIn(b'<a href="frames%20dir/">frames dir/</a>\n', sub.body)

    def test_results_redirects(self):
        cases = [
            ("/results/simulation_3", "simulation_3/"),
            ("/results/simulation_3?x=1", "simulation_3/?x=1"),
            ("/results/simulation_3/data.bin1k/", "../data.bin1k"),
            ("/results/simulation_3/index.html", "./"),
            ("/results/simulation_3/index.html?q=2", "./?q=2"),
        ]
        for target, location in cases:
            with self.subTest(target=target):
                r = request("GET", target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                self.assertIsNone(r.header("Content-Type"))
                self.assertEqual(r.body, b"")

    def test_results_answers_are_sandboxed(self):
        # Every answer of the results tree, whatever its kind, and no other.
        cases = [
            ("GET", "/results/", 200),
            ("GET", "/results/simulation_3/notes.qqqzz", 200),
            ("HEAD", "/results/simulation_3/data.bin1k", 200),
            ("GET", "/results/simulation_3/data.bin1k", 206),
            ("GET", "/results/simulation_3", 301),
            ("GET", "/results/simulation_3/missing.mp4", 404),
        ]
        for method, target, status in cases:
            with self.subTest(target=target, method=method):
                headers = {"Range": "bytes=0-9"} if status == 206 else None
                r = request(method, target, headers=headers)
                self.assertEqual(r.status, status)
                self.assertEqual([v for k, v in r.headers if k.lower() == "content-security-policy"],
                                 ["sandbox allow-downloads"])
        for target in ("/", "/assets/app.js", "/results", "/api/simulations"):
            with self.subTest(target=target):
                self.assertIsNone(request("GET", target).header("Content-Security-Policy"))

    def test_missing_file(self):
        r = request("GET", "/results/simulation_3/missing.mp4")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.body, b"404 page not found\n")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")

    def test_unreadable_file(self):
        if os.geteuid() == 0:
            self.skipTest("root reads every file")
        path = os.path.join(self.server.results, "secret.qqqzz")
        with open(path, "wb") as f:
            f.write(b"x")
        os.chmod(path, 0)
        r = request("GET", "/results/secret.qqqzz")
        self.assertEqual(r.status, 403)
        self.assertEqual(r.body, b"403 Forbidden\n")

    def test_ranges(self):
        data = thousand()
        url = "/results/simulation_3/data.bin1k"
        cases = [
            ("bytes=0-99", 206, "bytes 0-99/1000", data[:100]),
            ("bytes=-100", 206, "bytes 900-999/1000", data[900:]),
            ("bytes=2000-", 416, "bytes */1000", b"invalid range: failed to overlap\n"),
            ("chunks=0-1", 416, None, b"invalid range\n"),
            ("bytes=0-999,0-999", 200, None, data),
        ]
        for value, status, content_range, body in cases:
            with self.subTest(range=value):
                r = request("GET", url, headers={"Range": value})
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Range"), content_range)
                self.assertEqual(r.body, body)
                self.assertEqual(r.header("Content-Length"), str(len(body)))

    def test_multipart_ranges(self):
        data = thousand()
        r = request("GET", "/results/simulation_3/data.bin1k", headers={"Range": "bytes=0-99,50-150"})
        self.assertEqual(r.status, 206)
        m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.header("Content-Type"))
        self.assertIsNotNone(m, r.header("Content-Type"))
        b = m.group(1).encode()
        part_type = r.body.split(b"Content-Type: ", 1)[1].split(b"\r\n", 1)[0]
        expected = (b"\r\n--" + b + b"\r\nContent-Range: bytes 0-99/1000\r\nContent-Type: " + part_type +
                    b"\r\n\r\n" + data[:100] +
                    b"\r\n--" + b + b"\r\nContent-Range: bytes 50-150/1000\r\nContent-Type: " + part_type +
                    b"\r\n\r\n" + data[50:151] + b"\r\n--" + b + b"--\r\n")
        self.assertEqual(r.body, expected)
        self.assertEqual(r.header("Content-Length"), str(len(expected)))

    def test_head_and_post_like_get(self):
        url = "/results/simulation_3/data.bin1k"
        with Connection() as conn:
            got = conn.request("GET", url)
            head = conn.request("HEAD", url)
            post = conn.request("POST", url, body=b"ignored")
            # The connection stays usable after the HEAD answer.
            again = conn.request("GET", url, headers={"Range": "bytes=0-0"})
        for name in ("Content-Length", "Content-Type", "Last-Modified", "Accept-Ranges"):
            self.assertEqual(head.header(name), got.header(name), name)
        self.assertEqual(head.header("Content-Length"), "1000")
        self.assertEqual(post.status, 200)
        self.assertEqual(post.body, got.body)
        self.assertEqual(again.body, b"a")
        self.assertEqual(got.header("Accept-Ranges"), "bytes")

    def test_if_modified_since(self):
        url = "/results/simulation_3/data.bin1k"
        last = request("GET", url).header("Last-Modified")
        self.assertRegex(last, r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        r = request("GET", url, headers={"If-Modified-Since": last})
        self.assertEqual(r.status, 304)
        self.assertEqual(r.body, b"")
        self.assertIsNone(r.header("Content-Type"))
        self.assertEqual(r.header("Last-Modified"), last)
        os.utime(os.path.join(self.server.results, "simulation_3", "data.bin1k"), (1699177288, 1699177288))
        earlier = request("GET", url, headers={"If-Modified-Since": "Sun, 05 Nov 2023 09:41:27 GMT"})
        self.assertEqual(earlier.status, 200)
        self.assertEqual(earlier.body, thousand())

    def test_sniffed_types(self):
        r = request("GET", "/results/simulation_3/notes.qqqzz")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.body, b"plain words\n")

    def test_front_end(self):
        index = harness.INDEX_HTML
        cases = [
            ("/", 200, None, index),
            ("/index.html", 301, "./", b""),
            ("/some/page", 200, None, index),
            ("/some/page/index.html", 301, "./", b""),
            ("/some/page/", 200, None, index),
            ("/index.html/x", 404, None, b"404 page not found\n"),
            ("/assets/app.js", 200, None, b"console.log(1)\n"),
            ("/api/other", 200, None, index),
        ]
        for target, status, location, body in cases:
            with self.subTest(target=target):
                r = request("GET", target)
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Location"), location)
                self.assertEqual(r.body, body)
                if status == 200 and body == index:
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        js = request("GET", "/assets/app.js")
        self.assertEqual(js.header("Content-Type"), "text/javascript; charset=utf-8")


if __name__ == "__main__":
    harness.main()
