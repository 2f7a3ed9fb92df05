"""The README's quick start, as written: its install line and its script,
taken from the README itself and run against the real server."""

import os
import re
import shutil
import subprocess
import unittest

from client_fixtures import CLIENT_DIR, ClientTestCase, harness

README = os.path.join(harness.SOURCE_DIR, "README.md")


def quick_start():
    """(the shell lines, the Python script) of the README's quick start."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"(?ms)^## Quick start\n(.*?)^## ", text).group(1)
    shell = re.search(r"(?s)```sh\n(.*?)```", section).group(1)
    script = re.search(r"(?s)```python\n(.*?)```", section).group(1)
    lines = [re.sub(r"\s+#.*$", "", line).strip() for line in shell.splitlines()]
    return [line for line in lines if line], script


class QuickStartTest(ClientTestCase):
    def setUp(self):
        super().setUp()
        self.require_route("POST", "/api/catalogue/create")
        self.require_route("PUT", "/api/catalogue/999999999/files/probe")

    def test_the_quick_start_runs_as_written(self):
        shell, script = quick_start()
        start, install, run = shell
        self.assertEqual(start, "./run.sh")  # the server: here, the one this test started
        shutil.copytree(CLIENT_DIR, self.path("clients", "python"), ignore=shutil.ignore_patterns("__pycache__"))
        script_name = re.fullmatch(r"\.venv/bin/python (\S+\.py)", run).group(1)
        with open(self.path(script_name), "w", encoding="utf-8") as f:
            f.write(script)
        # As a user's shell has it: no TARNWELL_URL, the default address.
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARNWELL_", "PYTHON"))}
        env["PATH"] = "/usr/bin:/bin"
        for line in (install, run):
            done = subprocess.run(line, shell=True, cwd=self.scratch, env=env, capture_output=True, text=True,
                                  timeout=300)
            self.assertEqual(done.returncode, 0, f"{line}\n{done.stdout}\n{done.stderr}")
        print(f"$ {install}\n$ {run}\n{done.stdout}{done.stderr}", end="")

        sim_id = int(re.fullmatch(r"run (\d+) finished: http://localhost:5173/simulations/\1\n", done.stdout)
                     .group(1))
        self.assertEqual(done.stderr, "")
        sim = self.client.get(sim_id)
        self.assertEqual((sim.name, sim.search_time, sim.total_time), ("levy-mu1.8", 12.5, 80.0))
        record = self.client.records()[sim_id]
        self.assertEqual((record["status"]["state"], record["tags"]), ("finished", ["sweep-3"]))
        self.assertEqual({m["key"]: m["count"] for m in self.client.metrics(sim_id)}, {"coverage": 100, "found": 100})
        self.assertEqual(sorted(os.listdir(os.path.join(self.simdir(sim_id), "frames"))),
                         ["0000.txt", "0025.txt", "0050.txt", "0075.txt"])


if __name__ == "__main__":
    harness.main()
