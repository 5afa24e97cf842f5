"""A CONNECT proxy on loopback that records every tunnel a client asks for.

A tunnel goes to the address the test maps its target to (`routes`, "host:port" to
(host, port)); an unmapped target is served only when it is a loopback address, so nothing
ever leaves the machine. Other requests get 405.

Run as a program it prints one JSON line {"port"} and serves until its standard input closes;
each tunnel asked for is printed as a JSON line {"connect": "<host:port>"}; a plain
GET /__log answers the JSON list of the targets asked for so far.
"""

import ipaddress
import json
import select
import socket
import socketserver
import sys
import threading
import time

IDLE_SECONDS = 60


def _is_loopback(host):
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return host == "localhost"


class ConnectProxy:
    def __init__(self, routes=None, on_connect=None):
        self.routes = dict(routes or {})
        self.connects = []
        self.headers = []
        self.cond = threading.Condition()
        self.on_connect = on_connect
        proxy = self

        class Handler(socketserver.StreamRequestHandler):
            # Unbuffered: the head is read byte by byte, so no tunnel byte is left in a buffer.
            rbufsize = 0

            def handle(self):
                self.connection.settimeout(IDLE_SECONDS)
                request_line = self.rfile.readline(8192).decode("latin-1").strip()
                headers = []
                while True:
                    line = self.rfile.readline(8192)
                    if line in (b"\r\n", b"\n", b""):
                        break
                    name, _, value = line.decode("latin-1").partition(":")
                    headers.append((name.strip(), value.strip()))
                parts = request_line.split()
                if len(parts) == 3 and parts[0] == "GET" and parts[1] == "/__log":
                    with proxy.cond:
                        body = json.dumps(proxy.connects).encode()
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
                                     + body)
                    return
                if len(parts) != 3 or parts[0] != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                                     b"Connection: close\r\n\r\n")
                    return
                target = parts[1]
                with proxy.cond:
                    proxy.connects.append(target)
                    proxy.headers.append(headers)
                    proxy.cond.notify_all()
                if proxy.on_connect:
                    proxy.on_connect(target)
                upstream = proxy.routes.get(target)
                if upstream is None:
                    host, _, port = target.rpartition(":")
                    if _is_loopback(host) and port.isdigit():
                        upstream = (host.strip("[]"), int(port))
                if upstream is None:
                    self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                    return
                try:
                    far = socket.create_connection(upstream, timeout=10)
                except OSError:
                    self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                with far:
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.wfile.flush()
                    self._relay(self.connection, far)

            def _relay(self, near, far):
                sockets = [near, far]
                while True:
                    ready, _, _ = select.select(sockets, [], [], IDLE_SECONDS)
                    if not ready:
                        return
                    for source in ready:
                        try:
                            data = source.recv(262144)
                        except OSError:
                            return
                        if not data:
                            return
                        (far if source is near else near).sendall(data)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def targets(self):
        with self.cond:
            return list(self.connects)

    def wait_for(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.connects) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{count} tunnels did not come within {timeout}s; "
                                         f"have {self.connects}")
                self.cond.wait(left)
            return list(self.connects)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--route", action="append", default=[],
                        help="target=host:port, a tunnel target and where it really goes")
    args = parser.parse_args()
    routes = {}
    for route in args.route:
        target, _, upstream = route.partition("=")
        host, _, port = upstream.rpartition(":")
        routes[target] = (host, int(port))
    lock = threading.Lock()

    def report(target):
        with lock:
            print(json.dumps({"connect": target}), flush=True)

    proxy = ConnectProxy(routes, on_connect=report)
    print(json.dumps({"port": proxy.port}), flush=True)
    sys.stdin.read()
    proxy.close()


if __name__ == "__main__":
    main()
