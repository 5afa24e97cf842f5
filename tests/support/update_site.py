"""A stand-in update server over TLS on loopback: the stand-in website, answering GET
/files/<name> from a folder the test fills while it runs.

  <root>/<name>          the body (none: an empty body)
  <root>/<name>.status   the status code, when it is not 200 (204 for "no update", 404, ...)

A name with neither file answers 404. The built-in paths of the stand-in website (/redirect,
/__log, ...) stay. Run as a program: prints {"port", "ca_file", "ca_dir"} and serves until its
standard input closes.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_site import Answer, StandinSite, serve_as_helper  # noqa: E402


class UpdateSite(StandinSite):
    def __init__(self, root, **kwargs):
        self.root = root
        super().__init__(**kwargs)

    def _builtin(self, record, earlier):
        prefix = "/files/"
        if not record.path.startswith(prefix):
            return super()._builtin(record, earlier)
        name = record.path[len(prefix):]
        if not name or "/" in name or name.startswith("."):
            return Answer(404, b"no such file")
        body_file = os.path.join(self.root, name)
        status_file = body_file + ".status"
        if not os.path.exists(body_file) and not os.path.exists(status_file):
            return Answer(404, b"no such file")
        status = 200
        if os.path.exists(status_file):
            with open(status_file) as f:
                status = int(f.read().strip())
        body = b""
        if os.path.exists(body_file):
            with open(body_file, "rb") as f:
                body = f.read()
        return Answer(status, body)


def main():
    serve_as_helper(lambda args, names: UpdateSite(args.root, names=names),
                    lambda parser: parser.add_argument("--root", required=True))


if __name__ == "__main__":
    main()
