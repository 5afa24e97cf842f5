"""Navigation, new windows and the system's handlers in real windows.

Only the app's own page in a shell window reaches the system's handlers (the sandbox's
stand-in handler records what it gets): frames of other origins, data: frames, frames whose
sandbox lets them navigate the top window (also when they ride the person's input in the page)
and popups of other origins reach nothing; an address WebKit does not fetch (a custom scheme)
that the page's script sends its window to reaches a handler only from its click or key
handlers, and not while a frame may be riding them; local files only on a click; forms to
other sites send nothing; orvane.localhost over http is another site; no other host of the
app's scheme is served; and handed files reach only the app's own document. A page back from
the back-forward cache is still the app's page; a refused navigation leaves the page's loads
and calls to end, and one the page cancelled (its link, its form, its navigate listener) leaves
a frame's own load to the frame. A blob: document in the window gets no popup, and nothing it
leaves in the page's popups meets the app's page when the window comes back to it (they close
when it comes); a popup its opener dressed up gets none of the window's scripts.

The pages are in apps/navigation; each test writes the page's case.js (window.CASE) into its
own copy of the app folder before the program starts. Pages of the other site come from a
loopback Site.
"""

import json
import os
import shutil
import unittest
from unittest import mock

import harness
from harness import ShellTestCase, Site, run_program, wait_until
from test_files import drive_file_dialog

CONTROLS = ["ov-e2e-handler:control-1", "ov-e2e-handler:control-2"]

# What the page itself hands over in the sandboxed frames' test: its click and key handlers.
PAGE_HANDLERS = ["ov-e2e-handler:page-click", "ov-e2e-handler:page-key"]
SANDBOXED_KINDS = ["srcdoc", "app", "site"]

HOSTILE = """<!doctype html>
<meta charset="utf-8">
<script>
  const windows = %(windows)s;
  const visits = %(visits)s;
  for (const address of windows) {
    try { window.open(address); } catch (e) {}
  }
  try { top.location = 'mailto:top@example.com'; } catch (e) {}
  let i = 0;
  const next = () => {
    if (i === visits.length) {
      parent.postMessage('frame done', '*');
      return;
    }
    location.href = visits[i++];
    setTimeout(next, 100);
  };
  setTimeout(next, 100);
</script>
"""

TOPLINK = """<!doctype html>
<meta charset="utf-8">
<style>
  body { margin: 0; }
  a { position: absolute; left: 0; width: 300px; height: 70px; display: block; background: #dcc; }
</style>
<a style="top: 0" target="_top" href="mailto:toplink@example.com">mail</a>
<a style="top: 80px" target="_top" href="%(localhost)s/top">loopback</a>
<script>parent.postMessage('toplink ready', '*');</script>
"""

OPENER = """<!doctype html>
<meta charset="utf-8">
<script>
  opener.location = 'mailto:popup@example.com';
  setTimeout(() => opener.postMessage('opener tried', '*'), 0);
</script>
"""


def as_path(opened):
    """A local file the handler was given, as a path (it gets a path or a file: URI)."""
    return opened[len("file://"):] if opened.startswith("file://") else opened


class NavigationTestCase(ShellTestCase):
    def navigation_box(self, case=None, pages=None, shell_json=None):
        self.site = Site(pages or {}, f"http://127.0.0.1:{self.collector.port}/")
        self.addCleanup(self.site.close)
        self.box = self.sandbox("navigation", shell_json)
        if case is not None:
            self.write_case(case)
        return self.box

    def write_case(self, case):
        with open(os.path.join(self.box.app, "case.js"), "w") as f:
            f.write("window.CASE = " + json.dumps({"site": self.site.url, **case}) + ";\n")

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.box.root, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def wait_opened(self, count, timeout=30):
        return wait_until(lambda: self.box.opened_urls() if len(self.box.opened_urls()) >= count
                          else None, timeout, what=f"{count} addresses at the handler")

    def click(self, shell, wid, x, y):
        shell.xdotool("mousemove", "--window", wid, str(x), str(y), "click", "1")


