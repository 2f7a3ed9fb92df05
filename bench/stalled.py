#!/usr/bin/env python3
"""Stalled clients of one kind: COUNT clients that each stall the server in
the same way, the server's threads and resident memory before, while they
stall, and 30 s after they have left.

Kinds: head (about 1 MB of a request head, then nothing), body (5 of a
body's 100 bytes), close (a "Connection: close" request whose client reads
the answer and never closes its end), list (GET /api/simulations of eight
4 MiB configurations, never read), archive (GET /api/catalogue/1/archive,
never read), upload (a form upload of 1 MiB to simulation 1, its head and
the first KiB of the file sent once its handler has asked for the body).

usage: stalled.py SERVER_PID PORT KIND COUNT
prints: "THREADS_BEFORE THREADS_DURING RSS_BEFORE_KIB RSS_DURING_KIB RSS_AFTER_KIB"
"""
import http.client
import json
import resource
import socket
import sys
import time

MiB = 1 << 20
ASKS = {
    "head": b"GET /api/simulations HTTP/1.1\r\nHost: bench\r\nX-Fill: " + b"a" * 1_000_000,
    "body": b"POST /api/simulations/create HTTP/1.1\r\nHost: bench\r\nContent-Length: 100\r\n\r\n{\"sea",
    "close": b"GET /api/simulations HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n",
    "list": b"GET /api/simulations HTTP/1.1\r\nHost: bench\r\n\r\n",
    "archive": b"GET /api/catalogue/1/archive HTTP/1.1\r\nHost: bench\r\n\r\n",
}


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field}")


def fill_catalogue(port):
    for i in range(8):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        config = json.dumps({"search": {"spiral": {}}, "fill": chr(97 + i) * (4 * MiB)})
        conn.request("POST", "/api/simulations/create", body=config)
        if conn.getresponse().status != 200:
            raise RuntimeError("creation failed")
        conn.close()


UPLOAD_PART = (b"--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"stalled.bin\"\r\n\r\n"
               + b"u" * 1024)
UPLOAD_HEAD = (b"POST /api/simulations/1/upload HTTP/1.1\r\nHost: bench\r\n"
               b"Content-Type: multipart/form-data; boundary=bench\r\nExpect: 100-continue\r\n"
               b"Content-Length: %d\r\n\r\n" % (len(UPLOAD_PART) - 1024 + MiB + len(b"\r\n--bench--\r\n")))


def stall(port, kind):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    try:
        if kind == "upload":
            s.sendall(UPLOAD_HEAD)
            s.recv(25)  # "100 Continue": the handler has begun; the next client comes after it
            s.sendall(UPLOAD_PART)
            return s
        s.sendall(ASKS[kind])
        if kind in ("close", "list", "archive"):
            s.recv(16)  # the answer has begun: the next client comes after this one's work
    except OSError:
        pass  # closed by the server (past the budget of unfinished heads)
    return s


def main():
    pid, port, kind, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if kind == "list":
        fill_catalogue(port)
    http.client.HTTPConnection("127.0.0.1", port).request("GET", "/api/simulations")
    time.sleep(1)
    threads_before, rss_before = status(pid, "Threads"), status(pid, "VmRSS")
    clients = [stall(port, kind) for _ in range(count)]
    # Connections closed to keep within a budget are gone within a second or two.
    time.sleep(5)
    threads_during, rss_during = status(pid, "Threads"), status(pid, "VmRSS")
    for s in clients:
        s.close()
    time.sleep(30)
    print(threads_before, threads_during, rss_before, rss_during, status(pid, "VmRSS"))


if __name__ == "__main__":
    main()
