#!/usr/bin/python3
"""Antivirus hand-off against the real binary: the service runs Debian's
clamscan as its command-line scanner (the AVAST profile: parameters, then
the message file; exit 0 clean, 1 infected, 2 error) with a one-line custom
signature file, so no signature download is needed. A message holding the
test string is marked infected (the journal's VIRUS value and the queue
entry's VIRU line); a clean one passes with VIRUS=0. Under load (a scanner
that sleeps, more messages at once than scanners may run) every message is
still scanned. A scanner that gives no verdict leaves the message not
scanned: one that fails (a script exiting 2), one that cannot be started (a
file that is not executable) and one that hangs past the time-out: DATA
answers 451, the journal says "not scanned" with the reason, nothing is
stored.

Every test runs its own service on a temporary data root with free ports;
every wait is bounded.
"""
import glob
import os
import shutil
import smtplib
import tempfile
import threading
import unittest

from qor_e2e import ServiceFixture, read_text, wait_for

DOMAIN = "example.test"
TEST_STRING = b"QOR-AV-TEST-STRING-7f3a9c"
CLAMSCAN = shutil.which("clamscan") or "/usr/bin/clamscan"


def message(body):
    return (b"From: Sender <sender@outside.test>\r\n"
            b"To: Alice <alice@example.test>\r\n"
            b"Subject: scan test\r\n"
            b"\r\n" + body + b"\r\n")


class AntivirusTest(unittest.TestCase):
    def start(self, scanner, parameters):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                   "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                   "ANTIVIRUS_ENABLED": "AVAST", "ANTIVIRUS_AVAST_CMDLINE": scanner,
                                   "ANTIVIRUS_AVAST_PARAMETER": parameters}, start=False)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", "alice-pw", domain=DOMAIN)
        self.sender = self.svc.add_account("sender", "sender-pw", domain=DOMAIN)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def send(self, data, login=False, to="alice@example.test"):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        try:
            if login:
                s.login("sender@example.test", "sender-pw")
            s.sendmail("sender@example.test" if login else "sender@outside.test", [to], data)
        finally:
            s.quit()

    def journal_line(self, pattern):
        line = self.svc.journal_line(pattern, "SMTP", 60)
        self.assertIsNotNone(line, self.svc.journal("SMTP"))
        return line

    def test_clamscan_with_a_custom_signature(self):
        tmp = tempfile.mkdtemp(prefix="qor-av-")
        self.addCleanup(shutil.rmtree, tmp, True)
        ndb = os.path.join(tmp, "test.ndb")
        with open(ndb, "w") as f:
            f.write("QOR.Test.Signature:0:*:%s\n" % TEST_STRING.hex())
        self.start(CLAMSCAN, "--no-summary -d %s" % ndb)

        self.send(message(b"hello, nothing to see"))
        clean = self.journal_line(r'"ACTION=send/local".*"RESULT=success"')
        self.assertIn('"VIRUS=0"', clean)

        self.send(message(b"carrying " + TEST_STRING + b" inside"))
        infected = self.journal_line(r'"ACTION=send/local".*"VIRUS=1"')
        self.assertIn('"TO=alice@example.test"', infected)

        # An infected message from an account to another host: its queue
        # entry carries the mark.
        self.send(message(TEST_STRING), login=True, to="carol@remote.test")
        entries = glob.glob(os.path.join(self.svc.root, "**", "OUTBOX", "[0-9][0-9]", "*.eml.cmd"), recursive=True)
        self.assertEqual(len(entries), 1, entries)
        self.assertIn("\nVIRU=1\n", read_text(entries[0]))

    def assert_not_scanned(self, reason, count):
        """The message is refused with 451, journalled with `reason` (the
        `count`-th such line) and stored nowhere."""
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send(message(b"carrying " + TEST_STRING + b" inside"))
        self.assertEqual(refused.exception.smtp_code, 451)
        lines = lambda: [l for l in self.svc.journal("SMTP").splitlines() if "not scanned" in l]
        self.assertTrue(wait_for(lambda: len(lines()) >= count, 60), self.svc.journal("SMTP"))
        self.assertIn("not scanned (%s)" % reason, lines()[-1])
        self.assertNotIn('"ACTION=send/local"', self.svc.journal("SMTP"))
        self.assertEqual(glob.glob(os.path.join(self.alice, "FOLDERS", "INBOX", "*.eml")), [])
        self.assertEqual(glob.glob(os.path.join(self.alice, "POP3", "INBOX", "*.eml")), [])

    def test_failing_scanner_is_no_clean_verdict(self):
        script = self.scanner_script("exit 2\n")
        self.start(script, "DEFAULT")
        self.assert_not_scanned("virus scanner failure, exit code 2", 1)
        # The same path, no longer executable: the scanner cannot be started.
        os.chmod(script, 0o644)
        self.assert_not_scanned("virus scanner fails to start", 2)


    def scanner_script(self, body):
        tmp = tempfile.mkdtemp(prefix="qor-av-")
        self.addCleanup(shutil.rmtree, tmp, True)
        script = os.path.join(tmp, "scanner.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(script, 0o755)
        return script

    def test_every_message_is_scanned_under_load(self):
        # A slow scanner (the message file is its last argument): 2 s, then
        # infected when the test string is in it.
        self.start(self.scanner_script('for f; do :; done\nsleep 2\ngrep -q "%s" "$f" && exit 1\nexit 0\n'
                                       % TEST_STRING.decode()), "DEFAULT")
        replies = []

        def send_one(n):
            try:
                self.send(message(b"carrying " + TEST_STRING + b" number %d" % n))
                replies.append(250)
            except smtplib.SMTPResponseException as e:
                replies.append(e.smtp_code)
        # More messages at once than scanners may run (8).
        threads = [threading.Thread(target=send_one, args=(n,)) for n in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        self.assertEqual(sorted(replies), [250] * 12)
        def delivered():
            return [line for line in self.svc.journal("SMTP").splitlines() if '"ACTION=send/local"' in line]
        wait_for(lambda: len(delivered()) >= 12, 60)
        lines = delivered()
        self.assertEqual(len(lines), 12, lines)
        self.assertTrue(all('"VIRUS=1"' in line for line in lines), lines)

    def test_scanner_time_out_is_not_scanned_and_asks_to_send_again(self):
        # A scanner that hangs (it is killed after 30 s).
        self.start(self.scanner_script("sleep 300\n"), "DEFAULT")
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            self.send(message(b"hello, nothing to see"))
        self.assertEqual(refused.exception.smtp_code, 451)
        line = self.journal_line(r'not scanned')
        self.assertIn("virus scanner time-out", line)
        self.assertNotIn('"ACTION=send/local"', self.svc.journal("SMTP"))
        self.assertEqual(glob.glob(os.path.join(self.alice, "FOLDERS", "INBOX", "*.eml")), [])
        self.assertEqual(glob.glob(os.path.join(self.alice, "POP3", "INBOX", "*.eml")), [])


if __name__ == "__main__":
    unittest.main()
