#!/usr/bin/python3
"""Connections against the real binary over loopback: a connection's
descriptor is closed as soon as the connection is over (the client closed
it, QUIT ended it), so clients that connect and close in a loop under a low
descriptor limit (set with prlimit on the service) never keep a legitimate
client out, and every session they made is freed again; one client address
(127.0.0.2) holding stalled connections gets at most 50 SMTP, 50 IMAP and 50
POP3 sessions (the TLS ports counted with their plain ones) while another
(127.0.0.3) is served; and an IMAP or POP3 connection that does not log in
is closed after the login wait however its client drips bytes, while a
logged-in one stays.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import imaplib
import os
import poplib
import smtplib
import socket
import ssl
import subprocess
import sys
import time
import unittest

from qor_e2e import Client, ServiceFixture, StatusSocket, smtp_command, wait_for

DOMAIN = "example.test"
MESSAGE = b"From: <a@outside.test>\r\nTo: <alice@example.test>\r\nSubject: hi\r\n\r\nbody\r\n"


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def descriptor_kinds(pid):
    """How many open descriptors of each kind ("socket", "anon_inode:[eventfd]", a path)."""
    kinds = {}
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            kind = target.split(":[")[0] if target.startswith("socket:") else target
            kinds[kind] = kinds.get(kind, 0) + 1
    except OSError:
        pass
    return kinds


class DescriptorTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                                   "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", "alice-pw", domain=DOMAIN, DOMAIN=DOMAIN)
        # The console's end of the status channel: the live session counts.
        self.status = StatusSocket(self.svc.program_dir)
        self.addCleanup(self.status.close)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def test_connect_close_churn_under_a_low_limit_leaves_clients_served(self):
        pid = self.svc.proc.pid
        # Settled: the probe connection of ready() is gone again.
        self.assertTrue(wait_for(lambda: open_descriptors(pid) > 0, 60))
        baseline = open_descriptors(pid)
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= baseline, 60))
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
                self.assertTrue(c.closed_within(60), n)
            c.close()
        # POP3 and IMAP connections end the same way.
        for kind in ("POP3", "IMAP"):
            for n in range(250):
                c = Client(self.svc.ports[kind], timeout=10)
                self.assertTrue(c.line()[:1] in (b"+", b"*"), (kind, n))
                c.close()

        # Every descriptor of those connections is given back without
        # waiting for the reaper (whose first pass comes after 5 s idle; on
        # a loaded machine the last closes may take a while to be seen, so
        # the bound is generous and the message names what is still open).
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= baseline + 2, 60),
                        (open_descriptors(pid), baseline, sorted(descriptor_kinds(pid).items())))
        # ... and every session object is gone again (the counts the console
        # shows drop to zero), however many ended.
        counters = ("IDH_R_APP_CMD_SMTP", "IDH_R_APP_CMD_POP3", "IDH_R_APP_CMD_IMAP")
        self.assertTrue(wait_for(lambda: self.status.latest_values(counters) == dict.fromkeys(counters, "0"), 60),
                        self.status.latest_values(counters))
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        try:
            self.assertEqual(s.sendmail("a@outside.test", ["alice@example.test"], MESSAGE), {})
        finally:
            s.quit()
        self.assertEqual(len(os.listdir(os.path.join(self.alice, "POP3", "INBOX"))), 1)

    def connect_from(self, source, timeout=10, kind="SMTP"):
        sock = socket.socket()
        sock.settimeout(timeout)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.svc.ports[kind]))
        self.addCleanup(sock.close)
        return sock

    @staticmethod
    def first_bytes(sock):
        """The greeting's first bytes, or b"" when the server closed the connection."""
        try:
            return sock.recv(64)
        except ConnectionResetError:
            return b""

    def test_one_address_cannot_take_every_smtp_slot(self):
        # 127.0.0.2 holds stalled connections: 50 are greeted, the rest are
        # closed at once without a greeting.
        held = []
        for n in range(50):
            sock = self.connect_from("127.0.0.2")
            self.assertTrue(self.first_bytes(sock).startswith(b"220 "), n)
            held.append(sock)
        for n in range(10):
            sock = self.connect_from("127.0.0.2")
            self.assertEqual(self.first_bytes(sock), b"", n)
        self.assertIn("max connection per IP", self.svc.journal())
        # Another address is served meanwhile, and so is the local host.
        for source in ("127.0.0.3", "127.0.0.1"):
            s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(source, 0))
            try:
                self.assertEqual(s.sendmail("a@outside.test", ["alice@example.test"], MESSAGE), {})
            finally:
                s.quit()
        # A slot the flooding address gives up can be taken again.
        held.pop().close()
        self.assertTrue(wait_for(lambda: self.first_bytes(self.connect_from("127.0.0.2")).startswith(b"220 "), 60))


    @staticmethod
    def still_open(sock, seconds=2):
        """True when the server does not close the connection within
        `seconds` (a connection held on a TLS port waits for the client's
        hello); what it sent meanwhile is read and dropped."""
        sock.settimeout(seconds)
        try:
            for _ in range(1000):  # what is still unread of a greeting is consumed
                if not sock.recv(4096):
                    return False
            return True
        except socket.timeout:
            return True
        except ConnectionResetError:
            return False

    def mailbox_login_from(self, source, kind):
        """Logs alice in over `kind` from `source` and ends the session."""
        port = self.svc.ports[kind]
        tls = ssl.create_default_context()
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        sock = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
        if kind.endswith("_SSL"):
            sock = tls.wrap_socket(sock)
        sock.settimeout(60)
        f = sock.makefile("rb")
        try:
            greeting = f.readline()
            if kind.startswith("IMAP"):
                self.assertTrue(greeting.startswith(b"* OK"), greeting)
                sock.sendall(b"a1 LOGIN alice@example.test alice-pw\r\n")
                self.assertTrue(f.readline().startswith(b"a1 OK"))
                sock.sendall(b"a2 LOGOUT\r\n")
            else:
                self.assertTrue(greeting.startswith(b"+OK"), greeting)
                sock.sendall(b"USER alice@example.test\r\n")
                self.assertTrue(f.readline().startswith(b"+OK"))
                sock.sendall(b"PASS alice-pw\r\n")
                self.assertTrue(f.readline().startswith(b"+OK"))
                sock.sendall(b"QUIT\r\n")
        finally:
            f.close()
            sock.close()

    def test_one_address_cannot_take_every_imap_or_pop3_slot(self):
        for protocol in ("IMAP", "POP3"):
            # 127.0.0.2 holds stalled connections on both ports of the
            # protocol: 50 in all are kept, the rest closed at once.
            held = []
            for n in range(50):
                kind = protocol if n % 2 else protocol + "_SSL"
                sock = self.connect_from("127.0.0.2", kind=kind)
                if kind == protocol:
                    self.assertTrue(self.first_bytes(sock)[:1] in (b"*", b"+"), (kind, n))
                held.append(sock)
            self.assertTrue(all(self.still_open(sock) for sock in held[:2]), protocol)
            for kind in (protocol, protocol + "_SSL"):
                for n in range(5):
                    self.assertEqual(self.first_bytes(self.connect_from("127.0.0.2", kind=kind)), b"", (kind, n))
            # Another address and the local host log in meanwhile, on both ports.
            for source in ("127.0.0.3", "127.0.0.1"):
                for kind in (protocol, protocol + "_SSL"):
                    self.mailbox_login_from(source, kind)
            for sock in held:
                sock.close()
        self.assertIn("max connection per IP", self.svc.journal())

    def test_a_connection_without_login_is_closed_after_the_login_wait(self):
        # From 127.0.0.2: silent connections and ones dripping a byte every
        # few seconds (no line ever ends), on IMAP and POP3.
        waiting = {}
        for kind in ("IMAP", "POP3"):
            for style in ("silent", "drip"):
                sock = self.connect_from("127.0.0.2", timeout=10, kind=kind)
                self.assertTrue(self.first_bytes(sock)[:1] in (b"*", b"+"), kind)
                waiting[(kind, style)] = sock
        # The same address logged in on both: they stay (kept busy with
        # NOOPs, well inside their idle limits).
        imap = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=60)
        self.addCleanup(imap.shutdown)
        imap.login("alice@example.test", "alice-pw")
        pop = poplib.POP3("127.0.0.1", self.svc.ports["POP3"], timeout=60)
        self.addCleanup(pop.close)
        pop.user("alice@example.test")
        pop.pass_("alice-pw")
        started = time.monotonic()
        closed = set()
        # Bounded: the login wait is 60 s; the reaper looks every few seconds.
        while len(closed) < len(waiting) and time.monotonic() - started < 150:
            for key, sock in waiting.items():
                if key in closed:
                    continue
                if key[1] == "drip":
                    try:
                        sock.sendall(b"a")
                    except OSError:
                        closed.add(key)
                        continue
                if not self.still_open(sock, seconds=0.2):
                    closed.add(key)
            imap.noop()
            pop.noop()
            time.sleep(3)
        # Closed for their login wait, not for idling: the drippers were
        # never quiet long enough for the idle limits (1800 s and 120 s).
        self.assertEqual(closed, set(waiting))
        self.assertEqual(imap.noop()[0], "OK")
        self.assertTrue(pop.noop().startswith(b"+OK"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
