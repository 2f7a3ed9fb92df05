"""The `tarnwell` command line: push a run's files, list, show, pull, rename,
remove and rescan runs, and read or write their tags, notes, status and
metrics. Exit status 0 on success, 1 with the reason on standard error
otherwise (2 for a wrong command line)."""

import argparse
import json
import math
import os
import re
import sys
import tempfile
import unicodedata
import zipfile

from . import __version__
from .client import (CONNECT_TIMEOUT, DEFAULT_URL, PATTERNS, READ_TIMEOUT, STATES, Client, RouteMissingError,
                     Simulation, TarnwellConnectionError, TarnwellError, server_url)
from .multipart import SourceFileError
from .progress import ProgressBar, human_size
from .tree import walk_files


class UsageError(ValueError):
    """A command line that can't be right, found before anything is sent (exit 2)."""


class Refused(ValueError):
    """The command stopped short of a change it was not allowed to make (exit 1)."""


def seconds(value):
    """A time as the command line prints it: 4 significant digits (every
    integer digit from 1000 s on), no exponent for everyday figures."""
    if value is None:
        return "-"
    return f"{value:.0f}" if abs(value) >= 1000 else f"{value:.4g}"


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


def print_json(value):
    print(json.dumps(value, indent=2, ensure_ascii=False))


class _Raw(str):
    """A number exactly as the text spells it."""


def pretty_config(text):
    """The configuration laid out with two-space indents when it is JSON,
    keeping its member order, repeated keys and numbers as written;
    otherwise its own lines."""
    try:
        parsed = json.loads(text, object_pairs_hook=lambda pairs: ("pairs", pairs), parse_float=_Raw,
                            parse_int=_Raw, parse_constant=_Raw)
    except (ValueError, TypeError):
        return text.splitlines()
    return _layout(parsed).splitlines()


def _layout(value, indent=""):
    inner = indent + "  "
    if isinstance(value, tuple):
        pairs = value[1]
        if not pairs:
            return "{}"
        members = [f"{inner}{json.dumps(k, ensure_ascii=False)}: {_layout(v, inner)}" for k, v in pairs]
        return "{\n" + ",\n".join(members) + f"\n{indent}}}"
    if isinstance(value, list):
        if not value:
            return "[]"
        return "[\n" + ",\n".join(inner + _layout(v, inner) for v in value) + f"\n{indent}]"
    if isinstance(value, _Raw):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def records_or_none(client):
    """Every run's records, or None from a server without the route."""
    try:
        return client.records()
    except RouteMissingError:
        return None


def time_arg(text):
    """A time in seconds on the command line: a finite number, not negative."""
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"a time is a finite number of seconds, not {text!r}")
    if value < 0:
        raise argparse.ArgumentTypeError(f"a time can't be negative: {text}")
    return value


def check_tag(tag):
    if not tag or len(tag.encode("utf-8")) > 64 or "," in tag or re.search(r"[\x00-\x1f\x7f]", tag):
        raise UsageError(f"not a tag: {tag!r} (1 to 64 bytes, no comma, no control character)")
    return tag


# -- commands ---------------------------------------------------------------

def cmd_push(client, args):
    # Everything that can be wrong locally is found before the first request.
    if (args.search_time is None) != (args.total_time is None):
        raise UsageError("--search-time and --total-time go together: the server records both at once")
    for tag in args.tag:
        check_tag(tag)
    with open(args.config, "rb") as f:
        config = f.read()
    walk_files(args.dir)

    run = client.create(config, name=args.name, new=args.new)
    said = {True: "existing run", False: "new run", None: "run"}[run.existed]
    print(f"{said} {run.id} {printable(run.name)}", flush=True)
    if args.tag:
        current = (records_or_none(client) or {}).get(run.id, {}).get("tags", []) if run.existed else []
        client.set_tags(run.id, sorted(set(current) | set(args.tag)))
    send_tree(client, run.id, args.dir, args.skip_existing)
    if args.search_time is not None:
        client.set_times(run.id, args.search_time, args.total_time)
        run = client.get(run.id)
        print(f"times: search {seconds(run.search_time)} s, total {seconds(run.total_time)} s")
    print(f"run {run.id}: {client.page_url(run.id)}")


