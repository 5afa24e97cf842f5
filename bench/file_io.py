#!/usr/bin/env python3
"""Whole-file reads and writes through the page bridge beside the web view's own fetch.

A real page in the shell reads a large file with orvaneDesktop.readFile, writes it back with
orvaneDesktop.writeFile, and fetches the same bytes from the app folder as
orvane://localhost/<name>; the three alternate in one run, and the page times each with
performance.now(). Memory is measured in fresh runs of their own, one for a single readFile and
one for a single fetch: the resident memory of the program and its WebKit processes is sampled
while the page is idle and during the transfer.

    bench/file_io.py [--runs N] [--size-mib M]     (from the repository, after scripts/build.sh)
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Collector, Xvfb  # noqa: E402
from proc_tree import descendants  # noqa: E402

MIB = 1 << 20
READ_RATIO_TARGET = 1.2
MEMORY_TARGET = 3.0

PAGE = """<!doctype html><meta charset="utf-8"><title>file bench</title>
<script>
const REPORT = 'http://127.0.0.1:%(port)d/';
const PLAN = %(plan)s;
const report = (key, value) => fetch(REPORT + key, {method: 'POST', body: JSON.stringify(value)});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every 4096th byte: enough to tell two transfers of the same file from different bytes.
function sample(bytes) {
  const out = [];
  for (let i = 0; i < bytes.length; i += 4096) out.push(bytes[i]);
  return out.join(',');
}

