"""The `tarnwell` command line, run as `python3 -m tarnwell` from
clients/python against the real server: push (conversion, odd names,
duplicates, a 300 MiB file in bounded memory, the progress bar), ls, show,
rename, rm and the failure exits."""

import json
import os
import pty
import re
import subprocess
import sys
import unittest

from client_fixtures import (CLIENT_DIR, URL, ClientTestCase, child_env, config, harness, has_route, make_avi,
                             run_cli, file_sha256, write)
from tarnwell.cli import display_width

MiB = 1 << 20


class PushTest(ClientTestCase):
    def make_run_dir(self, files):
        run_dir = self.path("run")
        os.mkdir(run_dir)
        for name, content in files.items():
            write(os.path.join(run_dir, name), content)
        return run_dir

    def test_push_uploads_every_file_records_times_and_finds_the_run_again(self):
        files = {"trace 1.csv": b"t,x\n0,1\n1,4\n", "naïve ü – 結果.txt": "grüße\n".encode(),
                 "notes.md": b"# run\n"}
        run_dir = self.make_run_dir(files)
        make_avi(os.path.join(run_dir, "clip.avi"))
        # A trailing line feed and odd spacing: the bytes on disk are the configuration.
        cfg = write(self.path("cfg.json"), b'{ "search": {"spiral": {"step": 1.5}},\n  "seed": "%s" }\n'
                    % os.urandom(6).hex().encode())

        status, out, err = run_cli("push", cfg, run_dir, "--search-time", "12.5", "--total-time", "80")
        self.assertEqual(status, 0, err)
        self.assertEqual(err, "")  # no progress bar off a terminal
        lines = out.splitlines()
        first = re.fullmatch(rf"{self.said('new')} (\d+) (\S+)", lines[0])
        self.assertTrue(first, lines)
        sid, name = int(first.group(1)), first.group(2)
        # Four at a time, so in the order they were done.
        self.assertEqual(sorted(lines[1:-2]), ["uploaded clip.avi as clip.mp4", "uploaded naïve ü – 結果.txt",
                                               "uploaded notes.md", "uploaded trace 1.csv"])
        self.assertEqual(lines[-2:], ["times: search 12.5 s, total 80 s", f"run {sid}: {URL}/simulations/{sid}"])

        sim = self.client.get(sid)
        with open(cfg, "rb") as f:
            self.assertEqual(sim.config.encode(), f.read())
        self.assertEqual((sim.name, sim.search_time, sim.total_time), (name, 12.5, 80))
        self.assertEqual(sorted(sim.resources), sorted(["clip.mp4", *files]))
        simdir = os.path.join(self.server.results, name)
        self.assertEqual(sorted(os.listdir(simdir)), sorted(["clip.mp4", *files]))
        for file_name, content in files.items():
            with open(os.path.join(simdir, file_name), "rb") as f:
                self.assertEqual(f.read(), content, file_name)

        # The same file again: the same run, no second one.
        status, out, err = run_cli("push", cfg, run_dir)
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[0], f"{self.said('existing')} {sid} {name}")
        self.assertEqual([s.id for s in self.client.list() if s.config == sim.config], [sid])

    def test_a_300_mib_file_goes_up_in_bounded_client_memory(self):
        run_dir = self.path("big")
        os.mkdir(run_dir)
        big = os.path.join(run_dir, "field.bin")
        block = os.urandom(MiB)
        with open(big, "wb") as f:
            for i in range(300):  # every MiB different, so a misplaced piece shows in the hash
                f.write(i.to_bytes(4, "big") + block[4:])
        cfg = write(self.path("cfg.json"), config().encode())

        child = subprocess.Popen([sys.executable, "-m", "tarnwell", "push", cfg, run_dir], cwd=CLIENT_DIR,
                                 env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with child.stdout, child.stderr:
            out, err = child.stdout.read(), child.stderr.read()
        _, wait_status, usage = os.wait4(child.pid, 0)  # this child's own peak, not any other's
        child.returncode = os.waitstatus_to_exitcode(wait_status)
        self.assertEqual(child.returncode, 0, err)
        peak_mib = usage.ru_maxrss / 1024  # kilobytes on Linux
        print(f"client peak RSS for a 300 MiB upload: {peak_mib:.1f} MiB", file=sys.stderr)
        self.assertLess(peak_mib, 50)
        sid = int(re.match(rb"(?:new )?run (\d+)", out).group(1))
        self.assertEqual(file_sha256(os.path.join(self.simdir(sid), "field.bin")), file_sha256(big))

    def test_progress_bar_on_a_terminal(self):
        run_dir = self.make_run_dir({"frames.bin": os.urandom(16 * MiB)})
        cfg = write(self.path("cfg.json"), config().encode())
        leader, follower = pty.openpty()
        child = subprocess.Popen([sys.executable, "-m", "tarnwell", "push", cfg, run_dir], cwd=CLIENT_DIR,
                                 env=child_env(), stdout=subprocess.PIPE, stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                piece = os.read(leader, 4096)
            except OSError:  # EIO once the child has closed the terminal
                break
            if not piece:
                break
            shown += piece
        os.close(leader)
        self.assertEqual(child.wait(), 0, shown)
        child.stdout.close()
        self.assertRegex(shown, rb"\r1/1 files \[#+\] 100%  16\.0 MiB / 16\.0 MiB")


class CommandsTest(ClientTestCase):
    def test_ls_aligns_columns_and_filters_by_pattern(self):
        spiral = self.client.create(config())
        levy = self.client.create(json.dumps({"search.yaml": {"levy": None}, "seed": os.urandom(6).hex()}))
        self.client.rename(levy.id, "結果 levy")
        self.client.set_times(levy.id, 1.25, 3)

        status, out, err = run_cli("ls")
        self.assertEqual(status, 0, err)
        header, *rows = out.splitlines()
        # A server that keeps run records adds their two columns.
        records = ["STATUS", "TAGS"] if has_route("GET", "/api/catalogue/records", None) else []
        self.assertEqual(header.split(), ["ID", "NAME", "PATTERN", *records, "CREATED", "SEARCH", "TOTAL"])
        by_id = {int(r.split()[0]): r for r in rows}
        self.assertEqual(set(by_id), {s.id for s in self.client.list()})
        # Every row's pattern cell starts where the header's does, on screen.
        column = display_width(header[:header.index("PATTERN")])
        for row in rows:
            cut = next(i for i in range(len(row) + 1) if display_width(row[:i]) == column)
            self.assertRegex(row[cut:], r"^(spiral|levy|-) ", row)
        self.assertRegex(by_id[levy.id], r"結果 levy\s+levy\s+" + r"-\s+" * len(records) + r"\S+\s+1\.25\s+3$")

        status, out, err = run_cli("ls", "--pattern", "levy")
        self.assertEqual(status, 0, err)
        ids = [int(r.split()[0]) for r in out.splitlines()[1:]]
        self.assertIn(levy.id, ids)
        self.assertNotIn(spiral.id, ids)

    def test_show_rename_and_rm(self):
        sim = self.client.create(config())
        self.client.upload(sim.id, write(self.path("a.txt"), b"12345"))
        status, out, err = run_cli("show", str(sim.id))
        self.assertEqual(status, 0, err)
        self.assertIn(f"name         {sim.name}\n", out)
        self.assertIn("total size   5 B (5 bytes)\n", out)
        self.assertIn("\n  a.txt\n", out)

        status, out, err = run_cli("rename", str(sim.id), "  renamed run ")
        self.assertEqual((status, out), (0, f"run {sim.id} renamed to renamed run\n"), err)
        self.assertTrue(os.path.isfile(os.path.join(self.server.results, "renamed run", "a.txt")))

        for answer in ("", "n\n", "no thanks\n"):
            status, _, err = run_cli("rm", str(sim.id), stdin=answer)
            self.assertEqual(status, 1, answer)
            self.assertIn("not deleted", err)
        self.assertEqual(self.client.get(sim.id).name, "renamed run")

        status, out, err = run_cli("rm", str(sim.id), stdin="y\n")
        self.assertEqual((status, out), (0, f"deleted run {sim.id} (renamed run)\n"), err)
        self.assertFalse(os.path.exists(os.path.join(self.server.results, "renamed run")))

        other = self.client.create(config())
        status, _, err = run_cli("rm", "--yes", str(other.id), stdin="")
        self.assertEqual(status, 0, err)
        self.assertNotIn(other.id, [s.id for s in self.client.list()])

    def test_failures_exit_1_with_the_reason_on_stderr(self):
        run_dir = self.path("run")
        os.mkdir(run_dir)
        taken = self.client.create(config())
        mine = self.client.create(config())
        bad = write(self.path("bad.json"), b'{"search": "spiral"}')
        before = self.client.list()
        cases = [
            (["push", bad, run_dir],
             "Simulation configuration must include a search pattern (spiral, lawnmower, or levy) (HTTP 400)"),
            (["push", write(self.path("cfg.json"), config().encode()), self.path("missing")],
             f"{self.path('missing')}: not a directory"),
            (["show", "999999"], "Simulation not found (HTTP 404)"),
            (["show", "abc"], "no run is named 'abc'"),
            (["rename", str(mine.id), taken.name], "A simulation with that name already exists (HTTP 409)"),
            (["rename", str(mine.id), "a/b"], "Invalid request body or missing name (HTTP 400)"),
            (["rm", "--yes", "999999"], "Simulation not found (HTTP 404)"),
            (["--url", "http://127.0.0.1:9", "ls"], "cannot reach http://127.0.0.1:9: Connection refused"),
            (["ls", "--url", "http://127.0.0.1:9/"], "cannot reach http://127.0.0.1:9: Connection refused"),
        ]
        for argv, message in cases:
            with self.subTest(argv=argv):
                status, out, err = run_cli(*argv)
                self.assertEqual((status, out, err), (1, "", f"tarnwell: {message}\n"))
        self.assertEqual(self.client.list(), before)

        status, _, err = run_cli("ls", env=child_env(TARNWELL_URL="http://127.0.0.1:9"))
        self.assertEqual((status, err), (1, "tarnwell: cannot reach http://127.0.0.1:9: Connection refused\n"))


if __name__ == "__main__":
    harness.main()
