#!/usr/bin/python3
"""The TLS section of the console's settings tab and the certificate and key
dialog, in a real browser against the real console and service: the dialog
makes a domain's key, request and certificate (signed by the installation's
CA, with subjectAltName) and IMAPS presents it by server name; the DKIM record
text comes from the same key; the key test with the stored pass phrase; the
pass-phrase edit writes only the .pwd; imports through the file picker."""
import base64
import json
import os
import stat
import subprocess
import time

from qor_console import ConsoleCase, main
from qor_e2e import wait_for

PRIMARY = "primary.test"
DOMAIN = "certs.test"
KEY_WRONG = ", unable to open private key, password might be incorrect"
RED = "rgb(255, 51, 51)"
WHITE = "rgb(255, 255, 255)"
# How many values the console has put into the pass-phrase field (counted
# from the first call). A key test's answer ends with the field's value: a
# phrase typed before that value arrives is overwritten by it.
PASS_SETS = ("(function () { var el = document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT');"
             " if (!el.qorSets) { var d = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');"
             " el.qorSets = {n: 0}; Object.defineProperty(el, 'value', {configurable: true,"
             " get: function () { return d.get.call(this); },"
             " set: function (v) { this.qorSets.n++; d.set.call(this, v); }}); }"
             " return el.qorSets.n; })()")


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")


