"""Runs the real shell in real windows under Xvfb with a test app folder.

Test pages report to a small HTTP collector on loopback (see pages/report.js); the
harness also reads window titles from the X server and drives windows with xdotool.
"""

import http.server
import json
import os
import shutil
import signal
import socketserver
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ.get("OV_PROGRAM", "")
XCLOSE = os.environ.get("OV_XCLOSE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
# How page calls refuse a header that cannot be carried whole, on either road.
CALL_HEADER_REFUSED = (
    "invalid header: names are HTTP tokens, each given once; values hold no NUL, CR, LF or "
    "character above U+00FF")


class Xvfb:
    """One X server for a test class (or the one in DISPLAY when already set).

    -noreset: by default the server resets when its last client leaves and drops every
    connection still in its handshake; between tests the only clients are short-lived (xdotool
    polls, a shell being killed), so a shell starting at that moment would be told "cannot open
    the display", the more often the busier the machine.
    """

    def __init__(self):
        self.process = None
        self.display = os.environ.get("DISPLAY")

    def start(self):
        if self.display:
            return self
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not start")
                number += chunk
        self.display = ":" + number.decode().strip()
        return self

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(10)


class Collector:
    """Loopback HTTP server that takes the pages' reports: POST /<key> with a JSON body."""

    def __init__(self):
        self.reports = {}
        self.cond = threading.Condition()
        collector = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _cors(self):
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS")

            def do_OPTIONS(self):
                self.send_response(204)
                self._cors()
                self.end_headers()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8")
                key = self.path.lstrip("/")
                with collector.cond:
                    collector.reports.setdefault(key, []).append(json.loads(body) if body else None)
                    collector.cond.notify_all()
                self.send_response(200)
                self._cors()
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def wait(self, key, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.reports.get(key, [])) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(
                        f"no report {key!r} within {timeout}s; have {sorted(self.reports)}")
                self.cond.wait(left)
            return self.reports[key][count - 1]

    def get(self, key):
        with self.cond:
            return list(self.reports.get(key, []))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# What the stand-in handler of each sandbox takes: the schemes and the types of local files
# the tests hand to the system opener (custom handlers and local programs included).
HANDLED_TYPES = (
    "x-scheme-handler/https", "x-scheme-handler/http", "x-scheme-handler/mailto",
    "x-scheme-handler/ssh", "x-scheme-handler/smb", "x-scheme-handler/ov-e2e-handler",
    "text/plain", "application/x-shellscript",
)


class Sandbox:
    """A test's own app folder, shell.json and XDG folders (the caches included, which would
    otherwise go to the home folder of whoever runs the tests)."""

    def __init__(self, app_source, shell_json=None, collector=None):
        self.root = tempfile.mkdtemp(prefix="ov-e2e-")
        self.app = os.path.join(self.root, "app")
        shutil.copytree(os.path.join(HERE, "apps", app_source), self.app)
        shutil.copy(os.path.join(HERE, "pages", "report.js"), os.path.join(self.app, "report.js"))
        if collector:
            with open(os.path.join(self.app, "report-config.js"), "w") as f:
                f.write(f"window.OV_REPORT_URL='http://127.0.0.1:{collector.port}/';\n")
        if shell_json is not None:
            with open(os.path.join(self.root, "shell.json"), "w") as f:
                f.write(shell_json if isinstance(shell_json, str) else json.dumps(shell_json))
        self.data_home = self._folder("data")
        self.config_home = self._folder("config")
        self.cache_home = self._folder("cache")
        self.runtime_dir = self._folder("runtime")
        os.chmod(self.runtime_dir, stat.S_IRWXU)
        self.opened_log = os.path.join(self.root, "opened-urls.txt")
        self._install_url_handler()

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def _install_url_handler(self):
        """A stand-in default handler that records what it was given, for every address kind
        the tests hand to the system opener (HANDLED_TYPES)."""
        script = os.path.join(self.root, "record-url.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_log}'\n")
        os.chmod(script, 0o755)
        apps = self._folder("data/applications")
        with open(os.path.join(apps, "ov-record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                    f"Exec={script} %u\nMimeType={';'.join(HANDLED_TYPES)};\nNoDisplay=true\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for kind in HANDLED_TYPES:
                f.write(f"{kind}=ov-record-url.desktop\n")

    def env(self, display):
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "NO_AT_BRIDGE": "1",
            "ORVANE_DESKTOP_ROOT": self.app,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "GDK_BACKEND": "x11",
            "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
        })
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def opened_urls(self):
        if not os.path.exists(self.opened_log):
            return []
        with open(self.opened_log) as f:
            return [line.rstrip("\n") for line in f]

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Site:
    """A web site of another origin on loopback: serves the pages it is given (path: text, with
    {site} and {report} filled in) and keeps every request it gets, body included. A path can
    be held: its answers wait until the test lets them go."""

    HOLD_SECONDS = 60

    def __init__(self, pages, report_url=""):
        self.pages = dict(pages)
        self.report_url = report_url
        self.seen = []
        self.held = {}
        self.cond = threading.Condition()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _serve(self, body=b""):
                path = self.path.split("?", 1)[0]
                with site.cond:
                    site.seen.append((self.command, self.path, body))
                    site.cond.notify_all()
                    released = site.held.get(path)
                if released is not None:
                    released.wait(site.HOLD_SECONDS)
                page = site.pages.get(path)
                if page is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = page.replace("{site}", site.url).replace("{report}", site.report_url)
                data = data.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                # Readable by the app's pages, so a test page can show what it got.
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._serve()

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                self._serve(self.rfile.read(length))

            def log_message(self, *args):
                pass

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def hold(self, path, page):
        """Serves `page` at `path` only once the returned event is set (or after HOLD_SECONDS)."""
        released = threading.Event()
        with self.cond:
            self.pages[path] = page
            self.held[path] = released
        return released

    def requests(self):
        """Every (method, path, body) received so far, in order."""
        with self.cond:
            return list(self.seen)

    def wait_request(self, path, timeout=30):
        """The first request for `path` (without its query), once it came."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for request in self.seen:
                    if request[1].split("?", 1)[0] == path:
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request for {path} within {timeout}s; "
                                         f"have {self.seen}")
                self.cond.wait(left)

    def close(self):
        with self.cond:
            for released in self.held.values():
                released.set()
        self.server.shutdown()
        self.server.server_close()


def _live_members(group):
    """The processes of a process group that still run (zombies write nothing)."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # pid (name) state ppid pgrp ...: the name may hold anything but the last ")".
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


