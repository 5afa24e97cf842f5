"""What the try-it scripts share: the build, a private folder for the shell's per-user files,
a stand-in browser that only prints what the shell asks it to open, and a run of the drawing
example with the stand-ins' settings. The stand-ins themselves are the tests' own
(tests/support)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(REPO, "build")
sys.path.insert(0, os.path.join(REPO, "tests", "support"))

PROXY_VARIABLES = ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                   "http_proxy", "NO_PROXY", "no_proxy")
# The kinds of address the stand-in browser takes in place of the person's own.
BROWSER_TYPES = ("x-scheme-handler/https", "x-scheme-handler/http")


def build():
    """Installs what is missing and builds, as scripts/run-example.sh does."""
    subprocess.run([os.path.join(REPO, "scripts", "install-deps.sh")], check=True)
    subprocess.run([os.path.join(REPO, "scripts", "build.sh")], check=True)


def build_setting(name, default):
    """A value of the build's CMake cache (the account website, the version...)."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":")[0] == name:
                    return value
    except OSError:
        pass
    return default


class TryFolder:
    """The shell's data, settings, caches and single-instance socket in a folder of their own, so
    a try never touches the person's own files or hands its start to a shell already running."""

    def __init__(self, example="drawing"):
        self.root = tempfile.mkdtemp(prefix="orvane-try-")
        self.app = os.path.join(self.root, "app")
        shutil.copytree(os.path.join(REPO, "examples", example, "app"), self.app)
        shutil.copy(os.path.join(REPO, "examples", example, "shell.json"), self.root)
        self.folders = {name: self._folder(name) for name in ("data", "config", "cache", "runtime")}
        os.chmod(self.folders["runtime"], 0o700)
        self._install_browser()

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def _install_browser(self):
        script = os.path.join(self.root, "stand-in-browser.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    "printf '\\n[stand-in browser] the shell asked to open %s\\n' \"$1\" >&2\n")
        os.chmod(script, 0o755)
        applications = self._folder("data/applications")
        with open(os.path.join(applications, "orvane-try-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec={script} %u\nMimeType={';'.join(BROWSER_TYPES)};\nNoDisplay=true\n")
        with open(os.path.join(self.folders["config"], "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for kind in BROWSER_TYPES:
                f.write(f"{kind}=orvane-try-browser.desktop\n")

    def write_shell_json(self, settings):
        with open(os.path.join(self.root, "shell.json"), "w") as f:
            json.dump(settings, f, indent=2)

    def env(self, extra):
        env = dict(os.environ)
        for name in PROXY_VARIABLES:
            env.pop(name, None)
        # A Wayland display named relative to the person's runtime folder keeps working.
        wayland = env.get("WAYLAND_DISPLAY")
        if wayland and not wayland.startswith("/") and env.get("XDG_RUNTIME_DIR"):
            env["WAYLAND_DISPLAY"] = os.path.join(env["XDG_RUNTIME_DIR"], wayland)
        env.update({
            "ORVANE_DESKTOP_ROOT": self.app,
            "XDG_DATA_HOME": self.folders["data"],
            "XDG_CONFIG_HOME": self.folders["config"],
            "XDG_CACHE_HOME": self.folders["cache"],
            "XDG_RUNTIME_DIR": self.folders["runtime"],
            "NO_AT_BRIDGE": "1",
        })
        env.update(extra)
        return env

    def run_shell(self, extra_env):
        """Runs the shell on the copied example until its last window closes."""
        command = [os.path.join(BUILD, "orvane-desktop")]
        if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
            print("No display found: running the shell under xvfb-run (an invisible X server).")
            command = ["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", *command]
        return subprocess.call(command, env=self.env(extra_env), cwd=self.root)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)