def send_tree(client, sim_id, directory, skip_existing):
    """The folder's tree into the run, one line per file, and on a terminal
    one progress line for all of them."""
    bar = ProgressBar("", sys.stderr) if sys.stderr.isatty() else None

    def progress(files_done, files, sent, size):
        bar.label = f"{files_done}/{files} files"
        bar(sent, size)

    def report(path, stored):
        if bar:
            bar.clear()
        if stored is None:
            print(f"skipped {printable(path)} (already there)", flush=True)
        else:
            shown = printable(path) if stored == path else f"{printable(path)} as {printable(stored)}"
            print(f"uploaded {shown}", flush=True)

    try:
        client.save(sim_id, directory, skip_existing=skip_existing, progress=progress if bar else None,
                    report=report)
    finally:
        if bar:
            bar.clear()


def run_row_filter(args, records):
    """Whether a run (its records) passes ls's --tag and --status."""
    def passes(record):
        if args.tag and not set(args.tag) <= set(record.get("tags", [])):
            return False
        return not args.status or (record.get("status") or {}).get("state") == args.status
    return passes


def cmd_ls(client, args):
    records = records_or_none(client)
    if records is None and (args.tag or args.status):
        raise RouteMissingError(404, "/api/catalogue/records")
    passes = run_row_filter(args, records)
    chosen = []
    for sim in client.list():
        record = (records or {}).get(sim.id, {})
        if (args.pattern and args.pattern not in sim.patterns) or not passes(record):
            continue
        chosen.append((sim, record))
    if args.json:
        listed = [{k: v for k, v in vars(sim).items() if k not in ("resources", "existed")} for sim, _ in chosen]
        print_json([{**fields, "patterns": sim.patterns, **({"records": record} if records is not None else {})}
                    for fields, (sim, record) in zip(listed, chosen)])
        return
    header = ["ID", "NAME", "PATTERN", *(["STATUS", "TAGS"] if records is not None else []),
              "CREATED", "SEARCH", "TOTAL"]
    rows = []
    for sim, record in chosen:
        extra = [(record.get("status") or {}).get("state") or "-", ",".join(record.get("tags", [])) or "-"]
        rows.append([str(sim.id), sim.name, ",".join(sim.patterns) or "-", *(extra if records is not None else []),
                     sim.created_at or "-", seconds(sim.search_time), seconds(sim.total_time)])
    print_table(header, rows, right=("ID", "SEARCH", "TOTAL"))


def cmd_show(client, args):
    details = client.details(args.id)
    sim = Simulation.from_json(details)
    record = (records_or_none(client) or {}).get(sim.id)
    if args.json:
        print_json({**details, "page": client.page_url(sim.id), **({"records": record} if record else {})})
        return
    fields = [("id", sim.id), ("name", sim.name), ("created", sim.created_at),
              ("pattern", ",".join(sim.patterns) or "-"),
              ("search time", f"{seconds(sim.search_time)} s" if sim.search_time is not None else "-"),
              ("total time", f"{seconds(sim.total_time)} s" if sim.total_time is not None else "-"),
              ("total size", f"{human_size(sim.total_size_bytes)} ({sim.total_size_bytes} bytes)"),
              ("page", client.page_url(sim.id))]
    if record:
        status = record.get("status") or {}
        fields += [("status", status.get("state") or "-"), ("tags", ",".join(record.get("tags", [])) or "-")]
        fields += [(label, status[key]) for label, key in (("started", "started_at"), ("ended", "ended_at"),
                   ("host", "host"), ("command", "command"), ("commit", "commit"), ("message", "message"))
                   if status.get(key)]
        if record.get("note"):
            fields.append(("note", record["note"]))
    fields.append(("resources", len(sim.resources or [])))
    for label, value in fields:
        print(f"{label:<12} {printable(value)}")
    for name in sim.resources or []:
        print(f"  {printable(name)}")
    metrics = (record or {}).get("metrics") or {}
    if metrics:
        print("metrics")
        print_table(["  KEY", "LAST", "MIN", "MAX", "LAST STEP"],
                    [["  " + k, f"{m['last']:.6g}", f"{m['min']:.6g}", f"{m['max']:.6g}", str(m["last_step"])]
                     for k, m in sorted(metrics.items())], right=("LAST", "MIN", "MAX", "LAST STEP"))
    if sim.config is None:
        print(f"{'config':<12} -")
    else:
        print("config")
        for line in pretty_config(sim.config):
            print(f"  {printable(line)}")


