"""A server that can be started as another user and timed from its process
start, for the start-up pass tests."""

import os
import subprocess
import time

import harness

NOBODY = 65534


class SyncServer(harness.Server):
    def __init__(self, *args, user=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.user = user  # a uid to run as (needs root), or None
        self.started_at = None

    def start(self, wait=True, timeout=60):
        for _ in range(100):
            if harness.port_is_free():
                break
            time.sleep(0.1)
        prefix = []
        if self.user is not None:
            prefix = ["setpriv", f"--reuid={self.user}", f"--regid={self.user}", "--clear-groups", "--"]
        self.log_file = open(self.log_path, "ab")
        self.started_at = time.monotonic()
        self.proc = subprocess.Popen(prefix + [harness.BINARY], cwd=self.server_dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=self.log_file)
        if wait:
            self.wait_ready(timeout)
        return self

    def restart(self):
        """Stops, starts again, and returns the log mark of the new run."""
        self.stop()
        mark = len(self.log_messages())
        self.start()
        return mark

    def give_tree_to(self, uid):
        os.chmod(self.root, 0o755)
        for dirpath, dirnames, filenames in os.walk(self.root):
            os.lchown(dirpath, uid, uid)
            for name in dirnames + filenames:
                os.lchown(os.path.join(dirpath, name), uid, uid)
