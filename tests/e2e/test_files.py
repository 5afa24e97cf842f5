"""File access in real windows: launch files, grants, the file commands, the open and save
dialogs, downloads, second starts and the atomic write under faults.

The pages are in apps/files; each test writes the page's case.js (window.CASE) into its own
copy of the app folder before the program starts.
"""

import hashlib
import json
import os
import socket
import stat
import time
import unittest

from harness import ShellTestCase, program_without_extension, run_program, wait_until

APP_ID = "com.orvane.desktop"
NOT_ALLOWED = ("not_allowed: the app can reach only files you opened or saved, "
               "or folders you chose")
MIB = 1 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)
    return path


def hand_over(box, name, text):
    """Hands the page a late value: a file of the app folder that the page polls for. Written
    beside it and renamed into place, so that the page never reads it empty or in part."""
    path = os.path.join(box.app, name)
    part = os.path.join(box.root, name + ".part")
    write(part, text)
    os.replace(part, path)
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def temp_files(folder):
    """Temporary files of atomic writes left in a folder."""
    return sorted(name for name in os.listdir(folder) if ".ov-" in name and name.endswith(".tmp"))


def drive_file_dialog(shell, title, kind, text=None, cancel=False, timeout=30):
    """Answers the shell's file dialog titled `title` like a person at the keyboard.

    kind is "open" or "save". With text, the location field (open dialogs) or the name field
    (save dialogs) is replaced by it; without, the dialog's own proposal is taken. cancel
    presses Escape. Returns once the dialog has gone.
    """
    wid = shell.wait_window(title, timeout)
    for _ in range(3):
        shell.xdotool("windowfocus", "--sync", wid, check=False)
        try:
            wait_until(lambda: shell.xdotool("getwindowfocus", check=False) == wid, 5,
                       what="the focus on the dialog")
        except AssertionError:
            continue
        time.sleep(0.4)  # the chooser fills its views before it takes keys
        if cancel:
            shell.xdotool("key", "Escape")
        else:
            if text is not None:
                if kind == "open":
                    shell.xdotool("key", "ctrl+l")
                    time.sleep(0.2)
                shell.xdotool("key", "ctrl+a")
                shell.xdotool("type", "--delay", "25", text)
                time.sleep(0.3)
            shell.xdotool("key", "Return")
        try:
            wait_until(lambda: wid not in shell.windows(), 10, what="the dialog to close")
            return
        except AssertionError:
            continue
    raise AssertionError(f"the dialog {title!r} could not be answered")


def press_return_until(shell, wid, done, what):
    """Presses Return in the window `wid` until `done` gives a value, and returns that value.

    A dialog that has not taken the key yet (a busy machine) gets it again, a few times at most.
    """
    for _ in range(3):
        shell.xdotool("windowfocus", "--sync", wid, check=False)
        try:
            wait_until(lambda: shell.xdotool("getwindowfocus", check=False) == wid, 5,
                       what="the focus on the dialog")
        except AssertionError:
            continue
        time.sleep(0.4)  # the chooser fills its views before it takes keys
        shell.xdotool("key", "Return")
        try:
            return wait_until(done, 10, what=what)
        except AssertionError:
            continue
    raise AssertionError(f"{what}: the dialog did not take Return")


class FilesTestCase(ShellTestCase):
    """A sandbox with the files app, a case for its page and folders of test data."""

    @classmethod
    def setUpClass(cls):
        # The file chooser keeps its view settings; without a session bus to reach dconf,
        # it keeps them in memory instead of warning about each one.
        os.environ.setdefault("GSETTINGS_BACKEND", "memory")
        super().setUpClass()

    def files_box(self, case=None):
        self.box = self.sandbox("files")
        if case is not None:
            self.set_case(case)
        return self.box

    def set_case(self, case):
        """What the page does at its next load."""
        with open(os.path.join(self.box.app, "case.js"), "w") as f:
            f.write("window.CASE = " + json.dumps(case) + ";\n")

    def path(self, *parts):
        return os.path.join(self.box.root, *parts)

    def grants(self):
        with open(os.path.join(self.box.data_home, APP_ID, "grants.json"), "rb") as f:
            return f.read().decode()

    def run_ops(self, ops, args=(), cwd=None, program=None):
        """Starts the program with a page that runs the ops and returns every op's report."""
        self.set_case({"mode": "ops", "ops": ops})
        shell = self.start(self.box, args, cwd, program)
        self.collector.wait("done", timeout=60)
        return shell, {op["key"]: self.collector.get(op["key"])[0] for op in ops}

    def roads(self):
        """Each road of page calls, as (name, program): the web-process extension's, and the
        app scheme's of a program that has no extension."""
        return [("extension", None), ("app scheme", program_without_extension(self.box))]

    def next_road(self):
        """Ends the programs of the road before (a second start would hand over to them) and
        forgets their reports."""
        for shell in self.shells:
            shell.kill()
        with self.collector.cond:
            self.collector.reports.clear()

    def assertRefused(self, result, code, message=None):
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["code"], code, result)
        if message is not None:
            self.assertEqual(result["error"], message, result)


