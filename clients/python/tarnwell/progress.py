"""The command line's progress bar, drawn on a terminal only."""

import shutil
import time


def human_size(n):
    """1536 -> "1.5 KiB"; plain bytes below 1 KiB."""
    if n < 1024:
        return f"{n} B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        n /= 1024
        if n < 1024 or unit == "TiB":
            return f"{n:.1f} {unit}"


class ProgressBar:
    """progress(sent, total) for one file: redraws one line on `stream` at
    most ten times a second, and clears it when done."""

    def __init__(self, label, stream):
        self.label = label
        self.stream = stream
        self.last = 0.0

    def __call__(self, sent, total):
        now = time.monotonic()
        if now - self.last < 0.1 and sent != total:
            return
        self.last = now
        width = shutil.get_terminal_size((80, 24)).columns
        if total:
            figures = f" {100 * sent // total:3d}%  {human_size(sent)} / {human_size(total)}"
        else:
            figures = f"  {human_size(sent)}"
        bar_width = max(10, width // 3)
        done = bar_width * sent // total if total else 0
        bar = f" [{'#' * done}{'.' * (bar_width - done)}]" if total else ""
        label = self.label[:max(1, width - len(bar) - len(figures) - 2)]
        self.stream.write(f"\r{label}{bar}{figures}\x1b[K")
        self.stream.flush()

    def clear(self):
        self.stream.write("\r\x1b[K")
        self.stream.flush()
