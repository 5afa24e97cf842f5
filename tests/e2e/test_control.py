"""The local control server in the real program: the suite example's hub answers MCP clients
(the official TypeScript SDK) and plain scripts on loopback, and the relay runs through the real
bridge and page-side invocation."""

import http.client
import contextlib
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time
import unittest

from harness import BoardTestCase, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(HERE, "..", "..", "examples", "suite", "app")
MCP_CLIENT = os.path.join(HERE, "mcp", "client.mjs")
NODE = shutil.which("node")
FLOOD = os.path.join(HERE, "..", "support", "connection_flood.py")
# Another user's processes: started by root, which gives up its rights for them.
AS_ANOTHER_USER = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
ANOTHER_USER = os.geteuid() == 0 and shutil.which("setpriv") is not None
NEEDS_ANOTHER_USER = ("another user's processes are started with setpriv, which needs the tests "
                      "to run as root")


def post(port, path, message, token, headers=None, timeout=60):
    """One request to the control server; returns (status, headers, parsed body or None)."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        sent = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        sent.update(headers or {})
        connection.request("POST", path, json.dumps(message), sent)
        response = connection.getresponse()
        body = response.read()
        return response.status, dict(response.getheaders()), json.loads(body) if body else None
    finally:
        connection.close()


def memory_of(pid, field):
    """A field of /proc/<pid>/status in bytes (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} for {pid}")


@contextlib.contextmanager
def another_users_flood(port, style, connections, processes=2, seconds=120):
    """Processes of another user, each keeping `connections` connections of the flooding
    stand-in's `style` to the port; yields once each of them is ready."""
    with open(FLOOD) as f:
        source = f.read()
    floods = [subprocess.Popen([*AS_ANOTHER_USER, sys.executable, "-c", source, str(port),
                                str(connections), str(seconds), style],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for _ in range(processes)]
    try:
        for flood in floods:
            ready, _, _ = select.select([flood.stdout], [], [], 60)
            assert ready, f"the {style} flood did not get going"
            assert flood.stdout.readline().strip() == "ready", f"the {style} flood failed"
        yield
    finally:
        for flood in floods:
            flood.stdin.close()
        for flood in floods:
            reopened = flood.stdout.read().strip()
            flood.stdout.close()
            flood.wait(30)
            print(f"{style} flood: {reopened}", file=sys.stderr)


def a_persons_tool(port, token, requests=40, interval=0.25, deadline=3.0):
    """The person's tool: `requests` pings, each on a fresh connection, `interval` apart, every
    fourth waiting 50 ms between connecting and sending as a slow script does. Each must be
    answered within `deadline` seconds; returns the times they took."""
    times = []
    for i in range(requests):
        began = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=deadline)
        try:
            connection.connect()
            if i % 4 == 3:
                time.sleep(0.05)
            connection.request("POST", "/control", json.dumps(
                {"jsonrpc": "2.0", "id": i, "method": "ping"}),
                {"Authorization": f"Bearer {token}", "Content-Type": "application/json",
                 "X-Orvane-Session": "tool"})
            response = connection.getresponse()
            body = json.loads(response.read())
        except OSError as e:
            raise AssertionError(f"request {i} of the tool failed after "
                                 f"{time.monotonic() - began:.3f} s: {e!r}")
        finally:
            connection.close()
        took = time.monotonic() - began
        assert (response.status, body["id"]) == (200, i), (response.status, body)
        assert took <= deadline, f"request {i} of the tool took {took:.3f} s"
        times.append(took)
        time.sleep(max(0.0, interval - took))
    times.sort()
    print(f"the tool: median {times[len(times) // 2] * 1000:.1f} ms, slowest "
          f"{times[-1] * 1000:.1f} ms", file=sys.stderr)
    return times