class LaunchFilesTest(FilesTestCase):
    def make_files(self):
        self.files_box()
        self.work = self.path("work")
        # Names that the write's percent-encoded path must carry unchanged.
        self.absolute = write(self.path("elsewhere", "Pl\u00e4n One.txt"), "absolute plan\n")
        self.relative = write(self.path("work", "notes%20+draft.txt"), "relative notes\n")
        self.binary = write(self.path("work", "sub", "raw.bin"), bytes(range(256)) * 3)
        os.makedirs(self.path("work", "a folder"))
        write(self.path("elsewhere", "also.txt"), "only through ..\n")
        self.args = [self.absolute, "--quiet", "notes%20+draft.txt", "a folder", "missing.txt",
                     "../elsewhere/also.txt", "", "sub/raw.bin"]

    def test_command_line_files_reach_the_first_launch_call_in_order_then_none(self):
        self.make_files()
        ops = [
            {"key": "first", "op": "launchFiles"},
            {"key": "second", "op": "launchFiles"},
            {"key": "readAbsolute", "op": "readFile", "path": self.absolute},
            {"key": "readRelative", "op": "readFile", "path": self.relative},
            {"key": "readBinary", "op": "readFile", "path": self.binary},
            {"key": "readClimbing", "op": "readFile", "path": self.path("elsewhere", "also.txt")},
        ]
        _, got = self.run_ops(ops, self.args, cwd=self.work)
        # Options, folders, missing files, empty names and names that climb are no files.
        self.assertEqual(got["first"], {"ok": True, "value": [
            self.absolute, os.path.join(self.work, "notes%20+draft.txt"),
            os.path.join(self.work, "sub/raw.bin")]})
        self.assertEqual(got["second"], {"ok": True, "value": []})
        self.assertEqual(got["readAbsolute"]["value"]["text"], "absolute plan\n")
        self.assertEqual(got["readRelative"]["value"]["text"], "relative notes\n")
        binary = got["readBinary"]["value"]
        self.assertEqual(binary["type"], "[object Uint8Array]")
        self.assertEqual(binary["length"], 768)
        self.assertEqual(binary["hex"], (bytes(range(256)) * 3).hex())
        self.assertRefused(got["readClimbing"], "not_allowed", NOT_ALLOWED)

    def test_launch_files_are_replaced_whole_by_writes(self):
        self.make_files()
        os.chmod(self.relative, 0o600)
        before = {p: os.stat(p).st_ino for p in (self.absolute, self.relative, self.binary)}
        new_binary = bytes(reversed(range(256))) * 2 + b"\x00\xff"
        ops = [
            {"key": "launch", "op": "launchFiles"},
            {"key": "writeAbsolute", "op": "writeFile", "path": self.absolute,
             "text": "replaced plan \u00e9\u2713\n"},
            {"key": "writeRelative", "op": "writeFile", "path": self.relative, "text": ""},
            {"key": "writeBinary", "op": "writeFile", "path": self.binary,
             "hex": new_binary.hex()},
            {"key": "readBack", "op": "readFile", "path": self.absolute},
        ]
        _, got = self.run_ops(ops, self.args, cwd=self.work)
        for key in ("writeAbsolute", "writeRelative", "writeBinary"):
            self.assertEqual(got[key], {"ok": True, "value": None}, key)
        self.assertEqual(read(self.absolute), "replaced plan \u00e9\u2713\n".encode())
        self.assertEqual(read(self.relative), b"")  # an empty write empties the file
        self.assertEqual(read(self.binary), new_binary)
        self.assertEqual(got["readBack"]["value"]["text"], "replaced plan \u00e9\u2713\n")
        # Replaced by a new file moved into place, not rewritten in place.
        for path, inode in before.items():
            self.assertNotEqual(os.stat(path).st_ino, inode, path)
        self.assertEqual(stat.S_IMODE(os.stat(self.relative).st_mode), 0o600)
        for folder in (self.path("elsewhere"), self.work, self.path("work", "sub")):
            self.assertEqual(temp_files(folder), [], folder)
        self.assertEqual(sorted(os.listdir(self.work)), ["a folder", "notes%20+draft.txt", "sub"])


    def test_a_write_takes_exactly_the_bytes_its_view_shows(self):
        self.make_files()
        whole = bytes(range(40, 56))
        ops = [{"key": "launch", "op": "launchFiles"}]
        kinds = ["Uint8Array", "DataView", "Uint16Array", "ArrayBuffer"]
        for kind in kinds:
            ops += [{"key": "write" + kind, "op": "writeView", "path": self.binary,
                     "hex": whole.hex(), "as": kind, "offset": 2, "length": 8},
                    {"key": "read" + kind, "op": "readFile", "path": self.binary}]
        _, got = self.run_ops(ops, self.args, cwd=self.work)
        for kind in kinds:
            self.assertEqual(got["write" + kind], {"ok": True, "value": None}, kind)
            self.assertEqual(got["read" + kind]["value"]["hex"], whole[2:10].hex(), kind)