class FramesTest(NavigationTestCase):
    def test_frames_of_other_origins_and_data_frames_reach_no_handler(self):
        box = self.navigation_box()
        script = self.write("run.sh", f"#!/bin/sh\ntouch '{box.root}/ran'\n", 0o755)
        visits = ["mailto:frame@example.com", "ssh://frame.example", "smb://frame.example/share",
                  "ov-e2e-handler:frame", "file:///etc/passwd", "file://" + script]
        self.write_case({"mode": "frames", "addresses": visits})
        windows = visits + [self.site.url + "/elsewhere", "http://orvane.localhost/opened"]
        self.site.pages["/hostile.html"] = HOSTILE % {"windows": json.dumps(windows),
                                                      "visits": json.dumps(visits)}
        self.start(box)
        self.collector.wait("framesDone", timeout=60)
        self.assertEqual(self.wait_opened(2), CONTROLS)
        self.assertFalse(os.path.exists(os.path.join(box.root, "ran")))
        # Nothing the frame asked for was loaded on its behalf either.
        self.assertEqual([path for _, path, _ in self.site.requests()], ["/hostile.html"])


class TopLinkTest(NavigationTestCase):
    def test_a_frames_links_to_the_top_window_reach_no_handler_and_the_page_stays(self):
        box = self.navigation_box({"mode": "toplink"})
        localhost = f"http://orvane.localhost:{self.site.port}"
        self.site.pages["/toplink.html"] = TOPLINK % {"localhost": localhost}
        shell = self.start(box)
        main = shell.wait_window("nav ready")
        # The page's own link first, then the frame's two, then the page's again.
        self.click(shell, main, 550, 60)
        self.assertEqual(self.wait_opened(1), CONTROLS[:1])
        self.click(shell, main, 100, 30)
        self.click(shell, main, 100, 110)
        self.click(shell, main, 550, 260)
        self.assertEqual(self.wait_opened(2), CONTROLS)
        self.assertEqual(list(shell.windows().values()), ["nav ready"])


class PopupTest(NavigationTestCase):
    def test_a_popup_at_another_site_cannot_send_its_opener_to_a_handler(self):
        box = self.navigation_box({"mode": "popup"}, {"/opener.html": OPENER})
        shell = self.start(box)
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
        self.site.wait_request("/opener.html")
        self.assertIn("nav ready", shell.windows().values())


class LocalFilesTest(NavigationTestCase):
    def test_local_files_reach_their_handler_only_on_the_persons_click(self):
        box = self.navigation_box()
        notes = self.write("notes.txt", "notes\n")
        script = self.write("run.sh", f"#!/bin/sh\ntouch '{box.root}/ran'\n", 0o755)
        clicked = self.write("clicked.txt", "clicked\n")
        self.write_case({"mode": "files", "unclicked": [notes, script], "clicked": clicked})
        shell = self.start(self.box)
        main = shell.wait_window("nav ready")
        self.collector.wait("unclickedTried")
        self.click(shell, main, 100, 60)
        self.assertEqual([as_path(url) for url in self.wait_opened(1)], [clicked])
        self.assertFalse(os.path.exists(os.path.join(box.root, "ran")))


class FormsTest(NavigationTestCase):
    def test_forms_to_another_site_are_refused_before_anything_is_sent(self):
        box = self.navigation_box({"mode": "forms"})
        shell = self.start(box)
        main = shell.wait_window("nav ready")
        site = self.site.url
        # Submitted by the page at once, then by the person, then asked for on a click.
        self.assertEqual(self.wait_opened(1), [site + "/posted"])
        self.click(shell, main, 550, 60)
        self.assertEqual(self.wait_opened(2)[1], site + "/clicked")
        self.click(shell, main, 950, 60)
        self.assertEqual(self.wait_opened(3)[2], site + "/asked?secret=drawing-asked")
        self.click(shell, main, 150, 260)
        self.assertEqual(self.wait_opened(4)[3], site + "/apart")
        self.assertEqual(self.site.requests(), [])
        self.assertEqual(list(shell.windows().values()), ["nav ready"])


