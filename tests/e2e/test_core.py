"""The shell core in a real window: page bridge, command texts, frames, popups, navigation,
titles, second starts and the program's end."""

import time
import unittest

from harness import ShellTestCase, run_program

MEMBERS = ["version", "openDialog", "saveDialog", "openFolderDialog", "readFile", "writeFile",
           "stat", "listDir", "launchFiles", "onOpenFiles", "info", "account", "cloud", "updates"]


class CoreTest(ShellTestCase):
    def start_core(self, shell_json=None):
        box = self.sandbox("core", shell_json)
        shell = self.start(box)
        self.collector.wait("ready")
        return box, shell

    def test_main_page_gets_bridge_flags_and_info(self):
        _, shell = self.start_core()
        page = self.collector.wait("page")
        self.assertEqual(page["flags"], {"account": True, "suite": False})
        self.assertTrue(page["hasBridge"])
        self.assertEqual(page["version"], 1)
        self.assertEqual(page["members"], MEMBERS)
        info = self.collector.wait("info")
        self.assertTrue(info["ok"], info)
        self.assertEqual(list(info["value"].items()), [
            ("app", ""), ("name", ""), ("platform", "linux"), ("shell", "0.4.0"),
            ("suite", False), ("version", ""), ("windowId", "main")])
        extra = self.collector.wait("extraKey")
        self.assertEqual(extra["value"], info["value"])
        shell.wait_window("core ready")

    def test_refused_calls_carry_the_invocation_texts(self):
        self.start_core()
        expected = {
            "unknown": "Command ov_no_such_thing not found",
            "unknownCase": "Command OV_INFO not found",
            "missingKey": "command ov_stat missing required key path",
            "bytesPayload": "command ov_read_file expected a value for key path but the IPC "
                            "call used a bytes payload",
        }
        for key, text in expected.items():
            result = self.collector.wait(key)
            self.assertFalse(result["ok"], key)
            self.assertEqual(result["raw"], "string", key)
            self.assertEqual(result["error"], text, key)
        wrong = self.collector.wait("wrongType")
        self.assertTrue(wrong["error"].startswith("invalid args `path` for command `ov_stat`: "),
                        wrong)
        bad_opts = self.collector.wait("badOpts")
        self.assertFalse(bad_opts["ok"])
        self.assertEqual(bad_opts["code"], "error")
        self.assertTrue(bad_opts["error"].startswith(
            "invalid args `opts` for command `ov_open_dialog`: "), bad_opts)

    def test_iframe_has_no_bridge_and_cannot_invoke(self):
        self.start_core()
        frame = self.collector.wait("frame")
        self.assertEqual(frame["bridge"], "undefined")
        self.assertEqual(frame["ipc"], "undefined")
        self.assertEqual(frame["flags"], "undefined")
        self.assertNotEqual(frame.get("rawResult"), "json", frame)
        self.assertNotEqual(frame.get("rawStatus"), 200, frame)

    def test_popup_has_no_bridge_and_keeps_the_openers_first_title(self):
        _, shell = self.start_core()
        main = shell.wait_window("core ready")
        shell.xdotool("mousemove", "--window", main, "100", "60", "click", "1")
        popup = self.collector.wait("popup")
        # A target=_blank link opens without an opener reference, as in browsers.
        self.assertEqual(popup, {"bridge": "undefined", "ipc": "undefined",
                                 "flags": "undefined", "opener": False})
        shell.wait_window("Tessaly")

    def test_other_sites_go_to_the_system_opener_and_the_window_stays(self):
        box, shell = self.start_core()
        main = shell.wait_window("core ready")
        shell.xdotool("mousemove", "--window", main, "100", "260", "click", "1")
        shell.xdotool("mousemove", "--window", main, "100", "460", "click", "1")
        deadline = time.monotonic() + 20
        while len(box.opened_urls()) < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(sorted(box.opened_urls()),
                         ["https://example.com/elsewhere", "mailto:someone@example.com"])
        time.sleep(0.5)
        self.assertEqual(list(shell.windows().values()), ["core ready"])
        self.assertEqual(len(self.collector.get("page")), 1)  # the page was not reloaded

    def test_name_in_shell_json_titles_the_main_window(self):
        box = self.sandbox("titled", {"name": "Sketchbook"})
        shell = self.start(box)
        shell.wait_window("Sketchbook")

    def test_second_start_hands_over_and_exits_zero(self):
        box, shell = self.start_core()
        shell.wait_window("core ready")
        code, output = run_program(box, self.xvfb.display, ["--flag"])
        self.assertEqual(code, 0, output)
        time.sleep(0.5)
        self.assertEqual(list(shell.windows().values()), ["core ready"])

    def test_closing_the_last_window_ends_with_zero(self):
        _, shell = self.start_core()
        main = shell.wait_window("core ready")
        shell.close_window(main)
        self.assertEqual(shell.wait_exit(30), 0, shell.output())


class StrictPolicyTest(ShellTestCase):
    def test_bridge_works_under_a_default_src_self_policy(self):
        box = self.sandbox("csp", {"headers": {"Content-Security-Policy": "default-src 'self'"}})
        shell = self.start(box)
        shell.wait_window("csp ok linux")


if __name__ == "__main__":
    unittest.main()
