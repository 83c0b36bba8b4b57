#!/usr/bin/python3
"""The console's outbound-queue views and journal reports against the real
binary, in a real browser: the unsent list, the retry-slot export, opening a
message (only a message file where messages are kept, whatever path the page
sends), deleting one message (only a queued message file),
delete-all with its count, and the sent and failed reports read from the end
of a journal larger than their window.

The queued entries wait for a "not before" time far in the future, so the
service keeps them where they are while the console looks at them."""
import os
import time

from qor_console import ConsoleCase, main, record, send_record
from qor_e2e import wait_for

CMD = ("RTRY=6\r\nMAIL={mail}\r\nMALT=\r\nRCPT={rcpt}\r\nRALT=\r\nACCT={acct}\r\nDOMN={domn}\r\nIADR=192.0.2.7\r\n"
       "SIZE=40\r\nSPAM=0\r\nVIRU=0\r\nNOTI=0\r\nCCTO=0\r\nSUBJ={subj}\r\nEMSG=\r\nARCH=0\r\nBIND=\r\nEHLO=\r\n"
       "NOBF=2099-1-1 00:00:00\r\nNOAF=\r\n")

ENTRIES = [  # slot, name, account, domain, sender, recipient, subject
    ("01", "202612150000000000-000001.eml", "ann", "default", "ann@example.test", "x@far.test", "first note"),
    ("01", "202612150000000000-000002.eml", "bob", "example.test", "bob@example.test", "y@far.test", "it's second"),
    ("92", "202612150000000000-000003.eml", "cy", "default", "cy@example.test", "z@far.test", "ann's retry"),
]
LONE = ("91", "202612150000000000-000004.eml", "dee", "default", "dee@example.test", "w@far.test", "lone retry")


def journal_line(date, action, result, subj, path="", info="", log=""):
    fields = [("TYPE", "1"), ("DATE", date), ("ACCOUNT", "ann"), ("DOMAIN", "default"), ("LOGGED_IN", "1"),
              ("IP", "192.0.2.9"), ("ACTION", action), ("FROM", "ann@example.test"), ("TO", "q@far.test"),
              ("MAIL_SIZE", "100"), ("RESULT", result), ("INFO", info), ("SPAM", "0"), ("VIRUS", "0"),
              ("EML_PATH", path), ("EML_SUBJ", subj), ("TRANSACTION_LOG", log)]
    return " ".join('"%s=%s"' % kv for kv in fields) + "\n"


