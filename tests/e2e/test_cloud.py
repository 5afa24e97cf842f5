"""The cloud proxy in the real program: pages reach the stand-in website's sync API through
the shell, which adds the token from the keyring; answers come back as frames; a revoking 401
signs every window out. Also the proxy variables: HTTPS_PROXY tunnels, NO_PROXY goes direct."""

import os
import sys
import unittest

from account_base import (HOST, RESOLVE_TO_LOOPBACK, SIGN_IN_TITLE, AccountTestCase, status)
from harness import HERE, wait_until

sys.path.insert(0, os.path.join(HERE, "..", "support"))
from https_site import Answer, StandinSite, json_answer  # noqa: E402

REVOKED = (f"This computer was signed out on {HOST}. Sign in again to use your cloud drawings; "
           "nothing on this computer was lost.")


class CloudTest(AccountTestCase):
    def test_cloud_requests_come_back_as_frames_and_a_revocation_signs_out_everywhere(self):
        shell = self.start_account()
        other = StandinSite(self.website.site.ca)
        self.addCleanup(other.close)
        drawings = [{"id": 1, "name": "Harbour"}, {"id": 2, "name": "Fjord"}]
        self.website.sync_answer("/api/v1/sync/drawings", json_answer(drawings, headers=[
            ("X-Orvane-Version", "7"), ("X-Orvane-Sha256", "ab12"), ("Retry-After", "5"),
            ("Set-Cookie", "session=1"), ("X-Other", "y")]))
        self.website.sync_answer("/api/v1/sync/upload", lambda record: Answer(
            201, record.body, [("Content-Type", record.header("Content-Type") or "none")]))
        self.website.sync_answer("/api/v1/sync/moved", Answer(
            302, b"", [("Location", f"https://localhost:{other.port}/api/v1/sync/moved")]))
        self.website.sync_answer("/api/v1/sync/gone", json_answer(
            {"code": "token_revoked", "message": "Revoked."}, 401))
        self.website.sync_answer("/api/v1/sync/forbidden", json_answer(
            {"code": "forbidden"}, 401))

        result = self.run_page("return await api.cloud.request({path: '/api/v1/sync/drawings'})")
        self.assertEqual(result["error"], f"signed_out: sign in to {HOST} first")
        self.assertEqual(self.website.requests("/api/v1/sync/drawings"), [])
        self.sign_in_from_the_page()

        got = self.value("""
            const r = await api.cloud.request({path: '/api/v1/sync/drawings?limit=2'});
            return {status: r.status, headers: r.headers, json: r.json()};""")
        self.assertEqual(got, {"status": 200, "json": drawings, "headers": {
            "content-type": "application/json", "retry-after": "5", "x-orvane-sha256": "ab12",
            "x-orvane-version": "7"}})
        request = self.website.requests("/api/v1/sync/drawings")[-1]
        self.assertEqual(request.target, "/api/v1/sync/drawings?limit=2")
        self.assertEqual(request.header("Authorization"), "Bearer " + self.website.token)

        sent = self.value("""
            const r = await api.cloud.request({method: 'post', path: '/api/v1/sync/upload',
              body: new Uint8Array([0, 1, 2, 255]), contentType: 'image/png'});
            return {status: r.status, type: r.headers['content-type'], body: Array.from(r.body)};""")
        self.assertEqual(sent, {"status": 201, "type": "image/png", "body": [0, 1, 2, 255]})

        for path in ("/api/v1/logout", "/api/v1/sync/../logout", "/api/v1/sync/a%2Fb"):
            refused = self.run_page(f"return await api.cloud.request({{path: '{path}'}})")
            self.assertEqual((refused["error"], refused["code"]),
                             ("not_allowed: only the sync API", "not_allowed"), path)
        self.assertEqual(len(self.website.requests("/api/v1/logout")), 0)

        moved = self.value("return (await api.cloud.request({path: '/api/v1/sync/moved'})).status")
        self.assertEqual(moved, 302)
        self.assertEqual(other.recorded(), [], "the redirect must not be followed")

        kept = self.value("return (await api.cloud.request({path: '/api/v1/sync/forbidden'})).status")
        self.assertEqual(kept, 401)
        self.assertEqual(self.value("return (await api.account.status()).state"), "signed_in")

        self.value("return await api.account.open()")
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.wait_text(shell, wid, "Signed in Ada (ada@example.com)")
        gone = self.value("""
            const r = await api.cloud.request({path: '/api/v1/sync/gone'});
            return {status: r.status, json: r.json()};""")
        self.assertEqual(gone, {"status": 401, "json": {"code": "token_revoked",
                                                        "message": "Revoked."}})
        self.wait_push(lambda s: s == status(state="signed_out", reason="revoked",
                                             message=REVOKED))
        self.assertIn(REVOKED, self.wait_text(shell, wid, "Get a code"))
        after = self.run_page("return await api.cloud.request({path: '/api/v1/me'})")
        self.assertEqual(after["code"], "signed_out")
        self.assert_token_kept(shell)


