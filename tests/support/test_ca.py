"""A certificate authority made at test time with the openssl tool, and server certificates
signed by it. Nothing here is trusted by the system: a client trusts it only when told to
(SSL_CERT_FILE or SSL_CERT_DIR)."""

import ipaddress
import os
import shutil
import subprocess
import tempfile


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class TestCA:
    """Its folder holds the authority's private key: `close` removes it (a folder given by the
    caller stays the caller's)."""

    def __init__(self, folder=None, name="Orvane Test CA"):
        self._own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="ov-ca-")
        self.cert_file = os.path.join(self.folder, "ca.pem")
        self.key_file = os.path.join(self.folder, "ca.key")
        self._serial = 0
        try:
            _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self.key_file,
                     "-out", self.cert_file, "-days", "2", "-subj", f"/CN={name}",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.folder)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self._own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    def issue(self, names):
        """A server certificate and key for host names and IP addresses; returns their paths."""
        self._serial += 1
        stem = os.path.join(self.folder, f"server-{self._serial}")
        alt = []
        for name in names:
            try:
                ipaddress.ip_address(name)
                alt.append(f"IP:{name}")
            except ValueError:
                alt.append(f"DNS:{name}")
        ext = stem + ".ext"
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n" f"subjectAltName={','.join(alt)}\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", stem + ".key", "-out", stem + ".csr", "-subj", f"/CN={names[0]}",
                 cwd=self.folder)
        _openssl("x509", "-req", "-in", stem + ".csr", "-CA", self.cert_file, "-CAkey",
                 self.key_file, "-set_serial", str(1000 + self._serial), "-days", "2",
                 "-extfile", ext, "-out", stem + ".pem", cwd=self.folder)
        return stem + ".pem", stem + ".key"

    def hashed_dir(self):
        """A folder holding the CA certificate under its OpenSSL hash name (for SSL_CERT_DIR)."""
        folder = os.path.join(self.folder, "hashed")
        os.makedirs(folder, exist_ok=True)
        with open(self.cert_file, "rb") as src, open(os.path.join(folder, "ca.pem"), "wb") as dst:
            dst.write(src.read())
        _openssl("rehash", folder, cwd=self.folder)
        return folder
