"""A multipart/form-data body of one file, produced piece by piece.

The file is never read whole: the body is the part's head, the file in
chunks, and the closing boundary, so its length is known up front whenever
the file's size is (RFC 7578).
"""

import mimetypes
import os
import re
import urllib.parse
import uuid

CHUNK = 256 * 1024


class SourceFileError(RuntimeError):
    """The file being uploaded could not be read to its announced end."""


def disposition(field, name):
    """The part's Content-Disposition value. The quoted filename carries the
    name as UTF-8 (as browsers send it) with '"' and '\\' escaped; a name that
    holds control characters or non-ASCII letters also goes as filename*
    (RFC 8187), which keeps every character and wins over the quoted form."""
    quoted = re.sub(r"[\x00-\x1f\x7f]", "_", name).replace("\\", "\\\\").replace('"', '\\"')
    value = f'form-data; name="{field}"; filename="{quoted}"'
    if re.search(r"[^\x20-\x7e]", name):
        value += "; filename*=UTF-8''" + urllib.parse.quote(name, safe="")
    return value


class FileBody:
    """The body for one file, sent under the form field "file".

    `size` is the number of file bytes to send (None when the file can't tell,
    a pipe for instance: then the body has no length and goes chunked).
    """

    def __init__(self, fileobj, name, size, field="file"):
        self.boundary = "tarnwell-" + uuid.uuid4().hex
        content_type = mimetypes.guess_type(name)[0] or "application/octet-stream"
        self.head = (f"--{self.boundary}\r\n"
                     f"Content-Disposition: {disposition(field, name)}\r\n"
                     f"Content-Type: {content_type}\r\n\r\n").encode("utf-8")
        self.tail = f"\r\n--{self.boundary}--\r\n".encode()
        self.fileobj = fileobj
        self.name = name
        self.size = size

    @property
    def content_type(self):
        return f"multipart/form-data; boundary={self.boundary}"

    @property
    def length(self):
        return None if self.size is None else len(self.head) + self.size + len(self.tail)

    def pieces(self, progress=None):
        """The body's bytes in order; progress(sent, size) after each file chunk."""
        yield self.head
        yield from file_pieces(self.fileobj, self.name, self.size, progress)
        yield self.tail


def file_pieces(fileobj, name, size, progress=None):
    """The file's bytes in chunks; progress(sent, size) after each.

    A file that can't be read, or ends before its announced size, raises
    SourceFileError rather than leave the server waiting for bytes that
    never come; one that has grown is sent as it was when the upload began."""
    sent = 0
    if progress:
        progress(0, size)
    while size is None or sent < size:
        want = CHUNK if size is None else min(CHUNK, size - sent)
        try:
            chunk = fileobj.read(want)
        except OSError as e:
            raise SourceFileError(f"{name}: {e}") from e
        if not chunk:
            if size is None:
                break
            raise SourceFileError(f"{name} shrank while it was being sent ({sent} of {size} bytes read)")
        sent += len(chunk)
        yield chunk
        if progress:
            progress(sent, size)


def remaining_size(fileobj):
    """Bytes from the current position to the end, or None for a stream."""
    try:
        if not fileobj.seekable():
            return None
        here = fileobj.tell()
        end = fileobj.seek(0, os.SEEK_END)
        fileobj.seek(here)
        return end - here
    except (AttributeError, OSError):
        return None
