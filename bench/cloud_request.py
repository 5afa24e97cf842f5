#!/usr/bin/env python3
"""cloud.request of a large body beside readFile of a file of the same size.

A real page in the shell signs in to a stand-in of the account website (TLS on loopback, its
certificate trusted through SSL_CERT_FILE, the site's name resolved to loopback by
tests' resolver shim, the token kept in a private gnome-keyring), then alternates
cloud.request GET of a body of the given size with readFile of a file of that size, timing
each with performance.now(). Memory is measured in fresh runs of their own, one for a single
cloud.request and one for a single readFile: the resident memory of the shell's own process is
sampled while the page is idle and during the call.

    bench/cloud_request.py [--runs N] [--size-mib M]   (from the repository, after scripts/build.sh)
"""

import argparse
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
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from account_site import AccountWebsite  # noqa: E402
from file_io import MIB, Sampler  # noqa: E402
from harness import Collector, Xvfb  # noqa: E402
from https_site import Answer  # noqa: E402
from secret_service import SecretService  # noqa: E402

TIME_RATIO_TARGET = 1.5
MEMORY_TARGET = 2.5
SHELL = "orvane-desktop"

PAGE = """<!doctype html><meta charset="utf-8"><title>cloud bench</title>
<script>
const REPORT = 'http://127.0.0.1:%(port)d/';
const PLAN = %(plan)s;
const report = (key, value) => fetch(REPORT + key, {method: 'POST', body: JSON.stringify(value)});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  try {
    const api = window.orvaneDesktop;
    const signedIn = new Promise((resolve) => api.account.onChange((s) => {
      if (s.state === 'signed_in') resolve();
    }));
    await api.account.signIn();
    await signedIn;
    const [input] = await api.launchFiles();
    await sleep(PLAN.idleMs);
    for (const step of PLAN.steps) {
      await report('phase', step);
      const start = performance.now();
      let length = 0;
      if (step.op === 'cloud') {
        const answer = await api.cloud.request({path: '/api/v1/sync/big'});
        if (answer.status !== 200) throw new Error('cloud answered ' + answer.status);
        length = answer.body.length;
      } else {
        length = (await api.readFile(input)).length;
      }
      const ms = performance.now() - start;
      await report('time', {op: step.op, run: step.run, ms, length});
      await sleep(PLAN.settleMs);
    }
    await report('phase', {op: 'done'});
  } catch (e) {
    await report('failed', String(e && e.message || e));
  }
})();
</script>"""