(async () => {
  try {
    const api = window.orvaneDesktop;
    const [input, output] = await api.launchFiles();
    const name = input.slice(input.lastIndexOf('/') + 1);
    let last = null;
    let seen = null;
    await sleep(PLAN.idleMs);
    for (const step of PLAN.steps) {
      await report('phase', step);
      const start = performance.now();
      let length = 0;
      if (step.op === 'fetch') {
        const response = await fetch(encodeURIComponent(name), {cache: 'no-store'});
        last = new Uint8Array(await response.arrayBuffer());
        length = last.length;
      } else if (step.op === 'readFile') {
        last = await api.readFile(input);
        length = last.length;
      } else {
        await api.writeFile(output, last);
        length = last.length;
      }
      const ms = performance.now() - start;
      if (step.op !== 'writeFile') {
        const now = sample(last);
        if (seen !== null && now !== seen) throw new Error(step.op + ' gave other bytes');
        seen = now;
      }
      await report('time', {op: step.op, run: step.run, ms, length});
      await sleep(PLAN.settleMs);
    }
    await report('phase', {op: 'done'});
  } catch (e) {
    await report('failed', String(e && e.message || e));
  }
})();
</script>"""


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def status_kib(pids, field):
    """One memory field of /proc/<pid>/status (VmRSS, VmHWM) per process name, in KiB."""
    found = {}
    for pid, name in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        found[name] = found.get(name, 0) + int(line.split()[1])
                        break
        except OSError:
            pass
    return found


def named_tree(pid):
    return [(p, name) for p in descendants(pid) if (name := process_name(p))]


class Sampler:
    """Samples the resident memory of a process tree, tagged with the page's current phase."""

    def __init__(self, pid, collector, interval=0.002):
        self.pid = pid
        self.collector = collector
        self.interval = interval
        self.samples = []  # (phase op, {process name: KiB})
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        pids, refreshed = named_tree(self.pid), time.monotonic()
        while not self.stop.is_set():
            if time.monotonic() - refreshed > 0.5:
                pids, refreshed = named_tree(self.pid), time.monotonic()
            phases = self.collector.get("phase")
            phase = phases[-1]["op"] if phases else "idle"
            self.samples.append((phase, status_kib(pids, "VmRSS")))
            time.sleep(self.interval)

    def finish(self):
        """Stops sampling; returns each process's VmHWM (its own peak), by name."""
        self.stop.set()
        self.thread.join(10)
        return status_kib(named_tree(self.pid), "VmHWM")

    def peak(self, phase):
        """The highest sum over the processes at one moment, and each one's own highest."""
        total, each = 0, {}
        for op, kib in self.samples:
            if op != phase:
                continue
            total = max(total, sum(kib.values()))
            for name, value in kib.items():
                each[name] = max(each.get(name, 0), value)
        return total, each

    def idle(self):
        """Each process's settled memory before the first transfer (median of the last half)."""
        rows = [kib for op, kib in self.samples if op == "idle"]
        rows = rows[len(rows) // 2:]
        names = {name for row in rows for name in row}
        return {name: statistics.median(row.get(name, 0) for row in rows) for name in names}


class Bench:
    def __init__(self, options):
        self.options = options
        self.size = options.size_mib * MIB
        self.collector = Collector()
        self.xvfb = Xvfb().start()
        self.work = tempfile.mkdtemp(prefix="ov-bench-")
        self.app = os.path.join(self.work, "app")
        os.makedirs(self.app)
        self.input = os.path.join(self.app, "bench.bin")
        with open(self.input, "wb") as f:
            for _ in range(options.size_mib):
                f.write(os.urandom(MIB))
        self.output = os.path.join(self.work, "files", "written.bin")
        os.makedirs(os.path.dirname(self.output))
        open(self.output, "wb").close()
        for name in ("data", "config", "runtime"):
            os.makedirs(os.path.join(self.work, name), mode=0o700)

    def env(self):
        return dict(os.environ, DISPLAY=self.xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                    ORVANE_DESKTOP_ROOT=self.app, GSETTINGS_BACKEND="memory",
                    XDG_DATA_HOME=os.path.join(self.work, "data"),
                    XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                    XDG_RUNTIME_DIR=os.path.join(self.work, "runtime"))

    def run_page(self, steps, idle_ms=1500, settle_ms=400):
        """Runs the program once with the given steps; returns (times, sampler, VmHWM KiB)."""
        with open(os.path.join(self.app, "index.html"), "w") as f:
            f.write(PAGE % {"port": self.collector.port, "plan": json.dumps(
                {"steps": steps, "idleMs": idle_ms, "settleMs": settle_ms})})
        with self.collector.cond:
            self.collector.reports.clear()
        program = os.path.join(self.options.build, "orvane-desktop")
        process = subprocess.Popen([program, self.input, self.output], env=self.env(),
                                   cwd=self.work, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        sampler = Sampler(process.pid, self.collector)
        try:
            deadline = time.monotonic() + 60 + 30 * len(steps)
            while True:
                if self.collector.get("failed"):
                    raise RuntimeError("the page failed: " + self.collector.get("failed")[0])
                phases = self.collector.get("phase")
                if phases and phases[-1]["op"] == "done":
                    break
                if time.monotonic() > deadline or process.poll() is not None:
                    raise RuntimeError("the page did not finish; it reported "
                                       + json.dumps(self.collector.get("time")))
                time.sleep(0.05)
            hwm = sampler.finish()
            return self.collector.get("time"), sampler, hwm
        finally:
            sampler.stop.set()
            process.kill()
            process.wait(10)

    def timing(self):
        ops = ["fetch", "readFile", "writeFile"]
        steps = []
        for run in range(self.options.runs):
            # Each round starts with another of the reads, so neither always comes first.
            reads = ["fetch", "readFile"] if run % 2 == 0 else ["readFile", "fetch"]
            steps += [{"op": op, "run": run} for op in reads + ["writeFile"]]
        self.run_page([{"op": "fetch", "run": -1}], idle_ms=200, settle_ms=100)  # warm caches
        times, _, _ = self.run_page(steps)
        by_op = {op: [t["ms"] for t in times if t["op"] == op] for op in ops}
        for t in times:
            if t["length"] != self.size:
                raise RuntimeError(f"{t['op']} moved {t['length']} bytes, not {self.size}")
        if file_hash(self.output) != file_hash(self.input):
            raise RuntimeError("the written file differs from the one read")
        return by_op

    def memory(self, op):
        """A fresh run with one transfer, or none (op None) for the idle program's peaks."""
        _, sampler, hwm = self.run_page([{"op": op, "run": 0}] if op else [])
        total, each = sampler.peak(op)
        return {"idle": sampler.idle(), "peak": total, "peak_each": each, "hwm": hwm}

    def close(self):
        self.collector.close()
        self.xvfb.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    options = parser.parse_args()

    bench = Bench(options)
    try:
        by_op = bench.timing()
        memory = {op: bench.memory(op) for op in ("readFile", "fetch", None)}
    finally:
        bench.close()

    size_mib = options.size_mib
    print(f"file size {size_mib} MiB, {options.runs} runs of each, side by side in one run")
    print(f"{'transfer':<12}{'median':>10}{'min':>10}{'max':>10}{'MiB/s':>10}")
    for op, values in by_op.items():
        median = statistics.median(values)
        print(f"{op:<12}{median:>7.0f} ms{min(values):>7.0f} ms{max(values):>7.0f} ms"
              f"{size_mib / (median / 1000):>10.0f}")
    ratio = statistics.median(by_op["readFile"]) / statistics.median(by_op["fetch"])
    verdict = "meets" if ratio <= READ_RATIO_TARGET else "misses"
    print(f"readFile / fetch: {ratio:.2f} ({verdict} the target of {READ_RATIO_TARGET})")
    write_ratio = statistics.median(by_op["writeFile"]) / statistics.median(by_op["fetch"])
    print(f"writeFile / fetch: {write_ratio:.2f}")

    mib = lambda kib: kib / 1024  # noqa: E731
    idle_hwm = memory[None]["hwm"]
    for op in ("readFile", "fetch"):
        m = memory[op]
        print()
        print(f"memory during one {op} (a fresh run), MiB:")
        print(f"{'process':<18}{'settled':>9}{'peak':>9}{'VmHWM':>9}{'VmHWM idle run':>16}")
        for name in sorted(m["hwm"]):
            print(f"{name:<18}{mib(m['idle'].get(name, 0)):>9.0f}"
                  f"{mib(m['peak_each'].get(name, 0)):>9.0f}{mib(m['hwm'][name]):>9.0f}"
                  f"{mib(idle_hwm.get(name, 0)):>16.0f}")
        settled = sum(m["idle"].values())
        hwm, hwm_idle = sum(m["hwm"].values()), sum(idle_hwm.values())
        print(f"{'all (at once)':<18}{mib(settled):>9.0f}{mib(m['peak']):>9.0f}{mib(hwm):>9.0f}"
              f"{mib(hwm_idle):>16.0f}")
        print(f"  peak / size {mib(m['peak']) / size_mib:.2f}x; growth over settled "
              f"{mib(m['peak'] - settled) / size_mib:.2f}x of the size; "
              f"VmHWM growth over the idle run {mib(hwm - hwm_idle) / size_mib:.2f}x")
    m = memory["readFile"]
    growth = mib(m["peak"] - sum(m["idle"].values())) / size_mib
    verdict = "meets" if growth <= MEMORY_TARGET else "misses"
    print(f"readFile: memory growth / file size {growth:.2f}x ({verdict} the target of "
          f"{MEMORY_TARGET}x); the idle program alone holds {mib(sum(m['idle'].values())):.0f} "
          f"MiB")


if __name__ == "__main__":
    main()