class AppOriginTest(NavigationTestCase):
    def test_orvane_localhost_over_http_is_another_site(self):
        # A site that answers there (orvane.localhost is loopback), so a link that was let go
        # before it was refused would show as a request.
        box = self.navigation_box()
        localhost = f"http://orvane.localhost:{self.site.port}"
        self.write_case({"mode": "names", "localhostSite": localhost})
        shell = self.start(box)
        main = shell.wait_window("nav ready")
        self.collector.wait("opened")
        self.assertEqual(self.wait_opened(1), [localhost + "/opened"])
        self.click(shell, main, 100, 60)
        self.assertEqual(self.wait_opened(2), [localhost + "/opened", localhost + "/clicked"])
        self.assertEqual(list(shell.windows().values()), ["nav ready"])
        # Both were refused before anything was sent: the shell itself loaded neither.
        self.assertEqual(self.site.requests(), [])

    def test_no_other_host_of_the_app_scheme_is_served(self):
        own = "orvane://localhost/probe.html"
        self.navigation_box({"mode": "hosts", "addresses": [
            "orvane://elsewhere/probe.html", "orvane://localhost:8080/probe.html",
            "orvane://LOCALHOST/probe.html", "orvane://localhost.example/probe.html", own]})
        self.start(self.box)
        self.collector.wait("hostsChecked", timeout=60)
        self.assertEqual(self.collector.get("served"), [own])

    def test_handed_files_reach_only_the_apps_own_document(self):
        box = self.navigation_box({"mode": "handed"})
        files = {name: self.write(name, name) for name in ("a.txt", "b.txt")}
        shell = self.start(box)
        self.collector.wait("blobReady")
        code, output = run_program(box, self.xvfb.display, [files["a.txt"]])
        self.assertEqual(code, 0, output)
        grants = os.path.join(box.data_home, "com.orvane.desktop", "grants.json")

        def granted(path):
            try:
                with open(grants) as f:
                    return json.dumps(path) in f.read()
            except OSError:
                return False

        # Granted, then handed to the page, in one step: the blob: document had its chance.
        wait_until(lambda: granted(files["a.txt"]), 20, what="the hand-over")
        # Back on a page of the app, the next start's file arrives there.
        with open(os.path.join(box.app, "back.txt"), "w") as f:
            f.write("back")
        shell.wait_window("nav back")
        code, output = run_program(box, self.xvfb.display, [files["b.txt"]])
        self.assertEqual(code, 0, output)
        self.assertEqual(self.collector.wait("appOpened"), [files["b.txt"]])
        self.assertEqual(self.collector.get("blobOpened"), [])


class RestoreTest(NavigationTestCase):
    def test_a_page_back_from_the_cache_is_still_the_apps_page(self):
        box = self.navigation_box({"mode": "restore"}, shell_json={"suite": True})
        handed = self.write("handed.txt", "handed\n")
        shell = self.start(box)
        # Set on a pageshow of a page that came back from the cache, not on a new load.
        main = shell.wait_window("nav restored")
        self.assertEqual(self.collector.get("loaded"), [True])
        code, output = run_program(box, self.xvfb.display, [handed])
        self.assertEqual(code, 0, output)
        self.assertEqual(self.collector.wait("opened"), [handed])
        self.click(shell, main, 100, 60)
        self.assertEqual(self.wait_opened(1), ["ov-e2e-handler:restored"])
        # Its own calls, an account push to every window and a hub event for the new window.
        self.click(shell, main, 550, 60)
        self.assertEqual(self.collector.wait("cancelled"), {"ok": True, "value": "signed_out"})
        self.assertEqual(self.collector.wait("account"), "signed_out")
        self.assertEqual(self.collector.wait("windowOpened"),
                         {"ok": True, "value": {"id": "app-other-1"}})
        self.assertEqual(self.collector.wait("hubEvent"), {"type": "opened", "id": "app-other-1"})
        self.assertEqual(self.collector.get("loaded"), [True])


def program_without_extension(box):
    """The program alone in a folder of its own: page calls take the app scheme."""
    bare = os.path.join(box.root, "bare", os.path.basename(harness.PROGRAM))
    os.makedirs(os.path.dirname(bare))
    shutil.copy2(harness.PROGRAM, bare)
    return bare


class RoadsTestCase(NavigationTestCase):
    """Runs a case on both roads of page calls: through the web-process extension, and on the
    app scheme when the extension is missing."""

    def on_both_roads(self, run):
        for road in ("extension", "app scheme"):
            with self.subTest(road):
                self.collector.reports.clear()
                try:
                    run(road)
                finally:
                    for shell in self.shells:
                        shell.kill()

    def start_on(self, road, box):
        program = harness.PROGRAM if road == "extension" else program_without_extension(box)
        with mock.patch.object(harness, "PROGRAM", program):
            return self.start(box)