class CloudWireTest(AccountTestCase):
    def test_the_path_and_blank_content_types_reach_the_website_exactly(self):
        shell = self.start_account()
        self.sign_in_from_the_page()
        bearer = "Authorization: Bearer " + self.website.token

        def received(path):
            records = [r for r in self.website.requests() if r.target == path]
            self.assertEqual(len(records), 1, path)
            record = records[0]
            # The one header that carries the build's version, then the rest exactly.
            self.assertTrue(record.raw_headers[1].startswith("User-Agent: Orvane-desktop/"))
            return record.request_line, record.raw_headers[:1] + record.raw_headers[2:]

        for path in ("/api/v1/sync/./a", "/api/v1/sync/a/./b/.", "/api/v1/sync//c?x=./y"):
            with self.subTest(path):
                status = self.value(f"return (await api.cloud.request({{path: '{path}'}})).status")
                self.assertEqual(status, 404)
                self.assertEqual(received(path), (f"GET {path} HTTP/1.1", [
                    f"Host: {HOST}", "Accept: */*", bearer]))

        # The content type as the page gave it: blanks or a TAB alone are an empty value on the
        # wire, and the header is there all the same.
        cases = [("blanks", "'   '"), ("a tab", "'\\t'"), ("blanks and tabs", "' \\t '"),
                 ("empty", "''")]
        for number, (name, value) in enumerate(cases):
            with self.subTest(name):
                path = f"/api/v1/sync/type-{number}"
                self.value(f"""return await window.__ovShellIpc.invoke('ov_cloud_request',
                    new Uint8Array([1, 2, 3]), {{headers: {{'x-ov-method': 'POST',
                    'x-ov-path': '{path}', 'x-ov-content-type': {value}}}}}).then(() => null)""")
                self.assertEqual(received(path), (f"POST {path} HTTP/1.1", [
                    f"Host: {HOST}", "Accept: */*", bearer, "Content-Type:",
                    "Content-Length: 3"]))
        self.assert_token_kept(shell)


class ProxyVariablesTest(AccountTestCase):
    def test_no_proxy_reaches_the_site_directly(self):
        if not RESOLVE_TO_LOOPBACK:
            self.skipTest("OV_RESOLVE_TO_LOOPBACK is not set")
        # The site's name resolves to the stand-in on loopback (and every other name to
        # loopback too), so going direct never leaves the machine.
        shell = self.start_account(env={
            "NO_PROXY": HOST, "LD_PRELOAD": RESOLVE_TO_LOOPBACK,
            "OV_LOOPBACK_PORTS": f"{HOST}={self.website.site.port}"})
        with open(f"/proc/{shell.process.pid}/maps") as maps:
            self.assertIn(RESOLVE_TO_LOOPBACK, maps.read())
        self.sign_in_from_the_page()
        self.assertEqual(self.proxy.targets(), [])
        code = self.website.requests("/api/v1/device/code")
        self.assertEqual(len(code), 1)
        self.assertEqual(code[0].sni, HOST)
        self.assert_token_kept(shell)

    def test_the_first_proxy_variable_in_order_is_used(self):
        # A proxy on a closed port named later in the order is never tried. (no_proxy keeps
        # the test page's own loopback reports away from that proxy.)
        shell = self.start_account(proxy=False, env={
            "HTTPS_PROXY": self.proxy.url, "http_proxy": "http://127.0.0.1:9",
            "no_proxy": "127.0.0.1,localhost"})
        self.sign_in_from_the_page()
        wait_until(lambda: len(self.proxy.targets()) >= 3, timeout=20, what="the tunnels")
        self.assert_token_kept(shell)


if __name__ == "__main__":
    unittest.main()
