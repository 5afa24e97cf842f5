#!/usr/bin/env python3
"""Memory of the web process over a walk of navigations, with WebKit's Navigation API on and off.

An app page walks through N navigations (1000 by default) of four kinds, in turn: one that its
navigate listener intercepts (it stays in the document; the app's scheme lets a page rewrite
only the fragment of its address), one that its listener cancels, one to a new document, and,
every third new document, back to the one before and forward again, both from the
back-forward cache. It walks either with the Navigation API (navigation.navigate(),
navigation.back() and forward()) or without it (location.href, history.pushState(), a link
its click handler cancels, history.back() and forward()).

The walk pauses every 100 navigations while the memory of the program's web processes is
read: all resident memory, and its anonymous part (the heap), which does not shrink when the
machine runs short and the kernel drops file pages. It runs in the shell (which has the
Navigation API on), in a copy of it without its web-process extension, and in a bare
WebKitGTK window (bench/bare_webview) with the API on and off, which has nothing of the
shell. JavaScriptCore's log of its collections
(JSC_logGC) says how many full collections each walk had: the documents a walk leaves behind
are freed only by a full collection, and the engine, from one run to the next, either makes
them as it goes or makes none for hundreds of navigations, so give each row a few runs.

    bench/navigation_memory.py [--runs R] [--navigations N] [--every K] [--only TEXT]
    (from the repository, after scripts/build.sh)
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Collector, Xvfb, wait_until  # noqa: E402
from proc_tree import descendants, status_field_kib  # noqa: E402

PAGE = """<!doctype html><meta charset="utf-8"><title>walk</title>
<script>
const REPORT = 'http://127.0.0.1:%(port)d/';
const PLAN = %(plan)s;
const useApi = PLAN.how === 'navigate';
const store = sessionStorage;
const report = (key, value) =>
  fetch(REPORT + key, {method: 'POST', body: JSON.stringify(value)}).catch(() => {});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const count = () => Number(store.getItem('n') || 0);

// At every K navigations the walk waits while the bench reads the memory (said again now and
// then, in case a navigation stopped the report). A pause a navigation cut short is finished
// by the next document.
const pauseIfDue = async () => {
  const due = Number(store.getItem('due') || 0);
  if (count() < due) return;
  for (let turn = 0; ; turn++) {
    if (turn %% 40 === 0) await report('at', due);
    const answer = await fetch('go-' + due + '.txt?t=' + Date.now(), {cache: 'no-store'})
      .catch(() => null);
    if (answer && answer.ok) break;
    await sleep(50);
  }
  store.setItem('due', String(due + PLAN.every));
};
const step = async () => {
  store.setItem('n', String(count() + 1));
  await pauseIfDue();
  return count();
};

// The app's scheme lets a document rewrite only the fragment of its address, so a navigation
// it intercepts changes the fragment.
if (useApi) {
  navigation.addEventListener('navigate', (event) => {
    const url = new URL(event.destination.url);
    if (url.hash.startsWith('#virtual')) event.intercept({handler: () => Promise.resolve()});
    else if (url.searchParams.has('cancel')) event.preventDefault();
  });
}
const quiet = (result) => {
  for (const promise of [result.committed, result.finished]) promise.catch(() => {});
  return result;
};
const go = (url) => (useApi ? quiet(navigation.navigate(url)) : (location.href = url));
const back = () => (useApi ? quiet(navigation.back()) : history.back());
const forward = () => (useApi ? quiet(navigation.forward()) : history.forward());

const round = async () => {
  if (count() >= PLAN.total) {
    await report('done', {navigations: count(), restored: Number(store.getItem('restored')),
                          uncancelled: Number(store.getItem('uncancelled'))});
    return;
  }
  let n = await step();
  if (useApi) {
    await navigation.navigate('#virtual-' + n).finished;
  } else {
    history.pushState(null, '', '#virtual-' + n);
  }
  n = await step();
  if (useApi) {
    await navigation.navigate('index.html?cancel=' + n).committed.catch(() => {});
  } else {
    const link = document.createElement('a');
    link.href = 'index.html?cancel=' + n;
    link.addEventListener('click', (event) => event.preventDefault());
    link.click();
  }
  n = await step();
  go('index.html?doc=' + n);
};

// From a task of its own: WebKit makes a navigation a script starts before the load event is
// over replace the current entry.
const shown = async (event) => {
  if (event.persisted) store.setItem('restored', String(Number(store.getItem('restored')) + 1));
  // WebKit now and then loads a navigation the page's listener cancelled.
  if (new URL(document.URL).searchParams.has('cancel') && !event.persisted) {
    store.setItem('uncancelled', String(Number(store.getItem('uncancelled')) + 1));
  }
  await pauseIfDue();
  const phase = store.getItem('phase') || '';
  if (phase === 'back') {
    store.setItem('phase', 'forward');
    await step();
    forward();
    return;
  }
  if (phase === 'forward') {
    store.setItem('phase', '');
    round();
    return;
  }
  const documents = Number(store.getItem('documents')) + 1;
  store.setItem('documents', String(documents));
  if (documents %% 3 === 0) {
    store.setItem('phase', 'back');
    await step();
    back();
    return;
  }
  round();
};
addEventListener('pageshow', (event) => setTimeout(() => shown(event), 0));
</script>"""


# What is read of the web processes: all resident memory, and the anonymous part of it (the
# heap), which the kernel cannot drop when the machine runs short (there is no swap here) as it
# drops file pages.
FIELDS = {"resident": "VmRSS", "anonymous": "RssAnon"}


def web_process_kib(pid):
    """Memory of the program's web processes (not its network process) in KiB, by FIELDS."""
    total = dict.fromkeys(FIELDS, 0)
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            for kind, field in FIELDS.items():
                total[kind] += status_field_kib(child, field)
    return total