class ControlServerTest(BoardTestCase):
    def example_hub(self):
        """The suite example, with the test's command board added to its hub page."""
        box = self.sandbox(os.path.abspath(EXAMPLE), {"app": "veltrim", "suite": True,
                                                      "name": "Tessaly Suite"})
        self.add_board(box, "index.html")
        shell = self.start(box)
        shell.wait_window("Tessaly Suite")
        return shell

    def start_from_the_hub_page(self):
        """Presses the hub's Start button and returns the server it then shows."""
        return self.run_in("main", """
            document.getElementById('control-start').click();
            for (let i = 0; i < 200; i++) {
              const server = await api.control.server();
              const shown = document.getElementById('control-info').textContent;
              if (server.running && shown.includes(server.token)) return server;
              await new Promise((done) => setTimeout(done, 50));
            }
            throw new Error('the control server did not start');
        """)

    @unittest.skipUnless(NODE and os.path.isdir(os.path.join(HERE, "mcp", "node_modules")),
                         "the MCP SDK is installed by scripts/test.sh (npm ci)")
    def test_mcp_sdk_client_lists_calls_and_ends_its_session(self):
        shell = self.example_hub()
        server = self.start_from_the_hub_page()
        self.assertTrue(server["url"].startswith("http://127.0.0.1:"))
        self.assertEqual(len(server["token"]), 43)

        result = subprocess.run([NODE, MCP_CLIENT, server["url"], server["token"]],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        seen = json.loads(result.stdout)

        self.assertRegex(seen["session"], r"^[0-9a-f]{32}$")
        self.assertEqual(seen["server"]["name"], "tessaly-suite-hub")
        self.assertEqual(seen["tools"], ["list_windows", "open_app", "focus_window"])
        self.assertEqual([w["id"] for w in seen["before"]], ["main"])
        opened = seen["opened"]["id"]
        self.assertRegex(opened, r"^app-draw-\d+$")
        self.assertEqual([w["id"] for w in seen["after"]], ["main", opened])
        self.assertEqual(seen["focused"], {"focused": "main"})
        self.assertTrue(seen["unknownTool"]["isError"])
        self.assertEqual(seen["stale"]["status"], 404)
        self.assertEqual(seen["stale"]["body"]["error"]["message"],
                         "This session has ended; initialize again")
        self.assertRegex(seen["secondSession"], r"^[0-9a-f]{32}$")
        self.assertNotEqual(seen["secondSession"], seen["session"])
        self.assertEqual(seen["secondTools"], 3)
        # The drawing app names its window after its document once its page runs.
        wait_until(lambda: any(title.endswith("Tessaly Drawing")
                               for title in shell.windows().values()),
                   30, what="the drawing app's window")

    def test_scripts_on_the_control_path_reach_the_hub_tools(self):
        self.example_hub()
        server = self.start_from_the_hub_page()
        port, token = server["port"], server["token"]
        status, headers, body = post(port, "/control", {
            "jsonrpc": "2.0", "id": 1, "method": "tools/call",
            "params": {"name": "list_windows"}}, token, {"X-Orvane-Session": "my script"})
        self.assertEqual(status, 200)
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertNotIn("Mcp-Session-Id", headers)
        self.assertEqual(json.loads(body["result"]["content"][0]["text"])[0]["id"], "main")
        log = self.run_in("main", "return document.getElementById('control-log').textContent")
        self.assertIn("control:myscript: tools/call", log)

        # A web page's request, and an old token after re-keying, are refused.
        status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": 2, "method": "ping"},
                               token, {"Origin": "http://example.com"})
        self.assertEqual((status, body["error"]["message"]),
                         (403, "Requests from web pages are refused"))
        self.run_in("main", "await api.control.newToken()")
        status, _, _ = post(port, "/control", {"jsonrpc": "2.0", "id": 3, "method": "ping"}, token)
        self.assertEqual(status, 401)

    def hub_with_a_listener(self):
        """A hub page whose listener answers every message with its method and caller, and
        keeps the methods it saw; returns the running server's (port, token)."""
        box = self.sandbox("suite", {"suite": True})
        self.write_board_config(box)
        shell = self.start(box)
        # A busy machine can take long to start the program.
        shell.wait_window("hub ready", timeout=90)
        server = self.run_in("main", """
            window.seenMethods = [];
            api.control.onRequest((message, caller, reply) => {
              window.seenMethods.push(message.method);
              reply({jsonrpc: '2.0', id: message.id,
                     result: {method: message.method, caller: caller.id}});
            });
            return await api.control.start();
        """)
        return server["port"], server["token"]

    def expect_a_tool_answered_beside(self, port, token, *flood_args):
        """Starts the flooding process with `flood_args` after the port; a tool with the token
        then sends 40 requests, each on a fresh connection as a script makes it, and must get
        every answer within a few seconds."""
        flood = subprocess.Popen([sys.executable, FLOOD, str(port), *flood_args],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(flood.stdout.readline().strip(), "ready")
            slowest = 0.0
            for i in range(40):
                began = time.monotonic()
                status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": i,
                                                          "method": "tools/list"},
                                       token, {"X-Orvane-Session": "tool"}, timeout=10)
                slowest = max(slowest, time.monotonic() - began)
                self.assertEqual((status, body["id"], body["result"]["caller"]),
                                 (200, i, "control:tool"))
        finally:
            flood.stdin.close()
            reopened = flood.stdout.read().strip()
            flood.stdout.close()
            flood.wait(30)
        print(f"slowest answer {slowest:.3f} s; the other process {reopened}", file=sys.stderr)

    def test_a_tool_is_answered_while_another_process_holds_and_reopens_connections(self):
        port, token = self.hub_with_a_listener()
        # Several hundred connections without the token, more than the server keeps: idle or
        # half-sent, each reopened as soon as the server drops it.
        self.expect_a_tool_answered_beside(port, token, "400", "120")

    def test_a_tool_is_answered_while_another_process_pipelines_requests_without_the_token(self):
        port, token = self.hub_with_a_listener()
        # More connections than the server keeps, each writing whole requests without the token
        # back to back, so that each always has the next one read; dropped ones are reopened.
        self.expect_a_tool_answered_beside(port, token, "300", "120", "pipelining")
        # The refusals never reached the hub page.
        self.assertEqual(set(self.run_in("main", "return window.seenMethods")), {"tools/list"})

    @unittest.skipUnless(ANOTHER_USER, NEEDS_ANOTHER_USER)
    def test_a_tool_is_answered_while_another_user_pipelines_headers_of_thousands_of_fields(self):
        port, token = self.hub_with_a_listener()
        with another_users_flood(port, "fields", 300):
            a_persons_tool(port, token)
        self.assertEqual(set(self.run_in("main", "return window.seenMethods")), {"ping"})

    @unittest.skipUnless(ANOTHER_USER, NEEDS_ANOTHER_USER)
    def test_a_tool_is_answered_while_another_user_reopens_idle_connections(self):
        port, token = self.hub_with_a_listener()
        with another_users_flood(port, "idle", 400):
            a_persons_tool(port, token)

    @unittest.skipUnless(ANOTHER_USER, NEEDS_ANOTHER_USER)
    def test_another_users_bodies_without_the_token_are_never_kept(self):
        port, token = self.hub_with_a_listener()
        shell = self.shells[-1].process.pid
        before = memory_of(shell, "VmRSS")
        # From here VmHWM is the peak resident size since now.
        with open(f"/proc/{shell}/clear_refs", "w") as f:
            f.write("5")
        # Fewer connections than the whole table holds (256): were other users not held to a
        # share of it, none would be closed to make room, and each could hold its body.
        with another_users_flood(port, "body", 120):
            a_persons_tool(port, token)
        grown = memory_of(shell, "VmHWM") - before
        print(f"the shell's resident memory grew by at most {grown >> 20} MiB", file=sys.stderr)
        self.assertLess(grown, 256 << 20)

    @unittest.skipUnless(ANOTHER_USER, NEEDS_ANOTHER_USER)
    @unittest.skipUnless(NODE and os.path.isdir(os.path.join(HERE, "mcp", "node_modules")),
                         "the MCP SDK is installed by scripts/test.sh (npm ci)")
    def test_the_mcp_sdk_client_works_while_another_user_reopens_idle_connections(self):
        self.example_hub()
        server = self.start_from_the_hub_page()
        with another_users_flood(server["port"], "idle", 400):
            result = subprocess.run([NODE, MCP_CLIENT, server["url"], server["token"]],
                                    capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["tools"],
                         ["list_windows", "open_app", "focus_window"])

    @unittest.skipUnless(shutil.which("ss"), "the listen backlog is read with ss (iproute2)")
    def test_the_line_of_connections_not_yet_accepted_is_as_long_as_the_kernel_allows(self):
        port, _ = self.hub_with_a_listener()
        listing = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                                 text=True, check=True).stdout.split()
        # A listener's Send-Q is its backlog; the kernel cuts what listen() asks to somaxconn.
        with open("/proc/sys/net/core/somaxconn") as f:
            allowed = min(socket.SOMAXCONN, int(f.read()))
        self.assertEqual(listing[:1], ["LISTEN"], listing)
        self.assertEqual(int(listing[2]), allowed, listing)

    def test_a_request_hidden_in_a_body_of_doubtful_framing_never_reaches_the_hub(self):
        port, token = self.hub_with_a_listener()
        message = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "smuggled"})
        host = f"Host: 127.0.0.1:{port}\r\n"
        fields = f"{host}Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
        hidden = (f"POST /control HTTP/1.1\r\n{fields}"
                  f"Content-Length: {len(message)}\r\n\r\n{message}")
        with_length = f"Content-Length: {len(message)}\r\n\r\n{message}"
        over_the_limit = "Content-Length: 5000000\r\n\r\n"

        def chunked(trailer=""):
            return f"{len(message):x}\r\n{message}\r\n0\r\n{trailer}\r\n"

        head = "POST /control HTTP/1.1\r\n"
        rows = [
            ("chunked, identity", head + fields + "Transfer-Encoding: chunked, identity\r\n\r\n"
             + hidden, 400),
            ("identity", head + fields + "Transfer-Encoding: identity\r\n\r\n" + hidden, 400),
            ("two codings", head + fields + "Transfer-Encoding: chunked\r\n"
             "Transfer-Encoding: x\r\n\r\n" + hidden, 400),
            ("two Authorization lines", head + fields + f"Authorization: Bearer {token}\r\n"
             + with_length, 400),
            ("a trailer", head + fields + "Transfer-Encoding: chunked\r\n\r\n"
             + chunked("X-After: 1\r\n") + hidden, 400),
            ("a Host in the trailer", head + fields + "Transfer-Encoding: chunked\r\n\r\n"
             + chunked("Host: evil.example\r\n") + hidden, 400),
            ("Host, token and type only in the trailer", head + "Transfer-Encoding: chunked\r\n"
             "\r\n" + chunked(fields) + hidden, 403),
            ("two Hosts and a length over the limit", head + fields + host + over_the_limit, 400),
            ("gzip and a length over the limit", head + fields + "Transfer-Encoding: gzip\r\n"
             + over_the_limit, 400),
            ("a chunk size that is no number", head + fields + "Transfer-Encoding: chunked\r\n"
             f"\r\nzz\r\n{message}\r\n0\r\n\r\n", 400),
            ("a chunk size past 64 bits", head + fields + "Transfer-Encoding: chunked\r\n"
             f"\r\n1ffffffffffffffff\r\n{message}\r\n0\r\n\r\n", 400),
            ("101 header fields", head + fields + "a:b\r\n" * 97 + with_length, 431),
        ]
        for what, request, status in rows:
            with self.subTest(what), socket.create_connection(("127.0.0.1", port),
                                                              timeout=30) as sock:
                sock.sendall(request.encode())
                answer = b""
                while chunk := sock.recv(65536):  # the server closes the connection
                    answer += chunk
                self.assertTrue(answer.startswith(f"HTTP/1.1 {status} ".encode()), answer)
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, answer)
        # A plain request afterwards is the only one the hub page saw.
        status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": 3, "method": "ping"},
                               token)
        self.assertEqual((status, body["result"]["method"]), (200, "ping"))
        self.assertEqual(self.run_in("main", "return window.seenMethods"), ["ping"])

    def test_a_hub_page_without_a_listener_and_a_page_that_tries_to_catch_replies(self):
        box = self.sandbox("suite", {"suite": True})
        self.write_board_config(box)
        shell = self.start(box)
        shell.wait_window("hub ready")
        server = self.run_in("main", "return await api.control.start()")
        port, token = server["port"], server["token"]

        status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": 4, "method": "ping"},
                               token)
        self.assertEqual((status, body), (200, {
            "jsonrpc": "2.0", "id": None,
            "error": {"code": -32603, "message": "Veltrim's hub is not listening"}}))

        # The page cannot swap the shell's invocation object or its invoke function.
        kept = self.run_in("main", """
            const ipc = window.__ovShellIpc, invoke = ipc.invoke;
            const fake = () => Promise.resolve(null);
            try { window.__ovShellIpc = {invoke: fake}; } catch (e) {}
            try { Object.defineProperty(window, '__ovShellIpc', {value: {invoke: fake}}); } catch (e) {}
            try { ipc.invoke = fake; } catch (e) {}
            try { Object.defineProperty(ipc, 'invoke', {value: fake}); } catch (e) {}
            try { window.__ovDesktopControl = fake; } catch (e) {}
            return window.__ovShellIpc === ipc && ipc.invoke === invoke &&
                   window.__ovDesktopControl !== fake;
        """)
        self.assertTrue(kept)
        status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": 5, "method": "ping"},
                               token)
        self.assertEqual(body["error"]["message"], "Veltrim's hub is not listening")

        # A listener set by the page answers; app windows may not use the control commands.
        self.run_in("main", """
            api.control.onRequest((message, caller, reply) =>
                reply({jsonrpc: '2.0', id: message.id, result: {caller: caller.id}}));
        """)
        status, _, body = post(port, "/control", {"jsonrpc": "2.0", "id": 6, "method": "ping"},
                               token, {"X-Orvane-Session": "t"})
        self.assertEqual(body, {"jsonrpc": "2.0", "id": 6, "result": {"caller": "control:t"}})
        label = self.run_in("main", "return (await api.windows.open({app: 'draw'})).id")
        self.collector.wait("page:" + label)
        refused = self.board.run(label, "return await api.control.server()")
        self.assertFalse(refused["ok"])
        self.assertEqual((refused["error"], refused["code"]),
                         ("not_allowed: only the hub", "not_allowed"))


if __name__ == "__main__":
    unittest.main()
