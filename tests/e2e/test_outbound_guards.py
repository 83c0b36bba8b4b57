#!/usr/bin/python3
"""Outbound delivery end to end, the parts that need a service of their own:
DEBUG_PIPE=RESEND written to config.ini wakes a retry slot waiting its real
hour (no shortened waits), DEBUG_PIPE=INTERRUPT breaks a stalled connection,
and a peer certificate that cannot be verified stops the delivery when
verification is on. Peers are aiosmtpd sinks (or a silent socket) on
loopback addresses at port 25 (under the port-25 lock), found through a DNS
responder on a loopback port. Every process started here is stopped here;
every wait is bounded.
"""
import glob
import os
import smtplib
import subprocess
import tempfile
import threading
import unittest

from qor_dns import DnsResponder
from qor_e2e import ServiceFixture, read_text, wait_for
from qor_smtp_sink import PORT25, SmtpSink, listen
from test_outbound import DOMAIN, WAIT, ZONE, make_certificate, message


def queue_entry(folder, name, rcpt, subject, rtry=5):
    """An entry as the queue writes it: the message and its control file."""
    path = os.path.join(folder, name)
    cmd = ("RTRY=%d\r\nMAIL=sender@example.test\r\nMALT=\r\nRCPT=%s\r\nRALT=\r\nACCT=sender\r\n"
           "DOMN=example.test\r\nIADR=127.0.0.1\r\nSIZE=40\r\nSPAM=0\r\nVIRU=0\r\nNOTI=1\r\nCCTO=0\r\n"
           "SUBJ=%s\r\nEMSG=\r\nARCH=1\r\nBIND=\r\nEHLO=\r\nNOBF=\r\nNOAF=\r\n" % (rtry, rcpt, subject))
    with open(path + ".cmd", "w", newline="") as f:
        f.write(cmd)
    with open(path, "wb") as f:
        f.write(message(subject, b"queued\r\n"))
    return path


class Resend(unittest.TestCase):
    """DEBUG_PIPE=RESEND in config.ini wakes a retry slot that would
    otherwise wait its hour (the real waits: no test setting)."""

    def test_resend_wakes_a_waiting_retry_slot(self):
        with PORT25, DnsResponder(ZONE) as dns, SmtpSink("127.0.0.3") as peer:
            svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                  "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"},
                                 start=False, dns_servers=dns.server_spec)
            try:
                svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                slot = os.path.join(svc.host_folder(), "OUTBOX", "91")
                os.makedirs(slot, exist_ok=True)
                # Delivered by slot 91's first scan; after it the slot waits
                # its retry hour.
                queue_entry(slot, "202612140000000000-000001.eml", "first@b.test", "before resend")
                self.assertTrue(svc.ready(), svc.stderr())
                self.assertTrue(wait_for(lambda: self.received(peer, "before resend"), 180), svc.journal("SMTP"))
                self.assertTrue(wait_for(lambda: not glob.glob(os.path.join(slot, "*.eml")), WAIT))
                queue_entry(slot, "202612140000000000-000002.eml", "second@b.test", "after resend")
                svc.write_config("DEBUG_PIPE=RESEND\r\n")
                # The watchdog's next tick (about 13 s) wakes the slot.
                self.assertTrue(wait_for(lambda: self.received(peer, "after resend"), 120), svc.journal("SMTP"))
            finally:
                svc.stop()
                svc.close()

    @staticmethod
    def received(sink, subject):
        with sink.lock:
            return [m for m in sink.messages if ("Subject: %s\r\n" % subject).encode() in m.data]


class Interrupt(unittest.TestCase):
    """DEBUG_PIPE=INTERRUPT breaks a connection stalled in the middle of a
    session at the watchdog's next tick (the reply wait itself is 300 s)."""

    def test_interrupt_breaks_a_stalled_connection(self):
        with PORT25, DnsResponder(ZONE) as dns:
            # A peer that greets, then reads and never answers.
            listener = listen("127.0.0.3")
            listener.settimeout(WAIT)
            seen = {"accepted": False, "closed": False, "data": b""}

            def serve():
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                with conn:
                    seen["accepted"] = True
                    conn.sendall(b"220 stalling peer ESMTP\r\n")
                    conn.settimeout(240)
                    try:
                        while True:
                            data = conn.recv(4096)
                            if not data:
                                seen["closed"] = True
                                return
                            seen["data"] += data
                    except OSError:
                        return
            server = threading.Thread(target=serve, daemon=True)
            server.start()
            svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                  "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"},
                                 start=False, dns_servers=dns.server_spec)
            try:
                svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
                svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                self.assertTrue(svc.ready(), svc.stderr())
                with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
                    s.login("sender@%s" % DOMAIN, "sender-pw")
                    s.sendmail("sender@%s" % DOMAIN, ["paul@b.test"], message("stalled", b"x\r\n"))
                # The client has sent its EHLO and waits for the answer.
                self.assertTrue(wait_for(lambda: b"\r\n" in seen["data"], WAIT), svc.journal("SMTP"))
                svc.write_config("DEBUG_PIPE=INTERRUPT\r\n")
                self.assertTrue(wait_for(lambda: seen["closed"], 120), seen)
                self.assertTrue(seen["data"].startswith(b"EHLO "), seen)
            finally:
                svc.stop()
                svc.close()
                listener.close()
                server.join(10)


class CertificateVerification(unittest.TestCase):
    """With SMTP_MTA_TLS_DELIVERY_VERIFY_CN on, a peer certificate that cannot be
    verified stops the delivery to that host before any mail command."""

    def notices(self, folder, rcpt):
        return [n for n in (read_text(f) for f in glob.glob(os.path.join(folder, "FOLDERS", "INBOX", "*.eml")))
                if rcpt in n]

    def test_unverifiable_certificate_stops_the_delivery(self):
        tmp = tempfile.mkdtemp(prefix="qor-outbound-")
        try:
            cert, key = make_certificate(tmp, "mx.tls.test")
            with PORT25, DnsResponder(ZONE) as dns, SmtpSink("127.0.0.5", tls_cert=cert, tls_key=key) as peer:
                svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                      "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                      "SMTP_MTA_TLS_DELIVERY_VERIFY_CN": "YES"},
                                     start=False, dns_servers=dns.server_spec)
                try:
                    svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
                    sender = svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                    self.assertTrue(svc.ready(), svc.stderr())
                    with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
                        s.login("sender@%s" % DOMAIN, "sender-pw")
                        s.sendmail("sender@%s" % DOMAIN, ["nina@tls.test"], message("self signed", b"x\r\n"))
                    found = lambda: self.notices(sender, "nina@tls.test")
                    self.assertTrue(wait_for(found, WAIT), svc.journal("SMTP"))
                    # The name matches; the chain does not lead to a trusted
                    # authority, and the reason says so. (The notice's reason is
                    # made console-safe: quotes become blanks.)
                    self.assertRegex(found()[0], r"Mail couldn.t be sent because the peer.s server certificate "
                                                 r"could not be verified \(self.signed certificate\)\.")
                    self.assertIn("certificate of recipient mail server (mx.tls.test) could not be verified",
                                  svc.journal("SMTP"))
                    self.assertEqual(peer.commands("STARTTLS"), ["STARTTLS"])
                    self.assertEqual(peer.messages, [])
                    self.assertEqual(peer.commands("MAIL"), [])
                finally:
                    svc.stop()
                    svc.close()
        finally:
            subprocess.run(["rm", "-rf", tmp], check=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
