"""The `tarnwell` command line: push a run's files, list, show, pull, rename,
remove and rescan runs. Exit status 0 on success, 1 with the reason on
standard error otherwise (2 for a wrong command line)."""

import argparse
import os
import re
import sys
import tempfile
import unicodedata
import zipfile

from .client import DEFAULT_URL, PATTERNS, Client, TarnwellConnectionError, TarnwellError, dir_files
from .multipart import SourceFileError
from .progress import ProgressBar, human_size


def seconds(value):
    if value is None:
        return "-"
    return f"{value:.0f}" if value == int(value) and abs(value) < 1e15 else repr(value)


def printable(text):
    """Control characters shown as escapes, so a hostile name can't move the cursor."""
    return re.sub(r"[\x00-\x1f\x7f-\x9f]", lambda m: f"\\x{ord(m.group()):02x}", str(text))


def display_width(text):
    return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in "WF" else 1
               for c in text)


def print_table(header, rows, right=()):
    """An aligned table; the columns named in `right` are right-aligned."""
    rows = [[printable(c) for c in row] for row in [header] + rows]
    widths = [max(display_width(r[i]) for r in rows) for i in range(len(header))]
    for row in rows:
        cells = []
        for i, cell in enumerate(row):
            pad = " " * (widths[i] - display_width(cell))
            cells.append(pad + cell if header[i] in right else cell + pad)
        print("  ".join(cells).rstrip())


# -- commands ---------------------------------------------------------------

def cmd_push(client, args):
    if not os.path.isdir(args.dir):
        raise ValueError(f"{args.dir}: not a directory")
    with open(args.config, "rb") as f:
        config = f.read()
    run = client.create(config)
    print(f"{'existing' if run.existed else 'new'} run {run.id} {printable(run.name)}", flush=True)
    terminal = sys.stderr.isatty()
    for name in dir_files(args.dir):
        bar = ProgressBar(printable(name), sys.stderr) if terminal else None
        try:
            stored = client.upload(run.id, os.path.join(args.dir, name), name=name, progress=bar)
        finally:
            if bar:
                bar.clear()
        shown = printable(name) if stored == name else f"{printable(name)} as {printable(stored)}"
        print(f"uploaded {shown}", flush=True)
    if args.search_time is not None or args.total_time is not None:
        client.set_times(run.id, args.search_time, args.total_time)
        run = client.get(run.id)
        print(f"times: search {seconds(run.search_time)} s, total {seconds(run.total_time)} s")
    print(f"run {run.id}: {client.page_url(run.id)}")


def cmd_ls(client, args):
    rows = []
    for sim in client.list():
        patterns = sim.patterns
        if args.pattern and args.pattern not in patterns:
            continue
        rows.append([str(sim.id), sim.name, ",".join(patterns) or "-", sim.created_at or "-",
                     seconds(sim.search_time), seconds(sim.total_time)])
    print_table(["ID", "NAME", "PATTERN", "CREATED", "SEARCH", "TOTAL"], rows, right=("ID", "SEARCH", "TOTAL"))


def cmd_show(client, args):
    sim = client.get(args.id)
    fields = [("id", sim.id), ("name", sim.name), ("created", sim.created_at),
              ("pattern", ",".join(sim.patterns) or "-"),
              ("search time", f"{seconds(sim.search_time)} s" if sim.search_time is not None else "-"),
              ("total time", f"{seconds(sim.total_time)} s" if sim.total_time is not None else "-"),
              ("total size", f"{human_size(sim.total_size_bytes)} ({sim.total_size_bytes} bytes)"),
              ("page", client.page_url(sim.id)), ("resources", len(sim.resources or []))]
    for label, value in fields:
        print(f"{label:<12} {printable(value)}")
    for name in sim.resources or []:
        print(f"  {printable(name)}")
    if sim.config is None:
        print(f"{'config':<12} -")
    else:
        print("config")
        for line in sim.config.splitlines():
            print(f"  {printable(line)}")


def unpack(archive, dest, top):
    """Unpacks the ZIP into dest, dropping the folder `top` that holds the
    run's files; returns how many files it wrote."""
    with zipfile.ZipFile(archive) as z:
        members = z.infolist()
        if all(m.filename.startswith(top + "/") for m in members):
            for m in members:
                m.filename = m.filename[len(top) + 1:]
        files = 0
        for m in members:
            if m.filename:
                # extract keeps every member below dest (no absolute paths, no
                # ".."); reading checks each member's CRC.
                z.extract(m, dest)
                files += not m.is_dir()
    return files


