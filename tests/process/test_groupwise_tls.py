"""The gateway's TLS towards the POA without a certificate pin: the system's trust (here a test CA
named by SSL_CERT_FILE) and the host name decide."""

import os
import subprocess
import unittest

from kwtest import FakePoa, Gateway, basic, scratch_dir


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(folder):
    cert, key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca-key.pem")
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
            "-out", cert, "-days", "2", "-subj", "/CN=Kestrowin Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    return cert, key


def make_leaf(folder, ca, name):
    """A certificate for `name` signed by the test CA: (certificate, key) paths."""
    ca_cert, ca_key = ca
    stem = os.path.join(folder, name)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", stem + "-key.pem",
            "-out", stem + ".csr", "-subj", f"/CN={name}")
    with open(stem + ".ext", "w", encoding="ascii") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    openssl("x509", "-req", "-in", stem + ".csr", "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-out", stem + ".pem", "-extfile", stem + ".ext")
    return stem + ".pem", stem + "-key.pem"


class HostNameVerification(unittest.TestCase):
    def probe_through(self, certificate, ca_file):
        cert, key = certificate
        poa = FakePoa(extra=["--cert", cert, "--key", key])
        self.addCleanup(poa.stop)
        user, password = poa.users[0]
        url = poa.url.replace("127.0.0.1", "localhost")
        gateway = Gateway(groupwise=url, env={"SSL_CERT_FILE": ca_file})
        self.addCleanup(gateway.stop)
        status, _, _ = gateway.request("GET", "/EWS/Exchange.asmx", headers={"Authorization": basic(user, password)})
        return status, gateway

    def test_a_certificate_for_the_name_is_trusted_and_one_for_another_name_refused(self):
        folder = scratch_dir("kw-ca-")
        ca = make_ca(folder)
        status, _ = self.probe_through(make_leaf(folder, ca, "localhost"), ca[0])
        self.assertEqual(status, 200)

        status, gateway = self.probe_through(make_leaf(folder, ca, "other.example"), ca[0])
        self.assertEqual(status, 401)
        gateway.wait_for_line(lambda l: l.startswith("Anmeldung bei GroupWise abgelehnt: "))


if __name__ == "__main__":
    unittest.main()
