#!/usr/bin/env python3
"""Try sign-in and the cloud panel of the drawing example without the real account website.

Starts the tests' stand-ins on loopback: the account website over TLS with a test certificate
authority made now, a CONNECT proxy that tunnels the build's website address (OV_ACCOUNT_SITE)
to it, and a private keyring (gnome-keyring on a D-Bus session of its own). The shell reaches
the stand-in as it would the real site: through HTTPS_PROXY, trusting the test authority through
SSL_CERT_FILE. The stand-in approves a code by itself a few seconds after it was handed out, and
keeps the drawings saved to its cloud while it runs. Everything goes when the shell ends.

Usage: scripts/try-sign-in.py
"""

import json
import os
import secrets

import trying

trying.build()

from account_site import AccountWebsite, pending  # noqa: E402
from connect_proxy import ConnectProxy  # noqa: E402
from https_site import Answer, json_answer  # noqa: E402
from secret_service import SecretService  # noqa: E402

POLLS_BEFORE_APPROVAL = 4
SAMPLE = {"format": "ovdraw", "version": 1, "strokes": [
    {"color": "#0f766e", "width": 6, "points": [[80, 260], [200, 120], [320, 260], [80, 260]]},
    {"color": "#1d4ed8", "width": 3, "points": [[40, 300], [360, 300]]}]}


class TryWebsite:
    """The stand-in website: device codes approved after a few polls, and a small cloud."""

    def __init__(self, host, token_prefix):
        self.website = AccountWebsite(host, token_prefix)
        self.site = self.website.site
        self.polls = 0
        self.drawings = []
        self.site.route("/api/v1/device/code", self._device_code, "POST")
        self.site.route("/api/v1/device/token", self._device_token, "POST")
        self.site.route("/api/v1/sync/drawings", self._list, "GET")
        self.site.route("/api/v1/sync/drawings", self._upload, "POST")
        self._keep("Harbour", json.dumps(SAMPLE).encode())

    def _device_code(self, record):
        self.polls = 0
        self.website.revoked = False  # signed out before: the next approval works again
        print(f"\n[stand-in website] code {self.website.code['user_code']} handed out; it is "
              f"approved after {POLLS_BEFORE_APPROVAL} polls", flush=True)
        return json_answer({"data": dict(self.website.code)})

    def _device_token(self, record):
        self.polls += 1
        if self.polls < POLLS_BEFORE_APPROVAL:
            return pending()
        print("[stand-in website] code approved: signed in as "
              f"{self.website.user['name']} ({self.website.user['email']})", flush=True)
        return self.website.approval()

    def _signed_in(self, record):
        return self.website.authorised(record)

    def _list(self, record):
        if not self._signed_in(record):
            return json_answer({"code": "invalid_token"}, 401)
        listed = [{"id": d["id"], "name": d["name"]} for d in self.drawings]
        return json_answer({"data": {"drawings": listed}})

    def _upload(self, record):
        if not self._signed_in(record):
            return json_answer({"code": "invalid_token"}, 401)
        name = (record.query.get("name") or ["Untitled"])[-1]
        drawing = self._keep(name, record.body)
        print(f"[stand-in website] drawing '{name}' kept in the cloud", flush=True)
        return json_answer({"data": {"id": drawing["id"]}}, 201)

    def _keep(self, name, body):
        drawing = {"id": secrets.token_hex(4), "name": name, "body": body}
        self.drawings.append(drawing)

        def answer(record):
            if not self._signed_in(record):
                return json_answer({"code": "invalid_token"}, 401)
            return Answer(200, drawing["body"], [("Content-Type", "application/json")])

        self.site.route("/api/v1/sync/drawings/" + drawing["id"], answer, "GET")
        return drawing

    def close(self):
        self.website.close()  # its test authority goes with it


def main():
    site = trying.build_setting("OV_ACCOUNT_SITE", "https://orvane.com")
    host = site[len("https://"):]
    prefix = trying.build_setting("OV_ACCOUNT_TOKEN_PREFIX", "ovu_")
    folder = trying.TryFolder()
    website = TryWebsite(host, prefix)
    proxy = ConnectProxy({f"{host}:443": ("127.0.0.1", website.site.port)})
    keyring = SecretService()
    try:
        print(f"Stand-in of {site} on 127.0.0.1:{website.site.port}, reached through the proxy "
              f"{proxy.url}; private keyring on {keyring.address}.\n"
              "In the drawing window press \"Sign in\", then \"Get a code\"; once signed in, "
              "\"Cloud\" lists the stand-in's drawings.", flush=True)
        code = folder.run_shell({**keyring.env(), "HTTPS_PROXY": proxy.url,
                                 "SSL_CERT_FILE": website.website.ca_file})
    finally:
        keyring.stop()
        proxy.close()
        website.close()
        folder.remove()
    return code


if __name__ == "__main__":
    raise SystemExit(main())
