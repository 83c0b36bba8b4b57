#!/usr/bin/python3
"""Delivery notices and automatic replies end to end: an unknown local
recipient produces a notice stored in the local sender's mailbox with its
exact headers; an out-of-office reply to an outside sender is queued with its
control file lines; bulk mail gets no reply; a fourth notice to one outside
address in one run is not queued.

The service runs on a temporary data root with free high ports and is
stopped at the end; mail for other hosts waits in the queue for a relay on
loopback that never greets; every read is bounded by a socket time-out.
"""
import glob
import os
import re
import smtplib
import socket
import unittest

from qor_e2e import ServiceFixture, free_ports, wait_for

PASSWORD = "S3cret-pass"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class NoticeService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Mail for other hosts goes through a relay that takes connections
        # but never greets: what is queued stays in the queue, each entry
        # waiting for the greeting, until the relay goes away at the end.
        cls.relay = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        cls.relay.bind(("127.0.0.1", free_ports(1)[0]))
        cls.relay.listen(64)
        cls.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_POSTMASTER": "postmaster@localhost",
                                  "SMTP_EXTRELAY_ENABLED": "ALWAYS", "SMTP_EXTRELAY_HOST": "relay.test",
                                  "SMTP_EXTRELAY_PORT": str(cls.relay.getsockname()[1])},
                                 start=False)
        try:
            cls.alice = cls.svc.add_account("alice", PASSWORD)
            cls.svc.add_account("bob", PASSWORD, AUTOREPLYENABLED="1", AUTOREPLY="I am away until Monday.")
            cls.svc.own_dns.set("relay.test", [("A", "127.0.0.1")])
            cls.svc.own_dns.silent_names.add("outside.test")
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.svc.close()
            cls.relay.close()
            raise

    @classmethod
    def tearDownClass(cls):
        # The waiting deliveries end (their connections are reset) before
        # the service stops.
        cls.relay.close()
        cls.svc.stop()
        cls.svc.close()

    def outbox(self, rcpt):
        """Queue entries (message path, control text) whose RCPT is `rcpt`."""
        out = []
        for cmd in glob.glob(os.path.join(self.svc.host_folder(), "OUTBOX", "*", "*.eml.cmd")):
            try:
                text = read_bytes(cmd).decode("utf-8")
            except FileNotFoundError:
                continue
            if ("\r\nRCPT=%s\r\n" % rcpt) in text and os.path.exists(cmd[:-4]):
                out.append((cmd[:-4], text))
        return out

    def test_unknown_local_recipient_notice_to_local_sender(self):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            s.ehlo("client.test")
            s.mail("alice@localhost")
            self.assertEqual(s.rcpt("nobody@localhost"), (550, b"no such user in local domains"))
        inbox = os.path.join(self.alice, "FOLDERS", "INBOX")
        pop3 = os.path.join(self.alice, "POP3", "INBOX")
        self.assertTrue(wait_for(lambda: os.listdir(inbox) and os.listdir(pop3), 60))
        [name] = os.listdir(inbox)
        self.assertRegex(name, r"^\d{18}-\d+-afdstRxv\.eml$")
        data = read_bytes(os.path.join(inbox, name))
        self.assertEqual(data, read_bytes(os.path.join(pop3, os.listdir(pop3)[0])))
        pattern = (rb"Message-ID: <\d+@[^>\r\n]+>\r\n"
                   rb"From: <postmaster@localhost>\r\n"
                   rb"To: <alice@localhost>\r\n"
                   rb"Subject: Notification of delivery status\r\n"
                   rb"Date: \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [-+]\d{4}\r\n"
                   rb"Auto-Submitted: auto-generated\r\n"
                   rb"MIME-Version: 1\.0\r\n"
                   rb"Content-Type: text/plain;\r\n"
                   rb"\tformat=flowed;\r\n"
                   rb"\tcharset=\"utf-8\";\r\n"
                   rb"\treply-type=response\r\n"
                   rb"Content-Transfer-Encoding: 8bit\r\n"
                   rb"\r\n"
                   rb"Delivery to nobody@localhost failed with the following reason:\r\n"
                   rb"no such user in local domains\Z")
        self.assertRegex(data, pattern)
        self.assertTrue(wait_for(lambda: "delivery status notification saved locally" in self.svc.journal("SMTP"), 60))

    def test_out_of_office_reply_is_queued(self):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            s.sendmail("dave@outside.test", ["bob@localhost"],
                       "From: dave@outside.test\r\nTo: bob@localhost\r\nSubject: lunch\r\n\r\nLunch?\r\n")
        self.assertTrue(wait_for(lambda: self.outbox("dave@outside.test"), 60))
        [(message, cmd)] = self.outbox("dave@outside.test")
        size = os.path.getsize(message)
        self.assertEqual(cmd,
                         "RTRY=1\r\nMAIL=bob@localhost\r\nMALT=\r\nRCPT=dave@outside.test\r\nRALT=\r\n"
                         "ACCT=postmaster\r\nDOMN=default\r\nIADR=%s\r\nSIZE=%d\r\nSPAM=0\r\nVIRU=0\r\nNOTI=0\r\n"
                         "CCTO=0\r\nSUBJ=Out of office auto responder for bob@localhost\r\nEMSG=\r\nARCH=1\r\n"
                         "BIND=\r\nEHLO=\r\n" % (re.search(r"\r\nIADR=([^\r\n]*)\r\n", cmd).group(1), size))
        data = read_bytes(message)
        self.assertRegex(data, rb"^Message-ID: <\d{2}\d{18}-\d{6}@[^>]+>\r\nFrom: <bob@localhost>\r\n"
                               rb"To: <dave@outside.test>\r\nSubject: Out of office auto responder for "
                               rb"bob@localhost\r\n")
        self.assertIn(b"\r\nAuto-Submitted: auto-replied\r\n", data)
        self.assertTrue(data.endswith(b"\r\n\r\nI am away until Monday."))

        # Bulk mail and automatic replies are not answered.
        for extra in ("Precedence: bulk\r\n", "Auto-Submitted: auto-replied\r\n"):
            with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
                s.sendmail("erin@outside.test", ["bob@localhost"],
                           "From: erin@outside.test\r\n%sSubject: news\r\n\r\nNews\r\n" % extra)
        self.assertEqual(self.outbox("erin@outside.test"), [])

    def test_fourth_notice_to_one_outside_address_is_not_queued(self):
        # A notice is queued before the refusal is answered, and stays queued
        # (the relay never greets): after the fourth refusal the queue holds
        # all the notices there will be.
        for i in range(4):
            with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
                s.ehlo("client.test")
                s.mail("carol@outside.test")
                self.assertEqual(s.rcpt("ghost%d@localhost" % i)[0], 550)
        queued = self.outbox("carol@outside.test")
        self.assertEqual(len(queued), 3, queued)
        for message, cmd in queued:
            self.assertIn("\r\nMAIL=postmaster@localhost\r\n", cmd)
            self.assertIn("\r\nSUBJ=Notification of delivery status\r\n", cmd)
            self.assertIn(b"\r\nAuto-Submitted: auto-generated\r\n", read_bytes(message))


if __name__ == "__main__":
    unittest.main(verbosity=2)
