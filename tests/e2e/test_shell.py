"""The server shell over real TCP: start-up, routing redirects, the request
log, and the answers the HTTP layer gives before any handler runs."""

import json
import socket
import time
import unittest

import harness
from harness import Connection, raw_exchange, request


class ShellTest(harness.ServerTestCase):

    def test_banner_is_the_only_output(self):
        self.assertEqual(self.server.stdout, b"Server listening on port 5173\n")

    def test_route_redirects(self):
        # (method, target, expected Location, body expected)
        cases = [
            ("GET", "/results", "/results/", True),
            ("GET", "/results?x=1", "/results/?x=1", True),
            ("POST", "/results", "/results/", False),
            ("HEAD", "/results", "/results/", False),
            ("GET", "/api//simulations", "/api/simulations", True),
            ("GET", "/results/a/../b", "/results/b", True),
            ("GET", "/results//", "/results/", True),
            ("GET", "/results/a%20b/./c", "/results/a%20b/c", True),
            ("GET", "/x/%2e%2e/y?q=<&>", "/y?q=<&>", True),
        ]
        for method, target, location, has_body in cases:
            with self.subTest(target=target, method=method):
                r = request(method, target)
                self.assertEqual(r.status, 301)
                self.assertEqual(r.header("Location"), location)
                if has_body:
                    href = location.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
                    self.assertEqual(r.body, f'<a href="{href}">Moved Permanently</a>.\n\n'.encode())
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                elif method == "POST":
                    self.assertEqual(r.body, b"")
                    self.assertIsNone(r.header("Content-Type"))
                else:
                    self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")

    def test_api_request_log(self):
        request("GET", "/api/other%20x?secret=1")
        request("GET", "/api")
        request("GET", "/api//simulations")
        request("DELETE", "/api/simulations/7")
        self.assertTrue(self.server.wait_log(r"DELETE /api/simulations/7"))
        lines = [l for l in self.server.log_messages() if l.startswith("[")]
        self.assertRegex(lines[-3], r"^\[127\.0\.0\.1:\d+\] GET /api/other x$")
        self.assertRegex(lines[-2], r"^\[127\.0\.0\.1:\d+\] GET /api//simulations$")
        self.assertRegex(lines[-1], r"^\[127\.0\.0\.1:\d+\] DELETE /api/simulations/7$")
        self.assertFalse(any(l.endswith(" /api") for l in lines))
        # The full line: local date and time, then the message.
        self.assertRegex(self.server.log(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[127\.0\.0\.1:\d+\] GET /api/other x$")

    def test_ipv6_peer_in_brackets(self):
        try:
            conn = Connection(host="::1", family=socket.AF_INET6)
        except OSError:
            self.skipTest("no IPv6 loopback")
        with conn:
            conn.request("GET", "/api/v6probe")
        self.assertTrue(self.server.wait_log(r"\[\[::1\]:\d+\] GET /api/v6probe"))

    def test_asterisk_targets(self):
        reply = raw_exchange(b"OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK\r\n"), reply)
        self.assertIn(b"Content-Length: 0\r\n", reply)
        with Connection() as conn:
            r = conn.request("GET", "*")
            self.assertEqual(r.status, 400)
            self.assertEqual(r.header("Connection"), "close")
            self.assertEqual(r.body, b"")
            self.assertTrue(conn.closed_by_peer())

    def test_rejections_before_any_handler(self):
        big = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 1_100_000 + b"\r\n\r\n"
        cases = [
            (big, b"431 Request Header Fields Too Large", b"431 Request Header Fields Too Large"),
            (b"POST /api/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
             b"501 Not Implemented", b"Unsupported transfer encoding"),
            (b"GARBAGE\r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
            (b"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
            (b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
            (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", b"400 Bad Request",
             b"400 Bad Request"),
            (b"GET / HTTP/1.1\r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
            (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
            # The request line ends without a version; the server must not wait for one.
            (b"GET / \r\n\r\n", b"400 Bad Request", b"400 Bad Request"),
        ]
        for data, status, body in cases:
            with self.subTest(data=data[:40]):
                reply = raw_exchange(data)
                self.assertTrue(reply.startswith(b"HTTP/1.1 " + status + b"\r\n"), reply[:200])
                self.assertIn(b"Connection: close\r\n", reply)
                self.assertTrue(reply.endswith(b"\r\n\r\n" + body), reply[-100:])
        # A header just under the limit is served.
        near = b"GET /api/near HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 1_040_000 + b"\r\nConnection: close\r\n\r\n"
        self.assertNotIn(b" 431 ", raw_exchange(near)[:20])

    def test_length_past_signed_64_bits_smuggles_nothing(self):
        made = request("POST", "/api/simulations/create", body=b'{"search":{"spiral":{}},"smuggle":1}')
        self.assertEqual(made.status, 200, made)
        sid = json.loads(made.body)["id"]
        for length in (b"9223372036854775808", b"18446744073709551615"):
            with self.subTest(length=length):
                # Read as a chunked body, "0" and a blank line would end it, and
                # the DELETE would be served as a request of its own.
                reply = raw_exchange(b"GET /results/ HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
                                     b"\r\n\r\n0\r\n\r\n" +
                                     harness.build_request("DELETE", f"/api/simulations/{sid}"))
                self.assertTrue(reply.startswith(b"HTTP/1.1 400 Bad Request\r\n"), reply[:200])
                self.assertIn(b"Connection: close\r\n", reply)
                self.assertEqual(reply.count(b"HTTP/1.1 "), 1, reply)
        self.assertEqual(request("GET", f"/api/simulations/{sid}").status, 200)

    def test_continue_expectation_of_http10_is_ignored(self):
        body = b'{"search":{"spiral":{}},"old":1}'
        with Connection() as conn:
            r = conn.request("POST", "/api/simulations/create", body=body,
                             headers={"Expect": "100-continue"}, version="HTTP/1.0")
        self.assertEqual(r.status, 200, r)
        self.assertEqual(sorted(json.loads(r.body)), ["id", "name"])

    def test_answer_does_not_wait_for_an_unread_body(self):
        with Connection(timeout=5) as conn:
            # The route table answers without reading the body; the client
            # waits for that answer before it sends the body.
            conn.send(b"POST /results HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")
            self.assertEqual(conn.read_response("POST").status, 301)
            conn.send(b"hello" + harness.build_request("GET", "/results"))
            self.assertEqual(conn.read_response().status, 301)

    def test_persistent_connections(self):
        with Connection() as conn:
            # Two requests written at once are answered in order.
            conn.send(harness.build_request("GET", "/results") + harness.build_request("GET", "/api//simulations"))
            first, second = conn.read_response(), conn.read_response()
            self.assertEqual(first.header("Location"), "/results/")
            self.assertEqual(second.header("Location"), "/api/simulations")
            self.assertIsNone(second.header("Connection"))
        # HTTP/1.0 closes unless asked to keep alive.
        with Connection() as conn:
            r = conn.request("GET", "/results", version="HTTP/1.0")
            self.assertEqual(r.status, 301)
            self.assertTrue(conn.closed_by_peer())
        with Connection() as conn:
            r = conn.request("GET", "/results", headers={"Connection": "keep-alive"}, version="HTTP/1.0")
            self.assertEqual(r.header("Connection"), "keep-alive")
            self.assertEqual(conn.request("GET", "/results", version="HTTP/1.0").status, 301)
        with Connection() as conn:
            r = conn.request("GET", "/results", headers={"Connection": "close"})
            self.assertEqual(r.header("Connection"), "close")
            self.assertTrue(conn.closed_by_peer())

    def test_request_bodies_are_consumed_before_the_next_request(self):
        with Connection() as conn:
            # A chunked body the handler never reads, then a second request.
            conn.send(b"POST /results HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      b"5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n" + harness.build_request("GET", "/results"))
            self.assertEqual(conn.read_response("POST").status, 301)
            self.assertEqual(conn.read_response().status, 301)
            conn.send(harness.build_request("POST", "/results", body=b"x" * 1000) +
                      harness.build_request("GET", "/results"))
            self.assertEqual(conn.read_response("POST").status, 301)
            self.assertEqual(conn.read_response().status, 301)

    def test_slow_header_does_not_block_others(self):
        with Connection() as slow:
            slow.send(b"GET /results HTTP/1.1\r\nHo")
            start = time.time()
            self.assertEqual(request("GET", "/results").status, 301)
            self.assertLess(time.time() - start, 5)
            slow.send(b"st: x\r\n\r\n")
            self.assertEqual(slow.read_response().status, 301)

    def test_semicolon_query_warning(self):
        request("GET", "/results?a=1;b=2")
        self.assertTrue(self.server.wait_log(r"semicolon"))


if __name__ == "__main__":
    harness.main()