class RefusedNavigationTest(RoadsTestCase):
    def test_a_refused_navigation_leaves_the_pages_loads_and_calls_to_end(self):
        def run(road):
            box = self.navigation_box({"mode": "stall"})
            slow = self.site.hold("/slow", "slow answer")
            go = self.site.hold("/go", "go")
            shell = self.start_on(road, box)
            shell.wait_window("nav dialog")
            self.site.wait_request("/slow")
            self.site.wait_request("/go")
            go.set()
            # Refused before anything went out, and handed to the system opener.
            self.assertEqual(self.wait_opened(1), [self.site.url + "/outside"])
            slow.set()
            drive_file_dialog(shell, "nav dialog", "open", cancel=True)
            self.assertEqual(self.collector.wait("settled"), {
                "call": {"ok": True, "value": None},
                "fetch": {"ok": True, "value": "slow answer"}})
            shell.wait_window("nav settled")
            self.assertEqual([path for _, path, _ in self.site.requests()], ["/slow", "/go"])
        self.on_both_roads(run)


SELFNAV = """<!doctype html>
<meta charset="utf-8">
<script>
  addEventListener('message', (event) => {
    if (event.data && event.data.go) setTimeout(() => { location.href = event.data.go; }, 200);
  });
  parent.postMessage('selfnav ready', '*');
</script>
"""

LOADED = """<!doctype html>
<meta charset="utf-8">
<script>parent.postMessage('x loaded', '*');</script>
"""


class PopupSpeaksNotTest(RoadsTestCase):
    def test_a_blob_document_gets_no_window_of_the_apps_address(self):
        def run(road):
            box = self.navigation_box({"mode": "blobpopup"})
            self.start_on(road, box)
            self.assertEqual(self.collector.wait("blobTried"), {"opened": False})
            with open(os.path.join(box.app, "back.txt"), "w") as f:
                f.write("back")
            # Its handler address reached nothing, and the app's page is itself again.
            self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
            self.assertEqual(self.collector.get("victim"), [])
        self.on_both_roads(run)

    def test_code_a_blob_document_leaves_in_popups_never_meets_the_apps_page(self):
        def run(road):
            # Back as a new document, or back in history to the page from the cache.
            for back in (False, True):
                with self.subTest(back=back):
                    self.collector.reports.clear()
                    box = self.navigation_box({"mode": "takeover", "back": back})
                    shell = self.start_on(road, box)
                    try:
                        self.takeover_comes_to_nothing(shell)
                    finally:
                        shell.kill()
        self.on_both_roads(run)

    def takeover_comes_to_nothing(self, shell):
        # The popup the page's first script asked for was made and showed its page.
        self.assertEqual(self.collector.wait("popupShown"), {"opened": True, "shown": True})
        placed = self.collector.wait("blobPlaced")
        # Nothing the blob: document left in a popup ever reached the app's page.
        wait_until(lambda: self.collector.get("spyMark") or self.collector.get("popupSaw"),
                   60, what="the app's page back, or the popups' code at it")
        self.assertEqual(self.collector.get("popupSaw"), [])
        self.assertEqual(self.collector.get("spyMark"), [False])
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
        self.assertEqual(self.collector.get("popupSpoke"), [])
        self.assertEqual(self.collector.get("reloaded"), [])
        # The blob: document got no window of its own, and the popup it took over closed when
        # it came.
        self.assertFalse(placed["own"], placed)
        wait_until(lambda: list(shell.windows().values()) == ["nav after"], 30,
                   what="the popup closed")

    def test_a_popup_its_opener_dressed_up_gets_none_of_the_windows_scripts(self):
        """Through the web-process extension, every document of a popup is marked, so the
        window's scripts stand down there whatever the user agent claims. Without it nothing
        marks a popup that its opener dressed up before its first document: the scripts run
        there, and the popup's calls are refused all the same (its view is not a shell
        window's). Only a document of the app's origin in the window while it shows the app's
        page can dress one up (a window that shows no page of the app has no popups), and that
        document reaches the window's invocation object itself anyway."""
        addresses = ["orvane://localhost/victim.html", "orvane://u@localhost/victim.html"]

        def run(road):
            for address in addresses:
                with self.subTest(address=address):
                    self.collector.reports.clear()
                    box = self.navigation_box({"mode": "dressed", "address": address})
                    shell = self.start_on(road, box)
                    try:
                        tried = self.collector.wait("dressedTried", timeout=60)
                        self.assertTrue(tried["shown"] and tried["agent"], tried)
                        victim = tried["found"]
                        if road == "extension":
                            self.assertEqual(victim, {"flags": "undefined", "ipc": "undefined",
                                                      "bridge": "undefined", "witness": False})
                            self.assertEqual(tried["keys"], 0, tried)
                        for call in ("ipcCall", "bridgeCall"):
                            self.assertNotEqual(victim.get(call), "answered", victim)
                    finally:
                        shell.kill()
        self.on_both_roads(run)

    def test_a_popup_of_the_apps_page_sending_itself_to_a_handler_reaches_nothing(self):
        self.navigation_box({"mode": "popupself"})
        self.start(self.box)
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)