class Bench:
    def __init__(self, options):
        self.options = options
        self.size = options.size_mib * MIB
        self.collector = Collector()
        self.xvfb = Xvfb().start()
        self.keyring = SecretService()
        self.website = AccountWebsite(options.host, options.token_prefix)
        self.website.token_answers = [self.website.approval()]
        body = os.urandom(self.size)
        self.website.sync_answer("/api/v1/sync/big", Answer(
            200, body, [("Content-Type", "application/octet-stream")]))
        self.work = tempfile.mkdtemp(prefix="ov-bench-")
        self.app = os.path.join(self.work, "app")
        os.makedirs(self.app)
        self.input = os.path.join(self.work, "bench.bin")
        with open(self.input, "wb") as f:
            f.write(body)
        for name in ("data", "config", "runtime"):
            os.makedirs(os.path.join(self.work, name), mode=0o700)

    def env(self):
        env = dict(os.environ, DISPLAY=self.xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   ORVANE_DESKTOP_ROOT=self.app, GSETTINGS_BACKEND="memory",
                   XDG_DATA_HOME=os.path.join(self.work, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.work, "config"),
                   XDG_RUNTIME_DIR=os.path.join(self.work, "runtime"),
                   SSL_CERT_FILE=self.website.ca_file,
                   LD_PRELOAD=os.path.join(self.options.build, "tests",
                                           "libov_resolve_to_loopback.so"),
                   OV_LOOPBACK_PORTS=f"{self.options.host}={self.website.site.port}",
                   **self.keyring.env())
        for name in ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                     "http_proxy"):
            env.pop(name, None)
        return env

    def run_page(self, steps, idle_ms=1500, settle_ms=400):
        with open(os.path.join(self.app, "index.html"), "w") as f:
            f.write(PAGE % {"port": self.collector.port, "plan": json.dumps(
                {"steps": steps, "idleMs": idle_ms, "settleMs": settle_ms})})
        with self.collector.cond:
            self.collector.reports.clear()
        program = os.path.join(self.options.build, "orvane-desktop")
        process = subprocess.Popen([program, self.input], env=self.env(), cwd=self.work,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        steps = []
        for run in range(self.options.runs):
            order = ["cloud", "readFile"] if run % 2 == 0 else ["readFile", "cloud"]
            steps += [{"op": op, "run": run} for op in order]
        times, _, _ = self.run_page(steps)
        for t in times:
            if t["length"] != self.size:
                raise RuntimeError(f"{t['op']} gave {t['length']} bytes, not {self.size}")
        return {op: [t["ms"] for t in times if t["op"] == op] for op in ("cloud", "readFile")}

    def memory(self, op):
        _, sampler, hwm = self.run_page([{"op": op, "run": 0}])
        _, each = sampler.peak(op)
        return {"idle": sampler.idle().get(SHELL, 0), "peak": each.get(SHELL, 0),
                "hwm": hwm.get(SHELL, 0)}

    def close(self):
        self.collector.close()
        self.xvfb.stop()
        self.keyring.stop()
        self.website.close()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--host", default=os.environ.get("OV_ACCOUNT_SITE", "https://orvane.com")
                        [len("https://"):])
    parser.add_argument("--token-prefix", default=os.environ.get("OV_ACCOUNT_TOKEN_PREFIX",
                                                                 "ovu_"))
    options = parser.parse_args()

    bench = Bench(options)
    try:
        by_op = bench.timing()
        memory = {op: bench.memory(op) for op in ("cloud", "readFile")}
    finally:
        bench.close()

    size_mib = options.size_mib
    print(f"body size {size_mib} MiB, {options.runs} runs of each, side by side in one run")
    print(f"{'call':<16}{'median':>10}{'min':>10}{'max':>10}{'MiB/s':>10}")
    names = {"cloud": "cloud.request", "readFile": "readFile"}
    for op, values in by_op.items():
        median = statistics.median(values)
        print(f"{names[op]:<16}{median:>7.0f} ms{min(values):>7.0f} ms{max(values):>7.0f} ms"
              f"{size_mib / (median / 1000):>10.0f}")
    ratio = statistics.median(by_op["cloud"]) / statistics.median(by_op["readFile"])
    verdict = "meets" if ratio <= TIME_RATIO_TARGET else "misses"
    print(f"cloud.request / readFile: {ratio:.2f} ({verdict} the target of {TIME_RATIO_TARGET})")

    mib = lambda kib: kib / 1024  # noqa: E731
    print()
    print(f"memory of the shell's own process ({SHELL}) during one call (a fresh run), MiB:")
    print(f"{'call':<16}{'settled':>9}{'peak':>9}{'VmHWM':>9}{'growth/size':>13}")
    for op, m in memory.items():
        growth = mib(m["peak"] - m["idle"]) / size_mib
        print(f"{names[op]:<16}{mib(m['idle']):>9.0f}{mib(m['peak']):>9.0f}{mib(m['hwm']):>9.0f}"
              f"{growth:>12.2f}x")
    m = memory["cloud"]
    growth = mib(max(m["peak"], m["hwm"]) - m["idle"]) / size_mib
    verdict = "meets" if growth <= MEMORY_TARGET else "misses"
    print(f"cloud.request: the shell's peak above idle / body size {growth:.2f}x ({verdict} the "
          f"target of {MEMORY_TARGET}x)")


if __name__ == "__main__":
    main()
