"""What the sign-in and cloud tests share: the real program with its built-in site address,
reached through a CONNECT proxy on loopback that tunnels to a stand-in of the account website
(trusted through SSL_CERT_FILE), and a private Secret Service with a real gnome-keyring."""

import json
import os
import subprocess
import sys
import threading

from harness import HERE, BoardTestCase, wait_until

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from account_site import AccountWebsite  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402
from secret_service import SecretService  # noqa: E402

SITE = os.environ.get("OV_ACCOUNT_SITE", "https://orvane.com")
HOST = SITE[len("https://"):]
TOKEN_PREFIX = os.environ.get("OV_ACCOUNT_TOKEN_PREFIX", "ovu_")
XPROBE = os.environ.get("OV_XPROBE", "")
RESOLVE_TO_LOOPBACK = os.environ.get("OV_RESOLVE_TO_LOOPBACK", "")
SIGN_IN_TITLE = "Sign in to " + HOST


class ActivationRequests:
    """Every request to make a window the active one (_NET_ACTIVE_WINDOW) that reaches the
    window manager while it runs, as (window id, source, time): source 1 is a program asking
    for its own window, 2 a tool acting for the person."""

    def __init__(self, env, seconds=600):
        self.seen = []
        self.cond = threading.Condition()
        self.process = subprocess.Popen([XPROBE, "activations", str(seconds)], env=env,
                                        stdout=subprocess.PIPE, text=True)
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(20):
            self.close()
            raise AssertionError("xprobe did not start watching the activation requests")

    def _read(self):
        for line in self.process.stdout:
            if line.strip() == "ready":
                self.ready.set()
                continue
            window, source, time = (int(part) for part in line.split())
            with self.cond:
                self.seen.append((window, source, time))
                self.cond.notify_all()

    def count(self):
        with self.cond:
            return len(self.seen)

    def wait(self, wid, source, after, timeout=20):
        """The first request for `wid` from `source` among those after the first `after`."""
        def found():
            return next((r for r in self.seen[after:] if r[:2] == (int(wid), source)), None)

        with self.cond:
            if not self.cond.wait_for(found, timeout):
                raise AssertionError(f"no activation request for {wid} from source {source}; "
                                     f"have {self.seen[after:]}")
            return found()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()


def status(**fields):
    """An account status as pages get it: the given fields, every other one null."""
    base = {"state": None, "user": None, "code": None, "verificationUri": None,
            "expiresAt": None, "reason": None, "message": None}
    base.update(fields)
    return base