class Shell:
    """The running program (the built one, or `program`), in a process group of its own with
    the web engine's processes it starts."""

    def __init__(self, sandbox, display, args=(), cwd=None, program=None):
        self.sandbox = sandbox
        self.display = display
        self.log = open(os.path.join(sandbox.root, "shell.log"), "ab")
        self.process = subprocess.Popen(
            [program or PROGRAM, *args], env=sandbox.env(display), cwd=cwd or sandbox.root,
            stdout=self.log, stderr=self.log, process_group=0)

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout)

    def kill(self):
        """Ends the program and every process of its group: a web process that outlived it
        would go on writing website data into the sandbox, even after it was removed."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        group = self.process.pid
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        wait_until(lambda: not _live_members(group), 20, interval=0.05,
                   what="the end of the program's processes")
        self.log.close()

    def output(self):
        self.log.flush()
        with open(os.path.join(self.sandbox.root, "shell.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def run_xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=20)

    def xdotool(self, *args, check=True):
        result = self.run_xdotool(*args)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {args} failed: {result.stderr}")
        return result.stdout.strip()

    def windows(self):
        """Visible top-level windows of this process: {window id: title}."""
        # A search that finds nothing ends with 1 and says nothing; one that meets a window
        # going away under it dies of an X error, which says nothing about the other windows.
        for _ in range(10):
            result = self.run_xdotool("search", "--onlyvisible", "--pid", str(self.process.pid))
            if result.returncode == 0 or not result.stderr.strip():
                break
        else:
            raise AssertionError(f"xdotool search kept failing: {result.stderr}")
        found = {}
        for wid in result.stdout.split():
            title = self.xdotool("getwindowname", wid, check=False)
            if title:
                found[wid] = title
        return found

    def wait_window(self, title, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for wid, current in self.windows().items():
                if current == title:
                    return wid
            time.sleep(0.2)
        raise AssertionError(f"no window titled {title!r}; have {self.windows()}\n{self.output()}")

    def close_window(self, wid):
        subprocess.run([XCLOSE, wid], env={**os.environ, "DISPLAY": self.display}, check=True,
                       timeout=10)


def program_without_extension(sandbox):
    """A copy of the program alone in a folder of the sandbox, as an install that lost its
    web-process extension: its page calls take the app scheme."""
    bare = os.path.join(sandbox.root, "bare", os.path.basename(PROGRAM))
    if not os.path.exists(bare):
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        shutil.copy2(PROGRAM, bare)
    return bare


def run_program(sandbox, display, args=(), cwd=None, timeout=30):
    """Runs the program to its end and returns (exit code, output)."""
    result = subprocess.run([PROGRAM, *args], env=sandbox.env(display), cwd=cwd or sandbox.root,
                            capture_output=True, timeout=timeout)
    return result.returncode, (result.stdout + result.stderr).decode("utf-8", "replace")


class ShellTestCase(unittest.TestCase):
    """Gives each test class an X server and a collector."""

    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            # A module run by hand would otherwise pass without running anything.
            module = sys.modules[cls.__module__]
            name = os.path.splitext(os.path.basename(getattr(module, "__file__", "")))[0]
            raise RuntimeError(
                "OV_PROGRAM is not set: the end-to-end tests run the built program, which ctest "
                "names for them together with the test tools. Build with scripts/build.sh and run "
                f"this module as: ctest --test-dir build -R e2e.{name or 'test_core'} "
                "--output-on-failure")
        cls.xvfb = Xvfb().start()
        cls.collector = Collector()

    @classmethod
    def tearDownClass(cls):
        cls.collector.close()
        cls.xvfb.stop()

    def setUp(self):
        self.collector.reports.clear()
        self.shells = []
        self.sandboxes = []

    def tearDown(self):
        for shell in self.shells:
            shell.kill()
        for sandbox in self.sandboxes:
            sandbox.cleanup()

    def sandbox(self, app, shell_json=None):
        box = Sandbox(app, shell_json, self.collector)
        self.sandboxes.append(box)
        return box

    def start(self, box, args=(), cwd=None, program=None):
        shell = Shell(box, self.xvfb.display, args, cwd, program)
        self.shells.append(shell)
        return shell


# ---- Suite windows: a window manager, X window facts and a command board for pages ----------

import urllib.parse  # noqa: E402  (used by the command board only)


def x_run(display, *args, timeout=20):
    """Runs an X client tool on the display and returns its output (raises when it fails)."""
    result = subprocess.run(list(args), env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed: {result.stderr}")
    return result.stdout


def wait_until(predicate, timeout=20, interval=0.1, what="the condition"):
    """Polls predicate until it gives a true value and returns that value, for at most timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} did not come within {timeout}s")
        time.sleep(interval)


