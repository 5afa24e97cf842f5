"""The shell core in a real window: page bridge, command texts, frames, popups, navigation,
titles, second starts and the program's end."""

import os
import shutil
import subprocess
import time
import unittest

import harness
from harness import ShellTestCase, program_without_extension, run_program, wait_until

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
        # There before the page's first script, and the extension's function already taken.
        self.assertEqual(page["firstScript"], {
            "ipc": "object", "invoke": "function",
            "shellGlobals": ["__ovShellFlags", "__ovShellIpc"]})
        self.assertEqual(self.collector.wait("ipcObject"), {
            "writable": False, "configurable": False, "frozen": True, "same": True,
            "invokeKept": "linux"})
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
        }
        # Every kind of byte payload travels as bytes.
        for key in ("bytesPayload", "viewPayload", "bufferPayload", "wideArrayPayload"):
            expected[key] = ("command ov_read_file expected a value for key path but the IPC "
                             "call used a bytes payload")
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
        self.assertEqual(frame["native"], "undefined")
        self.assertEqual(frame["parentNative"], "undefined")
        self.assertNotEqual(frame.get("rawResult"), "json", frame)
        self.assertNotEqual(frame.get("rawStatus"), 200, frame)
        foreign = self.collector.wait("foreign")
        self.assertEqual(foreign, {"where": "foreign", "origin": "null", "ipc": "undefined",
                                   "native": "undefined", "parentIpc": "SecurityError"})

    def test_popup_has_no_bridge_and_keeps_the_openers_first_title(self):
        _, shell = self.start_core()
        main = shell.wait_window("core ready")
        shell.xdotool("mousemove", "--window", main, "100", "60", "click", "1")
        popup = self.collector.wait("popup")
        # A target=_blank link opens without an opener reference, as in browsers.
        self.assertEqual(popup, {"bridge": "undefined", "ipc": "undefined",
                                 "flags": "undefined", "native": "undefined", "opener": False})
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


