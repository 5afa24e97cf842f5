"""Another local process without the control server's token: it keeps a number of connections
to a loopback port open and reopens each one the server closes.

  connection_flood.py <port> <connections> <seconds> [holding|pipelining]

Holding (the default): a third of the connections stay idle and the others send half a
request, and each goes when the server answers or closes it. Pipelining: every connection
writes whole requests without the token back to back, without waiting for the answers, which
it reads and drops; it goes only when the server closes it.

Prints "ready" once every connection was opened and as many were reopened again (and, when
pipelining, answers came back), then, when its standard input closes or its time is up,
"reopened <n>" and ends.
"""

import errno
import selectors
import socket
import sys
import time


def main():
    port, count, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    pipelining = sys.argv[4:] == ["pipelining"]
    request = (f"POST /control HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
               "Content-Type: application/json\r\nContent-Length: 40\r\n").encode()
    sent = [b"", request, request[:len(request) // 2]]
    # Refused for want of the token, and the connection stays open for the next one.
    whole = (f"POST /control HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
             "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}").encode()
    batch = whole * 8
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    opened = reopened = received = 0
    ready = False

    def open_one(index):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        code = sock.connect_ex(("127.0.0.1", port))
        if code not in (0, errno.EINPROGRESS):
            sock.close()
            return False
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE,
                          [index, batch if pipelining else sent[index % 3]])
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
        if not ready and opened >= count and reopened >= count and (received or not pipelining):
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
                # goes. Pipelining, answers are dropped and only the server's close counts.
                try:
                    answer = sock.recv(65536)
                    received += len(answer)
                    closed = not pipelining or not answer
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            if not closed and events & selectors.EVENT_WRITE:
                try:
                    state[1] = state[1][sock.send(state[1]):] if state[1] else b""
                    if pipelining and not state[1]:
                        state[1] = batch
                    elif not state[1]:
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
