#!/usr/bin/env python3
"""Start-up time and memory of the shell beside a bare WebKitGTK window loading the same page.

Each run starts the program, and the page's first script reports to a loopback collector;
the time from the program's start to that report is the start-up time, and the resident memory
of the program and its web processes at that moment is its memory. Runs alternate between the
two programs so that both see the same machine.

    bench/startup.py [--runs N]     (from the repository, after scripts/build.sh)
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Collector, Xvfb  # noqa: E402
from proc_tree import tree_rss_kib  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>bench</title>
<script>fetch('http://127.0.0.1:%d/first-script', {method: 'POST', body: '1'});</script>
<p>Start-up benchmark page.</p>"""


def measure(command, env, collector):
    collector.reports.clear()
    start = time.monotonic()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        collector.wait("first-script", timeout=60)
        elapsed = time.monotonic() - start
        time.sleep(0.3)  # let the page settle before reading memory
        return elapsed, tree_rss_kib(process.pid)
    finally:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    options = parser.parse_args()

    collector = Collector()
    xvfb = Xvfb().start()
    work = tempfile.mkdtemp(prefix="ov-bench-")
    try:
        app = os.path.join(work, "app")
        os.makedirs(app)
        with open(os.path.join(app, "index.html"), "w") as f:
            f.write(PAGE % collector.port)
        env = dict(os.environ, DISPLAY=xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   ORVANE_DESKTOP_ROOT=app)
        for name in ("data", "config", "runtime"):
            os.makedirs(os.path.join(work, name), mode=0o700)
        env.update(XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CONFIG_HOME=os.path.join(work, "config"),
                   XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
        programs = {
            "bare WebKitGTK window": [os.path.join(options.build, "bench", "bare_webview"), app],
            "orvane-desktop": [os.path.join(options.build, "orvane-desktop")],
        }
        results = {name: [] for name in programs}
        measure(programs["orvane-desktop"], env, collector)  # warm the caches once
        for _ in range(options.runs):
            for name, command in programs.items():
                results[name].append(measure(command, env, collector))
        print(f"{'program':<24}{'first script (median)':>24}{'memory (median)':>18}")
        for name, runs in results.items():
            seconds = statistics.median(r[0] for r in runs)
            memory = statistics.median(r[1] for r in runs) / 1024
            print(f"{name:<24}{seconds * 1000:>21.0f} ms{memory:>14.1f} MiB")
        bare = statistics.median(r[0] for r in results["bare WebKitGTK window"])
        shell = statistics.median(r[0] for r in results["orvane-desktop"])
        print(f"start-up ratio shell / bare: {shell / bare:.2f}")
    finally:
        xvfb.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
