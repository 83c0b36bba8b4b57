#!/usr/bin/python3
"""The console as an administrator uses it: one walk per tab in a real
browser against the real service, clicking only what the page shows
(buttons, images, list rows, the dialog's close control; the keys the
console knows). Nothing here calls a page function or makes an event by
script; the page is only read. Every error the browser's console shows
over the whole walk (a refused inline script or handler, a missing image,
a script error) is collected and must stay absent.

The cases run in name order on one page; screenshots of each tab go to
the console shots folder."""
import os
import re
import smtplib
import socket
import time

from qor_console import ConsoleCase, main
from qor_e2e import read_text, wait_for

DOMAIN = "example.test"
ROW = "#IDH_USERLIST_UL li"
RED = "rgb(198, 40, 40)"
# The editor's explanation of the password method (the first of the four).
PASSWORD_DETAIL = ("Password: User can log on with correct password. If client presents certificate at the same "
                   "time, then both password and certificate must be correct for logging on")


class ConsoleWalkTest(ConsoleCase):
    extra_config = {"SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO", "LDAP_INTEGRATION_ENABLED": "NO",
                    "SMTP_ARCHIVE_ENABLED": "YES"}

    @classmethod
    def prepare_service(cls):
        cls.service.add_account("ann", "ann-secret-1", FULLNAME="Ann Lee", TITLE="Dr")
        cls.service.add_account("bob", "bob-secret-1", ACCOUNTENABLED="0")

    def open_tab(self, n, name):
        self.b("click", selector="#page_id_%02ds" % n)
        self.assertTrue(self.b("visible", selector="#page_id_%02d" % n))
        return name

    def dialog_gone(self):
        self.b("wait_visible", selector="#dialog_layer .modal-frame", hidden=True)

    def record(self, user):
        values = {}
        for line in read_text(os.path.join(self.service.account_folder(user), "info.ini")).splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                values[k] = v
        return values

    def open_account(self, key):
        self.assertTrue(wait_for(lambda: self.b("count", selector="%s span.sp2:text-is('%s')" % (ROW, key)), 30))
        self.b("click", selector="%s span.sp2:text-is('%s') >> nth=0" % (ROW, key))
        self.assertTrue(wait_for(lambda: self.b("value", selector="#IDH_USERNAME", frame=True) == key, 30))
        # The page set-up (texts, radios) follows the values.
        self.b("wait_text", selector="#st75", frame=True, contains="Password")

    def test_1_summary_dkim_record_and_help_icons(self):
        self.open_tab(1, "summary")
        self.b("wait_text", selector="#IDH_DKIM", contains="TXT qorms._domainkey." + DOMAIN, timeout=120000)
        # The record button and the help icons are images the page shows and loads.
        for img in ("#IDH_SHOW_DKIM_BTN", "#IDH_MX_AVAIL_SOLUTION img"):
            self.assertTrue(self.b("visible", selector=img), img)
            self.assertTrue(wait_for(lambda: self.js("document.querySelector(%r).naturalWidth" % img) > 0, 30), img)
        self.assertIn("docid=2", self.html("#IDH_MX_AVAIL_SOLUTION"))
        self.browser.shot(self.page, "walk-1-summary")
        self.b("click", selector="#IDH_SHOW_DKIM_BTN")
        view = self.b("wait_text", selector="#IDH_TEXT_VIEW", contains="v=DKIM1; p=")
        self.assertTrue(view.startswith("v=DKIM1; p="), view[:40])
        self.browser.shot(self.page, "walk-1-dkim-record")
        self.b("click", selector="#IDOK")
        self.dialog_gone()

    def test_2_settings_vcard_create_and_edit(self):
        self.open_tab(2, "settings")
        card = os.path.join(self.service.root, "HOSTS", "DEFAULT", "CARD", "carol@%s.vcf" % DOMAIN)
        self.b("click", selector="#IDH_RIZEZUV_VCF_NEW")
        self.b("wait_visible", selector="#IDH_DOMAIN_SELECT", frame=True)
        self.fill(IDH_EMAIL="carol@" + DOMAIN, IDH_FULLNAME="Carol King", IDH_TEL="+1 555")
        self.browser.shot(self.page, "walk-2-vcard-editor")
        self.b("click", selector="#IDH_OKBUTTON", frame=True)
        self.dialog_gone()
        self.assertTrue(wait_for(lambda: os.path.exists(card), 30))
        with open(card, "rb") as f:
            text = f.read().decode()
        self.assertIn("\r\nFN:Carol King\r\n", text)
        self.assertIn("\r\nEMAIL;TYPE=PREF;INTERNET:carol@%s\r\n" % DOMAIN, text)
        # Edit offers the contact files and opens the chosen one filled in.
        self.b("click", selector="#IDH_RIZEZUV_VCF_EDIT")
        self.b("wait_visible", selector="#IDH_PICK_LIST", frame=True)
        self.b("select", selector="#IDH_PICK_LIST", frame=True, value="carol@%s.vcf" % DOMAIN)
        self.b("click", selector="#IDH_OKBUTTON", frame=True)
        self.b("wait_visible", selector="#IDH_DOMAIN_SELECT", frame=True)
        self.assertTrue(wait_for(lambda: self.b("value", selector="#IDH_TEL", frame=True) == "+1 555", 30))
        self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
        self.dialog_gone()
        self.browser.shot(self.page, "walk-2-settings")

    def test_3_accounts_enabled_column_and_editor_close(self):
        self.open_tab(3, "accounts")
        self.assertTrue(wait_for(lambda: self.b("count", selector=ROW) >= 2, 60))
        cells = {}
        for i in range(self.b("count", selector=ROW)):
            row = "%s >> nth=%d" % (ROW, i)
            key = self.b("text", selector=row + " >> span.sp2 >> nth=0")
            cells[key] = self.js("(function(){var s=document.querySelectorAll('#IDH_USERLIST_UL li')[%d].children[2];"
                                 "return s.textContent || getComputedStyle(s,'::before').content.replace(/\"/g,'');})()" % i)
        self.assertEqual((cells.get("ann"), cells.get("bob")), ("Yes", "No"), cells)
        self.browser.shot(self.page, "walk-3-accounts")

        # Closing the window saves what the page shows.
        self.open_account("ann")
        self.assertEqual(self.b("text", selector="#st75", frame=True), PASSWORD_DETAIL)
        # Esc is kept from the dialog: it stays open.
        self.b("click", selector="#IDH_FULLNAME", frame=True)
        self.b("press", key="Escape")
        time.sleep(1)
        self.assertTrue(self.b("visible", selector="#dialog_layer iframe"))
        self.fill(IDH_FULLNAME="Ann Walker")
        self.browser.shot(self.page, "walk-3-account-editor")
        self.b("click", selector=".modal-frame .modal-close")
        self.dialog_gone()
        self.assertTrue(wait_for(lambda: self.record("ann").get("FULLNAME") == "Ann Walker", 30), self.record("ann"))

        # A field the page marked red: the close asks, and Yes leaves without saving.
        self.open_account("ann")
        self.b("click", selector="#IDH_TITLE", frame=True)
        self.b("press", key="End")
        self.b("press", key=";")
        self.assertTrue(wait_for(lambda: self.b("disabled", selector="#IDH_OKBUTTON", frame=True), 10))
        self.b("click", selector=".modal-frame .modal-close")
        self.b("wait_text", selector=".modal-frame .prompt-text", contains="Some of the red-colored input area")
        self.b("click", selector="#IDYES")
        self.dialog_gone()
        self.assertEqual(self.record("ann").get("TITLE"), "Dr")

    def test_4_monitor_local_delivery_opens_from_the_mail_log(self):
        # The mail line names the archive copy (the spool file it came from is gone).
        self.open_tab(4, "monitor")
        s = smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=60)
        try:
            s.sendmail("zed@outside.test", ["ann@" + DOMAIN],
                       "From: zed@outside.test\r\nTo: ann@%s\r\nSubject: walk test\r\n\r\nhello Ann\r\n" % DOMAIN)
        finally:
            s.quit()
        line = "#IDH_RTMON_MAIL_ACTS li"
        self.b("wait_text", selector=line, contains="walk test", timeout=120000)
        # A delivery to a local account is incoming mail, not an error.
        self.assertEqual(self.b("count", selector=line + " .timee"), 1)
        look = self.js("(function(){var li=document.querySelector('#IDH_RTMON_MAIL_ACTS li');"
                       "return [getComputedStyle(li).color, getComputedStyle(li.querySelector('.timee'),'::before').color];})()")
        self.assertNotIn(RED, look)
        self.browser.shot(self.page, "walk-4-monitor")
        self.b("click", selector=line + " .emlsp")
        self.b("wait_text", selector=".modal-frame .prompt-text", contains=".eml")
        self.b("click", selector="#IDYES")
        self.b("wait_text", selector="#IDH_TEXT_VIEW", contains="Subject: walk test")
        self.browser.shot(self.page, "walk-4-message")
        self.b("click", selector="#IDOK")
        self.dialog_gone()

    def test_5_rules_and_lists(self):
        self.open_tab(5, "rules")
        # The rule editor ends from its window's close control too.
        self.b("click", selector="#rule_add_btn")
        self.b("wait_visible", selector="#dialog_layer iframe")
        self.b("click", selector=".modal-frame .modal-close")
        self.dialog_gone()
        self.browser.shot(self.page, "walk-5-rules")
        self.open_tab(6, "lists")
        self.browser.shot(self.page, "walk-6-lists")

    def test_6_version_and_about(self):
        self.open_tab(7, "version")
        # The version the console shows is the one the service greets with.
        version = self.b("text", selector="#IDH_VERSION_TEXT")
        self.assertRegex(version, r"^QOR Mail Server \d+\.\d+\.\d+$")
        self.assertEqual(version, self.smtp_greeting_product())
        self.assertTrue(self.b("text", selector="#IDH_ABOUT_TEXT").strip())
        self.browser.shot(self.page, "walk-7-version")
        self.b("click", selector="#IDM_ABOUTBOX")
        self.b("wait_text", selector=".modal-frame .prompt-text", contains=version)
        self.assertEqual(self.b("text", selector=".modal-frame .modal-title"), "About")
        self.browser.shot(self.page, "walk-7-about")
        self.b("click", selector="#IDOK")
        self.dialog_gone()
        # Esc on the page asks whether to quit; No keeps the console.
        self.b("press", key="Escape")
        self.b("wait_text", selector=".modal-frame .prompt-text", contains="Are you sure you want to quit GUI?")
        self.b("click", selector="#IDNO")
        self.dialog_gone()

    def smtp_greeting_product(self):
        """The product and version the service's SMTP greeting names."""
        with socket.create_connection(("127.0.0.1", self.service.ports["SMTP"]), timeout=60) as c:
            line = c.makefile("rb").readline().decode()
        m = re.match(r"^220 (.*?) at ", line)
        self.assertTrue(m, line)
        return m.group(1)

    def test_9_no_console_error_over_the_walk(self):
        log = self.b("log")
        self.assertEqual(log["errors"], [])
        self.assertEqual(log["console"], [])


if __name__ == "__main__":
    main()
