"""The account website played on loopback for tests of sign-in and the cloud proxy.

It answers the device-code and device-token requests as the test scripts them, the current
user and logout for its own token only, and the sync API with what the test sets; it keeps
every request, so a test can show where the token went. The device-code request, the token
poll, the current user and the logout can each be held back until the test lets them go
(`hold`), so a test can act while one of them is in flight.
"""

import json
import os
import secrets
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_site import Answer, StandinSite, json_answer  # noqa: E402

ALLOWED_WITH_TOKEN = ("/api/v1/me", "/api/v1/logout")


def pending():
    return json_answer({"code": "authorization_pending", "message": "Waiting."}, 400)


class Hold:
    """Holds back the answer to the next request of one kind until the test lets it go (at
    most `limit` seconds), so a test can act while that request is in flight."""

    def __init__(self, limit=60):
        self.limit = limit
        self.arrived = threading.Event()
        self.released = threading.Event()

    def wait_arrived(self, timeout=30):
        if not self.arrived.wait(timeout):
            raise AssertionError(f"the held request did not come within {timeout}s")

    def release(self):
        self.released.set()

    def keep(self):
        self.arrived.set()
        self.released.wait(self.limit)


class AccountWebsite:
    def __init__(self, host, token_prefix, ca=None):
        self.host = host
        self.site = StandinSite(ca, names=[host, "localhost", "127.0.0.1"])
        self.token = token_prefix + "e2e-" + secrets.token_hex(12)
        self.user = {"email": "ada@example.com", "name": "Ada"}
        self.code = {"device_code": "dev-" + secrets.token_hex(4), "user_code": "WXYZ-1234",
                     "verification_uri": f"https://{host}/device",
                     "verification_uri_complete": f"https://{host}/device?code=WXYZ-1234",
                     "expires_in": 600, "interval": 1}
        self.code_refusal = None
        # Codes for the device-code requests in turn (the last one repeats); none: `code`.
        self.codes = []
        self.token_answers = [pending(), self.approval()]
        # Answers to the polls of one device code, in turn (the last one repeats), before
        # `token_answers`.
        self.token_answers_by_code = {}
        # Held answers by kind: "code", "token", "me", "logout"; each holds one request.
        self.holds = {}
        # Every hold made, so that closing lets go of those still keeping an answer.
        self.made_holds = []
        # When each token poll arrived (monotonic seconds), so a test can see the intervals.
        self.token_poll_times = []
        self.revoked = False
        self.sync = {}
        self.lock = threading.Lock()
        self.site.route("/api/v1/device/code", self._device_code, "POST")
        self.site.route("/api/v1/device/token", self._device_token, "POST")
        self.site.route("/api/v1/me", self._me, "GET")
        self.site.route("/api/v1/logout", self._logout, "POST")

    @property
    def ca_file(self):
        return self.site.ca.cert_file

    def code_named(self, name):
        """A device code whose user code and approval address carry `name`."""
        return {"device_code": "dev-" + name, "user_code": name,
                "verification_uri": f"https://{self.host}/device",
                "verification_uri_complete": f"https://{self.host}/device?code={name}",
                "expires_in": 600, "interval": 1}

    def hold(self, kind, limit=60):
        """Holds the answer to the next request of that kind ("code", "token", "me",
        "logout") for at most `limit` seconds."""
        held = Hold(limit)
        with self.lock:
            self.holds[kind] = held
            self.made_holds.append(held)
        return held

    def _keep_if_held(self, kind):
        with self.lock:
            held = self.holds.pop(kind, None)
        if held:
            held.keep()

    def approval(self):
        return json_answer({"data": {"access_token": self.token, "token_type": "Bearer"}})

    def authorised(self, record):
        return record.header("Authorization") == "Bearer " + self.token and not self.revoked

    def sync_answer(self, path, answer):
        """answer: an Answer, or a function of the request record giving one."""
        self.site.route(path, answer if callable(answer) else (lambda _r: answer))

    # ---- answers --------------------------------------------------------------------------

    def _device_code(self, record):
        with self.lock:
            code = self.codes[0] if self.codes else self.code
            if len(self.codes) > 1:
                self.codes.pop(0)
        self._keep_if_held("code")
        if self.code_refusal:
            return self.code_refusal
        return json_answer({"data": dict(code)})

    def _device_token(self, record):
        device_code = (record.json() or {}).get("device_code")
        with self.lock:
            self.token_poll_times.append(time.monotonic())
            answers = self.token_answers_by_code.get(device_code, self.token_answers)
            answer = answers[0]
            if len(answers) > 1:
                answers.pop(0)
        self._keep_if_held("token")
        return answer

    def _me(self, record):
        self._keep_if_held("me")
        if not self.authorised(record):
            return json_answer({"code": "invalid_token", "message": "Sign in again."}, 401)
        return json_answer({"data": {"user": self.user}})

    def _logout(self, record):
        # Held before it takes effect: the sign-in is ended only once the answer goes out.
        self._keep_if_held("logout")
        if self.authorised(record):
            self.revoked = True
        return Answer(204)

    # ---- what the test reads --------------------------------------------------------------

    def requests(self, path=None):
        return self.site.recorded(path)

    def token_outside_its_place(self):
        """Requests that carried the token where it does not belong: another path, another
        host name, or anywhere but the Authorization header."""
        wrong = []
        for record in self.site.recorded():
            texts = [record.target, record.body.decode("latin-1")] + \
                [f"{k}: {v}" for k, v in record.headers if k.lower() != "authorization"]
            if any(self.token in text for text in texts):
                wrong.append((record.method, record.target, "token outside Authorization"))
            if self.token in (record.header("Authorization") or ""):
                allowed = record.path in ALLOWED_WITH_TOKEN or record.path.startswith("/api/v1/sync/")
                host = (record.header("Host") or "").split(":")[0]
                if not allowed or host != self.host or record.sni != self.host:
                    wrong.append((record.method, record.target, host, record.sni))
        return wrong

    def close(self):
        with self.lock:
            for held in self.made_holds:
                held.release()
        self.site.close()


if __name__ == "__main__":
    print(json.dumps({"usage": "import AccountWebsite from tests"}))
