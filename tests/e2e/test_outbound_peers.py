#!/usr/bin/python3
"""Outbound delivery end to end against Debian's Postfix as the remote peer
(tests/e2e/qor_postfix.py) on loopback addresses at port 25, found through
the loopback DNS responder (QOR_DNS_SERVERS):

- a retry after a 451 keeps EHLO and STARTTLS (Postfix's session summaries
  and the Received line it writes say so);
- a recipient domain whose name server answers REFUSED, or never answers,
  climbs the whole retry ladder and is given up only after the last retry,
  with a notice that names the reason; a domain that does not exist fails
  for good on the first retry rung, its notice naming the reason too;
- with certificate verification on, an MX host whose certificate does not
  verify is passed over and the next MX host (plain) takes the message;
- the relay host: "ALWAYS" sends every message through it, "YES" only from
  the second retry rung (a permanent refusal re-routes there with a notice);
- a failure notice fails for good once its second MX host has failed;
- copies stored for local recipients and notices stored locally begin with
  Return-Path; the copy sent out does not carry ours.

Skipped (with the reason) where Postfix cannot run. The queue's waits are
shortened with the test-only QOR_TEST_QUEUE_WAIT_MS. Every process started
here is stopped here; every wait is bounded.
"""
import glob
import os
import re
import smtplib
import subprocess
import tempfile
import unittest

from qor_dns import DnsResponder
from qor_e2e import ServiceFixture, read_text, wait_for
from qor_postfix import PeerUnavailable, PostfixPeer
from qor_smtp_sink import PORT25

DOMAIN = "example.test"
WAIT = 120
TLS_HOST, PLAIN_HOST, DEAD_HOST = "127.0.0.7", "127.0.0.8", "127.0.0.9"  # nothing listens on DEAD_HOST

ZONE = {
    "tls.test": [("MX", 10, "mx.tls.test")],
    "mx.tls.test": [("A", TLS_HOST)],
    # MX 10 offers TLS with a certificate that does not verify; MX 20 is plain.
    "twohosts.test": [("MX", 20, "mx20.twohosts.test"), ("MX", 10, "mx10.twohosts.test")],
    "mx10.twohosts.test": [("A", TLS_HOST)],
    "mx20.twohosts.test": [("A", PLAIN_HOST)],
    "dead.test": [("MX", 10, "mx.dead.test")],
    "mx.dead.test": [("A", DEAD_HOST)],
    "relay.peer.test": [("A", PLAIN_HOST)],
    "twodead.test": [("MX", 10, "mx1.twodead.test"), ("MX", 20, "mx2.twodead.test")],
    "mx1.twodead.test": [("A", DEAD_HOST)],
    "mx2.twodead.test": [("A", "127.0.0.10")],
    "refused.test": [("MX", 10, "mx.tls.test")],
    "silent.test": [("MX", 10, "mx.tls.test")],
}
PEER_DOMAINS = ["tls.test", "twohosts.test", "dead.test"]

_peer = None
_tmp = None


def setUpModule():
    global _peer, _tmp
    _tmp = tempfile.mkdtemp(prefix="qor-outbound-peers-")
    cert, key = os.path.join(_tmp, "cert.pem"), os.path.join(_tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=someone-else.test"], check=True, capture_output=True, timeout=120)
    os.chmod(_tmp, 0o755)
    os.chmod(key, 0o644)
    PORT25.acquire()
    _peer = PostfixPeer([(TLS_HOST, {"smtpd_tls_security_level": "may"}),
                         (PLAIN_HOST, {"smtpd_recipient_restrictions": "permit_mynetworks,reject"})],
                        PEER_DOMAINS, cert=cert, key=key)
    try:
        _peer.start()
    except PeerUnavailable as e:
        _peer = None
        PORT25.release()
        raise unittest.SkipTest(str(e))


def tearDownModule():
    if _peer:
        _peer.stop()
        PORT25.release()
    subprocess.run(["rm", "-rf", _tmp], check=False)


def message(subject, body=b"body\r\n"):
    return (("From: Sender <sender@%s>\r\nTo: <someone@tls.test>\r\nSubject: %s\r\n"
             "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\n\r\n"
             % (DOMAIN, subject, subject.replace(" ", "-"))).encode() + body)


class Service:
    """A service on its own data root with the account sender@example.test."""

    def __init__(self, dns, wait_ms, **config):
        values = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO", "SMTP_EHLO_NAME": "mail.example.test"}
        values.update(config)
        self.svc = ServiceFixture(values, start=False, dns_servers=dns.server_spec)
        self.svc.env["QOR_TEST_QUEUE_WAIT_MS"] = str(wait_ms)
        try:
            self.sender = self.svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
            self.local = self.svc.add_account("lou", "lou-pw", domain=DOMAIN, DOMAIN=DOMAIN)
            if not self.svc.ready():
                raise RuntimeError("service did not start: " + self.svc.stderr())
        except Exception:
            self.close()
            raise

    def close(self):
        self.svc.stop()
        self.svc.close()

    def send(self, rcpt, msg, login=True, mail_from="sender@%s" % DOMAIN):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=30) as s:
            s.ehlo("client.test")
            if login:
                s.login("sender@%s" % DOMAIN, "sender-pw")
            s.sendmail(mail_from, [rcpt], msg)

    def notices(self, rcpt):
        texts = [read_text(f) for f in glob.glob(os.path.join(self.sender, "FOLDERS", "INBOX", "*.eml"))]
        return [t for t in texts if "Delivery to %s fails" % rcpt in t]

    def journal_lines(self, rcpt):
        """The delivery outcomes journalled for `rcpt` (not its reception)."""
        return [line for line in self.svc.journal("SMTP").splitlines()
                if '"TO=%s"' % rcpt in line and '"RESULT=queued"' not in line]

    def outcome(self, rcpt):
        """The last delivery outcome of `rcpt`, waited for."""
        wait_for(lambda: self.journal_lines(rcpt), WAIT)
        lines = self.journal_lines(rcpt)
        return lines[-1] if lines else ""

    @staticmethod
    def reason(notice):
        """The reason line of a failure notice (text read with universal newlines)."""
        return notice.split("with the following reason:\n", 1)[1].split("\n", 1)[0]