def available_mib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) // 1024
    return 0


class Walk:
    """The work folder, X server and collector of the walks; close() removes them."""

    def __init__(self, options):
        self.options = options
        self.collector = Collector()
        self.xvfb = Xvfb().start()
        self.work = tempfile.mkdtemp(prefix="ov-bench-")
        self.app = os.path.join(self.work, "app")
        self.homes = {"XDG_DATA_HOME": "data", "XDG_CONFIG_HOME": "config",
                      "XDG_CACHE_HOME": "cache", "XDG_RUNTIME_DIR": "runtime"}

    def env(self):
        env = dict(os.environ, DISPLAY=self.xvfb.display, NO_AT_BRIDGE="1", GDK_BACKEND="x11",
                   ORVANE_DESKTOP_ROOT=self.app, GSETTINGS_BACKEND="memory")
        env.update({name: os.path.join(self.work, folder) for name, folder in self.homes.items()})
        return env

    def run(self, command, how):
        """The web processes' memory at every pause of one walk, and what the page said at its
        end."""
        for folder in ["app", *self.homes.values()]:
            shutil.rmtree(os.path.join(self.work, folder), ignore_errors=True)
            os.makedirs(os.path.join(self.work, folder), mode=0o700)
        plan = {"how": how, "total": self.options.navigations, "every": self.options.every}
        with open(os.path.join(self.app, "index.html"), "w") as f:
            f.write(PAGE % {"port": self.collector.port, "plan": json.dumps(plan)})
        with self.collector.cond:
            self.collector.reports.clear()
        # JavaScriptCore says what it collects: whether a walk's memory stays is its choice.
        log_path = os.path.join(self.work, "gc.log")
        with open(log_path, "w") as log:
            process = subprocess.Popen(command, env=dict(self.env(), JSC_logGC="1"),
                                       cwd=self.work, stdout=subprocess.DEVNULL, stderr=log)
        figures = []
        try:
            for n in range(0, self.options.navigations + 1, self.options.every):
                wait_until(lambda: n in self.collector.get("at"), 300, what=f"navigation {n}")
                figures.append((n, web_process_kib(process.pid)))
                with open(os.path.join(self.app, f"go-{n}.txt"), "w") as f:
                    f.write("go")
            done = self.collector.wait("done", timeout=300)
        finally:
            process.kill()
            process.wait()
        with open(log_path, errors="replace") as f:
            log = f.read()
        done["full"] = log.count("=> FullCollection")
        done["eden"] = log.count("=> EdenCollection")
        return figures, done

    def alone(self, program):
        """A copy of the program in a folder of its own, without the web-process extension."""
        copy = os.path.join(self.work, "alone", os.path.basename(program))
        if not os.path.exists(copy):
            os.makedirs(os.path.dirname(copy))
            shutil.copy2(program, copy)
        return copy

    def close(self):
        self.collector.close()
        self.xvfb.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--navigations", type=int, default=1000)
    parser.add_argument("--every", type=int, default=100)
    parser.add_argument("--runs", type=int, default=1, help="walks of each row, in rounds")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--only", help="run only the rows whose name holds this text")
    options = parser.parse_args()
    shell = [os.path.join(options.build, "orvane-desktop")]
    bare = os.path.join(options.build, "bench", "bare_webview")
    rows = [
        ("shell (API on), navigation.navigate()", shell, "navigate"),
        # A copy of the program without its web-process extension beside it: page calls take
        # the app scheme, and nothing of the shell runs in the web process but its scripts.
        ("shell (API on), no extension, navigation.navigate()", ["ALONE"], "navigate"),
        ("shell (API on), location.href", shell, "location"),
        ("bare, API on, navigation.navigate()", [bare, "APP", "on"], "navigate"),
        ("bare, API on, location.href", [bare, "APP", "on"], "location"),
        ("bare, API off, location.href", [bare, "APP", "off"], "location"),
    ]
    rows = [row for row in rows if not options.only or options.only in row[0]]
    walk = Walk(options)
    try:
        results = []
        for run in range(options.runs):
            for name, command, how in rows:
                command = [walk.app if part == "APP" else walk.alone(shell[0])
                           if part == "ALONE" else part for part in command]
                before = available_mib()
                figures, done = walk.run(command, how)
                results.append((name, figures, done))
                print(f"{name}: {done['restored']} back-forward cache restores, "
                      f"{done['uncancelled']} cancelled navigations loaded all the same, "
                      f"{done['full']} full and {done['eden']} eden collections of the JS heap; "
                      f"the machine had {before} and {available_mib()} MiB available, "
                      f"load {os.getloadavg()[0]:.0f}", flush=True)
        if not results:
            return
        width = max(len(name) for name, _, _ in results) + 2
        for kind in FIELDS:
            print()
            print(f"{kind} memory of the web process (MiB) after n navigations; its growth a "
                  f"navigation from the first pause on; full collections of the JS heap")
            print(f"{'n':<{width}}" + "".join(f"{n:>6}" for n, _ in results[0][1])
                  + f"{'MiB/nav':>9}{'full':>6}")
            for name, figures, done in results:
                # From the first pause on: the walk's first documents fill the back-forward
                # cache and the engine's caches.
                (first_n, first), (last_n, last) = figures[min(1, len(figures) - 1)], figures[-1]
                per = (last[kind] - first[kind]) / 1024 / max(1, last_n - first_n)
                print(f"{name:<{width}}"
                      + "".join(f"{kib[kind] / 1024:>6.0f}" for _, kib in figures)
                      + f"{per:>9.2f}{done['full']:>6}")
    finally:
        walk.close()


if __name__ == "__main__":
    main()