class AccountTestCase(BoardTestCase):
    def setUp(self):
        super().setUp()
        self.website = AccountWebsite(HOST, TOKEN_PREFIX)
        self.addCleanup(self.website.close)
        self.proxy = ConnectProxy({f"{HOST}:443": ("127.0.0.1", self.website.site.port)})
        self.addCleanup(self.proxy.close)
        self.keyring = None

    def start_account(self, shell_json=None, keyring=True, env=None, proxy=True):
        box = self.sandbox("account", shell_json)
        self.add_board(box)
        self.reach_stand_ins(box, keyring, env, proxy)
        shell = self.start(box)
        shell.wait_window("account ready")
        self.box = box
        return shell

    def reach_stand_ins(self, box, keyring=True, env=None, proxy=True):
        """Starts the private keyring and gives the sandbox's shell it, trust in the stand-in
        website's certificate and, with `proxy`, the CONNECT proxy as its only proxy."""
        self.keyring = SecretService(keyring=keyring)
        self.addCleanup(self.keyring.stop)
        extra = {**self.keyring.env(), "SSL_CERT_FILE": self.website.ca_file}
        for name in ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                     "http_proxy", "NO_PROXY", "no_proxy"):
            extra[name] = None
        if proxy:
            extra["HTTPS_PROXY"] = self.proxy.url
        extra.update(env or {})
        base_env = box.env

        def env_of(display):
            merged = {**base_env(display), **extra}
            return {k: v for k, v in merged.items() if v is not None}

        box.env = env_of

    # ---- the page in the main window ------------------------------------------------------

    def run_page(self, script, timeout=30):
        result = self.board.run("main", script, timeout)
        self.results.append(result)
        return result

    def value(self, script):
        result = self.run_page(script)
        self.assertTrue(result["ok"], result)
        return result["value"]

    def pushes(self):
        return [entry["status"] for entry in sorted(self.collector.get("push"),
                                                    key=lambda e: e["n"])]

    def wait_push(self, predicate, what="the push"):
        return wait_until(lambda: next((s for s in self.pushes() if predicate(s)), None),
                          timeout=30, what=what)

    def start_call(self, name, call):
        """Starts an account or cloud call in the main page without waiting for it; its
        outcome is kept under `name` for `call_outcome`."""
        self.value(f"window.__ov_{name} = ({call}).then((value) => ({{ok: true, value}}), "
                   "(e) => ({ok: false, error: e.message})); return null")

    def call_outcome(self, name):
        return self.value(f"return await window.__ov_{name}")

    def sign_in_from_the_page(self):
        """Signs in with the website approving at its first poll; returns when signed in."""
        self.website.token_answers = [self.website.approval()]
        waiting = self.value("return await api.account.signIn()")
        self.assertEqual(waiting["state"], "waiting")
        self.wait_push(lambda s: s["state"] == "signed_in", "the signed-in push")

    # ---- the sign-in window, as a person sees it ------------------------------------------

    def x_env(self):
        return {**os.environ, "DISPLAY": self.xvfb.display}

    def press(self, shell, wid, *keys):
        shell.xdotool("windowactivate", "--sync", wid)
        shell.xdotool("key", "--clearmodifiers", *keys)

    def window_text(self, shell, wid):
        """The text the window shows: all of it selected, then read from the selection."""
        self.press(shell, wid, "ctrl+a")
        result = subprocess.run([XPROBE, "selection"], env=self.x_env(), capture_output=True,
                                text=True, timeout=20)
        return " ".join(result.stdout.split())

    def wait_text(self, shell, wid, fragment):
        seen = []

        def shows():
            seen.append(self.window_text(shell, wid))
            return fragment in seen[-1]

        try:
            wait_until(shows, timeout=30, interval=0.3, what=repr(fragment))
        except AssertionError:
            raise AssertionError(f"the sign-in window never showed {fragment!r}; it showed "
                                 f"{seen[-1] if seen else None!r}")
        return seen[-1]

    def open_sign_in_window(self, shell):
        self.assertIsNone(self.value("return await api.account.open()"))
        return shell.wait_window(SIGN_IN_TITLE)

    def server_time(self):
        """The X server's time now, in the milliseconds that events carry."""
        result = subprocess.run([XPROBE, "time"], env=self.x_env(), capture_output=True,
                                text=True, timeout=20, check=True)
        return int(result.stdout)

    def is_mapped(self, wid):
        result = subprocess.run(["xwininfo", "-id", wid], env=self.x_env(), capture_output=True,
                                text=True, timeout=20)
        return "IsViewable" in result.stdout or "IsUnviewable" in result.stdout

    def pixel(self, wid, x, y):
        result = subprocess.run([XPROBE, "pixel", wid, str(x), str(y)], env=self.x_env(),
                                capture_output=True, text=True, timeout=20)
        return result.stdout.strip()

    # ---- where the token went -------------------------------------------------------------

    def assert_token_kept(self, shell):
        """The token is in no output, page result or report, and reached the website only in
        the Authorization header of its own paths, under its own name."""
        token = self.website.token
        self.assertNotIn(token, shell.output())
        self.assertNotIn(token, json.dumps(self.results))
        self.assertNotIn(token, json.dumps(self.collector.reports))
        self.assertEqual(self.website.token_outside_its_place(), [])
        self.assertTrue(all(target == f"{HOST}:443" for target in self.proxy.targets()),
                        self.proxy.targets())

    def run(self, result=None):
        self.results = []
        return super().run(result)
