"""Hostile surroundings for the server: a small file system mounted in its
own mount namespace, and a fake ffmpeg first on its PATH.

The tmpfs is mounted by `unshare -m` around the server only, so nothing of it
is visible to the rest of the host; the test looks into it through
/proc/PID/root, which resolves paths in the server's own mount namespace.
"""

import os
import shutil
import stat
import subprocess

_probe = None


def tmpfs_unavailable():
    """None when `unshare -m` can mount a tmpfs here, else the reason why not."""
    global _probe
    if _probe is None:
        if shutil.which("unshare") is None:
            _probe = "unshare(1) is not installed"
        else:
            try:
                done = subprocess.run(
                    ["unshare", "-m", "sh", "-c", "d=$(mktemp -d) && mount -t tmpfs -o size=1m tmpfs \"$d\""],
                    capture_output=True, timeout=20)
                _probe = "" if done.returncode == 0 else \
                    "cannot mount a tmpfs in a private mount namespace: " + done.stderr.decode(errors="replace").strip()
            except (OSError, subprocess.TimeoutExpired) as e:
                _probe = f"unshare failed: {e}"
    return _probe or None


def tmpfs_wrapper(mount_point, size="8m"):
    """A LaunchedServer wrapper: the server runs with a tmpfs of `size` over
    `mount_point`, in a mount namespace of its own."""
    def argv(binary):
        script = 'mount -t tmpfs -o "size=$1" tmpfs "$2" && exec "$3"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", size, mount_point, binary]
    return argv


def in_server_view(server, path):
    """The path as the server's mount namespace sees it."""
    return f"/proc/{server.proc.pid}/root{os.path.abspath(path)}"


# A stand-in for ffmpeg. Its behaviour for each encoder comes from the file
# DIR/<encoder>.mode: "ok" writes the output and exits 0, "fail" exits 1,
# "slowfail" exits 1 after three seconds, "hang" sleeps until a signal ends
# it (at most 60 s), "selfkill" dies of SIGKILL at once. Every run records
# its process id in DIR/<encoder>.pid and appends the encoder to DIR/runs.
FAKE_FFMPEG = r"""#!/bin/sh
dir=$(dirname "$0")
enc=$5
out=${10}
echo "$enc" >> "$dir/runs"
echo $$ > "$dir/$enc.pid.tmp" && mv "$dir/$enc.pid.tmp" "$dir/$enc.pid"
mode=$(cat "$dir/$enc.mode" 2>/dev/null || echo fail)
case "$mode" in
  ok) printf 'fake mp4\n' > "$out"; exit 0 ;;
  slowfail) sleep 3; exit 1 ;;
  hang) exec sleep 60 ;;
  selfkill) kill -KILL $$ ;;
  *) exit 1 ;;
esac
"""


class FakeFfmpeg:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, "ffmpeg")
        with open(path, "w") as f:
            f.write(FAKE_FFMPEG)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)

    def env(self):
        return {"PATH": self.dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}

    def set_modes(self, gpu, cpu):
        for enc, mode in (("h264_nvenc", gpu), ("libx264", cpu)):
            with open(os.path.join(self.dir, enc + ".mode"), "w") as f:
                f.write(mode + "\n")
        for name in ("runs", "h264_nvenc.pid", "libx264.pid"):
            try:
                os.remove(os.path.join(self.dir, name))
            except FileNotFoundError:
                pass

    def pid(self, encoder):
        try:
            with open(os.path.join(self.dir, encoder + ".pid")) as f:
                return int(f.read())
        except (FileNotFoundError, ValueError):
            return None

    def kill_leftovers(self):
        """Ends any run still sleeping, so none outlives a failed test."""
        for encoder in ("h264_nvenc", "libx264"):
            pid = self.pid(encoder)
            if pid is not None:
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass

    def runs(self):
        try:
            with open(os.path.join(self.dir, "runs")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []
