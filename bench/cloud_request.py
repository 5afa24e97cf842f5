#!/usr/bin/env python3
"""cloud.request of a large body beside readFile of a file of the same size.

A real page in the shell signs in to a stand-in of the account website (TLS on loopback, its
certificate trusted through SSL_CERT_FILE, the site's name resolved to loopback by
tests' resolver shim, the token kept in a private gnome-keyring), then alternates
cloud.request GET of a body of the given size with readFile of a file of that size, timing
each with performance.now(). The same body fetched by the curl program from the same site,
before and after, is the floor. Memory is measured in fresh runs of their own, one for a single
cloud.request and one for a single readFile: the resident memory of the shell's own process is
sampled while the page is idle and during the call, and beside it the memory files the shell
holds open (the answer's own bytes on their way to the page).

    bench/cloud_request.py [--runs N] [--size-mib M]   (from the repository, after scripts/build.sh)
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from account_site import AccountWebsite  # noqa: E402
from file_io import MIB, by_name, named_tree  # noqa: E402
from https_site import Answer  # noqa: E402
from page_bench import PageBench, print_times, rounds, times_by_op  # noqa: E402
from secret_service import SecretService  # noqa: E402

TIME_RATIO_TARGET = 1.5  # cloud.request at most this many times curl's time for the body
MEMORY_TARGET = 1.0
SHELL = "orvane-desktop"

# What the timed page (page_bench.py) does here: it signs in, then each step is a cloud.request
# of the big body or a readFile of the launch file. The phase it reports before each step tags
# the memory samples.
SCRIPT = """let input;
const bench = {
  async prepare() {
    const signedIn = new Promise((resolve) => api.account.onChange((s) => {
      if (s.state === 'signed_in') resolve();
    }));
    await api.account.signIn();
    await signedIn;
    [input] = await api.launchFiles();
  },
  async before(step) {
    await report('phase', step);
  },
  async timed(step) {
    if (step.op === 'cloud') {
      const answer = await api.cloud.request({path: '/api/v1/sync/big'});
      if (answer.status !== 200) throw new Error('cloud answered ' + answer.status);
      return answer.body.length;
    }
    return (await api.readFile(input)).length;
  },
  async finish() {
    await report('phase', {op: 'done'});
  },
};"""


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
            self.samples.append((phase, by_name(pids, "VmRSS"), memory_files_kib(self.pid)))
            time.sleep(self.interval)

    def finish(self):
        """Stops sampling; returns each process's VmHWM (its own peak), by name."""
        self.stop.set()
        self.thread.join(10)
        return by_name(named_tree(self.pid), "VmHWM")

    def peak(self, phase):
        """The highest sum over the processes at one moment, each one's own highest, and the
        highest of the shell's resident memory and its open memory files together."""
        total, each, with_files = 0, {}, 0
        for op, kib, files in self.samples:
            if op != phase:
                continue
            total = max(total, sum(kib.values()))
            for name, value in kib.items():
                each[name] = max(each.get(name, 0), value)
            with_files = max(with_files, kib.get(SHELL, 0) + files)
        return total, each, with_files

    def idle(self):
        """Each process's settled memory before the first transfer (median of the last half)."""
        rows = [kib for op, kib, _ in self.samples if op == "idle"]
        rows = rows[len(rows) // 2:]
        names = {name for row in rows for name in row}
        return {name: statistics.median(row.get(name, 0) for row in rows) for name in names}


def memory_files_kib(pid):
    """The sizes of the memory files (memfd) the process holds open, in KiB."""
    total = 0
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return 0
    for name in names:
        path = os.path.join(folder, name)
        try:
            if os.readlink(path).startswith("/memfd:"):
                total += os.stat(path).st_size
        except OSError:
            pass
    return total // 1024


class Bench(PageBench):
    def __init__(self, options):
        super().__init__("cloud bench", SCRIPT)
        self.options = options
        self.size = options.size_mib * MIB
        self.keyring = SecretService()
        self.website = AccountWebsite(options.host, options.token_prefix)
        self.website.token_answers = [self.website.approval()]
        body = os.urandom(self.size)
        self.website.sync_answer("/api/v1/sync/big", Answer(
            200, body, [("Content-Type", "application/octet-stream")]))
        self.input = os.path.join(self.work, "bench.bin")
        with open(self.input, "wb") as f:
            f.write(body)

    def env(self):
        env = dict(super().env(), SSL_CERT_FILE=self.website.ca_file,
                   LD_PRELOAD=os.path.join(self.options.build, "tests",
                                           "libov_resolve_to_loopback.so"),
                   OV_LOOPBACK_PORTS=f"{self.options.host}={self.website.site.port}",
                   **self.keyring.env())
        for name in ("ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                     "http_proxy"):
            env.pop(name, None)
        return env

    def run_page(self, steps, idle_ms=1500, settle_ms=400):
        program = os.path.join(self.options.build, "orvane-desktop")
        process = self.start_page(program, [self.input],
                                  {"steps": steps, "idleMs": idle_ms, "settleMs": settle_ms})
        sampler = Sampler(process.pid, self.collector)
        try:
            self.wait_page(process, 60 + 30 * len(steps), 0.05)
            hwm = sampler.finish()
            return self.collector.get("time"), sampler, hwm
        finally:
            sampler.stop.set()
            process.kill()
            process.wait(10)

    def timing(self):
        ops = ["cloud", "readFile"]
        times, _, _ = self.run_page(rounds(ops, self.options.runs))
        return times_by_op(times, ops, self.size)

    def memory(self, op):
        _, sampler, hwm = self.run_page([{"op": op, "run": 0}])
        _, each, with_files = sampler.peak(op)
        return {"idle": sampler.idle().get(SHELL, 0), "peak": each.get(SHELL, 0),
                "hwm": hwm.get(SHELL, 0), "with_files": with_files}

    def curl_ms(self, runs):
        """The curl program fetching the same body from the same site: the floor."""
        port = self.website.site.port
        host = self.options.host
        times = []
        for _ in range(runs):
            result = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "--cacert", self.website.ca_file,
                 "--resolve", f"{host}:{port}:127.0.0.1", "-w", "%{size_download} %{time_total}",
                 "-H", "Authorization: Bearer " + self.website.token,
                 f"https://{host}:{port}/api/v1/sync/big"],
                capture_output=True, text=True, timeout=120, check=True)
            size, seconds = result.stdout.split()
            if int(size) != self.size:
                raise RuntimeError(f"curl got {size} bytes, not {self.size}")
            times.append(float(seconds) * 1000)
        return times

    def close(self):
        super().close()
        self.keyring.stop()
        self.website.close()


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
        floor = bench.curl_ms(options.runs)
        by_op = bench.timing()
        floor += bench.curl_ms(options.runs)
        memory = {op: bench.memory(op) for op in ("cloud", "readFile")}
    finally:
        bench.close()

    size_mib = options.size_mib
    print(f"body size {size_mib} MiB, {options.runs} runs of each, side by side in one run "
          f"(curl {options.runs} times before and after)")
    names = {"cloud": "cloud.request", "readFile": "readFile", "curl": "curl (floor)"}
    medians = print_times({names[op]: values for op, values in {**by_op, "curl": floor}.items()},
                          size_mib, "call", 16)
    ratio = medians["cloud.request"] / medians["curl (floor)"]
    verdict = "meets" if ratio <= TIME_RATIO_TARGET else "misses"
    print(f"cloud.request / curl: {ratio:.2f} ({verdict} the target of {TIME_RATIO_TARGET})")
    print(f"cloud.request / readFile: {medians['cloud.request'] / medians['readFile']:.2f}")

    mib = lambda kib: kib / 1024  # noqa: E731
    print()
    print(f"memory of the shell's own process ({SHELL}) during one call (a fresh run), MiB:")
    print(f"{'call':<16}{'settled':>9}{'peak':>9}{'VmHWM':>9}{'growth/size':>13}"
          f"{'with memory files':>19}")
    for op, m in memory.items():
        growth = mib(m["peak"] - m["idle"]) / size_mib
        with_files = mib(m["with_files"] - m["idle"]) / size_mib
        print(f"{names[op]:<16}{mib(m['idle']):>9.0f}{mib(m['peak']):>9.0f}{mib(m['hwm']):>9.0f}"
              f"{growth:>12.2f}x{with_files:>18.2f}x")
    m = memory["cloud"]
    growth = mib(max(m["peak"], m["hwm"]) - m["idle"]) / size_mib
    verdict = "meets" if growth <= MEMORY_TARGET else "misses"
    print(f"cloud.request: the shell's peak above idle / body size {growth:.2f}x ({verdict} the "
          f"target of {MEMORY_TARGET}x)")


if __name__ == "__main__":
    main()
