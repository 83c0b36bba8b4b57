#!/usr/bin/python3
"""The accounts tab and the account editor in a real browser, against a
real service: accounts made, changed, renamed and deleted in the console
work (or stop working) at once for SMTP, POP3 and IMAP.

One service and one console for the whole class; every account a case
makes has its own name, so the cases do not depend on their order.
"""
import imaplib
import json
import os
import poplib
import smtplib
import time

from qor_console import ConsoleCase, main
from qor_e2e import read_text, wait_for

DOMAIN = "example.test"
ROW = "#IDH_USERLIST_UL li"


def smtp_login(port, user, password):
    s = smtplib.SMTP("127.0.0.1", port, timeout=30)
    try:
        s.login(user, password)
        return True
    except smtplib.SMTPAuthenticationError:
        return False
    finally:
        s.close()


def pop3_login(port, user, password):
    p = poplib.POP3("127.0.0.1", port, timeout=30)
    try:
        p.user(user)
        p.pass_(password)
        count = p.stat()[0]
        p.quit()
        return count
    except poplib.error_proto:
        return None
    finally:
        p.close()


def imap_login(port, user, password):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=30)
    try:
        m.login(user, password)
        m.logout()
        return True
    except imaplib.IMAP4.error:
        return False


class AccountsTest(ConsoleCase):
    extra_config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                    "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}
    ready_kinds = ("SMTP", "POP3", "IMAP")
    tab = "#page_id_03s"

    def tearDown(self):
        # A failed case leaves no question or dialog over the list.
        for _ in range(3):
            if self.b("count", selector=".modal-frame .prompt-buttons button"):
                self.b("click", selector=".modal-frame .prompt-buttons button >> nth=-1")
            elif self.b("count", selector="#dialog_layer iframe"):
                self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
            else:
                return
            time.sleep(0.5)

    # ---- helpers -------------------------------------------------------------

    def home(self, user):
        return self.service.account_folder(user)

    def info(self, user):
        return read_text(os.path.join(self.home(user), "info.ini"))

    def record(self, user):
        values = {}
        for line in self.info(user).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
        return values

    def open_new(self):
        self.b("click", selector="#USR_ADD_BUTTON")
        self.b("wait_visible", selector="#IDH_USERNAME", frame=True)
        # The dialog's values arrive after its page has loaded (a name typed
        # before them is emptied again); the domain selector comes after them.
        self.b("wait_visible", selector="#IDH_DOMAIN_SELECT", frame=True)

    def open_row(self, key):
        # A save refills the list; wait until the row is back, as a user would.
        # The row is found by its text when clicked: a refill in between
        # (the service rewrote a record) may have moved it.
        self.assertTrue(wait_for(lambda: key in self.row_keys(), 30), self.row_keys())
        self.b("click", selector="%s span.sp2:text-is(%s) >> nth=0" % (ROW, json.dumps(key)))
        self.b("wait_visible", selector="#IDH_USERNAME", frame=True)
        self.wait_value("IDH_USERNAME", key.split("@")[0])

    def wait_value(self, element, value):
        # The dialog's values arrive after its page has loaded.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            got = self.b("value", selector="#" + element, frame=True)
            if got == value:
                return
            time.sleep(0.1)
        self.fail("%s never showed %r (last %r)" % (element, value, got))

    def ok(self):
        self.b("click", selector="#IDH_OKBUTTON2", frame=True)

    def dialog_gone(self):
        self.b("wait_visible", selector="#dialog_layer iframe", hidden=True)

    def row_keys(self):
        """The account keys of the list, read in one step: the list is
        refilled a row at a time whenever the service tells of a change."""
        return self.b("texts", selector=ROW + " > span:nth-child(2)")

    def wait_listed(self, key, present=True):
        self.assertTrue(wait_for(lambda: (key in self.row_keys()) == present, 30), self.row_keys())

    def create(self, name, password, **fields):
        self.open_new()
        self.fill(IDH_USERNAME=name, IDH_PASSWORD=password, **fields)
        self.ok()
        self.dialog_gone()
        self.wait_listed(name.lower())

    def logins(self, user, password):
        ports = self.service.ports
        return (smtp_login(ports["SMTP"], user + "@" + DOMAIN, password),
                pop3_login(ports["POP3"], user, password) is not None,
                imap_login(ports["IMAP"], user, password))

    # ---- cases ---------------------------------------------------------------

    def test_new_account_works_at_once_for_smtp_pop3_and_imap(self):
        self.open_new()
        # A new account's page opens refused until a valid name is typed.
        self.assertTrue(self.b("disabled", selector="#IDH_OKBUTTON", frame=True))
        self.fill(IDH_USERNAME="alice")
        self.fill(IDH_PASSWORD="Alice-secret-1", IDH_FULLNAME="Alice Liddell", IDH_DEPT="Wonder")
        self.assertFalse(self.b("disabled", selector="#IDH_OKBUTTON", frame=True))
        self.browser.shot(self.page, "accounts-editor-new")
        self.ok()
        self.dialog_gone()
        self.wait_listed("alice")
        info = self.info("alice")
        self.assertNotIn("Alice-secret-1", info)
        rec = self.record("alice")
        self.assertEqual(rec.get("FULLNAME"), "Alice Liddell")
        self.assertEqual(rec.get("DEPARTMENT"), "Wonder")
        self.assertIn("PASSWORDSHADOW", rec)
        for sub in ("FOLDERS/INBOX", "FOLDERS/SPAM", "FOLDERS/Items Sent", "FOLDERS/Deleted Items", "POP3/INBOX"):
            self.assertTrue(os.path.isdir(os.path.join(self.home("alice"), sub)), sub)
        self.assertTrue(wait_for(lambda: self.logins("alice", "Alice-secret-1") == (True, True, True), 60),
                        self.logins("alice", "Alice-secret-1"))
        self.assertEqual(self.logins("alice", "wrong-password"), (False, False, False))
        self.browser.shot(self.page, "accounts-list")

    def test_account_of_every_domain_made_by_hand_logs_in_by_full_address(self):
        # The index looks at a new account folder once: here before its
        # record is written, as when a record comes a moment after its folder.
        users = os.path.dirname(self.home("zoe"))
        hostdump = os.path.join(self.service.root, "HOSTS", "DEFAULT", "TEMP", "hostdump.ini")
        stamp = lambda: os.stat(hostdump).st_mtime_ns if os.path.exists(hostdump) else 0
        before = stamp()
        os.mkdir(os.path.join(users, "zoe"))
        self.assertTrue(wait_for(lambda: stamp() != before, 60))
        with open(os.path.join(users, "zoe", "info.ini"), "w") as f:
            f.write("PASSWORD=zoe-secret-1\nACCOUNTENABLED=1\nSMTPENABLED=1\nPOP3ENABLED=1\nIMAPENABLED=1\n")
        # No domain in the record: the account answers for every local domain.
        self.assertEqual(self.logins("zoe", "zoe-secret-1"), (True, True, True))

    def list_state(self):
        """The list at one moment: its account keys in order, how many rows
        show and the counter line."""
        return self.js("(() => { const rows = [...document.querySelectorAll('#IDH_USERLIST_UL > li')];"
                       " return [rows.map(li => li.children[1] ? li.children[1].textContent : ''),"
                       " rows.filter(li => li.getClientRects().length > 0).length,"
                       " document.getElementById('IDH_USERLIST_COUNTER').textContent]; })()")

    def test_sort_and_filter(self):
        self.create("kim", "kim-secret", IDH_DEPT="Wonderland")
        self.create("lea", "lea-secret")
        # Each click on the header turns its column's order over.
        # The accounts, once the list has stopped refilling (the service may
        # still tell of the new ones): a list half refilled is in order too.
        stable = []

        def settled():
            first = self.row_keys()
            time.sleep(0.5)
            stable[:] = self.row_keys()
            return "kim" in first and "lea" in first and stable == first
        self.assertTrue(wait_for(settled, 30), stable)
        keys = sorted(stable)
        self.b("click", selector="#USR_HEADER [data-sort=email]")
        self.assertTrue(wait_for(lambda: self.row_keys() == keys, 30), self.row_keys())
        self.b("click", selector="#USR_HEADER [data-sort=email]")
        self.assertTrue(wait_for(lambda: self.row_keys() == keys[::-1], 30), self.row_keys())
        # The filter hides the rows whose texts do not hold the keyword.
        filtered = "Total %d account(s), %d hidden" % (len(keys), len(keys) - 1)
        self.b("fill", selector="#IDH_USR_FILTER", value="onderland")
        self.b("press", key="End")
        # The service may still tell of the new accounts, and the list is
        # refilled then: it ends filtered all the same.
        self.assertTrue(wait_for(lambda: self.list_state() == [keys[::-1], 1, filtered], 30), self.list_state())
        # A refill while the filter is set (here a new order) keeps it.
        self.b("click", selector="#USR_HEADER [data-sort=email]")
        self.assertTrue(wait_for(lambda: self.list_state() == [keys, 1, filtered], 30), self.list_state())
        self.b("fill", selector="#IDH_USR_FILTER", value="")
        self.b("press", key="End")
        self.assertTrue(wait_for(lambda: self.list_state() == [keys, len(keys), "Total %d account(s), 0 hidden"
                                                               % len(keys)], 30), self.list_state())

    def test_editor_refusals(self):
        self.open_new()
        # The page's own tests: a failed test disables OK; a later valid
        # field enables it again, and OK still refuses.
        self.fill(IDH_PASSWORD="long-enough", IDH_USERNAME="bad name")
        self.assertTrue(self.b("disabled", selector="#IDH_OKBUTTON", frame=True))
        self.fill(IDH_TITLE="Dr")
        self.ok()
        self.assertTrue(wait_for(lambda: "Invalid username" in self.b("log")["dialogs"], 10))
        self.fill(IDH_USERNAME="bob", IDH_PASSWORD="abc")
        self.assertEqual(self.b("text", selector="#IDH_PASS_STRENGTH", frame=True), "(Very Weak Password)")
        self.fill(IDH_TITLE="Dr.")
        self.ok()
        self.assertTrue(wait_for(lambda: "Invalid password length" in self.b("log")["dialogs"], 10))
        # "(" passes the page and is refused by save; the dialog stays open.
        self.fill(IDH_USERNAME="a(b", IDH_PASSWORD="long-enough")
        self.ok()
        self.prompt("Illegal character found in user account")
        self.assertTrue(self.b("visible", selector="#IDH_USERNAME", frame=True))
        self.assertFalse(os.path.exists(self.home("a(b")))
        self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
        self.dialog_gone()
        # A name whose record exists: the question, and No keeps the dialog.
        self.create("erin", "erin-secret")
        self.open_new()
        self.fill(IDH_USERNAME="Erin", IDH_PASSWORD="another-secret")
        self.ok()
        self.prompt("Unable to add account, this account name has already existed")
        self.prompt("Target file already exists, overwrite?", "#IDNO")
        self.assertTrue(self.b("visible", selector="#IDH_USERNAME", frame=True))
        # Yes: the console lists the account, so it is refused all the same.
        self.ok()
        self.prompt("Unable to add account, this account name has already existed")
        self.prompt("Target file already exists, overwrite?", "#IDYES")
        self.prompt("Unable to add account, this account name has already existed")
        self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
        self.dialog_gone()
        self.assertEqual(pop3_login(self.service.ports["POP3"], "erin", "erin-secret"), 0)

    def test_member_pick_opens_from_the_editor(self):
        self.create("frank", "frank-secret")
        self.open_new()
        self.fill(IDH_USERNAME="team")
        self.b("click", selector="input[name=GROUP][value=GROUP_ACCOUNT]", frame=True)
        self.b("click", selector="text=Pick..", frame=True)
        self.b("wait_visible", selector="#IDH_PICK_LIST", frame=True)
        self.assertIn("frank", self.b("options", selector="#IDH_PICK_LIST", frame=True))
        self.b("select", selector="#IDH_PICK_LIST", frame=True, value="frank")
        self.browser.shot(self.page, "accounts-pick-member")
        self.b("click", selector="#IDH_OKBUTTON", frame=True)
        self.wait_value("IDH_MEMBERS", "frank")
        self.ok()  # a group account needs no password
        self.dialog_gone()
        self.wait_listed("team")
        rec = self.record("team")
        self.assertEqual((rec["GROUP"], rec["MEMBERS"], rec["AUTHENTICATEWITH"]), ("GROUP_ACCOUNT", "frank", "NOLOGIN"))

    def test_password_change(self):
        self.create("gina", "old-secret")
        self.assertTrue(wait_for(lambda: pop3_login(self.service.ports["POP3"], "gina", "old-secret") == 0, 60))
        self.open_row("gina")
        self.fill(IDH_PASSWORD="new-secret")
        self.ok()
        self.dialog_gone()
        rec = self.record("gina")
        self.assertRegex(rec.get("PASSWORD_LAST_UPDATED_ON", ""), r"^\d{1,2}/\d{1,2}/\d{4}$")
        self.assertTrue(wait_for(lambda: self.logins("gina", "new-secret") == (True, True, True), 60))
        self.assertEqual(self.logins("gina", "old-secret"), (False, False, False))

    def test_rename_while_stopped_keeps_mail_and_login(self):
        self.create("hugo", "hugo-secret")
        self.assertTrue(wait_for(lambda: self.logins("hugo", "hugo-secret") == (True, True, True), 60))
        s = smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=60)
        try:
            s.login("hugo@" + DOMAIN, "hugo-secret")
            self.assertEqual(s.sendmail("hugo@" + DOMAIN, ["hugo@" + DOMAIN], b"Subject: kept\r\n\r\nbody\r\n"), {})
        finally:
            s.quit()
        self.assertEqual(pop3_login(self.service.ports["POP3"], "hugo", "hugo-secret"), 1)
        # While the service runs, the page locks the name.
        self.open_row("hugo")
        # (the program locks it once the editor page has loaded)
        self.assertTrue(wait_for(lambda: self.b("disabled", selector="#IDH_USERNAME", frame=True), 15))
        self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
        self.dialog_gone()
        self.service.stop()
        self.service.proc = None
        try:
            self.open_row("hugo")
            self.assertFalse(self.b("disabled", selector="#IDH_USERNAME", frame=True))
            self.fill(IDH_USERNAME="hugo2")
            self.ok()
            self.dialog_gone()
            self.wait_listed("hugo2")
            self.wait_listed("hugo", present=False)
        finally:
            self.assertTrue(self.service.ready(("SMTP", "POP3", "IMAP")), self.service.stderr())
        self.assertFalse(os.path.exists(self.home("hugo")))
        self.assertEqual(pop3_login(self.service.ports["POP3"], "hugo2", "hugo-secret"), 1)
        self.assertIsNone(pop3_login(self.service.ports["POP3"], "hugo", "hugo-secret"))
        self.assertTrue(imap_login(self.service.ports["IMAP"], "hugo2", "hugo-secret"))

    def test_delete_removes_the_account(self):
        self.create("ivan", "ivan-secret")
        self.assertTrue(wait_for(lambda: pop3_login(self.service.ports["POP3"], "ivan", "ivan-secret") == 0, 60))
        self.b("accept_dialogs", on=True)
        try:
            self.wait_listed("ivan")
            self.b("click", selector="%s:has(span.sp2:text-is(\"ivan\")) >> span.sp1z" % ROW)
            self.wait_listed("ivan", present=False)
        finally:
            self.b("accept_dialogs", on=False)
        self.assertIn("Do you want to delete ivan?", self.b("log")["dialogs"])
        self.assertTrue(wait_for(lambda: not os.path.exists(self.home("ivan")), 30))
        self.assertTrue(wait_for(lambda: pop3_login(self.service.ports["POP3"], "ivan", "ivan-secret") is None, 60))

    def test_markup_in_values_is_shown_as_text(self):
        # Markup the page refuses can still come from outside the console:
        # an account set up by hand with it in FULLNAME.
        hostile = "<img src=x onerror=\"document.title='pwned'\">"
        self.create("a&b", "amp-secret", IDH_FULLNAME="Amp")
        self.service.add_account("mallory", "mallory-secret", FULLNAME=hostile)
        self.wait_listed("mallory")
        # Made outside the console: reported as such in the server activity.
        self.b("wait_text", selector="#IDH_RTMON_SRV_ACTS",
               contains="GUI has detected an external user account addition: mallory")
        # Key and full name of every row, read in one step.
        names = dict(self.js("[...document.querySelectorAll('#IDH_USERLIST_UL > li')].map(li =>"
                             " [li.children[1] ? li.children[1].textContent : '',"
                             "  li.children[4] ? li.children[4].textContent : ''])"))
        for key, name in (("a&b", "Amp"), ("mallory", hostile)):
            self.assertEqual(names.get(key), name, names)
        self.assertEqual(self.b("count", selector="%s img" % ROW), 0)
        self.browser.shot(self.page, "accounts-markup-as-text")
        for key in ("mallory", "a&b"):
            self.open_row(key)
            if key == "mallory":
                self.wait_value("IDH_FULLNAME", hostile)
            self.fill(IDH_DEPT="R&D")
            self.ok()
            self.dialog_gone()
            self.assertTrue(wait_for(lambda: self.record(key).get("DEPARTMENT") == "R&D", 30))
        self.assertEqual(self.record("mallory").get("FULLNAME"), hostile)
        self.assertEqual(self.b("title"), "QOR Mail Server")
        self.b("accept_dialogs", on=True)
        try:
            for key in ("a&b", "mallory"):
                self.wait_listed(key)  # back after the edit's refill
                self.b("click", selector="%s:has(span.sp2:text-is(%s)) >> span.sp1z" % (ROW, json.dumps(key)))
                self.wait_listed(key, present=False)
        finally:
            self.b("accept_dialogs", on=False)
        self.assertTrue(wait_for(lambda: not os.path.exists(self.home("a&b")), 30))
        self.assertTrue(wait_for(lambda: not os.path.exists(self.home("mallory")), 30))
        self.assertEqual(self.b("log")["errors"], [])

if __name__ == "__main__":
    main()
