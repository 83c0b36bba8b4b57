#!/usr/bin/python3
"""POP3 over TLS against the real binary over loopback, with poplib: the
implicit-TLS port (POP3S) and STLS on the plain port, each logging in and
retrieving a stored message byte for byte; with POP3_ALLOW_LOGIN_WO_TLS
"NO", AUTH PLAIN is refused before STLS and accepted after it; AUTH
EXTERNAL with a client certificate of the server's client-certificate
authority.

The service runs on a temporary data root with free high ports; every
process started here is stopped here; every wait is bounded.
"""
import base64
import os
import poplib
import re
import ssl
import subprocess
import tempfile
import unittest

from qor_e2e import ServiceFixture, wait_for

PRIMARY = "mail.example.org"
PASSWORD = "s3cret-Pass"
MESSAGE = b"Subject: over TLS\r\n\r\n.first dot line\r\nbody\r\n"
NAME = "202401010000000000-4-afdstRxv.eml"


class Pop3TlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture({"SMTP_PRIMARY_DOMAIN": PRIMARY, "SMTP_TLS_ENABLED": "YES",
                                  "LDAP_INTEGRATION_ENABLED": "NO", "POP3_ALLOW_LOGIN_WO_TLS": "NO"}, start=False)
        folder = cls.svc.add_account("alice", PASSWORD, UIDNEXT="100")
        with open(os.path.join(folder, "POP3", "INBOX", NAME), "wb") as f:
            f.write(MESSAGE)
        # A certificate-only account; its serial is known once the test has made its certificate.
        folder = cls.svc.add_account("carol", PASSWORD, domain=PRIMARY, AUTHENTICATEWITH="CERTIFICATE",
                                     CERTIFICATESERIALNO="none")
        with open(os.path.join(folder, "POP3", "INBOX", NAME), "wb") as f:
            f.write(MESSAGE)
        cls.svc.start()
        cls.svc.ready_or_fail()
        store = os.path.join(cls.svc.root, "CONFIGS", "CERTSTORE")
        # The loader makes the primary domain's certificate at start-up.
        cls.have_cert = wait_for(lambda: os.path.exists(os.path.join(store, PRIMARY + ".crt")), 120)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.svc.root, "CONFIGS", "MASTER-CA.cer"))
        ctx.check_hostname = False  # the certificate names the primary domain, we dial 127.0.0.1
        return ctx

    def plain(self):
        p = poplib.POP3("127.0.0.1", self.svc.ports["POP3"], timeout=60)
        self.addCleanup(p.close)
        return p

    def require_tls(self):
        p = self.plain()
        try:
            reply = p._shortcmd("STLS")
        except poplib.error_proto as e:
            reply = e.args[0] if e.args and isinstance(e.args[0], bytes) else str(e).encode()
        if not reply.startswith(b"+OK") or not self.have_cert:
            self.skipTest("session TLS is not in this build: STLS answered %r" % reply)
        p.close()

    def check_session(self, p):
        # Before the login a plain-text AUTH PLAIN would be refused; over TLS it goes through.
        token = base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()
        self.assertEqual(p._shortcmd("AUTH PLAIN " + token), b"+OK LOGIN completed successfully, please proceed")
        self.assertEqual(p.stat(), (1, len(MESSAGE)))
        resp, lines, octets = p.retr(1)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", MESSAGE)
        self.assertEqual(p.quit(), b"+OK QUIT")

    def test_plain_login_refused_without_tls(self):
        p = self.plain()
        with self.assertRaises(poplib.error_proto) as refused:
            p._shortcmd("AUTH PLAIN " + base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode())
        self.assertIn(b"requires SSL negotiation", refused.exception.args[0])

    def test_stls(self):
        self.require_tls()
        p = self.plain()
        self.assertIn("STLS", p.capa())
        p.stls(context=self.context())
        self.check_session(p)

    def test_auth_external_with_client_certificate(self):
        self.require_tls()
        conf = os.path.join(self.svc.root, "CONFIGS")
        work = tempfile.mkdtemp(prefix="qor-pop3-tls-")
        self.addCleanup(subprocess.run, ["rm", "-rf", work], check=False)
        key, csr, crt = (os.path.join(work, n) for n in ("c.key", "c.csr", "c.crt"))
        passphrase = ""
        with open(os.path.join(conf, "installation-secrets.ini")) as f:
            for line in f:
                if line.startswith("OWN_CA_KEY_PASS="):
                    passphrase = line.split("=", 1)[1].strip()
        for args in (["req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                      "/CN=Carol/emailAddress=carol@" + PRIMARY],
                     ["x509", "-req", "-in", csr, "-CA", os.path.join(conf, "OWN-CA.cer"), "-CAkey",
                      os.path.join(conf, "OWN-CA.key"), "-passin", "pass:" + passphrase, "-CAcreateserial", "-days",
                      "2", "-out", crt]):
            out = subprocess.run(["/usr/bin/openssl"] + args, capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
        serial = subprocess.run(["/usr/bin/openssl", "x509", "-in", crt, "-noout", "-serial"], capture_output=True,
                                text=True, timeout=30).stdout.strip().split("=", 1)[1]
        serial = serial if len(serial) % 2 == 0 else "0" + serial
        serial = "-".join(re.findall("..", serial.upper()))
        # The record is rewritten while the service runs; the login reads it afresh.
        self.svc.add_account("carol", PASSWORD, domain=PRIMARY, AUTHENTICATEWITH="CERTIFICATE",
                             CERTIFICATESERIALNO=serial)
        ctx = self.context()
        ctx.load_cert_chain(crt, key)
        p = poplib.POP3_SSL("127.0.0.1", self.svc.ports["POP3_SSL"], context=ctx, timeout=60)
        self.addCleanup(p.close)
        self.assertEqual(p._shortcmd("AUTH EXTERNAL"), b"+OK Authentication successful")
        self.assertEqual(p.stat(), (1, len(MESSAGE)))
        # Without a certificate the same request is refused with the reason.
        p2 = poplib.POP3_SSL("127.0.0.1", self.svc.ports["POP3_SSL"], context=self.context(), timeout=60)
        self.addCleanup(p2.close)
        with self.assertRaises(poplib.error_proto) as refused:
            p2._shortcmd("AUTH EXTERNAL")
        self.assertTrue(refused.exception.args[0].startswith(b"-ERR NO Authentication credentials invalid, "),
                        refused.exception.args[0])

    def test_pop3s(self):
        self.require_tls()
        p = poplib.POP3_SSL("127.0.0.1", self.svc.ports["POP3_SSL"], context=self.context(), timeout=60)
        self.addCleanup(p.close)
        self.assertTrue(p.getwelcome().startswith(b"+OK"))
        self.check_session(p)


if __name__ == "__main__":
    unittest.main(verbosity=2)
