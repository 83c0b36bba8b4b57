#!/usr/bin/python3
"""The console's lists tab in a real browser against a running service: the
IP access rules (deny-all mode with an exception, the exception removed),
an alias typed in the page that routes mail, a sending limit, and the
page's and the program's checks that refuse bad entries without touching
the files."""
import glob
import os
import smtplib

from qor_console import ConsoleCase, main
from qor_e2e import read_text, wait_for

DOMAIN = "example.test"


def entries(path):
    """The data lines of a list file (its comment header left out)."""
    return [l for l in read_text(path).splitlines() if l and not l.startswith("#")]


class ListsTabTest(ConsoleCase):
    extra_config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                    "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                    "POP3_ENABLED": "NO", "POP3_SSL_ENABLED": "NO"}
    tab = "#page_id_06s"

    @classmethod
    def prepare_service(cls):
        cls.bob = cls.service.add_account("bob", "bob-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        cls.conf = os.path.join(cls.service.root, "CONFIGS")

    @classmethod
    def page_opened(cls):
        super().page_opened()
        # The lists are filled: the default file's allow-all mode is shown.
        cls.browser("wait_text", page=cls.page, selector="#IDH_IP_CHK_MODE", contains="ALLOWALL", timeout=60000)

    def smtp_accepted(self):
        """True when the service greets a client from 127.0.0.1."""
        try:
            s = smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=20)
        except (smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError, ConnectionError):
            return False
        s.quit()
        return True

    def type_new(self, list_id, text):
        b, page = self.browser, self.page
        b("click", page=page, selector="button.sec-new[data-list=%s]" % list_id)
        b("fill", page=page, selector="#%s input.sec-edit" % list_id, value=text)
        b("press", page=page, key="Enter")

    def page_notice(self, text):
        b, page = self.browser, self.page
        b("wait_text", page=page, selector="#qor_page_ask_text", contains=text)
        b("click", page=page, selector="#qor_ask_ok")

    def test_1_deny_all_with_an_exception_and_without_it(self):
        b, page = self.browser, self.page
        path = os.path.join(self.conf, "ipaccess.ini")
        before = read_text(path)
        # The page refuses an address it cannot read, and writes nothing.
        self.type_new("IDH_IPRULE_UL", "10.1.2.256")
        self.page_notice("Illegal IP address or IP range")
        self.assertEqual(b("count", page=page, selector="#IDH_IPRULE_UL li"), 0)
        self.assertEqual(read_text(path), before)

        # An exception to allow-all, then the mode turned to deny-all: the
        # exception becomes the one allowed address.
        self.type_new("IDH_IPRULE_UL", "127.0.0.1")
        self.assertTrue(wait_for(lambda: entries(path) == ["ALLOW=*.*.*.*", "DENY=127.0.0.1"], 30), entries(path))
        b("click", page=page, selector="#IP_CHK_MODE_OBJ2")
        self.assertTrue(wait_for(lambda: entries(path) == ["DENY=*.*.*.*", "ALLOW=127.0.0.1"], 30), entries(path))
        with open(path, "rb") as f:
            whole = f.read()
        self.assertTrue(whole.startswith(b"#") and whole.endswith(b"\r\nDENY=*.*.*.*\r\nALLOW=127.0.0.1"), whole)
        b("wait_text", page=page, selector="#IDH_IPRULE_UL", contains="127.0.0.1")
        self.assertTrue(wait_for(self.smtp_accepted, 60))
        b.shot(page, "console-lists-deny-all")

        # Removing the exception refuses 127.0.0.1.
        b("click", page=page, selector="#IDH_IPRULE_UL li .sp1z")
        b("wait_text", page=page, selector="#qor_page_ask_text", contains="Do you want to delete 127.0.0.1?")
        b("click", page=page, selector="#qor_ask_yes")
        self.assertTrue(wait_for(lambda: entries(path) == ["DENY=*.*.*.*"], 30),
                        (entries(path), b("html", page=page, selector="#IDH_IPRULE_UL")))
        self.assertTrue(wait_for(lambda: not self.smtp_accepted(), 60))
        with self.assertRaises((smtplib.SMTPServerDisconnected, smtplib.SMTPConnectError, ConnectionError)):
            smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=20)

        # Back to allow-all for the other cases.
        b("click", page=page, selector="#IP_CHK_MODE_OBJ1")
        self.assertTrue(wait_for(lambda: entries(path) == ["ALLOW=*.*.*.*"], 30), entries(path))
        self.assertTrue(wait_for(self.smtp_accepted, 60))

    def test_2_alias_typed_in_the_page_routes_mail(self):
        b, page = self.browser, self.page
        path = os.path.join(self.conf, "alias.ini")
        self.type_new("IDH_ALIAS_UL", "Sales@Example.test=bob@example.test")
        self.assertTrue(wait_for(lambda: entries(path) == ["sales@example.test=bob@example.test"], 30),
                        read_text(path))
        inbox = os.path.join(self.bob, "FOLDERS", "INBOX")
        message = ("From: <a@outside.test>\r\nTo: <sales@example.test>\r\nSubject: to the alias\r\n\r\nhello\r\n")

        def delivered():
            s = smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=30)
            try:
                s.sendmail("a@outside.test", ["sales@example.test"], message)
            except smtplib.SMTPRecipientsRefused:
                return False  # the service has not reloaded the aliases yet
            finally:
                s.quit()
            return True
        self.assertTrue(wait_for(delivered, 60))
        self.assertTrue(wait_for(lambda: glob.glob(os.path.join(inbox, "*.eml")), 30))
        self.assertIn("to the alias", read_text(glob.glob(os.path.join(inbox, "*.eml"))[0]))
        b("wait_text", page=page, selector="#IDH_ALIAS_UL", contains="sales@example.test=bob@example.test")

        # "foo" is refused by the page; the file stays as it was.
        before = read_text(path)
        self.type_new("IDH_ALIAS_UL", "foo")
        self.page_notice("Incorrect syntax")
        self.assertEqual(b("count", page=page, selector="#IDH_ALIAS_UL li"), 1)
        # A text that gets past the page is checked again by the program.
        # Each refusal's box is gone before the next text is sent: the next
        # box says the same.
        b("channel", page=page, id="IDH_SEC_ALLIST", data="x@example.test=bob@example.test<br>foo<br>")
        self.prompt("Incorrect syntax")
        b("channel", page=page, id="IDH_SEC_ALLIST", data="x@example.test=bob@example.test\r\nfoo=bar<br>")
        self.prompt("Incorrect syntax")
        self.assertEqual(read_text(path), before)
        b.shot(page, "console-lists-aliases")

    def test_3_sending_limit_and_black_keyword(self):
        b, page = self.browser, self.page
        self.type_new("IDH_SMTPLIMIT_UL", "Big.Example=50")
        limits = os.path.join(self.conf, "limitsmtp.ini")
        self.assertTrue(wait_for(lambda: entries(limits) == ["big.example=50"], 30), read_text(limits))
        ip = os.path.join(self.conf, "ipaccess.ini")
        self.type_new("IDH_BLACKLIST_UL", "spammer")
        self.assertTrue(wait_for(lambda: "BLACK=SPAMMER" in entries(ip), 30), read_text(ip))
        self.type_new("IDH_BLACKLIST_UL", "   ")
        self.page_notice("Keyword must not be blank")
        self.assertEqual(b("log", page=page)["errors"], [])

    def test_4_hand_edited_rules_without_a_default_line_survive_a_page_edit(self):
        b, page = self.browser, self.page
        ip = os.path.join(self.conf, "ipaccess.ini")
        with open(ip, "w", newline="") as f:
            f.write("DENY=10.9.9.9 #old box\r\nALLOW=10.8.8.8\r\nWHITE=10.7.7.7\r\n")
        # The page offers allow-all with the file's DENY entry as its exception.
        b("wait_text", page=page, selector="#IDH_IPRULE_UL", contains="10.9.9.9", timeout=60000)
        b("wait_text", page=page, selector="#IDH_WHITELIST_UL", contains="10.7.7.7")
        self.type_new("IDH_WHITELIST_UL", "10.6.6.6")
        self.assertTrue(wait_for(lambda: "WHITE=10.6.6.6" in entries(ip), 30), read_text(ip))
        self.assertEqual(sorted(entries(ip)), sorted(["ALLOW=*.*.*.*", "DENY=10.9.9.9 #OLD BOX", "ALLOW=10.8.8.8",
                                                      "WHITE=10.7.7.7", "WHITE=10.6.6.6"]))
        self.assertTrue(wait_for(self.smtp_accepted, 60))


if __name__ == "__main__":
    main()
