"""Sign-in in the real program: the sign-in window and its page, the device code approved on
a stand-in of the account website reached through a CONNECT proxy, the token in a real
gnome-keyring, pushes to the pages, sign-out, and the window's look."""

import time
import unittest

from account_base import HOST, SIGN_IN_TITLE, AccountTestCase, ActivationRequests, status
from account_site import pending
from https_site import Answer, json_answer
from harness import net_wm_state, wait_until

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

    REOPENS = 20

    def test_a_second_open_brings_the_window_back_focused_without_a_reload(self):
        shell = self.start_account()
        main = shell.wait_window("account ready")
        self.value("return await api.account.open()")
        wid = shell.wait_window(SIGN_IN_TITLE)
        self.wait_text(shell, wid, "Get a code")
        # The focus moves from "Get a code" to "Not now"; a reload would put it back.
        self.press(shell, wid, "Tab")
        requests = ActivationRequests(self.x_env())
        self.addCleanup(requests.close)

        def focused():
            # The window manager's active window, and the X server's input focus.
            return (shell.xdotool("getactivewindow", check=False) == wid
                    and shell.xdotool("getwindowfocus", check=False) == wid)

        unfocused, stale = [], []
        for reopen in range(self.REOPENS):
            shell.xdotool("windowminimize", "--sync", wid)
            # Until the minimize has landed: a window manager still carrying it out when the
            # window is asked back can hand the focus on afterwards.
            wait_until(lambda: not self.is_mapped(wid)
                       and shell.xdotool("getactivewindow", check=False) != wid,
                       timeout=20, what="the minimize")
            if reopen % 2:
                # The person works in the main window meanwhile.
                self.press(shell, main, "shift")
            asked = self.server_time()
            seen = requests.count()
            self.assertIsNone(self.value("return await api.account.open()"))
            # The program asks for the focus with the time of the request, never an older one,
            # which a window manager's focus-stealing rule may refuse.
            _, _, time = requests.wait(wid, 1, seen)
            if time < asked:
                stale.append((reopen, asked - time))
            try:
                wait_until(focused, timeout=20, what="the sign-in window to come back focused")
            except AssertionError:
                unfocused.append(reopen)
            self.assertNotIn("_NET_WM_STATE_HIDDEN", net_wm_state(self.xvfb.display, wid))
        self.assertEqual(stale, [], f"{len(stale)} of {self.REOPENS} focus requests carried an "
                                    "older time (reopen, milliseconds)")
        self.assertEqual(unfocused, [], f"{len(unfocused)} of {self.REOPENS} reopens unfocused")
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


def approval_page(name):
    return f"https://{HOST}/device?code={name}"


