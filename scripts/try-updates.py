#!/usr/bin/env python3
"""Try the update check and install of the drawing example without a real update feed.

Makes a minisign key pair and a stand-in installer signed with it, then serves on loopback, over
TLS with a test certificate authority made now, an update feed whose release document offers a
version above the build's. The example runs with `updates` in its shell.json pointing there and
automatic checks on: about 30 seconds after start the shell checks the feed and asks whether to
install. "Install now" downloads the installer, verifies its signature, runs it with the
program's own path and ends the program; the stand-in installer only says that it ran.

Usage: scripts/try-updates.py
"""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import time

import trying

trying.build()

from https_site import Answer, StandinSite, json_answer  # noqa: E402

ARCH = {"x86_64": "x86_64", "aarch64": "aarch64"}.get(os.uname().machine, os.uname().machine)


def next_version(version):
    """The build's version with its minor number one higher: 0.4.0 gives 0.5.0."""
    major, minor = (version.split(".") + ["0", "0"])[:2]
    return f"{major}.{int(minor) + 1}.0"


class Signer:
    """A minisign key pair made now, without a password."""

    def __init__(self, folder):
        self.public, self.secret = os.path.join(folder, "try.pub"), os.path.join(folder, "try.key")
        subprocess.run(["minisign", "-G", "-W", "-p", self.public, "-s", self.secret],
                       check=True, stdout=subprocess.DEVNULL)

    def public_key(self):
        """What shell.json's `pubkey` holds: the base64 of the whole .pub file."""
        with open(self.public, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def signature(self, path, version):
        """What a release document's `signature` holds: the base64 of the whole .minisig file."""
        subprocess.run(["minisign", "-S", "-s", self.secret, "-m", path, "-t",
                        f"timestamp:{int(time.time())}\tversion:{version}"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


class Feed(StandinSite):
    """Answers every feed address with the release document, and serves the installer."""

    def __init__(self, release, installer):
        self.release, self.installer = release, installer
        self.downloaded = False
        super().__init__()

    def _builtin(self, record, earlier):
        if record.path.startswith("/feed/"):
            print(f"\n[stand-in feed] asked for {record.path}: offering {self.release['version']}",
                  flush=True)
            return json_answer(self.release)
        if record.path == "/downloads/installer":
            print("[stand-in feed] installer downloaded", flush=True)
            self.downloaded = True
            with open(self.installer, "rb") as f:
                return Answer(200, f.read(), [("Content-Type", "application/octet-stream")])
        return super()._builtin(record, earlier)


def main():
    version = trying.build_setting("CMAKE_PROJECT_VERSION", "0.4.0")
    offered = next_version(version)
    folder = trying.TryFolder()
    keys = tempfile.mkdtemp(prefix="orvane-try-keys-")
    marker = os.path.join(folder.root, "installer-ran.txt")
    installer = os.path.join(keys, "installer.sh")
    with open(installer, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{marker}.part' && "
                f"mv '{marker}.part' '{marker}'\n")
    signer = Signer(keys)
    feed = Feed(None, installer)
    feed.release = {
        "version": offered,
        "notes": "A stand-in release for trying updates.",
        "pub_date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "platforms": {f"linux-{ARCH}": {"url": feed.url + "/downloads/installer",
                                        "signature": signer.signature(installer, offered)}},
    }
    with open(os.path.join(folder.root, "shell.json")) as f:
        settings = json.load(f)
    settings["updates"] = {"endpoint": feed.url + "/feed/{{target}}/{{arch}}/{{current_version}}",
                           "pubkey": signer.public_key(), "auto": True}
    folder.write_shell_json(settings)
    try:
        print(f"Stand-in update feed on {feed.url}; this build is {version} and the feed offers "
              f"{offered}. Release document:\n{json.dumps(feed.release, indent=2)}\n"
              "About 30 seconds after start the shell checks the feed; choose \"Install now\".",
              flush=True)
        code = folder.run_shell({"SSL_CERT_FILE": feed.ca.cert_file})
        # The installer runs on its own once the shell has ended: give it a moment to say so.
        deadline = time.monotonic() + (10 if feed.downloaded else 0)
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.2)
        if os.path.exists(marker):
            with open(marker) as f:
                print("[stand-in installer] verified and run with: " + f.read().strip())
    finally:
        feed.close()  # its test authority goes with it
        shutil.rmtree(keys, ignore_errors=True)
        folder.remove()
    return code


if __name__ == "__main__":
    raise SystemExit(main())
