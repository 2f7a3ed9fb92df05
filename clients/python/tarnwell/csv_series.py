"""A CSV (or TSV) result file as metric series: one series per numeric
column, over the steps of one integer column (or the row number)."""

import csv
import math

DELIMITERS = ",;\t"


def _number(cell):
    try:
        value = float(cell)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def _delimiter(first_line):
    counts = {d: first_line.count(d) for d in DELIMITERS}
    best = max(counts, key=counts.get)
    return best if counts[best] else ","


def read_series(path, step=None):
    """{column: ([steps], [values])} of the file at `path`. The first row
    names the columns; `step` names the column of steps (whole numbers, not
    negative), else steps count rows from 0. Empty and non-numeric cells are
    gaps; a column without any number is left out."""
    with open(path, newline="", encoding="utf-8-sig") as f:
        lines = (line for line in f if line.strip() and not line.startswith("#"))
        first = next(lines, None)
        if first is None:
            raise ValueError(f"{path}: no header row")
        rows = csv.reader(_chain(first, lines), delimiter=_delimiter(first))
        header = [h.strip() for h in next(rows)]
        if step is not None and step not in header:
            raise ValueError(f"{path}: no column named {step!r} (columns: {', '.join(header)})")
        step_at = header.index(step) if step is not None else None
        series = {name: ([], []) for i, name in enumerate(header) if i != step_at and name}
        for number, row in enumerate(rows):
            at = number if step_at is None else _step(row, step_at, path, number + 1)
            for name, cell in zip(header, row):
                value = _number(cell) if name in series else None
                if value is not None:
                    series[name][0].append(at)
                    series[name][1].append(value)
    return {name: columns for name, columns in series.items() if columns[0]}


def _chain(first, rest):
    yield first
    yield from rest


def _step(row, at, path, line):
    cell = row[at].strip() if at < len(row) else ""
    value = _number(cell)
    if value is None or value < 0 or value != int(value):
        raise ValueError(f"{path}, data row {line}: the step {cell!r} is not a whole number >= 0")
    return int(value)
