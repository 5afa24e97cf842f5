#!/usr/bin/env python3
"""The local control server's relay rate and latency, beside its two floors, in one run.

A hub page in the real shell answers every relayed message at once. bench/control_load sends
ping requests over 1 and 32 keep-alive connections, first through the shell (relayed to the hub
page and back), then to bench/control_floor, a loopback responder on the same HTTP server that
answers without relaying. The hub page also times its own no-op command round trips through the
bridge (orvaneDesktop.control.server(), one after the other).

Targets: relayed throughput at 32 clients at least half the page's no-op command rate; the
1-client median latency at most 2 ms above the floor's 1-client median plus the page's no-op
command median.

    bench/control.py [--requests N] [--build DIR]   (from the repository, after scripts/build.sh)
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Collector, Xvfb  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>control bench</title>
<script>
const REPORT = 'http://127.0.0.1:%(port)d/';
const report = (key, value) => fetch(REPORT + key, {method: 'POST', body: JSON.stringify(value)});
(async () => {
  try {
    const control = window.orvaneDesktop.control;
    control.onRequest((message, caller, reply) =>
        reply({jsonrpc: '2.0', id: message.id, result: {}}));
    for (let i = 0; i < 200; i++) await control.server();  // warm up
    // The page's clock ticks in whole milliseconds, coarser than one call: each sample is the
    // mean of a group of calls made one after the other.
    const GROUP = 20;
    const times = [];
    const began = performance.now();
    for (let g = 0; g < Math.max(1, Math.floor(%(calls)d / GROUP)); g++) {
      const start = performance.now();
      for (let i = 0; i < GROUP; i++) await control.server();
      times.push((performance.now() - start) / GROUP);
    }
    const seconds = (performance.now() - began) / 1000;
    times.sort((a, b) => a - b);
    await report('noop', {calls: times.length * GROUP, rps: times.length * GROUP / seconds,
                          median_ms: times[times.length >> 1],
                          p99_ms: times[Math.floor(times.length * 0.99)]});
    // The same commands, 32 in flight at a time.
    const rounds = Math.max(1, Math.floor(%(calls)d / 32));
    const wide = performance.now();
    for (let i = 0; i < rounds; i++) {
      await Promise.all(Array.from({length: 32}, () => control.server()));
    }
    await report('noop32', {rps: rounds * 32 / ((performance.now() - wide) / 1000)});
    await report('server', await control.start());
  } catch (e) {
    await report('failed', String(e && e.message));
  }
})();
</script>"""


def load(build, port, token, clients, requests):
    program = os.path.join(build, "bench", "control_load")
    result = subprocess.run([program, str(port), token, str(clients), str(requests)],
                            capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError(f"control_load failed: {result.stdout} {result.stderr}")
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=3000, help="requests per client run")
    parser.add_argument("--calls", type=int, default=3000, help="no-op commands of the page")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    options = parser.parse_args()

    collector = Collector()
    xvfb = Xvfb().start()
    work = tempfile.mkdtemp(prefix="ov-bench-control-")
    app = os.path.join(work, "app")
    os.makedirs(app)
    with open(os.path.join(app, "index.html"), "w") as f:
        f.write(PAGE % {"port": collector.port, "calls": options.calls})
    with open(os.path.join(work, "shell.json"), "w") as f:
        json.dump({"app": "veltrim", "suite": True}, f)
    for name in ("data", "config", "runtime"):
        os.makedirs(os.path.join(work, name), mode=0o700)
    env = dict(os.environ, DISPLAY=xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
               ORVANE_DESKTOP_ROOT=app, GSETTINGS_BACKEND="memory",
               XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CONFIG_HOME=os.path.join(work, "config"),
               XDG_RUNTIME_DIR=os.path.join(work, "runtime"))
    shell = subprocess.Popen([os.path.join(options.build, "orvane-desktop")], env=env, cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    floor = subprocess.Popen([os.path.join(options.build, "bench", "control_floor")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        floor_port = int(floor.stdout.readline())
        deadline = time.monotonic() + 180
        while not collector.get("server"):
            if collector.get("failed"):
                raise RuntimeError("the page failed: " + collector.get("failed")[0])
            if time.monotonic() > deadline or shell.poll() is not None:
                raise RuntimeError("the hub page did not start the server")
            time.sleep(0.05)
        noop = collector.get("noop")[0]
        noop32 = collector.get("noop32")[0]
        server = collector.get("server")[0]
        rows = {}
        for clients in (1, 32):
            per_client = max(1, options.requests // clients)
            rows[("relayed", clients)] = load(options.build, server["port"], server["token"],
                                              clients, per_client)
            rows[("floor", clients)] = load(options.build, floor_port, "-", clients, per_client)
    finally:
        shell.kill()
        shell.wait(10)
        floor.stdin.close()
        floor.wait(10)
        xvfb.stop()
        collector.close()
        shutil.rmtree(work, ignore_errors=True)

    print(f"{'load':<22}{'clients':>8}{'req/s':>10}{'median ms':>11}{'p99 ms':>9}")
    for (kind, clients), row in sorted(rows.items(), key=lambda item: (item[0][1], item[0][0])):
        print(f"{kind:<22}{clients:>8}{row['rps']:>10.0f}{row['median_ms']:>11.3f}"
              f"{row['p99_ms']:>9.3f}")
    print(f"{'page no-op command':<22}{1:>8}{noop['rps']:>10.0f}{noop['median_ms']:>11.3f}"
          f"{noop['p99_ms']:>9.3f}")
    print(f"{'page no-op command':<22}{32:>8}{noop32['rps']:>10.0f}")
    throughput_target = noop["rps"] / 2
    latency_target = rows[("floor", 1)]["median_ms"] + noop["median_ms"] + 2
    relayed32 = rows[("relayed", 32)]["rps"]
    relayed1 = rows[("relayed", 1)]["median_ms"]
    print(f"relayed req/s at 32 clients {relayed32:.0f} (target >= {throughput_target:.0f}): "
          f"{'met' if relayed32 >= throughput_target else 'MISSED'}")
    print(f"relayed median at 1 client {relayed1:.3f} ms (target <= {latency_target:.3f} ms): "
          f"{'met' if relayed1 <= latency_target else 'MISSED'}")


if __name__ == "__main__":
    main()
