"""A burst of changes for the events benchmark: COUNT timing updates of
simulation ID, spread over CONNECTIONS kept-alive connections. Prints the
wall-clock time (seconds since 1970) of its start and of the last answer.

usage: events_burst.py PORT ID COUNT CONNECTIONS"""

import socket
import sys
import threading
import time


def worker(port, sim_id, count, failures):
    sock = socket.create_connection(("127.0.0.1", port))
    body = b'{"search_time": 1.5, "total_time": 3}'
    req = (f"PUT /api/simulations/{sim_id}/time HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    buf = b""
    for _ in range(count):
        sock.sendall(req)
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
        while len(buf) < length:
            buf += sock.recv(65536)
        if not head.startswith(b"HTTP/1.1 200"):
            failures.append(head)
        buf = buf[length:]
    sock.close()


def main():
    port, sim_id, count, connections = map(int, sys.argv[1:5])
    failures = []
    per = [count // connections + (1 if i < count % connections else 0) for i in range(connections)]
    threads = [threading.Thread(target=worker, args=(port, sim_id, n, failures)) for n in per]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    end = time.time()
    if failures:
        sys.exit(f"events_burst: {len(failures)} failed: {failures[0]!r}")
    print(f"{start:.6f} {end:.6f}")


if __name__ == "__main__":
    main()
