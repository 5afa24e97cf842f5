#!/usr/bin/env python3
"""Whole-file reads and writes through the page bridge, beside the machine's floor and the web
view's own fetch.

A real page in the shell reads a large file with orvaneDesktop.readFile, writes it back with
orvaneDesktop.writeFile and fetches the same bytes from the app folder as
orvane://localhost/<name>; between them this process reads the file with read(2) into fresh
memory (the read floor: what any reader of the file pays at least) and writes the same bytes
to a new file beside the written one with write(2), fsync and a rename over a file of the same
size (the write floor: what any atomic writer pays at least). They alternate, round after
round, in one run; the page times its transfers with performance.now(). A second run does the
same with the program copied to a folder without its web-process extension, so page calls take
the app scheme, for comparison.

Memory is measured in fresh runs of their own, one per transfer: once the page has settled,
this process resets the peak resident memory (VmHWM) of the program and its web processes,
lets the page make one transfer and reads the peaks back; growth is the peak over the resident
memory at the reset.

    bench/file_io.py [--runs N] [--size-mib M]     (from the repository, after scripts/build.sh)
"""

import argparse
import hashlib
import os
import shutil
import time

from page_bench import PageBench, print_times, rounds, times_by_op
from proc_tree import descendants, status_field_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MIB = 1 << 20
PROGRAM = "orvane-desktop"
SHELL, WEB = "orvane-desktop", "WebKitWebProces"  # process names as /proc/<pid>/comm has them

# Targets, for a file of 100 MiB.
READ_OVER_FLOOR = 1.2  # readFile at most this many times the read floor
WRITE_OVER_FLOOR = 2.0  # writeFile at most this many times the write floor
READ_OVER_FETCH = 5.0  # readFile at least this many times faster than fetch
WRITE_OVER_SCHEME = 5.0  # writeFile at least this many times faster than on the app scheme
SHELL_READ_GROWTH = 0.2  # the shell's peak growth during a readFile, times the file's size
WEB_READ_GROWTH = 1.2  # the web process's

# What the timed page (page_bench.py) does here: each step is a fetch from the app folder, a
# readFile or a writeFile of what was read last; floor and memory steps wait at a gate while
# this process does its part.
SCRIPT = """// Waits, bounded, until the benchmark has done its part and left the file gate-<name>.
async function gate(name) {
  await report('gate', name);
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const response = await fetch('gate-' + name + '?t=' + Date.now(), {cache: 'no-store'});
    if (response.ok) return;
    await sleep(20);
  }
  throw new Error('no gate ' + name);
}

// Every 4096th byte: enough to tell two transfers of the same file from different bytes.
function sample(bytes) {
  const out = [];
  for (let i = 0; i < bytes.length; i += 4096) out.push(bytes[i]);
  return out.join(',');
}

let input, output, name, last = null, seen = null;
const bench = {
  async prepare() {
    [input, output] = await api.launchFiles();
    name = input.slice(input.lastIndexOf('/') + 1);
    if (PLAN.prepare) last = await api.readFile(input);
  },
  async before(step) {
    if (step.op !== 'floor' && step.op !== 'writeFloor' && step.op !== 'memory') return false;
    await gate(step.op + '-' + step.run);
    return true;
  },
  async timed(step) {
    if (step.op === 'fetch') {
      const response = await fetch(encodeURIComponent(name), {cache: 'no-store'});
      last = new Uint8Array(await response.arrayBuffer());
    } else if (step.op === 'readFile') {
      last = await api.readFile(input);
    } else {
      await api.writeFile(output, last);
    }
    return last.length;
  },
  after(step) {
    if (step.op === 'writeFile') return;
    const now = sample(last);
    if (seen !== null && now !== seen) throw new Error(step.op + ' gave other bytes');
    seen = now;
  },
};"""


def named_tree(pid):
    """(pid, name) of the program and its web processes."""
    found = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                found.append((p, f.read().strip()))
        except OSError:
            pass
    return found


def by_name(pids, field):
    """One memory field of /proc/<pid>/status in KiB, summed per process name."""
    out = {}
    for pid, name in pids:
        out[name] = out.get(name, 0) + status_field_kib(pid, field)
    return out


