#!/usr/bin/python3
"""Outbound delivery end to end: mail queued by SMTP reception is picked up
by the queue workers and delivered by the SMTP client to aiosmtpd peers on
loopback addresses at port 25, found through a DNS responder on a loopback
port (QOR_DNS_SERVERS).

Covered: byte-exact delivery with "MAIL FROM:<sender>" and dot-stuffing
across 4,096-byte chunk edges; MX fall-through from a host that refuses to
the next; STARTTLS to a peer that offers it; a 451 that moves the entry up
the retry ladder with its EMSG; a 550 to MAIL FROM that ends the attempt and
sends the sender a failure notice; the last retry failing with its notice;
HELO after a refused EHLO; the relay road with AUTH (password never shown);
the hourly limit holding an entry; a domain that does not exist; mail whose
next hop is this server's own listener. (test_outbound_guards.py: the real
waits of a retry slot with DEBUG_PIPE=RESEND, certificate verification.)

The queue's waits are shortened with the test-only QOR_TEST_QUEUE_WAIT_MS.
Port 25 is shared with other suites on this machine: the whole class holds
the port-25 lock. Every process started here is stopped here; every wait is
bounded.
"""
import base64
import glob
import os
import re
import smtplib
import subprocess
import tempfile
import unittest

from qor_dns import DnsResponder
from qor_e2e import ServiceFixture, read_text, wait_for, free_ports
from qor_smtp_sink import PORT25, SmtpSink

DOMAIN = "example.test"
WAIT = 60

ZONE = {
    "remote.test": [("MX", 10, "mx.remote.test")],
    "mx.remote.test": [("A", "127.0.0.2")],
    # The preferred host refuses (nothing listens on 127.0.0.4:25).
    "fallthru.test": [("MX", 20, "mx2.fallthru.test"), ("MX", 10, "mx1.fallthru.test")],
    "mx1.fallthru.test": [("A", "127.0.0.4")],
    "mx2.fallthru.test": [("A", "127.0.0.2")],
    "b.test": [("MX", 10, "mx.b.test")],
    "mx.b.test": [("A", "127.0.0.3")],
    "tls.test": [("MX", 10, "mx.tls.test")],
    "mx.tls.test": [("A", "127.0.0.5")],
    "limited.test": [("MX", 10, "mx.remote.test")],
    "relay.test": [("A", "127.0.0.6")],
}


def message(subject, body):
    return (("From: Sender <sender@%s>\r\nTo: <someone@remote.test>\r\nSubject: %s\r\n"
             "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\n\r\n"
             % (DOMAIN, subject, subject.replace(" ", "-"))).encode() + body)


def make_certificate(folder, name):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=%s" % name], check=True, capture_output=True, timeout=120)
    return cert, key


