"""A local results folder as the list of files to send: every regular file of
the tree with its path relative to the folder, each path checked against the
server's rules before the first byte goes out."""

import os
import re
import urllib.parse

MAX_SEGMENTS = 32
MAX_PATH_BYTES = 4096
CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def check_file_name(name):
    """One plain name, as a run's top-level file or one folder of a path."""
    if not isinstance(name, str) or name in ("", ".", "..") or "/" in name:
        raise ValueError(f"not a plain file name: {name!r}")
    if CONTROL.search(name):
        raise ValueError(f"file name holds a control character: {name!r}")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"file name is not valid UTF-8: {name!r}") from None


def check_relative_path(path):
    """A path below a run's directory, `/`-separated, as the server takes it."""
    segments = path.split("/")
    for segment in segments:
        check_file_name(segment)
    if len(segments) > MAX_SEGMENTS:
        raise ValueError(f"{path!r} is more than {MAX_SEGMENTS} folders deep")
    if len(path.encode("utf-8")) > MAX_PATH_BYTES:
        raise ValueError(f"{path[:60]!r}... is longer than {MAX_PATH_BYTES} bytes")
    return segments


def quote_path(path):
    return "/".join(urllib.parse.quote(s, safe="") for s in path.split("/"))


def byte_order(name):
    return os.fsencode(name)


def walk_files(directory):
    """[(relative path with `/`, local path, size)] of every regular file in
    the tree, depth-first in byte order. Links to files are followed; links
    to folders are not (a link can't make the walk loop). Every path is
    checked first, so a bad name anywhere stops the push before it starts."""
    directory = os.fsdecode(directory)
    if not os.path.isdir(directory):
        raise ValueError(f"{directory}: not a directory")
    found = []

    def visit(folder, prefix):
        with os.scandir(folder) as scan:
            entries = sorted(scan, key=lambda e: byte_order(e.name))
        for entry in entries:
            relative = prefix + entry.name
            if entry.is_dir(follow_symlinks=False):
                visit(entry.path, relative + "/")
            elif entry.is_file():
                check_relative_path(relative)
                found.append((relative, entry.path, entry.stat().st_size))

    visit(directory, "")
    return found