def floor_ms(path):
    """read(2) of the whole (cached) file into fresh memory, as a reader of it pays at least."""
    size = os.path.getsize(path)
    start = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    try:
        parts, got = [], 0
        while got < size:
            part = os.read(fd, size - got)  # a fresh buffer of the size asked for
            if not part:
                break
            parts.append(part)
            got += len(part)
    finally:
        os.close(fd)
    ms = (time.perf_counter() - start) * 1000
    if got != size:
        raise RuntimeError(f"the floor read {got} bytes, not {size}")
    return ms


def write_floor_ms(data, target):
    """write(2) of the bytes to a new file, fsync and a rename over `target`, as an atomic
    writer of them pays at least."""
    temp = target + ".floor.tmp"
    view = memoryview(data)
    start = time.perf_counter()
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        done = 0
        while done < len(data):
            done += os.write(fd, view[done:])
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(temp, target)
    return (time.perf_counter() - start) * 1000


class Bench(PageBench):
    def __init__(self, options):
        super().__init__("file bench", SCRIPT)
        self.options = options
        self.size = options.size_mib * MIB
        self.input = os.path.join(self.app, "bench.bin")
        with open(self.input, "wb") as f:
            for _ in range(options.size_mib):
                f.write(os.urandom(MIB))
        self.output = os.path.join(self.work, "files", "written.bin")
        os.makedirs(os.path.dirname(self.output))
        open(self.output, "wb").close()
        # The write floor's own target beside the written file, replaced as that one is.
        self.floor_output = os.path.join(self.work, "files", "floor.bin")
        with open(self.input, "rb") as f:
            self.data = f.read()
        write_floor_ms(self.data, self.floor_output)
        self.program = os.path.join(options.build, PROGRAM)
        # The same program without its extension beside it: page calls take the app scheme.
        self.bare = os.path.join(self.work, "bare", PROGRAM)
        os.makedirs(os.path.dirname(self.bare))
        shutil.copy2(self.program, self.bare)

    def run_page(self, program, steps, prepare=False, idle_ms=1500, settle_ms=400):
        """Runs the program once with the given steps and answers the page's gates: a floor
        read, or a memory reset. Returns (page times, floor times, memory figures)."""
        for name in os.listdir(self.app):
            if name.startswith("gate-"):
                os.remove(os.path.join(self.app, name))
        process = self.start_page(program, [self.input, self.output],
                                  {"steps": steps, "prepare": prepare, "idleMs": idle_ms,
                                   "settleMs": settle_ms})
        floors, memory, gates = {"floor": [], "writeFloor": []}, {}, 0

        def answer_gate():
            nonlocal gates
            asked = self.collector.get("gate")
            if len(asked) > gates:
                name = asked[gates]
                gates += 1
                if name.startswith("floor-"):
                    floors["floor"].append(floor_ms(self.input))
                elif name.startswith("writeFloor-"):
                    floors["writeFloor"].append(write_floor_ms(self.data, self.floor_output))
                else:
                    memory.update(self.reset_peaks(process.pid))
                open(os.path.join(self.app, "gate-" + name), "w").close()

        try:
            self.wait_page(process, 120 + 60 * len(steps), 0.01, answer_gate)
            if memory:
                pids = memory.pop("pids")
                memory["peak"] = by_name(pids, "VmHWM")
            return self.collector.get("time"), floors, memory
        finally:
            process.kill()
            process.wait(10)

    @staticmethod
    def reset_peaks(pid):
        """Resets each process's VmHWM to its resident memory now and returns that memory."""
        pids = named_tree(pid)
        for p, _ in pids:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        return {"pids": pids, "settled": by_name(pids, "VmRSS")}

    def timing(self, program, ops, with_floor):
        """Rounds of the ops in turns (each round starts with another one), in one run."""
        steps = rounds(ops, self.options.runs)
        if with_floor:
            # A read floor and a write floor in each round, at other places of it each time.
            for run in reversed(range(self.options.runs)):
                at = run * len(ops)
                steps.insert(at + (run + 1) % len(ops), {"op": "writeFloor", "run": run})
                steps.insert(at + run % len(ops), {"op": "floor", "run": run})
        times, floors, _ = self.run_page(program, steps, prepare=True)
        found = times_by_op(times, ops, self.size)
        if file_hash(self.output) != file_hash(self.input):
            raise RuntimeError("the written file differs from the one read")
        if with_floor:
            found = {**floors, **found}
        return found

    def memory(self, op):
        """Peak growth per process during one transfer, in a fresh run, in MiB."""
        _, _, memory = self.run_page(self.program, [{"op": "memory", "run": 0},
                                                    {"op": op, "run": 0}],
                                     prepare=op == "writeFile")
        return {name: (memory["peak"].get(name, 0) - settled) / 1024
                for name, settled in memory["settled"].items()}


def file_hash(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(8 * MIB):
            digest.update(chunk)
    return digest.hexdigest()


def verdict(met):
    return "met" if met else "MISSED"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    options = parser.parse_args()

    load = os.getloadavg()[0]
    bench = Bench(options)
    try:
        bench.run_page(bench.program, [{"op": "fetch", "run": -1}], idle_ms=200,
                       settle_ms=100)  # warm the caches
        roads = {
            "web-process extension (sealed memory files)":
                bench.timing(bench.program, ["fetch", "readFile", "writeFile"], True),
            "app scheme (the program without its extension)":
                bench.timing(bench.bare, ["readFile", "writeFile"], False),
        }
        memory = {op: bench.memory(op) for op in ("readFile", "writeFile")}
    finally:
        bench.close()

    size_mib = options.size_mib
    print(f"file size {size_mib} MiB, {options.runs} rounds, side by side in each run "
          f"(load average {load:.1f} at the start)")
    medians = {}
    for road, by_op in roads.items():
        print(f"\npage calls by the {road}:")
        for op, median in print_times(by_op, size_mib, "transfer", 12).items():
            medians[(road, op)] = median
    new, old = list(roads)
    read = medians[(new, "readFile")]
    over_floor = read / medians[(new, "floor")]
    write_over_floor = medians[(new, "writeFile")] / medians[(new, "writeFloor")]
    over_fetch = medians[(new, "fetch")] / read
    over_scheme = medians[(old, "writeFile")] / medians[(new, "writeFile")]
    print("\n(floor: read(2) of the cached file; writeFloor: write(2), fsync and rename of the "
          "same bytes)")
    print("\ntargets (medians):")
    print(f"readFile / read floor: {over_floor:.2f} "
          f"(at most {READ_OVER_FLOOR}: {verdict(over_floor <= READ_OVER_FLOOR)})")
    print(f"writeFile / write floor: {write_over_floor:.2f} "
          f"(at most {WRITE_OVER_FLOOR}: {verdict(write_over_floor <= WRITE_OVER_FLOOR)})")
    print(f"fetch / readFile: {over_fetch:.1f} "
          f"(at least {READ_OVER_FETCH}: {verdict(over_fetch >= READ_OVER_FETCH)})")
    print(f"writeFile on the app scheme / writeFile: {over_scheme:.1f} "
          f"(at least {WRITE_OVER_SCHEME}: {verdict(over_scheme >= WRITE_OVER_SCHEME)})")
    print(f"readFile on the app scheme / readFile: "
          f"{medians[(old, 'readFile')] / read:.1f}")

    print("\npeak memory growth during one transfer (a fresh run each), times the file's size:")
    print(f"{'transfer':<12}" + "".join(f"{name:>18}" for name in (SHELL, WEB)))
    for op, growth in memory.items():
        print(f"{op:<12}" + "".join(f"{growth.get(name, 0) / size_mib:>17.2f}x"
                                    for name in (SHELL, WEB)))
    shell, web = (memory["readFile"].get(name, 0) / size_mib for name in (SHELL, WEB))
    print(f"readFile: shell {shell:.2f}x (at most {SHELL_READ_GROWTH}x: "
          f"{verdict(shell <= SHELL_READ_GROWTH)}), web process {web:.2f}x (at most "
          f"{WEB_READ_GROWTH}x: {verdict(web <= WEB_READ_GROWTH)})")


if __name__ == "__main__":
    main()
