"""scripts/run-example.sh hands the shell the files named after the example as absolute names
without "." or ".." in them, named from the folder it was run in, and options as they are.

The script runs in a copy of the repository's layout whose set-up steps do nothing and whose
program only notes the arguments it was given."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("OV_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
SCRIPT = os.path.join(SOURCE, "scripts", "run-example.sh")


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class RunExampleTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="ov-run-example-"))
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        repo = os.path.join(self.root, "repo")
        shutil.copy(SCRIPT, os.path.join(self.mkdir(repo, "scripts"), "run-example.sh"))
        for step in ("install-deps.sh", "build.sh"):
            executable(os.path.join(repo, "scripts", step), "#!/bin/sh\nexit 0\n")
        self.given = os.path.join(self.root, "given")
        executable(os.path.join(repo, "build", "orvane-desktop"),
                   f"#!/bin/sh\nprintf '%s\\0' \"$@\" > '{self.given}'\n")
        with open(os.path.join(self.mkdir(repo, "examples", "drawing", "app"), "index.html"),
                  "w") as f:
            f.write("<!doctype html>\n")
        self.script = os.path.join(repo, "scripts", "run-example.sh")
        # Where the person runs it: files beside and above, a folder below and a link.
        self.work = self.mkdir(self.root, "work")
        self.mkdir(self.work, "sub")
        self.mkdir(self.root, "elsewhere", "deeper")
        os.symlink(os.path.join(self.root, "elsewhere", "deeper"), os.path.join(self.work, "link"))
        for path in ("above.ovdraw", "work/here.ovdraw", "elsewhere/there.ovdraw"):
            with open(os.path.join(self.root, path), "w") as f:
                f.write("drawing")
        os.symlink(os.path.join(self.root, "above.ovdraw"),
                   os.path.join(self.work, "named.ovdraw"))

    def mkdir(self, *parts):
        path = os.path.join(*parts)
        os.makedirs(path, exist_ok=True)
        return path

    def run_script(self, *args):
        env = {**os.environ, "DISPLAY": ":0"}  # a display, so it runs the program directly
        result = subprocess.run([self.script, "drawing", *args], cwd=self.work, env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.given) as f:
            return f.read().split("\0")[:-1], result.stderr

    def test_names_are_made_absolute_and_resolved(self):
        root, work = self.root, self.work
        rows = [
            ("here.ovdraw", f"{work}/here.ovdraw"),
            ("./here.ovdraw", f"{work}/here.ovdraw"),
            ("../above.ovdraw", f"{root}/above.ovdraw"),
            ("sub/../here.ovdraw", f"{work}/here.ovdraw"),
            ("sub//./../../above.ovdraw", f"{root}/above.ovdraw"),
            (f"{work}/sub/../../above.ovdraw", f"{root}/above.ovdraw"),
            # As the system opens it: ".." after a link leaves the folder the link names.
            ("link/../there.ovdraw", f"{root}/elsewhere/there.ovdraw"),
            # The file's own name is kept, also when it is a link.
            ("named.ovdraw", f"{work}/named.ovdraw"),
            ("--an-option", "--an-option"),
            ("-", "-"),
        ]
        given, errors = self.run_script(*(name for name, _ in rows))
        self.assertEqual(given, [expected for _, expected in rows])
        self.assertEqual(errors, "")

    def test_a_name_that_is_no_file_is_said_and_still_handed_over(self):
        given, errors = self.run_script("sub/../missing.ovdraw", "sub")
        self.assertEqual(given, [f"{self.work}/missing.ovdraw", f"{self.work}/sub"])
        self.assertEqual(errors, "Not opened, as it is no file: sub/../missing.ovdraw\n"
                                 "Not opened, as it is no file: sub\n")


if __name__ == "__main__":
    unittest.main()
