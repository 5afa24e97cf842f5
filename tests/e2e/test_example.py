"""The bundled examples as a person meets them: the drawing app opens, edits, takes back and
saves drawings, says when a file is no drawing and who is signed in; the suite's hub opens the
files it is started with in Drawing windows and lists every window once, under its current
title.

Besides a person's input (xdotool), a test reads what a page shows through the command board:
the copied example gets the board's script, which runs the test's scripts in its page."""

import json
import os
import unittest

from account_base import AccountTestCase
from harness import HERE, BoardTestCase, ShellTestCase, run_program, wait_until

EXAMPLES = os.path.join(HERE, "..", "..", "examples")
EXAMPLE = os.path.join(EXAMPLES, "drawing", "app")
NOT_A_DRAWING = "This file is not a Tessaly drawing."


def write_drawing(path, strokes):
    with open(path, "w") as f:
        json.dump({"format": "ovdraw", "version": 1, "strokes": strokes}, f)
    return path


ONE_STROKE = [{"color": "#000000", "width": 3, "points": [[10, 10]]}]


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


class ExampleTestCase(BoardTestCase):
    def example_box(self, example):
        """A copy of the example (with its shell.json) whose main page takes board scripts."""
        with open(os.path.join(EXAMPLES, example, "shell.json")) as f:
            shell_json = f.read()
        box = self.sandbox(os.path.abspath(os.path.join(EXAMPLES, example, "app")), shell_json)
        self.add_board(box, "index.html")
        return box

    def page(self, script, who="main"):
        """The value of a script run in a page; fails the test when it throws."""
        return self.run_in(who, script)

    def wait_page(self, script, expected, what, who="main"):
        seen = []

        def shows():
            seen.append(self.page(script, who))
            return seen[-1] == expected
        try:
            wait_until(shows, timeout=30, interval=0.2, what=what)
        except AssertionError:
            self.assertEqual(seen[-1] if seen else None, expected, what)

    def draw(self, shell, wid):
        shell.xdotool("mousemove", "--window", wid, "300", "300", "mousedown", "1")
        shell.xdotool("mousemove", "--window", wid, "500", "400", "mouseup", "1")

    def click_element(self, shell, wid, selector):
        """Clicks the middle of a page element, where the person would."""
        x, y = self.page(f"const r = document.querySelector({json.dumps(selector)})"
                         ".getBoundingClientRect(); return [Math.round(r.x + r.width / 2), "
                         "Math.round(r.y + r.height / 2)]")
        shell.xdotool("mousemove", "--window", wid, str(x), str(y), "click", "1")


class DrawingExampleFinishTest(ExampleTestCase):
    def test_undo_takes_back_only_what_was_drawn_and_unsaved_follows_it(self):
        box = self.example_box("drawing")
        drawing = write_drawing(os.path.join(box.root, "plan.ovdraw"), ONE_STROKE)
        shell = self.start(box, [drawing])
        wid = shell.wait_window("plan.ovdraw — Tessaly Drawing")
        self.assertTrue(self.page("return document.getElementById('undo').disabled"))

        # Undo on the drawing as opened: nothing of it is taken back, it stays saved. Then a
        # stroke, taken back again, brings it back to the drawing as saved.
        self.click_element(shell, wid, "#undo")
        self.draw(shell, wid)
        shell.wait_window("• plan.ovdraw — Tessaly Drawing")
        self.assertFalse(self.page("return document.getElementById('undo').disabled"))
        self.click_element(shell, wid, "#undo")
        shell.wait_window("plan.ovdraw — Tessaly Drawing")
        self.assertEqual(self.page("return strokes"), ONE_STROKE)
        self.assertTrue(self.page("return document.getElementById('undo').disabled"))

    def test_a_file_that_is_no_drawing_says_so_in_words(self):
        box = self.example_box("drawing")
        cases = [
            ("words.ovdraw", b"a shopping list, not JSON"),
            ("bytes.ovdraw", bytes(range(256))),
            ("empty.ovdraw", b""),
            ("null.ovdraw", b"null"),
            ("list.ovdraw", b"[1, 2]"),
            ("other.ovdraw", json.dumps({"format": "svg", "strokes": []}).encode()),
            ("strokes.ovdraw", json.dumps({"format": "ovdraw", "version": 1,
                                           "strokes": [{"points": "here"}]}).encode()),
        ]
        paths = []
        for name, content in cases:
            paths.append(os.path.join(box.root, name))
            with open(paths[-1], "wb") as f:
                f.write(content)
        shell = self.start(box, [paths[0]])
        shell.wait_window("Untitled — Tessaly Drawing")
        for index, (name, _) in enumerate(cases):
            if index:  # the others come with later starts, as files opened from the desktop
                self.assertEqual(run_program(box, self.xvfb.display, [paths[index]])[0], 0)
            self.wait_page("return document.getElementById('status').textContent",
                           f"Could not open {name}: {NOT_A_DRAWING}", name)
            self.assertEqual(self.page("return [document.title, strokes.length]"),
                             ["Untitled — Tessaly Drawing", 0], name)


