#!/usr/bin/python3
"""Values the console takes from outside, in a real browser against a real
service: config.ini never takes a line break, whichever writer of it a value
reaches (the UID optimisation, the monitors, the settings tab's write-back).
Record markup and account names: test_console_record_markup.py."""
import imaplib
import json
import os
import smtplib

from qor_console import ConsoleCase, main
from qor_e2e import wait_for

DOMAIN = "forged.test"
# A value that would add a line (a key) of its own to config.ini.
BREAKS = ("x\r\nDEBUG_LEVEL=9", "x\nDEBUG_LEVEL=9", "x\rDEBUG_LEVEL=9", "x\x00DEBUG_LEVEL=9")
NOTES = "Notes for IMAP UID Optimization"
ROW = "#IDH_USERLIST_UL li"


class ForgedValuesTest(ConsoleCase):
    """One service, one console, one page; the cases run in numbered order."""
    extra_config = {"POP3_SSL_ENABLED": "NO", "IMAP_SSL_ENABLED": "NO", "SMTP_SSL_ENABLED": "NO",
                    "SMTP_PRIMARY_DOMAIN": DOMAIN, "DEBUG_LEVEL": "0", "LDAP_INTEGRATION_ENABLED": "NO"}
    ready_kinds = ("SMTP", "IMAP")
    await_service_started = True

    @classmethod
    def prepare_service(cls):
        cls.service.add_account("ann", "ann-secret")

    def config(self):
        """config.ini as stored, line ends untouched."""
        with open(os.path.join(self.service.root, "CONFIGS", "config.ini"), "rb") as f:
            return f.read().decode("utf-8")

    def assert_no_forged_line(self, text):
        self.assertNotIn("DEBUG_LEVEL=9", text)
        self.assertNotIn("\x00", text)
        # Every line ends in CR LF; no lone CR or LF inside one.
        body = text[:-2] if text.endswith("\r\n") else text
        for line in body.split("\r\n"):
            self.assertNotIn("\r", line, repr(text))
            self.assertNotIn("\n", line, repr(text))

    def open_editor(self, key):
        self.b("click", selector="#page_id_03s")
        self.assertTrue(wait_for(lambda: self.b("count", selector="%s span.sp2:text-is(%s)" % (ROW, json.dumps(key))),
                                 60))
        self.b("click", selector="%s span.sp2:text-is(%s) >> nth=0" % (ROW, json.dumps(key)))
        self.b("wait_visible", selector="#OPTIMIZE_BUTTON", frame=True)
        self.assertTrue(wait_for(lambda: self.b("value", selector="#IDH_USERNAME", frame=True) == key, 30))

    def test_2_uid_optimisation_asks_first_and_kicks_the_loaded_account(self):
        home = self.service.account_folder("ann")
        with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=60) as s:
            s.sendmail("x@" + DOMAIN, ["ann@" + DOMAIN], b"Subject: one\r\n\r\nbody\r\n")
        inbox = os.path.join(home, "FOLDERS", "INBOX")
        self.assertTrue(wait_for(lambda: any(n.endswith(".eml") for n in os.listdir(inbox)), 60))
        before = self.config()
        self.open_editor("ann")
        # Nothing is written while the question is open, nor after No.
        self.b("click", selector="#OPTIMIZE_BUTTON", frame=True)
        self.b("wait_text", selector=".modal-frame .prompt-text", contains=NOTES)
        self.assertEqual(self.config(), before)
        self.prompt(NOTES, "#IDNO")
        self.assertEqual(self.config(), before)
        # Forged name fields: the account the editor loaded is the one kicked
        # and renumbered; config.ini never takes the forged text.
        document = int(self.js("document.body.getAttribute('data-document')"))
        for n, name in enumerate(BREAKS):
            imap = imaplib.IMAP4("127.0.0.1", self.service.ports["IMAP"], timeout=60)
            imap.login("ann", "ann-secret")
            imap.select("INBOX")
            self.assertEqual(self.post_click("IDH_TOOL_BUTTON_OPT", "", {"IDH_USERNAME": name}, modal=1,
                                             document=document), 204)
            self.b("wait_text", selector=".modal-frame .prompt-text", contains=NOTES)
            self.assertNotIn("KICKUSER", self.config())
            self.prompt(NOTES, "#IDYES")
            self.prompt("Number of total optimized IMAP messages: 1")

            def closed():
                try:
                    imap.noop()
                    return False
                except (imaplib.IMAP4.abort, imaplib.IMAP4.error, OSError):
                    return True
            self.assertTrue(wait_for(closed, 60), "ann's session stayed open (%r)" % name)
            imap.shutdown()
            self.assertTrue(wait_for(lambda: "DEBUG_PIPE=\r\n" in self.config(), 30), self.config())
            self.assert_no_forged_line(self.config())
            self.assertNotIn("KICKUSER", self.config())
        self.close_editor()

    def test_3_monitor_clicks_write_only_their_own_words(self):
        before = self.config()
        for value in BREAKS:
            for id_, data in (("IDH_MON_ACTIVE", "STARTSMTP" + value[1:]), ("IDH_MON_ACTIVE", "START" + value),
                              ("IDH_MON_RESEND_NOTIFY", "resend" + value[1:])):
                self.assertEqual(self.post_click(id_, data), 204)
        # A real switch afterwards shows the clicks were all handled.
        self.assertEqual(self.post_click("IDH_MON_ACTIVE", "STARTIMAP"), 204)
        self.assertTrue(wait_for(lambda: "DEBUG_PIPE=IMAP\r\n" in self.config(), 30), self.config())
        self.assert_no_forged_line(self.config())
        self.assertEqual(self.post_click("IDH_MON_ACTIVE", "STOP"), 204)
        self.assertTrue(wait_for(lambda: "DEBUG_PIPE=\r\n" in self.config(), 30), self.config())
        self.assertEqual(before.count("\r\n"), self.config().count("\r\n"))

    def test_5_settings_write_back_no_stored_line_break(self):
        # A stored value holding a CR (the loader splits at LF only) and a
        # page value out of range for that key: the stored one would be
        # written back, so nothing is written.
        path = os.path.join(self.service.root, "CONFIGS", "config.ini")
        with open(path + ".tmp", "wb") as f:
            f.write((self.config() + "CONN_IDLE_TIMEOUT=300\rDEBUG_LEVEL=9\r\n").encode())
        os.rename(path + ".tmp", path)
        stored = self.config()
        b = self.browser

        # A page opened once the console has read the file shows the value.
        def page_with_value():
            page = self.open_new_page()
            try:
                b("wait_text", page=page, selector="#IDH_CONN_IDLE_TIMEOUT", contains="300 DEBUG_LEVEL=9",
                  timeout=10000)
                return page
            except AssertionError:
                b("close_page", page=page)
                return None
        page = None
        for _ in range(6):
            page = page_with_value()
            if page:
                break
        self.assertIsNotNone(page, "the console never read the changed file")
        document = b("wait_connected", page=page)
        for sent in ("5", "300 DEBUG_LEVEL=9"):
            self.assertEqual(self.post_click("IDH_CONFIG_CHANGE_NOTIFY", json.dumps({"CONN_IDLE_TIMEOUT": sent}),
                                             document=document), 204)
        b("click", page=page, selector="#page_id_04s")
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS",
          contains="the value of CONN_IDLE_TIMEOUT holds a line break or a NUL character")
        self.assertEqual(self.config(), stored)


if __name__ == "__main__":
    main()