class Outbound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qor-outbound-")
        cls.cert, cls.key = make_certificate(cls.tmp, "mx.tls.test")
        PORT25.acquire()
        cls.stack = []
        try:
            cls.dns = DnsResponder(ZONE).start()
            cls.stack.append(cls.dns)
            cls.sink = SmtpSink("127.0.0.2").start()
            cls.stack.append(cls.sink)
            cls.other = SmtpSink("127.0.0.3").start()
            cls.stack.append(cls.other)
            cls.tls_sink = SmtpSink("127.0.0.5", tls_cert=cls.cert, tls_key=cls.key).start()
            cls.stack.append(cls.tls_sink)
            cls.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                      "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                      "SMTP_EHLO_NAME": "mail.example.test"},
                                     start=False, dns_servers=cls.dns.server_spec)
            cls.svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
            cls.sender = cls.svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
            with open(os.path.join(cls.svc.root, "CONFIGS", "limitsmtp.ini"), "w", newline="") as f:
                f.write("# THIS FILE IS STORED IN UTF8 NO BOM\r\nlimited.test=1\r\n")
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "svc", None):
            cls.svc.stop()
            cls.svc.close()
            cls.svc = None
        for part in reversed(cls.stack):
            part.stop()
        cls.stack = []
        PORT25.release()
        subprocess.run(["rm", "-rf", cls.tmp], check=False)

    def send(self, rcpt, msg):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=30) as s:
            s.ehlo("client.test")
            s.login("sender@%s" % DOMAIN, "sender-pw")
            s.sendmail("sender@%s" % DOMAIN, [rcpt], msg)

    def received(self, sink, subject):
        with sink.lock:
            return [m for m in sink.messages if ("Subject: %s\r\n" % subject).encode() in m.data]

    def entries(self, rcpt):
        """(slot, control text) of the queue entries for `rcpt`."""
        out = []
        for cmd in glob.glob(os.path.join(self.svc.host_folder(), "OUTBOX", "*", "*.eml.cmd")):
            text = read_text(cmd)
            if ("\nRCPT=%s\n" % rcpt) in text and os.path.exists(cmd[:-4]):
                out.append((os.path.basename(os.path.dirname(cmd)), text))
        return out

    def notices(self):
        return [read_text(f) for f in glob.glob(os.path.join(self.sender, "FOLDERS", "INBOX", "*.eml"))]

    def test_delivered_byte_exact_with_dot_stuffing_across_chunks(self):
        # Lines beginning with "." fall on and next to the 4,096-byte chunk edges.
        body = b""
        for n in range(5000):
            body += (b".dot line %d\r\n" % n) if n % 7 == 0 else (b"line %04d of the body\r\n" % n)
        body += b".\r\n..\r\nend\r\n"
        msg = message("exact copy", body)
        self.send("carol@remote.test", msg)
        self.assertTrue(wait_for(lambda: self.received(self.sink, "exact copy"), WAIT), self.svc.stderr())
        got = self.received(self.sink, "exact copy")[0]
        # Our Received line comes first; the rest is the message as sent.
        first, rest = got.data.split(b"\r\n", 1)
        self.assertTrue(first.startswith(b"Received: "), first)
        self.assertEqual(rest, msg)
        self.assertEqual(got.mail_from, "sender@example.test")
        self.assertIn("MAIL FROM:<sender@example.test>", self.sink.commands("MAIL"))
        self.assertIn("RCPT TO:<carol@remote.test>", self.sink.commands("RCPT"))
        self.assertIn("EHLO mail.example.test", self.sink.commands("EHLO"))
        self.assertTrue(wait_for(lambda: self.entries("carol@remote.test") == [], WAIT))
        self.assertTrue(wait_for(lambda: re.search(r'"TO=carol@remote\.test" "MAIL_SIZE=\d+" "RESULT=success" '
                                                   r'"INFO=mail is sent"', self.svc.journal("SMTP")), WAIT),
                        self.svc.journal("SMTP"))

    def test_mx_fall_through_to_the_next_host(self):
        self.send("dave@fallthru.test", message("fall through", b"second host\r\n"))
        self.assertTrue(wait_for(lambda: self.received(self.sink, "fall through"), WAIT), self.svc.stderr())
        self.assertTrue(wait_for(lambda: "trying to connect to MX host: mx1.fallthru.test, failed"
                                 in self.svc.journal("SMTP"), WAIT), self.svc.journal("SMTP"))

    def test_starttls_when_the_peer_offers_it(self):
        self.send("erin@tls.test", message("over tls", b"secret body\r\n"))
        self.assertTrue(wait_for(lambda: self.received(self.tls_sink, "over tls"), WAIT), self.svc.stderr())
        self.assertTrue(self.received(self.tls_sink, "over tls")[0].tls)
        self.assertEqual(len(self.tls_sink.commands("STARTTLS")), 1)
        self.assertTrue(wait_for(lambda: "STARTTLS secured connection established" in self.svc.journal("SMTP"),
                                 WAIT), self.svc.journal("SMTP"))

    def test_temporary_failure_climbs_the_ladder(self):
        self.other.replies["RCPT"] = "451 4.3.0 Try again later"
        try:
            self.send("frank@b.test", message("ladder", b"retry me\r\n"))

            def moved():
                return [(slot, text) for slot, text in self.entries("frank@b.test") if slot == "91"]
            self.assertTrue(wait_for(moved, WAIT), self.entries("frank@b.test"))
            slot, text = moved()[0]
            self.assertTrue(text.startswith("RTRY=5\n"), text)
            self.assertRegex(text, r"\nEMSG=[^\n]*but some error has occurred during delivery session, error "
                                   r"message is: 451 4\.3\.0 Try again later")
            self.assertRegex(text, r"\nEMSG=[^\n]*trying to connect to MX host: mx\.b\.test")
        finally:
            self.other.replies.pop("RCPT", None)
        # Accepted on a later rung.
        self.assertTrue(wait_for(lambda: self.received(self.other, "ladder"), WAIT))
        self.assertTrue(wait_for(lambda: self.entries("frank@b.test") == [], WAIT))

    def test_permanent_failure_sends_a_notice_and_no_rcpt(self):
        self.other.replies["MAIL"] = "550 5.7.1 Sender refused"
        try:
            before = len(self.other.commands("RCPT"))
            self.send("gina@b.test", message("refused sender", b"no way\r\n"))
            found = lambda: [n for n in self.notices() if "gina@b.test" in n]
            self.assertTrue(wait_for(found, WAIT), self.svc.journal("SMTP"))
        finally:
            self.other.replies.pop("MAIL", None)
        notice = found()[0]
        self.assertIn("Delivery to gina@b.test fails permanently with the following reason:", notice)
        self.assertIn("550 5.7.1 Sender refused", notice)
        self.assertEqual(len(self.other.commands("RCPT")), before)  # no RCPT after the refused MAIL
        self.assertEqual(self.entries("gina@b.test"), [])
        self.assertTrue(wait_for(lambda: '"TO=gina@b.test"' in self.svc.journal("SMTP") and
                                 '"RESULT=fail" "INFO=permanent error"' in self.svc.journal("SMTP"), WAIT))

    def test_last_retry_failing_drops_the_entry_with_a_notice(self):
        # An entry on the last rung (slot 95, one attempt left), as the ladder leaves it.
        self.other.replies["RCPT"] = "452 4.2.2 Mailbox full"
        try:
            folder = os.path.join(self.svc.host_folder(), "OUTBOX", "95")
            path = os.path.join(folder, "202612140000000000-000077.eml")
            cmd = ("RTRY=1\r\nMAIL=sender@example.test\r\nMALT=\r\nRCPT=hank@b.test\r\nRALT=\r\nACCT=sender\r\n"
                   "DOMN=example.test\r\nIADR=127.0.0.1\r\nSIZE=40\r\nSPAM=0\r\nVIRU=0\r\nNOTI=1\r\nCCTO=0\r\n"
                   "SUBJ=last rung\r\nEMSG=\r\nARCH=1\r\nBIND=\r\nEHLO=\r\nNOBF=\r\nNOAF=\r\n")
            with open(path + ".cmd", "w", newline="") as f:
                f.write(cmd)
            with open(path, "wb") as f:
                f.write(message("last rung", b"full\r\n"))
            found = lambda: [n for n in self.notices() if "hank@b.test" in n]
            self.assertTrue(wait_for(found, WAIT + 60), self.svc.journal("SMTP"))
        finally:
            self.other.replies.pop("RCPT", None)
        self.assertIn("452 4.2.2 Mailbox full", found()[0])
        self.assertFalse(os.path.exists(path))
        self.assertTrue(wait_for(lambda: '"INFO=temp error but retried for many times"' in self.svc.journal("SMTP"),
                                 WAIT))

    def test_helo_after_a_refused_ehlo(self):
        self.other.replies["EHLO"] = "502 5.5.2 Command not recognized"
        try:
            self.send("hugo@b.test", message("helo peer", b"old peer\r\n"))
            self.assertTrue(wait_for(lambda: self.received(self.other, "helo peer"), WAIT), self.svc.journal("SMTP"))
        finally:
            self.other.replies.pop("EHLO", None)
        self.assertIn("EHLO mail.example.test", self.other.commands("EHLO"))
        self.assertIn("HELO mail.example.test", self.other.commands("HELO"))

    def test_hourly_limit_holds_the_second_message(self):
        self.send("ivy@limited.test", message("limit one", b"first\r\n"))
        self.send("jack@limited.test", message("limit two", b"second\r\n"))
        held = lambda: [t for _, t in self.entries("jack@limited.test") + self.entries("ivy@limited.test")
                        if "\nEMSG=Mails per domain:limited.test per hour exceeded, mail transfer paused\n" in t]
        self.assertTrue(wait_for(held, WAIT), self.entries("jack@limited.test"))
        self.assertTrue(wait_for(lambda: self.received(self.sink, "limit one") or
                                 self.received(self.sink, "limit two"), WAIT))
        self.assertEqual(len(self.received(self.sink, "limit one") + self.received(self.sink, "limit two")), 1)

    def test_domain_that_does_not_exist(self):
        # Temporary in a first-attempt slot, permanent on the first retry rung.
        self.send("kim@nowhere.test", message("no domain", b"lost\r\n"))
        found = lambda: [n for n in self.notices() if "kim@nowhere.test" in n]
        self.assertTrue(wait_for(found, WAIT), self.svc.journal("SMTP"))
        self.assertIn("Unable to resolve domain name, please check the spelling", found()[0])
        self.assertRegex(self.svc.journal("SMTP"), r'"TO=kim@nowhere\.test" [^\n]*"RESULT=fail" "INFO=permanent error" '
                                                   r'[^\n]*"EML_PATH=[^"]*/OUTBOX/91/')


