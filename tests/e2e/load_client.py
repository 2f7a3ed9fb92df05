"""Many client connections at once, on one asyncio loop, over loopback only.

Every connection targets 127.0.0.1:5173. Connections are closed with an
abortive close (SO_LINGER 0) so that thousands of them leave no TIME_WAIT
entries behind to exhaust the local port range on repeated runs.
"""

import asyncio
import socket
import struct

import harness

HOST = "127.0.0.1"


class Answer:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value
        self.body = body

    def __repr__(self):
        return f"<Answer {self.status} {self.headers} {self.body[:120]!r}>"


class Client:
    """One persistent connection: requests go out and answers come back in order."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, rcvbuf=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        sock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(sock, (HOST, harness.PORT))
        except BaseException:
            sock.close()
            raise
        reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
        return cls(reader, writer)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def read_answer(self, method="GET"):
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head[:-4].split(b"\r\n")
        status = int(lines[0].split(b" ", 2)[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            headers[name.strip().lower()] = value.strip()
        if method == "HEAD" or status in (204, 304) or status < 200:
            return Answer(status, headers, b"")
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int((await self.reader.readuntil(b"\r\n")).split(b";")[0].strip(), 16)
                if size == 0:
                    await self.reader.readuntil(b"\r\n")
                    return Answer(status, headers, body)
                body += await self.reader.readexactly(size)
                await self.reader.readexactly(2)
        if "content-length" in headers:
            return Answer(status, headers, await self.reader.readexactly(int(headers["content-length"])))
        return Answer(status, headers, await self.reader.read())

    async def request(self, method, path, body=None, headers=None):
        await self.send(harness.build_request(method, path, body, headers))
        return await self.read_answer(method)

    def abort(self):
        sock = self.writer.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.writer.close()


async def open_many(count, batch=500):
    """Opens `count` connections, at most `batch` connects in flight at once."""
    clients = []
    try:
        for start in range(0, count, batch):
            n = min(batch, count - start)
            clients += await asyncio.gather(*(Client.open() for _ in range(n)))
    except BaseException:
        abort_all(clients)
        raise
    return clients


def abort_all(clients):
    for c in clients:
        c.abort()


def run(coro, timeout):
    """Runs one load scenario on a fresh loop; it never outlives `timeout`."""
    return asyncio.run(asyncio.wait_for(coro, timeout))