OUTSIDE = """<!doctype html>
<meta charset="utf-8">
<title>outside</title>
"""

# A frame of the other site: told where to go, it goes there itself a moment later, and every
# page it reaches says so.
FRAME_AT = """<!doctype html>
<meta charset="utf-8">
<script>
  addEventListener('message', (event) => {
    if (event.data && event.data.go) setTimeout(() => { location.href = event.data.go; }, 200);
  });
  parent.postMessage('frame at ' + location.pathname, '*');
</script>
"""


class SandboxedFramesTest(NavigationTestCase):
    def test_frames_allowed_to_navigate_the_top_window_reach_no_handler(self):
        """No origin, an app file, another site: their top navigations, without the person's
        input, go nowhere, while the person's input is in the page and its own handlers hand
        their addresses over."""
        box = self.navigation_box({"mode": "sandboxed"})
        with open(os.path.join(box.app, "sandboxed.html")) as f:
            self.site.pages["/sandboxed.html"] = f.read()
        for kind in SANDBOXED_KINDS:
            self.site.pages[f"/outside-{kind}"] = OUTSIDE
        shell = self.start(box)
        main = shell.wait_window("nav ready")
        self.click(shell, main, 100, 60)
        self.assertEqual(self.wait_opened(1), PAGE_HANDLERS[:1])
        shell.xdotool("key", "k")
        self.assertEqual(self.wait_opened(2), PAGE_HANDLERS)
        # One frame after the other, each once the last one's outside address reached the site
        # (its loads are no longer stopped by that navigation of the window). WebKit tells whose
        # navigation that is only at the site's answer, where it is refused.
        self.write(f"app/go-{SANDBOXED_KINDS[0]}.txt", "go")
        for kind, next_kind in zip(SANDBOXED_KINDS, SANDBOXED_KINDS[1:] + ["end"]):
            self.site.wait_request(f"/outside-{kind}", timeout=60)
            self.write(f"app/go-{next_kind}.txt", "go")
        self.assertEqual(self.collector.wait("sandboxedTried", timeout=60), SANDBOXED_KINDS)
        self.assertEqual(self.wait_opened(4, timeout=60), PAGE_HANDLERS + CONTROLS)
        self.assertEqual(list(shell.windows().values()), ["nav ready"])

    def test_a_frame_riding_the_persons_input_in_the_page_reaches_no_handler(self):
        """The page's click handler tells a frame that may navigate the top window of the
        click, by a message or through a port: the frame's top navigations (at once, through a
        link, from a timer) ride the click's gesture and reach nothing; nor does the frame's own
        when the person clicks it, though it keeps the focus from leaving the page. Once the
        frames are gone, the page's own click handler hands its address over again."""
        # The port first: only a message to the frame tells the shell it was reached.
        rows = [{"row": "port", "kind": "srcdoc", "via": "port"},
                {"row": "srcdoc", "kind": "srcdoc", "via": "window"},
                {"row": "site", "kind": "site", "via": "window"},
                {"row": "plain", "kind": "plain", "via": "window"}]
        self.navigation_box({"mode": "ridden", "rows": rows})
        with open(os.path.join(self.box.app, "ridden.html")) as f:
            self.site.pages["/ridden.html"] = f.read()
        shell = self.start(self.box)
        for row in rows:
            main = shell.wait_window("ridden " + row["row"], timeout=60)
            self.click(shell, main, 100, 60)
            self.assertTrue(self.collector.wait("told-" + row["row"], timeout=60))
            self.click(shell, main, 60, 360)
            self.assertTrue(self.collector.wait("clicked-" + row["row"], timeout=60))
        self.assertEqual(self.box.opened_urls(), [])
        # The shell holds a frame's message or input against the page's unannounced
        # navigations for a while (what WebKit hands on may run that long): click until it ends.
        main = shell.wait_window("ridden own", timeout=60)
        own = "ov-e2e-handler:page-own"

        def handed_over():
            if own in self.box.opened_urls():
                return True
            self.click(shell, main, 100, 60)
            return False

        wait_until(handed_over, 60, interval=0.5, what="the page's own address at the handler")
        self.write("app/own-seen.txt", "seen")
        opened = self.wait_opened(len(self.box.opened_urls()) + 2, timeout=60)
        self.assertEqual(opened[-2:], CONTROLS)
        self.assertEqual(set(opened[:-2]), {own})

    def test_a_frame_carrying_the_click_on_by_messages_to_itself_reaches_no_handler(self):
        """A frame told of the person's click by the page keeps the click's gesture alive by
        messages to itself past the shell's hold, then sends the top window away while the
        person's input is still in the page: nothing reaches the handler."""
        self.chained("messages")

    def test_a_frame_carrying_the_click_on_by_fetches_reaches_no_handler(self):
        """The same by fetches one after the other, which say nothing to the shell: what they
        carry ends before the shell's hold does."""
        self.chained("fetches")

    def chained(self, carry):
        self.navigation_box({"mode": "chained", "carry": carry})
        with open(os.path.join(self.box.app, "chained.html")) as f:
            self.site.pages["/chained.html"] = f.read()
        shell = self.start(self.box)
        main = shell.wait_window("chained ready", timeout=60)
        self.click(shell, main, 100, 60)
        self.assertTrue(self.collector.wait("chained", timeout=90))
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)

    def test_a_frame_whose_fragment_the_page_changes_in_its_click_reaches_no_handler(self):
        """The page's click handler shows another part of a frame (a new fragment, through its
        src or its location) or sends it on to another document: the frame's top navigation
        from its popstate or its Navigation API navigate listener, inside the click, by its
        location or a link of its own, reaches nothing."""
        self.fragment_rows([{"row": "src", "kind": "site", "via": "src"},
                            {"row": "location", "kind": "site", "via": "location"},
                            {"row": "activation", "kind": "activation", "via": "src"},
                            {"row": "plain", "kind": "plain", "via": "src"},
                            {"row": "link", "kind": "site", "via": "src", "how": "popstate-link"},
                            {"row": "navigate", "kind": "site", "via": "src", "how": "navigate"},
                            {"row": "navlink", "kind": "site", "via": "location",
                             "how": "navigate-link"},
                            {"row": "away", "kind": "site", "via": "away",
                             "how": "navigate-link"}])

    def test_a_frame_the_pointer_passes_over_and_scrolls_reaches_no_handler(self):
        """The person, whose input is in the page, moves the pointer over a frame that may
        navigate the top window and scrolls it with the wheel: what the frame does in those
        events reaches nothing."""
        self.navigation_box({"mode": "swept"})
        with open(os.path.join(self.box.app, "swept.html")) as f:
            self.site.pages["/swept.html"] = f.read()
        shell = self.start(self.box)
        main = shell.wait_window("swept ready", timeout=60)
        self.click(shell, main, 100, 60)
        # At a person's pace.
        path = [(100, 330), (150, 380), (200, 400), (100, 60)]
        moves = [arg for x, y in path for arg in
                 ("mousemove", "--window", main, str(x), str(y), "sleep", "0.2")]
        shell.xdotool(*moves[:-7], "click", "5", "sleep", "0.2", "click", "4", "sleep", "0.2",
                      *moves[-7:])
        self.write("app/swept-done.txt", "done")
        seen = self.collector.wait("swept", timeout=60)
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
        self.assertTrue({"mousemove", "mouseover", "wheel", "scroll"} <= set(seen), seen)

    def fragment_rows(self, rows):
        self.navigation_box({"mode": "fragment", "rows": rows})
        with open(os.path.join(self.box.app, "fragment.html")) as f:
            self.site.pages["/fragment.html"] = f.read()
        shell = self.start(self.box)
        for row in rows:
            main = shell.wait_window("fragment " + row["row"], timeout=60)
            self.click(shell, main, 100, 60)
            self.assertTrue(self.collector.wait("told-" + row["row"], timeout=60))
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)