class DrawingAccountTest(ExampleTestCase, AccountTestCase):
    """The drawing example signed in to a stand-in of the account website (reached through a
    CONNECT proxy, its certificate trusted through SSL_CERT_FILE) with a private keyring."""

    def start_signed_out(self):
        box = self.example_box("drawing")
        self.reach_stand_ins(box)
        shell = self.start(box)
        shell.wait_window("Untitled — Tessaly Drawing")
        return self.website, shell

    def test_the_account_button_says_who_is_signed_in(self):
        website, _ = self.start_signed_out()
        button = "const b = document.getElementById('account'); return [b.textContent, b.title]"
        self.wait_page(button, ["Sign in", "Sign in to keep drawings in the cloud"], "signed out")

        website.token_answers = [website.approval()]
        self.assertEqual(self.page("return (await api.account.signIn()).state"), "waiting")
        self.wait_page(button, ["Ada", "Signed in as Ada (ada@example.com): see your account "
                                       "or sign out"], "signed in")

        self.page("await api.account.signOut()")
        self.wait_page(button, ["Sign in", "Sign in to keep drawings in the cloud"],
                       "signed out again")


class SuiteExampleTest(ExampleTestCase):
    LIST = ("return [...document.querySelectorAll('#windows li')]"
            ".map((item) => [item.dataset.id, item.firstChild.textContent.trim()])")

    def hub_list(self):
        """The hub's list of windows as it shows them; never a window twice."""
        shown = self.page(self.LIST)
        ids = [window_id for window_id, _ in shown]
        self.assertEqual(len(ids), len(set(ids)), f"a window is listed twice: {shown}")
        return [text for _, text in shown]

    def wait_list(self, expected, what):
        seen = []

        def shows():
            seen.append(self.hub_list())
            return seen[-1] == expected
        try:
            wait_until(shows, timeout=30, interval=0.1, what=what)
        except AssertionError:
            self.assertEqual(seen[-1] if seen else None, expected, what)

    def test_the_hub_opens_its_files_in_drawing_windows_and_lists_each_window_once(self):
        box = self.example_box("suite")
        first = write_drawing(os.path.join(box.root, "first.ovdraw"), ONE_STROKE)
        second = write_drawing(os.path.join(box.root, "second.ovdraw"), ONE_STROKE)
        later = write_drawing(os.path.join(box.root, "later.ovdraw"), [])
        notes = os.path.join(box.root, "notes.txt")
        with open(notes, "w") as f:
            f.write("not for any app of the suite")
        shell = self.start(box, [first, notes, second])
        hub = shell.wait_window("Tessaly Suite")
        first_wid = shell.wait_window("first.ovdraw — Tessaly Drawing")
        shell.wait_window("second.ovdraw — Tessaly Drawing")
        self.wait_list(["Tessaly Suite (veltrim)", "first.ovdraw — Tessaly Drawing (draw)",
                        "second.ovdraw — Tessaly Drawing (draw)"], "the two drawings listed")
        self.assertEqual(self.page("return document.getElementById('status').textContent"),
                         "No app of the suite opens notes.txt: only drawings (.ovdraw) open here.")

        # A later start hands its drawing to the hub, which opens it beside the others.
        self.assertEqual(run_program(box, self.xvfb.display, [later])[0], 0)
        shell.wait_window("later.ovdraw — Tessaly Drawing")
        self.wait_list(["Tessaly Suite (veltrim)", "first.ovdraw — Tessaly Drawing (draw)",
                        "second.ovdraw — Tessaly Drawing (draw)",
                        "later.ovdraw — Tessaly Drawing (draw)"], "the third drawing listed")

        # A title that changes with no window event (the drawing now has unsaved changes):
        # the list follows it.
        shell.xdotool("windowactivate", "--sync", first_wid)
        self.wait_page("return document.querySelector('#windows li.focused')"
                       ".firstChild.textContent.trim()",
                       "first.ovdraw — Tessaly Drawing (draw)", "the first drawing focused")
        self.draw(shell, first_wid)
        shell.wait_window("• first.ovdraw — Tessaly Drawing")
        self.wait_list(["Tessaly Suite (veltrim)", "• first.ovdraw — Tessaly Drawing (draw)",
                        "second.ovdraw — Tessaly Drawing (draw)",
                        "later.ovdraw — Tessaly Drawing (draw)"], "the changed title listed")
        self.assertIn(hub, shell.windows())


if __name__ == "__main__":
    unittest.main()
