"""GET /api/catalogue/ID/archive against the real binary, checked by four
real ZIP clients: names with spaces and non-ASCII letters, times, the link
rule, Zip64 past 4 GiB (sparse files), files that change while they are
sent, and downloads beside uploads."""

import os
import subprocess
import threading
import time
import unittest
import zipfile

from catalogue_fixtures import CatalogueTestCase, download, run_zip_clients, same_times, sparse_file
from harness import CORS, request
from upload_fixtures import file_form

GiB = 1 << 30


class ArchiveTest(CatalogueTestCase):

    def fetch(self, sid, **kwargs):
        got = download(f"/api/catalogue/{sid}/archive", os.path.join(self.scratch, f"{sid}.zip"), **kwargs)
        self.assertEqual(got.response.status, 200, got.response)
        self.assertEqual(got.response.header("Content-Type"), "application/zip")
        self.assertEqual(got.response.header(CORS[0]), CORS[1])
        return got

    def assertAccepted(self, path):
        self.assertEqual(run_zip_clients(path), {})

    def test_names_contents_times_and_the_link_rule(self):
        name = "Lauf März 1"
        random = os.urandom(3 * (1 << 20) + 17)
        files = {"a b ü.txt": b"hello\n", "data.bin": random, "empty": b"", "日本.csv": b"1,2\n"}
        sid = self.simulation(name, files)
        d = self.dir_of(name)
        self.fill("other", {"shared.txt": b"shared\n"})
        os.symlink("../other/shared.txt", os.path.join(d, "linked.txt"))
        os.symlink("/etc/passwd", os.path.join(d, "passwd"))
        os.symlink("nowhere", os.path.join(d, "dangling"))
        os.mkdir(os.path.join(d, "subdir"))
        with open(os.path.join(d, "subdir", "inner.txt"), "wb") as f:
            f.write(b"inner")
        os.mkfifo(os.path.join(d, "pipe"))
        times = {}
        for i, fname in enumerate(sorted(files) + ["linked.txt"]):
            times[fname] = 1741064767 + 2 * i
            os.utime(os.path.join(d, fname), (times[fname], times[fname]))
        times["subdir/inner.txt"] = int(os.stat(os.path.join(d, "subdir", "inner.txt")).st_mtime)
        times["linked.txt"] = int(os.stat(os.path.join(d, "linked.txt")).st_mtime)

        got = self.fetch(sid)
        self.assertTrue(got.complete)
        self.assertEqual(os.path.getsize(got.path), int(got.response.header("Content-Length")))
        self.assertEqual(got.response.header("Content-Disposition"),
                         "attachment; filename=\"Lauf M__rz 1.zip\"; filename*=UTF-8''Lauf%20M%C3%A4rz%201.zip")
        self.assertAccepted(got.path)

        # Sub-folders are in it under their paths.
        expected = sorted([fname.encode() for fname in files] + [b"linked.txt", b"subdir/inner.txt"])
        with zipfile.ZipFile(got.path) as zf:
            infos = zf.infolist()
            self.assertEqual([i.filename for i in infos], [name + "/" + n.decode() for n in expected])
            contents = dict(files, **{"linked.txt": b"shared\n", "subdir/inner.txt": b"inner"})
            for info in infos:
                short = info.filename.split("/", 1)[1]
                with self.subTest(entry=short):
                    self.assertEqual(zf.read(info), contents[short])
                    self.assertEqual(info.compress_type, zipfile.ZIP_STORED)
                    self.assertTrue(info.flag_bits & 0x800, "UTF-8 flag")
                    # The server runs with TZ=UTC; DOS times have 2-second steps.
                    self.assertEqual(info.date_time, time.gmtime(times[short] // 2 * 2)[:6])
        listed = subprocess_lines(["bsdtar", "-tf", got.path])
        self.assertEqual(listed, [i.filename for i in infos])

    def test_plain_name_and_empty_archive(self):
        sid = self.simulation("run_1")
        got = self.fetch(sid)
        self.assertEqual(got.response.header("Content-Disposition"), 'attachment; filename="run_1.zip"')
        with zipfile.ZipFile(got.path) as zf:
            self.assertEqual(zf.namelist(), [])
        self.assertEqual(os.path.getsize(got.path), 22)

    def test_zip64_past_4_gib(self):
        sid = self.simulation("big", {})
        d = self.dir_of("big")
        size = 4 * GiB + 1000
        sparse_file(os.path.join(d, "a.bin"), size, tail=b"the end")
        self.fill("big", {"b.txt": b"after the big one\n"})
        same_times(d)
        got = self.fetch(sid, timeout=600)
        self.assertTrue(got.complete, got.received)
        self.assertAccepted(got.path)
        with zipfile.ZipFile(got.path) as zf:
            infos = zf.infolist()
            self.assertEqual([(i.filename, i.file_size) for i in infos], [("big/a.bin", size), ("big/b.txt", 18)])
            self.assertGreater(infos[1].header_offset, 4 * GiB)
            self.assertEqual(zf.read("big/b.txt"), b"after the big one\n")
            with zf.open("big/a.bin") as member:
                member.seek(size - 7)
                self.assertEqual(member.read(), b"the end")

    def test_a_file_that_changes_while_sent_ends_the_answer(self):
        # The first file holds the server in sendfile while the client waits,
        # so the change lands before the changed file's turn (or during it).
        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more")

        def shrink(path):
            os.truncate(path, 10)

        def replace_by_link(path):
            os.unlink(path)
            os.symlink("/etc/passwd", path)

        cases = [("b.txt", grow), ("b.txt", shrink), ("b.txt", os.unlink), ("b.txt", replace_by_link),
                 ("a.bin", grow), ("a.bin", shrink)]
        for target, change in cases:
            with self.subTest(target=target, change=change.__name__):
                name = f"changing-{target}-{change.__name__}"
                sid = self.simulation(name, {"b.txt": b"b" * 1000})
                sparse_file(os.path.join(self.dir_of(name), "a.bin"), 256 << 20, tail=b"a")
                mark = len(self.server.log_messages())

                def before_body(conn):
                    time.sleep(0.2)
                    change(os.path.join(self.dir_of(name), target))

                got = self.fetch(sid, before_body=before_body)
                self.assertFalse(got.complete, got.received)
                self.assertTrue(self.server.wait_log("Archive error:"))
                self.assertTrue(any(m.startswith("Archive error:") for m in self.server.log_messages()[mark:]))

    def test_downloads_beside_uploads(self):
        sid = self.simulation("busy", {f"f{i}.bin": os.urandom(1 << 20) for i in range(8)})
        stop = threading.Event()
        uploaded = []

        def upload():
            i = 0
            while not stop.is_set():
                content_type, body = file_form(f"new{i}.bin", os.urandom(300000))
                r = request("POST", f"/api/simulations/{sid}/upload", body=body,
                            headers={"Content-Type": content_type})
                uploaded.append(r.status)
                i += 1

        outcomes = []

        def fetch_some(k):
            for j in range(4):
                outcomes.append(download(f"/api/catalogue/{sid}/archive",
                                         os.path.join(self.scratch, f"busy-{k}-{j}.zip")))

        uploader = threading.Thread(target=upload)
        uploader.start()
        fetchers = [threading.Thread(target=fetch_some, args=(k,)) for k in range(4)]
        for t in fetchers:
            t.start()
        for t in fetchers:
            t.join(120)
        stop.set()
        uploader.join(60)
        self.assertTrue(uploaded and all(status == 200 for status in uploaded), uploaded)
        self.assertEqual(len(outcomes), 16)
        # A listing may catch an upload being written; that download ends
        # short. Every whole one must be a sound archive with the first files.
        whole = [o for o in outcomes if o.complete]
        self.assertTrue(whole)
        for o in whole:
            with zipfile.ZipFile(o.path) as zf:
                self.assertIsNone(zf.testzip())
                self.assertTrue({f"busy/f{i}.bin" for i in range(8)} <= set(zf.namelist()))
        self.assertEqual(request("GET", f"/api/catalogue/{sid}/files").status, 200)

    def test_a_directory_of_100000_files(self):
        sid = self.simulation("many", {})
        d = self.dir_of("many")
        names = [f"f{i:06d}.csv" for i in range(100000)]
        for n in names:
            with open(os.path.join(d, n), "wb") as f:
                f.write(b"1\n")
        same_times(d)
        got = self.fetch(sid)
        self.assertTrue(got.complete)
        with zipfile.ZipFile(got.path) as zf:
            self.assertEqual(zf.namelist(), ["many/" + n for n in names])
            self.assertEqual(zf.read("many/f099999.csv"), b"1\n")
        self.assertEqual(run_zip_clients(got.path), {})


def subprocess_lines(command):
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout
    return out.decode("utf-8").splitlines()


if __name__ == "__main__":
    unittest.main(verbosity=2)
