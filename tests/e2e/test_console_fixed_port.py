#!/usr/bin/python3
"""A fixed console port: one other users may listen on is refused at start
with one line and a non-zero exit, before anything starts; a port only root
may listen on serves the page. On that page, a click the console does not
answer (stopped, then killed) is told in one line. The console harness runs
on a data root of its own."""
import os
import random
import shutil
import signal
import socket
import subprocess
import unittest
import urllib.parse

from qor_console import HARNESS, ConsoleCase, harness_root, main
from qor_e2e import FixedPortLock


def privileged_limit():
    """The first port every user may listen on."""
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 1024


def free_privileged_port():
    """944 when it is free, else another free port from 900 to 988; with the
    lock that keeps a run of this script in another checkout off it."""
    for port in [944] + random.sample(range(900, 989), 89):
        lock = FixedPortLock(port)
        if not lock.acquire(seconds=0):
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
            return port, lock
        except OSError:
            lock.release()
        finally:
            s.close()
    raise unittest.SkipTest("no free port from 900 to 988")


class FixedPortRefusedTest(unittest.TestCase):
    def test_ports_others_may_take_and_values_that_are_no_port_are_refused(self):
        limit = privileged_limit()
        for value, rule in (("18080", "must be a number from 1 to %d" % (limit - 1)),
                            ("1024", "must be a number from 1 to %d" % (limit - 1)),
                            ("80a", "must be a number from 1 to"),
                            ("70000", "must be a number from 1 to")):
            if value.isdigit() and int(value) < limit:
                continue
            with self.subTest(value=value):
                base, program_dir, env = harness_root()
                try:
                    env["QOR_CONSOLE_PORT"] = value
                    try:
                        r = subprocess.run([HARNESS], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                           text=True, timeout=60)
                    except subprocess.TimeoutExpired as e:
                        self.fail("the console ran with QOR_CONSOLE_PORT=%s: %r" % (value, e.stdout))
                    self.assertNotEqual(r.returncode, 0)
                    self.assertEqual(r.stdout, "")
                    lines = r.stderr.splitlines()
                    self.assertEqual(len(lines), 1, r.stderr)
                    self.assertTrue(lines[0].startswith("Reminder: QOR_CONSOLE_PORT=%s is refused: " % value), lines)
                    self.assertIn(rule, lines[0])
                    self.assertIn("another local user could listen on it while the console is down", lines[0])
                    # Refused before anything started: no instance lock, no address file.
                    self.assertEqual(sorted(os.listdir(program_dir)), ["datapath.ini"])
                finally:
                    shutil.rmtree(base, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "needs root to start the console as another user")
class AnotherUserTest(unittest.TestCase):
    def test_run_by_another_user_the_console_says_its_port_is_open_to_all(self):
        from qor_e2e import ConsoleProcess
        base, _, env = harness_root()
        console = None
        try:
            subprocess.run(["chown", "-R", "65534:65534", base], check=True)
            os.chmod(base, 0o755)
            console = ConsoleProcess(env, args=("--reuid", "65534", "--regid", "65534", "--clear-groups", HARNESS),
                                     program="/usr/bin/setpriv")
            port = urllib.parse.urlsplit(console.wait_ready()).port
            self.assertGreaterEqual(port, privileged_limit())
            lines = console.stderr().splitlines()
            self.assertEqual(len(lines), 1, lines)
            self.assertIn("port %d, which any local user may listen on" % port, lines[0])
            self.assertIn("another user could take its address", lines[0])
        finally:
            if console:
                console.stop()
                console.close()
            shutil.rmtree(base, ignore_errors=True)


@unittest.skipUnless(os.geteuid() == 0, "only root may listen on a port below 1024")
class FixedPortServedTest(ConsoleCase):
    harness = True

    port_lock = None

    @classmethod
    def set_up_peers(cls):
        cls.fixed, cls.port_lock = free_privileged_port()
        cls.harness_env = {"QOR_CONSOLE_PORT": str(cls.fixed)}

    @classmethod
    def tear_down_peers(cls):
        if cls.port_lock:
            cls.port_lock.release()

    def click_line(self):
        return self.js("(function () { var l = document.getElementById('click_trouble');"
                       " return l && !l.hidden ? l.textContent : ''; })()")

    def test_1_the_page_is_served_on_the_fixed_port(self):
        self.assertEqual(self.port, self.fixed)
        self.assertEqual(self.console.printed, "http://127.0.0.1:%d/" % self.fixed)
        self.assertTrue(self.b("visible", selector="#IDM_ABOUTBOX"))
        self.assertEqual(self.click_line(), "")

    def test_2_a_click_the_stopped_console_does_not_answer_is_told(self):
        pid = self.console.proc.pid
        os.kill(pid, signal.SIGSTOP)
        try:
            self.b("click", selector="#IDM_ABOUTBOX")
            self.b("wait_visible", selector="#click_trouble")
            self.assertEqual(self.click_line(), "The console has not answered your last click: it may be stopped "
                                                "or busy, and the click may be lost.")
            self.browser.shot(self.page, "console-click-unanswered")
        finally:
            os.kill(pid, signal.SIGCONT)
        # Answered late: the line goes, and the click was carried out.
        self.b("wait_visible", selector="#click_trouble", hidden=True)
        self.prompt("QOR Mail Server")

    def test_3_a_click_the_ended_console_cannot_take_is_told(self):
        self.console.stop(signal.SIGKILL)
        self.b("click", selector="#IDM_ABOUTBOX")
        self.b("wait_visible", selector="#click_trouble")
        self.assertEqual(self.click_line(),
                         "The console did not answer your click: it may have stopped, and the click may be lost.")
        self.browser.shot(self.page, "console-click-failed")


if __name__ == "__main__":
    main(harness=True)
