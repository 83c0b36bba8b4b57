#!/usr/bin/python3
"""How connections end, against the real binary over loopback.

- A client that sends POP3 QUIT or IMAP LOGOUT and half-closes at once
  (shutdown(SHUT_WR), as `nc -N` does) reads the whole reply and then the
  end of the stream, never a reset: in plain text, after STLS or STARTTLS,
  and on the implicit-TLS ports; the deletions of a POP3 QUIT are committed.
- A flood of clients that QUIT and hold their connections, under a low
  descriptor limit (prlimit on the service), never costs a client being
  served its descriptors: its DATA gets 250 every time.
- At the connection limit a further client that speaks at once is refused
  without a reply and without a reset: it reads the end of the stream.

Every service runs on a temporary data root with free high ports; every
process started here is stopped here; every wait and loop is bounded.
"""
import os
import resource
import smtplib
import socket
import ssl
import subprocess
import threading
import time
import unittest

from qor_e2e import Client, ServiceFixture, wait_for

PRIMARY = "mail.example.org"
PASSWORD = "s3cret-Pass"
MESSAGE = b"From: <a@outside.test>\r\nTo: <alice@mail.example.org>\r\nSubject: hi\r\n\r\nbody\r\n"


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Stream:
    """A line client over a plain or TLS socket that can half-close."""

    def __init__(self, port, implicit_tls=False):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        if implicit_tls:
            self.sock = tls_context().wrap_socket(self.sock)
        self.buf = b""

    def start_tls(self):
        self.sock = tls_context().wrap_socket(self.sock)

    def send(self, data):
        self.sock.sendall(data)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError("the stream ended before a line: %r" % self.buf)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def reply(self, command, tag=None):
        """Sends a command and returns its reply line (IMAP: the tagged one)."""
        self.send(command)
        while True:
            line = self.line()
            if tag is None or line.startswith(tag + b" "):
                return line

    def half_close_and_read(self):
        """Ends sending (the TCP half-close, without a TLS close alert) and
        returns everything the server still sends up to its end of stream.
        A reset raises ConnectionResetError."""
        # The plain socket's shutdown: an SSL socket's own would drop its
        # TLS state, and what the server still sends could not be read.
        socket.socket.shutdown(self.sock, socket.SHUT_WR)
        data = self.buf
        self.buf = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            chunk = self.sock.recv(4096)
            if not chunk:
                return data
            data += chunk
        raise AssertionError("the server did not end the connection: %r" % data)

    def close(self):
        self.sock.close()


class HalfCloseTest(unittest.TestCase):
    ROUNDS = 20
    TLS_ROUNDS = 10

    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture({"SMTP_PRIMARY_DOMAIN": PRIMARY, "SMTP_TLS_ENABLED": "YES",
                                  "LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO"}, start=False)
        folder = cls.svc.add_account("alice", PASSWORD, UIDNEXT="100000")
        cls.inbox = os.path.join(folder, "POP3", "INBOX")
        cls.svc.start()
        if not cls.svc.ready(("SMTP", "POP3", "IMAP")):
            err = cls.svc.stderr()
            cls.svc.close()
            raise AssertionError("service did not start: " + err)
        store = os.path.join(cls.svc.root, "CONFIGS", "CERTSTORE")
        # The loader makes the primary domain's certificate at start-up.
        cls.have_cert = wait_for(lambda: os.path.exists(os.path.join(store, PRIMARY + ".crt")), 120)
        cls.serial = 0

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def stream(self, kind):
        s = Stream(self.svc.ports[kind], implicit_tls=kind.endswith("_SSL"))
        self.addCleanup(s.close)
        return s

    def place_message(self):
        HalfCloseTest.serial += 1
        name = "20240101%06d0000-%d-afdstRxv.eml" % (self.serial, self.serial)
        path = os.path.join(self.inbox, name)
        with open(path, "wb") as f:
            f.write(b"Subject: n%d\r\n\r\nbody\r\n" % self.serial)
        return path

    def pop3_quit_then_half_close(self, kind, stls):
        path = self.place_message()
        for _ in range(100):  # the maildrop of the round before may still be locked a moment
            s = self.stream(kind)
            self.assertTrue(s.line().startswith(b"+OK"))
            if stls:
                self.assertTrue(s.reply(b"STLS\r\n").startswith(b"+OK"))
                s.start_tls()
            self.assertTrue(s.reply(b"USER alice\r\n").startswith(b"+OK"))
            status = s.reply(b"PASS " + PASSWORD.encode() + b"\r\n")
            if status.startswith(b"+OK"):
                break
            self.assertIn(b"locked", status)
            s.close()
            time.sleep(0.1)
        self.assertTrue(status.startswith(b"+OK"), status)
        self.assertTrue(s.reply(b"DELE 1\r\n").startswith(b"+OK"))
        s.send(b"QUIT\r\n")
        rest = s.half_close_and_read()
        self.assertEqual(rest, b"+OK QUIT\r\n")
        # The deletion is committed, reply or not; with the reply read it is done.
        self.assertFalse(os.path.exists(path))

    def imap_logout_then_half_close(self, kind, starttls):
        s = self.stream(kind)
        self.assertTrue(s.line().startswith(b"* OK"))
        if starttls:
            self.assertTrue(s.reply(b"t1 STARTTLS\r\n", b"t1").startswith(b"t1 OK"))
            s.start_tls()
        self.assertTrue(s.reply(b"a1 LOGIN alice " + PASSWORD.encode() + b"\r\n", b"a1").startswith(b"a1 OK"))
        s.send(b"a2 LOGOUT\r\n")
        rest = s.half_close_and_read()
        self.assertTrue(rest.startswith(b"* BYE"), rest)
        self.assertTrue(rest.endswith(b"a2 OK LOGOUT completed successfully\r\n"), rest)

    def require_tls(self):
        if not self.have_cert:
            self.skipTest("no server certificate was made")

    def test_pop3_quit_then_half_close_gets_its_reply_and_commits(self):
        for kind, stls, rounds in (("POP3", False, self.ROUNDS), ("POP3", True, self.TLS_ROUNDS),
                                   ("POP3_SSL", False, self.TLS_ROUNDS)):
            if kind == "POP3_SSL" or stls:
                self.require_tls()
            for n in range(rounds):
                with self.subTest(kind=kind, stls=stls, round=n):
                    self.pop3_quit_then_half_close(kind, stls)

    def test_imap_logout_then_half_close_gets_its_reply(self):
        for kind, starttls, rounds in (("IMAP", False, self.ROUNDS), ("IMAP", True, self.TLS_ROUNDS),
                                       ("IMAP_SSL", False, self.TLS_ROUNDS)):
            if kind == "IMAP_SSL" or starttls:
                self.require_tls()
            for n in range(rounds):
                with self.subTest(kind=kind, starttls=starttls, round=n):
                    self.imap_logout_then_half_close(kind, starttls)

    def test_commands_sent_before_the_half_close_all_run(self):
        # A whole POP3 session and the end of file in one go: the login runs
        # on a worker while the rest waits; every command still runs and is
        # answered in order, and the QUIT commits.
        path = self.place_message()
        for _ in range(100):
            s = self.stream("POP3")
            self.assertTrue(s.line().startswith(b"+OK"))
            s.send(b"USER alice\r\nPASS " + PASSWORD.encode() + b"\r\nSTAT\r\nDELE 1\r\nQUIT\r\n")
            rest = s.half_close_and_read()
            if b"locked" not in rest:
                break
            s.close()
            time.sleep(0.1)
        lines = rest.split(b"\r\n")
        self.assertEqual(len(lines), 6, rest)
        self.assertTrue(all(line.startswith(b"+OK") for line in lines[:5]), rest)
        self.assertEqual(lines[4:], [b"+OK QUIT", b""])
        self.assertFalse(os.path.exists(path))


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


class QuitAndHoldFloodTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": PRIMARY,
                                   "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                   "SMTP_MAX_CONNECTIONS": "1000"}, start=False)
        self.addCleanup(self.svc.close)
        self.svc.add_account("alice", PASSWORD, domain=PRIMARY)
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2048 <= hard or (hard == resource.RLIM_INFINITY and soft < 2048):
            resource.setrlimit(resource.RLIMIT_NOFILE, (2048, hard))

    def test_a_served_client_gets_250_beside_a_quit_and_hold_flood(self):
        pid = self.svc.proc.pid
        baseline = open_descriptors(pid)
        self.assertTrue(wait_for(lambda: open_descriptors(pid) <= baseline, 60))
        baseline = open_descriptors(pid)
        # A low limit: the flood below could take every descriptor it
        # leaves if each connection it ends held more than one, or if their
        # number were not bounded by the limit.
        limit = baseline + 300
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)], check=True, timeout=30)

        port = self.svc.ports["SMTP"]
        held = []
        held_lock = threading.Lock()
        stop = threading.Event()
        total = 450

        def flood():
            # Each client is greeted, sends QUIT, reads 221 and holds its
            # connection open; the server ends it (the lingering close).
            while not stop.is_set():
                with held_lock:
                    if len(held) >= total:
                        return
                try:
                    c = Client(port, timeout=30)
                    with held_lock:
                        held.append(c)
                    if c.line().startswith(b"220 "):
                        c.send(b"QUIT\r\n")
                        c.line()
                except OSError:
                    pass

        threads = [threading.Thread(target=flood) for _ in range(12)]
        for t in threads:
            t.start()
        try:
            self.assertTrue(wait_for(lambda: len(held) >= 150, 120), len(held))
            peak = 0
            for n in range(8):
                s = smtplib.SMTP("127.0.0.1", port, timeout=60)
                try:
                    self.assertEqual(s.sendmail("a@outside.test", ["alice@" + PRIMARY], MESSAGE), {}, n)
                finally:
                    s.quit()
                peak = max(peak, open_descriptors(pid))
            self.assertLess(peak, limit)
        finally:
            stop.set()
            for t in threads:
                t.join(120)
            for c in held:
                c.close()


class LimitRefusalTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_MAX_CONNECTIONS": "3",
                                   "SPAMHAUS_ZEN_ENABLED": "NO"})
        self.addCleanup(self.svc.close)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def test_a_client_over_the_limit_that_speaks_at_once_reads_the_end_not_a_reset(self):
        port = self.svc.ports["SMTP"]
        held = []

        def three_sessions():
            # ready()'s probe may still count for a moment: then try again.
            for c in held:
                c.close()
            held[:] = [Client(port, timeout=30) for _ in range(3)]
            return all(c.line().startswith(b"220 ") for c in held)

        self.assertTrue(wait_for(three_sessions, 60))
        for c in held:
            self.addCleanup(c.close)
        for n in range(5):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            self.addCleanup(sock.close)
            sock.sendall(b"EHLO client.test\r\n")
            # No reply: the end of the stream.
            self.assertEqual(sock.recv(4096), b"", n)
            sock.close()
        self.assertIn("max connection", self.svc.audit() + self.svc.journal())
        # The three held sessions are still served.
        for c in held:
            c.send(b"NOOP\r\n")
            self.assertTrue(c.line().startswith(b"250 "))


if __name__ == "__main__":
    unittest.main()
