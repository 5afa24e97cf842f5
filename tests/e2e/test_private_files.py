"""The person's files are theirs alone: after a run under the usual umask (022) the shell's
per-user folders (data, configuration, cache) are 0700 and the files it keeps in them 0600,
also where an earlier run left them open to others. A per-user folder that is a link, or that
is not the person's, is left as it is, and the shell starts all the same."""

import json
import os
import stat
import unittest

from harness import BoardTestCase, wait_until

APP_ID = "com.orvane.desktop"
# The shell's own files: (folder kind, name).
OWN_FILES = (("data", "grants.json"), ("data", "places.json"), ("data", "updates.json"),
             ("config", ".window-state.json"))
NOBODY = 65534


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class PrivateFilesTest(BoardTestCase):
    def folders(self, box):
        return {"data": os.path.join(box.data_home, APP_ID),
                "config": os.path.join(box.config_home, APP_ID),
                "cache": os.path.join(box.cache_home, APP_ID)}

    def start_under_umask(self, box, args=()):
        """Starts the shell with the usual umask of a session, whatever the tests run with."""
        outer = os.umask(0o022)
        try:
            return self.start(box, args)
        finally:
            os.umask(outer)

    def run_the_suite(self, box):
        """A run that writes every file the shell keeps: a launch file's grant, the update
        choice, an app window's place and, at the end, the main window's geometry."""
        self.write_board_config(box)
        drawing = os.path.join(box.root, "plan.ovdraw")
        with open(drawing, "w") as f:
            f.write("one")
        shell = self.start_under_umask(box, [drawing])
        hub = shell.wait_window("hub ready")
        self.assertEqual(self.run_in("main", "return api.launchFiles()"), [drawing])
        self.run_in("main", "return api.updates.setAuto(true)")
        label = self.run_in("main", "return (await api.windows.open({app: 'draw'})).id")
        app = shell.wait_window(f"draw {label}")
        shell.close_window(app)
        places = os.path.join(self.folders(box)["data"], "places.json")

        def place_written():
            try:
                with open(places) as f:
                    return "draw" in json.load(f)
            except (OSError, ValueError):
                return False
        wait_until(place_written, 30, what="the draw window's place")
        shell.close_window(hub)
        self.assertEqual(shell.wait_exit(30), 0)

    def assert_private(self, box):
        folders = self.folders(box)
        self.assertEqual({kind: oct(mode(path)) for kind, path in folders.items()},
                         {kind: oct(0o700) for kind in folders})
        self.assertEqual({name: oct(mode(os.path.join(folders[kind], name)))
                          for kind, name in OWN_FILES},
                         {name: oct(0o600) for _, name in OWN_FILES})

    def test_a_first_run_makes_private_folders_and_files(self):
        box = self.sandbox("suite", {"suite": True})
        self.run_the_suite(box)
        self.assert_private(box)

    def test_folders_and_files_an_earlier_run_left_open_are_closed(self):
        box = self.sandbox("suite", {"suite": True})
        folders = self.folders(box)
        for path in folders.values():
            os.makedirs(path)
            os.chmod(path, 0o755)
        for kind, name in OWN_FILES:
            path = os.path.join(folders[kind], name)
            with open(path, "w") as f:
                f.write("{}")
            os.chmod(path, 0o644)
        # Website data the web engine keeps from an earlier run: closed off by its folder.
        storage = os.path.join(folders["data"], "storage")
        os.makedirs(storage)
        os.chmod(storage, 0o755)
        self.run_the_suite(box)
        self.assert_private(box)

    def test_a_folder_that_is_a_link_or_another_users_is_left_as_it_is(self):
        box = self.sandbox("stored")
        folders = self.folders(box)
        target = os.path.join(box.root, "configuration elsewhere")
        os.makedirs(target)
        os.chmod(target, 0o755)
        os.symlink(target, folders["config"])
        theirs = os.geteuid() == 0
        if theirs:
            os.makedirs(folders["cache"])
            os.chmod(folders["cache"], 0o755)
            os.chown(folders["cache"], NOBODY, NOBODY)
        shell = self.start_under_umask(box)
        wid = shell.wait_window("stored ready")
        self.assertEqual(mode(target), 0o755)
        self.assertTrue(os.path.islink(folders["config"]))
        if theirs:
            self.assertEqual((mode(folders["cache"]), os.lstat(folders["cache"]).st_uid),
                             (0o755, NOBODY))
        self.assertEqual(mode(folders["data"]), 0o700)
        shell.close_window(wid)
        self.assertEqual(shell.wait_exit(30), 0)
        # The window's geometry is still kept, through the link, and private.
        self.assertEqual(mode(os.path.join(target, ".window-state.json")), 0o600)


if __name__ == "__main__":
    unittest.main()
