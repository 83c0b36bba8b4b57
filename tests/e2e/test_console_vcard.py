#!/usr/bin/python3
"""The vCard editor in a real browser: the contact file it writes (byte-exact),
the file it reads back, the checks of the page and of the program, and the
add-on's Edit and Manage actions listing the CARD folder. The editor is
opened by qor_console_harness as the add-on buttons will open it."""
import os

from qor_console import ConsoleCase, main
from qor_e2e import wait_for

ILLEGAL_NAME = "Name includes illegal character(s), unable to save settings"


class VcardTest(ConsoleCase):
    harness = True

    @classmethod
    def page_opened(cls):
        cls.card = os.path.join(cls.base, "data", "HOSTS", "DEFAULT", "CARD")
        cls.browser("channel", page=cls.page, id="IDH_TEST_DOMAINS", data="a.test,b.test")
        assert cls.console.wait_line("DOMAINS-END")

    def open_editor(self, code="3"):
        b, page = self.browser, self.page
        b("channel", page=page, id="IDH_TEST_VCARD", data=code)
        b("wait_visible", page=page, selector="#IDH_DOMAIN_SELECT", frame=True)

    def card_file(self, name):
        with open(os.path.join(self.card, name), "rb") as f:
            return f.read()

    def test_1_create_writes_the_contact_file_byte_exact(self):
        b, page = self.browser, self.page
        self.open_editor()
        self.assertEqual(b("options", page=page, selector="#IDH_DOMAIN_SELECT", frame=True),
                         ["a.test", "b.test", "All Local Domains"])
        self.assertEqual(b("value", page=page, selector="#IDH_DOMAIN_SELECT", frame=True), "")
        b("select", page=page, selector="#IDH_DOMAIN_SELECT", frame=True, value="a.test")
        self.fill({"IDH_EMAIL": "ann@a.test", "IDH_FULLNAME": "Ann Lee", "IDH_TITLE": "Boss", "IDH_COMP": "ACME",
                   "IDH_TEL": "+1 555", "IDH_CELLPHONE": "+1 556", "IDH_FAX": "+1 557", "IDH_ADR": "1 Main St",
                   "IDH_WWW": "http://x.test:8080/p", "IDH_NOTE": "h\u00e9llo & "})
        # The page marks a refused character while typing.
        b("click", page=page, selector="#IDH_FULLNAME", frame=True)
        b("press", page=page, key="End")
        b("press", page=page, key=";")
        self.assertTrue(wait_for(lambda: b("eval", page=page, expr=(
            "document.querySelector('#dialog_layer iframe').contentDocument.getElementById('IDH_OKBUTTON').disabled")), 10))
        self.assertEqual(b("eval", page=page, expr=(
            "document.querySelector('#dialog_layer iframe').contentDocument.getElementById('IDH_FULLNAME').title")),
            ILLEGAL_NAME)
        b("press", page=page, key="Backspace")
        self.assertTrue(wait_for(lambda: not b("eval", page=page, expr=(
            "document.querySelector('#dialog_layer iframe').contentDocument.getElementById('IDH_OKBUTTON').disabled")), 10))
        b.shot(page, "console-vcard-editor")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("VCARD-END"), "VCARD-END")
        self.assertEqual(self.card_file("ann@a.test.vcf"), (
            "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Ann Lee\r\nN;CHARSET=utf-8:Ann Lee\r\nFN:Ann Lee\r\n"
            "FN;CHARSET=utf-8:Ann Lee\r\nTITLE:Boss\r\nTITLE;CHARSET=utf-8:Boss\r\nORG:ACME;\r\n"
            "ORG;CHARSET=utf-8:ACME;\r\nURL;WORK:http://x.test:8080/p\r\nTEL;WORK;FAX:+1 557\r\n"
            "ADR;WORK;PREF:1 Main St\r\nNOTE;CHARSET=utf-8:h\u00e9llo & \r\nTEL;WORK;VOICE:+1 555\r\n"
            "TEL;CELL;VOICE:+1 556\r\nEMAIL;TYPE=PREF;INTERNET:ann@a.test\r\nX-QOR-RESTRICT-DOMAIN:a.test\r\n"
            "END:VCARD\r\n").encode())

    def test_2_program_refuses_what_would_add_lines_or_leave_the_folder(self):
        b, page = self.browser, self.page
        before = sorted(os.listdir(self.card))
        self.open_editor()
        modal = int(b("eval", page=page, expr="document.querySelector('#dialog_layer iframe').id.split('_').pop()"))
        document = int(b("eval", page=page, expr="document.body.getAttribute('data-document')"))
        for values, text in [
                ({"IDH_EMAIL": "eve@a.test", "IDH_FULLNAME": "Eve\r\nEMAIL;TYPE=PREF;INTERNET:x@y"}, ILLEGAL_NAME),
                ({"IDH_EMAIL": "eve@a.test", "IDH_DOMAIN": "a.test\nX-EVIL:1"}, "unable to save settings"),
                ({"IDH_EMAIL": "../../eve@a.test"}, "The e-mail address cannot name a contact file: ../../eve@a.test")]:
            self.assertEqual(self.post_click("IDH_OKBUTTON_PS", values=values, modal=modal, document=document), 204)
            self.reminder(text)
        # The dialog is still open with what was typed; an address without
        # "@" ends it without writing and says so.
        self.fill({"IDH_EMAIL": "no-at-sign", "IDH_FULLNAME": "Nobody"})
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.reminder('"no-at-sign" is not an e-mail address; the contact was not saved')
        self.assertEqual(self.console.wait_line("VCARD-END"), "VCARD-END")
        self.assertEqual(sorted(os.listdir(self.card)), before)

    def test_3_edit_reads_another_programs_file_and_manage_lists_the_folder(self):
        b, page = self.browser, self.page
        with open(os.path.join(self.card, "other@b.test.vcf"), "wb") as f:
            f.write(b"BEGIN:VCARD\nVERSION:3.0\n  FN : Other One \nEMAIL;TYPE=INTERNET;TYPE=WORK:other@b.test\n"
                    b"TEL;TYPE=CELL:999\nORG:Solo;\nURL:https://o.test/x:y\nnote;charset=utf-8:n\xc3\xa9\n"
                    b"X-QOR-RESTRICT-DOMAIN:gone.test\nEND:VCARD\n")
        b("channel", page=page, id="IDH_TEST_VCARD", data="4")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        self.assertEqual(b("options", page=page, selector="#IDH_PICK_LIST", frame=True),
                         ["ann@a.test.vcf", "other@b.test.vcf"])
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="other@b.test.vcf")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        b("wait_visible", page=page, selector="#IDH_DOMAIN_SELECT", frame=True)
        got = {id_: b("value", page=page, selector="#" + id_, frame=True)
               for id_ in ("IDH_EMAIL", "IDH_FULLNAME", "IDH_COMP", "IDH_DEPT", "IDH_CELLPHONE", "IDH_WWW", "IDH_NOTE")}
        # "Solo;" is a company without a department: it reads back as such.
        self.assertEqual(got, {"IDH_EMAIL": "other@b.test", "IDH_FULLNAME": "Other One", "IDH_COMP": "Solo",
                               "IDH_DEPT": "", "IDH_CELLPHONE": "", "IDH_WWW": "https://o.test/x:y",
                               "IDH_NOTE": "n\u00e9"})
        # A restricted domain no longer served stays selected as its own option.
        self.assertEqual(b("options", page=page, selector="#IDH_DOMAIN_SELECT", frame=True),
                         ["a.test", "b.test", "gone.test"])
        self.assertEqual(b("value", page=page, selector="#IDH_DOMAIN_SELECT", frame=True), "gone.test")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("VCARD-END"), "VCARD-END")
        text = self.card_file("other@b.test.vcf").decode()
        self.assertTrue(text.startswith("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Other One\r\n"), text)
        self.assertIn("\r\nORG:Solo;\r\n", text)  # the company survives the edit
        self.assertIn("\r\nX-QOR-RESTRICT-DOMAIN:gone.test\r\nEND:VCARD\r\n", text)

        b("channel", page=page, id="IDH_TEST_VCARD", data="5")
        view = b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="other@b.test.vcf")
        self.assertIn("ann@a.test.vcf", view)
        b("click", page=page, selector="#IDOK")
        self.assertEqual(self.console.wait_line("VCARD-END"), "VCARD-END")


if __name__ == "__main__":
    main(harness=True)
