#!/usr/bin/python3
"""The console's configuration tab against a running service, in a real
browser: edits in the page rewrite config.ini whole, the service follows
the new file, and the console checks again what the page sends."""
import json
import os
import smtplib
import subprocess

from qor_console import ConsoleCase, main
from qor_e2e import free_ports, read_text, wait_for

HEADER = "# THIS FILE IS STORED IN UTF8 NO BOM"
PASSWORD_LINES = ("LDAP_INTEGRATION_PASSWORDSHADOW", "SMTP_EXTRELAY_PASSWORDSHADOW")


def config_lines(text):
    """The "key=value" lines of the file as pairs (its first line, the
    comment every new file starts with, left out)."""
    assert text.endswith("\r\n"), repr(text[-20:])
    lines = text[:-2].split("\r\n")
    if lines[0] == HEADER:
        lines = lines[1:]
    return [tuple(line.split("=", 1)) for line in lines]


class SettingsTest(ConsoleCase):
    """One service, one console and one page for the whole class; the cases
    run in their numbered order."""
    extra_config = {
        "POP3_ENABLED": "NO", "POP3_SSL_ENABLED": "NO", "IMAP_SSL_ENABLED": "NO", "SMTP_SSL_ENABLED": "NO",
        "DEBUG_LEVEL": "0", "SMTP_EXTRELAY_ENABLED": "YES", "SMTP_EXTRELAY_HOST": "127.0.0.1",
        "SMTP_EXTRELAY_USER": "relay", "QOR_KEY_WITHOUT_ELEMENT": "kept as it is",
        "SMTP_PRIMARY_DOMAIN": "settings.test", "ANTIVIRUS_ENABLED": "AVAST",
        "ANTIVIRUS_AVAST_CMDLINE": "/nonexistent/scanner"}
    tab = "#page_id_02s"

    @classmethod
    def prepare_service(cls):
        cls.path = os.path.join(cls.service.root, "CONFIGS", "config.ini")

    @classmethod
    def console_env(cls):
        # The file as the running service left it, before any page opens.
        with open(cls.path, "rb") as f:
            cls.before_page = f.read()
        cls.mtime_before_page = os.stat(cls.path).st_mtime_ns
        return super().console_env()

    @classmethod
    def page_opened(cls):
        cls.document = cls.browser("wait_connected", page=cls.page)
        super().page_opened()

    @classmethod
    def text(cls):
        with open(cls.path, "rb") as f:
            return f.read().decode("utf-8")

    def edit(self, key, value):
        """Clicks the setting's field, types the value and leaves the field."""
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_%s" % key)
        b("fill", page=page, selector="#IDH_%s_INPUT" % key, value=value)
        b("press", page=page, key="Tab")
        b("wait_visible", page=page, selector="#IDH_%s_INPUT" % key, hidden=True)

    def wait_value(self, key, value):
        line = "\r\n%s=%s\r\n" % (key, value)
        self.assertTrue(wait_for(lambda: line in "\r\n" + self.text(), 60), self.text())

    def fill_mark(self):
        """The mark of the pass-phrase field's latest fill the page holds."""
        return self.browser("eval", page=self.page, expr="document.getElementById('IDH_PASS_FILL').value")

    def change_click(self, data, values=None):
        """A settings change posted the way the page posts it, with a datum
        and input values of our own."""
        return self.post_click("IDH_CONFIG_CHANGE_NOTIFY", json.dumps(data), values, document=self.document)

    def test_0_opening_the_page_with_nothing_changed_leaves_config_ini_untouched(self):
        b, page = self.browser, self.page
        # The page's fills are over once the display mode is set, which asks
        # for a write; a question the program asks afterwards is handled
        # after that write, if any, on the console's one loop.
        self.assertTrue(wait_for(lambda: b("eval", page=page, expr=(
            "document.getElementById('li_id_cfg_33').style.display === 'none'")), 60))
        self.assertEqual(b("text", page=page, selector="#IDH_CFG_MODE"), "SIMPLE")
        b("click", page=page, selector="#ButtonQuitGUI")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="Are you sure you want to quit GUI?")
        b("click", page=page, selector="#IDNO")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), self.before_page)
        self.assertEqual(os.stat(self.path).st_mtime_ns, self.mtime_before_page)
        self.assertTrue(self.before_page.startswith(HEADER.encode() + b"\r\n"))

    def test_1_smtp_port_changed_in_the_page_moves_the_listener(self):
        b, page = self.browser, self.page
        old = self.service.ports["SMTP"]
        b("wait_text", page=page, selector="#IDH_SMTP_PORT", contains=str(old))
        new = free_ports(1)[0]
        self.edit("SMTP_PORT", str(new))
        self.wait_value("SMTP_PORT", new)

        def greets():
            try:
                with smtplib.SMTP("127.0.0.1", new, timeout=10) as s:
                    return s.ehlo()[0] == 250
            except OSError:
                return False
        self.assertTrue(wait_for(greets, 60))
        self.service.ports["SMTP"] = new
        b.shot(page, "console-settings")

    def test_2_value_out_of_range_shows_the_old_one_and_writes_nothing(self):
        b, page = self.browser, self.page
        port = str(self.service.ports["SMTP"])
        b("wait_text", page=page, selector="#IDH_SMTP_PORT", contains=port)
        before = self.text()
        for bad in ("70000", "0", "25x", ""):
            self.edit("SMTP_PORT", bad)
            self.assertEqual(b("text", page=page, selector="#IDH_SMTP_PORT"), port)
        # A change that is written afterwards carries the old port.
        b("click", page=page, selector="#IDH_MODE_ADVANCED_BTN")
        self.wait_value("CFG_MODE", "ADVANCED")
        after = self.text()
        self.assertEqual(after.replace("CFG_MODE=ADVANCED", "CFG_MODE=SIMPLE"), before)

    def test_3_saved_file_is_in_the_console_form_byte_for_byte(self):
        b, page = self.browser, self.page
        b("wait_visible", page=page, selector="#IDH_SMTP_EXTRELAY_USER")
        self.edit("SMTP_EXTRELAY_USER", "a&b<c")
        self.wait_value("SMTP_EXTRELAY_USER", "a&b<c")
        b("fill", page=page, selector="#SMTP_EXTRELAY_PASS_INPUT", value="p&ss <w>")
        b("press", page=page, key="Tab")
        self.assertTrue(wait_for(lambda: config_lines(self.text())[-1][1] != "", 60), self.text())
        text = self.text()
        # The first line a new file has, then no comment line, no blank
        # line, every line "key=value".
        self.assertTrue(text.startswith(HEADER + "\r\n"), text[:80])
        lines = config_lines(text)
        keys = [k for k, _ in lines]
        self.assertTrue(all(len(kv) == 2 and kv[0] and not kv[0].startswith("#") for kv in lines), text)
        # Sorted with letters compared as lower case; the stored passwords last.
        self.assertEqual(tuple(keys[-2:]), PASSWORD_LINES)
        self.assertEqual(keys[:-2], sorted(keys[:-2], key=str.lower))
        self.assertEqual(len(set(k.upper() for k in keys)), len(keys))
        self.assertNotIn("SMTP_EXTRELAY_PASS", keys)
        self.assertNotIn("LDAP_INTEGRATION_PASS", keys)
        self.assertNotIn("p&ss", text)
        values = dict(lines)
        # Keys without a field keep their values; defaults are written too.
        self.assertEqual(values["DEBUG_LEVEL"], "0")
        self.assertEqual(values["QOR_KEY_WITHOUT_ELEMENT"], "kept as it is")
        self.assertEqual(values["SMTP_EXTRELAY_USER"], "a&b<c")
        self.assertEqual(values["SECURITY_LPC_ATTEMPTS"], "20")
        self.assertEqual(values["LDAP_INTEGRATION_PASSWORDSHADOW"], "")
        self.assertEqual(self.decipher(values["SMTP_EXTRELAY_PASSWORDSHADOW"]), "p&ss <w>")
        # The page shows the texts as typed, and reloads them from the file.
        self.assertEqual(b("text", page=page, selector="#IDH_SMTP_EXTRELAY_USER"), "a&b<c")
        b("wait_text", page=page, selector="#IDH_SMTP_EXTRELAY_USER", contains="a&b<c")
        b.shot(page, "console-settings-advanced")

    def decipher(self, shadow):
        secrets = dict(line.split("=", 1) for line in read_text(
            os.path.join(self.service.root, "CONFIGS", "installation-secrets.ini")).splitlines() if "=" in line)
        out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-d", "-a", "-A",
                              "-K", secrets["CIPHER_KEY"].strip().encode().hex(),
                              "-iv", secrets["CIPHER_IV"].strip().encode().hex()],
                             input=shadow.encode(), capture_output=True, check=True, timeout=30)
        return out.stdout.decode()

    def test_4_forged_posts_are_checked_on_the_server(self):
        b, page = self.browser, self.page
        before = self.text()
        forged = {"SMTP_EXTRELAY_USER": "x\r\nSMTP_EXTRELAY_ENABLED=ALWAYS", "SMTP_PORT": "2525"}
        for value in ("x\r\nSMTP_EXTRELAY_ENABLED=ALWAYS", "x\nSMTP_EXTRELAY_ENABLED=ALWAYS", "x\x00y"):
            forged["SMTP_EXTRELAY_USER"] = value
            self.assertEqual(self.change_click(forged), 204)
        b("click", page=page, selector="#page_id_04s")
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS", contains="holds a line break or a NUL character")
        self.assertEqual(self.text(), before)
        self.assertNotIn("ALWAYS", self.text())
        # Out of range on the server as in the page: the stored value stays,
        # the rest is written; a key the map does not hold is not written.
        inode = os.stat(self.path).st_ino
        port = str(self.service.ports["SMTP"])
        self.assertEqual(self.change_click({"SMTP_PORT": "70000", "IMAP_PORT": "0", "CONN_IDLE_TIMEOUT": "5",
                                           "SMTP_EHLO_NAME": "mx.forged"}), 204)
        self.assertTrue(wait_for(lambda: os.stat(self.path).st_ino != inode, 60))
        values = dict(config_lines(self.text()))
        self.assertEqual(values["SMTP_PORT"], port)
        self.assertEqual(values["IMAP_PORT"], str(self.service.ports["IMAP"]))
        self.assertNotIn("CONN_IDLE_TIMEOUT", values)
        self.assertEqual(values["SMTP_EHLO_NAME"], "mx.forged")
        b("click", page=page, selector="#page_id_02s")
        self.assertEqual(b("text", page=page, selector="#IDH_SMTP_PORT"), port)
        self.assertEqual(b("log", page=page)["errors"], [])

    def test_5_scanner_picker_asks_for_a_path_on_the_server(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#page_id_02s")
        field = "#IDH_ANTIVIRUS_AVAST_CMDLINE"
        b("wait_text", page=page, selector=field, contains="/nonexistent/scanner")
        self.assertEqual(b("count", page=page, selector=field + '[style*="255, 51, 51"]'), 1)  # red: missing
        b("click", page=page, selector="#IDH_AV_B1")
        b("wait_text", page=page, selector=".modal-frame .modal-title", contains="AVAST command line")
        self.assertEqual(b("count", page=page, selector="#IDH_PICK_UPLOAD"), 0)
        b("fill", page=page, selector="#IDH_PICK_PATH", value="/bin/true")
        b("click", page=page, selector="#IDOK")
        self.wait_value("ANTIVIRUS_AVAST_CMDLINE", "/bin/true")
        b("wait_text", page=page, selector=field, contains="/bin/true")
        self.assertTrue(wait_for(lambda: b("count", page=page, selector=field + '[style*="255, 255, 255"]') == 1, 30))
        # Cancel changes nothing.
        before = self.text()
        b("click", page=page, selector="#IDH_AV_B1")
        b("click", page=page, selector="#IDCANCEL")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        self.assertEqual(self.text(), before)

    def test_6_tls_pass_phrase_is_stored_first_and_compared_deciphered(self):
        pwd = os.path.join(self.service.root, "CONFIGS", "CERTSTORE", "settings.test.pwd")
        self.assertTrue(wait_for(lambda: os.path.exists(pwd), 60))
        old = self.decipher(read_text(pwd).strip()) if read_text(pwd).strip() else ""
        before = self.text()
        inode = os.stat(self.path).st_ino
        # Another domain than a served one is never used as a file name.
        for n, domain in enumerate(("../../x", "other.test")):
            # A value of its own each time: a write that changes nothing is not made.
            change = {"SMTP_EHLO_NAME": "mx.after-pass-phrase-%d" % n}
            self.change_click(change, {"TLS_PRIVATE_KEY_PASS_INPUT": old, "IDH_DOMAIN": domain,
                                                "IDH_PASS_DOMAIN": domain,
                                                "IDH_PASS_FILL": self.fill_mark()})
            self.assertTrue(wait_for(lambda: os.stat(self.path).st_ino != inode, 60))
            inode = os.stat(self.path).st_ino
        self.assertEqual(os.listdir(os.path.dirname(pwd)).count("other.test.pwd"), 0)
        before = self.text()
        # A pass phrase the page's field holds for another domain than the
        # one shown (another domain was just picked) is not stored.
        self.change_click({"SMTP_EHLO_NAME": "mx.picked"},
                          {"TLS_PRIVATE_KEY_PASS_INPUT": "not its phrase", "IDH_DOMAIN": "settings.test",
                           "IDH_PASS_DOMAIN": "", "IDH_PASS_FILL": self.fill_mark()})
        self.wait_value("SMTP_EHLO_NAME", "mx.picked")
        self.assertEqual(self.decipher(read_text(pwd).strip()) if read_text(pwd).strip() else "", old)
        before = self.text()
        # A new pass phrase: only the pass-phrase file is written, enciphered.
        self.change_click({"SMTP_EHLO_NAME": "mx.not-yet"},
                          {"TLS_PRIVATE_KEY_PASS_INPUT": "new phrase", "IDH_DOMAIN": "settings.test",
                           "IDH_PASS_DOMAIN": "settings.test",
                           "IDH_PASS_FILL": self.fill_mark()})
        self.assertTrue(wait_for(lambda: read_text(pwd).strip() and self.decipher(read_text(pwd).strip()) == "new phrase", 60))
        self.assertNotIn("new phrase", read_text(pwd))
        self.assertEqual(os.stat(pwd).st_mode & 0o077, 0)
        self.assertEqual(self.text(), before)
        # The same pass phrase again: the file holds it enciphered, the
        # comparison is with the pass phrase itself, so config.ini is written.
        self.change_click({"SMTP_EHLO_NAME": "mx.now"},
                          {"TLS_PRIVATE_KEY_PASS_INPUT": "new phrase", "IDH_DOMAIN": "settings.test",
                           "IDH_PASS_DOMAIN": "settings.test",
                           "IDH_PASS_FILL": self.fill_mark()})
        self.wait_value("SMTP_EHLO_NAME", "mx.now")


if __name__ == "__main__":
    main()
