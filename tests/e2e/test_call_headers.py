"""The headers a page passes with its calls mean the same on both roads of page calls (the
web-process extension's and the app scheme's): a name that is no HTTP token or a value holding
NUL, CR, LF or a character above U+00FF is refused with one text before anything runs, and every
other value reaches the command whole, blanks at its ends included. Shown with writeFile's path and the three headers of cloud.request, against the written
file and what the stand-in account website receives."""

import json
import os
import shutil
import tempfile
import unittest

from account_base import AccountTestCase
from harness import CALL_HEADER_REFUSED as REFUSED, program_without_extension

MISSING_PATH = "missing path"
NOT_GRANTED = ("not_allowed: the app can reach only files you opened or saved, "
               "or folders you chose")


def refused(text=REFUSED):
    return {"ok": False, "error": text}


class CallHeaderTest(AccountTestCase):
    ROADS = ("extension", "app scheme")

    def setUp(self):
        super().setUp()
        folder = tempfile.mkdtemp(prefix="ov-headers-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.target = os.path.join(folder, "plan.bin")
        self.road = None

    def start(self, box, args=(), cwd=None, program=None):
        # The account tests' start-up, with the file the page may write and on the road
        # under test.
        if self.road == "app scheme":
            program = program_without_extension(box)
        return super().start(box, [*args, self.target], cwd, program)

    def start_on(self, road):
        for shell in self.shells:
            shell.kill()
        with self.collector.cond:
            self.collector.reports.clear()
        with open(self.target, "wb") as f:
            f.write(b"old")
        self.road = road
        shell = self.start_account()
        self.assertEqual(self.value("return await api.launchFiles()"), [self.target])
        return shell

    def test_write_paths_mean_the_same_on_both_roads(self):
        path = self.target
        # Headers of one ov_write_file call each, and what the call gives.
        rows = [
            ({"x-ov-path": path + "\0.other"}, refused()),
            ({"x-ov-path": path + "\n"}, refused()),
            ({"x-ov-path": path + "\r\nx-ov-other: 1"}, refused()),
            ({"x-ov-path": "\r" + path}, refused()),
            ({"x-ov-path": path + "\u0100"}, refused()),
            ({"x-ov-path": path + "\ud800"}, refused()),  # a lone surrogate
            ({"x-ov-path\0": path}, refused()),
            ({"x-ov path": path}, refused()),
            ({"x-ov-path\u00e9": path}, refused()),
            ({"": path}, refused()),
            ({"X-OV-PATH": path, "x-ov-path": path + ".other"}, refused()),
            # Values a request carries whole, which the command itself refuses.
            ({"x-ov-path": path + "\u00e9"}, refused(MISSING_PATH)),
            ({"x-ov-path": path + "\x7f"}, refused(MISSING_PATH)),
            ({"x-ov-path": path + "\x01"}, refused(MISSING_PATH)),
            # Blanks and tabs at either end are the path's own: no file granted has them.
            ({"x-ov-path": " " + path}, refused(NOT_GRANTED)),
            ({"x-ov-path": path + "\t"}, refused(NOT_GRANTED)),
            ({"x-ov-path": path + " "}, refused(NOT_GRANTED)),
            # The same path whole, last: the only call that writes.
            ({"x-ov-path": path}, {"ok": True, "value": None}),
        ]
        script = """
            const rows = %s;
            const out = [];
            for (const headers of rows) {
              let result;
              try {
                result = {ok: true, value: await window.__ovShellIpc.invoke(
                    'ov_write_file', new Uint8Array([110, 101, 119]), {headers})};
              } catch (e) {
                result = {ok: false, error: typeof e === 'string' ? e : String(e && e.message)};
              }
              const now = new TextDecoder().decode(await api.readFile(%s));
              out.push({result, now});
            }
            return out;""" % (json.dumps([headers for headers, _ in rows]), json.dumps(path))
        for road in self.ROADS:
            with self.subTest(road):
                self.start_on(road)
                got = self.value(script)
                for (headers, expected), seen in zip(rows, got):
                    with self.subTest(road, headers=headers):
                        self.assertEqual(seen["result"], expected)
                        self.assertEqual(seen["now"], "new" if expected["ok"] else "old")
                self.assertEqual(len(got), len(rows))
                self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["plan.bin"])

    def test_cloud_headers_mean_the_same_on_both_roads(self):
        rows = []  # (request options, what the call gives, what the website sees or None)

        def row(expected, sent=None, **options):
            # Each row on a path of its own, so what the website saw is told apart.
            base = f"/api/v1/sync/row{len(rows)}"
            options["path"] = base + options.get("path", "")
            rows.append((options, expected, base, sent))

        ok = {"ok": True, "value": 404}
        # The path.
        row(ok, ("GET", "", None))
        row(refused(), path="\0/../../logout")
        row(refused(), path="\n")
        row(refused(), path="/\r\nX-Injected: 1")
        row(refused(), path="\u0100")
        row(refused("not_allowed: only the sync API"), path=" ")  # the blank is the path's own
        row(refused(MISSING_PATH), path="\u00e9")
        row(refused(MISSING_PATH), path="\x7f")
        # The method (upper-cased by the bridge).
        row(ok, ("POST", "", "application/octet-stream"), method="post")
        row(refused(), method="POST\0")
        row(refused(), method="POST\r\n")
        row(refused(), method="\u0101")  # upper-cased it is U+0100
        row(refused("only GET and POST"), method="POST ")
        row(refused("only GET and POST"), method="\tGET")
        row(ok, ("GET", "", None), method="\u00e9")  # not usable: taken as GET
        # The content type of a POST.
        row(ok, ("POST", "abc", "image/png"), method="POST", body="abc", contentType="image/png")
        row(refused(), method="POST", body="abc", contentType="text/plain\0; charset=x")
        row(refused(), method="POST", body="abc", contentType="text/plain\r\nX-Injected: 1")
        row(refused(), method="POST", body="abc", contentType="text/\u0100")
        row(ok, ("POST", "abc", "image/png"), method="POST", body="abc",
            contentType=" image/png")  # sent as given; the site reads the value without blanks
        # Blanks alone are a usable value too: the empty one goes out.
        row(ok, ("POST", "abc", ""), method="POST", body="abc", contentType="   ")
        row(ok, ("POST", "abc", ""), method="POST", body="abc", contentType="\t")
        row(ok, ("POST", "abc", "application/octet-stream"), method="POST", body="abc",
            contentType="image/\u00e9")  # not usable: the default
        script = """
            const out = [];
            for (const options of %s) {
              try {
                out.push({ok: true, value: (await api.cloud.request(options)).status});
              } catch (e) {
                out.push({ok: false, error: e.message});
              }
            }
            return out;""" % json.dumps([options for options, _, _, _ in rows])
        for road in self.ROADS:
            with self.subTest(road):
                shell = self.start_on(road)
                self.sign_in_from_the_page()
                before = len(self.website.requests())
                got = self.value(script)
                requests = self.website.requests()[before:]
                self.assertEqual(len(got), len(rows))
                for (options, expected, base, sent), seen in zip(rows, got):
                    with self.subTest(road, options=options):
                        self.assertEqual(seen, expected)
                        # What came for the row's path, or anywhere a cut path leads.
                        reached = [(r.method, r.body.decode("latin-1"), r.header("Content-Type"))
                                   for r in requests
                                   if r.path == base or r.path.startswith(base + "/")
                                   or r.path == "/api/v1/logout"]
                        self.assertEqual(reached, [sent] if sent else [])
                self.assert_token_kept(shell)


if __name__ == "__main__":
    unittest.main()
