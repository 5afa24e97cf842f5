"""Sign-in in the real program: the sign-in window and its page, the device code approved on
a stand-in of the account website reached through a CONNECT proxy, the token in a real
gnome-keyring, pushes to the pages, sign-out, and the window's look."""

import unittest

from account_base import HOST, SIGN_IN_TITLE, AccountTestCase, status
from https_site import json_answer
from harness import wait_until

SIGNED_OUT_TEXT = (f"Sign in to {HOST} Signing in lets this app open and save your cloud "
                   "drawings. You get a short code here and approve it on the website, in your "
                   "own browser. Nothing secret is typed or copied.")


class SignInWindowTest(AccountTestCase):
    def test_the_window_shows_the_code_follows_the_sign_in_and_signs_out(self):
        shell = self.start_account()
        self.assertIsNone(self.value("return await api.account.open()"))
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.assertEqual(self.wait_text(shell, wid, "Get a code"),
                         f"{SIGNED_OUT_TEXT} Get a code Not now")
        self.assertEqual(self.pixel(wid, 4, 4), "#fbfaf7")

        # The person asks for a code: the focus is on "Get a code".
        self.website.token_answers = [self.website.token_answers[0]] * 3 + \
            [self.website.approval()]
        self.press(shell, wid, "Return")
        text = self.wait_text(shell, wid, "WXYZ-1234")
        self.assertEqual(text, "Approve this code on the website "
                               f"Your browser has opened {HOST}/device. Check that it shows this "
                               "code, then approve it. WXYZ-1234 Only approve a code shown here, "
                               "in your own app. The code works for 10 more minutes. "
                               f"Open {HOST}/device Cancel")
        waiting = self.wait_push(lambda s: s["state"] == "waiting")
        self.assertEqual(waiting["code"], "WXYZ-1234")
        self.assertEqual(waiting["verificationUri"], f"https://{HOST}/device")
        # The system opener hands it to the (stand-in) browser.
        wait_until(lambda: self.box.opened_urls(), timeout=20, what="the approval page")
        self.assertEqual(self.box.opened_urls(), [f"https://{HOST}/device?code=WXYZ-1234"])

        # Approved on the website: every page hears it, the window shows who signed in.
        signed_in = self.wait_push(lambda s: s["state"] == "signed_in")
        self.assertEqual(signed_in, status(state="signed_in",
                                           user={"email": "ada@example.com", "name": "Ada"}))
        self.assertEqual(self.wait_text(shell, wid, "Signed in"),
                         "Signed in Ada (ada@example.com) This computer stays signed in until you "
                         f"sign out here, or remove it on {HOST} under Account, Security. "
                         "Sign out Done")
        self.assertEqual(self.value("return await api.account.status()"), signed_in)
        polls = self.website.requests("/api/v1/device/token")
        self.assertEqual(len(polls), 4)
        self.assertTrue(all(p.json() == {"device_code": self.website.code["device_code"]}
                            for p in polls))

        # "Sign out" sits before "Done", which has the focus.
        self.press(shell, wid, "shift+Tab", "Return")
        self.wait_text(shell, wid, "Get a code")
        self.wait_push(lambda s: s == status(state="signed_out"))
        logout = self.website.requests("/api/v1/logout")
        self.assertEqual(len(logout), 1)
        self.assertEqual(logout[0].header("Authorization"), "Bearer " + self.website.token)
        self.assertEqual(self.value("return await api.account.status()"),
                         status(state="signed_out"))

        self.press(shell, wid, "Escape")
        wait_until(lambda: SIGN_IN_TITLE not in shell.windows().values(), timeout=20,
                   what="the sign-in window to close")
        self.assert_token_kept(shell)

    def test_a_second_open_brings_the_window_back_without_a_reload(self):
        shell = self.start_account()
        self.value("return await api.account.open()")
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.wait_text(shell, wid, "Get a code")
        # The focus moves from "Get a code" to "Not now"; a reload would put it back.
        self.press(shell, wid, "Tab")
        shell.xdotool("windowminimize", "--sync", wid)
        self.assertIsNone(self.value("return await api.account.open()"))
        wait_until(lambda: shell.xdotool("getactivewindow", check=False) == wid, timeout=20,
                   what="the sign-in window to come back focused")
        self.assertEqual([t for t in shell.windows().values() if t == SIGN_IN_TITLE],
                         [SIGN_IN_TITLE])
        self.press(shell, wid, "Return")
        wait_until(lambda: SIGN_IN_TITLE not in shell.windows().values(), timeout=20,
                   what="'Not now' to close the window")
        self.assertEqual(self.website.requests("/api/v1/device/code"), [])

    def test_an_approval_page_elsewhere_is_not_opened(self):
        shell = self.start_account()
        self.website.code["verification_uri_complete"] = f"https://{HOST}.elsewhere.test/device"
        self.sign_in_from_the_page()
        self.assertEqual(self.box.opened_urls(), [])
        self.value("return await api.account.openDevicePage().catch((e) => e.message)")
        self.assert_token_kept(shell)

    def test_a_failed_sign_in_shows_the_websites_sentence(self):
        shell = self.start_account()
        self.website.code_refusal = json_answer(
            {"code": "slow", "message": "Too many codes. Wait a minute."}, 429)
        result = self.run_page("return await api.account.signIn()")
        self.assertEqual((result["ok"], result["error"], result["code"]),
                         (False, "Too many codes. Wait a minute.", "error"))
        self.wait_push(lambda s: s == status(state="signed_out", reason="throttled",
                                             message="Too many codes. Wait a minute."))
        # A window opened afterwards shows the sentence in its note.
        self.value("return await api.account.open()")
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.assertEqual(self.wait_text(shell, wid, "Get a code"),
                         f"{SIGNED_OUT_TEXT} Too many codes. Wait a minute. Get a code Not now")

    def test_without_a_credential_store_the_token_is_refused_and_signed_out(self):
        shell = self.start_account(keyring=False)
        self.website.token_answers = [self.website.approval()]
        self.value("return await api.account.signIn()")
        self.wait_push(lambda s: s == status(
            state="signed_out", reason="error",
            message="This computer's credential store refused the sign-in (no credential "
                    "store)."))
        logout = wait_until(lambda: self.website.requests("/api/v1/logout"), timeout=20,
                            what="the logout of the refused token")
        self.assertEqual(logout[0].header("Authorization"), "Bearer " + self.website.token)
        self.assertEqual(self.value("return await api.account.status()")["state"], "signed_out")
        result = self.run_page("return await api.cloud.request({path: '/api/v1/me'})")
        self.assertEqual(result["error"], f"signed_out: sign in to {HOST} first")
        self.assertEqual(result["code"], "signed_out")
        self.assert_token_kept(shell)


class SignInLookTest(AccountTestCase):
    def test_a_dark_theme_gives_the_dark_look(self):
        shell = self.start_account(env={"GTK_THEME": "Adwaita:dark"})
        self.value("return await api.account.open()")
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.wait_text(shell, wid, "Get a code")
        self.assertEqual(self.pixel(wid, 4, 4), "#15181d")


class SignInOffTest(AccountTestCase):
    def test_with_sign_in_off_there_is_no_account_or_cloud(self):
        self.start_account({"account": False})
        page = self.collector.wait("page")
        self.assertNotIn("account", page["members"])
        self.assertNotIn("cloud", page["members"])
        self.assertEqual(page["flags"], {"account": False, "suite": False})
        for name in ("ov_account_window", "ov_account_sign_in", "ov_cloud_request"):
            result = self.run_page(f"return await window.__ovShellIpc.invoke('{name}', {{}})")
            self.assertEqual(result["error"], "off: this build has no sign-in", name)
        self.assertEqual(self.value("return await window.__ovShellIpc.invoke("
                                    "'ov_account_status', {})"), status(state="off"))
        self.assertEqual(self.website.requests(), [])


if __name__ == "__main__":
    unittest.main()