class Ladder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = DnsResponder(ZONE).start()
        cls.dns.refused_names.update({"refused.test"})
        cls.dns.silent_names.update({"silent.test"})
        try:
            # Each rung of the ladder waits this long before its attempt.
            cls.s = Service(cls.dns, 3000)
        except Exception:
            cls.dns.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()
        cls.dns.stop()

    def test_retry_after_451_keeps_starttls(self):
        earlier = len(_peer.sessions())
        _peer.set_refusals({"later@tls.test": "451 4.7.1 try again later"})
        try:
            self.s.send("later@tls.test", message("retried in tls"))
            # The first attempt and the retry from slot 91 both meet the 451.
            refused = lambda: [x for x in _peer.sessions()[earlier:] if "rcpt=0/1" in x]
            self.assertTrue(wait_for(lambda: len(refused()) >= 2, WAIT), _peer.log()[-3000:])
        finally:
            _peer.set_refusals({})
        self.assertTrue(wait_for(lambda: _peer.find(b"Subject: retried in tls"), WAIT), self.s.svc.journal("SMTP"))
        for summary in _peer.sessions()[earlier:]:
            self.assertIn("ehlo=2 starttls=1", summary)
            self.assertNotIn("helo=", summary)
        stored = _peer.find(b"Subject: retried in tls")[0]
        self.assertRegex(stored, rb"by mx-127-0-0-7\.peer\.test \(Postfix\) with ESMTPS ")
        self.assertEqual(stored.count(b"Return-Path:"), 1)  # Postfix's own, none of ours
        line = self.s.outcome("later@tls.test")
        self.assertIn("RESULT=success", line)
        self.assertIn("using EHLO mail.example.test", line)
        self.assertIn("STARTTLS secured connection established", line)

    def test_temporary_dns_failures_climb_the_whole_ladder(self):
        for rcpt in ("x@refused.test", "y@silent.test"):
            with self.subTest(rcpt=rcpt):
                self.s.send(rcpt, message("dns for now " + rcpt))
                self.assertTrue(wait_for(lambda: self.s.notices(rcpt), WAIT * 3), self.s.svc.journal("SMTP"))
                self.s.outcome(rcpt)
                lines = self.s.journal_lines(rcpt)
                self.assertEqual(len(lines), 1, lines)  # one outcome: nothing bounced before the last retry
                self.assertIn('"INFO=temp error but retried for many times"', lines[0])
                self.assertRegex(lines[0], r'"EML_PATH=[^"]*/OUTBOX/95/')
                self.assertEqual(self.s.reason(self.s.notices(rcpt)[0]),
                                 "Unable to resolve domain name, network connection or DNS server maybe unavailable")

    def test_domain_that_does_not_exist_fails_on_the_first_retry_with_a_reason(self):
        self.s.send("kim@nowhere.test", message("no such domain"))
        self.assertTrue(wait_for(lambda: self.s.notices("kim@nowhere.test"), WAIT), self.s.svc.journal("SMTP"))
        notice = self.s.notices("kim@nowhere.test")[0]
        self.assertEqual(self.s.reason(notice), "Unable to resolve domain name, please check the spelling")
        self.assertRegex(self.s.outcome("kim@nowhere.test"),
                         r'"INFO=permanent error" [^\n]*"EML_PATH=[^"]*/OUTBOX/91/')
        # Stored locally: the notice begins with its sender as Return-Path.
        self.assertRegex(notice, r"^Return-Path: <postmaster@[^>]+>\n")

    def test_failure_notice_fails_for_good_after_its_second_host(self):
        # A notice queued with retries left, for a domain whose two MX hosts
        # refuse the connection: ended after the second host, not retried.
        folder = os.path.join(self.s.svc.host_folder(), "OUTBOX", "01")
        path = os.path.join(folder, "202612140000000000-000042.eml")
        cmd = ("RTRY=5\r\nMAIL=postmaster@example.test\r\nMALT=\r\nRCPT=back@twodead.test\r\nRALT=\r\n"
               "ACCT=postmaster\r\nDOMN=default\r\nIADR=127.0.0.1\r\nSIZE=40\r\nSPAM=0\r\nVIRU=0\r\nNOTI=0\r\n"
               "CCTO=0\r\nSUBJ=Notification of delivery status\r\nEMSG=\r\nARCH=1\r\nBIND=\r\nEHLO=\r\nNOBF=\r\n"
               "NOAF=\r\n")
        with open(path + ".cmd", "w", newline="") as f:
            f.write(cmd)
        with open(path, "wb") as f:
            f.write(message("Notification of delivery status"))
        line = self.s.outcome("back@twodead.test")
        self.assertIn('"INFO=permanent error"', line)
        self.assertIn("trying to connect to MX host: mx2.twodead.test", line)
        # The entry goes once its outcome is written, and with no further
        # attempt (it was not moved up the ladder).
        left = lambda: [c for c in glob.glob(os.path.join(self.s.svc.host_folder(), "OUTBOX", "*", "*.cmd"))
                        if "RCPT=back@twodead.test" in read_text(c)]
        self.assertTrue(wait_for(lambda: not left(), WAIT), left())
        self.assertEqual(len(self.s.journal_lines("back@twodead.test")), 1)

    def test_local_copies_begin_with_return_path(self):
        self.s.send("lou@%s" % DOMAIN, message("for lou"), login=False, mail_from="far@outside.test")
        for folder in ("POP3/INBOX", "FOLDERS/INBOX"):
            found = lambda: glob.glob(os.path.join(self.s.local, folder, "*.eml"))
            self.assertTrue(wait_for(found, WAIT), folder)
            with open(found()[0], "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"Return-Path: <far@outside.test>\r\nReceived: "), data[:200])
            self.assertEqual(data.count(b"Return-Path:"), 1)


class VerifiedCertificates(unittest.TestCase):
    def test_a_host_failing_verification_passes_to_the_next_mx(self):
        with DnsResponder(ZONE) as dns:
            s = Service(dns, 2000, SMTP_MTA_TLS_DELIVERY_VERIFY_CN="YES")
            try:
                s.send("ann@twohosts.test", message("verified next host"))
                self.assertTrue(wait_for(lambda: _peer.find(b"Subject: verified next host"), WAIT),
                                s.svc.journal("SMTP"))
                stored = _peer.find(b"Subject: verified next host")[0]
                self.assertIn(b"by mx-127-0-0-8.peer.test (Postfix) with ESMTP ", stored)
                line = s.outcome("ann@twohosts.test")
                self.assertIn("RESULT=success", line)
                self.assertIn("CN of recipient mail server certificate (someone-else.test) does not match", line)
                self.assertIn("trying to connect to MX host: mx20.twohosts.test", line)
                self.assertEqual(s.notices("ann@twohosts.test"), [])
            finally:
                s.close()


class Relay(unittest.TestCase):
    def test_relay_always_and_from_the_second_retry_rung(self):
        relay = {"SMTP_EXTRELAY_HOST": "relay.peer.test", "SMTP_EXTRELAY_PORT": "25"}
        with DnsResponder(ZONE) as dns:
            # ALWAYS: the first attempt goes through the relay (the MX is dead).
            s = Service(dns, 2000, SMTP_EXTRELAY_ENABLED="ALWAYS", **relay)
            try:
                s.send("bo@dead.test", message("relayed always"))
                self.assertTrue(wait_for(lambda: _peer.find(b"Subject: relayed always"), WAIT), s.svc.journal("SMTP"))
                line = s.outcome("bo@dead.test")
                self.assertIn("using external SMTP relay for mail delivery", line)
                self.assertRegex(line, r'"EML_PATH=[^"]*/OUTBOX/(0[1-9]|[1-8][0-9]|90)/')
            finally:
                s.close()
            # YES: a permanent refusal by the MX re-routes to slot 92 with a
            # notice, and slot 92 sends through the relay.
            _peer.set_refusals({"cy@tls.test": "550 5.1.1 not here"})
            s = Service(dns, 2000, SMTP_EXTRELAY_ENABLED="YES", **relay)
            try:
                s.send("cy@tls.test", message("relayed from 92"))
                self.assertTrue(wait_for(lambda: _peer.find(b"Subject: relayed from 92"), WAIT), s.svc.journal("SMTP"))
                line = s.outcome("cy@tls.test")
                self.assertIn("using external SMTP relay for mail delivery", line)
                self.assertRegex(line, r'"EML_PATH=[^"]*/OUTBOX/92/')
                notice = s.notices("cy@tls.test")[0]
                self.assertIn("550 5.1.1", s.reason(notice))
                self.assertIn("The external SMTP server will automatically re-schedule another delivery attempt",
                              notice)
            finally:
                _peer.set_refusals({})
                s.close()


if __name__ == "__main__":
    unittest.main()