def cmd_pull(client, args):
    if args.zip:
        path = client.archive(args.id, args.dest or ".")
        print(f"wrote {printable(path)}")
        return
    sim = client.get(args.id)
    dest = args.dest or sim.name
    made = not os.path.exists(dest)
    os.makedirs(dest, exist_ok=True)
    try:
        # The ZIP is read back by offset, so it lands in a file first: inside
        # the destination, which is writable and on the disk that gets the copy.
        with tempfile.TemporaryDirectory(prefix=".tarnwell-pull-", dir=dest) as tmp:
            files = unpack(client.archive(args.id, os.path.join(tmp, "run.zip")), dest, sim.name)
    except BaseException:
        if made and not os.listdir(dest):
            os.rmdir(dest)
        raise
    print(f"unpacked {files} file{'s' * (files != 1)} into {printable(dest)}")


def cmd_rename(client, args):
    print(f"run {args.id} renamed to {printable(client.rename(args.id, args.name))}")


def cmd_rm(client, args):
    sim = client.get(args.id)
    if not args.yes:
        sys.stderr.write(f"delete run {sim.id} ({printable(sim.name)}) and its directory with every file? [y/N] ")
        sys.stderr.flush()
        if sys.stdin.readline().strip().lower() not in ("y", "yes"):
            raise ValueError("not deleted")
    client.delete(sim.id)
    print(f"deleted run {sim.id} ({printable(sim.name)})")


def cmd_rescan(client, args):
    if args.id is None:
        counts = client.rescan()
        print(f"{counts['simulations']} simulations, {counts['resources']} resources")
        return
    rows = [[e.name, e.kind, "-" if e.size is None else str(e.size), e.modified or "-",
             "yes" if e.registered else "no"] for e in client.rescan(args.id)]
    print_table(["NAME", "KIND", "SIZE", "MODIFIED", "REGISTERED"], rows, right=("SIZE",))


# -- the parser ---------------------------------------------------------------

def parser():
    url = argparse.ArgumentParser(add_help=False)
    url.add_argument("--url", default=argparse.SUPPRESS,
                     help=f"the server (default: $TARNWELL_URL, else {DEFAULT_URL})")
    top = argparse.ArgumentParser(prog="tarnwell", parents=[url],
                                  description="Push simulation runs to a Tarnwell catalogue and manage them.")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, handler, help_text):
        p = commands.add_parser(name, parents=[url], help=help_text, description=help_text)
        p.set_defaults(handler=handler)
        return p

    p = command("push", cmd_push, "create or find the run of CONFIG and upload every file of DIR")
    p.add_argument("config", metavar="CONFIG.json", help="sent exactly as it is on disk")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--search-time", type=float, metavar="S", help="search time in seconds")
    p.add_argument("--total-time", type=float, metavar="T", help="total time in seconds")
    p = command("ls", cmd_ls, "list the runs")
    p.add_argument("--pattern", choices=PATTERNS, help="only runs whose configuration names this pattern")
    p = command("show", cmd_show, "show one run")
    p.add_argument("id", metavar="ID")
    p = command("pull", cmd_pull, "download a run's files, unpacked into the directory DEST (default: the run's name)")
    p.add_argument("id", metavar="ID")
    p.add_argument("dest", metavar="DEST", nargs="?")
    p.add_argument("--zip", action="store_true", help="keep the ZIP (DEST a file, or a directory to put it in)")
    p = command("rename", cmd_rename, "rename a run and its directory")
    p.add_argument("id", metavar="ID")
    p.add_argument("name", metavar="NAME")
    p = command("rm", cmd_rm, "delete a run with its directory")
    p.add_argument("id", metavar="ID")
    p.add_argument("--yes", action="store_true", help="don't ask")
    p = command("rescan", cmd_rescan, "register files written into a run's directory (or all directories)")
    p.add_argument("id", metavar="ID", nargs="?")
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    url = getattr(args, "url", None) or os.environ.get("TARNWELL_URL") or DEFAULT_URL
    try:
        args.handler(Client(url), args)
        sys.stdout.flush()
    except (TarnwellError, TarnwellConnectionError, SourceFileError, OSError, ValueError, zipfile.BadZipFile) as e:
        if isinstance(e, BrokenPipeError):  # `tarnwell ls | head`: the reader has seen enough
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        sys.stdout.flush()
        sys.stderr.write(f"tarnwell: {e}\n")
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("\n")
        return 130
    return 0
