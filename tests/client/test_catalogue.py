"""A run's files, its whole directory as a ZIP and rescans, through the
library and the `pull` and `rescan` commands against the real server."""

import os
import re
import unittest
import zipfile

from client_fixtures import CLIENT_DIR, ClientTestCase, child_env, config, harness, run_cli, tarnwell, write

MiB = 1 << 20


class CatalogueTest(ClientTestCase):
    def make_run(self, files):
        sim = self.client.create(config())
        for name, content in files.items():
            self.client.upload(sim.id, write(self.path("upload.tmp"), content), name=name)
        return self.client.get(sim.id)

    def assertTreeHolds(self, folder, files):
        found = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                found[name] = f.read()
        self.assertEqual(found, files)

    def test_pull_round_trips_every_byte(self):
        files = {"field.bin": os.urandom(3 * MiB + 5), "naïve ü – 結果.txt": "grüße\n".encode(),
                 "with space.csv": b"a,b\n", "empty": b""}
        sim = self.make_run(files)

        elsewhere = {"cwd": self.scratch, "env": child_env(PYTHONPATH=CLIENT_DIR)}
        status, out, err = run_cli("pull", str(sim.id), **elsewhere)
        self.assertEqual((status, out), (0, f"unpacked 4 files into {sim.name}\n"), err)
        self.assertTreeHolds(self.path(sim.name), files)

        into = self.path("into")
        status, out, err = run_cli("pull", str(sim.id), into)
        self.assertEqual(status, 0, err)
        self.assertTreeHolds(into, files)

        status, out, err = run_cli("pull", "--zip", str(sim.id), **elsewhere)
        self.assertEqual(status, 0, err)
        written = re.fullmatch(r"wrote (.+)\n", out).group(1)
        self.assertEqual(os.path.basename(written), f"{sim.name}.zip")
        with zipfile.ZipFile(os.path.join(self.scratch, written)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual({os.path.basename(i.filename): z.read(i) for i in z.infolist() if not i.is_dir()},
                             files)

    def test_refused_downloads_leave_nothing_behind(self):
        status, out, err = run_cli("pull", "999999", self.path("never"))
        self.assertEqual((status, err), (1, "tarnwell: Simulation not found (HTTP 404)\n"))
        with self.assertRaises(tarnwell.TarnwellError):
            self.client.archive(999999, self.path("never.zip"))
        self.assertEqual(os.listdir(self.scratch), [])

    def test_files_and_rescan_register_what_a_simulation_wrote(self):
        sim = self.make_run({"uploaded.txt": b"12345"})
        simdir = self.simdir(sim.id)
        write(os.path.join(simdir, "trace.csv"), b"t,x\n0,1\n")
        os.mkdir(os.path.join(simdir, "frames"))

        entries = {e.name: e for e in self.client.files(sim.id)}
        self.assertEqual(sorted(entries), ["frames", "trace.csv", "uploaded.txt"])
        self.assertEqual((entries["uploaded.txt"].kind, entries["uploaded.txt"].size,
                          entries["uploaded.txt"].registered), ("file", 5, True))
        self.assertEqual((entries["trace.csv"].size, entries["trace.csv"].registered), (8, False))
        self.assertEqual((entries["frames"].kind, entries["frames"].size), ("dir", None))
        self.assertRegex(entries["trace.csv"].modified, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        status, out, err = run_cli("rescan", str(sim.id))
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"(?m)^trace\.csv\s+file\s+8\s+\S+\s+yes$")
        self.assertIn("trace.csv", self.client.get(sim.id).resources)

        os.mkdir(os.path.join(self.server.results, "found while serving"))
        write(os.path.join(self.server.results, "found while serving", "log.txt"), b"x")
        status, out, err = run_cli("rescan")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^\d+ simulations, \d+ resources\n$")
        found = [s for s in self.client.list() if s.name == "found while serving"]
        self.assertEqual(len(found), 1)
        self.assertEqual(self.client.get(found[0].id).resources, ["log.txt"])


if __name__ == "__main__":
    harness.main()
