#!/usr/bin/python3
"""A full disk under the SMTP spool folder against the real binary: the
service runs in a mount namespace of its own where INCOMING is a small tmpfs
that the test fills (through /proc/<pid>/root); DATA is then answered 451
(never the permanent 530 of a refused header), on the worker's path and on
the path of data that arrive with the DATA command, and the same message is
taken once there is room again.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import errno
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from qor_e2e import BINARY, ServiceFixture
from test_smtp_data import DOMAIN, HEADER, DataTestBase, stuff


def tmpfs_mount_possible():
    """True when a tmpfs can be mounted in a private mount namespace here."""
    if shutil.which("unshare") is None:
        return False
    probe = tempfile.mkdtemp(prefix="qor-tmpfs-")
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               'mount -t tmpfs -o size=64k tmpfs "$1"', "sh", probe],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=30).returncode == 0
    finally:
        os.rmdir(probe)

@unittest.skipUnless(tmpfs_mount_possible(), "no tmpfs can be mounted here (needs unshare and mount rights)")
class SmtpDataDiskFullTest(DataTestBase):
    def setUp(self):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO"}
        self.svc = ServiceFixture(config, start=False)
        self.addCleanup(self.svc.close)
        self.addCleanup(self.svc.stop)
        self.svc.add_account("alice", "alice-pw")
        incoming = os.path.join(self.svc.root, "HOSTS", "DEFAULT", "INCOMING")
        os.makedirs(incoming, exist_ok=True)
        # The service runs in a mount namespace of its own where INCOMING is
        # a 1 MiB tmpfs; the mount goes with the process.
        self.svc.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o size=1m tmpfs "$1" && exec "$2" --svc', "sh", incoming, BINARY],
            env=self.svc.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.svc.err)
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        # The tmpfs as the service sees it.
        self.spool_fs = "/proc/%d/root%s" % (self.svc.proc.pid, incoming)
        self.assertTrue(os.path.ismount(self.spool_fs))

    def fill(self):
        path = os.path.join(self.spool_fs, "filler.bin")
        with open(path, "wb") as f:
            try:
                for _ in range(64):  # bounded: 64 x 64 KiB is more than the tmpfs holds
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
        return path

    def test_full_disk_answers_451_and_the_message_is_taken_later(self):
        big = HEADER + b"x" * 200 + b"\r\n" * 400 + (b"y" * 998 + b"\r\n") * 200  # several spool pieces
        for name, content in (("small", HEADER + b"small body\r\n"), ("big", big)):
            filler = self.fill()
            s = self.session()
            s.envelope()
            s.c.send(stuff(content) + b".\r\n")
            self.assertEqual(s.reply(), b"451 Requested action aborted: local error in processing\r\n", name)
            # Pipelined with the data in one write (the receive routine's path).
            s.c.send(b"MAIL FROM:<sender@outside.test>\r\nRCPT TO:<alice@example.test>\r\nDATA\r\n" +
                     stuff(content) + b".\r\n")
            replies = [s.reply() for _ in range(4)]
            self.assertEqual(replies[3], b"451 Requested action aborted: local error in processing\r\n", name)
            self.assertEqual(self.stored(), [], name)
            # Room again: the client's retry is taken.
            os.unlink(filler)
            s.envelope()
            s.c.send(stuff(content) + b".\r\n")
            self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n", name)
            self.assertStored([content])
            for path in glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "USERS", "alice", "FOLDERS", "INBOX",
                                               "*.eml")) + glob.glob(os.path.join(self.svc.root, "HOSTS", "*",
                                                                                  "USERS", "alice", "POP3", "INBOX",
                                                                                  "*.eml")):
                os.unlink(path)
            s.command(b"QUIT")
        journal = self.svc.journal("SMTP")
        self.assertIn('"INFO=spool file not written"', journal)
        self.assertNotIn("not an email", journal)



if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