class SignInRaceTest(AccountTestCase):
    """A cancel, a sign-out or a newer sign-in while an older sign-in's request is held in
    flight at the stand-in website: what the person sees in the sign-in window, what the
    pages were told, which approval pages reached the browser and what the keyring keeps."""

    def waiting_codes(self):
        return [s["code"] for s in self.pushes() if s["state"] == "waiting"]

    def test_a_cancel_or_sign_out_while_the_code_is_asked_for_wins(self):
        shell = self.start_account()
        wid = self.open_sign_in_window(shell)
        self.wait_text(shell, wid, "Get a code")
        for command in ("cancel", "signOut"):
            with self.subTest(command):
                late = "LATE-" + command.upper()
                self.website.codes = [self.website.code_named(late)]
                held = self.website.hold("code")
                self.start_call("late", "api.account.signIn()")
                held.wait_arrived()
                self.assertEqual(self.value(f"return await api.account.{command}()"),
                                 status(state="signed_out"))
                held.release()
                # The late code answers with the status the newer action left.
                self.assertEqual(self.call_outcome("late"),
                                 {"ok": True, "value": status(state="signed_out")})
                text = self.wait_text(shell, wid, "Get a code")
                self.assertNotIn(late, text)
        # A sign-in afterwards goes through: its page is the only one the browser got, its
        # code the only one polled or shown.
        self.website.codes = [self.website.code_named("GOOD-1")]
        self.sign_in_from_the_page()
        self.wait_text(shell, wid, "Signed in Ada (ada@example.com)")
        self.assertEqual(self.box.opened_urls(), [approval_page("GOOD-1")])
        self.assertEqual(self.waiting_codes(), ["GOOD-1"])
        polls = self.website.requests("/api/v1/device/token")
        self.assertEqual({p.json()["device_code"] for p in polls}, {"dev-GOOD-1"})
        self.assert_token_kept(shell)

    def test_two_sign_ins_answered_out_of_order_show_the_code_that_is_polled(self):
        shell = self.start_account()
        wid = self.open_sign_in_window(shell)
        self.wait_text(shell, wid, "Get a code")
        self.website.codes = [self.website.code_named("AAAA-1111"),
                              self.website.code_named("BBBB-2222")]
        self.website.token_answers_by_code = {"dev-BBBB-2222": [pending()],
                                              "dev-AAAA-1111": [self.website.approval()]}
        held = self.website.hold("code")
        self.start_call("first", "api.account.signIn()")
        held.wait_arrived()
        second = self.value("return await api.account.signIn()")
        self.assertEqual(second["code"], "BBBB-2222")
        held.release()
        first = self.call_outcome("first")
        self.assertTrue(first["ok"], first)
        self.assertEqual(first["value"]["code"], "BBBB-2222")
        # The person sees the code the shell polls, and approves that one.
        wait_until(lambda: self.website.requests("/api/v1/device/token"), timeout=30,
                   what="B's poll")
        text = self.wait_text(shell, wid, "BBBB-2222")
        self.assertNotIn("AAAA-1111", text)
        self.website.token_answers_by_code["dev-BBBB-2222"] = [self.website.approval()]
        self.wait_text(shell, wid, "Signed in Ada (ada@example.com)")
        self.assertEqual(self.waiting_codes(), ["BBBB-2222"])
        self.assertEqual(self.box.opened_urls(), [approval_page("BBBB-2222")])
        polls = self.website.requests("/api/v1/device/token")
        self.assertEqual({p.json()["device_code"] for p in polls}, {"dev-BBBB-2222"})
        self.assert_token_kept(shell)

    def test_a_sign_out_or_new_sign_in_while_the_user_is_asked_for_is_not_undone(self):
        shell = self.start_account()
        wid = self.open_sign_in_window(shell)
        self.wait_text(shell, wid, "Get a code")
        for command in ("signOut", "signIn"):
            with self.subTest(command):
                self.website.revoked = False
                first, newer = f"OLD-{command.upper()}", f"NEW-{command.upper()}"
                self.website.codes = [self.website.code_named(first),
                                      self.website.code_named(newer)]
                self.website.token_answers_by_code = {
                    "dev-" + first: [self.website.approval()], "dev-" + newer: [pending()]}
                logouts = len(self.website.requests("/api/v1/logout"))
                held = self.website.hold("me")
                self.assertEqual(self.value("return await api.account.signIn()")["code"], first)
                # The website approved; the shell has the token and asks whose it is.
                held.wait_arrived()
                after = self.value(f"return await api.account.{command}()")
                pushed = len(self.pushes())
                held.release()
                # The token that came too late is ended on the website, never kept.
                logout = wait_until(
                    lambda: self.website.requests("/api/v1/logout")[logouts:], timeout=30,
                    what="the logout of the late token")
                self.assertEqual(logout[0].header("Authorization"),
                                 "Bearer " + self.website.token)
                if command == "signOut":
                    self.assertEqual(after, status(state="signed_out"))
                    self.wait_text(shell, wid, "Get a code")
                else:
                    self.assertEqual(after["code"], newer)
                    self.wait_text(shell, wid, newer)
                self.assertEqual(self.value("return await api.account.status()")["state"],
                                 after["state"])
                self.assertFalse([s for s in self.pushes()[pushed:] if s["state"] == "signed_in"])
                result = self.run_page("return await api.cloud.request({path: '/api/v1/me'})")
                self.assertEqual(result["code"], "signed_out")
                self.value("return await api.account.cancel()")
        self.assertEqual(self.keyring.items(user=HOST), ([], []))
        self.assertEqual(self.box.opened_urls(),
                         [approval_page(n) for n in ("OLD-SIGNOUT", "OLD-SIGNIN", "NEW-SIGNIN")])
        self.assert_token_kept(shell)


