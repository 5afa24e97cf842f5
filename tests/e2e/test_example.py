"""The bundled drawing example: a drawing named on the command line opens, and Save writes the
edited drawing back through the bridge."""

import json
import os
import unittest

from harness import ShellTestCase, wait_until

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "drawing", "app")


class DrawingExampleTest(ShellTestCase):
    def test_opens_edits_and_saves_a_drawing(self):
        box = self.sandbox(os.path.abspath(EXAMPLE))
        drawing = os.path.join(box.root, "plan.ovdraw")
        with open(drawing, "w") as f:
            json.dump({"format": "ovdraw", "version": 1,
                       "strokes": [{"color": "#000000", "width": 3, "points": [[10, 10]]}]}, f)
        shell = self.start(box, [drawing])
        wid = shell.wait_window("plan.ovdraw — Tessaly Drawing")

        shell.xdotool("mousemove", "--window", wid, "300", "300", "mousedown", "1")
        shell.xdotool("mousemove", "--window", wid, "500", "400", "mouseup", "1")
        shell.wait_window("• plan.ovdraw — Tessaly Drawing")
        # The toolbar's Save button.
        shell.xdotool("mousemove", "--window", wid, "175", "20", "click", "1")
        shell.wait_window("plan.ovdraw — Tessaly Drawing")

        def saved_strokes():
            with open(drawing) as f:
                strokes = json.load(f)["strokes"]
            return strokes if len(strokes) == 2 else None

        strokes = wait_until(saved_strokes, 10, what="the saved drawing")
        self.assertEqual(strokes[0]["points"], [[10, 10]])
        self.assertGreaterEqual(len(strokes[1]["points"]), 2)


if __name__ == "__main__":
    unittest.main()
