"""The client as users get it: installed by pip into a fresh venv with no
package index (as a directory and as an sdist), and as the one-file
tarnwell.pyz, each then run against the real server."""

import ast
import os
import re
import shutil
import subprocess
import sys
import unittest

from client_fixtures import CLIENT_DIR, ClientTestCase, config, harness, run_cli, write

# Debian's interpreter: its venv module (python3-venv) is what users get.
SYSTEM_PYTHON = shutil.which("python3", path="/usr/bin") or sys.executable


def pip_install(venv, *what):
    # No network at all: with no index reachable the build must need nothing from one.
    subprocess.run([os.path.join(venv, "bin", "pip"), "install", "--no-index", "--no-cache-dir",
                    "--disable-pip-version-check", "--quiet", *what], check=True)


class InstallTest(ClientTestCase):
    def push_and_check(self, command):
        """`command push` of a small run, then `command ls` showing it."""
        run_dir = self.path("out")
        os.makedirs(run_dir, exist_ok=True)
        write(os.path.join(run_dir, "result.csv"), b"x\n1\n")
        cfg = write(self.path("cfg.json"), config().encode())
        status, out, err = run_cli("push", cfg, run_dir, command=command, cwd=self.scratch)
        self.assertEqual(status, 0, err)
        sid = int(re.match(rf"{self.said('new')} (\d+)", out).group(1))
        self.assertEqual(self.client.get(sid).resources, ["result.csv"])
        status, out, err = run_cli("ls", command=command, cwd=self.scratch)
        self.assertEqual(status, 0, err)
        self.assertRegex(out, rf"(?m)^ *{sid} ")
        status, _, err = run_cli("show", "999999", command=command, cwd=self.scratch)
        self.assertEqual((status, err), (1, "tarnwell: Simulation not found (HTTP 404)\n"))

    def test_pip_installs_into_a_fresh_venv_without_an_index(self):
        source = self.path("src")
        shutil.copytree(CLIENT_DIR, source, ignore=shutil.ignore_patterns("__pycache__"))
        venv = self.path("venv")
        subprocess.run([SYSTEM_PYTHON, "-m", "venv", venv], check=True)
        pip_install(venv, source)
        self.push_and_check([os.path.join(venv, "bin", "tarnwell")])
        # The library imports from anywhere, not only beside its sources.
        subprocess.run([os.path.join(venv, "bin", "python"), "-c", "import tarnwell; tarnwell.Client"],
                       cwd="/", check=True)
        self.assertEqual(sorted(os.listdir(source)), ["build_backend", "pyproject.toml", "tarnwell"])

        # The sdist our backend writes installs the same way.
        dist = self.path("dist")
        os.mkdir(dist)
        sdist = subprocess.run([SYSTEM_PYTHON, "-c", "import sys, tarnwell_build; "
                                "print(tarnwell_build.build_sdist(sys.argv[1]))", dist],
                               cwd=os.path.join(source, "build_backend"), check=True, capture_output=True,
                               text=True).stdout.strip()
        pip_install(venv, "--force-reinstall", os.path.join(dist, sdist))
        self.push_and_check([os.path.join(venv, "bin", "tarnwell")])

    def test_one_file_zipapp(self):
        pyz = self.path("tarnwell.pyz")
        subprocess.run([os.path.join(harness.SOURCE_DIR, "scripts", "build-client-pyz.sh"), pyz], check=True,
                       stdout=subprocess.DEVNULL)
        self.push_and_check([SYSTEM_PYTHON, pyz])

    def test_sources_parse_as_python_3_9(self):
        for folder, _, names in os.walk(CLIENT_DIR):
            for name in names:
                if name.endswith(".py"):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8") as f, self.subTest(path):
                        ast.parse(f.read(), path, feature_version=(3, 9))


if __name__ == "__main__":
    harness.main()