class ConsoleQueueTest(ConsoleCase):
    tab = "#page_id_04s"

    @classmethod
    def prepare_service(cls):
        outbox = os.path.join(cls.service.host_folder(), "OUTBOX")
        cls.paths = []
        for slot, name, acct, domn, mail, rcpt, subj in ENTRIES + [LONE]:
            folder = os.path.join(outbox, slot)
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, name)
            with open(path + ".cmd", "w", newline="") as f:
                f.write(CMD.format(mail=mail, rcpt=rcpt, acct=acct, domn=domn, subj=subj))
            with open(path, "wb") as f:
                f.write(b"Subject: " + subj.encode() + b"\r\n\r\nbody\r\n")
            cls.paths.append(path)
        cls.lone = cls.paths.pop()
        # A control file without its message: no view lists, counts or deletes it.
        os.makedirs(os.path.join(outbox, "03"), exist_ok=True)
        cls.orphan = os.path.join(outbox, "03", "202612150000000000-000009.eml.cmd")
        with open(cls.orphan, "w", newline="") as f:
            f.write(CMD.format(mail="o@example.test", rcpt="o@far.test", acct="o", domn="default", subj="orphan"))
        # This month's journal, larger than the reports' windows: the
        # records at its start are outside them.
        t = time.localtime()
        logs = os.path.join(cls.service.root, "LOGS")
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "SMTP_%04d-%02d.log" % (t.tm_year, t.tm_mon)), "w", newline="") as f:
            f.write(journal_line("2026-01-01 00:00:00", "send/external", "success", "OLD-SENT"))
            f.write(journal_line("2026-01-01 00:00:01", "send/external", "fail", "OLD-FAILED", info="x"))
            pad = journal_line("2026-01-01 00:00:02", "receive", "success", "p" * 300)
            f.write(pad * (11000000 // len(pad)))
            f.write(journal_line("2026-02-01 00:00:00", "send/local", "success", "NEW-SENT",
                                 path="/nowhere/x.eml"))
            f.write(journal_line("2026-02-01 00:00:01", "send/external", "fail", "NEW-FAILED",
                                 info="temporary", log="452 mailbox full"))
        with open(os.path.join(logs, "SMTP_2020-01.log"), "w", newline="") as f:
            f.write(journal_line("2020-01-05 00:00:00", "send/external", "success", "PICKED-SENT"))
        with open(os.path.join(logs, "notes.log"), "w", newline="") as f:
            f.write(journal_line("2020-01-05 00:00:00", "send/external", "success", "NOT-A-JOURNAL"))
        # A stored message of an account, and a link beside it to the
        # installation's secrets.
        cls.home = cls.service.add_account("ann", "pw-ann")
        inbox = os.path.join(cls.home, "FOLDERS", "INBOX")
        os.makedirs(inbox, exist_ok=True)
        cls.stored = os.path.join(inbox, "20261215000000000-1-N.eml")
        with open(cls.stored, "wb") as f:
            f.write(b"Subject: stored note\r\n\r\nbody\r\n")
        os.symlink(os.path.join(cls.service.root, "CONFIGS", "installation-secrets.ini"),
                   os.path.join(inbox, "20261215000000000-2-N.eml"))
        store = os.path.join(cls.service.root, "CONFIGS", "CERTSTORE")
        os.makedirs(store, exist_ok=True)
        cls.store_key = os.path.join(store, "queue.test.key")
        with open(cls.store_key, "w") as f:
            f.write("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n")

    def setUp(self):
        self.addCleanup(self.close_overlay)

    def rows(self):
        return self.browser("count", page=self.page, selector="#IDH_RTMON_MAIL_LOGS > li")

    def prompt(self, contains, answer):
        """Answers a prompt with the button of id `answer`."""
        return super().prompt(contains, "#" + answer)

    def unsent(self):
        return self.text("#IDH_R_SMTP_MAIL_UNSENT_A")

    def test_0_deleting_a_queued_message_updates_the_unsent_count(self):
        b, page = self.browser, self.page
        # The service counts the queue as its slots' workers look at them
        # (the retry slots' first look is some 40 s after the start).
        self.assertTrue(wait_for(lambda: self.unsent() == "4", 120), self.unsent())
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_A")
        self.assertTrue(wait_for(lambda: self.rows() == 4, 30))
        b("accept_dialogs", page=page, on=True)
        try:
            b("click", page=page, selector="#IDH_RTMON_MAIL_LOGS li:has(.mon_emlsp:text-is('%s')) .mon-del" % LONE[6])
            self.assertTrue(wait_for(lambda: not os.path.exists(self.lone), 30))
        finally:
            b("accept_dialogs", page=page, on=False)
        # The retry slot's worker looks again only minutes later: the count
        # follows the deletion at once all the same.
        self.assertTrue(wait_for(lambda: self.unsent() == "3", 15), self.unsent())
        self.assertEqual(self.rows(), 3)
        b.shot(page, "console-queue-deleted-one")

    def test_1_unsent_list_and_export(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_A")
        b("wait_text", page=page, selector="#montip", contains="Unsent email messages")
        self.assertTrue(wait_for(lambda: self.rows() == 3, 30))
        # Higher slots stand above lower ones.
        self.assertEqual(b("text", page=page, selector="#IDH_RTMON_MAIL_LOGS > li:first-child .sb"), "92")
        text = b("text", page=page, selector="#IDH_RTMON_MAIL_LOGS")
        self.assertIn("bob@example.test", text)   # the account with its domain
        self.assertNotIn("orphan", text)
        titles = b("html", page=page, selector="#IDH_RTMON_MAIL_LOGS")
        self.assertIn(self.paths[2], titles)
        b.shot(page, "console-queue-unsent")
        got = b("channel_download", page=page, id="IDH_R_SMTP_MAIL_UNSENT_EXPORT")
        t = time.localtime()
        self.assertEqual(got["name"], "%d-%d-%d-export-unsent.txt" % (t.tm_year, t.tm_mon, t.tm_mday))
        self.assertEqual(got["text"], "'cy@example.test','z@far.test','ann\\'s retry'\n")

    def test_1b_open_only_message_files(self):
        b, page = self.browser, self.page
        # A row of the unsent list opens its message, after the question.
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_A")
        self.assertTrue(wait_for(lambda: self.rows() == 3, 30))
        b("click", page=page, selector='#IDH_RTMON_MAIL_LOGS .mon_emlsp[title="%s"]' % self.paths[0])
        self.prompt("email message:" + self.paths[0], "IDYES")
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="Subject: first note")
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        # A message in a mailbox folder opens too.
        b("channel", page=page, id="IDH_OPEN_EML", data=self.stored)
        self.prompt("email message:" + self.stored, "IDYES")
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="Subject: stored note")
        b.shot(page, "console-queue-open")
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        # Nothing else the data root holds, whatever path the page sends.
        root = self.service.root
        for given in (os.path.join(root, "CONFIGS", "installation-secrets.ini"),
                      os.path.join(root, "CONFIGS", "MASTER-CA.key"), self.store_key,
                      os.path.join(self.home, "info.ini"),
                      os.path.join(os.path.dirname(self.stored), "20261215000000000-2-N.eml"),
                      os.path.join(os.path.dirname(self.stored), "..", "..", "..", "..", "..", "..", "CONFIGS",
                                   "config.ini"),
                      self.paths[1] + ".cmd", "/etc/passwd"):
            with self.subTest(given=given):
                self.assertTrue(os.path.exists(given), given)
                b("channel", page=page, id="IDH_OPEN_EML", data=given)
                self.prompt("Unable to open this email message", "IDOK")

    def test_1c_open_reads_the_message_it_asked_about(self):
        b, page = self.browser, self.page
        # While the question is shown, a link to the installation's secrets
        # takes the message's place: the answer shows the message that was
        # asked about, never what the link leads to.
        asked = os.path.join(os.path.dirname(self.stored), "20261215000000000-3-N.eml")
        with open(asked, "wb") as f:
            f.write(b"Subject: asked about\r\n\r\nbody\r\n")
        b("channel", page=page, id="IDH_OPEN_EML", data=asked)
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="email message:" + asked)
        os.symlink(os.path.join(self.service.root, "CONFIGS", "installation-secrets.ini"), asked + ".new")
        os.replace(asked + ".new", asked)
        self.assertTrue(os.path.islink(asked))
        b("click", page=page, selector="#IDYES")
        b("wait_visible", page=page, selector="#IDH_TEXT_VIEW")
        shown = self.text("#IDH_TEXT_VIEW")
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        self.assertNotIn("CIPHER_KEY", shown)
        self.assertIn("Subject: asked about", shown)

    def test_2_delete_one_only_inside_the_queue(self):
        b, page = self.browser, self.page
        config = os.path.join(self.service.root, "CONFIGS", "config.ini")
        for given in (config, self.paths[0] + ".cmd",
                      os.path.join(os.path.dirname(self.paths[0]), "..", "01", os.path.basename(self.paths[0])) + "x",
                      "relative/01/x.eml"):
            with self.subTest(given=given):
                b("channel", page=page, id="IDH_DEL_EML", data=given)
                self.prompt("Mail no longer exists, it might be mailed or moved", "IDOK")
        self.assertTrue(os.path.exists(config))
        self.assertTrue(os.path.exists(self.paths[0] + ".cmd"))
        b("channel", page=page, id="IDH_DEL_EML", data=self.paths[0])
        self.assertTrue(wait_for(lambda: not os.path.exists(self.paths[0] + ".cmd"), 30))
        self.assertFalse(os.path.exists(self.paths[0]))

    def test_3_delete_all_reports_the_count(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_A")
        self.assertTrue(wait_for(lambda: self.rows() == 2, 30))
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_DELETE_ALL")
        self.prompt("Deleting all the unsent email messages?", "IDYES")
        self.prompt("2 unsent email messages have been deleted from the queue", "IDOK")
        self.assertEqual(self.rows(), 0)
        for p in self.paths:
            self.assertFalse(os.path.exists(p))
            self.assertFalse(os.path.exists(p + ".cmd"))
        self.assertTrue(os.path.exists(self.orphan))
        self.assertTrue(wait_for(lambda: self.unsent() == "0", 15), self.unsent())
        # The service's workers still count the deleted messages of the
        # retry slots (their next look is hours away): a count it sends now
        # (here the sum it would send, then a line to know it was read)
        # leaves the console's own count standing.
        send_record(self.service.program_dir, record(
            "3.1.8", 'IDH_R_SMTP_MAIL_UNSENT <span id="IDH_R_SMTP_MAIL_UNSENT_A">2</span>'))
        send_record(self.service.program_dir, record("1.1.4", "after the stale count"))
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS", contains="after the stale count")
        self.assertEqual(self.unsent(), "0")
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_UNSENT_DELETE_ALL")
        self.prompt("Deleting all the unsent email messages?", "IDYES")
        self.prompt("0 unsent email messages have been deleted from the queue", "IDOK")

    def test_4_reports_read_the_journal_from_its_end(self):
        b, page = self.browser, self.page
        for link, view, new, old in (("#IDH_R_SMTP_MAIL_SENT_A", "sent", "NEW-SENT", "OLD-SENT"),
                                     ("#IDH_R_SMTP_MAIL_FAIL #IDH_R_SMTP_MAIL_FAIL_A", "failed", "NEW-FAILED", "OLD-FAILED")):
            with self.subTest(view=view):
                b("click", page=page, selector=link)
                b("wait_text", page=page, selector="#IDH_RTMON_MAIL_LOGS", contains=new, timeout=90000)
                text = b("text", page=page, selector="#IDH_RTMON_MAIL_LOGS")
                self.assertNotIn(old, text)
                self.assertEqual(self.rows(), 1)
                b.shot(page, "console-journal-" + view)
                self.close_overlay()
        # The failed row's tooltip is the transaction log, not the short info.
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_FAIL #IDH_R_SMTP_MAIL_FAIL_A")
        b("wait_text", page=page, selector="#IDH_RTMON_MAIL_LOGS", contains="NEW-FAILED", timeout=90000)
        self.assertIn('title="452 mailbox full"', b("html", page=page, selector="#IDH_RTMON_MAIL_LOGS"))
        got = b("channel_download", page=page, id="IDH_R_SMTP_MAIL_FAIL_EXPORT_A", timeout=90000)
        self.assertEqual(got["text"], "'2026-02-01 00:00:01','ann@example.test','q@far.test','NEW-FAILED'\n")

    def test_5_an_older_journal_is_picked_from_the_log_folder(self):
        b, page = self.browser, self.page
        t = time.localtime()
        b("click", page=page, selector="#IDH_R_SMTP_MAIL_SENT_A")
        b("wait_text", page=page, selector="#IDH_RTMON_MAIL_LOGS", contains="NEW-SENT", timeout=90000)
        b("click", page=page, selector="#IDH_R_SMTP_LOG_OTHER2")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        self.assertEqual(b("options", page=page, selector="#IDH_PICK_LIST", frame=True),
                         ["SMTP_2020-01.log", "SMTP_%04d-%02d.log" % (t.tm_year, t.tm_mon)])
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="SMTP_2020-01.log")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        b("wait_text", page=page, selector="#IDH_RTMON_MAIL_LOGS", contains="PICKED-SENT")
        self.assertEqual(self.rows(), 1)
        self.assertTrue(b("text", page=page, selector="#IDH_LOG_NAME").endswith("/LOGS/SMTP_2020-01.log"))


if __name__ == "__main__":
    main()