class CertificateTest(ConsoleCase):
    """One service and one console; the cases run in order (numbered)."""
    extra_config = {"SMTP_PRIMARY_DOMAIN": PRIMARY, "SMTP_SUB_DOMAIN": DOMAIN, "CFG_MODE": "ADVANCED",
                    "POP3_ENABLED": "NO", "POP3_SSL_ENABLED": "NO"}
    ready_kinds = ("SMTP", "IMAP")
    tab = "#page_id_02s"

    @classmethod
    def prepare_service(cls):
        cls.store = os.path.join(cls.service.root, "CONFIGS", "CERTSTORE")

    # ---- helpers ----------------------------------------------------------
    def path(self, name):
        return os.path.join(self.store, name)

    def field(self, id_):
        return self.js("document.getElementById(%s).textContent" % json.dumps(id_))

    def color(self, id_):
        return self.js("getComputedStyle(document.getElementById(%s)).backgroundColor" % json.dumps(id_))

    def select_domain(self, domain, key_text):
        b, page = self.browser, self.page
        self.wait_js("!!document.querySelector('#IDH_DOMAIN_SELECTOR option[value=\"%s\"]')" % domain)
        shown = ("document.getElementById('IDH_DOMAIN').value === '%s' && "
                 "document.getElementById('IDH_TLS_SERVER_PRIVATE_KEY').textContent === '%s'" % (domain, key_text))
        # A settings reload still running from the console's start refills
        # the section for the primary domain: pick the domain again then.
        for _ in range(3):
            b("select", page=page, selector="#IDH_DOMAIN_SELECTOR", value=domain)
            if wait_for(lambda: self.js(shown), 10):
                time.sleep(1)
                if self.js(shown):
                    return
        self.wait_js(shown)

    def pass_answers(self):
        return self.js(PASS_SETS)

    def wait_pass_answer(self, before):
        """Waits until the console's answer after `before` has put the field's value back."""
        self.wait_js(PASS_SETS + " > %d" % before)

    def set_pass(self, text):
        """Types a pass phrase and waits for the console's whole answer (its key test)."""
        b, page = self.browser, self.page
        before = self.pass_answers()
        b("fill", page=page, selector="#TLS_PRIVATE_KEY_PASS_INPUT", value=text)
        b("press", page=page, key="Tab")
        self.wait_pass_answer(before)

    def forged_click(self, id_, values):
        """A click posted by hand with values no page input would send."""
        self.assertEqual(self.post_click(id_, values=values), 204)

    def reminder(self, contains):
        return super().reminder(contains, timeout=60000)

    def upload(self, button, name, text):
        b, page = self.browser, self.page
        b("click", page=page, selector=button)
        b("upload", page=page, selector="#IDH_PICK_UPLOAD", name=name, text=text)
        b("click", page=page, selector="#IDOK")

    # ---- cases ------------------------------------------------------------
    def test_1_dialog_makes_key_request_and_certificate_that_imaps_presents(self):
        b, page = self.browser, self.page
        # The primary domain's files, made at service start, are shown first.
        b("wait_text", page=page, selector="#IDH_TLS_SERVER_PRIVATE_KEY", contains=PRIMARY + ".key")
        # A settings write sent right after another domain is picked, before
        # the section is filled for it (a settings reload or a field left on
        # a busy machine), stores no pass phrase for it: the field still held
        # the primary domain's.
        self.wait_js("!!document.querySelector('#IDH_DOMAIN_SELECTOR option[value=\"%s\"]')" % DOMAIN)
        self.js("(function () { var sel = document.getElementById('IDH_DOMAIN_SELECTOR'); sel.value = '%s'; "
                "sel.dispatchEvent(new Event('change', {bubbles: true})); window.APP_triggerConfChange(); "
                "return true; })()" % DOMAIN)
        # A domain without files: empty red fields, no request or chain button.
        self.select_domain(DOMAIN, "")
        self.assertFalse(os.path.exists(self.path(DOMAIN + ".pwd")))
        self.assertEqual(self.field("IDH_TLS_SERVER_CERTIFICATE"), "")
        self.assertEqual(self.color("IDH_TLS_SERVER_CERTIFICATE"), RED)
        self.assertEqual(self.color("TLS_PRIVATE_KEY_PASS_INPUT"), RED)
        self.assertTrue(self.js("document.getElementById('IDH_SHOW_CSR_BTN').disabled"))
        self.assertTrue(self.js("document.getElementById('IDH_CERT_B4').disabled"))
        # The mark of the field's fill the page holds now (sent back with its values).
        empty_fill = self.js("document.getElementById('IDH_PASS_FILL').value")

        b("click", page=page, selector="#tt25")
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_SEC_SSL_CN", frame=True) == DOMAIN, 30))
        self.assertEqual(b("text", page=page, selector=".modal-frame .modal-title"), "SSL Certificate and Private Key manager")
        self.assertEqual(b("value", page=page, selector="#IDH_SEC_SSL_COUNTRYCODE", frame=True), "US")
        self.assertEqual(b("value", page=page, selector="#IDH_SEC_SSL_CITY", frame=True), "SAN FRANCISCO")
        b("fill", page=page, selector="#IDH_SEC_SSL_PKPASS", frame=True, value="d-secret")
        b("fill", page=page, selector="#IDH_SEC_SSL_ORG", frame=True, value="Cert Org")
        b("fill", page=page, selector="#IDH_SEC_SSL_DEPT", frame=True, value="Mail")
        b.shot(page, "console-certificate-dialog")
        b("click", page=page, selector="#IDH_SSLKEY_BTN", frame=True)
        text = self.reminder("Successfully built")
        self.assertIn("Certificate: %s.crt" % DOMAIN, text)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)

        for ext, mode in ((".key", 0o600), (".pwd", 0o600), (".csr", None), (".crt", None)):
            self.assertTrue(os.path.exists(self.path(DOMAIN + ext)), ext)
            if mode:
                self.assertEqual(stat.S_IMODE(os.stat(self.path(DOMAIN + ext)).st_mode), mode, ext)
        rc, out = openssl("x509", "-in", self.path(DOMAIN + ".crt"), "-noout", "-subject", "-issuer",
                          "-ext", "subjectAltName")
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r"subject=.*O ?= ?Cert Org.*CN ?= ?certs\.test")
        _, ca_subject = openssl("x509", "-in", os.path.join(self.service.root, "CONFIGS", "MASTER-CA.cer"),
                                "-noout", "-subject")
        self.assertIn("issuer=" + ca_subject.strip().split("=", 1)[1], out)
        self.assertIn("DNS:certs.test", out)

        # IMAPS presents it for the name, verified against the installation's CA.
        def presented():
            rc, out = openssl("s_client", "-connect", "127.0.0.1:%d" % self.service.ports["IMAP_SSL"],
                              "-servername", DOMAIN, "-CAfile", os.path.join(self.service.root, "CONFIGS", "MASTER-CA.cer"),
                              "-verify_hostname", DOMAIN, "-verify_return_error", data=b"a LOGOUT\r\n")
            presented.out = out
            return rc == 0 and "Verify return code: 0 (ok)" in out
        self.assertTrue(wait_for(presented, 30), presented.out)
        self.assertRegex(presented.out, r"subject=.*CN ?= ?certs\.test")

        # The DKIM record text comes from the same key.
        rc, pub = openssl("pkey", "-in", self.path(DOMAIN + ".key"), "-passin", "pass:d-secret", "-pubout")
        self.assertEqual(rc, 0, pub)
        body = "".join(l for l in pub.splitlines() if l and not l.startswith("-----"))
        base64.b64decode(body)
        # The service writes the record when it loads the new key, on its own
        # time after the files change.
        record = "v=DKIM1; p=" + body

        def record_written():
            try:
                with open(self.path(DOMAIN + "._domainkey")) as f:
                    record_written.text = f.read()
            except FileNotFoundError:
                record_written.text = None
            return record_written.text == record
        self.assertTrue(wait_for(record_written, 60), record_written.text)

        # A write of the settings while this domain is shown leaves the primary
        # domain's pass phrase alone.
        with open(self.path(PRIMARY + ".pwd"), "rb") as f:
            primary_pwd = f.read()
        config = os.path.join(self.service.root, "CONFIGS", "config.ini")
        def stamp(path):
            st = os.stat(path)
            return st.st_ino, st.st_mtime_ns
        before = stamp(config)
        with open(self.path(DOMAIN + ".pwd"), "rb") as f:
            domain_pwd = f.read()
        # The write carries the page's values as they stood before the
        # section was filled for the new key (on a busy machine the fill may
        # still be on its way): the empty field of a domain without files is
        # not taken as the new key's pass phrase.
        shown = self.js("[document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT').value, "
                        "document.getElementById('IDH_PASS_FILL').value]")
        self.js("(function () { document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT').value = ''; "
                "document.getElementById('IDH_PASS_FILL').value = %s; return true; })()" % json.dumps(empty_fill))
        # (A setting changes: a write that changes nothing is not made.)
        b("channel", page=page, id="IDH_CONFIG_CHANGE_NOTIFY", data=json.dumps({"SMTP_EHLO_NAME": "mx.pwd.test"}))

        def read(path):
            with open(path, "rb") as f:
                return f.read()
        # The settings are written (config.ini replaced) and the pass phrase is not.
        wait_for(lambda: stamp(config) != before or read(self.path(PRIMARY + ".pwd")) != primary_pwd
                 or read(self.path(DOMAIN + ".pwd")) != domain_pwd, 30)
        self.assertEqual(read(self.path(PRIMARY + ".pwd")), primary_pwd)
        self.assertEqual(read(self.path(DOMAIN + ".pwd")), domain_pwd)
        self.assertNotEqual(stamp(config), before)
        self.js("(function (v) { document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT').value = v[0]; "
                "document.getElementById('IDH_PASS_FILL').value = v[1]; return true; })(%s)" % json.dumps(shown))

        # The section shows the new files; the request opens as text.
        b("wait_text", page=page, selector="#IDH_TLS_SERVER_PRIVATE_KEY", contains=DOMAIN + ".key")
        self.assertEqual(self.field("IDH_TLS_SERVER_CERTIFICATE"), DOMAIN + ".crt")
        self.wait_js("getComputedStyle(document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT')).backgroundColor === '%s'" % WHITE)
        self.assertEqual(b("value", page=page, selector="#TLS_PRIVATE_KEY_PASS_INPUT"), "d-secret")
        b.shot(page, "console-certificate-section")
        b("click", page=page, selector="#IDH_SHOW_CSR_BTN")
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="-----BEGIN CERTIFICATE REQUEST-----")
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        # The primary domain's record, from the summary's button.
        b("channel", page=page, id="IDH_SHOW_DKIM_BTN")
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="v=DKIM1; p=")
        b("click", page=page, selector="#IDOK")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)

    def test_2_dialog_refuses_a_common_name_that_is_no_dns_name(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#tt25")
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_SEC_SSL_CN", frame=True) == DOMAIN, 30))
        b("fill", page=page, selector="#IDH_SEC_SSL_CN", frame=True, value="../evil")
        b("click", page=page, selector="#IDH_SSLKEY_BTN", frame=True)
        self.reminder("Common name must be a served domain or a valid DNS name: ../evil")
        # The dialog stays open with the typed values; Exit ends it.
        self.assertEqual(b("value", page=page, selector="#IDH_SEC_SSL_CN", frame=True), "../evil")
        b("click", page=page, selector="#IDH_EXIT_BTN", frame=True)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertFalse([n for n in os.listdir(self.store) if "evil" in n])
        self.assertFalse(os.path.exists(os.path.join(self.service.root, "CONFIGS", "evil.key")))

    def test_3_pass_phrase_edit_writes_only_the_pwd_and_retests_the_key(self):
        with open(self.path(DOMAIN + ".key"), "rb") as f:
            key = f.read()
        with open(self.path(DOMAIN + ".pwd"), "rb") as f:
            pwd = f.read()
        # The section still shows the domain (a reload after the dialog's
        # settings write may still be on its way).
        self.select_domain(DOMAIN, DOMAIN + ".key")
        self.set_pass("wrong-one")
        self.wait_js("getComputedStyle(document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT')).backgroundColor === '%s'" % RED)
        # Only the primary domain's state goes to the summary.
        self.assertEqual(self.field("IDH_SSL_PKEY_INFO"), "")
        with open(self.path(DOMAIN + ".pwd"), "rb") as f:
            stored = f.read()
        self.assertNotEqual(stored, pwd)
        self.assertNotIn(b"wrong-one", stored)  # enciphered
        self.assertEqual(stat.S_IMODE(os.stat(self.path(DOMAIN + ".pwd")).st_mode), 0o600)
        with open(self.path(DOMAIN + ".key"), "rb") as f:
            self.assertEqual(f.read(), key)
        self.set_pass("d-secret")
        self.wait_js("getComputedStyle(document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT')).backgroundColor === '%s'" % WHITE)

        # A pasted line break or a forged domain is refused on the server.
        with open(self.path(DOMAIN + ".pwd"), "rb") as f:
            pwd = f.read()
        self.forged_click("IDH_CERT_PASS_CHANGE", {"IDH_DOMAIN": DOMAIN, "TLS_PRIVATE_KEY_PASS_INPUT": "a\nb"})
        self.reminder("must not hold line breaks")
        with open(self.path(DOMAIN + ".pwd"), "rb") as f:
            self.assertEqual(f.read(), pwd)
        for id_ in ("IDH_CERT_PASS_CHANGE", "IDH_CERT_B1", "IDH_CERT_B4"):
            self.forged_click(id_, {"IDH_DOMAIN": "../../CONFIGS/x", "TLS_PRIVATE_KEY_PASS_INPUT": "x"})
            self.reminder("The domain name is not valid for the certificate store: ../../CONFIGS/x")
        self.assertFalse(os.path.exists(os.path.join(self.service.root, "CONFIGS", "x.pwd")))

        # A domain whose key has no pass-phrase file is tested with an empty
        # pass phrase, never with the one of the domain tested before.
        rc, out = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc",
                          "-pass", "pass:d-secret")
        self.assertEqual(rc, 0, out)
        with open(self.path("third.test.key"), "w") as f:
            f.write(out[out.index("-----BEGIN"):])
        self.forged_click("IDH_CERT_DOM_CHANGE", {"IDH_DOMAIN": "third.test"})
        self.wait_js("document.getElementById('IDH_TLS_SERVER_PRIVATE_KEY').textContent === 'third.test.key' && "
                     "document.getElementById('IDH_DOMAIN_SELECTOR').value === 'third.test'")
        self.wait_js("getComputedStyle(document.getElementById('TLS_PRIVATE_KEY_PASS_INPUT')).backgroundColor === '%s'" % RED)
        self.assertEqual(self.browser("value", page=self.page, selector="#TLS_PRIVATE_KEY_PASS_INPUT"), "")

    def test_4_primary_key_test_imports_and_chain(self):
        b, page = self.browser, self.page
        # A key under the pass phrase of the domain tested last: the primary
        # domain's own (empty) pass phrase is the one tried.
        rc, out = openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-aes-256-cbc",
                          "-pass", "pass:d-secret")
        self.assertEqual(rc, 0, out)
        key_pem = out[out.index("-----BEGIN"):]
        self.select_domain(PRIMARY, PRIMARY + ".key")
        self.assertEqual(self.field("IDH_SSL_PKEY_INFO"), "")
        before = self.pass_answers()
        self.upload("#IDH_CERT_B1", "server.key", key_pem)
        self.assertTrue(wait_for(lambda: self.field("IDH_SSL_PKEY_INFO") == KEY_WRONG, 30), self.field("IDH_SSL_PKEY_INFO"))
        self.wait_pass_answer(before)
        self.assertEqual(self.js("document.querySelector('#IDH_SSL_PKEY_INFO span').className"), "yface")
        self.assertEqual(self.color("TLS_PRIVATE_KEY_PASS_INPUT"), RED)
        # Only the key block is stored (the generator's progress output after
        # it is not).
        end = "-----END ENCRYPTED PRIVATE KEY-----\n"
        with open(self.path(PRIMARY + ".key")) as f:
            self.assertEqual(f.read(), key_pem[:key_pem.index(end) + len(end)])
        self.assertEqual(stat.S_IMODE(os.stat(self.path(PRIMARY + ".key")).st_mode), 0o600)
        temp = os.path.join(self.service.root, "HOSTS", "DEFAULT", "TEMP")
        self.assertEqual([n for n in os.listdir(temp) if n.startswith("upload-")], [])
        b.shot(page, "console-certificate-key-wrong")
        self.set_pass("d-secret")
        self.assertTrue(wait_for(lambda: self.field("IDH_SSL_PKEY_INFO") == "", 30))

        # A chain: imported, shown, removed; a file over the cap is refused.
        self.upload("#IDH_CERT_B3", "chain.pem", "x" * (300 * 1024))
        self.reminder("is larger than 256 KB and was not imported")
        self.assertFalse(os.path.exists(self.path(PRIMARY + ".chn")))
        with open(os.path.join(self.service.root, "CONFIGS", "MASTER-CA.cer")) as f:
            ca = f.read()
        self.upload("#IDH_CERT_B3", "chain.pem", ca)
        b("wait_text", page=page, selector="#IDH_TLS_CERTIFICATE_CHAIN", contains=PRIMARY + ".chn")
        self.wait_js("!document.getElementById('IDH_CERT_B4').disabled")
        with open(self.path(PRIMARY + ".chn")) as f:
            self.assertEqual(f.read(), ca)
        b("click", page=page, selector="#IDH_CERT_B4")
        self.wait_js("document.getElementById('IDH_CERT_B4').disabled && "
                     "document.getElementById('IDH_TLS_CERTIFICATE_CHAIN').textContent === ''")
        self.assertFalse(os.path.exists(self.path(PRIMARY + ".chn")))
        self.assertEqual(b("log", page=page)["errors"], [])

    def test_5_imports_keep_only_what_parses_as_the_kind_asked(self):
        b, page = self.browser, self.page
        self.select_domain(PRIMARY, PRIMARY + ".key")
        files = {ext: self.path(PRIMARY + ext) for ext in (".key", ".crt")}

        def stored():
            out = {}
            for ext, p in files.items():
                with open(p, "rb") as f:
                    out[ext] = f.read()
            return out
        before = stored()
        rc, fresh_key = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256")
        self.assertEqual(rc, 0, fresh_key)
        shadow = "root:$6$salt$hash:19000:0:99999:7:::\n"
        cases = (  # button, upload name (None: a path typed on the server), content or path, refusal
            ("#IDH_CERT_B2", "server.crt", shadow, "The file holds no PEM certificate and was not imported: "),
            ("#IDH_CERT_B2", None, "/etc/passwd", "The file holds no PEM certificate and was not imported: /etc/passwd"),
            ("#IDH_CERT_B2", "server.crt", fresh_key, "The file holds no PEM certificate and was not imported: "),
            ("#IDH_CERT_B1", None, "/etc/passwd", "The file holds no PEM private key and was not imported: /etc/passwd"),
            ("#IDH_CERT_B1", "server.key", fresh_key,
             "The private key does not match the domain's certificate and was not imported: "),
        )
        for button, name, content, refusal in cases:
            with self.subTest(button=button, name=name):
                b("click", page=page, selector=button)
                if name:
                    b("upload", page=page, selector="#IDH_PICK_UPLOAD", name=name, text=content)
                else:
                    b("fill", page=page, selector="#IDH_PICK_PATH", value=content)
                b("click", page=page, selector="#IDOK")
                self.reminder(refusal)
                self.assertEqual(stored(), before)
        temp = os.path.join(self.service.root, "HOSTS", "DEFAULT", "TEMP")
        self.assertEqual([n for n in os.listdir(temp) if n.startswith("upload-")], [])


