#!/usr/bin/python3
"""Delivery of received mail against the real binary over loopback, with
Python's smtplib: a local delivery stored byte for byte (apart from the
Received line) in both FOLDERS/INBOX and POP3/INBOX under the right file
names with UIDNEXT beyond the UID given; mail for an alias; a spam-marked message filed
as spam; an authenticated send to another domain leaving a queue entry with
its control lines and the sender's "Items Sent" copy; a group account's
members and its copy-to address served by the second pass; the journal
lines; an account made by hand (info.ini only) getting each message once;
a recipient whose copies fail told to the sender while the others get the
message once; and a 451 only when nothing could be stored, with nothing left
behind.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import glob
import os
import re
import shutil
import smtplib
import sys
import time
import unittest

from qor_e2e import ServiceFixture, read_text, wait_for, without_received

DOMAIN = "example.test"
NAME_RE = re.compile(r"^\d{18}-(\d+)-([a-zA-Z]{8})\.eml$")

MESSAGE = (
    b"From: Sender <sender@outside.test>\r\n"
    b"To: Alice <alice@example.test>\r\n"
    b"Subject: delivery test\r\n"
    b"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    b"Message-ID: <delivery-test-1@outside.test>\r\n"
    b"\r\n"
    b"first line\r\n"
    b".leading dot kept once\r\n"
    b"last line\r\n"
)


def eml_files(folder):
    return sorted(f for f in glob.glob(os.path.join(folder, "*.eml")))


def data_files(root, pattern):
    """Files matching <some folder of the data root>/<pattern> (the OUTBOX and
    INCOMING folders sit in the default host folder)."""
    return sorted(glob.glob(os.path.join(root, "**", pattern), recursive=True))


def record_value(folder, key):
    for line in read_text(os.path.join(folder, "info.ini")).splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1].strip()
    return ""


class SmtpDeliveryTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                   "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", "alice-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        self.sender = self.svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN,
                                           BACKUPSENTENABLED="1")
        conf = os.path.join(self.svc.root, "CONFIGS")
        with open(os.path.join(conf, "alias.ini"), "w", newline="") as f:
            f.write("# THIS FILE IS STORED IN UTF8 NO BOM\r\ninfo@%s=alice@%s\r\n" % (DOMAIN, DOMAIN))
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def smtp(self):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        self.addCleanup(self._quit, s)
        return s

    @staticmethod
    def _quit(s):
        try:
            s.quit()
        except (smtplib.SMTPException, OSError):
            pass

    def inbox(self, account, kind):
        return eml_files(os.path.join(account, "POP3", "INBOX") if kind == "POP3"
                         else os.path.join(account, "FOLDERS", kind))

    def test_local_delivery_is_stored_byte_exact_in_both_copies(self):
        uidnext_before = int(record_value(self.alice, "UIDNEXT") or "0")
        s = self.smtp()
        refused = s.sendmail("sender@outside.test", ["alice@example.test"], MESSAGE)
        self.assertEqual(refused, {})
        pop = self.inbox(self.alice, "POP3")
        imap = self.inbox(self.alice, "INBOX")
        self.assertEqual(len(pop), 1, pop)
        self.assertEqual(len(imap), 1, imap)
        name = os.path.basename(imap[0])
        self.assertEqual(os.path.basename(pop[0]), name)
        m = NAME_RE.match(name)
        self.assertIsNotNone(m, name)
        self.assertEqual(m.group(2), "afdstRxv")
        uid = int(m.group(1))
        self.assertGreaterEqual(uid, uidnext_before)
        self.assertGreater(int(record_value(self.alice, "UIDNEXT")), uid)  # beyond every UID given
        # smtplib stuffed the leading dot; the stored copy has it once.
        for path in (pop[0], imap[0]):
            with open(path, "rb") as f:
                self.assertEqual(without_received(f.read()), MESSAGE)
        # The spool file is gone once the message is stored.
        self.assertEqual(data_files(self.svc.root, "INCOMING/*.eml"), [])
        self.assertTrue(wait_for(lambda: '"RESULT=success"' in self.svc.journal("SMTP"), 60))
        journal = self.svc.journal("SMTP")
        self.assertRegex(journal, r'"ACTION=send/local" "FROM=sender@outside\.test" "TO=alice@example\.test" '
                                  r'"MAIL_SIZE=\d+" "RESULT=success" "INFO=mail is locally stored"')

        # Mail for an alias lands in the target's mailbox.
        s.sendmail("sender@outside.test", ["info@example.test"], MESSAGE)
        self.assertEqual(len(self.inbox(self.alice, "INBOX")), 2)
        self.assertEqual(len(self.inbox(self.alice, "POP3")), 2)

    def test_spam_marked_message_is_filed_as_spam(self):
        spam = MESSAGE.replace(b"Subject: delivery test", "Subject: Grüße".encode("utf-8"))
        s = self.smtp()
        s.sendmail("sender@outside.test", ["alice@example.test"], spam)
        stored = self.inbox(self.alice, "SPAM")
        self.assertEqual(len(stored), 1, (stored, self.inbox(self.alice, "INBOX")))
        self.assertEqual(NAME_RE.match(os.path.basename(stored[0])).group(2), "afdstRXv")
        self.assertEqual(len(self.inbox(self.alice, "POP3")), 1)
        self.assertTrue(wait_for(lambda: re.search(r'"TO=alice@example\.test" "MAIL_SIZE=\d+" "RESULT=success" '
                                                   r'"INFO=mail is locally stored" "SPAM=1"',
                                                   self.svc.journal("SMTP")), 60), self.svc.journal("SMTP"))

    def test_authenticated_send_to_another_domain_is_queued(self):
        s = self.smtp()
        s.login("sender@example.test", "sender-pw")
        msg = MESSAGE.replace(b"To: Alice <alice@example.test>", b"To: <carol@remote.test>")
        s.sendmail("sender@example.test", ["carol@remote.test"], msg)
        entries = data_files(self.svc.root, "OUTBOX/[0-9][0-9]/*.eml")
        self.assertEqual(len(entries), 1, entries)
        with open(entries[0], "rb") as f:
            self.assertEqual(without_received(f.read()), msg)
        with open(entries[0] + ".cmd", "rb") as f:
            lines = f.read().decode("utf-8").split("\r\n")
        self.assertEqual(lines[-1], "")
        keys = [line.split("=", 1)[0] for line in lines[:-1]]
        self.assertEqual(keys, ["RTRY", "MAIL", "MALT", "RCPT", "RALT", "ACCT", "DOMN", "IADR", "SIZE", "SPAM",
                                "VIRU", "NOTI", "CCTO", "SUBJ", "EMSG", "ARCH", "BIND", "EHLO", "NOBF", "NOAF"])
        values = dict(line.split("=", 1) for line in lines[:-1])
        self.assertEqual(values["RTRY"], "6")
        self.assertEqual(values["MAIL"], "sender@example.test")
        self.assertEqual(values["RCPT"], "carol@remote.test")
        self.assertEqual(values["ACCT"], "sender")
        self.assertEqual(values["DOMN"], DOMAIN)
        self.assertEqual(values["IADR"], "127.0.0.1")
        self.assertEqual(int(values["SIZE"]), len(msg))  # the data as received, without our Received line
        self.assertEqual((values["SPAM"], values["VIRU"], values["NOTI"], values["CCTO"]), ("0", "0", "1", "0"))
        self.assertEqual(values["SUBJ"], "delivery test")
        self.assertEqual(values["ARCH"], "1")
        # The sender keeps a copy in "Items Sent", marked seen.
        sent = self.inbox(self.sender, "Items Sent")
        self.assertEqual(len(sent), 1, sent)
        self.assertEqual(NAME_RE.match(os.path.basename(sent[0])).group(2), "afdStrxv")
        self.assertTrue(wait_for(lambda: '"RESULT=queued"' in self.svc.journal("SMTP"), 60))
        self.assertRegex(self.svc.journal("SMTP"),
                         r'"ACCOUNT=sender" "DOMAIN=example\.test" "LOGGED_IN=1" "IP=127\.0\.0\.1" '
                         r'"ACTION=send/external" "FROM=sender@example\.test" "TO=carol@remote\.test" '
                         r'"MAIL_SIZE=\d+" "RESULT=queued" "INFO=mail is queued"')

    def test_group_members_and_copy_to_addresses_get_the_message(self):
        # Accounts made while the service runs are picked up by the account watcher.
        team = self.svc.add_account("team", "team-pw", domain=DOMAIN, DOMAIN=DOMAIN, GROUP="GROUP_ACCOUNT",
                                    MEMBERS="alice,sender@example.test", CC_TO="carol@remote.test")
        s = self.smtp()
        deadline = time.monotonic() + 120  # bounded: until the watcher has indexed the new account
        while True:
            try:
                s.sendmail("someone@outside.test", ["team@example.test"], MESSAGE)
                break
            except smtplib.SMTPRecipientsRefused:
                if time.monotonic() > deadline:
                    self.fail("team@example.test was never accepted")
                time.sleep(0.5)
        self.assertEqual(self.inbox(team, "INBOX") + self.inbox(team, "POP3"), [])  # no copy of its own
        self.assertEqual(len(self.inbox(self.alice, "INBOX")), 1)
        self.assertEqual(len(self.inbox(self.sender, "POP3")), 1)
        # (refused attempts before the account was known queued notices to the sender)
        # One walk over the slot folders can miss an entry the queue moves to
        # a retry slot meanwhile (or see it in both): walk again until it
        # finds the one entry.
        # Each control file is read once: by a second read the entry may have
        # moved on to another slot.
        entries = []

        def one():
            texts = [read_text(f + ".cmd") for f in data_files(self.svc.root, "OUTBOX/[0-9][0-9]/*.eml")]
            entries[:] = [t for t in texts if "\nRCPT=carol@remote.test\n" in t]
            return len(entries) == 1
        self.assertTrue(wait_for(one, 60), entries)
        self.assertIn("\nCCTO=1\n", entries[0])
        self.assertTrue(wait_for(lambda: '"ACTION=ccto/local"' in self.svc.journal("SMTP"), 60))

    def test_account_made_by_hand_gets_each_message_once(self):
        # An account made by hand: its folder holds nothing but info.ini.
        for sub in ("FOLDERS", "POP3"):
            shutil.rmtree(os.path.join(self.alice, sub))
        info = os.path.join(self.alice, "info.ini")
        os.chmod(info, 0o644)  # made world-readable by hand
        s = self.smtp()
        for n in range(2):
            code, _ = s.mail("sender@outside.test")
            self.assertEqual(code, 250)
            code, _ = s.rcpt("alice@example.test")
            self.assertEqual(code, 250)
            code, reply = s.data(MESSAGE)
            self.assertEqual(code, 250, reply)
            self.assertEqual(len(self.inbox(self.alice, "POP3")), n + 1)
            self.assertEqual(len(self.inbox(self.alice, "INBOX")), n + 1)
        for folder in ("SPAM", "Items Sent", "Deleted Items"):
            self.assertTrue(os.path.isdir(os.path.join(self.alice, "FOLDERS", folder.lower())) or
                            os.path.isdir(os.path.join(self.alice, "FOLDERS", folder)), folder)
        self.assertEqual(data_files(self.svc.root, "INCOMING/*"), [])
        self.assertNotIn('"RESULT=fail"', self.svc.journal("SMTP"))
        # The record, rewritten with its counters and password digests, is
        # no longer readable by others.
        self.assertEqual(os.stat(info).st_mode & 0o007, 0)

    def block_folder(self, account, *parts):
        """Puts a file where a mail folder should be: copies into it fail."""
        path = os.path.join(account, *parts)
        shutil.rmtree(path)
        with open(path, "w") as f:
            f.write("x")

    def test_one_failing_recipient_gets_a_notice_and_the_others_one_copy(self):
        bob = self.svc.add_account("bob", "bob-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        self.assertTrue(wait_for(lambda: self.rcpt_accepted("bob@example.test"), 60))
        self.block_folder(bob, "POP3", "INBOX")
        self.block_folder(bob, "FOLDERS", "INBOX")
        s = self.smtp()
        refused = s.sendmail("sender@example.test", ["alice@example.test", "bob@example.test"], MESSAGE)
        self.assertEqual(refused, {})
        self.assertEqual(len(self.inbox(self.alice, "POP3")), 1)
        self.assertEqual(len(self.inbox(self.alice, "INBOX")), 1)
        # The sender learns which recipient did not get it, and why.
        notices = self.inbox(self.sender, "POP3")
        self.assertEqual(len(notices), 1, notices)
        text = read_text(notices[0])
        self.assertIn("Delivery to bob@example.test failed", text)
        self.assertIn("could not be stored", text)
        self.assertEqual(data_files(self.svc.root, "INCOMING/*"), [])
        journal = self.svc.journal("SMTP")
        self.assertIn('"TO=bob@example.test"', journal)
        # The notice itself was stored: its journal line is a success.
        self.assertIn("delivery status notification saved locally", journal)
        self.assertNotIn("delivery status notification could not be saved", journal)

    def test_one_stored_copy_of_two_is_a_delivery_with_a_notice(self):
        self.block_folder(self.alice, "POP3", "INBOX")
        s = self.smtp()
        self.assertEqual(s.sendmail("sender@example.test", ["alice@example.test"], MESSAGE), {})
        self.assertEqual(len(self.inbox(self.alice, "INBOX")), 1)
        notices = self.inbox(self.sender, "POP3")
        self.assertEqual(len(notices), 1, notices)
        self.assertIn("the POP3 copy could not be stored", read_text(notices[0]))
        self.assertEqual(data_files(self.svc.root, "INCOMING/*"), [])

    def test_nothing_stored_answers_451_and_leaves_nothing_behind(self):
        self.block_folder(self.alice, "POP3", "INBOX")
        self.block_folder(self.alice, "FOLDERS", "INBOX")
        s = self.smtp()
        s.login("sender@example.test", "sender-pw")
        with self.assertRaises(smtplib.SMTPDataError) as ctx:
            s.sendmail("sender@example.test", ["alice@example.test"], MESSAGE)
        self.assertEqual(ctx.exception.smtp_code, 451)
        self.assertEqual(data_files(self.svc.root, "INCOMING/*"), [])
        # No "Items Sent" copy and no notice for a message the client sends again.
        self.assertEqual(self.inbox(self.sender, "Items Sent"), [])
        self.assertEqual(self.inbox(self.sender, "POP3"), [])
        self.assertTrue(wait_for(lambda: '"RESULT=fail"' in self.svc.journal("SMTP"), 60))
        self.assertIn("could not be stored", self.svc.journal("SMTP"))

    def test_spool_files_left_by_a_killed_service_go_at_the_next_start(self):
        incoming = os.path.join(self.svc.host_folder(), "INCOMING")
        self.svc.stop()
        stale = os.path.join(incoming, "202612141000000000-000001-00000001.eml")
        with open(stale, "wb") as f:
            f.write(b"Received: from 127.0.0.1 by x\r\n" + MESSAGE)
        self.svc.proc = None
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        self.assertFalse(os.path.exists(stale))
        self.assertIn("spool file(s) of unfinished transfers removed", self.svc.journal())

    def test_postmaster_of_a_served_domain_is_always_taken(self):
        s = self.smtp()
        self.assertEqual(s.sendmail("sender@outside.test", ["PostMaster@example.test"], MESSAGE), {})
        box = os.path.join(self.svc.host_folder(), "USERS", "postmaster")
        for kind in ("FOLDERS/INBOX", "POP3/INBOX"):
            stored = eml_files(os.path.join(box, kind))
            self.assertEqual(len(stored), 1, kind)
            self.assertIsNotNone(NAME_RE.match(os.path.basename(stored[0])))
        # The local account SMTP_POSTMASTER names gets it instead.
        other = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                "SMTP_POSTMASTER": "alice@" + DOMAIN}, start=False)
        self.addCleanup(other.close)
        alice = other.add_account("alice", "alice-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        self.assertTrue(other.ready(), other.stderr())
        s2 = smtplib.SMTP("127.0.0.1", other.ports["SMTP"], timeout=60)
        self.addCleanup(self._quit, s2)
        self.assertEqual(s2.sendmail("sender@outside.test", ["postmaster@EXAMPLE.test"], MESSAGE), {})
        self.assertEqual(len(eml_files(os.path.join(alice, "FOLDERS", "INBOX"))), 1)
        self.assertEqual(eml_files(os.path.join(other.host_folder(), "USERS", "postmaster", "FOLDERS", "INBOX")), [])

    def rcpt_accepted(self, address):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        try:
            s.ehlo("probe.test")
            s.mail("sender@outside.test")
            return s.rcpt(address)[0] == 250
        finally:
            self._quit(s)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
