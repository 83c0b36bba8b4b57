#!/usr/bin/python3
"""The account tools of the accounts tab in a real browser against a
running service (generator, CSV import, report, capture switch), and the
service's side of the console's kick request: the account's live sessions
are closed and the request is answered on the status channel."""
import imaplib
import poplib
import shutil
import ssl
import subprocess
import tempfile
import smtplib
import threading
import os
import stat
import unittest

from qor_console import ConsoleCase, main
from qor_e2e import ServiceFixture, StatusSocket, wait_for

RULE = "-" * 236 + "|"
HEADER = ("|Account         |Password        |Group           |Domain           |Department      |Full Name       "
          "|Telephone No.|Expiration|SMTP|POP3|IMAP|Auto Items Sent|Auto Deleted Items|Auto Expunge|CardDAV scope"
          "|Internal Only|Disk Usage (MB) |")
WIDTHS = [16, 16, 16, 17, 16, 16, 13, 10, 4, 4, 4, 15, 18, 12, 13, 13, 16]


class AccountToolsTest(ConsoleCase):
    """One service, one console, one page; the cases run in numbered order."""
    extra_config = {"POP3_SSL_ENABLED": "NO", "IMAP_SSL_ENABLED": "NO", "SMTP_SSL_ENABLED": "NO",
                    "SMTP_PRIMARY_DOMAIN": "tools.test", "ACCOUNT_CAPTURE": "NO"}
    tab = "#page_id_03s"

    @classmethod
    def prepare_service(cls):
        # What a console that ended without cleaning up left in TEMP.
        cls.temp = os.path.join(cls.service.root, "HOSTS", "DEFAULT", "TEMP")
        os.makedirs(cls.temp, exist_ok=True)
        for name in ("upload-0123456789abcdef-users.csv", "users_report.txt", "kept.txt"):
            with open(os.path.join(cls.temp, name), "w") as f:
                f.write("ann,secret\n")

    def users(self):
        return os.path.join(self.service.root, "HOSTS", "DEFAULT", "USERS")

    # The generator's five questions, by a word of each one's description.
    GENERATOR_ASKS = ("qor0001 and qor0002", "a starting point", "a ending point", "certain domain",
                      "certain department")

    def answer(self, text, asked=None):
        """Fills and confirms one input dialog; with `asked`, the one whose
        description holds it (the dialog answered before may still be on
        its way out)."""
        b, page = self.browser, self.page
        if asked:
            b("wait_text", page=page, selector="#IDH_INPUT_DESC", frame=True, contains=asked)
        b("wait_visible", page=page, selector="#IDH_INPUT_TEXT", frame=True)
        b("fill", page=page, selector="#IDH_INPUT_TEXT", frame=True, value=text)
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)

    def prompt_text(self, contains):
        b, page = self.browser, self.page
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains=contains)
        return b("text", page=page, selector=".modal-frame .prompt-text")

    def test_1_generator_asks_five_questions_and_reports_its_lines(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_USER_BATCH_GENERATOR")
        b("wait_text", page=page, selector="#IDH_INPUT_DESC", frame=True, contains="account identifier string")
        for value, asked in zip(("qor", "1", "10", "", "Lab"), self.GENERATOR_ASKS):
            self.answer(value, asked)
        text = self.prompt_text("Total account(s) imported:")
        self.assertEqual(text, "Total account(s) imported: 10, skipped: 0")
        b.shot(page, "account-tools-generator")
        self.prompt('Total account(s) imported:', "#IDOK")
        for n in ("qor01", "qor10"):
            ini = os.path.join(self.users(), n, "info.ini")
            self.assertTrue(os.path.exists(ini), n)
            with open(ini, encoding="utf-8", newline="") as f:
                record = f.read()
            self.assertIn("DEPARTMENT=Lab", record)
            self.assertNotIn("\nPASSWORD=", record)
            self.assertTrue(os.path.isdir(os.path.join(self.users(), n, "FOLDERS", "INBOX")))
        # Again over existing accounts; Cancel at a question does nothing.
        b("click", page=page, selector="#IDH_USER_BATCH_GENERATOR")
        for value, asked in zip(("qor", "9", "11", "", ""), self.GENERATOR_ASKS):
            self.answer(value, asked)
        self.assertEqual(self.prompt_text("Total"),
                         "line 1: Unable to import account(s) that already exist\n"
                         "line 2: Unable to import account(s) that already exist\n"
                         "Total account(s) imported: 1, skipped: 2")
        self.prompt('Total', "#IDOK")
        b("click", page=page, selector="#IDH_USER_BATCH_GENERATOR")
        b("wait_visible", page=page, selector="#IDH_INPUT_TEXT", frame=True)
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)

    def test_2_csv_import_reports_each_refused_line(self):
        b, page = self.browser, self.page
        # The console's start removed an earlier console's upload and report.
        left = os.listdir(self.temp)
        self.assertNotIn("upload-0123456789abcdef-users.csv", left)
        self.assertNotIn("users_report.txt", left)
        self.assertIn("kept.txt", left)
        csv = ("ann,pw1,,Boss,Ann Lee,Sales,123,456,1,0,1\r\n"
               "\r\n"
               "ten,fields,only,1,2,3,4,5,6,7\r\n"
               "bad(name,pw,,,,,,,0,0,0\r\n"
               "qor01,pw,,,,,,,0,0,0\r\n")
        b("click", page=page, selector="#IDH_USER_IMPORT_CSV")
        b("upload", page=page, selector="#IDH_PICK_UPLOAD", name="users.csv", text=csv)
        b("click", page=page, selector="#IDOK")
        self.assertEqual(self.prompt_text("Total"),
                         "line 2: Unable to import account(s) with parameter counts less or greater than 11\n"
                         "line 3: Unable to import illegal naming account(s)\n"
                         "line 4: Unable to import account(s) that already exist\n"
                         "Total account(s) imported: 1, skipped: 3")
        b.shot(page, "account-tools-csv")
        self.prompt('Total', "#IDOK")
        with open(os.path.join(self.users(), "ann", "info.ini"), encoding="utf-8", newline="") as f:
            record = f.read()
        for line in ("FULLNAME=Ann Lee", "TITLE=Boss", "CELLPHONE=456", "AUTOEXPUNGEENABLED=1"):
            self.assertIn(line + "\r\n", record)
        self.assertNotIn("pw1", record)
        # The upload with its clear passwords is not kept.
        self.assertEqual([n for n in os.listdir(self.temp) if n.startswith("upload-")], [])

    # A row's account key: its second span (the first is the delete mark).
    KEY_SPAN = "#IDH_USERLIST_UL > li > span:nth-child(2)"

    def listed(self, key="ann"):
        """The account keys the list shows, once `key` is among them. The
        console refills the whole list whenever the accounts' files change
        (mail that arrives does), one row at a time, so the keys are read in
        one step and the list that held `key` is the one returned."""
        b, page = self.browser, self.page
        seen = []

        def has_key():
            seen[:] = b("texts", page=page, selector=self.KEY_SPAN)
            return key in seen
        self.assertTrue(wait_for(has_key, 90), seen)
        return list(seen)

    def open_editor(self, key):
        """Opens the account's editor from the list. The click is aimed at
        the row's key, not at a position: it waits for a row with that key
        in whatever list the page shows by then."""
        b, page = self.browser, self.page
        self.listed(key)
        b("click", page=page, selector='%s:text-is("%s")' % (self.KEY_SPAN, key))
        b("wait_visible", page=page, selector="#IDH_USERNAME", frame=True)
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_USERNAME", frame=True) == key, 30))

    def test_3_report_layout_shown_as_text_then_removed(self):
        b, page = self.browser, self.page
        self.listed("qor01")
        b("click", page=page, selector="#IDH_USER_REPORT_B1")
        # SECURITY_SPIUR is YES by default: the question comes first.
        self.prompt("Would you like user's password to be included", "#IDNO")
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains=HEADER, timeout=60000)
        shown = b("text", page=page, selector="#IDH_TEXT_VIEW")
        b.shot(page, "account-tools-report")
        # The file is there while it is shown, and goes when the view closes.
        path = os.path.join(self.service.root, "HOSTS", "DEFAULT", "TEMP", "users_report.txt")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path, "rb") as f:
            data = f.read()
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector="#IDH_TEXT_VIEW", hidden=True)
        self.assertTrue(wait_for(lambda: not os.path.exists(path), 30))
        self.assertFalse(data.startswith(b"\xef\xbb\xbf"))
        lines = data.decode("utf-8").split("\r\n")
        self.assertEqual(lines[:3], [RULE, HEADER, RULE])
        self.assertEqual(lines[-2:], [RULE, ""])
        self.assertEqual(shown.replace("\r\n", "\n").strip("\n"), "\n".join(lines[:-1]))
        for row in lines[3:-2]:
            cells = row.split("|")[1:-1]
            self.assertEqual(len(cells), 17, row)
            for cell, width in zip(cells, WIDTHS):
                self.assertGreaterEqual(len(cell), width, row)
            self.assertEqual(cells[1], " " * 16)  # the administrator said No to passwords
        self.assertTrue(any(row.startswith("|qor01 ") for row in lines[3:-2]), lines)

    def test_4_capture_switch_writes_only_changes(self):
        b, page = self.browser, self.page
        path = os.path.join(self.service.root, "CONFIGS", "config.ini")

        def value():
            with open(path, encoding="utf-8") as f:
                for line in f.read().splitlines():
                    if line.startswith("ACCOUNT_CAPTURE="):
                        return line.split("=", 1)[1]
            return None

        # Start is pressed and, in the same turn, the buttons get what an
        # echo of the old mode does (a list rebuild that read the mode before
        # the program saw the press, arriving after it, as on a busy
        # machine): the press's own echo must set them right again.
        b("wait_visible", page=page, selector="#IDH_CAP_B1:enabled")
        b("eval", page=page, expr="(function () { document.getElementById('IDH_CAP_B1').click(); "
          "document.getElementById('IDH_CAP_B1').disabled = false; "
          "document.getElementById('IDH_CAP_B2').disabled = true; return true; })()")
        self.assertTrue(wait_for(lambda: value() == "YES", 30), (value(), self.console.stderr()[-3000:]))
        b("wait_visible", page=page, selector="#IDH_CAP_B2:enabled")
        self.assertTrue(b("disabled", page=page, selector="#IDH_CAP_B1"))
        b("click", page=page, selector="#IDH_CAP_B2")
        ok = wait_for(lambda: value() == "NO", 30)
        b.shot(page, "account-tools-capture")
        self.assertTrue(ok, (value(), self.console.stderr()[-3000:]))


    def test_5_uid_optimization_from_the_editor_while_mail_arrives(self):
        b, page = self.browser, self.page
        home = os.path.join(self.users(), "ann")
        inbox = os.path.join(home, "FOLDERS", "INBOX")

        def send(n):
            with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=60) as s:
                s.sendmail("x@outside.test", ["ann@tools.test"], "Subject: m%d\r\n\r\nbody %d\r\n" % (n, n))

        # The capture switch of the test before rewrote config.ini: wait for
        # the service's reload to know ann again before mail is sent.
        def known():
            with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=60) as s:
                s.ehlo("probe.test")
                s.mail("x@outside.test")
                return s.rcpt("ann@tools.test")[0] == 250
        self.assertTrue(wait_for(known, 30))

        for n in range(3):
            send(n)
        self.assertTrue(wait_for(lambda: len(uids(inbox)) == 3, 60))
        before = record(home)
        imap = imaplib.IMAP4("127.0.0.1", self.service.ports["IMAP"], timeout=60)
        imap.login("ann", "pw1")
        imap.select("INBOX")
        self.open_editor("ann")
        b("wait_visible", page=page, selector="#OPTIMIZE_BUTTON", frame=True)

        # Mail keeps arriving while the renumbering runs.
        sent = []
        stop = threading.Event()

        def deliver():
            n = 100
            while not stop.is_set() and n < 120:
                send(n)
                sent.append(n)
                n += 1
        t = threading.Thread(target=deliver)
        t.start()
        try:
            b("click", page=page, selector="#OPTIMIZE_BUTTON", frame=True)
            self.prompt('Notes for IMAP UID Optimization', "#IDYES")
            text = self.prompt_text("Number of total optimized IMAP messages: ")
            b.shot(page, "account-tools-uid-optimization")
            self.prompt('Number of total optimized IMAP messages: ', "#IDOK")
        finally:
            stop.set()
            t.join(120)
        self.assertGreaterEqual(int(text.rsplit(" ", 1)[1]), 3)

        def closed():
            try:
                imap.noop()
                return False
            except (imaplib.IMAP4.abort, imaplib.IMAP4.error, OSError):
                return True
        self.assertTrue(wait_for(closed, 60), "the live IMAP session stayed open")
        # Every message is there once, every UID once, all below UIDNEXT.
        self.assertTrue(wait_for(lambda: len(uids(inbox)) == 3 + len(sent), 60), (uids(inbox), sent))
        after = record(home)
        got = uids(inbox)
        self.assertEqual(len(set(got)), len(got), got)
        self.assertEqual(int(after["UIDVALIDITY"]), int(before["UIDVALIDITY"]) + 1)
        self.assertEqual(after["ACCOUNTENABLED"], "1")
        pop3_high = max(uids(os.path.join(home, "POP3", "INBOX")) or [0])
        self.assertGreater(int(after["UIDNEXT"]), max(got + [pop3_high]))
        # A message after the optimisation takes a UID of the new numbering.
        send(999)
        self.assertTrue(wait_for(lambda: len(uids(inbox)) == 4 + len(sent), 60))
        newest = max(set(uids(inbox)) - set(got))
        self.assertLess(newest, int(record(home)["UIDNEXT"]))
        self.assertEqual(len(set(uids(inbox))), len(uids(inbox)))
        client = imaplib.IMAP4("127.0.0.1", self.service.ports["IMAP"], timeout=60)
        client.login("ann", "pw1")
        typ, data = client.status("INBOX", "(UIDVALIDITY MESSAGES)")
        self.assertIn(b"UIDVALIDITY %d" % int(after["UIDVALIDITY"]), data[0])
        client.logout()
        self.assertNotIn("KICKUSER", read_config(self.service.root))
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)


    def test_6_eml_import_into_imported_folders(self):
        b, page = self.browser, self.page
        src = os.path.join(self.service.base, "eml-import")
        os.makedirs(os.path.join(src, "sub", "deeper"))
        files = {"one.eml": "Subject: one\r\nStatus: U\r\n\r\nbody\r\n",
                 "sub/two.eml": "Subject: two\r\nX-Status: A\r\n\r\nbody\r\n",
                 "sub/deeper/201903040506070000-5-AFdSTrxv.eml": "Subject: three\r\n\r\nbody\r\n"}
        for rel, text in files.items():
            with open(os.path.join(src, rel), "w", newline="") as f:
                f.write(text)
        self.open_editor("qor02")
        b("wait_visible", page=page, selector="#IMPORT_EML_BUTTON", frame=True)
        b("click", page=page, selector="#IMPORT_EML_BUTTON", frame=True)
        self.prompt('*.eml import tip', "#IDYES")
        self.answer(src)
        self.prompt('Importing POP3 INBOX as well?', "#IDYES")
        self.assertEqual(self.prompt_text("Total of"),
                         "Total of 3 mails imported into IMAP mailbox and 3 mails into POP3 mailbox")
        b.shot(page, "account-tools-eml-import")
        self.prompt('Total of', "#IDOK")
        folders = os.path.join(self.users(), "qor02", "FOLDERS")
        self.assertEqual(len(uids(os.path.join(folders, "Imported"))), 1)
        self.assertEqual(len(uids(os.path.join(folders, "Imported", "sub"))), 1)
        kept = os.listdir(os.path.join(folders, "Imported", "sub", "deeper"))
        self.assertEqual(len(kept), 1)
        self.assertTrue(kept[0].startswith("201903040506070000-") and kept[0].endswith("-AFdSTrxv.eml"), kept)
        self.assertEqual(len(uids(os.path.join(self.users(), "qor02", "POP3", "INBOX"))), 3)
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)


    def test_7_client_certificate_opens_and_logs_in_by_pop3_external(self):
        b, page = self.browser, self.page
        self.open_editor("qor03")
        password = b("value", page=page, selector="#IDH_PASSWORD", frame=True)
        self.assertTrue(password)
        b("click", page=page, selector="input[name=AUTHENTICATEWITH][value=CERTIFICATE_OR_PASSWORD]", frame=True)
        b("click", page=page, selector="#IDH_TLS_BUTTON_NEW", frame=True)
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_CERTIFICATESERIALNO", frame=True), 60))
        serial = b("value", page=page, selector="#IDH_CERTIFICATESERIALNO", frame=True)
        b.shot(page, "account-tools-certificate")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        home = os.path.join(self.users(), "qor03")
        rec = record(home)
        self.assertEqual((rec["AUTHENTICATEWITH"], rec["CERTIFICATESERIALNO"]), ("CERTIFICATE_OR_PASSWORD", serial))
        p12 = os.path.join(home, "info.p12")
        self.assertEqual(stat.S_IMODE(os.stat(p12).st_mode), 0o600)
        work = tempfile.mkdtemp(prefix="qor-p12-")
        self.addCleanup(shutil.rmtree, work, True)
        pem = os.path.join(work, "c.pem")
        out = subprocess.run(["/usr/bin/openssl", "pkcs12", "-in", p12, "-passin", "pass:" + password, "-nodes",
                              "-out", pem], capture_output=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        ctx = ssl.create_default_context(cafile=os.path.join(self.service.root, "CONFIGS", "MASTER-CA.cer"))
        ctx.check_hostname = False
        ctx.load_cert_chain(pem)
        p = poplib.POP3("127.0.0.1", self.service.ports["POP3"], timeout=60)
        self.addCleanup(p.close)
        p.stls(context=ctx)
        self.assertEqual(p._shortcmd("AUTH EXTERNAL"), b"+OK Authentication successful")


def uids(folder):
    out = []
    for name in os.listdir(folder) if os.path.isdir(folder) else []:
        parts = name[:-4].split("-") if name.endswith(".eml") else []
        if len(parts) == 3 and parts[1].isdigit():
            out.append(int(parts[1]))
    return sorted(out)


def record(home):
    values = {}
    with open(os.path.join(home, "info.ini"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
    return values


def read_config(root):
    with open(os.path.join(root, "CONFIGS", "config.ini"), encoding="utf-8") as f:
        return f.read()


class KickRequestTest(unittest.TestCase):
    """The service alone, with this test standing in for the console on the
    status channel."""

    def setUp(self):
        self.service = ServiceFixture(extra_config={"IMAP_SSL_ENABLED": "NO", "POP3_SSL_ENABLED": "NO",
                                                    "SMTP_SSL_ENABLED": "NO"}, start=False)
        self.service.add_account("bob", "Secret-1")
        self.channel = StatusSocket(self.service.program_dir)
        self.service.start()

    def tearDown(self):
        self.channel.close()
        self.service.stop()
        self.service.close()

    def test_kick_closes_the_session_and_is_answered(self):
        self.assertTrue(self.service.ready(("IMAP",)), self.service.stderr())
        imap = imaplib.IMAP4("127.0.0.1", self.service.ports["IMAP"], timeout=60)
        imap.login("bob", "Secret-1")
        imap.select("INBOX")
        self.service.write_config("DEBUG_PIPE=KICKUSER:bob")
        self.assertIsNotNone(self.channel.wait_for_record(r"^3\.1\.10 .* KICKUSER:bob$", 60),
                             "no 3.1.10 answer on the status channel")

        def closed():
            try:
                imap.noop()
                return False
            except (imaplib.IMAP4.abort, imaplib.IMAP4.error, OSError):
                return True
        self.assertTrue(wait_for(closed, 60))
        self.service.write_config("DEBUG_PIPE=")


if __name__ == "__main__":
    main()
