#!/usr/bin/python3
"""Texts from outside shown by the console, in a real browser against a real
service: status records keep their formatting only (no ids, positioning or
links), and account names refuse format, control and invisible characters."""
import os

from qor_console import ConsoleCase, main, record, send_record

ROW = "#IDH_USERLIST_UL li"


class RecordMarkupTest(ConsoleCase):
    extra_config = {"POP3_SSL_ENABLED": "NO", "IMAP_SSL_ENABLED": "NO", "SMTP_SSL_ENABLED": "NO",
                    "SMTP_PRIMARY_DOMAIN": "markup.test", "LDAP_INTEGRATION_ENABLED": "NO"}
    await_service_started = True

    def test_1_records_keep_their_formatting_only(self):
        cover = ("<b id=ButtonQuitGUI class=mon-overlay style=\"position:fixed;inset:0;z-index:9999;"
                 "background:rgba(0,0,0,.01)\">covered</b> <a href=\"http://127.0.0.1:1/x\" target=_blank>link</a> "
                 "<span class=infsp title=\"the remark\">kept</span> <span class=\"infsp modal-frame\">plain</span>")
        send_record(self.service.program_dir, record("1.1.1", cover))
        send_record(self.service.program_dir, record("1.2.0", "mail " + cover))
        # An element record keeps the counter's own click id, no other.
        send_record(self.service.program_dir, record(
            "3.1.8", "IDH_GARBAGE_COUNT <span class=infos id=IDH_GARBAGE_COUNT_A>7</span>"
                     "<span id=ButtonQuitGUI style=\"position:fixed;inset:0\">over</span>"))
        self.b("click", selector="#page_id_04s")
        self.b("wait_text", selector="#IDH_RTMON_SRV_ACTS", contains="covered link kept plain")
        self.b("wait_text", selector="#IDH_RTMON_MAIL_ACTS", contains="mail covered link kept plain")
        self.b("wait_text", selector="#IDH_GARBAGE_COUNT", contains="7over")
        # What the administrator clicks next is what is under the pointer:
        # the tab, not a record laid over the page.
        self.b("click", selector="#page_id_02s", timeout=10000)
        self.assertTrue(self.b("visible", selector="#page_id_02"))
        self.assertEqual(self.b("count", selector=".modal-frame"), 0)
        self.assertEqual(self.b("count", selector="#ButtonQuitGUI"), 1)
        self.b("click", selector="#page_id_04s", timeout=10000)
        for list_id in ("#IDH_RTMON_SRV_ACTS", "#IDH_RTMON_MAIL_ACTS"):
            html = self.b("html", selector=list_id)
            for gone in ("ButtonQuitGUI", "style=", "position", "href", "target", "mon-overlay", "modal-frame"):
                self.assertNotIn(gone, html)
            self.assertIn("<b>covered</b>", html)
            self.assertIn('title="the remark"', html)
            self.assertIn('class="infsp"', html)
        counter = self.b("html", selector="#IDH_GARBAGE_COUNT")
        self.assertIn('id="IDH_GARBAGE_COUNT_A"', counter)
        self.assertIn('class="infos"', counter)
        self.assertNotIn("ButtonQuitGUI", counter)
        self.assertNotIn("style=", counter)
        self.browser.shot(self.page, "console-forged-records")

    def test_2_account_names_refuse_format_control_and_invisible_characters(self):
        self.b("click", selector="#page_id_03s")
        # From "bob\u3164" on each shows as "bob": Hangul fillers, a grapheme
        # joiner, the braille pattern blank.
        for name in ("bob\u202etxt", "\u2066bob", "b\u200fob", "bob\u00ad", "bob\u3164", "bob\u115f",
                     "bo\u034fb", "bob\u2800"):
            self.b("click", selector="#USR_ADD_BUTTON")
            self.b("wait_visible", selector="#IDH_DOMAIN_SELECT", frame=True)
            self.fill(IDH_USERNAME=name, IDH_PASSWORD="long-enough")
            self.b("click", selector="#IDH_OKBUTTON2", frame=True)
            self.prompt("Illegal character found in user account")
            self.assertTrue(self.b("visible", selector="#IDH_USERNAME", frame=True))
            self.close_editor()
        users = os.path.join(self.service.root, "HOSTS", "DEFAULT", "USERS")
        self.assertEqual(sorted(n for n in os.listdir(users) if n.startswith("b")), [])


if __name__ == "__main__":
    main()
