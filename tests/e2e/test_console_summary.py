#!/usr/bin/python3
"""The console's summary tab and its service control, against the real binary
in a real browser.

The console starts while the mail service is stopped (the pid-file
supervisor, no systemd): the summary shows the stopped texts and the START
link; START runs the service (its ports answer), STOP clicked twice stops it
once (its ports close), and a served-domain change made in config.ini makes
the console restart it and show the new domain. Every service the console
started is stopped at the end.
"""
import os
import time

from qor_console import ConsoleCase, main, record, send_record
from qor_e2e import lock_held, read_text, wait_for

SERVICE_WAIT_MS = 120000
IDN = "b\u00fccher.test"


def write_config(fixture, extra):
    """config.ini as the fixture wrote it plus `extra` lines, in UTF-8, replaced whole."""
    path = os.path.join(fixture.root, "CONFIGS", "config.ini")
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write((fixture.config_text + "".join(line + "\r\n" for line in extra)).encode("utf-8"))
    os.rename(tmp, path)


def sockets_on_port(pid, port):
    """The TCP sockets process `pid` holds whose local port is `port`."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    held = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    held.append(fields[1:4])
    return held


class ConsoleSummaryTest(ConsoleCase):
    """One console for the whole class; the service is started and stopped from its page."""
    maxDiff = None
    extra_config = {"POP3_SSL_ENABLED": "NO"}
    start_service = False

    @classmethod
    def prepare_service(cls):
        write_config(cls.service, ["SMTP_PRIMARY_DOMAIN=Example.test", "SMTP_SUB_DOMAIN=" + IDN])

    @classmethod
    def tear_down_peers(cls):
        # The service the console started is no child of this test.
        cls.stop_started_service()

    def wait_text(self, selector, contains, timeout=SERVICE_WAIT_MS):
        try:
            return self.browser("wait_text", page=self.page, selector=selector, contains=contains, timeout=timeout)
        except AssertionError as e:
            # What the settings hold and what the page said of its clicks:
            # whether a change never reached config.ini or never the sheet.
            path = os.path.join(self.service.root, "CONFIGS", "config.ini")
            with open(path, encoding="utf-8", errors="replace") as f:
                stored = [l.strip() for l in f if l.startswith(("SMTP_PRIMARY_DOMAIN=", "SMTP_SUB_DOMAIN="))]
            trouble = self.browser("text", page=self.page, selector="#click_trouble")
            # The page's document number grows each time its event stream is
            # opened again.
            document = self.browser("eval", page=self.page, expr="document.body.getAttribute('data-document')")
            raise AssertionError("%s; config.ini: %s; click line: %r; document %s; page log: %s; requests: %s"
                                 % (e, stored, trouble, document, self.browser("log", page=self.page),
                                    self.browser("net", page=self.page))) from None

    def ports_answer(self):
        return all(self.service.greets(kind) for kind in ("SMTP", "IMAP", "POP3"))

    def ports_closed(self):
        return not any(self.service.greets(kind) for kind in ("SMTP", "IMAP", "POP3"))

    def test_1_stopped_at_start_then_started_from_the_page(self):
        b = self.browser
        # The first fill, with the service stopped: the stopped texts and the start link.
        self.wait_text("#IDH_SRVC_RUNNING_SOLUTION", "you can START it if necessary")
        # The page applies the fill's elements in the order they were set:
        # once the data folder (set last but one) is there, so is the rest.
        self.wait_text("#IDH_DATA_FOLDER", self.service.root)
        for selector, want in [("#IDH_SRVC_RUNNING", "stopped"), ("#IDH_SMTP_RUNNING", "standard stopped"),
                               ("#IDH_SMTPSSL_RUNNING", ", SSL/TLS already stopped"),
                               ("#IDH_POP3_RUNNING", "standard stopped"),
                               ("#IDH_POP3SSL_RUNNING", ", SSL/TLS already stopped"),
                               ("#IDH_IMAP_RUNNING", "standard stopped"),
                               ("#IDH_IMAPSSL_RUNNING", ", SSL/TLS already stopped")]:
            self.assertEqual(self.text(selector), want, selector)
        self.assertIn("class=\"yface\"", b("html", page=self.page, selector="#IDH_SRVC_RUNNING"))
        # The static parts of the sheet.
        domains = self.text("#IDH_DOMAIN_LIST")
        self.assertTrue(domains.startswith("Example.test"), domains)
        self.assertIn(IDN, domains)
        self.assertNotIn("xn--", domains)
        self.assertNotIn("example.test", domains)  # the primary domain once, as configured
        html = b("html", page=self.page, selector="#IDH_DOMAIN_LIST")
        self.assertIn("IDN (Internationalized Domain Name): xn--bcher-kva.test", html)
        self.assertIn("127.0.0.1", self.text("#IDH_IP_LIST"))
        self.assertIn("localhost IP address", b("html", page=self.page, selector="#IDH_IP_LIST"))
        self.assertEqual(self.text("#IDH_NATSTATUS"), "not verified yet")
        self.assertEqual(self.text("#IDH_FWSTATUS"), "stopped")  # the host firewall cannot be read here
        # The health checks ran (the responder has no record of the domain).
        self.assertEqual(self.text("#IDH_MX_AVAIL"), "Primary Domain: Example.test's MX has not been set")
        # The reputation test runs once after the page loaded; with no provider
        # set it ends "unavailable", before or after the sheet's refill.
        self.assertIn(self.text("#IDH_IP_REPU"), ("standby, test not started yet", "test is currently unavailable"))
        self.assertEqual(self.text("#IDH_DATA_FOLDER"), self.service.root)
        self.assertTrue(self.text("#IDH_OSNAME").startswith("Linux"))
        self.assertTrue(self.text("#IDH_PCNAME"))
        self.assertEqual(self.text("#IDH_AV_INFO"), "no compatible antivirus software or antivirus integration disabled")
        self.assertTrue(self.ports_closed())
        b.shot(self.page, "console-summary-stopped")

        b("click", page=self.page, selector="#ButtonStartService")
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        self.wait_text("#IDH_SMTP_RUNNING", "started on Port %d" % self.service.ports["SMTP"])
        self.wait_text("#IDH_SRVC_RUNNING_SOLUTION", "you can STOP  it if necessary")
        self.assertTrue(lock_held(self.pid_file()))
        self.assertTrue(wait_for(self.ports_answer, 60))
        # The service started from the page holds none of the console's
        # sockets: a page connection the console ends is ended for the browser.
        self.assertEqual(sockets_on_port(self.service_pid(), self.port), [])
        b.shot(self.page, "console-summary-started")

    def test_2_stop_clicked_twice_stops_once(self):
        b = self.browser
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        pid = self.service_pid()
        self.assertGreater(pid, 1)
        shutdowns = self.service.journal("SYSTEM").count("shutting down application")
        b("dblclick", page=self.page, selector="#ButtonStopService")
        self.wait_text("#IDH_SRVC_RUNNING", "Trying to stop QorMailServer service")
        self.wait_text("#IDH_SRVC_RUNNING_SOLUTION", "you can START it if necessary")
        # The two elements change one after the other: wait for this one too.
        self.wait_text("#IDH_SRVC_RUNNING", "stopped")
        self.assertEqual(self.text("#IDH_SRVC_RUNNING"), "stopped")
        self.assertTrue(wait_for(lambda: not lock_held(self.pid_file()), 60))
        self.assertTrue(wait_for(lambda: "zombie" in read_text("/proc/%d/status" % pid) or
                                 not os.path.exists("/proc/%d" % pid), 30))
        self.assertTrue(self.ports_closed())
        self.assertEqual(self.service.journal("SYSTEM").count("shutting down application"), shutdowns + 1)
        self.assertNotIn("unable to stop", self.text("#IDH_SRVC_RUNNING_SOLUTION"))
        b.shot(self.page, "console-summary-stopped-again")

        b("click", page=self.page, selector="#ButtonStartService")
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        self.assertTrue(wait_for(self.ports_answer, 60))
        self.assertNotEqual(self.service_pid(), pid)

    def test_3_domain_change_restarts_the_service_and_refills_the_summary(self):
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        self.assertTrue(wait_for(self.ports_answer, 60))
        pid = self.service_pid()
        write_config(self.service, ["SMTP_PRIMARY_DOMAIN=Example.test", "SMTP_SUB_DOMAIN=%s,other.test" % IDN])
        self.assertTrue(wait_for(lambda: self.service_pid() not in (0, pid) and lock_held(self.pid_file()), 120))
        self.wait_text("#IDH_DOMAIN_LIST", "other.test")
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        self.assertTrue(wait_for(self.ports_answer, 60))
        self.assertEqual(self.browser("log", page=self.page), {"dialogs": [], "errors": [], "console": []})
        self.browser.shot(self.page, "console-summary-restarted")

    def edit_setting(self, key, value):
        """Clicks the setting's field on the settings tab, types the value and leaves the field."""
        b, page = self.browser, self.page
        b("click", page=page, selector="#IDH_%s" % key)
        b("fill", page=page, selector="#IDH_%s_INPUT" % key, value=value)
        b("press", page=page, key="Tab")
        b("wait_visible", page=page, selector="#IDH_%s_INPUT" % key, hidden=True)

    def wait_restarted(self, pid):
        """The pid of the service that replaced `pid` once it answers."""
        self.assertTrue(wait_for(lambda: self.service_pid() not in (0, pid) and lock_held(self.pid_file()), 120))
        self.assertTrue(wait_for(self.ports_answer, 60))
        return self.service_pid()

    def test_4_settings_changes_restart_the_service_and_the_summary_follows(self):
        b, page = self.browser, self.page
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        self.assertTrue(wait_for(self.ports_answer, 60))
        pid = self.service_pid()
        # Two settings that each restart the service, typed on the settings tab.
        b("click", page=page, selector="#page_id_02s")
        self.edit_setting("SMTP_PRIMARY_DOMAIN", "walk.test")
        pid = self.wait_restarted(pid)
        # A restart asked for while one runs is not run again (the running one
        # started the service after the change or the service reloads it), so
        # the second change may or may not restart the service: what it must
        # do is reach the summary, with the service running.
        self.edit_setting("SMTP_SUB_DOMAIN", "%s,other.test,sub.walk.test" % IDN)
        b("click", page=page, selector="#page_id_01s")
        self.wait_text("#IDH_DOMAIN_LIST", "sub.walk.test")
        # The sheet shows the service and its listeners running, as they are,
        # within moments (not after a stop's confirmation times out).
        self.assertTrue(wait_for(lambda: self.service_pid() != 0 and lock_held(self.pid_file()), 120))
        self.assertTrue(wait_for(self.ports_answer, 60))
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started", timeout=60000)
        self.wait_text("#IDH_SRVC_RUNNING_SOLUTION", "you can STOP  it if necessary", timeout=60000)
        self.wait_text("#IDH_SMTP_RUNNING", "started on Port %d" % self.service.ports["SMTP"], timeout=60000)
        self.wait_text("#IDH_IMAP_RUNNING", "started on Port %d" % self.service.ports["IMAP"], timeout=60000)
        self.wait_text("#IDH_POP3_RUNNING", "started on Port %d" % self.service.ports["POP3"], timeout=60000)
        # It stays so, and the heartbeat goes on.
        beat = self.text("#heart_beat")
        self.assertTrue(wait_for(lambda: self.text("#heart_beat") not in ("", beat), 30), beat)
        for selector in ("#IDH_SRVC_RUNNING", "#IDH_SMTP_RUNNING", "#IDH_IMAP_RUNNING"):
            self.wait_text(selector, "started", timeout=60000)
        # The firewall line probes only what runs: the add-on is not in use
        # and POP3 over SSL is off, so nothing it probes is closed.
        self.wait_text("#IDH_FWSTATUS", "no firewall or ports all properly opened")
        b.shot(page, "console-summary-after-settings-restarts")
        self.assertEqual(b("log", page=page), {"dialogs": [], "errors": [], "console": []})
        # The browser console: no policy refusal beyond the inline handlers of
        # older status markup (the page follows those links by delegation)
        # and no failed load but a missing image.
        self.assertEqual(b("console_errors", page=page), [])


    def test_5_a_stop_record_does_not_hold_up_the_records_behind_it(self):
        # A stop record whose service is found running again (a restart that
        # came back quickly): the records behind it are shown as they come,
        # and the start record that follows keeps the sheet at "started".
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started")
        program_dir = self.service.program_dir
        beat = self.text("#heart_beat")
        sent = time.monotonic()
        send_record(program_dir, record("3.1.1", "0"))
        send_record(program_dir, record("1.1.4", "a line behind the stop record"))
        self.wait_text("#IDH_RTMON_SRV_ACTS", "a line behind the stop record", timeout=10000)
        self.assertTrue(wait_for(lambda: self.text("#heart_beat") not in ("", beat), 10), beat)
        send_record(program_dir, record("3.1.1", "1"))
        self.wait_text("#IDH_SRVC_RUNNING", "QorMailServer service started", timeout=10000)
        # Past the stop's longest wait for confirmation: still started.
        time.sleep(max(0.0, 32 - (time.monotonic() - sent)))
        self.assertEqual(self.text("#IDH_SRVC_RUNNING"), "QorMailServer service started")
        self.assertIn("you can STOP  it if necessary", self.text("#IDH_SRVC_RUNNING_SOLUTION"))


if __name__ == "__main__":
    main()