class WindowManager:
    """Openbox on the test display, for focus, maximize and fullscreen as on a desktop.

    Kept out of the user's configuration: it reads the stock settings only. When the display
    already has a window manager (a DISPLAY given from outside), that one is used.
    """

    def __init__(self, display):
        self.display = display
        self.process = None
        self.home = None

    def running(self):
        result = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True, timeout=10)
        return result.returncode == 0 and "window id #" in result.stdout

    def start(self, timeout=20):
        if self.running():
            return self
        self.home = tempfile.mkdtemp(prefix="ov-wm-")
        env = {**os.environ, "DISPLAY": self.display, "HOME": self.home,
               "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
               "XDG_CACHE_HOME": os.path.join(self.home, "cache")}
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until(self.running, timeout, what="the window manager")
        except AssertionError:
            self.stop()
            raise
        return self

    def stop(self):
        if self.process:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
            self.process = None
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)


def client_geometry(display, wid):
    """(x, y, width, height) of a client window: its absolute position and size, frame excluded."""
    out = x_run(display, "xwininfo", "-id", wid)
    facts = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        facts[key] = value.strip()
    return (int(facts["Absolute upper-left X"]), int(facts["Absolute upper-left Y"]),
            int(facts["Width"]), int(facts["Height"]))


def frame_extents(display, wid):
    """(left, right, top, bottom) of the frame the window manager draws around a window."""
    out = x_run(display, "xprop", "-id", wid, "_NET_FRAME_EXTENTS")
    if "=" not in out:
        return (0, 0, 0, 0)
    return tuple(int(part) for part in out.split("=", 1)[1].split(","))


def outer_geometry(display, wid):
    """(x, y) of the frame's top-left corner and (width, height) of the client area."""
    x, y, width, height = client_geometry(display, wid)
    left, _, top, _ = frame_extents(display, wid)
    return (x - left, y - top, width, height)


def net_wm_state(display, wid):
    """The window manager's state atoms of a window (_NET_WM_STATE), as a set of names."""
    out = x_run(display, "xprop", "-id", wid, "_NET_WM_STATE")
    if "=" not in out:
        return set()
    return {part.strip() for part in out.split("=", 1)[1].split(",") if part.strip()}


def screen_size(display):
    """(width, height) of the display's screen."""
    out = x_run(display, "xwininfo", "-root")
    facts = dict(line.strip().partition(":")[::2] for line in out.splitlines() if ":" in line)
    return int(facts["Width"]), int(facts["Height"])