class CertificateSummaryTest(ConsoleCase):
    """The summary's certificate verdict follows a certificate made in the dialog."""
    extra_config = {"SMTP_PRIMARY_DOMAIN": PRIMARY, "CFG_MODE": "ADVANCED", "POP3_ENABLED": "NO",
                    "POP3_SSL_ENABLED": "NO"}

    @classmethod
    def prepare_service(cls):
        # The primary domain's certificate names another host.
        store = os.path.join(cls.service.root, "CONFIGS", "CERTSTORE")
        os.makedirs(store, exist_ok=True)
        rc, out = openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=other.test",
                          "-keyout", os.path.join(store, PRIMARY + ".key"), "-out", os.path.join(store, PRIMARY + ".crt"))
        assert rc == 0, out

    def test_certificate_made_in_the_dialog_refreshes_the_verdict(self):
        b, page = self.browser, self.page
        b("wait_text", page=page, selector="#IDH_SSL_CERT_INFO", contains="CN value differs from Primary Domain",
          timeout=60000)
        b("click", page=page, selector="#page_id_02s")
        b("wait_text", page=page, selector="#IDH_TLS_SERVER_PRIVATE_KEY", contains=PRIMARY + ".key")
        b("click", page=page, selector="#tt25")
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_SEC_SSL_CN", frame=True) == PRIMARY, 30))
        b("fill", page=page, selector="#IDH_SEC_SSL_PKPASS", frame=True, value="p-secret")
        b("click", page=page, selector="#IDH_SSLKEY_BTN", frame=True)
        self.reminder("Successfully built", timeout=60000)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        b("click", page=page, selector="#page_id_01s")
        b("wait_text", page=page, selector="#IDH_SSL_CERT_INFO",
          contains="passed, certificate loaded, CN value %s verified" % PRIMARY, timeout=60000)
        b.shot(page, "console-certificate-summary-verdict")
        self.assertEqual(b("log", page=page), {"dialogs": [], "errors": [], "console": []})
        self.assertEqual(b("console_errors", page=page), [])


if __name__ == "__main__":
    main()
