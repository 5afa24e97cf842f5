"""A stand-in website over TLS on loopback, for tests of the shell's HTTP clients.

Tests add their own answers per path (`route`, `answer`, `queue`); every request is recorded
(method, target, headers, body, the TLS server name the client asked for). Built-in paths,
used when no route of the test matches:

  /echo                 200, JSON of the request: method, target, headers, body (base64), sni,
                        and the request line and header lines as they came
  /status/<code>        that status; ?reason=<text> sets the reason phrase
  /redirect?to=<url>    302 (or ?code=<3xx>) to the address
  /bytes/<n>            n bytes of a fixed pattern (byte i is i % 251); ?chunked=1 sends them
                        chunked, without a Content-Length
  /headers?a=1&a=2&b=3  200 with those answer headers, repeats kept
  /slow/<ms>            200 after waiting (at most 30 s)
  /short/<declared>/<n> declares a Content-Length, sends n bytes and closes
  /garbage              a line that is not HTTP, then closes
  /hangup               closes without answering
  /__log                200, JSON list of the requests recorded before this one

Run as a program (for tests in other languages) it makes its own certificate authority,
prints one JSON line {"port", "ca_file", "ca_dir"} and serves until its standard input closes.
"""

import base64
import http.server
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_ca import TestCA  # noqa: E402

HANGUP = object()
PATTERN = bytes(range(251))


class Answer:
    def __init__(self, status=200, body=b"", headers=(), reason=None, chunked=False):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = list(headers)
        self.reason = reason
        self.chunked = chunked


def json_answer(value, status=200, headers=()):
    return Answer(status, json.dumps(value).encode(),
                  [("Content-Type", "application/json"), *headers])


