"""The main window's geometry: maximized at the first start, saved shortly after moves, and
brought back by the next start."""

import json
import os
import unittest

from harness import ManagedShellTestCase, net_wm_state, outer_geometry, wait_until

MAXIMIZED = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"}


def geometry_if(display, wid, accept):
    """The window's outer geometry when `accept` takes it, else nothing."""
    geometry = outer_geometry(display, wid)
    return geometry if accept(geometry) else None


class MainWindowGeometryTest(ManagedShellTestCase):
    def state_file(self, box):
        return os.path.join(box.config_home, "com.orvane.desktop", ".window-state.json")

    def saved_main(self, box):
        try:
            with open(self.state_file(box)) as f:
                return json.load(f).get("main")
        except (OSError, ValueError):
            return None

    def test_first_start_is_maximized_and_the_end_saves_it(self):
        box = self.sandbox("titled", {"name": "Geometry"})
        shell = self.start(box)
        wid = shell.wait_window("Geometry")
        wait_until(lambda: MAXIMIZED <= net_wm_state(self.xvfb.display, wid), 10,
                   what="the main window to be maximized")
        shell.close_window(wid)
        self.assertEqual(shell.wait_exit(30), 0, shell.output())
        saved = self.saved_main(box)
        self.assertIsNotNone(saved, "the store keeps the main window")
        self.assertTrue(saved["maximized"])

    def test_a_move_is_saved_soon_after_and_restored_at_the_next_start(self):
        box = self.sandbox("titled", {"name": "Geometry"})
        os.makedirs(os.path.dirname(self.state_file(box)), exist_ok=True)
        with open(self.state_file(box), "w") as f:
            json.dump({"main": {"x": 200, "y": 150, "width": 1000, "height": 700,
                                "maximized": False, "visible": True, "decorated": True,
                                "fullscreen": False}}, f)
        shell = self.start(box)
        wid = shell.wait_window("Geometry")
        display = self.xvfb.display
        self.assertFalse(MAXIMIZED & net_wm_state(display, wid), "an entry means not maximized")
        x, y, width, height = wait_until(
            lambda: geometry_if(display, wid, lambda g: g[2] == 1000), 10,
            what="the restored size")
        self.assertEqual((x, y, width, height), (200, 150, 1000, 700))

        shell.xdotool("windowmove", wid, "420", "260")
        # Saved by itself after the move, without the program ending.
        wait_until(lambda: (s := self.saved_main(box)) and s["x"] != 200, 10,
                   what="the delayed save of the moved window")
        moved = outer_geometry(display, wid)
        shell.process.kill()
        shell.wait_exit(10)

        again = self.start(box)
        wid = again.wait_window("Geometry")
        restored = wait_until(
            lambda: geometry_if(display, wid, lambda g: g[:2] == moved[:2]), 10,
            what=f"the window back at {moved[:2]}")
        self.assertEqual(restored[2:], (1000, 700))

    def test_an_unusable_state_file_gives_a_maximized_first_start(self):
        entry = json.dumps({"main": {"x": 200, "y": 150, "width": 1000, "height": 700,
                                     "maximized": False, "visible": True, "decorated": True,
                                     "fullscreen": False}})

        def write_bytes(data):
            def make(path):
                with open(path, "wb") as f:
                    f.write(data)
            return make

        cases = {
            "a folder in its place": os.makedirs,
            # Setup and the store read the file alike: neither takes a marked text.
            "a byte-order mark before a valid entry": write_bytes(b"\xef\xbb\xbf" + entry.encode()),
            "a NUL byte and garbage after a valid entry": write_bytes(entry.encode() + b"\0]]"),
        }
        for name, make in cases.items():
            with self.subTest(name):
                box = self.sandbox("titled", {"name": "Geometry"})
                os.makedirs(os.path.dirname(self.state_file(box)), exist_ok=True)
                make(self.state_file(box))
                shell = self.start(box)
                wid = shell.wait_window("Geometry")
                wait_until(lambda: MAXIMIZED <= net_wm_state(self.xvfb.display, wid), 10,
                           what="the main window to be maximized")
                shell.close_window(wid)
                self.assertEqual(shell.wait_exit(30), 0, shell.output())


if __name__ == "__main__":
    unittest.main()