class FileAccessTest(FilesTestCase):
    def prepare(self):
        self.files_box()
        self.doc = write(self.path("docs", "doc.txt"), "the document\n")
        write(self.path("docs", "other.txt"), "a sibling of the document\n")
        self.sheets = self.path("sheets")
        self.sheet = write(self.path("sheets", "set.ovsheets"), "{}")
        write(self.path("sheets", "b.txt"), "b")
        write(self.path("sheets", "A.txt"), "A")
        write(self.path("sheets", "sub", "inner.txt"), "deep inside\n")
        os.makedirs(self.path("sheets", "Zed"))
        os.symlink(self.path("sheets", "sub"), self.path("sheets", "link"))
        self.old = write(self.path("sheets", "dated", "old.txt"), "from 1969\n")
        os.utime(self.old, ns=(-86_400_000_000_000, -86_400_000_000_000))
        write(self.path("sheets2", "x.txt"), "next door\n")
        self.secret = write(self.path("outside", "secret.txt"), "keep out\n")

    def run_tree_ops(self, ops):
        return self.run_ops(ops, [self.doc, self.sheet])

    def test_paths_outside_the_grants_are_refused_by_every_file_command(self):
        self.prepare()
        new_file = self.path("outside", "new.txt")
        ops = [
            {"key": "read", "op": "readFile", "path": self.secret},
            {"key": "write", "op": "writeFile", "path": self.secret, "text": "overwritten"},
            {"key": "writeNew", "op": "writeFile", "path": new_file, "text": "created"},
            {"key": "stat", "op": "stat", "path": self.secret},
            {"key": "list", "op": "listDir", "path": self.path("outside")},
            # A granted file grants neither its siblings nor its folder.
            {"key": "sibling", "op": "readFile", "path": self.path("docs", "other.txt")},
            {"key": "docFolder", "op": "listDir", "path": self.path("docs")},
            # A granted folder does not grant a folder that merely shares its first letters.
            {"key": "prefix", "op": "readFile", "path": self.path("sheets2", "x.txt")},
            {"key": "climb", "op": "readFile",
             "path": self.path("sheets", "..", "outside", "secret.txt")},
            {"key": "relative", "op": "readFile", "path": "docs/doc.txt"},
            {"key": "root", "op": "listDir", "path": "/"},
        ]
        _, got = self.run_tree_ops(ops)
        for key in ("read", "write", "writeNew", "stat", "list", "sibling", "docFolder",
                    "prefix", "climb", "relative", "root"):
            self.assertRefused(got[key], "not_allowed", NOT_ALLOWED)
        self.assertEqual(read(self.secret), b"keep out\n")
        self.assertFalse(os.path.exists(new_file))
        self.assertEqual(temp_files(self.path("outside")), [])

    def test_missing_granted_paths_give_not_found_and_stat_gives_null(self):
        self.prepare()
        os.utime(self.doc, ns=(1_700_000_000_123_456_789, 1_700_000_000_123_456_789))
        ops = [
            {"key": "statDoc", "op": "stat", "path": self.doc},
            {"key": "read", "op": "readFile", "path": self.path("sheets", "missing.txt")},
            {"key": "stat", "op": "stat", "path": self.path("sheets", "missing.txt")},
            {"key": "statFolder", "op": "stat", "path": self.path("sheets", "sub")},
            {"key": "statLink", "op": "stat", "path": self.path("sheets", "link")},
            {"key": "statOld", "op": "stat", "path": self.old},
            {"key": "list", "op": "listDir", "path": self.path("sheets", "gone")},
            {"key": "write", "op": "writeFile", "path": self.path("sheets", "gone", "x.txt"),
             "text": "nowhere to go"},
            {"key": "readDeep", "op": "readFile", "path": self.path("sheets", "sub", "inner.txt")},
            # The granted document goes away while the program runs.
            {"key": "gate", "op": "gate", "name": "go.txt"},
            {"key": "readGone", "op": "readFile", "path": self.doc},
            {"key": "statGone", "op": "stat", "path": self.doc},
        ]
        self.set_case({"mode": "ops", "ops": ops})
        self.start(self.box, [self.doc, self.sheet])
        self.collector.wait("gateWaiting")
        os.remove(self.doc)
        hand_over(self.box, "go.txt", "go")
        self.collector.wait("done")
        got = {op["key"]: self.collector.get(op["key"])[0] for op in ops}
        enoent = "not_found: No such file or directory (os error 2)"
        self.assertEqual(got["statDoc"], {"ok": True, "value": {
            "keys": ["size", "mtime"], "value": {"size": 13, "mtime": 1_700_000_000_123}}})
        self.assertRefused(got["read"], "not_found", enoent)
        self.assertEqual(got["stat"], {"ok": True, "value": None})
        self.assertEqual(got["statFolder"], {"ok": True, "value": None})
        self.assertEqual(got["statLink"], {"ok": True, "value": None})  # a link to a folder
        self.assertEqual(got["statOld"], {"ok": True, "value": {
            "keys": ["size", "mtime"], "value": {"size": 10, "mtime": None}}})
        self.assertRefused(got["list"], "not_found", enoent)
        self.assertRefused(got["write"], "not_found", enoent)
        self.assertFalse(os.path.exists(self.path("sheets", "gone")))
        self.assertEqual(got["readDeep"]["value"]["text"], "deep inside\n")
        self.assertRefused(got["readGone"], "not_found", enoent)
        self.assertEqual(got["statGone"], {"ok": True, "value": None})

    def test_an_opened_drawing_grants_its_folder_which_lists_folders_first(self):
        self.prepare()
        ops = [
            {"key": "list", "op": "listDir", "path": self.sheets},
            {"key": "listSlash", "op": "listDir", "path": self.sheets + "/"},
            {"key": "listSub", "op": "listDir", "path": self.path("sheets", "sub")},
            {"key": "listEmpty", "op": "listDir", "path": self.path("sheets", "Zed")},
            {"key": "writeInside", "op": "writeFile", "path": self.path("sheets", "Zed", "n.txt"),
             "text": "new in a granted folder"},
        ]
        _, got = self.run_tree_ops(ops)
        expected = [{"name": "dated", "dir": True}, {"name": "sub", "dir": True},
                    {"name": "Zed", "dir": True},
                    {"name": "A.txt", "dir": False}, {"name": "b.txt", "dir": False},
                    {"name": "link", "dir": False}, {"name": "set.ovsheets", "dir": False}]
        self.assertEqual(got["list"], {"ok": True, "value": expected})
        self.assertEqual(got["listSlash"], {"ok": True, "value": expected})
        self.assertEqual(got["listSub"], {"ok": True, "value": [{"name": "inner.txt",
                                                                 "dir": False}]})
        self.assertEqual(got["listEmpty"], {"ok": True, "value": []})
        self.assertEqual(got["writeInside"], {"ok": True, "value": None})
        self.assertEqual(read(self.path("sheets", "Zed", "n.txt")), b"new in a granted folder")