class Recorded:
    def __init__(self, method, target, headers, body, sni, client, request_line="",
                 raw_headers=()):
        # As they came on the wire: the request line and each header line, without CRLF.
        self.request_line = request_line
        self.raw_headers = list(raw_headers)
        self.method = method
        self.target = target
        self.path, _, self.query_text = target.partition("?")
        self.query = urllib.parse.parse_qs(self.query_text, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.sni = sni
        self.client = client

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    def as_dict(self):
        return {"method": self.method, "target": self.target,
                "headers": [list(h) for h in self.headers],
                "body": base64.b64encode(self.body).decode(), "sni": self.sni,
                "request_line": self.request_line, "raw_headers": self.raw_headers}


def pattern_bytes(n):
    return (PATTERN * (n // len(PATTERN) + 1))[:n]


class _TLSServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        request.settimeout(60)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class StandinSite:
    """A site that made its own certificate authority removes it, private key and all, when it
    closes; one given an authority leaves it to whoever made it."""

    def __init__(self, ca=None, names=("localhost", "127.0.0.1")):
        self._own_ca = ca is None
        self.ca = ca or TestCA()
        try:
            cert, key = self.ca.issue(list(names))
        except BaseException:
            if self._own_ca:
                self.ca.close()
            raise
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        def remember_name(tls_socket, server_name, _context):
            tls_socket.ov_sni = server_name

        context.sni_callback = remember_name
        self.routes = {}
        self.requests = []
        self.cond = threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def parse_request(self):
                # The header lines are kept as they came, before they are parsed.
                lines = []
                rfile = self.rfile

                class Keeping:
                    def readline(self, *limit):
                        line = rfile.readline(*limit)
                        lines.append(line)
                        return line

                self.rfile = Keeping()
                try:
                    return super().parse_request()
                finally:
                    self.rfile = rfile
                    self.raw_headers = [line.decode("latin-1").rstrip("\r\n")
                                        for line in lines if line not in (b"\r\n", b"\n")]

            def _read_body(self):
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    chunks = []
                    while True:
                        size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            return b"".join(chunks)
                        chunks.append(self.rfile.read(size))
                        self.rfile.readline()
                length = int(self.headers.get("Content-Length", "0") or "0")
                return self.rfile.read(length) if length else b""

            def _serve(self):
                body = self._read_body()
                record = Recorded(self.command, self.path, list(self.headers.items()), body,
                                  getattr(self.connection, "ov_sni", None),
                                  self.client_address,
                                  self.raw_requestline.decode("latin-1").rstrip("\r\n"),
                                  self.raw_headers)
                answer = site._answer(record)
                if answer is HANGUP:
                    self.close_connection = True
                    return
                self._send(answer)

            def _send(self, answer):
                if isinstance(answer, _Raw):
                    self.wfile.write(answer.data)
                    self.close_connection = True
                    return
                self.send_response(answer.status, answer.reason)
                names = {name.lower() for name, _ in answer.headers}
                for name, value in answer.headers:
                    self.send_header(name, value)
                if answer.chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                elif "content-length" not in names:
                    self.send_header("Content-Length", str(len(answer.body)))
                self.end_headers()
                if self.command == "HEAD":
                    return
                if answer.chunked:
                    view = memoryview(answer.body)
                    for start in range(0, len(view), 65536):
                        part = view[start:start + 65536]
                        self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                    self.wfile.write(b"0\r\n\r\n")
                else:
                    self.wfile.write(answer.body)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve

        self._handler = Handler
        self.server = _TLSServer(("127.0.0.1", 0), Handler, context)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"https://localhost:{self.port}"

    # ---- what the test sets up ----------------------------------------------------------

    def route(self, path, handler, method=None):
        """handler(record) gives an Answer, a (status, headers, body) tuple or HANGUP."""
        with self.cond:
            self.routes[(method, path)] = handler

    def answer(self, path, status=200, body=b"", headers=(), method=None):
        self.route(path, lambda _record: Answer(status, body, headers), method)

    def queue(self, path, answers, method=None):
        """Answers in turn; the last one repeats once the others are used."""
        pending = list(answers)

        def next_answer(_record):
            with self.cond:
                return pending.pop(0) if len(pending) > 1 else pending[0]

        self.route(path, next_answer, method)

    def clear(self):
        with self.cond:
            self.routes.clear()
            self.requests.clear()

    # ---- what the test reads ---------------------------------------------------------------

    def recorded(self, path=None):
        with self.cond:
            return [r for r in self.requests if path is None or r.path == path]

    def wait_for(self, predicate, timeout=30, what="the requests"):
        """Waits until predicate(list of records) is true and returns the records."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.requests):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{what} did not come within {timeout}s; have "
                                         f"{[(r.method, r.target) for r in self.requests]}")
                self.cond.wait(left)
            return list(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        if self._own_ca:
            self.ca.close()

    # ---- answering ------------------------------------------------------------------------

    def _answer(self, record):
        with self.cond:
            earlier = list(self.requests)
            if record.path != "/__log":
                self.requests.append(record)
                self.cond.notify_all()
            handler = self.routes.get((record.method, record.path)) or \
                self.routes.get((None, record.path))
        if handler:
            result = handler(record)
            if isinstance(result, tuple):
                result = Answer(*result)
            return result
        return self._builtin(record, earlier)

    def _builtin(self, record, earlier):
        parts = record.path.strip("/").split("/")
        query = {key: values[-1] for key, values in record.query.items()}
        head = parts[0]
        if head == "echo":
            return json_answer(record.as_dict())
        if head == "status" and len(parts) == 2 and parts[1].isdigit():
            return Answer(int(parts[1]), f"status {parts[1]}", reason=query.get("reason"))
        if head == "redirect":
            return Answer(int(query.get("code", "302")), b"", [("Location", query.get("to", "/"))])
        if head == "bytes" and len(parts) == 2 and parts[1].isdigit():
            return Answer(200, pattern_bytes(int(parts[1])),
                          [("Content-Type", "application/octet-stream")],
                          chunked=query.get("chunked") == "1")
        if head == "headers":
            pairs = urllib.parse.parse_qsl(record.query_text, keep_blank_values=True)
            return Answer(200, b"headers", pairs)
        if head == "slow" and len(parts) == 2 and parts[1].isdigit():
            time.sleep(min(int(parts[1]), 30000) / 1000)
            return Answer(200, b"slow")
        if head == "short" and len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
            return Answer(200, pattern_bytes(int(parts[2])),
                          [("Content-Length", parts[1]), ("Connection", "close")])
        if head == "garbage":
            return _Raw(b"this is not an HTTP answer\r\n\r\n")
        if head == "hangup":
            return HANGUP
        if head == "__log":
            return json_answer([r.as_dict() for r in earlier])
        return Answer(404, b"no such path")


class _Raw(Answer):
    """Bytes written as they are, then the connection closes."""

    def __init__(self, data):
        super().__init__()
        self.data = data


def serve_as_helper(make_site, add_arguments=lambda parser: None):
    """Runs a stand-in site for a test process: prints its port and certificate authority as a
    line of JSON, and serves until standard input closes."""
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--names", default="localhost,127.0.0.1")
    add_arguments(parser)
    args = parser.parse_args()
    site = make_site(args, args.names.split(","))
    try:
        print(json.dumps({"port": site.port, "ca_file": site.ca.cert_file,
                          "ca_dir": site.ca.hashed_dir()}), flush=True)
        sys.stdin.read()
    finally:
        site.close()


def main():
    serve_as_helper(lambda args, names: StandinSite(names=names))


if __name__ == "__main__":
    main()