class FramePopupTest(NavigationTestCase):
    def test_a_frames_window_of_its_own_making_gets_no_window(self):
        """A frame of another site, told of the person's click by the page, opens about:blank
        and writes into it: no window is made for it."""
        self.navigation_box({"mode": "framepopup"})
        with open(os.path.join(self.box.app, "framepopup.html")) as f:
            self.site.pages["/framepopup.html"] = f.read()
        shell = self.start(self.box)
        main = shell.wait_window("framepopup ready", timeout=60)
        self.click(shell, main, 100, 60)
        opened = self.collector.wait("framepopup", timeout=60)
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
        if opened:
            shell.wait_window("frame popup", timeout=30)
        self.assertFalse(opened)


class EmbedsTest(NavigationTestCase):
    # An embed that keeps time with messages holds the page's own location navigations back
    # while it ticks: a chain of messages can carry a click on without end (see the chained
    # frame's test). One that keeps quiet holds nothing back.
    def test_an_embed_the_page_never_talks_to_leaves_the_pages_own_click_to_the_handler(self):
        """A player or map frame the page never talks to, which keeps quiet, does not keep the
        page's own click handler from the handler: of another site, or the app's own file in a
        sandbox."""
        self.ticking_rows([{"row": "site", "kind": "quiet"}, {"row": "app", "kind": "quiet-app"}])

    def ticking_rows(self, rows):
        self.navigation_box({"mode": "ticking", "rows": rows})
        with open(os.path.join(self.box.app, "ticking.html")) as f:
            self.site.pages["/ticking.html"] = f.read()
        shell = self.start(self.box)
        handed = {}
        for row in rows:
            main = shell.wait_window("ticking " + row["row"], timeout=60)
            own = "ov-e2e-handler:own-" + row["row"]

            def handed_over():
                if own in self.box.opened_urls():
                    return True
                self.click(shell, main, 100, 60)
                return False

            # Longer than the shell holds a frame's message against the page's navigations.
            try:
                handed[row["row"]] = wait_until(handed_over, 30, interval=0.5, what=own)
            except AssertionError:
                handed[row["row"]] = False
            self.write(f"app/seen-{row['row']}.txt", "seen")
        opened = self.wait_opened(len(self.box.opened_urls()) + 2, timeout=60)
        self.assertEqual(opened[-2:], CONTROLS)
        self.assertEqual(handed, {row["row"]: True for row in rows})


class CancelledNavigationTest(NavigationTestCase):
    def test_a_link_or_form_the_page_cancelled_leaves_a_frames_own_load_to_the_frame(self):
        rows = ["link", "form", "stopped", "navigate", "inserted", "router"]
        pages = {"/frame.html": FRAME_AT, **{f"/x-{row}": FRAME_AT for row in rows}}
        self.navigation_box({"mode": "cancelled"}, pages)
        self.start(self.box)
        self.assertEqual(self.collector.wait("cancelled", timeout=120),
                         {row: True for row in rows})
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)
        # Only the frame went there: the cancelled link and form sent nothing.
        self.assertEqual([(method, path) for method, path, _ in self.site.requests()],
                         [("GET", "/frame.html")] + [("GET", f"/x-{row}") for row in rows])

    def test_a_navigation_the_page_cancelled_leaves_a_frames_own_load_to_the_frame(self):
        box = self.navigation_box({"mode": "prevented"},
                                  {"/selfnav.html": SELFNAV, "/x": LOADED})
        self.start(box)
        self.site.wait_request("/x", timeout=60)
        self.assertEqual(self.wait_opened(2, timeout=60), CONTROLS)


if __name__ == "__main__":
    unittest.main()