class ApprovalAddressTest(AccountTestCase):
    def test_an_approval_address_with_control_characters_is_not_opened(self):
        shell = self.start_account()
        good = approval_page("WXYZ-1234")
        cases = [
            ("line feed", good + "\nhttps://evil.invalid/"),
            ("carriage return", good + "\r"),
            ("tab", good + "\tx"),
            ("escape", good + "\x1b[2J"),
            ("nul", good + "\x00x"),
            ("other C0", good + "\x07"),
            ("delete", good + "\x7f"),
            ("next line (C1)", good + "\u0085"),
        ]
        wid = self.open_sign_in_window(shell)
        for name, address in cases:
            with self.subTest(name):
                self.website.code["verification_uri_complete"] = address
                self.website.token_answers = [pending()]
                waiting = self.value("return await api.account.signIn()")
                self.assertEqual(waiting["code"], "WXYZ-1234")
                # The code view shows the code all the same.
                self.wait_text(shell, wid, "WXYZ-1234")
                self.value("return await api.account.cancel()")
                self.wait_text(shell, wid, "Get a code")
        # A clean address afterwards is opened: it is the only one the browser got.
        self.website.code["verification_uri_complete"] = good
        self.sign_in_from_the_page()
        wait_until(self.box.opened_urls, timeout=20, what="the clean approval page")
        self.assertEqual(self.box.opened_urls(), [good])
        self.assert_token_kept(shell)


class ClosedMidwayTest(AccountTestCase):
    """The person closes the program's last window while a request to the stand-in website is
    held: the program still ends at once, with 0, and the real keyring keeps the sign-in for
    the next start."""

    # Far longer than the program is given to end: an end that waited for the held answer
    # would not come in time.
    HOLD_SECONDS = 300

    def close_the_last_window(self, shell):
        shell.close_window(shell.wait_window("account ready"))
        self.assertEqual(shell.wait_exit(30), 0, shell.output())

    def start_again(self):
        self.collector.reports.clear()
        shell = self.start(self.box)
        shell.wait_window("account ready")
        return shell

    def stored_items(self):
        unlocked, locked = self.keyring.items(user=HOST)
        return len(unlocked), len(locked)

    def test_closed_while_the_user_is_asked_for_the_token_is_kept(self):
        shell = self.start_account()
        self.website.token_answers = [self.website.approval()]
        held = self.website.hold("me", self.HOLD_SECONDS)
        self.assertEqual(self.value("return await api.account.signIn()")["state"], "waiting")
        # The website approved; the shell asks whose the token is, and the answer is held.
        held.wait_arrived()
        self.assertEqual(self.stored_items(), (1, 0))
        self.close_the_last_window(shell)
        held.release()
        self.assertEqual(self.stored_items(), (1, 0))

        # The next start finds the sign-in, and the website takes it as its own.
        shell = self.start_again()
        self.assertEqual(self.value("return await api.account.status()"),
                         status(state="signed_in", user=self.website.user))
        self.assertEqual(self.value("""
            return (await api.cloud.request({path: '/api/v1/me'})).status"""), 200)
        self.assertEqual(self.website.requests("/api/v1/logout"), [])
        self.assert_token_kept(shell)

    def test_closed_while_the_website_hears_of_the_sign_out_the_token_stays(self):
        shell = self.start_account()
        self.sign_in_from_the_page()
        held = self.website.hold("logout", self.HOLD_SECONDS)
        self.start_call("out", "api.account.signOut()")
        held.wait_arrived()
        self.assertEqual(self.stored_items(), (1, 0))
        self.close_the_last_window(shell)
        self.assertEqual(self.stored_items(), (1, 0))
        # The website then ends the sign-in it was told of.
        held.release()
        wait_until(lambda: self.website.revoked, timeout=30, what="the logout to take effect")

        # The next start finds the token; the website does not name its user, so the status
        # says signed in without one, and the first cloud answer that revokes it clears it.
        shell = self.start_again()
        self.assertEqual(self.value("return await api.account.status()"),
                         status(state="signed_in"))
        self.assertEqual(self.value("""
            return (await api.cloud.request({path: '/api/v1/me'})).status"""), 401)
        self.wait_push(lambda s: s["state"] == "signed_out" and s["reason"] == "revoked",
                       "the revoked push")
        self.assertEqual(self.stored_items(), (0, 0))
        self.assertEqual(self.value("return await api.account.status()")["state"], "signed_out")
        self.assert_token_kept(shell)


