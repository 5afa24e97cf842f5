"""Runs the real shell in real windows under Xvfb with a test app folder.

Test pages report to a small HTTP collector on loopback (see pages/report.js); the
harness also reads window titles from the X server and drives windows with xdotool.
"""

import http.server
import json
import os
import shutil
import socketserver
import stat
import subprocess
import tempfile
import threading
import time
import unittest

PROGRAM = os.environ.get("OV_PROGRAM", "")
XCLOSE = os.environ.get("OV_XCLOSE", "")
HERE = os.path.dirname(os.path.abspath(__file__))


class Xvfb:
    """One X server for a test class (or the one in DISPLAY when already set)."""

    def __init__(self):
        self.process = None
        self.display = os.environ.get("DISPLAY")

    def start(self):
        if self.display:
            return self
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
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


class Sandbox:
    """A test's own app folder, shell.json and XDG folders."""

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
        self.runtime_dir = self._folder("runtime")
        os.chmod(self.runtime_dir, stat.S_IRWXU)
        self.opened_log = os.path.join(self.root, "opened-urls.txt")
        self._install_url_handler()

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def _install_url_handler(self):
        """A stand-in default handler for https and mailto that records what it was given."""
        script = os.path.join(self.root, "record-url.sh")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{self.opened_log}'\n")
        os.chmod(script, 0o755)
        apps = self._folder("data/applications")
        with open(os.path.join(apps, "ov-record-url.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record URL\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
                    "x-scheme-handler/mailto;\nNoDisplay=true\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for scheme in ("https", "http", "mailto"):
                f.write(f"x-scheme-handler/{scheme}=ov-record-url.desktop\n")

    def env(self, display):
        env = dict(os.environ)
        env.update({
            "DISPLAY": display,
            "NO_AT_BRIDGE": "1",
            "ORVANE_DESKTOP_ROOT": self.app,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CONFIG_HOME": self.config_home,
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


class Shell:
    """The running program."""

    def __init__(self, sandbox, display, args=(), cwd=None):
        self.sandbox = sandbox
        self.display = display
        self.log = open(os.path.join(sandbox.root, "shell.log"), "ab")
        self.process = subprocess.Popen(
            [PROGRAM, *args], env=sandbox.env(display), cwd=cwd or sandbox.root,
            stdout=self.log, stderr=self.log)

    def wait_exit(self, timeout=30):
        return self.process.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.log.close()

    def output(self):
        self.log.flush()
        with open(os.path.join(self.sandbox.root, "shell.log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                                capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError(f"xdotool {args} failed: {result.stderr}")
        return result.stdout.strip()

    def windows(self):
        """Visible top-level windows of this process: {window id: title}."""
        out = self.xdotool("search", "--onlyvisible", "--pid", str(self.process.pid), check=False)
        found = {}
        for wid in out.split():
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
            raise unittest.SkipTest("OV_PROGRAM is not set")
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

    def start(self, box, args=(), cwd=None):
        shell = Shell(box, self.xvfb.display, args, cwd)
        self.shells.append(shell)
        return shell
