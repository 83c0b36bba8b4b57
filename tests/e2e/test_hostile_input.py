#!/usr/bin/python3
"""What a hostile client sends never comes back raw against the real binary
over loopback: control characters of client text (an account name with
terminal escape sequences) reach the journals escaped, and the crash reports
of DEBUG_LEVEL 2 hold no password of a SASL exchange, are readable by the
service's user only, and come at a bounded rate however many sessions a
stop finds open.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import base64
import glob
import os
import stat
import sys
import unittest

from qor_e2e import Client, ServiceFixture, smtp_command, wait_for

PASSWORD = "Very-Secret-9"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def journal_bytes(root):
    out = b""
    for path in sorted(glob.glob(os.path.join(root, "LOGS", "*_*.log"))):
        if os.path.basename(path).split("_")[0] not in ("AUDIT", "SMTP", "POP3", "IMAP", "SYSTEM"):
            continue
        with open(path, "rb") as f:
            out += f.read()
    return out


class HostileInputTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO",
                                   "DEBUG_LEVEL": "2"}, start=False)
        self.addCleanup(self.svc.close)
        self.svc.add_account("alice", PASSWORD)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def test_control_characters_reach_the_journal_escaped(self):
        # The failed login's audit line carries the account name as sent.
        c = self.svc.client("SMTP")
        self.assertTrue(c.line().startswith(b"220 "))
        self.assertTrue(smtp_command(c, "EHLO client.test").startswith(b"250"))
        name = "bob\x1b[2J\x1b]0;owned\x07\x0b"
        self.assertTrue(smtp_command(c, "AUTH PLAIN " + b64("\0" + name + "\0wrong")).startswith(b"535"))
        self.assertTrue(wait_for(lambda: b"bob\\x1B[2J" in journal_bytes(self.svc.root), 60),
                        journal_bytes(self.svc.root)[-2000:])
        data = journal_bytes(self.svc.root)
        self.assertIn(b"bob\\x1B[2J\\x1B]0;owned\\x07\\x0B", data)
        for byte in data:
            self.assertFalse(byte < 0x20 and byte not in (0x0a, 0x0d) or byte == 0x7f, data[-2000:])

    def test_crash_reports_hold_no_sasl_password(self):
        # Not one of the fixture's clients: stop() would close it first.
        c = Client(self.svc.ports["SMTP"])
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith(b"220 "))
        self.assertTrue(smtp_command(c, "EHLO client.test").startswith(b"250"))
        self.assertTrue(smtp_command(c, "AUTH LOGIN").startswith(b"334 "))
        self.assertTrue(smtp_command(c, b64("alice")).startswith(b"334 "))
        self.assertTrue(smtp_command(c, b64(PASSWORD)).startswith(b"235 "))
        # The session stays open: the stop writes its report ("QUIT_APPLICATION").
        self.assertEqual(self.svc.stop(), 0)
        reports = glob.glob(os.path.join(self.svc.root, "LOGS", "DEBUG", "*.log"))
        self.assertTrue(reports)
        found_last_cmd = False
        for path in reports:
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
            with open(path, "rb") as f:
                text = f.read()
            self.assertNotIn(b64(PASSWORD).encode(), text)
            self.assertNotIn(PASSWORD.encode(), text)
            if b"LAST CMD: ********" in text:
                found_last_cmd = True
        self.assertTrue(found_last_cmd)


    def test_crash_reports_come_at_a_bounded_rate(self):
        # Every session a stop finds open writes its report; more sessions
        # than a minute's share (20) give that many reports and no more.
        for _ in range(30):
            c = Client(self.svc.ports["SMTP"])
            self.addCleanup(c.close)
            self.assertTrue(c.line().startswith(b"220 "))
            self.assertTrue(smtp_command(c, "EHLO client.test").startswith(b"250"))
        self.assertEqual(self.svc.stop(), 0)
        reports = glob.glob(os.path.join(self.svc.root, "LOGS", "DEBUG", "*.log"))
        self.assertEqual(len(reports), 20, reports)
        for path in reports:
            with open(path, "rb") as f:
                self.assertIn(b"\nCRASH LOCATION: ", f.read())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
