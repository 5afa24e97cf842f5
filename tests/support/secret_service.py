"""A private Secret Service for one test: a D-Bus session of its own (dbus-run-session) with a
real gnome-keyring-daemon whose login keyring is unlocked, all in a folder of its own, so
tests running side by side never share a keyring and nothing touches the user's own.

`SecretService(keyring=False)` gives a session bus on which no Secret Service answers;
`pause()` stops the daemon (SIGSTOP), so calls to it hang until `resume()`.

Run as a program it prints one JSON line {"address"} and runs until its standard input closes;
the lines "lock", "pause" and "resume" do those and are answered with a JSON line.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""
# No service folders: nothing is started on demand, so without the keyring nobody answers.

LOGIN = "/org/freedesktop/secrets/collection/login"


class SecretService:
    def __init__(self, keyring=True, timeout=30):
        self.folder = tempfile.mkdtemp(prefix="ov-secrets-")
        self.keyring = None
        self.paused = False
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(folder=self.folder))
        self.bus = subprocess.Popen(
            ["dbus-run-session", "--config-file", config, "--", "sh", "-c",
             'printf "%s\\n" "$DBUS_SESSION_BUS_ADDRESS"; exec cat >/dev/null'],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.bus.stdout.readline().decode().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-run-session gave no bus address")
        if keyring:
            self._start_keyring(timeout)

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _start_keyring(self, timeout):
        home = os.path.join(self.folder, "home")
        runtime = os.path.join(self.folder, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = {**os.environ, **self.env(), "HOME": home,
               "XDG_DATA_HOME": os.path.join(home, "data"),
               "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_RUNTIME_DIR": runtime}
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"test-password")
        self.keyring.stdin.close()
        deadline = time.monotonic() + timeout
        while not self._default_collection_ready():
            if self.keyring.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("gnome-keyring-daemon did not come up")
            time.sleep(0.05)

    def gdbus(self, method, *args, timeout=20):
        result = subprocess.run(
            ["gdbus", "call", "--session", "--timeout", str(timeout),
             "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
             "--method", "org.freedesktop.Secret.Service." + method, *args],
            env={**os.environ, **self.env()}, capture_output=True, text=True,
            timeout=timeout + 10)
        return result.returncode, result.stdout

    def _default_collection_ready(self):
        code, out = self.gdbus("ReadAlias", "default")
        return code == 0 and LOGIN in out

    def pause(self):
        """Stops the keyring daemon (SIGSTOP): it stays on the bus and answers nothing."""
        os.kill(self.keyring.pid, signal.SIGSTOP)
        self.paused = True

    def resume(self):
        os.kill(self.keyring.pid, signal.SIGCONT)
        self.paused = False

    def items(self, **attributes):
        """The items that carry these attributes: (unlocked paths, locked paths)."""
        query = "{" + ", ".join(f"'{k}': '{v}'" for k, v in attributes.items()) + "}"
        code, out = self.gdbus("SearchItems", query)
        if code != 0:
            raise RuntimeError("could not search the keyring: " + out)
        groups = re.findall(r"\[([^\]]*)\]", out)
        unlocked, locked = (re.findall(r"'(/[^']*)'", group) for group in groups[:2])
        return unlocked, locked

    def answers(self):
        """Whether the daemon answers a call now."""
        code, _ = self.gdbus("ReadAlias", "default", timeout=2)
        return code == 0

    def lock(self):
        """Locks the login keyring; unlocking it again would need a person."""
        code, out = self.gdbus("Lock", f"['{LOGIN}']")
        if code != 0:
            raise RuntimeError("could not lock the keyring: " + out)

    def stop(self):
        if self.keyring and self.keyring.poll() is None:
            if self.paused:
                self.resume()
            self.keyring.terminate()
            try:
                self.keyring.wait(10)
            except subprocess.TimeoutExpired:
                self.keyring.kill()
                self.keyring.wait(10)
        if self.bus.poll() is None:
            try:
                self.bus.stdin.close()
                self.bus.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.bus.kill()
                self.bus.wait(10)
        # Our ends of the bus's pipes, its output included (it gave the address); closing a
        # closed one does nothing.
        self.bus.stdin.close()
        self.bus.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--no-keyring", action="store_true")
    args = parser.parse_args()
    service = SecretService(keyring=not args.no_keyring)
    print(json.dumps({"address": service.address}), flush=True)
    try:
        for line in sys.stdin:
            command = line.strip()
            if command == "lock":
                service.lock()
                print(json.dumps({"locked": True}), flush=True)
            elif command == "pause":
                service.pause()
                print(json.dumps({"paused": True}), flush=True)
            elif command == "resume":
                service.resume()
                print(json.dumps({"paused": False}), flush=True)
    finally:
        service.stop()


if __name__ == "__main__":
    main()
