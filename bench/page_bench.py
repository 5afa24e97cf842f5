"""What the benchmarks of timed page calls share: a work folder with an app folder and the
program's own XDG folders, an X server, a loopback collector, and a page that runs a plan of
steps in the shell and times each call with performance.now().

The page reports to the collector: 'time' {op, run, ms, length} per timed step, 'done' at the
end and 'failed' with the message when something threw. A benchmark's script gives the page an
object `bench`:

    prepare()     once, before the page idles for PLAN.idleMs
    before(step)  optional, before each step; a true answer means the step is done, untimed
    timed(step)   the timed call; gives the number of bytes it moved
    after(step)   optional, after the time is taken (checks that must not count)
    finish()      optional, after the last step
"""

import json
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

PAGE = """<!doctype html><meta charset="utf-8"><title>%(title)s</title>
<script>
const REPORT = 'http://127.0.0.1:%(port)d/';
const PLAN = %(plan)s;
const report = (key, value) => fetch(REPORT + key, {method: 'POST', body: JSON.stringify(value)});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const api = window.orvaneDesktop;

%(script)s

(async () => {
  try {
    await bench.prepare();
    await sleep(PLAN.idleMs);
    for (const step of PLAN.steps) {
      if (bench.before && await bench.before(step)) continue;
      const start = performance.now();
      const length = await bench.timed(step);
      const ms = performance.now() - start;
      if (bench.after) bench.after(step);
      await report('time', {op: step.op, run: step.run, ms, length});
      await sleep(PLAN.settleMs);
    }
    if (bench.finish) await bench.finish();
    await report('done', true);
  } catch (e) {
    await report('failed', String(e && e.message || e));
  }
})();
</script>"""


def rounds(ops, runs):
    """Steps of the ops in rounds, each round starting with the next op, so no op always runs
    first or after the same one."""
    steps = []
    for run in range(runs):
        turn = ops[run % len(ops):] + ops[:run % len(ops)]
        steps += [{"op": op, "run": run} for op in turn]
    return steps


def times_by_op(times, ops, size):
    """The page's times in ms for each op; every timed call must have moved `size` bytes."""
    for t in times:
        if t["length"] != size:
            raise RuntimeError(f"{t['op']} moved {t['length']} bytes, not {size}")
    return {op: [t["ms"] for t in times if t["op"] == op] for op in ops}


def print_times(by_name, size_mib, heading, width):
    """A table of median, fastest and slowest time and the median's throughput per name;
    returns the medians."""
    print(f"{heading:<{width}}{'median':>10}{'min':>10}{'max':>10}{'MiB/s':>10}")
    medians = {}
    for name, values in by_name.items():
        median = medians[name] = statistics.median(values)
        print(f"{name:<{width}}{median:>7.0f} ms{min(values):>7.0f} ms{max(values):>7.0f} ms"
              f"{size_mib / (median / 1000):>10.0f}")
    return medians


class PageBench:
    """The work folder, X server and collector of one benchmark; close() removes them."""

    def __init__(self, title, script):
        self.title = title
        self.script = script
        self.collector = Collector()
        self.xvfb = Xvfb().start()
        self.work = tempfile.mkdtemp(prefix="ov-bench-")
        self.app = os.path.join(self.work, "app")
        os.makedirs(self.app)
        for name in ("data", "config", "runtime"):
            os.makedirs(os.path.join(self.work, name), mode=0o700)

    def env(self):
        return dict(os.environ, DISPLAY=self.xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                    ORVANE_DESKTOP_ROOT=self.app, GSETTINGS_BACKEND="memory",
                    XDG_DATA_HOME=os.path.join(self.work, "data"),
                    XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                    XDG_RUNTIME_DIR=os.path.join(self.work, "runtime"))

    def start_page(self, program, args, plan):
        """Writes the page with the plan (steps, idleMs, settleMs, ...), forgets earlier reports
        and starts the program; the caller kills it."""
        with open(os.path.join(self.app, "index.html"), "w") as f:
            f.write(PAGE % {"title": self.title, "port": self.collector.port,
                            "plan": json.dumps(plan), "script": self.script})
        with self.collector.cond:
            self.collector.reports.clear()
        return subprocess.Popen([program, *args], env=self.env(), cwd=self.work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_page(self, process, timeout, interval, on_turn=None):
        """Waits until the page reports 'done'; raises when it failed, its program ended or the
        time ran out. `on_turn` runs at every turn of the wait (to answer the page)."""
        deadline = time.monotonic() + timeout
        while not self.collector.get("done"):
            if self.collector.get("failed"):
                raise RuntimeError("the page failed: " + self.collector.get("failed")[0])
            if time.monotonic() > deadline or process.poll() is not None:
                raise RuntimeError("the page did not finish; it reported "
                                   + json.dumps(self.collector.get("time")))
            if on_turn:
                on_turn()
            time.sleep(interval)

    def close(self):
        self.collector.close()
        self.xvfb.stop()
        shutil.rmtree(self.work, ignore_errors=True)
