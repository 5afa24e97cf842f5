"""Another local process without the control server's token: it keeps a number of connections
to a loopback port open and reopens each one the server closes.

  connection_flood.py <port> <connections> <seconds> [holding|pipelining|fields|idle|body]

Holding (the default): a third of the connections stay idle and the others send half a
request, and each goes when the server answers or closes it. Pipelining: every connection
writes whole requests without the token back to back, without waiting for the answers, which
it reads and drops; it goes only when the server closes it. Fields: the same with requests of
12 500 tiny header fields (62.5 KiB of header). Idle: every connection sends nothing. Body:
every connection sends a header without the token that declares 4 MiB of body, then all of the
body but its last byte. In every style but holding a connection goes only when the server
closes it, and is opened again at once.

Prints "ready" once every connection was opened and as many were reopened again (in the body
style: or sent their whole header and body; in the pipelining style, once answers came back
too), then, when its standard input closes or its time is up,
"reopened <n>" and ends. It also runs given as the text of `python3 -c`, for a user who cannot
read this file.
"""

import errno
import selectors
import socket
import sys
import time

BODY = 4 << 20


def main():
    port, count, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    style = sys.argv[4] if len(sys.argv) > 4 else "holding"
    host = f"Host: 127.0.0.1:{port}\r\n"
    request = (f"POST /control HTTP/1.1\r\n{host}"
               "Content-Type: application/json\r\nContent-Length: 40\r\n").encode()
    # Refused for want of the token.
    whole = (f"POST /control HTTP/1.1\r\n{host}"
             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}").encode()
    many_fields = (f"POST /control HTTP/1.1\r\n{host}" + "a:b\r\n" * 12500 +
                   "Content-Length: 2\r\n\r\n{}").encode()
    big_body = (f"POST /control HTTP/1.1\r\n{host}Content-Type: application/json\r\n"
                f"Content-Length: {BODY}\r\n\r\n").encode() + b" " * (BODY - 1)
    holding = style == "holding"
    # What a connection sends from its start; an endless style starts again when done.
    first = {
        "pipelining": whole * 8,
        "fields": many_fields * 2,
        "idle": b"",
        "body": big_body,
    }
    endless = style in ("pipelining", "fields")
    held = [b"", request, request[:len(request) // 2]]
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    opened = reopened = received = delivered = 0
    ready = False

    def open_one(index):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        data = held[index % 3] if holding else first[style]
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE,
                          [index, memoryview(data)])
        return True

    def close_one(sock):
        selector.unregister(sock)
        sock.close()

    missing = list(range(count))
    end = time.monotonic() + limit
    while time.monotonic() < end:
        failed = []
        for index in missing:
            if not open_one(index):
                failed.append(index)
            elif opened < count:
                opened += 1
            else:
                reopened += 1
        missing = failed
        # A body is ready once it is delivered whole, or its connection closed and reopened.
        going = (delivered + reopened if style == "body" else reopened) >= count
        if not ready and opened >= count and going and (received or style != "pipelining"):
            ready = True
            print("ready", flush=True)
        for key, events in selector.select(0.05):
            if key.data is None:
                if not sys.stdin.buffer.read1(4096):
                    end = 0
                continue
            sock, state = key.fileobj, key.data
            closed = False
            if events & selectors.EVENT_READ:
                # Holding, the server closed it or answered it with an error: either way it
                # goes. Otherwise answers are dropped and only the server's close counts.
                try:
                    answer = sock.recv(65536)
                    received += len(answer)
                    closed = holding or not answer
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if not closed and events & selectors.EVENT_WRITE:
                try:
                    if len(state[1]):
                        state[1] = state[1][sock.send(state[1]):]
                    if not len(state[1]):
                        if endless:
                            state[1] = memoryview(first[style])
                        else:
                            delivered += 1
                            selector.modify(sock, selectors.EVENT_READ, state)
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if closed:
                close_one(sock)
                missing.append(state[0])
    for key in list(selector.get_map().values()):
        if key.data is not None:
            key.fileobj.close()
    print(f"reopened {reopened}", flush=True)


if __name__ == "__main__":
    main()
