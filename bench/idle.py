#!/usr/bin/env python3
"""Idle kept-alive connections: opens COUNT connections to the server, one
request on each (so each is a kept-alive connection between requests), lets
them sit, and reports the server's resident memory before and after, and the
time a fresh connection then takes for one answer.

With "partial" as a fifth argument each connection then sends the first
bytes of a second request head and sits in the middle of it.

usage: idle.py SERVER_PID PORT PATH COUNT [partial]
prints: "held RSS_BEFORE_KIB RSS_AFTER_KIB FRESH_MS" (held = connections
answered and still open), or "skipped: REASON" when the descriptor limit
can't be raised far enough.
"""
import resource
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def read_answer(sock):
    """Reads one answer with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return int(head.split(b" ")[1])


def request(port, path, source):
    sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    if read_answer(sock) != 200:
        raise RuntimeError(f"{path} not answered 200")
    return sock


def main():
    pid, port, path, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    partial = sys.argv[5:] == ["partial"]
    head = f"GET {path} HTTP/1.1\r\nHost: bench\r\n"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = count + 100
    if hard < need:
        print(f"skipped: descriptor limit {hard} < {need}")
        return
    resource.setrlimit(resource.RLIMIT_NOFILE, (need, hard))
    before = rss_kib(pid)
    held = []
    # One loopback source address per 20,000 connections: each holds fewer
    # ephemeral ports than that.
    for i in range(count):
        held.append(request(port, path, f"127.0.0.{1 + i // 20000}"))
        if partial:
            held[-1].sendall(head.encode())
    time.sleep(1)
    after = rss_kib(pid)
    fresh = []
    for _ in range(5):
        start = time.monotonic()
        request(port, path, "127.0.0.1").close()
        fresh.append((time.monotonic() - start) * 1000)
    # Some of the long-idle ones are still served.
    for sock in held[:: max(1, count // 20)]:
        sock.sendall(b"\r\n" if partial else (head + "\r\n").encode())
        if read_answer(sock) != 200:
            raise RuntimeError("an idle connection was not served again")
    print(len(held), before, after, f"{max(fresh):.2f}")


if __name__ == "__main__":
    main()