def zip_members(archive, top):
    """The ZIP's members with the folder `top` that holds the run's files
    dropped from their names."""
    members = archive.infolist()
    if all(m.filename.startswith(top + "/") for m in members):
        for m in members:
            m.filename = m.filename[len(top) + 1:]
    return [m for m in members if m.filename]


def unpack(archive_path, dest, top, force):
    """Unpacks the ZIP into dest, dropping the folder `top`; refuses, before
    writing anything, when a file would be replaced and `force` is off.
    Returns how many files it wrote."""
    with zipfile.ZipFile(archive_path) as z:
        members = zip_members(z, top)
        files = [m for m in members if not m.is_dir()]
        there = [m.filename for m in files if os.path.lexists(os.path.join(dest, *m.filename.split("/")))]
        if there and not force:
            more = f" (and {len(there) - 1} more)" if len(there) > 1 else ""
            raise Refused(f"{os.path.join(dest, there[0])} already exists{more}; --force replaces it")
        for m in members:
            # extract keeps every member below dest (no absolute paths, no
            # ".."); reading checks each member's CRC.
            z.extract(m, dest)
    return len(files)


def cmd_pull(client, args):
    sim = client.get(args.id)
    if args.zip:
        target = args.dest or "."
        if os.path.isdir(target):
            target = os.path.join(target, f"{sim.name}.zip")
        if os.path.lexists(target) and not args.force:
            raise Refused(f"{target} already exists; --force replaces it")
        print(f"wrote {printable(client.archive(sim.id, target))}")
        return
    dest = args.dest or sim.name
    made = not os.path.exists(dest)
    os.makedirs(dest, exist_ok=True)
    try:
        # The ZIP is read back by offset, so it lands in a file first: inside
        # the destination, which is writable and on the disk that gets the copy.
        with tempfile.TemporaryDirectory(prefix=".tarnwell-pull-", dir=dest) as tmp:
            files = unpack(client.archive(sim.id, os.path.join(tmp, "run.zip")), dest, sim.name, args.force)
    except BaseException:
        if made and not os.listdir(dest):
            os.rmdir(dest)
        raise
    print(f"unpacked {files} file{'s' * (files != 1)} into {printable(dest)}")


def cmd_rename(client, args):
    sim_id = client.resolve(args.id)
    print(f"run {sim_id} renamed to {printable(client.rename(sim_id, args.name))}")


def cmd_rm(client, args):
    # Every run is found before any is deleted: one wrong name deletes nothing.
    sims = [client.get(client.resolve(ref)) for ref in args.ids]
    sims = list({s.id: s for s in sims}.values())
    if not args.yes:
        which = ", ".join(f"{s.id} ({printable(s.name)})" for s in sims)
        sys.stderr.write(f"delete run{'s' * (len(sims) > 1)} {which} with every file? [y/N] ")
        sys.stderr.flush()
        if sys.stdin.readline().strip().lower() not in ("y", "yes"):
            raise Refused("not deleted")
    failed = []
    for sim in sims:
        try:
            client.delete(sim.id)
            print(f"deleted run {sim.id} ({printable(sim.name)})", flush=True)
        except TarnwellError as e:
            failed.append(f"run {sim.id} ({printable(sim.name)}): {e}")
    if failed:
        raise Refused("not deleted: " + "; ".join(failed))


