"""Suite mode in real windows: the hub opens the suite's apps in windows of their own, lists and
focuses them, hears their events, hands them files, remembers their places, and the windows
follow the pages' element fullscreen.

The hub (apps/suite/index.html) and the app pages (apps/suite/apps/<app>/index.html) take
scripts from the test's command board and run them against window.orvaneDesktop; a window
manager runs on the test display, so focus, maximize and fullscreen behave as on a desktop."""

import json
import os
import unittest

from harness import (BoardTestCase, client_geometry, net_wm_state, outer_geometry,
                     screen_size, wait_until)

FULLSCREEN = "_NET_WM_STATE_FULLSCREEN"
MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


class SuiteTestCase(BoardTestCase):
    # ---- set-up --------------------------------------------------------------------------

    def suite_box(self, shell_json=None, places=None):
        box = self.sandbox("suite", {"suite": True} if shell_json is None else shell_json)
        self.write_board_config(box)
        if places is not None:
            folder = os.path.join(box.data_home, "com.orvane.desktop")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "places.json"), "w") as f:
                f.write(json.dumps(places))
        return box

    def start_hub(self, box, args=()):
        shell = self.start(box, args)
        hub = shell.wait_window("hub ready")
        return shell, hub

    # ---- pages ---------------------------------------------------------------------------

    def refusal(self, who, script):
        """Runs a script that must throw and returns the error's {error, code}."""
        result = self.board.run(who, script)
        self.assertFalse(result["ok"], f"{who}: {script} did not fail: {result}")
        return {"error": result["error"], "code": result.get("code")}

    def open_app(self, shell, app, paths=None, search=None):
        """Opens an app window from the hub; returns its label and X window once its page ran."""
        options = {"app": app}
        if paths is not None:
            options["paths"] = paths
        if search is not None:
            options["search"] = search
        label = self.run_in("main", f"return (await api.windows.open({json.dumps(options)})).id")
        page = self.collector.wait("page:" + label)
        return label, shell.wait_window(f"{app} {label}"), page

    # ---- hub window events ---------------------------------------------------------------

    def events(self):
        return sorted(self.collector.get("event"), key=lambda event: event["n"])

    def event_mark(self):
        """The number of the next hub event, to wait for events that come after this moment."""
        events = self.events()
        return events[-1]["n"] + 1 if events else 0

    def wait_event(self, type_, label, after=0, timeout=30):
        """Waits for the hub event (type, label) numbered `after` or later and returns it."""
        def found():
            for event in self.events():
                if event["n"] >= after and (event["type"], event["id"]) == (type_, label):
                    return event
            return None
        return wait_until(found, timeout, what=f"hub event {type_} {label} (have {self.events()})")

    # ---- X windows -----------------------------------------------------------------------

    def activate(self, shell, wid):
        shell.xdotool("windowactivate", "--sync", wid)

    def settle_focus(self, shell, wid, label):
        """Gives an app window the focus and waits until the last focus event the hub heard is
        that window's, so that no focus event of the windows' first showing comes after this."""
        self.activate(shell, wid)

        def last_focus_is_label():
            focus = [event["id"] for event in self.events() if event["type"] == "focus"]
            return focus and focus[-1] == label
        wait_until(last_focus_is_label, what=f"the focus of {label} (have {self.events()})")

    def wait_gone(self, shell, wid, timeout=30):
        wait_until(lambda: wid not in shell.windows(), timeout, what=f"the end of window {wid}")

    def wait_outer(self, wid, expected, timeout=20):
        """Waits until the window's frame corner and client size are `expected` (x, y, w, h)."""
        display = self.xvfb.display
        try:
            wait_until(lambda: outer_geometry(display, wid) == expected, timeout,
                       what=f"window {wid} at {expected}")
        except AssertionError:
            self.assertEqual(outer_geometry(display, wid), expected)

    def places_file(self, box):
        path = os.path.join(box.data_home, "com.orvane.desktop", "places.json")
        with open(path) as f:
            return json.load(f)