class KernelFileTest(FilesTestCase):
    """Regular files the kernel makes as they are read: they state a size of 0, or of a page,
    whatever they hold, and the kernel's own copy between files refuses many of them."""

    # Path, and whether the kernel's copy takes it here (it refuses every /proc/self one).
    WHOLE = [
        "/proc/self/cmdline",  # states 0
        "/proc/self/environ",
        "/proc/self/auxv",  # binary, with NUL bytes
        "/proc/self/limits",
        "/proc/version",  # states 0; the copy takes it
        "/proc/kallsyms",  # states 0, megabytes long
        "/sys/devices/system/cpu/possible",  # states 4096, holds a few bytes
    ]
    # A process's page map states 0 and reads on for hundreds of GiB.
    ENDLESS = "/proc/self/pagemap"
    PAST_ITS_SIZE = "(reading: the file goes on more than 64 MiB past its stated size)"

    @staticmethod
    def key(path):
        return path.strip("/").replace("/", "-")

    def test_kernel_made_files_are_read_whole_on_both_roads(self):
        self.files_box()
        files = [path for path in self.WHOLE if os.path.exists(path)]
        self.assertGreaterEqual(len(files), 6, "too few kernel files here to test")
        ops = [{"key": "launch", "op": "launchFiles"}]
        ops += [{"key": self.key(path), "op": "readDigest", "path": path} for path in files]
        ops.append({"key": "status", "op": "readFile", "path": "/proc/self/status"})
        for road, program in self.roads():
            with self.subTest(road):
                self.next_road()
                shell, got = self.run_ops(ops, [*files, "/proc/self/status"], program=program)
                self.assertEqual(got["launch"]["value"], [*files, "/proc/self/status"])
                pid = shell.process.pid
                for path in files:
                    # The shell's own files, read here while it runs.
                    content = read(path.replace("/proc/self/", f"/proc/{pid}/"))
                    self.assertEqual(got[self.key(path)], {"ok": True, "value": {
                        "type": "[object Uint8Array]", "length": len(content),
                        "sha256": hashlib.sha256(content).hexdigest()}}, path)
                status = got["status"]
                self.assertTrue(status["ok"], status)
                self.assertTrue(status["value"]["text"].startswith("Name:\torvane-desktop\n"),
                                status)
                self.assertIn(f"\nPid:\t{pid}\n", status["value"]["text"])

    def test_a_kernel_file_without_end_is_refused_on_both_roads(self):
        self.files_box()
        ops = [{"key": "launch", "op": "launchFiles"},
               {"key": "endless", "op": "readFile", "path": self.ENDLESS},
               {"key": "after", "op": "readFile", "path": "/proc/version"}]
        for road, program in self.roads():
            with self.subTest(road):
                self.next_road()
                _, got = self.run_ops(ops, [self.ENDLESS, "/proc/version"], program=program)
                endless = got["endless"]
                self.assertFalse(endless["ok"], endless)
                self.assertEqual(endless["code"], "error", endless)
                self.assertTrue(endless["error"].startswith("invoke failed: the answer's bytes "
                                                            "could not be "), endless)
                self.assertTrue(endless["error"].endswith(self.PAST_ITS_SIZE), endless)
                # The program goes on answering.
                self.assertEqual(got["after"]["value"]["text"], read("/proc/version").decode())