def cmd_rescan(client, args):
    if args.id is None:
        counts = client.rescan()
        print(f"{counts['simulations']} simulations, {counts['resources']} resources")
        return
    rows = [[e.name, e.kind, "-" if e.size is None else str(e.size), e.modified or "-",
             "yes" if e.registered else "no"] for e in client.rescan(args.id)]
    print_table(["NAME", "KIND", "SIZE", "MODIFIED", "REGISTERED"], rows, right=("SIZE",))


def cmd_log(client, args):
    sim_id = client.resolve(args.id)
    points = client.log_csv(sim_id, args.file, step=args.step)
    print(f"run {sim_id}: {points} points from {printable(args.file)}")


def cmd_tag(client, args):
    for tag in args.tags + args.remove:
        check_tag(tag)
    sim_id = client.resolve(args.id)
    current = set((records_or_none(client) or {}).get(sim_id, {}).get("tags", []))
    if args.tags or args.remove:
        current = client.set_tags(sim_id, sorted((current | set(args.tags)) - set(args.remove)))
    print(" ".join(printable(t) for t in sorted(current)))


def cmd_note(client, args):
    sim_id = client.resolve(args.id)
    if args.text is None:
        print(printable((records_or_none(client) or {}).get(sim_id, {}).get("note") or ""))
        return
    text = sys.stdin.read() if args.text == "-" else args.text
    client.set_note(sim_id, text)
    print(f"run {sim_id}: note of {len(text)} characters recorded")


def cmd_status(client, args):
    sim_id = client.resolve(args.id)
    if args.state is not None or args.message is not None:
        fields = {} if args.message is None else {"message": args.message}
        client.set_status(sim_id, args.state, **fields)
    status = (records_or_none(client) or {}).get(sim_id, {}).get("status") or {}
    if not status:
        print(f"run {sim_id}: no status recorded")
    for key, value in status.items():
        print(f"{key:<12} {printable(value)}")


def cmd_watch(client, args):
    only = client.resolve(args.id) if args.id is not None else None
    for event_id, event, data in client.events():
        if only is not None and (not isinstance(data, dict) or data.get("id") != only) and event != "reset":
            continue
        if isinstance(data, dict):
            rest = {k: v for k, v in data.items() if k not in ("id", "name")}
            shown = f"{data.get('id', '-')} {data.get('name', '-')}" + (f" {json.dumps(rest, ensure_ascii=False)}"
                                                                       if rest else "")
        else:
            shown = str(data)
        print(f"{event} {printable(shown)}", flush=True)


# -- the parser ---------------------------------------------------------------

def parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--url", default=argparse.SUPPRESS,
                        help=f"the server (default: $TARNWELL_URL, else {DEFAULT_URL})")
    common.add_argument("--connect-timeout", type=float, metavar="S", default=argparse.SUPPRESS,
                        help=f"seconds to open a connection (default {CONNECT_TIMEOUT:g})")
    common.add_argument("--read-timeout", type=float, metavar="S", default=argparse.SUPPRESS,
                        help=f"seconds the server may stay silent (default {READ_TIMEOUT:g})")
    top = argparse.ArgumentParser(prog="tarnwell", parents=[common],
                                  description="Push simulation runs to a Tarnwell catalogue and manage them. "
                                              "A RUN is an id or a name; digits alone are always an id.")
    top.add_argument("--version", action="version", version=f"tarnwell {__version__}")
    commands = top.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def command(name, handler, help_text):
        p = commands.add_parser(name, parents=[common], help=help_text, description=help_text)
        p.set_defaults(handler=handler)
        return p

    p = command("push", cmd_push, "create or find the run of CONFIG and upload DIR's whole tree")
    p.add_argument("config", metavar="CONFIG.json", help="sent exactly as it is on disk")
    p.add_argument("dir", metavar="DIR")
    p.add_argument("--search-time", type=time_arg, metavar="S", help="search time in seconds (with --total-time)")
    p.add_argument("--total-time", type=time_arg, metavar="T", help="total time in seconds (with --search-time)")
    p.add_argument("--name", help="the name of a new run")
    p.add_argument("--tag", action="append", default=[], metavar="TAG", help="add a tag (repeatable)")
    p.add_argument("--new", action="store_true", help="a new run even when the same configuration exists")
    p.add_argument("--skip-existing", action="store_true", help="leave files whose path and size already match")
    p = command("ls", cmd_ls, "list the runs")
    p.add_argument("--pattern", choices=PATTERNS, help="only runs whose configuration names this pattern")
    p.add_argument("--tag", action="append", default=[], metavar="TAG", help="only runs with this tag (repeatable)")
    p.add_argument("--status", choices=STATES, help="only runs in this state")
    p.add_argument("--json", action="store_true", help="as JSON")
    p = command("show", cmd_show, "show one run")
    p.add_argument("id", metavar="RUN")
    p.add_argument("--json", action="store_true", help="as JSON")
    p = command("pull", cmd_pull, "download a run's files, unpacked into the directory DEST (default: the run's name)")
    p.add_argument("id", metavar="RUN")
    p.add_argument("dest", metavar="DEST", nargs="?")
    p.add_argument("--zip", action="store_true", help="keep the ZIP (DEST a file, or a directory to put it in)")
    p.add_argument("--force", action="store_true", help="replace files that are already there")
    p = command("rename", cmd_rename, "rename a run and its directory")
    p.add_argument("id", metavar="RUN")
    p.add_argument("name", metavar="NAME")
    p = command("rm", cmd_rm, "delete runs with their directories")
    p.add_argument("ids", metavar="RUN", nargs="+")
    p.add_argument("--yes", action="store_true", help="don't ask")
    p = command("rescan", cmd_rescan, "register files written into a run's directory (or all directories)")
    p.add_argument("id", metavar="RUN", nargs="?")
    p = command("log", cmd_log, "store a CSV file's numeric columns as the run's metrics")
    p.add_argument("id", metavar="RUN")
    p.add_argument("file", metavar="FILE.csv")
    p.add_argument("--step", metavar="COLUMN", help="the column of steps (default: the row number from 0)")
    p = command("tag", cmd_tag, "add tags to a run (or remove some), and print its tags")
    p.add_argument("id", metavar="RUN")
    p.add_argument("tags", metavar="TAG", nargs="*")
    p.add_argument("--remove", action="append", default=[], metavar="TAG", help="remove this tag (repeatable)")
    p = command("note", cmd_note, "replace a run's note (TEXT, or - for standard input), or print it")
    p.add_argument("id", metavar="RUN")
    p.add_argument("text", metavar="TEXT", nargs="?")
    p = command("status", cmd_status, "set a run's state, or print its status")
    p.add_argument("id", metavar="RUN")
    p.add_argument("state", metavar="STATE", nargs="?", choices=STATES)
    p.add_argument("--message", help="why it failed")
    p = command("watch", cmd_watch, "print the catalogue's changes as they happen (only RUN's, if given)")
    p.add_argument("id", metavar="RUN", nargs="?")
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        client = Client(server_url(getattr(args, "url", None)),
                        connect_timeout=getattr(args, "connect_timeout", CONNECT_TIMEOUT),
                        read_timeout=getattr(args, "read_timeout", READ_TIMEOUT))
        args.handler(client, args)
        sys.stdout.flush()
    except UsageError as e:
        sys.stdout.flush()
        sys.stderr.write(f"tarnwell: {e}\n")
        return 2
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