class _QuietServer(socketserver.ThreadingTCPServer):
    """A threading server that drops the errors of clients that went away mid-answer."""

    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class CommandBoard:
    """Loopback server from which test pages take scripts to run (see apps/suite/board.js).

    A page asks GET /<generation>/next/<who>/<instance> and is answered with the next script
    queued for it, or with 204 after a few seconds; it posts the outcome to
    /<generation>/result/<number>. `who` is the page's window label and `instance` a name the
    page made up when it loaded: the latest instance of a label is the one served, so a page
    that went away with its window or program never takes a script meant for its successor.
    Each test starts a new generation (reset), for the same reason across tests.
    """

    POLL_SECONDS = 5

    def __init__(self):
        self.queues = {}
        self.results = {}
        self.count = 0
        self.generation = 1
        self.instances = {}
        self.closed = False
        self.cond = threading.Condition()
        board = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def _send(self, code, body=b""):
                self.send_response(code)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Access-Control-Allow-Headers", "*")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if body:
                    self.wfile.write(body)

            def _route(self):
                parts = [urllib.parse.unquote(part) for part in self.path.strip("/").split("/")]
                if len(parts) < 3 or not parts[0].isdigit():
                    return None, None, []
                return int(parts[0]), parts[1], parts[2:]

            def do_OPTIONS(self):
                self._send(204)

            def do_GET(self):
                generation, action, rest = self._route()
                if action != "next" or len(rest) != 2:
                    return self._send(404)
                command = board._take(generation, *rest)
                if command is None:
                    return self._send(204)
                self._send(200, json.dumps(command).encode())

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length).decode("utf-8")
                generation, action, rest = self._route()
                if action != "result" or len(rest) != 1 or not rest[0].isdigit():
                    return self._send(404)
                with board.cond:
                    if generation == board.generation:
                        board.results[int(rest[0])] = json.loads(body)
                        board.cond.notify_all()
                self._send(200)

            def log_message(self, *args):
                pass

        self.server = _QuietServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def config_script(self):
        """The page-side setting (board-config.js) for the current generation."""
        with self.cond:
            return f"window.OV_BOARD_URL='http://127.0.0.1:{self.port}/{self.generation}/';\n"

    def _take(self, generation, who, instance):
        deadline = time.monotonic() + self.POLL_SECONDS
        with self.cond:
            if generation == self.generation and self.instances.get(who) != instance:
                self.instances[who] = instance
                self.cond.notify_all()
            while True:
                if (self.closed or generation != self.generation
                        or self.instances.get(who) != instance):
                    return None
                if self.queues.get(who):
                    return self.queues[who].pop(0)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def send(self, who, script):
        """Queues a script for the page `who` (its window label) and returns its number."""
        with self.cond:
            self.count += 1
            number = self.count
            self.queues.setdefault(who, []).append({"id": number, "script": script})
            self.cond.notify_all()
        return number

    def result(self, number, timeout=30):
        deadline = time.monotonic() + timeout
        with self.cond:
            while number not in self.results:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"script {number} gave no result within {timeout}s")
                self.cond.wait(left)
            return self.results[number]

    def run(self, who, script, timeout=30):
        """Runs a script in the page `who` and returns {ok, value} or {ok: false, error, code}."""
        return self.result(self.send(who, script), timeout)

    def reset(self):
        """Starts a new generation: queued scripts and results are dropped."""
        with self.cond:
            self.generation += 1
            self.queues.clear()
            self.results.clear()
            self.instances.clear()
            self.cond.notify_all()

    def close(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()
        self.server.shutdown()
        self.server.server_close()


class ManagedShellTestCase(ShellTestCase):
    """A ShellTestCase whose X server runs a window manager (maximize, fullscreen, frames)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.wm = WindowManager(cls.xvfb.display).start()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.wm.stop()
        super().tearDownClass()


class BoardTestCase(ManagedShellTestCase):
    """A ManagedShellTestCase whose pages take scripts from a command board: one board for the
    class, a new generation of it for each test."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.board = CommandBoard()

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.board.reset()

    def write_board_config(self, box):
        """Points the sandbox's pages at this test's generation of the board."""
        with open(os.path.join(box.app, "board-config.js"), "w") as f:
            f.write(self.board.config_script())

    def add_board(self, box, page=None):
        """Gives the sandbox the board's script and this test's generation of it. `page`, a page
        of the app folder that does not load the board itself (an example's), is made to take
        the board's scripts as the main window's page."""
        shutil.copy(os.path.join(HERE, "apps", "suite", "board.js"), box.app)
        self.write_board_config(box)
        if page is None:
            return
        path = os.path.join(box.app, page)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("</body>", '<script src="board-config.js"></script>\n'
                                 '<script src="board.js"></script>\n'
                                 "<script>boardLoop('main')</script>\n</body>"))

    def run_in(self, who, script):
        """Runs a script in a page and returns its value; fails the test when it throws."""
        result = self.board.run(who, script)
        self.assertTrue(result["ok"], f"{who}: {script}: {result}")
        return result["value"]
