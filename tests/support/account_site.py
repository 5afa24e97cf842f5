"""The account website played on loopback for tests of sign-in and the cloud proxy.

It answers the device-code and device-token requests as the test scripts them, the current
user and logout for its own token only, and the sync API with what the test sets; it keeps
every request, so a test can show where the token went.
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
        self.token_answers = [pending(), self.approval()]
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

    def approval(self):
        return json_answer({"data": {"access_token": self.token, "token_type": "Bearer"}})

    def authorised(self, record):
        return record.header("Authorization") == "Bearer " + self.token and not self.revoked

    def sync_answer(self, path, answer):
        """answer: an Answer, or a function of the request record giving one."""
        self.site.route(path, answer if callable(answer) else (lambda _r: answer))

    # ---- answers --------------------------------------------------------------------------

    def _device_code(self, record):
        if self.code_refusal:
            return self.code_refusal
        return json_answer({"data": dict(self.code)})

    def _device_token(self, record):
        with self.lock:
            self.token_poll_times.append(time.monotonic())
            answer = self.token_answers[0]
            if len(self.token_answers) > 1:
                self.token_answers.pop(0)
        return answer

    def _me(self, record):
        if not self.authorised(record):
            return json_answer({"code": "invalid_token", "message": "Sign in again."}, 401)
        return json_answer({"data": {"user": self.user}})

    def _logout(self, record):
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
        self.site.close()


if __name__ == "__main__":
    print(json.dumps({"usage": "import AccountWebsite from tests"}))