class LoopGuard(unittest.TestCase):
    """Mail whose next hop is this server's own listener is never sent to itself."""

    def notices(self, folder, rcpt):
        return [n for n in (read_text(f) for f in glob.glob(os.path.join(folder, "FOLDERS", "INBOX", "*.eml")))
                if rcpt in n]

    def test_mail_that_leads_back_to_this_server_is_not_sent_to_itself(self):
        # The relay is named by an address of this machine and the port of
        # this server's own SMTP listener (which listens on every address).
        zone = dict(ZONE, **{"self.test": [("A", "127.0.0.7")]})
        with DnsResponder(zone) as dns:
            svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                  "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                  "SMTP_EXTRELAY_ENABLED": "ALWAYS", "SMTP_EXTRELAY_HOST": "self.test"},
                                 start=False, dns_servers=dns.server_spec)
            try:
                svc.write_config("SMTP_EXTRELAY_PORT=%d\r\n" % svc.ports["SMTP"])
                svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
                sender = svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                self.assertTrue(svc.ready(), svc.stderr())
                with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
                    s.login("sender@%s" % DOMAIN, "sender-pw")
                    s.sendmail("sender@%s" % DOMAIN, ["olga@elsewhere.test"], message("loop", b"x\r\n"))
                found = lambda: self.notices(sender, "olga@elsewhere.test")
                self.assertTrue(wait_for(found, WAIT), svc.journal("SMTP"))
                self.assertIn("loops back to myself", found()[0])
                # Nothing went round: the queue is empty and the notice is
                # the only mail the sender got.
                outbox = os.path.join(svc.host_folder(), "OUTBOX", "*", "*.eml")
                self.assertTrue(wait_for(lambda: not glob.glob(outbox), WAIT), glob.glob(outbox))
                self.assertEqual(len(glob.glob(os.path.join(sender, "FOLDERS", "INBOX", "*.eml"))), 1)
            finally:
                svc.stop()
                svc.close()


