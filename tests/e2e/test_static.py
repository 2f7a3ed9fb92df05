"""Static serving over real TCP: the results tree with listings, redirects,
ranges and conditionals, and the front end with its index.html fallback."""

import json
import mmap
import os
import re
import shutil
import time
import unittest

import harness
from harness import Connection, request
from upload_fixtures import file_form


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


class ChangedFileTest(harness.ServerTestCase):
    """A file changed between two requests on one kept-alive connection is
    answered as it is now, however it changed and whoever changed it, also
    when it had been asked for (and kept by the server) long after its last
    change."""

    SIZES = {"small": 1000, "large": 100 * 1024}

    def setUp(self):
        made = json.loads(request("POST", "/api/simulations/create",
                                  body=json.dumps({"search": {"spiral": None}, "n": os.urandom(6).hex()})).body)
        self.sid, self.name = made["id"], made["name"]
        self.dir = os.path.join(self.server.results, self.name)

    def url(self, name, sim=None):
        return f"/results/{sim or self.name}/{name}"

    def put(self, name, content):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(content)

    def wait_until_settled(self, *names):
        # A file asked for soon after a change is read afresh each time; only
        # one left alone for a while is kept between requests.
        newest = max(os.stat(os.path.join(self.dir, n)).st_ctime for n in names)
        time.sleep(max(0.0, newest + 2.2 - time.time()))

    def assertBody(self, response, body):
        self.assertEqual((response.status, response.header("Content-Length")), (200, str(len(body))))
        self.assertEqual(response.body, body)

    def test_outside_writers(self):
        def rewrite(path, old):
            with open(path, "r+b") as f:  # same size, same inode
                f.write(old.upper())
            return old.upper()

        def replace(path, old):
            with open(path + ".new", "wb") as f:
                f.write(b"R" * len(old))
            os.replace(path + ".new", path)
            return b"R" * len(old)

        def truncate(path, old):
            os.truncate(path, 10)
            return old[:10]

        def grow(path, old):
            with open(path, "ab") as f:
                f.write(b"more")
            return old + b"more"

        def delete(path, old):
            os.remove(path)
            return None

        changes = {"rewritten in place": rewrite, "replaced": replace, "truncated": truncate,
                   "grown": grow, "deleted": delete}
        contents = {}
        for size_name, size in self.SIZES.items():
            for label in changes:
                name = f"{size_name}-{label.replace(' ', '-')}.txt"
                contents[name] = bytes((ord("a") + (i * 7 + len(name)) % 26) for i in range(size))
                self.put(name, contents[name])
        self.wait_until_settled(*contents)
        with Connection() as conn:
            for name, old in contents.items():
                label = name.split("-", 1)[1][:-4].replace("-", " ")
                with self.subTest(file=name):
                    for _ in range(2):
                        self.assertBody(conn.request("GET", self.url(name)), old)
                    path = os.path.join(self.dir, name)
                    new = changes[label](path, old)
                    r = conn.request("GET", self.url(name))
                    if new is None:
                        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
                        continue
                    self.assertBody(r, new)
                    # At once again, now within the same timestamp tick.
                    newer = rewrite(path, new.lower())
                    self.assertBody(conn.request("GET", self.url(name)), newer)
                    self.assertEqual(conn.request("HEAD", self.url(name)).header("Content-Length"), str(len(newer)))

    def test_metadata_only_change(self):
        self.put("dated.txt", b"same bytes")
        self.wait_until_settled("dated.txt")
        with Connection() as conn:
            before = conn.request("GET", self.url("dated.txt"))
            os.utime(os.path.join(self.dir, "dated.txt"), (1699177287, 1699177287))
            after = conn.request("GET", self.url("dated.txt"))
        self.assertNotEqual(before.header("Last-Modified"), after.header("Last-Modified"))
        self.assertEqual(after.header("Last-Modified"), "Sun, 05 Nov 2023 09:41:27 GMT")

    def test_a_file_becomes_a_directory(self):
        self.put("turns.txt", b"a file")
        self.wait_until_settled("turns.txt")
        with Connection() as conn:
            self.assertBody(conn.request("GET", self.url("turns.txt")), b"a file")
            os.remove(os.path.join(self.dir, "turns.txt"))
            os.mkdir(os.path.join(self.dir, "turns.txt"))
            r = conn.request("GET", self.url("turns.txt"))
        self.assertEqual((r.status, r.header("Location")), (301, "turns.txt/"))

    def test_written_through_a_shared_mapping(self):
        # The first write through the mapping dirties its page; a second one
        # to that page leaves the file's status as it was, so only reading
        # the bytes again can show it. The kept bytes must follow within a second.
        self.put("mapped.txt", b"a" * 1000)
        with open(os.path.join(self.dir, "mapped.txt"), "r+b") as f, mmap.mmap(f.fileno(), 0) as m:
            m[0:1] = b"M"
            self.wait_until_settled("mapped.txt")
            with Connection() as conn:
                for _ in range(2):
                    self.assertBody(conn.request("GET", self.url("mapped.txt")), b"M" + b"a" * 999)
                expected = bytearray(b"M" + b"a" * 999)
                # Writeback may clean the page between the two writes, and then
                # the second one does change the times: write again until one
                # leaves them as they were, the case this test is about.
                for place in range(1, 6):
                    before = os.stat(os.path.join(self.dir, "mapped.txt"))
                    m[place:place + 1] = b"N"
                    expected[place:place + 1] = b"N"
                    after = os.stat(os.path.join(self.dir, "mapped.txt"))
                    if (before.st_mtime_ns, before.st_ctime_ns) == (after.st_mtime_ns, after.st_ctime_ns):
                        break
                else:
                    self.fail("every write through the mapping changed the file's times")
                time.sleep(1.5)  # the bound, and a margin
                self.assertBody(conn.request("GET", self.url("mapped.txt")), bytes(expected))

    def test_the_servers_own_changes(self):
        for size_name, size in self.SIZES.items():
            self.put(f"{size_name}.txt", b"o" * size)
        self.wait_until_settled(*(f"{n}.txt" for n in self.SIZES))
        with Connection() as conn:
            for size_name, size in self.SIZES.items():
                with self.subTest(upload=size_name):
                    self.assertBody(conn.request("GET", self.url(f"{size_name}.txt")), b"o" * size)
                    content_type, body = file_form(f"{size_name}.txt", b"u" * size)
                    upload = conn.request("POST", f"/api/simulations/{self.sid}/upload", body=body,
                                          headers={"Content-Type": content_type})
                    self.assertEqual(upload.status, 200, upload)
                    self.assertBody(conn.request("GET", self.url(f"{size_name}.txt")), b"u" * size)
            self.wait_until_settled(*(f"{n}.txt" for n in self.SIZES))
            for _ in range(2):
                self.assertBody(conn.request("GET", self.url("small.txt")), b"u" * 1000)
            renamed = conn.request("PUT", f"/api/simulations/{self.sid}/rename",
                                   body=json.dumps({"name": self.name + "-renamed"}))
            self.assertEqual(renamed.status, 200, renamed)
            self.assertEqual(conn.request("GET", self.url("small.txt")).status, 404)
            self.assertBody(conn.request("GET", self.url("small.txt", self.name + "-renamed")), b"u" * 1000)
            for _ in range(2):
                self.assertBody(conn.request("GET", self.url("large.txt", self.name + "-renamed")), b"u" * 102400)
            deleted = conn.request("DELETE", f"/api/simulations/{self.sid}")
            self.assertEqual(deleted.status, 200, deleted)
            for name in ("small.txt", "large.txt"):
                self.assertEqual(conn.request("GET", self.url(name, self.name + "-renamed")).status, 404)


