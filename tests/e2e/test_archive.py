#!/usr/bin/python3
"""Archive copies through SMTP against the real binary: messages that arrive
for a local account are copied into the archive tree, by date and by
domain, each copy with its own archive UID; the archive's UID counter moves
on in user.ini. (Outgoing copies are made when the outbound queue has
delivered a message.)
"""
import glob
import os
import re
import smtplib
import sys
import time
import unittest

from qor_e2e import BINARY, ServiceFixture, read_text, wait_for

DOMAIN = "example.test"
MESSAGE = b"From: <carol@outside.test>\r\nSubject: keep this\r\n\r\nArchived body.\r\n"
NAME_RE = re.compile(r"^\d{18}-(\d+)-afdstRxv\.eml$")


class ArchiveTest(unittest.TestCase):
    def start(self, layout, users=("alice",)):
        svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                              "SMTP_ARCHIVE_ENABLED": "YES", "SMTP_ARCHIVE_DIR_STRUCTURE": layout},
                             start=False)
        self.addCleanup(svc.close)
        svc.accounts = {user: svc.add_account(user, user + "-pw-1", domain=DOMAIN) for user in users}
        self.assertTrue(svc.ready(), svc.stderr())
        return svc

    def send(self, svc):
        s = smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60)
        try:
            for _ in range(2):
                self.assertEqual(s.sendmail("carol@outside.test", ["alice@example.test"], MESSAGE), {})
        finally:
            s.quit()

    def archived(self, svc, pattern):
        files = sorted(glob.glob(os.path.join(svc.root, "HOSTS", "DEFAULT", "ARCHIVE", pattern)))
        for path in files:
            self.assertRegex(os.path.basename(path), NAME_RE)
            with open(path, "rb") as f:
                data = f.read()
            # The stored message: our headers added in front, the client's kept.
            self.assertTrue(data.startswith(b"Received: from 127.0.0.1 by "), path)
            self.assertIn(b"\r\nSubject: keep this\r\n", data)
            self.assertTrue(data.endswith(b"\r\n\r\nArchived body.\r\n"), data)
        return files

    def uid(self, path):
        return int(NAME_RE.match(os.path.basename(path)).group(1))

    def test_copies_by_date_and_by_domain(self):
        t = time.localtime()
        month, day = "%d-%d" % (t.tm_year, t.tm_mon), str(t.tm_mday)
        for layout, pattern in (("DATE", os.path.join("INBOUND", month, day, "*.eml")),
                                ("DOMAIN", os.path.join(DOMAIN, "alice", "INBOX", month, "*.eml"))):
            with self.subTest(layout=layout):
                svc = self.start(layout)
                self.send(svc)
                copies = self.archived(svc, pattern)
                self.assertEqual(len(copies), 2, copies)
                uids = sorted(self.uid(p) for p in copies)
                self.assertEqual(len(set(uids)), 2, uids)
                counter = os.path.join(svc.root, "HOSTS", "DEFAULT", "ARCHIVE", "user.ini")
                # The counter's file lies beyond every archive UID given.
                found = re.search(r"^UIDNEXT=(\d+)$", read_text(counter), re.M)
                self.assertTrue(found and int(found.group(1)) > uids[-1], read_text(counter))
                self.assertEqual(svc.stop(), 0)

    def test_only_mailbox_copies_carry_the_return_path(self):
        # One message for a local account and an outside address: the two
        # mailbox copies begin with the envelope sender as Return-Path, the
        # archive copy and the queued copy for the outside address are the
        # message as received. Two local recipients share nothing they
        # should not: each mailbox has the message once.
        svc = self.start("DATE", ("alice", "bert"))
        s = smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60)
        try:
            s.login("alice@" + DOMAIN, "alice-pw-1")
            refused = s.sendmail("alice@" + DOMAIN, ["alice@" + DOMAIN, "bert@" + DOMAIN, "far@remote.test"],
                                 MESSAGE)
            self.assertEqual(refused, {})
        finally:
            s.quit()

        def read(pattern):
            out = []
            for path in sorted(glob.glob(pattern)):
                try:
                    with open(path, "rb") as f:
                        out.append(f.read())
                except FileNotFoundError:
                    return None  # moved on meanwhile (the queue): look again
            return out

        for user in ("alice", "bert"):
            for folder in ("POP3/INBOX", "FOLDERS/INBOX"):
                copies = read(os.path.join(svc.accounts[user], folder, "*.eml"))
                self.assertEqual(len(copies), 1, (user, folder))
                self.assertTrue(copies[0].startswith(b"Return-Path: <alice@example.test>\r\nReceived: from "),
                                copies[0][:120])
                self.assertEqual(copies[0].count(b"Return-Path:"), 1)
                self.assertTrue(copies[0].endswith(b"\r\n\r\nArchived body.\r\n"))
        t = time.localtime()
        inbound = self.archived(svc, os.path.join("INBOUND", "%d-%d" % (t.tm_year, t.tm_mon), str(t.tm_mday),
                                                  "*.eml"))
        self.assertEqual(len(inbound), 2, inbound)  # one per local recipient, none with Return-Path
        outbox = os.path.join(svc.host_folder(), "OUTBOX", "*", "*.eml")
        self.assertTrue(wait_for(lambda: read(outbox), 30), svc.journal("SMTP"))
        queued = read(outbox) or read(outbox)
        self.assertEqual(len(queued), 1, svc.journal("SMTP"))
        self.assertTrue(queued[0].startswith(b"Received: from 127.0.0.1 by "), queued[0][:120])
        self.assertNotIn(b"Return-Path:", queued[0])
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        print("QOR_BINARY does not name the executable", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