class OpenAndListTest(SuiteTestCase):
    def test_labels_count_across_apps_and_the_list_is_hub_first_then_byte_order(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        labels = [self.open_app(shell, app)[0] for app in ("draw", "draw", "sketch", "draw")]
        self.assertEqual(labels, ["app-draw-1", "app-draw-2", "app-sketch-3", "app-draw-4"])
        self.settle_focus(shell, shell.wait_window("sketch app-sketch-3"), "app-sketch-3")

        def focused_sketch():
            listed = self.run_in("main", "return api.windows.list()")
            return listed if [e["id"] for e in listed if e["focused"]] == ["app-sketch-3"] else None
        listed = wait_until(focused_sketch, what="a list with the sketch window focused")
        self.assertEqual([list(entry) for entry in listed], [["id", "app", "title", "focused"]] * 5)
        self.assertEqual([(entry["id"], entry["app"], entry["title"]) for entry in listed], [
            ("main", "veltrim", "hub ready"),
            ("app-draw-1", "draw", "draw app-draw-1"),
            ("app-draw-2", "draw", "draw app-draw-2"),
            ("app-draw-4", "draw", "draw app-draw-4"),
            ("app-sketch-3", "sketch", "sketch app-sketch-3"),
        ])
        # An app window sees the same list.
        self.assertEqual(self.run_in("app-draw-2", "return api.windows.list()"), listed)

    def test_an_app_window_shows_its_own_page_with_the_search_and_the_suite_bridge(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        label, _, page = self.open_app(shell, "sketch", search="?doc=7&view=2")
        self.assertEqual(label, "app-sketch-1")
        self.assertEqual(page["app"], "sketch")
        self.assertEqual(page["search"], "?doc=7&view=2")
        self.assertEqual(page["info"]["windowId"], "app-sketch-1")
        self.assertTrue(page["info"]["suite"])
        self.assertEqual(page["windows"], ["open", "list", "focus", "focusHub", "closeSelf",
                                           "onChange"])

    def test_a_refused_open_makes_no_window_and_uses_no_number(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        self.assertEqual(self.refusal("main", "return api.windows.open({app: 'paint'})"),
                         {"error": "unknown app paint", "code": "error"})
        self.assertEqual(self.refusal("main", "return api.windows.open({app: 'veltrim'})"),
                         {"error": "unknown app", "code": "error"})
        self.assertEqual(
            self.refusal("main", "return api.windows.open({app: 'draw', search: 'doc=7'})"),
            {"error": "bad search", "code": "error"})
        label, _, _ = self.open_app(shell, "draw")
        self.assertEqual(label, "app-draw-1")
        self.wait_event("opened", label)
        self.assertEqual([e["id"] for e in self.events() if e["type"] == "opened"], [label])
        self.assertEqual(sorted(shell.windows().values()), ["draw app-draw-1", "hub ready"])


class HandedFilesTest(SuiteTestCase):
    def make_files(self, box):
        paths = []
        for name, text in (("first.ovdraw", "one"), ("second.txt", "two")):
            path = os.path.join(box.root, name)
            with open(path, "w") as f:
                f.write(text)
            paths.append(path)
        return paths

    def test_an_app_window_takes_its_handed_files_once_and_a_window_without_files_gets_none(self):
        box = self.suite_box()
        first, second = self.make_files(box)
        shell, _ = self.start_hub(box, [first, second])
        self.assertEqual(self.run_in("main", "return api.launchFiles()"), [first, second])

        # Handed in another order than the program got them: the page gets the hub's order.
        label, _, page = self.open_app(shell, "draw", paths=[second, first])
        self.assertEqual(label, "app-draw-1")
        self.assertEqual(page["first"], [second, first])
        self.assertEqual(page["second"], [])
        self.assertEqual(self.run_in(label, "return api.launchFiles()"), [])
        # The handed files are the window's to read.
        read = f"return new TextDecoder().decode(await api.readFile({json.dumps(second)}))"
        self.assertEqual(self.run_in(label, read), "two")

        label, _, page = self.open_app(shell, "sketch")
        self.assertEqual(label, "app-sketch-2")
        self.assertEqual(page["first"], [])
        self.assertEqual(page["second"], [])

    def test_a_path_that_is_not_granted_is_refused_and_opens_nothing(self):
        box = self.suite_box()
        first, second = self.make_files(box)
        shell, _ = self.start_hub(box, [first])
        handed = json.dumps({"app": "draw", "paths": [first, second]})
        self.assertEqual(self.refusal("main", f"return api.windows.open({handed})"),
                         {"error": "not_allowed: " + second, "code": "not_allowed"})
        label, _, page = self.open_app(shell, "draw", paths=[first])
        self.assertEqual(label, "app-draw-1")
        self.assertEqual(page["first"], [first])
        self.assertEqual(sorted(shell.windows().values()), ["draw app-draw-1", "hub ready"])


class HubEventsTest(SuiteTestCase):
    def test_the_hub_hears_opened_focus_and_closed(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        draw, draw_wid, _ = self.open_app(shell, "draw")
        sketch, sketch_wid, _ = self.open_app(shell, "sketch")
        self.wait_event("opened", sketch)
        opened = [(e["id"], list(e["keys"])) for e in self.events() if e["type"] == "opened"]
        self.assertEqual(opened, [(draw, ["id", "type"]), (sketch, ["id", "type"])])

        self.settle_focus(shell, sketch_wid, sketch)
        # Focus given from the hub.
        mark = self.event_mark()
        self.assertIsNone(self.run_in("main", f"return api.windows.focus({json.dumps(draw)})"))
        self.wait_event("focus", draw, after=mark)
        # Focus given by the person (the window manager activates the window).
        mark = self.event_mark()
        self.activate(shell, sketch_wid)
        self.wait_event("focus", sketch, after=mark)

        # A person closes an app window.
        mark = self.event_mark()
        shell.close_window(draw_wid)
        self.wait_event("closed", draw, after=mark)
        self.wait_gone(shell, draw_wid)
        self.assertEqual([e["id"] for e in self.run_in("main", "return api.windows.list()")],
                         ["main", sketch])

    def test_the_hub_gaining_the_focus_sends_nothing(self):
        box = self.suite_box()
        shell, hub = self.start_hub(box)
        draw, draw_wid, _ = self.open_app(shell, "draw")
        sketch, sketch_wid, _ = self.open_app(shell, "sketch")
        self.settle_focus(shell, sketch_wid, sketch)
        mark = self.event_mark()
        # An app window brings the hub to the front, then the person goes back to an app.
        self.assertIsNone(self.run_in(sketch, "return api.windows.focus('main')"))
        wait_until(lambda: self.run_in("main", "return api.windows.list()")[0]["focused"],
                   what="the focus of the hub")
        self.activate(shell, hub)
        self.activate(shell, draw_wid)
        self.wait_event("focus", draw, after=mark)
        later = [e for e in self.events() if e["n"] >= mark]
        self.assertEqual([(e["type"], e["id"]) for e in later], [("focus", draw)])

    def test_focus_names_only_open_suite_windows(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        draw, draw_wid, _ = self.open_app(shell, "draw")
        shell.close_window(draw_wid)
        self.wait_event("closed", draw)
        for name in (draw, "account", "popup-0", "app-sketch-9"):
            self.assertEqual(self.refusal("main", f"return api.windows.focus({json.dumps(name)})"),
                             {"error": "unknown window", "code": "error"}, name)


class WhoOpensTest(SuiteTestCase):
    def test_an_app_window_may_not_open_windows(self):
        box = self.suite_box()
        shell, _ = self.start_hub(box)
        draw, _, _ = self.open_app(shell, "draw")
        self.assertEqual(self.refusal(draw, "return api.windows.open({app: 'sketch'})"),
                         {"error": "not_allowed: only the hub opens windows",
                          "code": "not_allowed"})
        # Nothing opened: the next window still gets the next number, and there is one app window.
        self.assertEqual(self.open_app(shell, "sketch")[0], "app-sketch-2")
        self.assertEqual(len(self.run_in("main", "return api.windows.list()")), 3)

    def test_outside_the_suite_the_hub_gets_off(self):
        box = self.suite_box({"suite": False})
        shell, _ = self.start_hub(box)
        hub = self.collector.wait("hub")
        self.assertIsNone(hub["windows"])
        self.assertEqual(hub["flags"], {"account": True, "suite": False})
        for command, payload in (("ov_windows_open", {"args": {"app": "draw"}}),
                                 ("ov_windows_list", {}),
                                 ("ov_windows_focus_hub", {})):
            call = f"return window.__ovShellIpc.invoke({json.dumps(command)}, {json.dumps(payload)})"
            result = self.board.run("main", call)
            self.assertFalse(result["ok"], command)
            self.assertEqual(result["error"], "off: not the suite", command)
        self.assertEqual(list(shell.windows().values()), ["hub ready"])


class PlacesTest(SuiteTestCase):
    SEEDED = {"draw": {"x": 100, "y": 80, "w": 1000, "h": 700, "maximized": False}}

    def move(self, shell, wid, x, y, w, h):
        shell.xdotool("windowmove", wid, str(x), str(y))
        shell.xdotool("windowsize", wid, str(w), str(h))
        self.wait_outer(wid, (x, y, w, h))

    def test_closing_an_app_window_stores_its_place_and_the_next_window_opens_there(self):
        box = self.suite_box(places=self.SEEDED)
        shell, _ = self.start_hub(box)
        draw, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))  # the remembered place of draw
        self.assertFalse(net_wm_state(self.xvfb.display, wid) & MAXIMIZED)

        self.move(shell, wid, 300, 200, 1100, 650)
        shell.close_window(wid)
        self.wait_event("closed", draw)
        self.assertEqual(self.places_file(box),
                         {"draw": {"x": 300, "y": 200, "w": 1100, "h": 650, "maximized": False}})

        _, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (300, 200, 1100, 650))
        self.assertFalse(net_wm_state(self.xvfb.display, wid) & MAXIMIZED)

    def test_the_place_outlives_the_program_and_an_app_without_one_opens_maximized(self):
        box = self.suite_box(places=self.SEEDED)
        shell, hub = self.start_hub(box)
        draw, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))
        self.move(shell, wid, 240, 120, 1200, 720)
        shell.close_window(wid)
        self.wait_gone(shell, wid)
        shell.close_window(hub)
        self.assertEqual(shell.wait_exit(30), 0, shell.output())
        self.assertEqual(self.places_file(box)["draw"],
                         {"x": 240, "y": 120, "w": 1200, "h": 720, "maximized": False})

        shell, _ = self.start_hub(box)
        _, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (240, 120, 1200, 720))
        _, sketch_wid, _ = self.open_app(shell, "sketch")
        wait_until(lambda: MAXIMIZED <= net_wm_state(self.xvfb.display, sketch_wid),
                   what="a maximized sketch window")

    def test_a_move_is_shared_by_the_apps_next_window_but_written_only_at_a_close(self):
        box = self.suite_box(places=self.SEEDED)
        shell, _ = self.start_hub(box)
        _, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))
        shell.xdotool("windowmove", wid, "420", "260")
        self.wait_outer(wid, (420, 260, 1000, 700))
        # A second window of the same app opens at the place the first one has now.
        _, second, _ = self.open_app(shell, "draw")
        self.wait_outer(second, (420, 260, 1000, 700))
        shell.kill()
        self.assertEqual(self.places_file(box), self.SEEDED)

    def test_a_resize_alone_gives_the_apps_next_window_the_new_size(self):
        box = self.suite_box(places=self.SEEDED)
        shell, _ = self.start_hub(box)
        _, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))
        shell.xdotool("windowsize", wid, "1100", "650")
        self.wait_outer(wid, (100, 80, 1100, 650))
        _, second, _ = self.open_app(shell, "draw")
        self.wait_outer(second, (100, 80, 1100, 650))


