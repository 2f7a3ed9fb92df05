"""Starting the real binary with a raised descriptor limit or behind a
wrapper command, and reading its figures from /proc.

LaunchedServer is harness.Server with two knobs: `nofile`, the RLIMIT_NOFILE
the server process gets, and `wrapper`, a function from the binary's path to
the argv to run (for `unshare -m sh -c '...; exec BIN'`). A wrapper must end
in an exec of the binary so that proc.pid is the server itself.
"""

import os
import resource
import subprocess
import time

import harness


def raise_nofile(wanted):
    """Raises this process's soft RLIMIT_NOFILE towards `wanted` (and the hard
    limit when we are allowed to). Returns the soft limit now in force."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            pass  # not privileged enough: settle for the hard limit
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft == resource.RLIM_INFINITY or soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def binary_is_sanitized(path=harness.BINARY):
    """True for an AddressSanitizer build, whose shadow memory inflates RSS."""
    try:
        with open(path, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


class LaunchedServer(harness.Server):

    def __init__(self, nofile=None, wrapper=None, **kwargs):
        super().__init__(**kwargs)
        self.nofile = nofile
        self.wrapper = wrapper

    def _preexec(self):
        if self.nofile is None:
            return None
        limit = self.nofile

        def set_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        return set_limit

    def start(self, wait=True, timeout=60):
        # Another server on this host may hold the port for a while; starting
        # beside it would send our load to it, so wait longer than usual.
        deadline = time.time() + 60
        while not harness.port_is_free() and time.time() < deadline:
            time.sleep(0.1)
        argv = self.wrapper(harness.BINARY) if self.wrapper else [harness.BINARY]
        self.log_file = open(self.log_path, "ab")
        self.proc = subprocess.Popen(argv, cwd=self.server_dir, env=self.env, stdout=subprocess.PIPE,
                                     stderr=self.log_file, preexec_fn=self._preexec())
        if wait:
            self.wait_ready(timeout)
            if not self.owns_port():
                raise RuntimeError(f"port {harness.PORT} is held by another process; log: {self.log()}")
        return self

    def owns_port(self):
        """True when the listening socket on the port is one of our process's descriptors."""
        inodes = set()
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/{self.proc.pid}/net/{table}") as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        port = int(fields[1].rsplit(":", 1)[1], 16)
                        if port == harness.PORT and fields[3] == "0A":  # LISTEN
                            inodes.add(fields[9])
            except OSError:
                continue  # no IPv6 on this host: the socket is in the other table
        try:
            links = set(harness.open_descriptors(self.proc.pid).values())
        except OSError:
            return False
        return any(f"socket:[{inode}]" in links for inode in inodes)

    def kill9(self):
        """SIGKILL, and wait for the process to be gone."""
        self.proc.kill()
        self.proc.wait()

    def proc_status(self, key):
        """A line of /proc/PID/status, e.g. proc_status("VmRSS") -> "123456 kB"."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == key:
                    return value.strip()
        return None

    def rss_bytes(self):
        value = self.proc_status("VmRSS")
        number, unit = value.split()
        assert unit == "kB", value
        return int(number) * 1024

    def open_fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def nofile_limit(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None