SIGN_OUT_KEPT = ("The sign-out did not complete: the sign-in could not be removed from this "
                 "computer's credential store (credential store: {}).")


class CredentialStoreTest(AccountTestCase):
    def test_a_sign_out_a_locked_keyring_keeps_says_so_and_claims_nothing(self):
        shell = self.start_account()
        self.sign_in_from_the_page()
        wid = self.open_sign_in_window(shell)
        self.wait_text(shell, wid, "Signed in Ada (ada@example.com)")
        self.keyring.lock()
        pushed = len(self.pushes())
        result = self.run_page("return await api.account.signOut()")
        sentence = SIGN_OUT_KEPT.format("the keyring is locked")
        self.assertFalse(result["ok"], result)
        self.assertEqual((result["error"], result["code"]), (sentence, "error"))
        # The person reads why in the window; nothing was signed out anywhere.
        self.press(shell, wid, "shift+Tab", "Return")
        self.assertIn(sentence, self.wait_text(shell, wid, "did not complete"))
        self.assertEqual(self.pushes()[pushed:], [])
        self.assertEqual(self.value("return await api.account.status()"),
                         status(state="signed_in", user=self.website.user))
        self.assertEqual(self.website.requests("/api/v1/logout"), [])
        unlocked, locked = self.keyring.items(user=HOST)
        self.assertEqual((len(unlocked), len(locked)), (0, 1))
        self.assert_token_kept(shell)

    def test_a_stopped_keyring_holds_one_call_and_is_named_for_what_it_is(self):
        shell = self.start_account()
        self.sign_in_from_the_page()
        self.keyring.pause()
        # The first call waits out the store's limit; those after it do not wait it again.
        first = self.run_page("return await api.cloud.request({path: '/api/v1/me'})", timeout=60)
        self.assertEqual(first["code"], "signed_out")
        for call in ("api.account.cancel()",
                     "api.cloud.request({path: '/api/v1/me'})"):
            with self.subTest(call):
                started = time.monotonic()
                self.run_page(f"return await {call}")
                # Well below the store's 20 s limit, however busy the machine.
                self.assertLess(time.monotonic() - started, 12)
        self.website.token_answers = [self.website.approval()]
        started = time.monotonic()
        self.value("return await api.account.signIn()")
        self.wait_push(lambda s: s == status(
            state="signed_out", reason="error",
            message="This computer's credential store refused the sign-in (credential store: "
                    "did not answer in time)."))
        self.assertLess(time.monotonic() - started, 12)
        # The refused token was ended on the website. (The stand-in hands out one token text,
        # so that logout would end the kept sign-in too; a real website's tokens differ.)
        wait_until(lambda: self.website.requests("/api/v1/logout"), timeout=30,
                   what="the logout of the refused token")
        self.website.revoked = False
        # Once it answers again, the kept sign-in is found again.
        self.keyring.resume()
        wait_until(self.keyring.answers, timeout=30, what="the keyring to answer")
        self.assertEqual(wait_until(
            lambda: self.value("return await api.account.cancel()")["state"] == "signed_in",
            timeout=30, what="the kept sign-in"), True)
        self.assertEqual(self.value("""
            return (await api.cloud.request({path: '/api/v1/me'})).status"""), 200)
        self.assert_token_kept(shell)