class ClosingTest(SuiteTestCase):
    def test_close_self_closes_an_app_window_and_leaves_the_hub(self):
        box = self.suite_box()
        shell, hub = self.start_hub(box)
        draw, draw_wid, _ = self.open_app(shell, "draw")
        sketch, sketch_wid, _ = self.open_app(shell, "sketch")
        # The hub's own closeSelf leaves it open.
        self.assertIsNone(self.run_in("main", "return api.windows.closeSelf()"))

        mark = self.event_mark()
        self.board.send(draw, "return api.windows.closeSelf()")  # its page goes with its window
        self.wait_event("closed", draw, after=mark)
        self.wait_gone(shell, draw_wid)
        self.assertEqual(sorted(shell.windows()), sorted([hub, sketch_wid]))
        self.assertEqual([e["id"] for e in self.run_in("main", "return api.windows.list()")],
                         ["main", sketch])

    def test_closing_the_hub_leaves_the_apps_and_the_last_window_ends_the_program(self):
        box = self.suite_box()
        shell, hub = self.start_hub(box)
        draw, draw_wid, _ = self.open_app(shell, "draw")
        sketch, sketch_wid, _ = self.open_app(shell, "sketch")

        shell.close_window(hub)
        self.wait_gone(shell, hub)
        self.assertEqual(sorted(shell.windows()), sorted([draw_wid, sketch_wid]))
        self.assertEqual([e["id"] for e in self.run_in(sketch, "return api.windows.list()")],
                         [draw, sketch])
        self.assertEqual(self.refusal(sketch, "return api.windows.focusHub()"),
                         {"error": "no hub", "code": "error"})

        shell.close_window(draw_wid)
        self.wait_gone(shell, draw_wid)
        self.assertEqual([e["id"] for e in self.run_in(sketch, "return api.windows.list()")],
                         [sketch])
        self.board.send(sketch, "return api.windows.closeSelf()")
        self.assertEqual(shell.wait_exit(30), 0, shell.output())


