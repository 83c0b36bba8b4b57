#!/usr/bin/python3
"""The administration console against the real binary, in a real browser.

A service (--svc) runs on a temporary data root; the console runs beside it
on the same common folder, and Debian's chromium (headless) opens it. The
dialogs and questions are in test_console_dialogs.py.
"""
import http.client
import json
import os
import signal
import stat
import subprocess

from qor_console import ConsoleCase, main, record, send_record
from qor_e2e import BINARY, ConsoleProcess, lock_held, read_text, wait_for

QUIT_QUESTION = "Are you sure you want to quit GUI? (mail server service will continue running)"


class ConsoleTest(ConsoleCase):
    """One service and one console for the whole class; the cases open their own pages."""
    extra_config = {"POP3_ENABLED": "NO", "POP3_SSL_ENABLED": "NO"}
    open_page = False

    @classmethod
    def prepare_service(cls):
        cls.service.start()
        cls.service_pid_at_start = cls.service.proc.pid

    def request(self, method, path, headers, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def test_1_access_needs_the_token_this_host_and_this_origin(self):
        host = "127.0.0.1:%d" % self.port
        own = "http://" + host
        secret = self.session_secret()
        self.assertEqual(len(secret), 64)
        self.assertNotEqual(secret, self.token)
        click = json.dumps({"document": 0, "id": "ButtonOK"})
        launched = self.console.launcher_address().split("?token=", 1)[1]
        for method, path, hdrs, want in [
            # The printed token buys a secret once; then it is spent, and said so.
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": self.token}, 200),
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": self.token}, 410),
            # The page, its scripts and style sheets hold nothing secret.
            ("GET", "/?token=" + self.token, {"Host": host, "Sec-Fetch-Site": "none"}, 200),
            # Opened from the launcher file (another origin): only with a token still open.
            ("GET", "/?token=" + launched, {"Host": host, "Sec-Fetch-Site": "cross-site"}, 200),
            # A spent one from there (a copy of the launcher) is told it is spent.
            ("GET", "/?token=" + self.token, {"Host": host, "Sec-Fetch-Site": "cross-site"}, 410),
            ("GET", "/res/main.html?token=" + launched, {"Host": host, "Sec-Fetch-Site": "cross-site"}, 403),
            ("GET", "/", {"Host": host}, 200),
            ("GET", "/res/main.html", {"Host": "localhost:%d" % self.port, "Sec-Fetch-Site": "same-origin"}, 200),
            ("GET", "/", {"Host": host, "Sec-Fetch-Site": "same-site"}, 403),          # another port's page
            ("GET", "/", {"Host": host, "Sec-Fetch-Site": "cross-site"}, 403),
            ("GET", "/", {"Host": "attacker.example:%d" % self.port}, 403),
            ("GET", "/", {"Host": "127.0.0.1:1"}, 403),
            ("GET", "/", {"Host": host, "Origin": "http://attacker.example"}, 403),
            # Nothing else buys a secret, and the launcher's token not from elsewhere.
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": "0" * 64}, 403),
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": secret}, 403),
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": launched, "Sec-Fetch-Site": "same-site"},
             403),
            ("POST", "/session", {"Host": host, "X-Qor-Token": launched}, 403),      # no Origin
            # The exchange takes no body: refused unread, even with the right token.
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": launched, "Content-Length": "5"}, 413),
            ("POST", "/session", {"Host": host, "Origin": own, "X-Qor-Token": launched}, 200),
            ("GET", "/session?token=" + self.token, {"Host": host}, 404),
            # The stream opens with a ticket only.
            ("GET", "/events", {"Host": host, "X-Qor-Console": secret}, 403),
            ("GET", "/events?ticket=" + "0" * 64, {"Host": host}, 403),
            ("GET", "/events?ticket=" + secret, {"Host": host}, 403),
            ("GET", "/events", {"Host": host, "Cookie": "qor_console=" + self.token}, 403),
            ("POST", "/ticket", {"Host": host, "Origin": own, "X-Qor-Console": secret}, 200),
            ("POST", "/ticket", {"Host": host, "Origin": own, "X-Qor-Console": self.token}, 403),
            # Calls carry the secret in their header, from this origin.
            ("POST", "/click", {"Host": host, "X-Qor-Console": secret, "Origin": own}, 204),
            ("POST", "/click", {"Host": host, "X-Qor-Console": secret, "Origin": own, "Sec-Fetch-Site": "same-origin"},
             204),
            ("POST", "/click", {"Host": host, "X-Qor-Console": secret}, 403),           # no Origin
            ("POST", "/click", {"Host": host, "X-Qor-Console": secret, "Origin": "http://localhost:%d" % self.port}, 403),
            ("POST", "/click", {"Host": host, "X-Qor-Console": secret, "Origin": own, "Sec-Fetch-Site": "same-site"},
             403),
            ("POST", "/click", {"Host": host, "Origin": own}, 403),                     # no secret
            ("POST", "/click", {"Host": host, "Origin": own, "Cookie": "qor_console=" + self.token}, 403),
            ("POST", "/click", {"Host": host, "Origin": own, "X-Qor-Console": self.token}, 403),
            ("POST", "/click", {"Host": host, "Origin": own, "X-Qor-Console": secret[:-1] + "x"}, 403),
            ("GET", "/download/" + "0" * 32, {"Host": host, "X-Qor-Console": secret}, 404),
            ("GET", "/download/" + "0" * 32, {"Host": host}, 403),
            ("PUT", "/click", {"Host": host, "X-Qor-Console": secret, "Origin": own}, 405),
        ]:
            with self.subTest(method=method, path=path, headers=hdrs):
                body = None if method == "GET" or path == "/session" else click
                if "Content-Length" in hdrs:
                    body = b"x" * int(hdrs["Content-Length"])
                status, headers, body = self.request(method, path, dict(hdrs, **{"Content-Type": "application/json"}),
                                                     body)
                self.assertEqual(status, want, body)
                self.assertNotIn("Access-Control-Allow-Origin", headers)
                self.assertNotIn("Set-Cookie", headers)
                if status == 200 and method == "GET":
                    self.assertIn("script-src 'self';", headers["Content-Security-Policy"])
                    self.assertNotIn("unsafe-eval", headers["Content-Security-Policy"])
                    self.assertIn("frame-ancestors 'self'", headers["Content-Security-Policy"])
        url_file = os.path.join(self.service.program_dir, "QOR-Mail-Server-console.url")
        self.assertEqual(stat.S_IMODE(os.stat(url_file).st_mode), 0o600)
        self.assertEqual(read_text(url_file).strip(), self.url)

    def test_1a_the_output_holds_no_token_and_its_launcher_opens_a_connected_page(self):
        b = self.browser
        # Whatever a user clicks or copies from the terminal opens no page:
        # the address has no token, the launcher is a file to open.
        self.console.wait_line("Open the console with: ", 10)
        out = "\n".join(self.console.seen)
        self.assertEqual(self.console.printed, "http://127.0.0.1:%d/" % self.port)
        self.assertIn("Open the console with: xdg-open " + self.console.launcher, out)
        self.assertNotRegex(out, r"token|[0-9a-f]{32}")
        self.assertNotIn(self.token, out + self.console.stderr())
        self.assertIn("?token=", self.url)
        # The launcher path, opened as xdg-open hands it to a browser.
        page = b("new_page")
        b("goto", page=page, url="file://" + self.console.launcher)
        b("wait_connected", page=page, timeout=60000)
        b("wait_text", page=page, selector="#IDH_SRVC_RUNNING", contains="QorMailServer service started", timeout=60000)
        # The printed address itself, opened in a fresh tab, says where to go.
        bare = b("new_page")
        b("goto", page=bare, url=self.console.printed)
        b("wait_text", page=bare, selector="#console_ended", contains="xdg-open command the console printed")
        b("close_page", page=bare)
        b("close_page", page=page)

    def test_2_page_tabs_and_the_service_state(self):
        b = self.browser
        page = self.open_new_page()
        # The records the service sends once the console listens.
        b("wait_text", page=page, selector="#IDH_SRVC_RUNNING", contains="QorMailServer service started", timeout=60000)
        b("wait_text", page=page, selector="#IDH_SMTP_RUNNING", contains="started on Port %d" % self.service.ports["SMTP"],
          timeout=30000)
        b("wait_text", page=page, selector="#IDH_POP3_RUNNING", contains="stopped, please go to Setting and configure")
        self.assertTrue(b("visible", page=page, selector="#page_id_01"))
        b.shot(page, "console-summary")
        for tab in range(2, 8):
            b("click", page=page, selector="#page_id_%02ds" % tab)
            self.assertTrue(b("visible", page=page, selector="#page_id_%02d" % tab))
            self.assertFalse(b("visible", page=page, selector="#page_id_01"))
        # The program-made link of the disabled text leads to the settings tab.
        b("click", page=page, selector="#page_id_01s")
        b("click", page=page, selector="#IDH_POP3_RUNNING .aface")
        self.assertTrue(b("visible", page=page, selector="#page_id_02"))
        b("click", page=page, selector="#page_id_04s")
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS",
          contains="communication between system service and GUI has been successfully established")
        b.shot(page, "console-monitor")
        self.assertEqual(b("log", page=page), {"dialogs": [], "errors": [], "console": []})
        b("close_page", page=page)

    def test_3_record_texts_never_run_as_script(self):
        b = self.browser
        page = self.open_new_page()
        title = b("title", page=page)
        # A new page first shows what the older one held (the data folder
        # too), then the tabs' fills run (the summary's writes the antivirus
        # line again) and last the display mode is set, which hides the
        # advanced rows in simple mode: the fills are over then.
        b("wait_text", page=page, selector="#IDH_DATA_FOLDER", contains=self.service.root)
        self.assertTrue(wait_for(lambda: b("eval", page=page, expr=(
            "document.getElementById('li_id_cfg_33').style.display === 'none'")), 60))
        hostile = ("<img src=x onerror=\"document.title='pwned'\"><script>document.title='pwned'</script>"
                   "<b>bold</b> <a href=\"javascript:alert(1)\">link</a> a&amp;b")
        send_record(self.service.program_dir, record("1.1.4", hostile))
        send_record(self.service.program_dir, record("1.1.4);alert(1)//", "code in the record"))
        send_record(self.service.program_dir, record("3.1.8", "IDH_AV_INFO <svg onload=alert(1)></svg>av <i>text</i>"))
        b("click", page=page, selector="#page_id_04s")
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS", contains="code in the record")
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS", contains="bold link a&b")
        b("wait_text", page=page, selector="#IDH_AV_INFO", contains="av text")
        html = b("html", page=page, selector="#IDH_RTMON_SRV_ACTS")
        for gone in ("onerror", "<script", "javascript:"):
            self.assertNotIn(gone, html)
        self.assertIn("<b>bold</b>", html)
        self.assertNotIn("<svg", b("html", page=page, selector="#IDH_AV_INFO"))
        self.assertEqual(b("title", page=page), title)
        b.shot(page, "console-hostile-records")
        self.assertEqual(b("log", page=page)["dialogs"], [])
        b("close_page", page=page)

    def test_4_a_new_page_takes_over(self):
        b = self.browser
        first = self.open_new_page()
        second = self.open_new_page()
        b("wait_text", page=first, selector="#console_ended", contains="taken over")
        # The new page shows what the program had put on the older one.
        b("wait_text", page=second, selector="#IDH_SRVC_RUNNING", contains="QorMailServer service started")
        b("wait_text", page=second, selector="#IDH_RTMON_SRV_ACTS", contains="code in the record")
        b("click", page=second, selector="#page_id_07s")
        self.assertTrue(b("visible", page=second, selector="#page_id_07"))
        # Nothing reached the replaced page after its end.
        self.assertEqual(b("count", page=first, selector="#navbar"), 0)
        b("close_page", page=first)
        b("close_page", page=second)

    def test_4b_a_spent_address_opens_nothing_and_the_launcher_file_opens_the_next_page(self):
        b = self.browser
        launcher = self.console.launcher
        self.assertEqual(stat.S_IMODE(os.stat(launcher).st_mode), 0o600)
        self.assertEqual(os.stat(launcher).st_uid, os.geteuid())
        # The printed address was used by the first page: it says so plainly.
        spent = b("new_page")
        b("goto", page=spent, url=self.url)
        b("wait_text", page=spent, selector="#console_ended", contains="has been used already")
        # It may have been another program: the page says so, and what ends that.
        said = b("text", page=spent, selector="#console_ended")
        self.assertIn("If this tab did not open it before, another program may have", said)
        self.assertIn("quitting the console ends every secret it gave out", said)
        b.shot(spent, "console-spent-address")
        b("close_page", page=spent)
        # The launcher file, opened as a desktop opens it, brings a page in ...
        before = read_text(launcher)
        page = b("new_page")
        b("goto", page=page, url="file://" + launcher)
        b("wait_connected", page=page, timeout=60000)
        b("wait_text", page=page, selector="#IDH_SRVC_RUNNING", contains="QorMailServer service started")
        self.assertNotIn("token=", b("eval", page=page, expr="location.href"))
        # ... and is then renewed: the token it held opens nothing more.
        self.assertTrue(wait_for(lambda: read_text(launcher) != before, 30))
        used = before.split("?token=", 1)[1].split('"', 1)[0]
        host = "127.0.0.1:%d" % self.port
        status, _, text = self.request("POST", "/session", {"Host": host, "Origin": "http://" + host,
                                                            "X-Qor-Token": used})
        self.assertEqual(status, 410, text)
        self.assertIn(b"has been used already", text)
        b("close_page", page=page)

    def test_5_second_console_is_refused(self):
        r = subprocess.run([BINARY], env=self.service.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Reminder: unable to open QorMailServer GUI more than once, management tool may have already "
                      "been opened in current session or other user session", r.stderr)

    def test_6_quit_asks_and_never_stops_the_service(self):
        b = self.browser
        page = self.open_new_page()
        b("click", page=page, selector="#ButtonQuitGUI")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains=QUIT_QUESTION)
        self.assertEqual(b("text", page=page, selector=".modal-frame .modal-title"), "Reminder")
        b.shot(page, "console-quit-question")
        b("click", page=page, selector="#IDNO")
        b("wait_visible", page=page, selector=".modal-frame", hidden=True)
        self.assertIsNone(self.console.proc.poll())
        b("click", page=page, selector="#page_id_03s")
        self.assertTrue(b("visible", page=page, selector="#page_id_03"))
        # Esc asks the same question; Yes ends the console, not the service.
        b("press", page=page, key="Escape")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains=QUIT_QUESTION)
        b("click", page=page, selector="#IDYES")
        self.assertEqual(self.console.proc.wait(timeout=60), 0, self.console.stderr())
        b("wait_text", page=page, selector="#console_ended", contains="The console has ended")
        b.shot(page, "console-ended")
        self.assertFalse(os.path.exists(os.path.join(self.service.program_dir, "QOR-Mail-Server-console.url")))
        self.assertIsNone(self.service.proc.poll())
        self.assertEqual(self.service.proc.pid, self.service_pid_at_start)
        self.assertTrue(lock_held(os.path.join(self.service.program_dir, "QorMailServer.pid")))
        self.assertTrue(self.service.greets("SMTP"))
        # The console registered the service that was running without a registration.
        self.assertIn("--svc", read_text(os.path.join(self.service.program_dir, "QorMailServer.service")))
        b("close_page", page=page)
        # SIGTERM ends a console in order, without a question.
        console = ConsoleProcess(self.service.env)
        try:
            console.wait_ready()
            self.assertEqual(console.stop(signal.SIGTERM), 0, console.stderr())
        finally:
            console.close()
        self.assertIsNone(self.service.proc.poll())


if __name__ == "__main__":
    main()