class LinkedRootTest(unittest.TestCase):
    """A root reached through a symbolic link: the tree behind the link
    swapped (two renames in a directory the link's text doesn't name) is
    seen by the very next request, for the results and for the front end."""

    # root's link name, what it points at, the file below it and its URL
    ROOTS = [("results", "store/runs", "sim/file.txt", "/results/sim/file.txt"),
             ("build", "store/site", "assets/app.js", "/assets/app.js")]

    def test_a_swap_behind_the_link_is_seen_at_once(self):
        for link, target, name, url in self.ROOTS:
            with self.subTest(root=link):
                server = harness.Server(index=False)
                try:
                    self.check_swaps(server, link, target, name, url)
                finally:
                    server.cleanup()

    def check_swaps(self, server, link, target, name, url):
        store, below = target.split("/", 1)
        for tree, content in ((store, b"old " * 100), (store + ".new", b"new " * 100)):
            path = os.path.join(server.root, tree, below, name)
            os.makedirs(os.path.dirname(path))
            with open(path, "wb") as f:
                f.write(content)
            with open(os.path.join(server.root, tree, below, "index.html"), "wb") as f:
                f.write(b"<!doctype html>")
        shutil.rmtree(os.path.join(server.root, link))
        os.symlink(target, os.path.join(server.root, link))
        server.start()
        newest = os.stat(os.path.join(server.root, store + ".new", below, name)).st_ctime
        time.sleep(max(0.0, newest + 2.2 - time.time()))  # kept between requests from here on
        here = lambda tree: os.path.join(server.root, tree)
        with Connection() as conn:
            current, other = b"old " * 100, b"new " * 100
            for _ in range(4):
                for _ in range(2):
                    self.assertEqual(conn.request("GET", url).body, current)
                os.rename(here(store), here(store + ".away"))
                os.rename(here(store + ".new"), here(store))
                os.rename(here(store + ".away"), here(store + ".new"))
                self.assertEqual(conn.request("GET", url).body, other)
                current, other = other, current


if __name__ == "__main__":
    harness.main()