class FullscreenTest(SuiteTestCase):
    def click_stage(self, shell, wid):
        self.activate(shell, wid)
        shell.xdotool("mousemove", "--window", wid, "300", "300", "click", "1")

    def wait_state(self, wid, predicate, what):
        return wait_until(lambda: predicate(net_wm_state(self.xvfb.display, wid)), what=what)

    def test_an_app_element_fullscreen_fills_the_screen_and_leaving_it_restores_the_window(self):
        box = self.suite_box(places=PlacesTest.SEEDED)
        shell, _ = self.start_hub(box)
        draw, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))

        self.click_stage(shell, wid)
        self.assertEqual(self.collector.wait("fullscreen:" + draw),
                         {"n": 0, "element": "stage"})
        self.wait_state(wid, lambda state: FULLSCREEN in state, "a fullscreen window")
        width, height = screen_size(self.xvfb.display)
        wait_until(lambda: client_geometry(self.xvfb.display, wid) == (0, 0, width, height),
                   what="a window the size of the screen")

        self.assertIsNone(self.run_in(draw, "return document.exitFullscreen()"))
        self.assertEqual(self.collector.wait("fullscreen:" + draw, 2), {"n": 1, "element": None})
        self.wait_state(wid, lambda state: FULLSCREEN not in state, "the end of fullscreen")
        self.wait_outer(wid, (100, 80, 1000, 700))

    def test_the_maximized_hub_goes_fullscreen_and_back_to_maximized(self):
        box = self.suite_box()
        shell, hub = self.start_hub(box)
        self.wait_state(hub, lambda state: MAXIMIZED <= state, "a maximized hub")
        before = outer_geometry(self.xvfb.display, hub)

        self.click_stage(shell, hub)
        self.assertEqual(self.collector.wait("fullscreen:main"), {"n": 0, "element": "stage"})
        self.wait_state(hub, lambda state: FULLSCREEN in state, "a fullscreen hub")
        width, height = screen_size(self.xvfb.display)
        wait_until(lambda: client_geometry(self.xvfb.display, hub) == (0, 0, width, height),
                   what="a hub the size of the screen")

        self.run_in("main", "return document.exitFullscreen()")
        self.wait_state(hub, lambda state: FULLSCREEN not in state and MAXIMIZED <= state,
                        "a maximized hub again")
        self.wait_outer(hub, before)

    def test_the_fullscreen_command_follows_the_page_state_it_is_given(self):
        box = self.suite_box(places=PlacesTest.SEEDED)
        shell, _ = self.start_hub(box)
        draw, wid, _ = self.open_app(shell, "draw")
        self.wait_outer(wid, (100, 80, 1000, 700))
        invoke = "return window.__ovShellIpc.invoke('ov_set_fullscreen', {on: %s})"
        self.assertIsNone(self.run_in(draw, invoke % "true"))
        self.wait_state(wid, lambda state: FULLSCREEN in state, "a fullscreen window")
        self.assertIsNone(self.run_in(draw, invoke % "true"))
        self.assertIsNone(self.run_in(draw, invoke % "false"))
        self.wait_state(wid, lambda state: FULLSCREEN not in state, "the end of fullscreen")
        self.wait_outer(wid, (100, 80, 1000, 700))


if __name__ == "__main__":
    unittest.main()
