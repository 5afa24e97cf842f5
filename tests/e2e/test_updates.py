"""Updates in the real program: a page's check against a stand-in update server on loopback
over TLS, the "Update available" dialog answered at the keyboard, the start-up check, and the
installer start with a stand-in installer that leaves a marker file.

The signatures are made at test time by the minisign tool; the program trusts the stand-in
server's test certificate authority through SSL_CERT_FILE.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import BoardTestCase, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from https_site import Answer, StandinSite  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ARCH = {"x86_64": "x86_64", "aarch64": "aarch64"}[os.uname().machine]
FEED = "/feed/{{target}}/{{arch}}/{{current_version}}.json"
FEED_PATH = f"/feed/linux/{ARCH}/0.4.0.json"
AVAILABLE_TEXT = ("Tessaly 0.5.0 is available (you have 0.4.0).\n\nInstall it now? Tessaly closes "
                  "and opens again; save your work first.")


class Minisign:
    """Key pairs and signatures made by the real minisign tool."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="ov-minisign-")
        for key in ("good", "other"):
            subprocess.run(["minisign", "-G", "-W", "-p", self._path(key, "pub"),
                            "-s", self._path(key, "key")], check=True, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def _path(self, key, kind):
        return os.path.join(self.folder, f"{key}.{kind}")

    def public_key(self, key):
        with open(self._path(key, "pub"), "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, key, content, trusted_comment):
        payload = os.path.join(self.folder, "payload")
        with open(payload, "wb") as f:
            f.write(content)
        if os.path.exists(payload + ".minisig"):
            os.remove(payload + ".minisig")
        subprocess.run(["minisign", "-S", "-s", self._path(key, "key"), "-m", payload,
                        "-t", trusted_comment], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(payload + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()

    def close(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class UpdatesTest(BoardTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = StandinSite()
        cls.keys = Minisign()

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()
        cls.site.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.site.clear()

    # ---- set-up --------------------------------------------------------------------------

    def start_updates(self, auto=False, endpoint=None, saved=None):
        updates = {"endpoint": endpoint or self.site.url + FEED,
                   "pubkey": self.keys.public_key("good"), "auto": auto}
        box = self.sandbox("updates", {"updates": updates})
        self.add_board(box)
        if saved is not None:
            folder = os.path.join(box.data_home, "com.orvane.desktop")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "updates.json"), "w") as f:
                json.dump({"auto": saved}, f)
        env = box.env
        box.env = lambda display: {**env(display), "SSL_CERT_FILE": self.site.ca.cert_file}
        self.marker = os.path.join(box.root, "installed.txt")
        self.box = box
        shell = self.start(box)
        shell.wait_window("updates ready")
        return box, shell

    def installer_script(self):
        """A stand-in installer: lists the descriptors it has (find writes the list itself, as
        a redirection would add a descriptor of the shell's own), then writes its arguments to
        the marker file."""
        fds = self.marker + ".fds"
        return (f"#!/bin/sh\nfind /proc/$$/fd -mindepth 1 -fprintf '{fds}' '%f %l\\n'\n"
                f"printf '%s\\n' \"$@\" > '{self.marker}.part' && "
                f"mv '{self.marker}.part' '{self.marker}'\n").encode()

    def installer_descriptors(self):
        """The installer's descriptors: {number: what it names}."""
        with open(self.marker + ".fds") as f:
            return {int(number): target for number, target in
                    (line.rstrip("\n").split(" ", 1) for line in f)}

    def offer(self, version="v0.5.0", key="good", content=None):
        content = content if content is not None else self.installer_script()
        signature = self.keys.sign(key, content, "timestamp:1700000000\tversion:0.5.0")
        self.site.answer("/downloads/installer", 200, content,
                         [("Content-Type", "application/octet-stream")])
        feed = {"version": version, "notes": "Faster strokes.", "pub_date": "2024-05-01T10:00:00Z",
                "platforms": {f"linux-{ARCH}": {"url": self.site.url + "/downloads/installer",
                                                "signature": signature}}}
        self.site.answer(FEED_PATH, 200, json.dumps(feed), [("Content-Type", "application/json")])

    # ---- checks that wait for the person ----------------------------------------------

    def start_check(self):
        """Starts a page's check that goes on while the board takes further scripts."""
        started = self.board.run("main", "window.pendingCheck = api.updates.check().then("
                                 "(value) => ({ok: true, value}),"
                                 "(e) => ({ok: false, error: e.message, code: e.code}));"
                                 "return 'started'")
        self.assertEqual(started, {"ok": True, "value": "started"})

    def finish_check(self, timeout=30):
        result = self.board.run("main", "return window.pendingCheck", timeout)
        self.assertTrue(result["ok"], result)
        return result["value"]

    # ---- the dialog ----------------------------------------------------------------------

    def dialog(self, shell, title, timeout=30):
        return shell.wait_window(title, timeout)

    def focus(self, shell, wid):
        """Gives the dialog the keyboard focus, so that the keys pressed next go to it."""
        for _ in range(3):
            shell.xdotool("windowactivate", "--sync", wid, check=False)
            shell.xdotool("windowfocus", "--sync", wid, check=False)
            try:
                wait_until(lambda: shell.xdotool("getwindowfocus", check=False) == wid, 5,
                           what="the focus on the dialog")
                return
            except AssertionError:
                continue

    def press_return_until_closed(self, shell, wid):
        """Presses Return in the dialog until it closes.

        Return takes the button that has the focus and moves nothing, so a Return the dialog
        did not take (the focus went elsewhere meanwhile) can be pressed again, a few times at
        most; keys that move the focus (Tab) are pressed once, before.
        """
        for _ in range(3):
            self.focus(shell, wid)
            shell.xdotool("key", "Return")
            try:
                wait_until(lambda: wid not in shell.windows(), 10, what="the dialog to close")
                return
            except AssertionError:
                continue
        raise AssertionError("the dialog did not take Return")

    def answer(self, shell, wid, install):
        # "Not now" is the default button; Tab moves to "Install now".
        if install:
            self.focus(shell, wid)
            shell.xdotool("key", "Tab")
        self.press_return_until_closed(shell, wid)

    # ---- tests ---------------------------------------------------------------------------

    def test_not_now_declines_and_a_second_check_meanwhile_is_busy(self):
        _, shell = self.start_updates()
        status = self.collector.wait("status")
        self.assertEqual(status, {"ok": True, "value": {"available": True, "auto": False}})
        self.offer()
        self.start_check()
        wid = self.dialog(shell, "Update available")
        self.assertEqual(self.board.run("main", "return api.updates.check()"),
                         {"ok": True, "value": "busy"})
        self.answer(shell, wid, install=False)
        self.assertEqual(self.finish_check(), {"ok": True, "value": "declined"})
        wait_until(lambda: wid not in shell.windows(), 10, what="the dialog to close")
        self.assertEqual(len(self.site.recorded("/downloads/installer")), 0)
        feed = self.site.recorded(FEED_PATH)[0]
        self.assertEqual(feed.header("Accept"), "application/json")
        # The check after that runs again, and the window's close button is no consent either.
        self.start_check()
        wid = self.dialog(shell, "Update available")
        shell.close_window(wid)
        self.assertEqual(self.finish_check(), {"ok": True, "value": "declined"})
        self.assertIsNone(shell.process.poll())

    def test_install_now_starts_the_verified_installer_and_the_program_ends(self):
        _, shell = self.start_updates()
        self.offer()
        self.start_check()
        wid = self.dialog(shell, "Update available")
        self.answer(shell, wid, install=True)
        self.assertEqual(shell.wait_exit(30), 0)
        wait_until(lambda: os.path.exists(self.marker), 20, what="the installer's marker")
        with open(self.marker) as f:
            arguments = f.read().splitlines()
        self.assertEqual(len(arguments), 1)
        self.assertTrue(os.path.samefile(arguments[0], os.environ["OV_PROGRAM"]), arguments)
        # It inherits its standard streams and its own file (which its interpreter opens once
        # more by /dev/fd/N), nothing else of the shell's.
        descriptors = self.installer_descriptors()
        log = os.path.join(self.box.root, "shell.log")
        self.assertEqual({fd: descriptors.get(fd) for fd in (0, 1, 2)},
                         {0: "/dev/null", 1: log, 2: log})
        own = {fd: target for fd, target in descriptors.items() if fd > 2}
        installer = os.path.join(self.box.runtime_dir, "orvane-update-")
        self.assertTrue(own, descriptors)
        for target in own.values():
            self.assertTrue(target.startswith(installer) and target.endswith("/installer"),
                            descriptors)
        self.assertEqual(len(set(own.values())), 1, descriptors)
        download = self.site.recorded("/downloads/installer")[0]
        self.assertEqual(download.header("Accept"), "application/octet-stream")

    def test_a_download_signed_with_another_key_installs_nothing(self):
        _, shell = self.start_updates()
        self.offer(key="other")
        self.start_check()
        wid = self.dialog(shell, "Update available")
        self.answer(shell, wid, install=True)
        result = self.finish_check()
        self.assertFalse(result["ok"])
        self.assertEqual(result["code"], "install")
        self.assertTrue(result["error"].startswith("install: the update was signed with the key "),
                        result)
        self.assertFalse(os.path.exists(self.marker))
        self.assertIsNone(shell.process.poll())
        # Nothing is left running: the next check is a check of its own.
        self.site.answer(FEED_PATH, 204)
        self.assertEqual(self.board.run("main", "return api.updates.check()"),
                         {"ok": True, "value": "current"})

    def test_no_update_and_bad_addresses(self):
        _, shell = self.start_updates()
        self.site.answer(FEED_PATH, 204)
        self.assertEqual(self.board.run("main", "return api.updates.check()"),
                         {"ok": True, "value": "current"})
        wid = self.dialog(shell, "No update")
        self.press_return_until_closed(shell, wid)
        self.site.answer(FEED_PATH, 200, "<html>down for maintenance</html>")
        result = self.board.run("main", "return api.updates.check()")
        self.assertEqual((result["ok"], result["code"]), (False, "network"), result)
        self.assertEqual(result["error"], "network: the updater response is not valid JSON")

    def test_without_a_feed_the_check_is_off(self):
        box = self.sandbox("updates", {"updates": {"endpoint": "http://plain.example/feed",
                                                   "pubkey": "k", "auto": True}})
        self.add_board(box)
        shell = self.start(box)
        shell.wait_window("updates ready")
        self.assertEqual(self.collector.wait("status"),
                         {"ok": True, "value": {"available": False, "auto": False}})
        self.assertEqual(self.board.run("main", "return api.updates.check()"),
                         {"ok": True, "value": "off"})
        self.assertEqual(self.board.run("main", "return api.updates.setAuto(true)"),
                         {"ok": True, "value": {"available": False, "auto": False}})
        with open(os.path.join(box.data_home, "com.orvane.desktop", "updates.json")) as f:
            self.assertEqual(f.read(), '{"auto":true}')

    def test_the_start_up_check_offers_the_update_about_thirty_seconds_after_start(self):
        self.offer(content=b"#!/bin/sh\nexit 0\n")
        # A program whose person switched automatic checks off never asks. It starts first, so
        # by the time the other program's check has come, its own would have come too.
        quiet_path = "/quiet" + FEED
        self.start_updates(auto=True, endpoint=self.site.url + quiet_path, saved=False)
        started = time.monotonic()
        _, shell = self.start_updates(auto=True)
        wid = self.dialog(shell, "Update available", timeout=90)
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 29, "the start-up check waits 30 seconds")
        self.assertEqual(len(self.site.recorded(FEED_PATH)), 1)
        shell.close_window(wid)
        wait_until(lambda: wid not in shell.windows(), 10, what="the dialog to close")
        self.assertIsNone(shell.process.poll())
        self.assertEqual([r for r in self.site.recorded() if r.path.startswith("/quiet")], [])


if __name__ == "__main__":
    unittest.main()
