#!/usr/bin/python3
"""The console's monitor tab against the real binary, in a real browser: the
SMTP protocol monitor and the DEBUG_PIPE it writes, the queue-slot monitor,
the automatic restart of a service whose POP3 port does not answer, and the
console logs written when the console ends.

The POP3 port of the service is held, from before the service starts, by a
listener of this test that accepts each connection and closes it at once:
the service can never bind it, so the local-port test always meets a port
that answers without a greeting."""
import base64
import glob
import os
import re
import signal
import smtplib
import socket
import threading
import time

from qor_console import ConsoleCase, main
from qor_e2e import lock_held, read_text, wait_for

PASSWORD = "Secr3t-Monitor-Pw"


class ClosingListener:
    """Holds a loopback port: every connection is accepted and closed."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.sock.settimeout(0.5)
        self.stopping = False
        self.accepted = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.accepted += 1
            c.close()

    def close(self):
        self.stopping = True
        self.thread.join(timeout=10)
        self.sock.close()


class ConsoleMonitorTest(ConsoleCase):
    # The port test runs from the start; the restart is the first case.
    extra_config = {"POP3_SSL_ENABLED": "NO", "CONN_PROTOCOL_MONITOR_ENABLED": "YES"}
    tab = "#page_id_04s"
    await_service_started = True
    holder = None

    @classmethod
    def prepare_service(cls):
        cls.holder = ClosingListener(cls.service.ports["POP3"])
        cls.service.add_account("mona", PASSWORD)

    @classmethod
    def tear_down_peers(cls):
        cls.stop_started_service()
        if cls.holder:
            cls.holder.close()

    def config_value(self, key):
        text = read_text(os.path.join(self.service.root, "CONFIGS", "config.ini"))
        m = re.search(r"^%s=(.*?)\r?$" % key, text, re.M)
        return m.group(1) if m else None

    def rows_text(self):
        return self.browser("text", page=self.page, selector="#IDH_RTMON_MAIL_LOGS")

    def test_0_a_port_that_does_not_greet_restarts_the_service(self):
        b, page = self.browser, self.page
        first = self.service.proc.pid
        self.assertEqual(self.service_pid(), first)
        b("wait_text", page=page, selector="#protocol_monitor_status", contains="POP3 Fail", timeout=150000)
        self.assertTrue(wait_for(lambda: self.service.proc.poll() is not None, 150), "the service was not stopped")
        self.assertTrue(wait_for(lambda: lock_held(self.pid_file()) and self.service_pid() not in (0, first), 60))
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS",
          contains="No response from SMTP/POP3/IMAP port, restarting service according to user-defined policy")
        self.assertGreater(self.holder.accepted, 0)
        b.shot(page, "console-monitor-restart")
        # Back to normal: no more automatic restarts for the rest of the run.
        self.service.write_config("CONN_PROTOCOL_MONITOR_ENABLED=NO")
        self.assertTrue(wait_for(lambda: self.service.greets("SMTP"), 60))

    def test_1_smtp_monitor_shows_a_live_session_without_its_secrets(self):
        b, page = self.browser, self.page
        self.addCleanup(self.close_overlay)
        b("click", page=page, selector="#IDH_R_APP_CMD_SMTP_A")
        b("wait_text", page=page, selector="#montip", contains="SMTP protocol monitor")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "SMTP", 30))
        self.assertEqual(b("text", page=page, selector="#monheader"), "TimeOrigin IPDest. IPAccountMessage")
        plain = base64.b64encode(b"\0mona\0" + PASSWORD.encode()).decode()

        def session_seen():
            # The service mirrors once its configuration watcher has read the key.
            with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=30) as s:
                s.ehlo("monitor.test")
                code, _ = s.docmd("AUTH", "PLAIN " + plain)
                self.assertEqual(code, 235)
                s.docmd("NOOP")
            rows = self.rows_text()
            return "ehlo monitor.test" in rows and "NOOP" in rows
        self.assertTrue(wait_for(session_seen, 60))
        rows = self.rows_text()
        self.assertIn("ehlo monitor.test", rows)
        self.assertIn("250-AUTH LOGIN PLAIN", rows)  # replies are shown whole
        self.assertIn("250", rows)
        for secret in (PASSWORD, plain):
            self.assertNotIn(secret, rows)
        # Received lines are red, sent ones green.
        html = b("html", page=page, selector="#IDH_RTMON_MAIL_LOGS")
        self.assertIn("lb3r", html)
        self.assertIn("lb3g", html)
        b.shot(page, "console-monitor-smtp")
        # Stop empties the key; Start sets it again; closing the overlay empties it.
        b("click", page=page, selector="#IDH_MON_B2")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "", 30))
        b("click", page=page, selector="#IDH_MON_B1")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "SMTP", 30))
        b("click", page=page, selector="#monclose")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "", 30))
        self.assertFalse(b("visible", page=page, selector="#email_display_box"))

    def test_2_queue_slot_monitor_and_resend(self):
        b, page = self.browser, self.page
        self.addCleanup(self.close_overlay)
        b("click", page=page, selector="#IDH_R_SMTP_THREAD_RUNNING_COUNT_A")
        b("wait_text", page=page, selector="#montip", contains="Current Thread:")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "THREAD", 30))
        self.assertTrue(wait_for(lambda: b("count", page=page, selector="#IDH_RTMON_MAIL_LOGS > li") == 95, 30))
        self.assertEqual(b("text", page=page, selector="#IDH_RTMON_MAIL_LOGS > li:first-child"), "01Idle")
        self.assertEqual(b("text", page=page, selector="#IDH_RTMON_MAIL_LOGS > li:last-child .sb"), "95")
        b("click", page=page, selector="#IDH_MON_B1")
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "RESEND", 30))
        # The request is taken back eight seconds later.
        self.assertTrue(wait_for(lambda: self.config_value("DEBUG_PIPE") == "", 60))

    def test_2b_activity_lists_filter_and_save(self):
        b, page = self.browser, self.page
        b("wait_text", page=page, selector="#IDH_RTMON_SRV_ACTS", contains="successfully established")
        b("click", page=page, selector="#mon_srv_err")
        self.assertEqual(b("count", page=page, selector="#IDH_RTMON_SRV_ACTS > li:visible"),
                         b("count", page=page, selector="#IDH_RTMON_SRV_ACTS > li:has(.timee)"))
        b("click", page=page, selector="#mon_srv_all")
        shown = b("count", page=page, selector="#IDH_RTMON_SRV_ACTS > li")
        self.assertEqual(b("count", page=page, selector="#IDH_RTMON_SRV_ACTS > li:visible"), shown)
        # The page hands the list's lines over; the program offers them as a file.
        lines = "12/15 10:00 first line\n12/15 10:01 second line"
        got = b("channel_download", page=page, id="IDH_MON_EVENT", data=lines)
        t = time.localtime()
        self.assertEqual(got["name"], "%d-%d-%d-events.txt" % (t.tm_year, t.tm_mon, t.tm_mday))
        self.assertEqual(got["text"], "12/15 10:00 first line\r\n12/15 10:01 second line\r\n")

    def test_4_console_logs_are_written_when_the_console_ends(self):
        b, page = self.browser, self.page
        self.assertEqual(self.console.stop(signal.SIGTERM), 0, self.console.stderr())
        logs = os.path.join(self.service.root, "LOGS")
        t = time.localtime()
        events = os.path.join(logs, "gui-events-%d-%d-%d.log" % (t.tm_year, t.tm_mon, t.tm_mday))
        mails = os.path.join(logs, "gui-mails-%d-%d-%d.log" % (t.tm_year, t.tm_mon, t.tm_mday))
        self.assertTrue(os.path.exists(mails), glob.glob(os.path.join(logs, "gui-*")))
        with open(events, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        self.assertRegex(text, r"(?m)^\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d communication between system service and GUI "
                               r"has been successfully established\r$")
        for line in text.split("\r\n")[:-1]:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d ")
        b("wait_text", page=page, selector="#console_ended", contains="The console has ended")


if __name__ == "__main__":
    main()