class RelayRoad(unittest.TestCase):
    """Every message through the configured relay, with AUTH PLAIN."""

    def test_relay_with_auth(self):
        with DnsResponder(ZONE) as dns:
            port = free_ports(1)[0]
            with SmtpSink("127.0.0.6", port=port, users={"relayuser": "relay-secret"}) as relay:
                svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                      "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                      "SMTP_EXTRELAY_ENABLED": "ALWAYS", "SMTP_EXTRELAY_HOST": "relay.test",
                                      "SMTP_EXTRELAY_PORT": str(port), "SMTP_EXTRELAY_USER": "relayuser"},
                                     start=False, dns_servers=dns.server_spec)
                try:
                    # The relay password is kept enciphered, as the console stores it.
                    shadow = subprocess.run([os.environ["QOR_TOOL_qor_test_encipher"], svc.root, "relay-secret"],
                                            check=True, capture_output=True, text=True, timeout=30).stdout.strip()
                    svc.write_config("SMTP_EXTRELAY_PASSWORDSHADOW=%s\r\n" % shadow)
                    svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
                    svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                    self.assertTrue(svc.ready(), svc.stderr())
                    with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
                        s.login("sender@%s" % DOMAIN, "sender-pw")
                        s.sendmail("sender@%s" % DOMAIN, ["lou@anywhere.test"], message("via relay", b"r\r\n"))
                    self.assertTrue(wait_for(lambda: relay.messages, WAIT), svc.journal("SMTP"))
                    self.assertEqual(relay.messages[0].auth_user, "relayuser")
                    self.assertEqual(relay.messages[0].rcpt_tos, ["lou@anywhere.test"])
                    self.assertTrue(wait_for(lambda: "using external SMTP relay" in svc.journal("SMTP"), WAIT))
                    self.assertEqual(relay.commands("AUTH"), ["AUTH PLAIN"])
                    # The AUTH line is written nowhere by the server.
                    secret = base64.b64encode(b"\0relayuser\0relay-secret")
                    for f in glob.glob(os.path.join(svc.root, "**", "*"), recursive=True):
                        if os.path.isfile(f):
                            with open(f, "rb") as fh:
                                self.assertNotIn(secret, fh.read(), f)
                finally:
                    svc.stop()
                    svc.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