EXPIRED = "The code ran out before it was approved. Ask for a new one."


def refusal(code, status=400, **more):
    return json_answer({"code": code, "message": "Refused: " + code, **more}, status)


class PollTest(AccountTestCase):
    """The poll in the real program against the stand-in website's scripted token answers."""

    def sign_in_until_settled(self, answers):
        """Signs in with the website giving `answers` to the polls in turn (the last one
        repeats); returns the first status pushed after `waiting`."""
        self.website.token_answers = list(answers)
        self.website.token_poll_times.clear()
        before = len(self.pushes())
        self.assertEqual(self.value("return await api.account.signIn()")["state"], "waiting")
        return wait_until(lambda: next((s for s in self.pushes()[before:]
                                        if s["state"] != "waiting"), None),
                          timeout=60, what="the end of the poll")

    def test_the_poll_ends_as_the_website_answers(self):
        shell = self.start_account()
        approval = self.website.approval()
        cases = [
            ("denied", [pending(), refusal("access_denied")],
             status(state="signed_out", reason="denied",
                    message="The sign-in was turned down on the website.")),
            ("expired on the website", [refusal("expired_token")],
             status(state="signed_out", reason="expired", message=EXPIRED)),
            ("a 200 without a token", [json_answer({"data": {"token_type": "Bearer"}})],
             status(state="signed_out", reason="error",
                    message="The website's answer had no token.")),
            ("another code", [refusal("server_error")],
             status(state="signed_out", reason="error", message="Refused: server_error")),
            ("no JSON", [Answer(500, b"<html>down</html>")],
             status(state="signed_out", reason="error",
                    message="The sign-in did not work. Try again.")),
            ("pending with 429", [refusal("authorization_pending", 429), approval],
             status(state="signed_in", user=self.website.user)),
        ]
        for name, answers, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.sign_in_until_settled(answers), expected)
                self.assertEqual(len(self.website.token_poll_times), len(answers))

        # The shell's own deadline ends a code the website keeps pending.
        self.website.code["expires_in"] = 2
        self.assertEqual(self.sign_in_until_settled([pending()]),
                         status(state="signed_out", reason="expired", message=EXPIRED))
        self.assertGreaterEqual(len(self.website.token_poll_times), 1)
        self.assert_token_kept(shell)

    def test_slow_down_and_429_lengthen_the_interval(self):
        shell = self.start_account()
        approval = self.website.approval()
        signed_in = status(state="signed_in", user=self.website.user)
        # The code asks for 1 s; each case lists the least gap before each later poll.
        cases = [
            ("slow_down with and without an interval",
             [refusal("slow_down", interval=2), refusal("authorization_pending", 429),
              refusal("slow_down"), approval], [2, 2, 7]),
            ("429 without a code", [json_answer({"message": "Busy."}, 429), approval], [6]),
        ]
        for name, answers, least_gaps in cases:
            with self.subTest(name):
                self.assertEqual(self.sign_in_until_settled(answers), signed_in)
                times = self.website.token_poll_times
                self.assertEqual(len(times), len(answers))
                gaps = [later - earlier for earlier, later in zip(times, times[1:])]
                for gap, least in zip(gaps, least_gaps):
                    self.assertGreaterEqual(gap, least - 0.05, gaps)
        self.assert_token_kept(shell)


if __name__ == "__main__":
    unittest.main()