class SecondStartTest(FilesTestCase):
    def two_folders(self, case):
        self.files_box(case)
        self.first = self.path("first")
        self.second = self.path("second")
        write(self.path("first", "rel.txt"), "the first start's file\n")
        write(self.path("second", "rel.txt"), "the second start's file\n")
        write(self.path("first", "a.txt"), "a of the first start\n")
        write(self.path("second", "b.txt"), "b of the second start\n")

    def test_second_start_resolves_against_its_own_folder_and_reaches_the_listener(self):
        self.two_folders({"mode": "handover"})
        shell = self.start(self.box, cwd=self.first)
        self.assertEqual(self.collector.wait("launch"), {"ok": True, "value": []})
        self.collector.wait("launchAgain")
        shell.wait_window("files ready")
        code, output = run_program(self.box, self.xvfb.display,
                                   ["--flag", "rel.txt", "."], cwd=self.second)
        self.assertEqual(code, 0, output)
        opened = os.path.join(self.second, "rel.txt")
        self.assertEqual(self.collector.wait("opened"), [opened])
        seen = self.collector.wait("openedRead")
        self.assertEqual((seen["value"]["path"], seen["value"]["text"]),
                         (opened, "the second start's file\n"))
        self.assertEqual(len(self.collector.get("opened")), 1)
        self.assertEqual(list(shell.windows().values()), ["files ready"])
        self.assertIn(json.dumps(opened), self.grants())

    def test_a_second_start_nobody_takes_ends_with_an_error(self):
        # In the running instance's place: a listener of the same user that never answers.
        self.files_box()
        write(self.path("drawing.txt"), "not delivered\n")
        folder = os.path.join(self.box.runtime_dir, APP_ID)
        os.makedirs(folder, mode=0o700)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mute:
            mute.bind(os.path.join(folder, "instance.sock"))
            mute.listen(4)
            # It gives up by itself, well within run_program's deadline.
            code, output = run_program(self.box, self.xvfb.display, ["drawing.txt"],
                                       cwd=self.box.root)
        self.assertEqual(code, 1, output)
        self.assertIn("is already running but did not take this start's files", output)

    def test_second_start_before_the_page_asked_joins_the_launch_list(self):
        self.two_folders({"mode": "handover", "gate": "go.txt"})
        self.start(self.box, ["a.txt"], cwd=self.first)
        self.collector.wait("waiting")
        code, output = run_program(self.box, self.xvfb.display, ["b.txt"], cwd=self.second)
        self.assertEqual(code, 0, output)
        b = os.path.join(self.second, "b.txt")
        # Granted and queued in the same step: once it is in grants.json it waits for the page.
        wait_until(lambda: json.dumps(b) in self.grants(), 20, what="the hand-over")
        hand_over(self.box, "go.txt", "go")
        self.assertEqual(self.collector.wait("launch"), {
            "ok": True, "value": [os.path.join(self.first, "a.txt"), b]})
        self.assertEqual(self.collector.wait("launchAgain"), {"ok": True, "value": []})
        self.assertEqual(self.collector.get("opened"), [])


class GrantsFileTest(FilesTestCase):
    def test_grants_json_holds_the_grants_after_the_end_and_at_the_next_start(self):
        self.files_box()
        plan = write(self.path("Data", "Plan.TXT"), "case kept\n")
        sheet = write(self.path("Sheets", "Set.OvSheets"), "{}")
        other = write(self.path("Sheets", "other.bin"), b"\x01\x02")
        outside = write(self.path("Data", "not granted.txt"), "no\n")
        shell = self.start(self.box, [plan, sheet])
        self.collector.wait("done")
        shell.close_window(shell.wait_window("files done"))
        self.assertEqual(shell.wait_exit(30), 0, shell.output())
        # Most recent first; the folder of the opened drawing; no case folding.
        self.assertEqual(self.grants(), json.dumps(
            {"files": [sheet, plan], "dirs": [self.path("Sheets")]}, separators=(",", ":")))

        ops = [
            {"key": "launch", "op": "launchFiles"},
            {"key": "plan", "op": "readFile", "path": plan},
            {"key": "lower", "op": "readFile", "path": plan.lower()},
            {"key": "inFolder", "op": "readFile", "path": other},
            {"key": "outside", "op": "readFile", "path": outside},
        ]
        with self.collector.cond:
            self.collector.reports.clear()
        _, got = self.run_ops(ops)
        self.assertEqual(got["launch"], {"ok": True, "value": []})
        self.assertEqual(got["plan"]["value"]["text"], "case kept\n")
        self.assertRefused(got["lower"], "not_allowed", NOT_ALLOWED)
        self.assertEqual(got["inFolder"]["value"]["hex"], "0102")
        self.assertRefused(got["outside"], "not_allowed", NOT_ALLOWED)