class InvocationRoadTest(ShellTestCase):
    """Page calls through the web-process extension, and on the app scheme when it is missing."""

    SELF_ONLY = {"Content-Security-Policy": "default-src 'self'"}
    NO_CONNECTIONS = {"Content-Security-Policy": "default-src 'none'; script-src 'self'"}
    NOT_USED = "The web-process extension of page calls is not used: "

    def policy_box(self, headers):
        box = self.sandbox("csp", {"headers": headers})
        self.drawing = os.path.join(box.root, "drawing.bin")
        with open(self.drawing, "wb") as f:
            f.write(b"old")
        return box

    def test_bytes_go_both_ways_under_a_default_src_self_policy(self):
        box = self.policy_box(self.SELF_ONLY)
        shell = self.start(box, [self.drawing])
        shell.wait_window("csp ok linux bytes same")
        self.assertNotIn("web-process extension", shell.output())

    def test_calls_need_no_connection_of_the_page(self):
        box = self.policy_box(self.NO_CONNECTIONS)
        shell = self.start(box, [self.drawing])
        shell.wait_window("csp ok linux bytes same")
        with open(self.drawing, "rb") as f:
            self.assertEqual(f.read(), bytes(range(255, -1, -1)))

    def program_with_extension_file(self, box, name, content):
        """The program in a folder of its own whose extension is `content` (bytes)."""
        program = program_without_extension(box)
        folder = os.path.join(os.path.dirname(program), "web-extensions")
        os.makedirs(folder)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
        return program

    def test_without_the_extension_calls_take_the_app_scheme_and_say_why_once(self):
        real = os.listdir(os.path.join(os.path.dirname(harness.PROGRAM), "web-extensions"))
        self.assertEqual(len(real), 1, real)
        with open(os.environ["OV_FORGE_EXTENSION"], "rb") as f:
            other_module = f.read()  # a shared object, but not the shell's extension
        cases = [
            ("missing", None, "it is missing ("),
            ("not a shared object", b"\x7fELF but not really", "it cannot be loaded: "),
            ("not the shell's", other_module, "it is not a web-process extension ("),
        ]
        for what, content, fault in cases:
            with self.subTest(what):
                box = self.policy_box(self.SELF_ONLY)
                program = (program_without_extension(box) if content is None else
                           self.program_with_extension_file(box, real[0], content))
                shell = self.start(box, [self.drawing], program=program)
                shell.wait_window("csp ok linux bytes same")
                output = shell.output()
                self.assertEqual(output.count(self.NOT_USED), 1, output)
                self.assertIn(self.NOT_USED + fault, output)
                shell.kill()

    def test_without_the_extension_a_policy_without_connections_is_named(self):
        box = self.policy_box(self.NO_CONNECTIONS)
        shell = self.start(box, (), program=program_without_extension(box))
        shell.wait_window("csp failed invoke failed: the page's Content-Security-Policy does not "
                          "allow connections to 'self' (connect-src), which page calls need")

    def test_an_installed_program_finds_its_extension(self):
        box = self.policy_box(self.NO_CONNECTIONS)
        prefix = os.path.join(box.root, "prefix")
        subprocess.run(["cmake", "--install", os.path.dirname(harness.PROGRAM), "--prefix", prefix],
                       check=True, capture_output=True, timeout=120)
        installed = [os.path.join(folder, name) for folder, _, names in os.walk(prefix)
                     for name in names if name == os.path.basename(harness.PROGRAM)]
        self.assertEqual(len(installed), 1, installed)
        shell = self.start(box, [self.drawing], program=installed[0])
        shell.wait_window("csp ok linux bytes same")
        self.assertNotIn("web-process extension", shell.output())

    def test_forged_calls_are_refused_and_their_descriptors_closed(self):
        """A web process that pages have taken over sends calls with the window's own secret:
        each one that breaks a rule is refused and runs nothing, and the shell keeps no
        descriptor or mapping of any of them."""
        box = self.sandbox("forge")
        drawing = os.path.join(box.root, "drawing.bin")
        with open(drawing, "wb") as f:
            f.write(b"old")
        folder = os.path.join(box.root, "forging", "web-extensions")
        shutil.copytree(os.path.join(os.path.dirname(harness.PROGRAM), "web-extensions"), folder)
        shutil.copy2(os.environ["OV_FORGE_EXTENSION"], folder)
        program = os.path.join(os.path.dirname(folder), os.path.basename(harness.PROGRAM))
        shutil.copy2(harness.PROGRAM, program)
        shell = self.start(box, [drawing], program=program)

        forged = self.collector.wait("forged", timeout=60)
        refused = {"ok": False, "error": "invoke refused"}
        header_refused = {"ok": False, "error": harness.CALL_HEADER_REFUSED}
        self.assertEqual(forged["answers"], {
            "secret": refused, "unsealed": refused, "writable": refused, "longer": refused,
            "shorter": refused, "two": refused, "missing": refused, "plain-file": refused,
            "json-with-file": refused,
            # Headers the invocation script refuses, refused with the same text by the shell
            # and by its extension (a value with a NUL inside is taken whole).
            "header-lf": header_refused, "header-wide": header_refused,
            "header-twice": header_refused, "passed-nul": header_refused,
            # The same forger by the rules: so the refusals above are the rules' doing.
            "good": {"ok": True, "value": None}, "json": {"ok": True, "value": "object"}})
        self.assertEqual(forged["kept"], list(b"old"))
        self.assertEqual(forged["written"], [1, 2, 3, 4])
        # From a popup's web view, with the secret of the window that opened it.
        self.assertEqual(self.collector.wait("popup"),
                         {"kind": "error", "text": "invoke refused", "ipc": "undefined"})

        def memory_files():
            found = []
            pid = shell.process.pid
            for fd in os.listdir(f"/proc/{pid}/fd"):
                try:
                    found.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
                except OSError:
                    pass
            with open(f"/proc/{pid}/maps") as f:
                found += [line.split()[-1] for line in f if "memfd:" in line]
            return [name for name in found if "memfd:ov-" in name]
        wait_until(lambda: not memory_files(), 20,
                   what="the shell letting go of every memory file")

    def test_a_sandboxed_page_gets_no_invocation_object_on_either_road(self):
        box = self.policy_box({"Content-Security-Policy": "sandbox allow-scripts"})
        for program in (harness.PROGRAM, program_without_extension(box)):
            shell = self.start(box, (), program=program)
            shell.wait_window("csp no bridge null undefined undefined")
            shell.kill()


if __name__ == "__main__":
    unittest.main()
