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

Then another user floods the port, three ways in turn (two processes each, the flooding
stand-in of the tests, run as nobody through setpriv when the benchmark runs as root, else as
the same user, which the table then says): pipelined requests of 12 500 header fields,
idle connections reopened as soon as they are dropped, and 4 MiB bodies without the token.
Meanwhile a tool with the token sends pings on fresh connections, every fourth waiting 50 ms
between connecting and sending (not counted in its time). Targets: every ping answered, the
99th percentile under 250 ms under every flood. Beside them: how much the shell's peak
resident memory grew under each flood, and how many connections per second the floods reopened.

    bench/control.py [--requests N] [--build DIR]   (from the repository, after scripts/build.sh)
"""

import argparse
import http.client
import json
import os
import select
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


FLOOD = os.path.join(ROOT, "tests", "support", "connection_flood.py")
FLOODS = [("pipelined headers of 12 500 fields", "fields", 300),
          ("idle connections reopened", "idle", 400),
          ("4 MiB bodies without the token", "body", 256)]


def memory_of(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def tool_under_flood(port, token, style, connections, requests, another_user):
    """Starts two flooding processes, then times the tool's pings; returns (times in ms,
    failures, the connections the floods reopened)."""
    with open(FLOOD) as f:
        source = f.read()
    prefix = (["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
              if another_user else [])
    floods = [subprocess.Popen([*prefix, sys.executable, "-c", source, str(port),
                                str(connections), "300", style],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
              for _ in range(2)]
    times, failures, reopened = [], [], 0
    try:
        for flood in floods:
            ready, _, _ = select.select([flood.stdout], [], [], 60)
            if not ready or flood.stdout.readline().strip() != "ready":
                raise RuntimeError(f"the {style} flood did not get going")
        for i in range(requests):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            began = time.perf_counter()
            try:
                connection.connect()
                paused = 0.0
                if i % 4 == 3:
                    pause = time.perf_counter()
                    time.sleep(0.05)
                    paused = time.perf_counter() - pause
                connection.request("POST", "/control", json.dumps(
                    {"jsonrpc": "2.0", "id": i, "method": "ping"}),
                    {"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
                response = connection.getresponse()
                body = json.loads(response.read())
                took = time.perf_counter() - began - paused
                if response.status != 200 or body.get("id") != i:
                    failures.append(f"{i}: {response.status}")
                else:
                    times.append(took * 1000)
            except (OSError, ValueError) as e:
                failures.append(f"{i}: {e!r}")
            finally:
                connection.close()
            time.sleep(0.05)
    finally:
        for flood in floods:
            flood.stdin.close()
        for flood in floods:
            said = flood.stdout.read().split()
            if said[:1] == ["reopened"]:
                reopened += int(said[1])
            flood.wait(60)
    return sorted(times), failures, reopened


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--requests", type=int, default=3000, help="requests per client run")
    parser.add_argument("--calls", type=int, default=3000, help="no-op commands of the page")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--tool-requests", type=int, default=200,
                        help="pings of the tool under each flood (0: no floods)")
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
        another_user = os.geteuid() == 0 and shutil.which("setpriv") is not None
        flooded = []
        for name, style, connections in FLOODS if options.tool_requests else []:
            before = memory_of(shell.pid, "VmRSS")
            try:
                with open(f"/proc/{shell.pid}/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
            began = time.monotonic()
            times, failures, reopened = tool_under_flood(server["port"], server["token"], style,
                                                         connections, options.tool_requests,
                                                         another_user)
            rate = reopened / (time.monotonic() - began)
            grown = max(0, memory_of(shell.pid, "VmHWM") - before)
            flooded.append((name, times, failures, grown, rate))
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
    if not flooded:
        return
    who = "another user (nobody)" if another_user else "the same user (not root: no setpriv)"
    print(f"\nthe tool, fresh connections, under floods by {who}:")
    print(f"{'flood':<36}{'answered':>10}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}"
          f"{'RSS peak +MiB':>15}{'reopened/s':>12}")
    for name, times, failures, grown, rate in flooded:
        answered = f"{len(times)}/{len(times) + len(failures)}"
        p50 = times[len(times) // 2] if times else float("nan")
        p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
        worst = times[-1] if times else float("nan")
        print(f"{name:<36}{answered:>10}{p50:>9.2f}{p99:>9.2f}{worst:>9.2f}{grown >> 20:>15}"
              f"{rate:>12.0f}")
        met = not failures and p99 < 250
        print(f"  every request answered and p99 under 250 ms: {'met' if met else 'MISSED'}"
              + (f" ({'; '.join(failures[:3])})" if failures else ""))


if __name__ == "__main__":
    main()
