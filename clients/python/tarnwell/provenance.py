"""Where a run comes from: host, command line, the git commit of the working
directory (read from the repository's files, so git need not be installed),
and the time as the server takes it."""

import datetime
import os
import re
import shlex
import socket
import sys

SHA = re.compile(r"[0-9a-f]{40}([0-9a-f]{24})?")


def now_rfc3339():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def host():
    return socket.gethostname()


def command_line():
    argv = [a for a in sys.argv if a] or ["python3"]
    return shlex.join(argv)


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def _git_dir(start):
    """The repository folder of `start` or of its nearest parent that has
    one: `.git` itself, or where a `.git` file (a worktree, a submodule)
    points."""
    folder = os.path.abspath(start)
    while True:
        dot = os.path.join(folder, ".git")
        if os.path.isdir(dot):
            return dot
        pointer = _read(dot) if os.path.isfile(dot) else None
        if pointer and pointer.startswith("gitdir:"):
            return os.path.join(folder, pointer[len("gitdir:"):].strip())
        parent = os.path.dirname(folder)
        if parent == folder:
            return None
        folder = parent


def git_commit(start=None):
    """The commit checked out in the repository holding `start` (default the
    working directory), or None when there is none."""
    git_dir = _git_dir(start or os.getcwd())
    head = _read(os.path.join(git_dir, "HEAD")) if git_dir else None
    if not head:
        return None
    if SHA.fullmatch(head):
        return head  # a detached HEAD
    if not head.startswith("ref:"):
        return None
    ref = head[len("ref:"):].strip()
    common = git_dir
    pointer = _read(os.path.join(git_dir, "commondir"))
    if pointer:
        common = os.path.join(git_dir, pointer)
    for base in (git_dir, common):
        sha = _read(os.path.join(base, *ref.split("/")))
        if sha and SHA.fullmatch(sha):
            return sha
    for line in (_read(os.path.join(common, "packed-refs")) or "").splitlines():
        sha, _, name = line.partition(" ")
        if name == ref and SHA.fullmatch(sha):
            return sha
    return None  # a branch with no commit yet
