"""Runs given by name everywhere, several runs at once, pull's refusal to
replace files, how times and JSON are printed, and the checks that refuse a
command line before anything is sent, all against the real server."""

import json
import os
import re
import unittest

from client_fixtures import CLIENT_DIR, ClientTestCase, config, harness, run_cli, tarnwell, write


class NamesTest(ClientTestCase):
    def named_run(self, name, files=None):
        sim = self.client.create(config())
        self.client.rename(sim.id, name)
        for file_name, content in (files or {}).items():
            self.client.upload(sim.id, write(self.path("upload.tmp"), content), name=file_name)
        return self.client.get(sim.id)

    def test_every_command_takes_a_name(self):
        sim = self.named_run("levy mu=1.8 結果", {"a.txt": b"12345"})
        name = sim.name
        steps = [
            (["show", name], rf"(?m)^id +{sim.id}$"),
            (["rescan", name], r"(?m)^a\.txt +file +5 "),
            (["pull", name, self.path("pulled")], r"^unpacked 1 file into "),
            (["pull", "--zip", name, self.path("run.zip")], r"^wrote "),
            (["rename", name, "renamed by name"], rf"^run {sim.id} renamed to renamed by name\n$"),
            (["show", "renamed by name"], rf"(?m)^name +renamed by name$"),
            (["rm", "--yes", "renamed by name"], rf"^deleted run {sim.id} \(renamed by name\)\n$"),
        ]
        for argv, shown in steps:
            with self.subTest(argv=argv):
                status, out, err = run_cli(*argv)
                self.assertEqual(status, 0, err)
                self.assertRegex(out, shown)
        with open(self.path("pulled", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"12345")
        self.assertNotIn(sim.id, [s.id for s in self.client.list()])

    def test_every_library_call_takes_a_name_or_a_simulation(self):
        sim = self.named_run("by name")
        self.client.set_times("by name", 1.5, 3)
        self.client.upload("by name", write(self.path("x.bin"), b"xyz"))
        self.assertEqual([e.name for e in self.client.files("by name")], ["x.bin"])
        self.assertEqual(self.client.get(sim).total_time, 3)
        self.assertEqual(self.client.page_url("by name"), self.client.page_url(sim.id))
        self.assertEqual(self.client.rename("by name", "by name 2"), "by name 2")
        self.client.delete("by name 2")
        with self.assertRaises(tarnwell.UnknownRunError) as caught:
            self.client.get("by name 2")
        self.assertEqual(str(caught.exception), "no run is named 'by name 2'")

    def test_digits_are_an_id_even_when_a_run_has_them_as_its_name(self):
        target = self.client.create(config())
        decoy = self.named_run(str(target.id))
        status, out, err = run_cli("show", str(target.id))
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rf"(?m)^name +{re.escape(target.name)}$")
        self.assertEqual(self.client.get(decoy.name).id, target.id)
        # Names are matched exactly: no trimming, no case folding.
        self.named_run("Exact")
        for near in ("exact", " Exact", "Exact "):
            with self.subTest(near=near):
                self.assertEqual(run_cli("show", near)[2], f"tarnwell: no run is named {near!r}\n")

    def test_rm_takes_several_runs_and_deletes_none_when_one_is_unknown(self):
        runs = [self.client.create(config()) for _ in range(3)]
        self.client.rename(runs[1].id, "second")
        status, _, err = run_cli("rm", "--yes", str(runs[0].id), "second", "no such run")
        self.assertEqual((status, err), (1, "tarnwell: no run is named 'no such run'\n"))
        self.assertTrue({r.id for r in runs} <= {s.id for s in self.client.list()})

        status, out, err = run_cli("rm", str(runs[0].id), "second", str(runs[2].id), stdin="y\n")
        self.assertEqual(status, 0, err)
        self.assertIn(f"delete runs {runs[0].id} ({runs[0].name}), {runs[1].id} (second), "
                      f"{runs[2].id} ({runs[2].name}) with every file? [y/N]", err)
        self.assertEqual(out.splitlines(), [f"deleted run {runs[0].id} ({runs[0].name})",
                                            f"deleted run {runs[1].id} (second)",
                                            f"deleted run {runs[2].id} ({runs[2].name})"])
        self.assertFalse({r.id for r in runs} & {s.id for s in self.client.list()})

    def test_pull_replaces_no_file_without_force(self):
        sim = self.named_run("pulled twice", {"a.txt": b"from the server", "b.txt": b"b"})
        dest = self.path("dest")
        os.mkdir(dest)
        write(os.path.join(dest, "a.txt"), b"mine")
        status, out, err = run_cli("pull", sim.name, dest)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, f"tarnwell: {os.path.join(dest, 'a.txt')} already exists; --force replaces it\n")
        self.assertEqual(sorted(os.listdir(dest)), ["a.txt"])  # b.txt not written either, no leftovers
        with open(os.path.join(dest, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")

        status, _, err = run_cli("pull", "--force", sim.name, dest)
        self.assertEqual(status, 0, err)
        with open(os.path.join(dest, "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"from the server")

        zipped = write(self.path("kept.zip"), b"mine")
        self.assertEqual(run_cli("pull", "--zip", sim.name, zipped)[0], 1)
        with open(zipped, "rb") as f:
            self.assertEqual(f.read(), b"mine")
        self.assertEqual(run_cli("pull", "--zip", "--force", sim.name, zipped)[0], 0)


class OutputTest(ClientTestCase):
    def test_times_are_printed_to_four_significant_digits(self):
        sim = self.client.create(config())
        self.client.set_times(sim.id, 0.0001867400000037378, 1234.5678)
        status, out, err = run_cli("show", str(sim.id))
        self.assertEqual(status, 0, err)
        self.assertIn("search time  0.0001867 s\n", out)
        self.assertIn("total time   1235 s\n", out)
        status, out, err = run_cli("ls")
        self.assertRegex(out, rf"(?m)^ *{sim.id} .* 0\.0001867 +1235$")
        cases = [(12.5, "12.5"), (80.0, "80"), (3.14159, "3.142"), (0.0, "0"), (86399.9, "86400")]
        for value, shown in cases:
            with self.subTest(value=value):
                self.client.set_times(sim.id, value, value)
                self.assertRegex(run_cli("ls")[1], rf"(?m)^ *{sim.id} .* {re.escape(shown)} +{re.escape(shown)}$")

    def test_show_lays_out_the_configuration_and_json_gives_the_details(self):
        text = '{"search": {"levy": {"mu": 1.80}}, "drones": 4, "drones": 5, "tags": []}'
        sim = self.client.create(text)
        status, out, err = run_cli("show", str(sim.id))
        self.assertEqual(status, 0, err)
        # Member order, repeated keys and numbers as written stay as they are.
        self.assertIn('config\n  {\n    "search": {\n      "levy": {\n        "mu": 1.80\n      }\n    },\n'
                      '    "drones": 4,\n    "drones": 5,\n    "tags": []\n  }\n', out)

        status, out, err = run_cli("show", "--json", str(sim.id))
        self.assertEqual(status, 0, err)
        shown = json.loads(out)
        self.assertEqual(shown["config"], text)
        self.assertEqual({k: shown[k] for k in ("id", "name")}, {"id": sim.id, "name": sim.name})
        self.assertEqual(shown["page"], self.client.page_url(sim.id))

        self.client.create(json.dumps({"search": {"spiral": {}}, "seed": os.urandom(4).hex()}))
        status, out, err = run_cli("ls", "--pattern", "levy", "--json")
        self.assertEqual(status, 0, err)
        listed = json.loads(out)
        self.assertIn(sim.id, [r["id"] for r in listed])
        self.assertTrue(all("levy" in r["patterns"] for r in listed), listed)

    def test_version_is_the_packages(self):
        with open(os.path.join(CLIENT_DIR, "pyproject.toml"), encoding="utf-8") as f:
            version = re.search(r'(?m)^version = "([^"]+)"$', f.read()).group(1)
        self.assertEqual(run_cli("--version")[:2], (0, f"tarnwell {version}\n"))
        self.assertEqual(tarnwell.__version__, version)


class ArgumentChecksTest(ClientTestCase):
    """Each refusal comes before the first request: the server's log of API
    requests stays as it was."""

    def requests_seen(self):
        return len(self.api_lines("/api/"))

    def test_push_refuses_a_bad_command_line_before_sending_anything(self):
        good = self.path("good")
        os.makedirs(os.path.join(good, "deeper"))
        write(os.path.join(good, "result.csv"), b"x\n1\n")
        bad_name = self.path("bad")
        os.makedirs(os.path.join(bad_name, "frames"))
        write(os.path.join(bad_name, "fine.txt"), b"x")
        write(os.path.join(bad_name, "frames", "line\nfeed.png"), b"x")
        cfg = write(self.path("cfg.json"), config().encode())
        cases = [
            (["--search-time", "5"], good, 2, "--search-time and --total-time go together"),
            (["--total-time", "5"], good, 2, "--search-time and --total-time go together"),
            (["--search-time", "nan", "--total-time", "1"], good, 2, "a time is a finite number of seconds"),
            (["--search-time", "1", "--total-time", "inf"], good, 2, "a time is a finite number of seconds"),
            (["--search-time", "-1", "--total-time", "1"], good, 2, "a time can't be negative: -1"),
            (["--tag", "a,b"], good, 2, "not a tag: 'a,b'"),
            ([], bad_name, 1, r"file name holds a control character: 'line\nfeed.png'"),
            ([], self.path("missing"), 1, "not a directory"),
        ]
        before = self.requests_seen()
        runs = self.client.list()
        for options, folder, code, message in cases:
            with self.subTest(options=options, folder=folder):
                status, out, err = run_cli("push", cfg, folder, *options)
                self.assertEqual((status, out), (code, ""), err)
                self.assertIn(message, err)
        self.assertEqual(self.requests_seen(), before + 1)  # the list() above, nothing more
        self.assertEqual(self.client.list(), runs)

    def test_library_calls_refuse_bad_arguments_before_sending_anything(self):
        sim = self.client.create(config())
        folder = self.path("tree")
        os.makedirs(os.path.join(folder, "a", "b"))
        write(os.path.join(folder, "ok.txt"), b"x")
        write(os.path.join(folder, "a", "b", "tab\there"), b"x")
        before = self.requests_seen()
        cases = [
            (lambda: self.client.set_times(sim.id, -0.5, 1), "search_time must not be negative, not -0.5"),
            (lambda: self.client.set_times(sim.id, 1, float("nan")),
             "total_time must be a finite number of seconds, not nan"),
            (lambda: self.client.upload(sim.id, write(self.path("x"), b"x"), name="bell\a"),
             r"file name holds a control character: 'bell\x07'"),
            (lambda: self.client.put_file(sim.id, "a//b", self.path("x")), "not a plain file name: ''"),
            (lambda: self.client.put_file(sim.id, "a/../b", self.path("x")), "not a plain file name: '..'"),
            (lambda: self.client.put_file(sim.id, "/".join(["d"] * 33), self.path("x")),
             "is more than 32 folders deep"),
            (lambda: self.client.save(sim.id, folder), r"file name holds a control character: 'tab\there'"),
            (lambda: self.client.create({"x": float("inf")}), "Out of range float values are not JSON compliant"),
        ]
        for call, message in cases:
            with self.subTest(message), self.assertRaises(ValueError) as caught:
                call()
            self.assertIn(message, str(caught.exception))
        self.assertEqual(self.requests_seen(), before)
        self.assertEqual(self.client.files(sim.id), [])


if __name__ == "__main__":
    harness.main()
