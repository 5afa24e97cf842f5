"""The program's name on the desktop, and where the web engine keeps its files: every window
is of the application identifier's class, and the engine's website data and caches live in the
identifier's own folders, never in folders named after the program's file."""

import os
import unittest

from harness import ShellTestCase, x_run

APP_ID = "com.orvane.desktop"
PROGRAM_FILE_NAME = "orvane-desktop"


def every_path(folder):
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            yield os.path.join(parent, name)


class ProgramNameTest(ShellTestCase):
    def fresh_start(self):
        """The shell with a home of its own and every XDG folder in its sandbox."""
        box = self.sandbox("stored")
        self.home = os.path.join(box.root, "home")
        self.cache_home = box.cache_home
        os.makedirs(self.home)
        env = box.env
        box.env = lambda display: {**env(display), "HOME": self.home}
        shell = self.start(box)
        return box, shell, shell.wait_window("stored ready")

    def test_windows_carry_the_identifier_as_their_class(self):
        _, _, wid = self.fresh_start()
        self.assertEqual(x_run(self.xvfb.display, "xprop", "-id", wid, "WM_CLASS").strip(),
                         f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID[0].upper() + APP_ID[1:]}"')

    def test_website_data_and_caches_live_in_the_identifiers_folders(self):
        box, shell, wid = self.fresh_start()
        shell.close_window(wid)
        self.assertEqual(shell.wait_exit(), 0)

        self.assertEqual([path for path in every_path(box.root)
                          if os.path.basename(path) == PROGRAM_FILE_NAME], [])
        # The engine's own folders: local storage under the data folder, its HTTP cache under
        # the cache folder; the shell's files stay beside them.
        self.assertTrue(os.path.isdir(os.path.join(box.data_home, APP_ID, "storage")),
                        sorted(every_path(box.data_home)))
        self.assertTrue(os.path.isdir(os.path.join(self.cache_home, APP_ID, "WebKitCache")),
                        sorted(every_path(self.cache_home)))
        self.assertTrue(os.path.isfile(os.path.join(box.config_home, APP_ID,
                                                    ".window-state.json")))
        # Nothing falls back to the home folder when the XDG folders are given.
        self.assertEqual(list(every_path(self.home)), [])


if __name__ == "__main__":
    unittest.main()
