#!/usr/bin/python3
"""The console's rules tab and rule editor in a real browser against a
running service: a rule made in the editor tags the subject of the next
delivered message; a rename writes the new file, keeps the keys the editor
does not show and removes the old one; a rename onto another rule asks
first; delete takes only a listed rule; and a published rule file is
downloaded over HTTPS from a local server whose certificate a test CA
signed (the body sent chunked; a 404 writes nothing; an existing file is
replaced only when the administrator agrees)."""
import email
import email.header
import glob
import http.server
import os
import re
import shutil
import smtplib
import ssl
import subprocess
import tempfile
import threading
import time

from qor_console import ConsoleCase, main
from qor_e2e import free_ports, read_text, wait_for

DOMAIN = "example.test"
PUBLISHED = b"# THIS FILE IS STORED IN UTF8 NO BOM\r\nACTION1=ACT_SPAM_MSG\r\nCONDITION1_ON=MSG_IN\r\n"


def make_test_ca(folder):
    """A CA and a server certificate for localhost signed by it; the paths of
    the CA certificate, the server certificate and its key."""
    ca_key, ca_crt = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, crt = (os.path.join(folder, n) for n in ("srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca_crt, "-days", "2",
        "-subj", "/CN=QOR test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca_crt, "-CAkey", ca_key, "-CAcreateserial", "-out", crt, "-days", "2",
        "-extfile", ext)
    return ca_crt, crt, key


class PublishedRules(http.server.BaseHTTPRequestHandler):
    """The download service: /download/<name> from `files`, sent chunked."""
    protocol_version = "HTTP/1.1"
    files = {}
    seen = []

    def do_GET(self):
        PublishedRules.seen.append((self.path, self.headers.get("User-Agent"), self.headers.get("Host")))
        name = self.path.split("/download/", 1)[-1]
        body = PublishedRules.files.get(name)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(0, len(body), 20):
            piece = body[i:i + 20]
            self.wfile.write(b"%x;ext=1\r\n%s\r\n" % (len(piece), piece))
        self.wfile.write(b"0\r\nX-Trailer: 1\r\n\r\n")

    def log_message(self, *args):
        pass


def stored_subject(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read())
    return str(email.header.make_header(email.header.decode_header(msg["Subject"])))


class RulesTabTest(ConsoleCase):
    extra_config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                    "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                    "POP3_ENABLED": "NO", "POP3_SSL_ENABLED": "NO"}
    tab = "#page_id_05s"
    # The service sends a run counter only once it has found the console
    # (it looks every few seconds); the summary says "started" from then on.
    await_service_started = True
    tmp = https = None

    @classmethod
    def set_up_peers(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qor-rules-ca-")
        cls.ca, crt, key = make_test_ca(cls.tmp)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        https = http.server.ThreadingHTTPServer(("127.0.0.1", free_ports(1)[0]), PublishedRules)
        https.socket = ctx.wrap_socket(https.socket, server_side=True)
        threading.Thread(target=https.serve_forever, daemon=True).start()
        cls.https = https  # serving: its shutdown() returns

    @classmethod
    def prepare_service(cls):
        cls.bob = cls.service.add_account("bob", "bob-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        cls.filter_dir = os.path.join(cls.service.root, "CONFIGS", "FILTER")

    @classmethod
    def console_env(cls):
        return dict(cls.service.env, QOR_VENDOR_HOST="localhost", QOR_VENDOR_PORT=str(cls.https.server_port),
                    QOR_VENDOR_CA_FILE=cls.ca)

    @classmethod
    def tear_down_peers(cls):
        if cls.https:
            cls.https.shutdown()
            cls.https.server_close()
        if cls.tmp:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def rule_path(self, name):
        return os.path.join(self.filter_dir, name)

    def rule_keys(self, name):
        return dict(l.split("=", 1) for l in read_text(self.rule_path(name)).splitlines() if "=" in l)

    def open_rule(self, file_name):
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_RULELIST_UL li .sp2:text-is('%s')" % file_name)
        self.assertTrue(wait_for(lambda: b("count", page=page, selector="#dialog_layer iframe") == 1 and
                                 b("value", page=page, selector="#IDH_RULENAME", frame=True) ==
                                 file_name[:-4], 30))

    def save_in_editor(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#re_ok", frame=True)

    def test_1_rule_made_in_the_editor_tags_the_next_message(self):
        b, page = self.browser, self.page
        b("click", page=page, selector="#rule_add_btn")
        b("wait_text", page=page, selector=".modal-frame .modal-title", contains="Filter editor")
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_RULENAME", frame=True)
                                 .startswith("Untitled 20"), 30))
        self.assertEqual(b("value", page=page, selector="#IDH_FULLNAME", frame=True), "*")
        b("fill", page=page, selector="#IDH_RULENAME", frame=True, value="Tagger")
        b("select", page=page, selector="#IDS_CONDITION1", frame=True, value="MSG_IN")
        b("select", page=page, selector="#IDS_RULE_SELECTOR1", frame=True, value="Z-ALWAYS")
        b("select", page=page, selector="#IDS_ACTION", frame=True, value="ACT_TAGS_MSG")
        b("fill", page=page, selector="#IDH_ACTION_PARA1", frame=True, value="[TAGGED]")
        # The account picker: a pick dialog over the editor.
        b("click", page=page, selector="#IDH_FUNCTION_PICK_USER", frame=True)
        self.assertTrue(wait_for(lambda: b("count", page=page, selector="#dialog_layer iframe") == 2, 30))
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        self.assertIn("bob", b("options", page=page, selector="#IDH_PICK_LIST", frame=True))
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="bob")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertTrue(wait_for(lambda: b("count", page=page, selector="#dialog_layer iframe") == 1, 30))
        self.assertTrue(wait_for(lambda: b("value", page=page, selector="#IDH_FULLNAME", frame=True) == "bob", 30))
        b.shot(page, "console-rule-editor")
        self.save_in_editor()
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        keys = self.rule_keys("Tagger.ini")
        for key, value in {"ACTION1": "ACT_TAGS_MSG", "ACTION1_P1": "[TAGGED]", "CONDITION1_ON": "MSG_IN",
                           "CONDITION1_IF": "Z-ALWAYS", "CONDITION_SELECTOR": "AND", "RULEENABLED": "YES",
                           "RULECONTINUE": "YES", "TARGET_NAME": "bob", "TARGET_DOMAIN": "*"}.items():
            self.assertEqual(keys.get(key), value, keys)
        self.assertTrue(read_text(self.rule_path("Tagger.ini")).startswith("# THIS FILE IS STORED IN UTF8 NO BOM"))
        b("wait_text", page=page, selector="#IDH_RULELIST_UL", contains="Tagger.ini")

        inbox = os.path.join(self.bob, "FOLDERS", "INBOX")
        tagged = []

        def next_message_tagged():
            # Until the service has read the new rule, a message goes untagged.
            subject = "hello %d" % time.monotonic_ns()
            with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=30) as s:
                s.sendmail("a@outside.test", ["bob@example.test"],
                           "From: <a@outside.test>\r\nTo: <bob@example.test>\r\nSubject: %s\r\n\r\nbody\r\n" % subject)
            found = [p for p in glob.glob(os.path.join(inbox, "*.eml")) if subject in stored_subject(p)]
            if not wait_for(lambda: found or [p for p in glob.glob(os.path.join(inbox, "*.eml"))
                                              if subject in stored_subject(p)], 20):
                return False
            found = [p for p in glob.glob(os.path.join(inbox, "*.eml")) if subject in stored_subject(p)]
            tagged[:] = [stored_subject(p) for p in found]
            return any("[TAGGED]" in t for t in tagged)
        self.assertTrue(wait_for(next_message_tagged, 90), tagged)
        # The rule's performance column fills from the service's run counter
        # (the file name has capitals; the counter is kept by the name in
        # lower case), also when the list is filled again (the console
        # follows the new rule file) after the counter came.
        selector = "#IDH_RULELIST_UL li:has(.sp2:text-is('Tagger.ini')) .spref"
        finished = re.compile(r"^[1-9]\d*:[1-9]\d*, spent \d+ ms$")
        shown = []

        def counter_shown():
            # "0:1" when the run starts, "1:1, spent N ms" when it ends.
            shown[:] = [b("text", page=page, selector=selector)]
            return finished.match(shown[0] or "")
        self.assertTrue(wait_for(counter_shown, 60), shown)
        # Saved again, the rule's row is made anew and shows the counter the
        # service sent before (it sends none until the rule runs again).
        row = ("Array.from(document.querySelectorAll('#IDH_RULELIST_UL li'))"
               ".find(function (li) { return li.querySelector('.sp2').textContent === 'Tagger.ini'; })")
        b("eval", page=page, expr="%s.dataset.before = '1'" % row)
        self.open_rule("Tagger.ini")
        self.save_in_editor()
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertTrue(wait_for(lambda: b("eval", page=page, expr="(function () { var li = %s; "
                                           "return !!li && !li.dataset.before; })()" % row), 30))
        self.assertTrue(wait_for(counter_shown, 30), shown)
        b.shot(page, "console-rules-performance")

    def test_2_rename_delete_and_the_questions(self):
        b, page = self.browser, self.page
        os.makedirs(self.filter_dir, exist_ok=True)
        with open(self.rule_path("Mover.ini"), "w", newline="") as f:
            f.write("# THIS FILE IS STORED IN UTF8 NO BOM\r\nACTION1=ACT_MOVE_MSG\r\nACTION1_P1=Archive\r\n"
                    "CONDITION1_ON=MSG_IN\r\nCONDITION1_IF=SUBJECT\r\nCONDITION1_HAS=CONTAIN\r\n"
                    "CONDITION1_KEY=weekly\r\nTARGET_NAME=nobody\r\nX-KEEP-ME=kept\r\n")
        with open(self.rule_path("Other.ini"), "w", newline="") as f:
            f.write("# THIS FILE IS STORED IN UTF8 NO BOM\r\nACTION1=ACT_DELE_MSG\r\nCONDITION1_ON=MSG_IN\r\n")
        other_before = read_text(self.rule_path("Other.ini"))
        # Any edit rescans the list; the new files are listed then.
        b("channel", page=page, id="IDH_RULE_DELE", data="Not-Listed.ini")
        b("wait_text", page=page, selector="#IDH_RULELIST_UL", contains="Mover.ini")
        self.assertEqual(b("text", page=page, selector="#IDH_RULELIST_UL li:first-child .sp2:not(.spref)"), "Tagger.ini")

        # Renaming onto another rule asks; No keeps both files and the dialog.
        self.open_rule("Mover.ini")
        self.assertEqual(b("value", page=page, selector="#IDH_RULE_KEYWORD1", frame=True), "weekly")
        self.assertEqual(b("value", page=page, selector="#IDH_ACTION_PARA1", frame=True), "Archive")
        b("fill", page=page, selector="#IDH_RULENAME", frame=True, value="other")
        b("press", page=page, key="Escape")  # swallowed: the editor stays open
        self.save_in_editor()
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="filter rule name already exists, overwrite?")
        b("click", page=page, selector="#IDNO")
        self.assertEqual(read_text(self.rule_path("Other.ini")), other_before)
        self.assertTrue(os.path.exists(self.rule_path("Mover.ini")))
        # A case-only rename keeps the file and rewrites it.
        b("fill", page=page, selector="#IDH_RULENAME", frame=True, value="MOVER")
        b("fill", page=page, selector="#IDH_RULE_KEYWORD1", frame=True, value="monthly")
        self.save_in_editor()
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertEqual(sorted(os.listdir(self.filter_dir)), ["Mover.ini", "Other.ini", "Tagger.ini"])
        self.assertEqual(self.rule_keys("Mover.ini")["CONDITION1_KEY"], "monthly")

        # A rename writes the new file with the keys the editor does not
        # show, then removes the old one.
        self.open_rule("Mover.ini")
        b("fill", page=page, selector="#IDH_RULENAME", frame=True, value="Archiver")
        self.save_in_editor()
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertEqual(sorted(os.listdir(self.filter_dir)), ["Archiver.ini", "Other.ini", "Tagger.ini"])
        keys = self.rule_keys("Archiver.ini")
        self.assertEqual((keys["X-KEEP-ME"], keys["ACTION1_P1"], keys["CONDITION1_KEY"]), ("kept", "Archive", "monthly"))
        b("wait_text", page=page, selector="#IDH_RULELIST_UL", contains="Archiver.ini")
        self.assertNotIn("Mover.ini", b("text", page=page, selector="#IDH_RULELIST_UL"))

        # Cancel writes nothing.
        b("click", page=page, selector="#rule_add_btn")
        b("wait_visible", page=page, selector="#IDH_RULENAME", frame=True)
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertEqual(len(os.listdir(self.filter_dir)), 3)

        # Delete takes the listed rule only; names from the page never leave the folder.
        config = os.path.join(self.service.root, "CONFIGS", "config.ini")
        for hostile in ("../config.ini", "..", "config.ini", "Other.ini/../../config.ini"):
            b("channel", page=page, id="IDH_RULE_DELE", data=hostile)
        b("click", page=page, selector="#IDH_RULELIST_UL li:has(.sp2:text-is('Other.ini')) .sp1z")
        b("wait_text", page=page, selector="#qor_page_ask_text", contains="Do you want to delete Other.ini?")
        b("click", page=page, selector="#qor_ask_yes")
        self.assertTrue(wait_for(lambda: not os.path.exists(self.rule_path("Other.ini")), 30))
        self.assertTrue(os.path.exists(config))
        self.assertEqual(sorted(os.listdir(self.filter_dir)), ["Archiver.ini", "Tagger.ini"])

    def test_3_published_rule_downloaded_over_verified_https(self):
        b, page = self.browser, self.page
        PublishedRules.files = {"Default%20SPAM%20Filter.ini": PUBLISHED}
        target = self.rule_path("Default SPAM Filter.ini")
        b("click", page=page, selector="#rule_dl_default")
        self.assertTrue(wait_for(lambda: os.path.exists(target), 60))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PUBLISHED)
        path, agent, host = PublishedRules.seen[-1]
        self.assertEqual(path, "https://localhost:%d/download/Default%%20SPAM%%20Filter.ini" % self.https.server_port)
        self.assertEqual((agent, host), ("QOR-Mail-Server", "localhost"))

        # A 404 writes nothing.
        b("channel", page=page, id="IDH_RULE_DL", data="Missing.ini")
        self.assertTrue(wait_for(lambda: any("Missing.ini" in s[0] for s in PublishedRules.seen), 30))
        # An existing file is replaced only on Yes.
        PublishedRules.files["Default%20SPAM%20Filter.ini"] = PUBLISHED + b"CONDITION1_IF=Z-ALWAYS\r\n"
        b("click", page=page, selector="#rule_dl_default")
        self.prompt("Target file already exists, overwrite?", "#IDNO")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), PUBLISHED)
        b("click", page=page, selector="#rule_dl_default")
        self.prompt("Target file already exists, overwrite?", "#IDYES")
        self.assertTrue(wait_for(lambda: read_text(target).endswith("CONDITION1_IF=Z-ALWAYS\n"), 30))
        self.assertFalse(os.path.exists(self.rule_path("Missing.ini")))
        self.assertEqual(b("log", page=page)["errors"], [])


if __name__ == "__main__":
    main()