class DialogTest(FilesTestCase):
    def click(self, shell, x, y):
        main = shell.wait_window("files ready")
        shell.xdotool("mousemove", "--window", main, str(x), str(y), "click", "1")

    def test_open_dialog_grants_and_returns_the_picked_file(self):
        self.files_box({"mode": "dialogs", "openTitle": "Pick a drawing",
                        "filters": [{"name": "Drawings", "extensions": [".ovsheets"]}]})
        picked = write(self.path("picks", "plan.ovsheets"), "picked drawing\n")
        write(self.path("picks", "beside.txt"), "beside\n")
        shell = self.start(self.box)
        self.click(shell, 200, 150)
        drive_file_dialog(shell, "Pick a drawing", "open", cancel=True)
        self.assertEqual(self.collector.wait("open"), {"ok": True, "value": {"picked": None}})
        self.click(shell, 200, 150)
        drive_file_dialog(shell, "Pick a drawing", "open", picked)
        result = self.collector.wait("open", 2)
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["value"]["picked"], [picked])
        self.assertEqual(result["value"]["text"], "picked drawing\n")
        # An opened drawing brings its folder along.
        self.assertEqual(self.grants(), json.dumps(
            {"files": [picked], "dirs": [self.path("picks")]}, separators=(",", ":")))

    def test_save_dialog_grants_the_chosen_file_only(self):
        self.files_box()
        sheet = write(self.path("sheets", "set.ovsheets"), "{}")
        os.makedirs(self.path("private"))
        proposed = self.path("sheets", "new.ovsheets")
        self.set_case({"mode": "dialogs", "saveTitle": "Save the drawing",
                       "saveText": "saved through the dialog\n",
                       "defaultPaths": [proposed, self.path("private", "secret.ovsheets")]})
        shell = self.start(self.box, [sheet])
        # A default path in a granted folder: the dialog starts there with its name.
        self.click(shell, 700, 150)
        drive_file_dialog(shell, "Save the drawing", "save")
        self.assertEqual(self.collector.wait("save"), {"ok": True, "value": {
            "path": proposed, "folder": "listed"}})
        self.assertEqual(read(proposed), b"saved through the dialog\n")

        # A default path outside the grants gives its name but never reveals its folder.
        self.click(shell, 700, 150)
        drive_file_dialog(shell, "Save the drawing", "save")
        second = self.collector.wait("save", 2)
        self.assertTrue(second["ok"], second)
        chosen = second["value"]["path"]
        self.assertEqual(os.path.basename(chosen), "secret.ovsheets")
        self.assertNotEqual(os.path.dirname(chosen), self.path("private"))
        self.assertEqual(os.listdir(self.path("private")), [])
        self.assertEqual(read(chosen), b"saved through the dialog\n")
        # Saved, a drawing brings no folder along.
        self.assertEqual(second["value"]["folder"], "not_allowed")
        self.assertEqual(self.grants(), json.dumps(
            {"files": [chosen, proposed, sheet], "dirs": [self.path("sheets")]},
            separators=(",", ":")))


