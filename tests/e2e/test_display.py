"""The X server the tests run on: a program that connects while the last other client leaves
(an xdotool poll ending, the previous test's shell being killed) must still get its display,
as a shell starting on a busy machine does."""

import socket
import struct
import subprocess
import unittest

from harness import ShellTestCase

# Connection setup, little-endian, protocol 11.0, no authorization.
SETUP_REQUEST = struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0)
SETUP_SUCCESS = 1


def read_reply_status(sock):
    """The first byte of the server's answer to the setup request (nothing when it hung up)."""
    try:
        sock.sendall(SETUP_REQUEST)
        reply = sock.recv(8)
    except OSError:
        return None
    return reply[0] if reply else None


class DisplayTest(ShellTestCase):
    def connect(self):
        number = self.xvfb.display.lstrip(":").split(".")[0]
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect("\0/tmp/.X11-unix/X" + number)
        self.addCleanup(sock.close)
        return sock

    def test_a_client_still_connecting_when_the_last_one_leaves_gets_the_display(self):
        if not self.xvfb.process:
            self.skipTest("the display comes from outside the tests")
        for _ in range(3):
            # Connected, its setup not sent yet: the server does not count it as a client.
            starting = self.connect()
            done = subprocess.run(["xprop", "-root", "-display", self.xvfb.display, "WM_NAME"],
                                  capture_output=True, timeout=20)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(read_reply_status(starting), SETUP_SUCCESS)


if __name__ == "__main__":
    unittest.main()
