#!/usr/bin/python3
"""Delivery notices and automatic replies end to end: an unknown local
recipient produces a notice stored in the local sender's mailbox with its
exact headers; an out-of-office reply to an outside sender is queued with its
control file lines; bulk mail gets no reply; a fourth notice to one outside
address in one run is not queued.

The service runs on a temporary data root with free high ports and is
stopped at the end; every read is bounded by a socket time-out.
"""
import glob
import os
import re
import smtplib
import threading
import time
import unittest

from qor_e2e import ServiceFixture, wait_for

PASSWORD = "S3cret-pass"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class NoticeService(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_POSTMASTER": "postmaster@localhost"},
                                 start=False)
        try:
            cls.alice = cls.svc.add_account("alice", PASSWORD)
            cls.svc.add_account("bob", PASSWORD, AUTOREPLYENABLED="1", AUTOREPLY="I am away until Monday.")
            # Queued mail for outside.test is tried at once; its look-ups go
            # unanswered, so an entry stays in the queue (for the name
            # server's time-outs) long enough to be read.
            cls.svc.own_dns.silent_names.add("outside.test")
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.svc.close()
            raise

    @classmethod
    def tearDownClass(cls):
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
        # Entries are tried (and, with their one attempt, dropped) as soon
        # as they are queued: every entry ever seen is kept.
        seen = {}
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                for message, cmd in self.outbox("carol@outside.test"):
                    if message not in seen:
                        try:
                            seen[message] = (cmd, read_bytes(message))
                        except FileNotFoundError:
                            pass
                time.sleep(0.01)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            for i in range(4):
                with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
                    s.ehlo("client.test")
                    s.mail("carol@outside.test")
                    self.assertEqual(s.rcpt("ghost%d@localhost" % i)[0], 550)
            self.assertTrue(wait_for(lambda: len(seen) >= 3, 60))
            time.sleep(2)  # a fourth entry would have been written by now
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(len(seen), 3)
        for cmd, data in seen.values():
            self.assertIn("\r\nMAIL=postmaster@localhost\r\n", cmd)
            self.assertIn("\r\nSUBJ=Notification of delivery status\r\n", cmd)
            self.assertIn(b"\r\nAuto-Submitted: auto-generated\r\n", data)

if __name__ == "__main__":
    unittest.main(verbosity=2)
