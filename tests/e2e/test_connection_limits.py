#!/usr/bin/python3
"""Connections against the real binary over loopback: a connection's
descriptor is closed as soon as the connection is over (the client closed
it, QUIT ended it), so clients that connect and close in a loop under a low
descriptor limit (set with prlimit on the service) never keep a legitimate
client out.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import os
import smtplib
import subprocess
import sys
import unittest

from qor_e2e import Client, ServiceFixture, smtp_command, wait_for

DOMAIN = "example.test"
MESSAGE = b"From: <a@outside.test>\r\nTo: <alice@example.test>\r\nSubject: hi\r\n\r\nbody\r\n"


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


class DescriptorTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                   "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", "alice-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def test_connect_close_churn_under_a_low_limit_leaves_clients_served(self):
        pid = self.svc.proc.pid
        # Settled: the probe connection of ready() is gone again.
        self.assertTrue(wait_for(lambda: open_descriptors(pid) > 0, 5))
        baseline = open_descriptors(pid)
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= baseline, 10))
        baseline = open_descriptors(pid)
        # Room for the connections a busy machine has not yet seen closed,
        # far fewer than the test makes.
        limit = baseline + 200
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)], check=True, timeout=30)

        # Far more connections than the limit leaves room for: each is
        # greeted and ended by the client, half of them with QUIT.
        for n in range(600):
            c = Client(self.svc.ports["SMTP"], timeout=10)
            self.assertTrue(c.line().startswith(b"220 "), n)
            if n % 2:
                self.assertTrue(smtp_command(c, "QUIT").startswith(b"221 "), n)
                self.assertTrue(c.closed_within(10), n)
            c.close()
        # POP3 and IMAP connections end the same way.
        for kind in ("POP3", "IMAP"):
            for n in range(250):
                c = Client(self.svc.ports[kind], timeout=10)
                self.assertTrue(c.line()[:1] in (b"+", b"*"), (kind, n))
                c.close()

        # Every descriptor of those connections is given back without
        # waiting for the reaper.
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= baseline + 2, 10),
                        (open_descriptors(pid), baseline))
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=20)
        try:
            self.assertEqual(s.sendmail("a@outside.test", ["alice@example.test"], MESSAGE), {})
        finally:
            s.quit()
        self.assertEqual(len(os.listdir(os.path.join(self.alice, "POP3", "INBOX"))), 1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
