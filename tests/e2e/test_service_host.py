#!/usr/bin/python3
"""The service process against the real binary: start-up on a temporary data
root (folder tree, SYSTEM journal), live reload of config.ini, the account
index following a new account folder, and the orderly stop on SIGTERM/SIGINT
with exit code 0.

Every test runs on its own temporary common application-data folder; every
process a test starts is stopped by it; every wait is bounded.
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from qor_e2e import lock_held, read_text, wait_for

BINARY = os.environ.get("QOR_BINARY", "")
START_TIMEOUT = 120.0
STOP_TIMEOUT = 120.0

# No listener: this test is about the host, not the protocols.
CONFIG = "\r\n".join([
    "# THIS FILE IS STORED IN UTF8 NO BOM",
    "DEBUG_LEVEL=1",
    "SMTP_ENABLED=NO",
    "SMTP_SSL_ENABLED=NO",
    "POP3_ENABLED=NO",
    "POP3_SSL_ENABLED=NO",
    "IMAP_ENABLED=NO",
    "IMAP_SSL_ENABLED=NO",
    "",
])








def replace_file(path, text):
    """Whole-file replacement the way the console writes settings."""
    tmp = os.path.join(os.path.dirname(path), ".%s.test.tmp" % os.path.basename(path))
    with open(tmp, "w", newline="") as f:
        f.write(text)
    os.rename(tmp, path)


class ServiceHostTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="qor-svc-")
        self.common = os.path.join(self.base, "common")
        self.program_dir = os.path.join(self.common, "QorMailServer")
        self.pid_file = os.path.join(self.program_dir, "QorMailServer.pid")
        os.makedirs(self.program_dir)
        self.env = dict(os.environ, QOR_COMMON_APPDATA=self.common, QOR_SERVICE_BACKEND="supervisor")
        self.procs = []

    def tearDown(self):
        for p, err in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            err.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def data_root(self):
        root = os.path.join(self.base, "data")
        os.makedirs(os.path.join(root, "CONFIGS"))
        with open(os.path.join(root, "CONFIGS", "config.ini"), "w", newline="") as f:
            f.write(CONFIG)
        with open(os.path.join(self.program_dir, "datapath.ini"), "w") as f:
            f.write("DATA_PATH=%s\n" % root)
        return root

    def start(self):
        err = open(os.path.join(self.base, "stderr-%d.txt" % len(self.procs)), "w+")
        p = subprocess.Popen([BINARY, "--svc"], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append((p, err))
        return p

    def stop(self, p, how=signal.SIGTERM):
        """Sends `how`; the exit code (bounded wait)."""
        p.send_signal(how)
        return p.wait(timeout=STOP_TIMEOUT)

    def stderr_of(self, index):
        err = self.procs[index][1]
        err.seek(0)
        return err.read()

    def journal(self, root):
        return "".join(read_text(f) for f in sorted(glob.glob(os.path.join(root, "LOGS", "SYSTEM_*.log"))))

    def trace(self, root):
        return "".join(read_text(f) for f in sorted(glob.glob(os.path.join(root, "LOGS", "*-service-log.txt"))))

    def test_start_reload_accounts_and_stop(self):
        root = self.data_root()
        p = self.start()
        # The host runs once it has initialised (its trace line) and the
        # start-up journal line is written.
        self.assertTrue(wait_for(lambda: "CSimpleDlg::OnInitDialog" in self.trace(root), START_TIMEOUT),
                        self.stderr_of(0))
        self.assertTrue(lock_held(self.pid_file))
        self.assertIn('"ACTION=system" "RESULT=information" "INFO=starting up application"', self.journal(root))

        default = os.path.join(root, "HOSTS", "DEFAULT")
        for sub in ["CONFIGS/FILTER", "CONFIGS/TEMPLATE", "CONFIGS/CERTSTORE", "LOGS/DEBUG",
                    "HOSTS/DEFAULT/ARCHIVE/INBOUND", "HOSTS/DEFAULT/ARCHIVE/OUTBOUND",
                    "HOSTS/DEFAULT/ARCHIVE/INBOX", "HOSTS/DEFAULT/MAILINGLIST", "HOSTS/DEFAULT/TEMP",
                    "HOSTS/DEFAULT/NULL", "HOSTS/DEFAULT/USERS/postmaster", "HOSTS/DEFAULT/CARD",
                    "HOSTS/DEFAULT/INCOMING"]:
            self.assertTrue(os.path.isdir(os.path.join(root, sub)), sub)
        slots = sorted(os.listdir(os.path.join(default, "OUTBOX")))
        self.assertEqual(slots, ["%02d" % i for i in range(1, 96)])
        self.assertTrue(os.path.isfile(os.path.join(root, "CONFIGS", "TEMPLATE", "issue-client-certificate.eml")))
        self.assertTrue(os.path.isfile(os.path.join(default, "ARCHIVE", "user.ini")))
        # Nothing of the data root is readable by others.
        self.assertEqual(os.stat(os.path.join(root, "LOGS")).st_mode & 0o777, 0o750)

        # config.ini saved by the console: one reload.
        loads = lambda: self.trace(root).count("<TRACE> APP_load_config_ini()")
        # Start-up writes the default alias, IP access and SMTP limit files
        # after it has read the settings; the folder watcher takes that up
        # with one reload of its own once it watches: count from there.
        self.assertTrue(wait_for(lambda: loads() >= 2, START_TIMEOUT), self.trace(root)[-2000:])
        before = loads()
        conf = os.path.join(root, "CONFIGS", "config.ini")
        replace_file(conf, CONFIG + "SMTP_MAXRECIPIENTS=150\r\n")
        self.assertTrue(wait_for(lambda: loads() > before, 60), self.trace(root)[-2000:])
        time.sleep(1.5)
        self.assertEqual(loads(), before + 1)

        # A new account folder: the account index (and its host dump) has it
        # about two seconds later.
        staging = os.path.join(self.base, "alice")
        os.makedirs(staging)
        with open(os.path.join(staging, "info.ini"), "w", newline="") as f:
            f.write("# THIS FILE IS STORED IN UTF8 NO BOM\r\nUIDNEXT=1\r\n")
        users = os.path.join(default, "USERS")
        hostdump = os.path.join(default, "TEMP", "hostdump.ini")
        self.assertNotIn("UNIQU=alice*", read_text(hostdump))
        os.rename(staging, os.path.join(users, "alice"))
        self.assertTrue(wait_for(lambda: "UNIQU=alice*" in read_text(hostdump), 60), read_text(hostdump))

        self.assertEqual(self.stop(p), 0, self.stderr_of(0))
        journal = self.journal(root)
        self.assertIn('"INFO=shutting down application"', journal)
        self.assertLess(journal.index("INFO=starting up application"), journal.index("INFO=shutting down application"))
        self.assertFalse(lock_held(self.pid_file))
        self.assertEqual(self.stderr_of(0), "")

    def test_stop_at_any_moment_exits_cleanly(self):
        """SIGINT once running; SIGTERM while still starting up (before the
        host exists) is carried out, not lost. Without datapath.ini the
        program folder is the data root."""
        for how, early in ((signal.SIGINT, False), (signal.SIGTERM, True)):
            with self.subTest(how=how, early=early):
                index = len(self.procs)
                p = self.start()
                root = self.program_dir
                self.assertTrue(wait_for(lambda: lock_held(self.pid_file), START_TIMEOUT))
                if not early:
                    self.assertTrue(wait_for(lambda: "starting up application" in self.journal(root),
                                             START_TIMEOUT))
                self.assertEqual(self.stop(p, how), 0, self.stderr_of(index))
                self.assertFalse(lock_held(self.pid_file))
                self.assertTrue(os.path.isdir(os.path.join(root, "CONFIGS")))
                self.assertTrue(os.path.isfile(os.path.join(root, "CONFIGS", "config.ini")))

    def test_second_service_on_the_same_folder_refuses(self):
        self.data_root()
        p = self.start()
        self.assertTrue(wait_for(lambda: lock_held(self.pid_file), START_TIMEOUT))
        r = subprocess.run([BINARY, "--svc"], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Reminder: system service cannot run", r.stderr)
        self.assertEqual(self.stop(p), 0)


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        print("QOR_BINARY does not name the executable", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
