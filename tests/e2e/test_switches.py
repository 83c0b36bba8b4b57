#!/usr/bin/python3
"""Process entry and service control against the real binary.

Every test runs on its own temporary common application-data folder with the
pid-file supervisor, so the machine's own services are never touched. Every
process a test starts is stopped by it.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from qor_e2e import ConsoleProcess, lock_held, read_text, wait_for

BINARY = os.environ.get("QOR_BINARY", "")
RUN_TIMEOUT = 60








class SwitchTest(unittest.TestCase):
    def setUp(self):
        self.common = tempfile.mkdtemp(prefix="qor-switch-")
        self.program_dir = os.path.join(self.common, "QorMailServer")
        self.pid_file = os.path.join(self.program_dir, "QorMailServer.pid")
        self.registration = os.path.join(self.program_dir, "QorMailServer.service")
        self.env = dict(os.environ, QOR_COMMON_APPDATA=self.common, QOR_SERVICE_BACKEND="supervisor")
        self.foreground = []
        # The service runs on <common>/QorMailServer itself (no datapath.ini);
        # its listeners stay off so no test binds a well-known port.
        conf_dir = os.path.join(self.program_dir, "CONFIGS")
        os.makedirs(conf_dir)
        with open(os.path.join(conf_dir, "config.ini"), "w", newline="") as f:
            f.write("".join("%s_ENABLED=NO\r\n" % k for k in
                            ("SMTP", "SMTP_SSL", "POP3", "POP3_SSL", "IMAP", "IMAP_SSL")))

    def tearDown(self):
        for p in self.foreground:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
        # A detached service left by a failed assertion.
        if lock_held(self.pid_file):
            try:
                pid = int(read_text(self.pid_file).strip() or "0")
                if pid > 1:
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
            wait_for(lambda: not lock_held(self.pid_file))
        shutil.rmtree(self.common, ignore_errors=True)

    def run_switch(self, *args, stdin=subprocess.DEVNULL):
        r = subprocess.run([BINARY, *args], env=self.env, stdin=stdin, capture_output=True,
                           text=True, timeout=RUN_TIMEOUT)
        return r.returncode, r.stderr

    def running_pid(self):
        """The pid the pid file names; 0 while it names none (a service
        writes its pid just after it has taken the file's lock)."""
        text = read_text(self.pid_file).strip()
        return int(text) if text.isdigit() else 0

    def test_anything_but_an_exact_switch_is_the_console(self):
        for args in ([], ["--foo"], ["--svc "], ["--SVC"], ["--svc", "--install"], ["--install", "x"]):
            with self.subTest(args=args):
                console = ConsoleProcess(self.env, args)
                try:
                    self.assertTrue(console.wait_ready().startswith("http://127.0.0.1:"))
                    self.assertEqual(console.stop(), 0, console.stderr())
                finally:
                    console.close()
        # The console registered the service and started nothing.
        self.assertTrue(os.path.exists(self.registration))
        self.assertFalse(lock_held(self.pid_file))

    def test_install_start_query_stop_delete(self):
        rc, err = self.run_switch("--install")
        self.assertEqual(rc, 0, err)
        self.assertIn("Reminder: Installed as QorMailServer system service, it will be removed upon "
                      "software uninstallation", err)
        unit = read_text(self.registration)
        self.assertIn("ExecStart=%s --svc\n" % os.path.realpath(BINARY), unit)
        self.assertIn("Restart=on-failure\n", unit)
        self.assertIn("RestartSec=2\n", unit)

        rc, err = self.run_switch("--start_service")
        self.assertEqual(rc, 0, err)
        self.assertTrue(lock_held(self.pid_file))
        pid = self.running_pid()
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1], b"--svc")

        # Started twice: still the one copy.
        rc, err = self.run_switch("--start_service")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.running_pid(), pid)
        # A second service on the same folder refuses to run.
        rc, err = self.run_switch("--svc")
        self.assertEqual(rc, 1)
        self.assertIn("Reminder: system service cannot run", err)

        rc, err = self.run_switch("--stop_service")
        self.assertEqual(rc, 0, err)
        self.assertFalse(lock_held(self.pid_file))

        rc, err = self.run_switch("--stop_service")
        self.assertEqual((rc, err), (0, ""))
        rc, err = self.run_switch("--delete_service")
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.registration))
        rc, err = self.run_switch("--delete_service")
        self.assertEqual((rc, err), (0, ""))

    def test_install_over_a_running_service_starts_fresh(self):
        self.assertEqual(self.run_switch("--install")[0], 0)
        self.assertEqual(self.run_switch("--start_service")[0], 0)
        self.assertTrue(lock_held(self.pid_file))
        rc, err = self.run_switch("--install")
        self.assertEqual(rc, 0, err)
        # The running copy was stopped first; the new registration is in place.
        self.assertFalse(lock_held(self.pid_file))
        self.assertTrue(os.path.exists(self.registration))

    def test_foreground_service_stops_cleanly(self):
        for how in ("SIGTERM", "SIGINT", "--stop_service"):
            with self.subTest(how=how):
                p = subprocess.Popen([BINARY, "--svc"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.foreground.append(p)
                self.assertTrue(wait_for(lambda: lock_held(self.pid_file)))
                self.assertTrue(wait_for(lambda: self.running_pid() == p.pid), self.running_pid())
                if how == "--stop_service":
                    rc, err = self.run_switch("--stop_service")
                    self.assertEqual(rc, 0, err)
                else:
                    p.send_signal(getattr(signal, how))
                self.assertEqual(p.wait(timeout=60), 0)
                p.stderr.close()
                self.assertFalse(lock_held(self.pid_file))

    def test_uninstall_without_a_terminal_removes_only_the_service(self):
        self.assertEqual(self.run_switch("--install")[0], 0)
        marker = os.path.join(self.program_dir, "keep.txt")
        with open(marker, "w") as f:
            f.write("x")
        rc, err = self.run_switch("--uninstall")
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(self.registration))
        self.assertTrue(os.path.exists(marker))

    def test_addon_service_switches(self):
        rc, err = self.run_switch("--start_service_rizezuv")
        self.assertEqual(rc, 1)
        self.assertIn("Reminder: starting service: service Apache-DAV is not installed", err)
        self.assertEqual(self.run_switch("--stop_service_rizezuv"), (0, ""))
        self.assertEqual(self.run_switch("--delete_service_lumo"), (0, ""))

    def test_windows_only_switches(self):
        for sw in ("--add_highload", "--delete_highload"):
            with self.subTest(switch=sw):
                rc, err = self.run_switch(sw)
                self.assertEqual(rc, 1)
                self.assertIn("Reminder: the TCP high-load settings (MaxUserPort, TcpTimedWaitDelay) are not available", err)
        rc, err = self.run_switch("--add_firewall_ports")
        self.assertEqual(rc, 0)
        self.assertTrue(err.startswith("Reminder: 1. Allowed "), err)
        self.assertIn("2. Added 0 port to firewall exception list", err)
        self.assertEqual(self.run_switch("--add_firewall_exception"), (0, ""))


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        print("QOR_BINARY does not name the executable", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
