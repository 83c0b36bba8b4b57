#!/usr/bin/python3
"""Session TLS against the real binary over loopback: the implicit-TLS ports
(IMAPS, POP3S, SMTP on 465), STARTTLS (SMTP, IMAP) and STLS (POP3) with
`openssl s_client`, the served chain checked with `openssl verify` against
the certificate authority's files, the server name choosing a store
certificate made for another domain or falling back to the primary one,
client certificates on IMAP and POP3, the refusal of a second switch, clear
text sent behind STLS being dropped, and a silent client on an implicit-TLS
port being let go.

Every service runs on a temporary data root with free high ports (and 465
for the implicit SMTP port); every process started here is stopped here;
every wait is bounded.
"""
import os
import re
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from qor_e2e import Client, FixedPortLock, ServiceFixture, read_text, wait_for

OPENSSL = "/usr/bin/openssl"
PRIMARY = "mail.example.org"
OTHER = "other.example.net"


def run(args, stdin=b"", timeout=30):
    p = subprocess.run(args, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
    return p.returncode, p.stdout.decode("utf-8", "replace")


def secrets(conf):
    """The installation's secrets file as a dict."""
    out = {}
    for line in read_text(os.path.join(conf, "installation-secrets.ini")).splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


class TlsBase(unittest.TestCase):
    extra = {}

    @classmethod
    def setUpClass(cls):
        config = {"SMTP_PRIMARY_DOMAIN": PRIMARY, "SMTP_TLS_ENABLED": "YES", "LDAP_INTEGRATION_ENABLED": "NO"}
        config.update(cls.extra)
        cls.svc = ServiceFixture(config)
        cls.work = tempfile.mkdtemp(prefix="qor-tls-e2e-")
        cls.svc.ready_or_fail()
        cls.conf = os.path.join(cls.svc.root, "CONFIGS")
        cls.store = os.path.join(cls.conf, "CERTSTORE")
        cls.master_ca = os.path.join(cls.conf, "MASTER-CA.cer")
        # The loader makes the primary domain's certificate at start-up.
        assert wait_for(lambda: os.path.exists(os.path.join(cls.store, PRIMARY + ".crt")), 120)

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()
        subprocess.run(["rm", "-rf", cls.work], check=False)

    def path(self, name):
        return os.path.join(self.work, name)

    def s_client(self, port, *extra, stdin=b"", cafile=None):
        """openssl s_client to a port; (exit status, output)."""
        args = [OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", cafile or self.master_ca,
                "-verify_return_error", "-showcerts"] + list(extra)
        return run(args, stdin=stdin)

    def served_chain_verifies(self, output, cafile):
        """Writes the certificates the server sent and checks them with openssl verify."""
        blocks = re.findall(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", output, re.S)
        self.assertTrue(blocks, output)
        leaf, chain = self.path("leaf.pem"), self.path("chain.pem")
        with open(leaf, "w") as f:
            f.write(blocks[0] + "\n")
        with open(chain, "w") as f:
            f.write("\n".join(blocks[1:]) + "\n")
        args = [OPENSSL, "verify", "-CAfile", cafile]
        if len(blocks) > 1:
            args += ["-untrusted", chain]
        rc, out = run(args + [leaf])
        self.assertEqual(rc, 0, out)

    def tls_context(self, cert=None, key=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False  # these connections give no server name
        ctx.load_verify_locations(self.master_ca)
        if cert:
            ctx.load_cert_chain(cert, key)
        return ctx


class TlsPortsTest(TlsBase):
    extra = {}

    def make_store_certificate(self, name):
        """A certificate for `name` in the store, from a CA of the test's own."""
        ca_key, ca_crt = self.path("testca.key"), self.path("testca.pem")
        if not os.path.exists(ca_crt):
            rc, out = run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt,
                           "-days", "2", "-subj", "/CN=Test Store CA"])
            self.assertEqual(rc, 0, out)
        key, csr = os.path.join(self.store, name + ".key"), self.path(name + ".csr")
        rc, out = run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                       "-subj", "/CN=" + name])
        self.assertEqual(rc, 0, out)
        rc, out = run([OPENSSL, "x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial",
                       "-days", "2", "-out", os.path.join(self.store, name + ".crt")])
        self.assertEqual(rc, 0, out)
        return ca_crt

    def test_implicit_ports_serve_the_primary_certificate_and_the_held_greeting(self):
        for kind, greeting in (("IMAP_SSL", b"* OK QOR Mail Server "), ("POP3_SSL", b"+OK QOR Mail Server ")):
            with self.subTest(kind=kind):
                rc, out = self.s_client(self.svc.ports[kind])
                self.assertEqual(rc, 0, out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertRegex(out, r"subject=.*CN ?= ?%s" % re.escape(PRIMARY))
                self.assertRegex(out, r"New, TLSv1\.[23], Cipher is ")
                self.served_chain_verifies(out, self.master_ca)
                # The greeting comes once, through TLS, after the handshake.
                raw = socket.create_connection(("127.0.0.1", self.svc.ports[kind]), timeout=60)
                with self.tls_context().wrap_socket(raw) as tls:
                    data = b""
                    while b"\r\n" not in data:
                        chunk = tls.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    self.assertTrue(data.startswith(greeting), data)
                    self.assertIn(b"(SSL)", data)
                    tls.settimeout(0.5)
                    with self.assertRaises(socket.timeout):
                        tls.recv(4096)

    def test_starttls_and_stls_switch_with_openssl(self):
        for kind, proto in (("SMTP", "smtp"), ("SMTP_SSL", "smtp"), ("IMAP", "imap"), ("POP3", "pop3")):
            with self.subTest(kind=kind):
                rc, out = self.s_client(self.svc.ports[kind], "-starttls", proto)
                self.assertEqual(rc, 0, out)
                self.assertIn("Verify return code: 0 (ok)", out)
                self.assertRegex(out, r"subject=.*CN ?= ?%s" % re.escape(PRIMARY))
                self.served_chain_verifies(out, self.master_ca)

    def test_strict_client_checks_the_primary_name_without_the_common_name(self):
        ctx = ssl.create_default_context(cafile=self.master_ca)
        ctx.hostname_checks_common_name = False
        ctx.verify_flags |= ssl.VERIFY_X509_STRICT
        raw = socket.create_connection(("127.0.0.1", self.svc.ports["IMAP_SSL"]), timeout=60)
        with ctx.wrap_socket(raw, server_hostname=PRIMARY) as tls:
            self.assertEqual(tls.getpeercert()["subjectAltName"], (("DNS", PRIMARY),))
        raw = socket.create_connection(("127.0.0.1", self.svc.ports["IMAP_SSL"]), timeout=60)
        with self.assertRaises(ssl.SSLCertVerificationError):
            ctx.wrap_socket(raw, server_hostname="wrong.example.org").close()
        raw.close()

    def test_tls12_offers_only_forward_secret_aead_suites(self):
        port = self.svc.ports["POP3_SSL"]
        for cipher, accepted in (("ECDHE-RSA-AES128-GCM-SHA256", True), ("ECDHE-RSA-CHACHA20-POLY1305", True),
                                 ("DHE-RSA-AES256-GCM-SHA384", True), ("ECDHE-RSA-AES128-SHA", False),
                                 ("ECDHE-RSA-AES256-SHA384", False), ("AES128-GCM-SHA256", False),
                                 ("AES256-SHA", False)):
            with self.subTest(cipher=cipher):
                rc, out = self.s_client(port, "-tls1_2", "-cipher", cipher + ":@SECLEVEL=0")
                if accepted:
                    self.assertEqual(rc, 0, out)
                    self.assertIn("Cipher is " + cipher, out)
                else:
                    self.assertNotEqual(rc, 0, out)
                    self.assertNotIn("Cipher is " + cipher, out)
        # TLS 1.3 as before.
        rc, out = self.s_client(port, "-tls1_3")
        self.assertEqual(rc, 0, out)
        self.assertIn("TLSv1.3", out)

    def test_server_name_selects_a_store_certificate_or_falls_back(self):
        ca = self.make_store_certificate(OTHER)
        for kind, extra in (("IMAP_SSL", []), ("POP3_SSL", []), ("SMTP", ["-starttls", "smtp"]),
                            ("POP3", ["-starttls", "pop3"])):
            with self.subTest(kind=kind):
                rc, out = self.s_client(self.svc.ports[kind], "-servername", OTHER, *extra, cafile=ca)
                self.assertEqual(rc, 0, out)
                self.assertRegex(out, r"subject=.*CN ?= ?%s" % re.escape(OTHER))
                self.served_chain_verifies(out, ca)
                for name in ("unknown.example.net", PRIMARY.upper(), "..%2fCONFIGS"):
                    rc, out = self.s_client(self.svc.ports[kind], "-servername", name, *extra)
                    self.assertEqual(rc, 0, out)
                    self.assertRegex(out, r"subject=.*CN ?= ?%s" % re.escape(PRIMARY))

    def client_certificate(self, own_ca):
        """A client certificate signed by OWN-CA (own_ca True) or by nobody."""
        key, csr, crt = self.path("client.key"), self.path("client.csr"), self.path("client%d.crt" % own_ca)
        if not os.path.exists(key):
            rc, out = run([OPENSSL, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                           "-subj", "/CN=Some User/emailAddress=user@" + PRIMARY])
            self.assertEqual(rc, 0, out)
        if own_ca:
            passphrase = secrets(self.conf)["OWN_CA_KEY_PASS"]
            rc, out = run([OPENSSL, "x509", "-req", "-in", csr, "-CA", os.path.join(self.conf, "OWN-CA.cer"),
                           "-CAkey", os.path.join(self.conf, "OWN-CA.key"), "-passin", "pass:" + passphrase,
                           "-CAcreateserial", "-days", "2", "-out", crt])
        else:
            rc, out = run([OPENSSL, "x509", "-req", "-in", csr, "-signkey", key, "-days", "2", "-out", crt])
        self.assertEqual(rc, 0, out)
        return crt, key

    def first_line(self, tls):
        data = b""
        while b"\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def test_client_certificates_on_imap_and_pop3(self):
        good = self.client_certificate(True)
        bad = self.client_certificate(False)
        rc, out = run([OPENSSL, "verify", "-CAfile", os.path.join(self.conf, "OWN-CA-CHAIN.crt"), good[0]])
        self.assertEqual(rc, 0, out)
        for kind in ("IMAP_SSL", "POP3_SSL"):
            with self.subTest(kind=kind):
                # None, and one of the client-certificate CA: greeted.
                for cert in (None, good):
                    raw = socket.create_connection(("127.0.0.1", self.svc.ports[kind]), timeout=60)
                    ctx = self.tls_context(*(cert or (None, None)))
                    with ctx.wrap_socket(raw) as tls:
                        self.assertTrue(self.first_line(tls).startswith((b"* OK", b"+OK")))
                # One the server cannot verify: the handshake fails.
                raw = socket.create_connection(("127.0.0.1", self.svc.ports[kind]), timeout=60)
                ctx = self.tls_context(*bad)
                with self.assertRaises((ssl.SSLError, ConnectionError)):
                    with ctx.wrap_socket(raw) as tls:
                        line = self.first_line(tls)
                        if not line:
                            raise ConnectionError("closed")
        # SMTP asks for no certificate.
        raw = socket.create_connection(("127.0.0.1", self.svc.ports["SMTP"]), timeout=60)
        raw.recv(4096)
        raw.sendall(b"STARTTLS\r\n")
        self.assertEqual(raw.recv(4096), b"220 Ready to start TLS\r\n")
        with self.tls_context(*bad).wrap_socket(raw) as tls:
            tls.sendall(b"NOOP\r\n")
            self.assertEqual(self.first_line(tls), b"250 Ok\r\n")

    def switch(self, kind, command, answer):
        c = Client(self.svc.ports[kind])
        self.addCleanup(c.close)
        c.line()
        c.send(command)
        self.assertEqual(c.line(), answer)
        tls = self.tls_context().wrap_socket(c.sock)
        self.addCleanup(tls.close)
        return tls

    def reply_until(self, conn, last):
        """Reply bytes up to and including a line matching `last`."""
        data = b""
        while not re.search(last, data):
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def test_second_switch_is_refused_and_clear_text_behind_the_command_is_dropped(self):
        # Each protocol refuses in its own grammar and, once encrypted, no
        # longer offers the switch: on STARTTLS/STLS connections and on the
        # implicit-TLS ports alike.
        capa = {"POP3": (b"CAPA\r\n", rb"\r\n\.\r\n$", b"\r\nSTLS\r\n"),
                "IMAP": (b"c1 CAPABILITY\r\n", rb"c1 OK [^\r\n]*\r\n$", b" STARTTLS"),
                "SMTP": (b"EHLO client.test\r\n", rb"(^|\r\n)250 [^\r\n]*\r\n$", b"STARTTLS")}
        cases = (
            ("POP3", b"STLS\r\n", b"+OK Begin TLS negotiation now\r\n", b"STLS\r\n",
             b"-ERR Command not permitted when TLS active\r\n"),
            ("IMAP", b"a1 STARTTLS\r\n", b"a1 OK Begin TLS negotiation now\r\n", b"a2 STARTTLS\r\n",
             b"a2 BAD Command not permitted when TLS active\r\n"),
            ("SMTP", b"STARTTLS\r\n", b"220 Ready to start TLS\r\n", b"STARTTLS\r\n",
             b"454 Command not permitted when TLS active\r\n"),
        )
        for kind, command, answer, again, refusal in cases:
            with self.subTest(kind=kind):
                ask, end, offer = capa[kind]
                plain = Client(self.svc.ports[kind])
                self.addCleanup(plain.close)
                plain.line()
                plain.send(ask)
                self.assertIn(offer, self.reply_until(plain.sock, end))
                tls = self.switch(kind, command, answer)
                tls.sendall(again)
                self.assertEqual(self.first_line(tls), refusal)
                tls.sendall(ask)
                self.assertNotIn(offer, self.reply_until(tls, end))
        for kind, base in (("POP3_SSL", "POP3"), ("IMAP_SSL", "IMAP")):
            with self.subTest(kind=kind):
                raw = socket.create_connection(("127.0.0.1", self.svc.ports[kind]), timeout=60)
                with self.tls_context().wrap_socket(raw) as tls:
                    self.first_line(tls)
                    ask, end, offer = capa[base]
                    tls.sendall(ask)
                    self.assertNotIn(offer, self.reply_until(tls, end))
                    again, refusal = [(c[3], c[4]) for c in cases if c[0] == base][0]
                    tls.sendall(again)
                    self.assertEqual(self.first_line(tls), refusal)
        # A command sent in clear right behind STLS never runs.
        c = Client(self.svc.ports["POP3"])
        self.addCleanup(c.close)
        c.line()
        c.send(b"STLS\r\nNOOP\r\n")
        self.assertEqual(c.line(), b"+OK Begin TLS negotiation now\r\n")
        tls = self.tls_context().wrap_socket(c.sock)
        self.addCleanup(tls.close)
        tls.sendall(b"NOOP\r\n")
        line = self.first_line(tls)
        self.assertTrue(line.startswith(b"-ERR"), line)
        tls.settimeout(0.7)
        with self.assertRaises(socket.timeout):
            extra = tls.recv(4096)
            self.fail("a second reply came: %r" % extra)

    def test_switch_command_whose_lf_comes_in_a_read_of_its_own(self):
        # The LF of the switch command's line end is the command's, never
        # the first byte of the handshake, whatever read it arrives in.
        cases = (
            ("IMAP", b"a1 STARTTLS\r", b"a1 OK Begin TLS negotiation now\r\n", b"a2 NOOP\r\n", b"a2 OK"),
            ("SMTP", b"STARTTLS\r", b"220 Ready to start TLS\r\n", b"NOOP\r\n", b"250 "),
            ("POP3", b"STLS\r", b"+OK Begin TLS negotiation now\r\n", b"NOOP\r\n", b"-ERR"),
        )
        for kind, command, answer, follow, start in cases:
            with self.subTest(kind=kind):
                c = Client(self.svc.ports[kind])
                self.addCleanup(c.close)
                c.line()
                c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                c.send(command)
                time.sleep(0.2)
                c.send(b"\n")
                self.assertEqual(c.line(), answer)
                tls = self.tls_context().wrap_socket(c.sock)
                self.addCleanup(tls.close)
                tls.sendall(follow)
                self.assertTrue(self.first_line(tls).startswith(start))

    def test_a_record_larger_than_one_read_is_served_whole(self):
        # 2,000 pipelined commands (12,000 bytes) go out as one TLS record;
        # the server reads 8,192 bytes at a time and must not wait for the
        # socket to signal the rest, which is already inside TLS.
        tls = self.switch("SMTP", b"STARTTLS\r\n", b"220 Ready to start TLS\r\n")
        tls.sendall(b"NOOP\r\n" * 2000)
        data = b""
        tls.settimeout(20)
        while data.count(b"\r\n") < 2000:
            chunk = tls.recv(65536)
            if not chunk:
                break
            data += chunk
        self.assertEqual(data, b"250 Ok\r\n" * 2000)

    def test_z_missing_key_makes_starttls_temporarily_unavailable(self):
        # Runs last in this class: the primary key goes away.
        os.rename(os.path.join(self.store, PRIMARY + ".key"), self.path("primary.key"))
        c = Client(self.svc.ports["SMTP"])
        self.addCleanup(c.close)
        c.line()
        c.send(b"STARTTLS\r\n")
        self.assertEqual(c.line(), b"454 TLS is currently unavailable due to some temporary reason\r\n")
        c.send(b"NOOP\r\n")
        self.assertEqual(c.line(), b"250 Ok\r\n")
        # An implicit-TLS client is let go at once, not when the reaper
        # (every 12.8 s) comes by.
        c2 = Client(self.svc.ports["IMAP_SSL"])
        self.addCleanup(c2.close)
        self.assertTrue(c2.closed_within(60))


class WorkerOutputOverTlsTest(unittest.TestCase):
    """A command run on a session worker (POP3 RETR) sends a large message
    through TLS: its output waits in the session's queue and the loop writes
    it, so the connection is never used by two threads at once."""

    def test_large_retr_over_pop3s_and_stls(self):
        import poplib
        svc = ServiceFixture({"SMTP_PRIMARY_DOMAIN": PRIMARY, "LDAP_INTEGRATION_ENABLED": "NO"}, start=False)
        self.addCleanup(svc.close)
        folder = svc.add_account("alice", "secret")
        inbox = os.path.join(folder, "POP3", "INBOX")
        os.makedirs(inbox, exist_ok=True)
        body = b"".join(b"line %06d of a long message body\r\n" % i for i in range(60000))  # ~2 MiB
        message = b"From: a@example.org\r\nTo: alice@example.org\r\nSubject: big\r\n\r\n" + body
        with open(os.path.join(inbox, "202612141200000000-1-afdstRxv.eml"), "wb") as f:
            f.write(message)
        self.assertTrue(svc.ready(), svc.stderr())
        context = ssl.create_default_context(cafile=os.path.join(svc.root, "CONFIGS", "MASTER-CA.cer"))
        context.check_hostname = False
        for how in ("POP3S", "STLS"):
            with self.subTest(how=how):
                if how == "POP3S":
                    pop = poplib.POP3_SSL("127.0.0.1", svc.ports["POP3_SSL"], timeout=60, context=context)
                else:
                    pop = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
                    pop.stls(context)
                try:
                    self.assertEqual(pop.user("alice"), b"+OK User name OK, need password.")
                    self.assertEqual(pop.pass_("secret"), b"+OK User logged in.")
                    resp, lines, octets = pop.retr(1)
                    self.assertTrue(resp.startswith(b"+OK"), resp)
                    self.assertEqual(b"\r\n".join(lines) + b"\r\n", message)
                    pop.quit()
                finally:
                    pop.close()


class ImplicitSmtpTest(TlsBase):
    """The second SMTP port on 465 speaks TLS from the start."""
    extra = {"SMTP_SSLPORT": "465"}

    @classmethod
    def setUpClass(cls):
        # One service on 465 at a time among the test runs on this machine.
        cls.port_lock = FixedPortLock(465)
        if not cls.port_lock.acquire():
            raise unittest.SkipTest("port 465 stayed in use by another test run")
        try:
            super().setUpClass()
        except BaseException:
            cls.port_lock.release()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.port_lock.release()

    def test_port_465_greets_after_the_handshake(self):
        # Another program may hold the port; the service then says so.
        if "cannot listen on port 465" in self.svc.stderr():
            self.skipTest("port 465 is held by another program: " + self.svc.stderr())
        rc, out = self.s_client(465)
        self.assertEqual(rc, 0, out + self.svc.stderr())
        self.assertIn("Verify return code: 0 (ok)", out)
        self.served_chain_verifies(out, self.master_ca)
        raw = socket.create_connection(("127.0.0.1", 465), timeout=60)
        with self.tls_context().wrap_socket(raw) as tls:
            data = b""
            while b"\r\n" not in data:
                chunk = tls.recv(4096)
                if not chunk:
                    break
                data += chunk
            self.assertRegex(data, rb"^220 QOR Mail Server \S+ at \S+ ESMTP ready\r\n$")
            tls.sendall(b"STARTTLS\r\n")
            self.assertEqual(tls.recv(4096), b"454 Command not permitted when TLS active\r\n")

    def test_silent_client_is_stopped_after_the_handshake_time(self):
        c = Client(self.svc.ports["POP3_SSL"], timeout=60)
        self.addCleanup(c.close)
        # About 25 s of waiting handshake, then the reaper's next pass.
        self.assertFalse(c.closed_within(15))
        self.assertTrue(c.closed_within(60))


if __name__ == "__main__":
    unittest.main()
