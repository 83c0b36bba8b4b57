#!/usr/bin/python3
"""Filter rules against the real binary over loopback, with Python's smtplib.
Rule files are written into CONFIGS/FILTER of the running service, the way
the console saves them, and the service picks them up: a subject rule with a
regular expression moves matching mail into a named folder and the journal
line names the rule; a tag action; a delete action; a rule that applies to
one account only; rules with several conditions combined with AND and with
OR; a forward to another host that leaves a queue entry; sending-event rules
whose delay, no-archive and routing results reach the queue entry; the spam tag that
files the message as spam; and a catastrophic expression over a 5 MB body
that is given up within its limits, so the message is stored as if the rule
did not exist.

One service serves all tests of the class (each test uses its own accounts
and subjects); every process is stopped, every wait is bounded.
"""
import email
import email.header
import glob
import os
import smtplib
import sys
import time
import unittest

from qor_e2e import ServiceFixture, read_text, wait_for

DOMAIN = "example.test"
RULE_HEADER = "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n"


def message(subject, sender="sender@outside.test", to="someone@example.test", body="body line\r\n"):
    return ("From: Sender <%s>\r\nTo: <%s>\r\nSubject: %s\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            "Message-ID: <%s@outside.test>\r\n\r\n%s" % (sender, to, subject, abs(hash((subject, to))), body)
            ).encode("utf-8")


def eml_files(folder):
    return sorted(glob.glob(os.path.join(folder, "*.eml")))


def stored_subject(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read())
    return str(email.header.make_header(email.header.decode_header(msg["Subject"])))


class FilterRulesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                  "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
        try:
            cls.accounts = {}
            for user in ("mover", "tagged", "deleted", "bob", "carl", "both", "fwd", "spammy", "large", "author"):
                cls.accounts[user] = cls.svc.add_account(user, user + "-pw", domain=DOMAIN, DOMAIN=DOMAIN)
            if not cls.svc.ready():
                raise RuntimeError(cls.svc.stderr())
            cls.filter_dir = os.path.join(cls.svc.root, "CONFIGS", "FILTER")
            os.makedirs(cls.filter_dir, exist_ok=True)
            cls.write_rules()
            cls.wait_for_rules()
        except BaseException:
            cls.svc.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    @classmethod
    def write_rule(cls, file_name, **keys):
        """A rule file as the console writes it: header lines, then the keys
        in ascending order, written to a temporary name and renamed."""
        keys.setdefault("RULEENABLED", "YES")
        keys.setdefault("RULECONTINUE", "YES")
        text = RULE_HEADER + "".join("%s=%s\r\n" % (k, keys[k]) for k in sorted(keys, key=str.upper))
        path = os.path.join(cls.filter_dir, file_name)
        with open(path + ".part", "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.rename(path + ".part", path)

    @classmethod
    def write_rules(cls):
        cond = lambda n, on, field, op, key: {"CONDITION%d_ON" % n: on, "CONDITION%d_IF" % n: field,
                                              "CONDITION%d_HAS" % n: op, "CONDITION%d_KEY" % n: key}
        # Sorted first: the probe that tells the rules are loaded.
        cls.write_rule("0-Probe.ini", ACTION1="ACT_DELE_MSG", **cond(1, "MSG_IN", "SUBJECT", "EQUAL", "rules probe"))
        cls.write_rule("Lists.ini", ACTION1="ACT_MOVE_MSG", ACTION1_P1="Lists/Weekly",
                       TARGET_NAME="mover", **cond(1, "MSG_IN", "SUBJECT", "REMATCH", "^\\[list-\\z\\]"))
        cls.write_rule("Tagger.ini", ACTION1="ACT_TAGS_MSG", ACTION1_P1="[EXT]", TARGET_NAME="tagged",
                       **cond(1, "MSG_BI", "Z-ALWAYS", "EQUAL", ""))
        cls.write_rule("Dropper.ini", ACTION1="ACT_DELE_MSG", TARGET_NAME="deleted",
                       **cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "Unwanted"))
        # Applies only to bob: carl gets the same message untouched.
        cls.write_rule("Bob-Only.ini", ACTION1="ACT_COPY_MSG", ACTION1_P1="Copies", TARGET_NAME="Bob",
                       TARGET_DOMAIN=DOMAIN, **cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "report"))
        # Several conditions: AND needs both, OR one of them; a condition
        # of another scope is not applicable and does not spoil AND.
        both = {}
        both.update(cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "alpha"))
        both.update(cond(2, "MSG_IN", "Z-MAILFROM", "CONTAIN", "boss@"))
        both.update(cond(3, "MSG_OUT", "SUBJECT", "CONTAIN", "never"))
        cls.write_rule("Combined-And.ini", ACTION1="ACT_COPY_MSG", ACTION1_P1="And", TARGET_NAME="both",
                       CONDITION_SELECTOR="AND", **both)
        either = {}
        either.update(cond(1, "MSG_IN", "SUBJECT", "CONTAIN", "gamma"))
        either.update(cond(2, "MSG_IN", "SUBJECT", "REMATCH", "delta\\z"))
        cls.write_rule("Combined-Or.ini", ACTION1="ACT_COPY_MSG", ACTION1_P1="Or", TARGET_NAME="both",
                       CONDITION_SELECTOR="OR", **either)
        cls.write_rule("Forwarder.ini", ACTION1="ACT_FORW_MSG", ACTION1_P1="fwd, copy@remote.test",
                       TARGET_NAME="fwd", **cond(1, "MSG_IN", "Z-RCPT-COUNT", "GREATER", "0"))
        cls.write_rule("Spam-Tag.ini", ACTION1="ACT_SPAM_TAG", TARGET_NAME="spammy",
                       **cond(1, "MSG_IN", "X-SPAM-FLAG", "EQUAL", "yes"))
        # Sending-event rules of an authenticated account.
        cls.write_rule("Send-Delay.ini", ACTION1="ACT_DELAY_SEND", TARGET_NAME="author",
                       **cond(1, "MSG_OUT", "SUBJECT", "CONTAIN", "later"))
        cls.write_rule("Send-No-Archive.ini", ACTION1="ACT_DISABLE_ARCHIVE", TARGET_NAME="author",
                       **cond(1, "MSG_OUT", "SUBJECT", "CONTAIN", "private"))
        cls.write_rule("Send-Route.ini", ACTION1="ACT_SMTP_ROUTING", ACTION1_P1="127.0.0.1",
                       ACTION1_P2="relay.example.test", TARGET_NAME="author",
                       **cond(1, "MSG_OUT", "SUBJECT", "CONTAIN", "routed"))
        # Exponential backtracking on a run of "a": given up at its limit.
        cls.write_rule("Runaway.ini", ACTION1="ACT_DELE_MSG", TARGET_NAME="large",
                       **cond(1, "MSG_IN", "BODYTEXT", "REMATCH", "^(a|aa)+$"))

    @classmethod
    def wait_for_rules(cls):
        """Sends probe mail until the probe rule has deleted one (bounded)."""
        deadline = time.monotonic() + 180
        s = smtplib.SMTP("127.0.0.1", cls.svc.ports["SMTP"], timeout=60)
        try:
            while time.monotonic() < deadline:
                s.sendmail("probe@outside.test", ["mover@example.test"], message("rules probe"))
                if wait_for(lambda: '"INFO=0-probe.ini"' in cls.svc.journal("SMTP"), 5):
                    return
            raise RuntimeError("the rule files were not picked up")
        finally:
            s.quit()
        # Probe mail that arrived before the rules were loaded stays in INBOX.

    def setUp(self):
        self.s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=120)

    def tearDown(self):
        try:
            self.s.quit()
        except (smtplib.SMTPException, OSError):
            pass

    def folder(self, user, name):
        return eml_files(os.path.join(self.accounts[user], "FOLDERS", name))

    def journal_has(self, pattern):
        return wait_for(lambda: pattern in self.svc.journal("SMTP"), 60)

    def queue_entries(self):
        """[(slot, control-file fields)] of the queue's entries."""
        entries = []
        for p in glob.glob(os.path.join(self.svc.root, "**", "OUTBOX", "[0-9][0-9]", "*.eml.cmd"), recursive=True):
            f = dict(l.split("=", 1) for l in read_text(p).splitlines() if "=" in l)
            if "RCPT" in f:  # a name just claimed is still empty
                entries.append((os.path.basename(os.path.dirname(p)), f))
        return entries

    def wait_entries(self, *wanted):
        """{(recipient, subject): (slot, fields)} once every (recipient,
        subject) of `wanted` has an entry. An entry the queue moves to a
        retry slot (its first attempt failed) is in both folders for a
        moment and in one of them at every instant, but one walk over the
        slot folders can pass the new folder before the move and the old
        one after it: the walk is repeated until it found them all."""
        found = {}

        def complete():
            found.clear()
            for slot, f in self.queue_entries():
                found[(f["RCPT"], f.get("SUBJ"))] = (slot, f)
            return all(w in found for w in wanted)
        self.assertTrue(wait_for(complete, 60), (wanted, sorted(found)))
        return found

    def test_regex_rule_moves_matching_mail_into_a_named_folder(self):
        self.assertEqual(self.s.sendmail("a@outside.test", ["mover@example.test"],
                                         message("[LIST-42] weekly digest", to="mover@example.test")), {})
        self.s.sendmail("a@outside.test", ["mover@example.test"],
                        message("Re: [list-42] not at the start", to="mover@example.test"))
        moved = self.folder("mover", "Lists/Weekly")
        self.assertEqual(len(moved), 1, moved)
        self.assertEqual(stored_subject(moved[0]), "[LIST-42] weekly digest")
        inbox = [stored_subject(p) for p in self.folder("mover", "INBOX")]
        self.assertIn("Re: [list-42] not at the start", inbox)
        self.assertNotIn("[LIST-42] weekly digest", inbox)
        self.assertTrue(self.journal_has('"TO=mover@example.test"'))
        self.assertRegex(self.svc.journal("SMTP"), r'"ACTION=send/local" "FROM=a@outside\.test" '
                                                   r'"TO=mover@example\.test" "MAIL_SIZE=\d+" "RESULT=moved" '
                                                   r'"INFO=lists\.ini"')

    def test_tag_action_stores_the_tagged_copy(self):
        self.s.sendmail("a@outside.test", ["tagged@example.test"], message("quarterly figures"))
        inbox = self.folder("tagged", "INBOX")
        self.assertEqual(len(inbox), 1, inbox)
        self.assertEqual(stored_subject(inbox[0]), "[EXT] quarterly figures")
        pop = eml_files(os.path.join(self.accounts["tagged"], "POP3", "INBOX"))
        self.assertEqual(len(pop), 1)
        self.assertEqual(stored_subject(pop[0]), "[EXT] quarterly figures")
        self.assertTrue(self.journal_has('"RESULT=modified" "INFO=tagger.ini"'))
        # The temporary copy is gone.
        self.assertEqual(glob.glob(os.path.join(self.svc.root, "**", "*.tmp"), recursive=True), [])

    def test_delete_action_drops_the_message(self):
        self.assertEqual(self.s.sendmail("a@outside.test", ["deleted@example.test"], message("UNWANTED offer")), {})
        self.s.sendmail("a@outside.test", ["deleted@example.test"], message("wanted news"))
        self.assertEqual([stored_subject(p) for p in self.folder("deleted", "INBOX")], ["wanted news"])
        self.assertEqual(eml_files(os.path.join(self.accounts["deleted"], "POP3", "INBOX")).__len__(), 1)
        self.assertTrue(self.journal_has('"RESULT=deleted" "INFO=dropper.ini"'))
        # Nothing is left in INCOMING.
        self.assertEqual(glob.glob(os.path.join(self.svc.root, "**", "INCOMING", "*.eml"), recursive=True), [])

    def test_rule_for_one_account_leaves_the_others_alone(self):
        self.s.sendmail("a@outside.test", ["bob@example.test", "carl@example.test"], message("monthly report"))
        self.assertEqual(len(self.folder("bob", "Copies")), 1)
        self.assertEqual(len(self.folder("bob", "INBOX")), 1)
        self.assertEqual(self.folder("carl", "Copies"), [])
        self.assertEqual(len(self.folder("carl", "INBOX")), 1)
        self.assertTrue(self.journal_has('"TO=bob@example.test"'))
        self.assertRegex(self.svc.journal("SMTP"), r'"TO=bob@example\.test" "MAIL_SIZE=\d+" "RESULT=copied" '
                                                   r'"INFO=bob-only\.ini"')

    def test_conditions_combined_with_and_and_or(self):
        cases = [
            ("alpha meeting", "boss@outside.test", {"And"}),
            ("alpha meeting", "clerk@outside.test", set()),
            ("beta meeting", "boss@outside.test", set()),
            ("gamma ray", "clerk@outside.test", {"Or"}),
            ("about delta42", "clerk@outside.test", {"Or"}),
            ("alpha gamma", "boss@outside.test", {"And", "Or"}),
            ("epsilon", "clerk@outside.test", set()),
        ]
        for subject, sender, _ in cases:
            self.s.sendmail(sender, ["both@example.test"], message(subject, sender=sender))
        for name in ("And", "Or"):
            got = sorted(stored_subject(p) for p in self.folder("both", name))
            want = sorted(subject for subject, _, folders in cases if name in folders)
            self.assertEqual(got, want, name)
        self.assertEqual(len(self.folder("both", "INBOX")), len(cases))

    def test_forward_routes_a_copy_to_another_host(self):
        # Held by the sender's schedule, so that it stays in its slot (a failed
        # first attempt would move it to a retry slot).
        self.s.sendmail("a@outside.test", ["fwd@example.test"],
                        b"X-QOR-NOT-SEND-BEFORE: 2099-1-1 00:00:00\r\n" + message("forward me"))
        self.assertEqual(len(self.folder("fwd", "INBOX")), 1)
        forwarded = self.wait_entries(("copy@remote.test", "forward me"))[("copy@remote.test", "forward me")][1]
        # As routing wrote it until the queue looks at it (CCTO 3, forward);
        # the queue's look holds it and rewrites it, and a rewrite stores CCTO 0.
        if forwarded["EMSG"]:
            self.assertTrue(forwarded["EMSG"].startswith("Schedule not met yet"), forwarded)
            self.assertEqual(forwarded["CCTO"], "0")
        else:
            self.assertEqual(forwarded["CCTO"], "3")
        self.assertEqual(forwarded["MAIL"], "sender@outside.test")
        self.assertEqual(forwarded["SUBJ"], "forward me")
        self.assertTrue(self.journal_has('"ACTION=forward/external"'))

    def test_sending_event_results_reach_the_queue_entry(self):
        self.s.login("author@example.test", "author-pw")
        # The sender's schedule holds every entry where routing put it: the
        # delayed one's slot would otherwise try it at its next timed scan
        # and move it to a retry slot with one attempt less.
        for subject, rcpt in (("later please", "d1@remote.test"), ("private note", "d2@remote.test"),
                              ("routed mail", "d3@remote.test")):
            msg = message(subject, sender="author@example.test", to=rcpt)
            self.s.sendmail("author@example.test", [rcpt], b"X-QOR-NOT-SEND-BEFORE: 2099-1-1 00:00:00\r\n" + msg)
        d1, d2, d3 = ("d1@remote.test", "later please"), ("d2@remote.test", "private note"), \
            ("d3@remote.test", "routed mail")
        entries = self.wait_entries(d1, d2, d3)
        slot, delayed = entries[d1]
        self.assertEqual((slot, delayed["RTRY"]), ("11", "5"))
        self.assertEqual(entries[d2][1]["ARCH"], "0")
        routed = entries[d3][1]
        self.assertEqual((routed["BIND"], routed["EHLO"], routed["ARCH"]), ("127.0.0.1", "relay.example.test", "1"))

    def test_spam_tag_files_the_message_as_spam(self):
        msg = message("cheap pills").replace(b"Subject:", b"X-Spam-Flag: YES\r\nSubject:")
        self.s.sendmail("a@outside.test", ["spammy@example.test"], msg)
        self.assertEqual(len(self.folder("spammy", "SPAM")), 1, self.folder("spammy", "INBOX"))
        self.assertEqual(self.folder("spammy", "INBOX"), [])

    def test_runaway_expression_on_a_large_body_is_given_up(self):
        # 5 MB of text in parts of 150 kB (the part walker takes parts up to
        # its work-buffer size), joined into one BODYTEXT value.
        line = "a" * 899 + "\r\n"
        part = line * (150000 // len(line))
        parts = "".join("--b0undary\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + part
                        for _ in range(5 * 1024 * 1024 // len(part) + 1))
        msg = message("large", body=parts + "--b0undary--\r\n").replace(
            b"Subject:", b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0undary\r\nSubject:")
        self.assertGreater(len(msg), 5 * 1024 * 1024)
        reply = self.s.sendmail("a@outside.test", ["large@example.test"], msg)
        self.assertEqual(reply, {})
        # The condition was not applicable: the rule did not fire.
        self.assertEqual(len(self.folder("large", "INBOX")), 1)
        self.assertTrue(self.journal_has('"TO=large@example.test"'))
        self.assertNotIn('"INFO=runaway.ini"', self.svc.journal("SMTP"))

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