class DownloadTest(FilesTestCase):
    BLOB = "blob line one\nblob line two\n"

    def download_page(self):
        self.files_box({"mode": "download", "blobText": self.BLOB, "blobName": "report.txt",
                        "servedFile": "served.bin"})
        self.served = write(os.path.join(self.box.app, "served.bin"), bytes(range(256)) * 1024)
        self.downloads = self.path("Downloads")
        os.makedirs(self.downloads)
        os.makedirs(self.path("elsewhere"))
        write(os.path.join(self.box.config_home, "user-dirs.dirs"),
              f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        shell = self.start(self.box)
        return shell, shell.wait_window("files ready")

    def saved(self, path, content):
        wait_until(lambda: os.path.exists(path) and read(path) == content, 20,
                   what=f"the download to {path}")

    def test_a_blob_download_is_saved_where_the_save_dialog_chose_and_granted(self):
        shell, main = self.download_page()
        # Taken as proposed: the link's name in the Downloads folder.
        shell.xdotool("mousemove", "--window", main, "200", "150", "click", "1")
        drive_file_dialog(shell, "Save", "save")
        in_downloads = os.path.join(self.downloads, "report.txt")
        self.saved(in_downloads, self.BLOB.encode())
        self.assertEqual(os.listdir(self.downloads), ["report.txt"])
        # A typed path puts it anywhere.
        shell.xdotool("mousemove", "--window", main, "200", "150", "click", "1")
        elsewhere = self.path("elsewhere", "copy.txt")
        drive_file_dialog(shell, "Save", "save", elsewhere)
        self.saved(elsewhere, self.BLOB.encode())
        self.assertEqual(self.grants(), json.dumps(
            {"files": [elsewhere, in_downloads], "dirs": []}, separators=(",", ":")))
        # The page may read what it downloaded.
        hand_over(self.box, "read-1.txt", in_downloads)
        self.assertEqual(self.collector.wait("read-1")["value"]["text"], self.BLOB)
        hand_over(self.box, "read-2.txt", elsewhere)
        self.assertEqual(self.collector.wait("read-2")["value"]["text"], self.BLOB)

    def test_a_download_of_an_app_folder_file_asks_where_to_save_it(self):
        shell, main = self.download_page()
        shell.xdotool("mousemove", "--window", main, "700", "150", "click", "1")
        # Taken as proposed: the file's own name in the Downloads folder.
        drive_file_dialog(shell, "Save", "save")
        saved = os.path.join(self.downloads, "served.bin")
        self.saved(saved, read(self.served))
        self.assertEqual(self.grants(), json.dumps({"files": [saved], "dirs": []},
                                                   separators=(",", ":")))
        hand_over(self.box, "read-1.txt", saved)
        self.assertEqual(self.collector.wait("read-1")["value"]["length"], 256 * 1024)

    def test_an_app_folder_file_saved_over_a_file_keeps_its_permissions(self):
        shell, main = self.download_page()
        saved = write(os.path.join(self.downloads, "served.bin"), b"the old content\n")
        os.chmod(saved, 0o640)
        shell.xdotool("mousemove", "--window", main, "700", "150", "click", "1")
        chooser = shell.wait_window("Save")

        def visible():  # titled or not: the question has no title
            return set(shell.xdotool("search", "--onlyvisible", "--pid", str(shell.process.pid),
                                     check=False).split())

        shown = visible()
        # The chooser proposes the existing name and asks before it replaces the file; its
        # question is a window of its own.
        question = press_return_until(shell, chooser, lambda: next(iter(visible() - shown), None),
                                      "the question to replace the file")
        press_return_until(shell, question, lambda: chooser not in shell.windows(),
                           "the chooser to close")
        self.saved(saved, read(self.served))
        self.assertEqual(stat.S_IMODE(os.stat(saved).st_mode), 0o640)
        self.assertEqual(temp_files(self.downloads), [])


class AtomicWriteTest(FilesTestCase):
    SIZE = 96 * MIB

    def content_hash(self, generation):
        if generation not in self.hashes:
            block = bytes([generation]) * MIB
            digest = hashlib.sha256()
            for _ in range(self.SIZE // MIB):
                digest.update(block)
            self.hashes[generation] = digest.hexdigest()
        return self.hashes[generation]

    def file_facts(self, path):
        """The content's hash, its size and the byte values seen at 8 MiB steps."""
        digest = hashlib.sha256()
        values = set()
        size = 0
        with open(path, "rb") as f:
            while chunk := f.read(8 * MIB):
                digest.update(chunk)
                values.update((chunk[0], chunk[-1]))
                size += len(chunk)
        return digest.hexdigest(), size, sorted(values)

    def newest(self, key):
        values = self.collector.get(key)
        return max(values) if values else None

    def test_a_kill_at_any_moment_leaves_the_old_or_the_new_content_whole(self):
        self.hashes = {}
        self.files_box()
        folder = self.path("drawings")
        target = write(os.path.join(folder, "big.ovsheets"), bytes([1]) * self.SIZE)
        on_disk = 1
        prefix = ".big.ovsheets.ov-"

        def temp_sizes():
            sizes = []
            for name in os.listdir(folder):
                if name.startswith(prefix) and name.endswith(".tmp"):
                    try:
                        sizes.append(os.stat(os.path.join(folder, name)).st_size)
                    except FileNotFoundError:
                        pass
            return sizes

        def left_behind():
            """The sizes of the temporary files a kill left, which are then removed."""
            sizes = temp_sizes()
            for name in os.listdir(folder):
                if name.startswith(prefix):
                    os.remove(os.path.join(folder, name))
            return sizes

        # Each moment: how to wait for it, and whether what the kill left shows that it came
        # inside a write (nothing to show for the moments between writes).
        moments = {
            # Right after a whole write, before the page starts the next one.
            "after a write": (lambda: self.collector.wait("wrote", 1, 90), None),
            # While the page hands the next content over.
            "during the hand-over": (lambda: self.collector.wait("writing", 2, 90), None),
            # While the temporary file fills: the kill leaves it behind.
            "while the temporary file fills": (
                lambda: wait_until(lambda: any(s < self.SIZE for s in temp_sizes()), 60,
                                   interval=0.002, what="a partial temporary file"),
                lambda left: bool(left)),
            # With the temporary file complete, before its move over the target: the kill
            # leaves it behind whole.
            "with the temporary file complete": (
                lambda: wait_until(lambda: self.SIZE in temp_sizes(), 60, interval=0.002,
                                   what="a complete temporary file"),
                lambda left: self.SIZE in left),
        }
        for moment, (wait, landed_inside) in moments.items():
            # A kill aimed inside a write may come just after it ended (the rename is quick);
            # a few starts give it the chance, and one of them must land.
            landed = False
            tries = []  # per start: whether the moment was seen, and what the kill left
            for attempt in range(1 if landed_inside is None else 4):
                with self.collector.cond:
                    self.collector.reports.clear()
                self.set_case({"mode": "atomic", "target": target, "size": self.SIZE,
                               "start": on_disk + 1, "count": 40})
                shell = self.start(self.box, [target])
                seen = True
                try:
                    wait()
                except AssertionError:
                    if landed_inside is None:
                        raise
                    seen = False
                # Errors are counted before the kill: the call in flight when the program dies
                # is cancelled, and the page may still report that before it goes too.
                errors = self.collector.get("writeError")
                shell.process.kill()
                shell.process.wait(10)
                self.assertEqual(errors, [], moment)
                done = self.newest("wrote") or on_disk
                started = self.newest("writing")
                digest, size, values = self.file_facts(target)
                allowed = {done: self.content_hash(done)}
                if started is not None:
                    allowed[started] = self.content_hash(started)
                found = [g for g, h in allowed.items() if h == digest]
                self.assertTrue(found, f"killed {moment}: the target holds {size} bytes with "
                                       f"the values {values}, expected one of generations "
                                       f"{sorted(allowed)} whole")
                on_disk = found[0]
                # A killed write may leave its temporary file; it is not the target.
                left = left_behind()
                tries.append({"seen": seen, "left": left})
                if landed_inside is None or (seen and landed_inside(left)):
                    landed = True
                    break
            self.assertTrue(landed, f"no kill landed {moment}: {tries}")
        self.assertGreater(on_disk, 1)

    def test_failed_writes_leave_no_temporary_file(self):
        self.files_box()
        folder = self.path("drawings")
        sheet = write(os.path.join(folder, "set.ovsheets"), "{}")
        write(os.path.join(folder, "in the way", "keep.txt"), "kept\n")
        ops = [
            # A folder stands where the file should go.
            {"key": "folderInTheWay", "op": "writeFile",
             "path": os.path.join(folder, "in the way"), "size": 16 * MIB, "fill": 7},
            # The granted folder itself as the target: its temporary file is in its parent.
            {"key": "grantedFolder", "op": "writeFile", "path": folder, "size": MIB, "fill": 8},
            {"key": "after", "op": "listDir", "path": folder},
        ]
        _, got = self.run_ops(ops, [sheet])
        self.assertRefused(got["folderInTheWay"], "error", "Is a directory (os error 21)")
        self.assertRefused(got["grantedFolder"], "error", "Is a directory (os error 21)")
        self.assertEqual(temp_files(folder), [])
        self.assertEqual(temp_files(self.box.root), [])
        self.assertEqual(read(os.path.join(folder, "in the way", "keep.txt")), b"kept\n")
        self.assertEqual(got["after"]["value"], [{"name": "in the way", "dir": True},
                                                 {"name": "set.ovsheets", "dir": False}])

    def test_writes_of_one_target_at_once_leave_one_content_whole(self):
        self.files_box()
        folder = self.path("drawings")
        sheet = write(os.path.join(folder, "set.ovsheets"), "{}")
        target = write(os.path.join(folder, "shared.bin"), b"before")
        size = 8 * MIB
        fills = [3, 4, 5, 6]
        ops = [{"key": "together", "op": "writeTogether", "path": target, "size": size,
                "fills": fills, "reads": 4}]
        _, got = self.run_ops(ops, [sheet])
        self.assertTrue(got["together"]["ok"], got["together"])
        self.assertEqual(got["together"]["value"]["writes"], [None] * 4)
        # Reads among the writes see the old content or one new content, whole.
        whole_reads = [{"length": 6, "first": ord("b"), "uniform": False}] + [
            {"length": size, "first": fill, "uniform": True} for fill in fills]
        for seen in got["together"]["value"]["reads"]:
            self.assertIn(seen, whole_reads)
        content = read(target)
        whole = [fill for fill in fills if content == bytes([fill]) * size]
        self.assertEqual(len(whole), 1, f"{len(content)} bytes, values {sorted(set(content))}")
        self.assertEqual(temp_files(folder), [])

if __name__ == "__main__":
    unittest.main()
