#!/usr/bin/python3
"""How connections end, against the real binary over loopback.

- A client that sends POP3 QUIT or IMAP LOGOUT and half-closes at once
  (shutdown(SHUT_WR), as `nc -N` does) reads the whole reply and then the
  end of the stream, never a reset: in plain text, after STLS or STARTTLS,
  and on the implicit-TLS ports; the deletions of a POP3 QUIT are committed.
- SMTP after STARTTLS: EHLO, MAIL, RCPT and DATA in one TLS record get every
  reply, also when the client's input ends right after them (with or
  without its TLS close alert); a message cut by the end of input draws no
  TLS alert and is not stored.
- A flood of clients that QUIT and hold their connections, under a low
  descriptor limit (prlimit on the service), never costs a client being
  served its descriptors: its DATA gets 250 every time; and with the
  lingering bound full, a client that goes on sending after QUIT still
  reads 221 and the end of the stream, never a reset.
- At the connection limit a further client that speaks at once is refused
  without a reply and without a reset: it reads the end of the stream.

Every service runs on a temporary data root with free high ports; every
process started here is stopped here; every wait and loop is bounded.
"""
import collections
import glob
import os
import resource
import select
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


class TlsBytes:
    """A TLS client over a plain socket whose every byte on the wire is its
    own: one write is one TLS record, the close alert is sent only when
    asked, and the end of input is the plain TCP half-close."""

    def __init__(self, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = tls_context().wrap_bio(self.incoming, self.outgoing)
        self.sock_ended = False
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.pull()
        self.flush()

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def pull(self):
        chunk = self.sock.recv(16384)
        if not chunk:
            self.sock_ended = True
            self.incoming.write_eof()
        else:
            self.incoming.write(chunk)

    def write(self, data):
        self.tls.write(data)
        self.flush()

    def read_until(self, marker):
        """Reads until `marker` has come (at the start of a line), bounded."""
        got = b""
        deadline = time.monotonic() + 60
        while b"\r\n" + marker not in b"\r\n" + got:
            if time.monotonic() > deadline:
                raise AssertionError("no %r in %r" % (marker, got))
            try:
                got += self.tls.read(16384)
            except ssl.SSLWantReadError:
                self.pull()
        return got

    def close_notify(self):
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # the server's own close alert is not waited for
        self.flush()

    def half_close(self):
        self.sock.shutdown(socket.SHUT_WR)

    def read_to_end(self):
        """Everything the server sends until its end of stream, with how it
        ended: "close" (its close alert), "eof" (TCP end without one). A TLS
        alert the server sends raises ssl.SSLError; a reset
        ConnectionResetError."""
        data = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                chunk = self.tls.read(16384)
                if not chunk:
                    return data, "eof"
                data += chunk
                continue
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                return data, "close"
            except ssl.SSLEOFError:
                return data, "eof"
            if self.sock_ended:
                return data, "eof"
            self.pull()
        raise AssertionError("the server did not end the connection: %r" % data)


class HalfCloseTest(unittest.TestCase):
    ROUNDS = 20
    TLS_ROUNDS = 10

    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture({"SMTP_PRIMARY_DOMAIN": PRIMARY, "SMTP_TLS_ENABLED": "YES",
                                  "LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO"}, start=False)
        cls.folder = folder = cls.svc.add_account("alice", PASSWORD, UIDNEXT="100000")
        cls.inbox = os.path.join(folder, "POP3", "INBOX")
        cls.svc.start()
        cls.svc.ready_or_fail(("SMTP", "POP3", "IMAP"))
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

    def smtp_after_starttls(self):
        """A connection switched by STARTTLS, with the raw socket underneath."""
        raw = socket.create_connection(("127.0.0.1", self.svc.ports["SMTP"]), timeout=60)
        self.addCleanup(raw.close)
        c = Stream.__new__(Stream)
        c.sock, c.buf = raw, b""
        self.assertTrue(c.line().startswith(b"220 "))
        c.send(b"EHLO client.test\r\n")
        while not c.line().startswith(b"250 "):
            pass
        self.assertTrue(c.reply(b"STARTTLS\r\n").startswith(b"220 "))
        self.assertEqual(c.buf, b"")
        return TlsBytes(raw)

    def spool_files(self):
        return glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "INCOMING", "*"))

    def stored_messages(self):
        return set(glob.glob(os.path.join(self.folder, "**", "*.eml"), recursive=True))

    ENVELOPE = (b"EHLO client.test\r\nMAIL FROM:<a@outside.test>\r\nRCPT TO:<alice@" + PRIMARY.encode() +
                b">\r\nDATA\r\n")

    def test_smtp_envelope_after_starttls_then_end_of_input_gets_every_reply(self):
        # EHLO, MAIL, RCPT and DATA in one TLS record, then the client's end
        # of input, with and without its TLS close alert: the four replies
        # come, then the end of the stream; the message that never came is
        # not stored.
        self.require_tls()
        before = self.stored_messages()
        for close_notify in (True, False):
            for n in range(self.ROUNDS):
                with self.subTest(close_notify=close_notify, round=n):
                    t = self.smtp_after_starttls()
                    t.write(self.ENVELOPE)
                    if close_notify:
                        t.close_notify()
                    t.half_close()
                    data, how = t.read_to_end()
                    finals = [line[:4] for line in data.split(b"\r\n") if line[3:4] == b" "]
                    self.assertEqual(finals, [b"250 ", b"250 ", b"250 ", b"354 "], data)
        self.assertTrue(wait_for(lambda: not self.spool_files(), 30), self.spool_files())
        self.assertEqual(self.stored_messages(), before)

    def test_smtp_pipelined_envelope_after_starttls_is_answered_before_the_message(self):
        # A pipelining client sends the envelope in one record and waits for
        # 354 before the message: every reply comes at once, and the message
        # is stored.
        self.require_tls()
        before = self.stored_messages()
        t = self.smtp_after_starttls()
        t.write(self.ENVELOPE)
        got = t.read_until(b"354 ")
        finals = [line[:4] for line in got.split(b"\r\n") if line[3:4] == b" "]
        self.assertEqual(finals, [b"250 ", b"250 ", b"250 ", b"354 "], got)
        t.write(MESSAGE + b".\r\nQUIT\r\n")
        t.half_close()
        data, how = t.read_to_end()
        self.assertTrue(data.startswith(b"250 ") and data.endswith(b"221 Bye\r\n"), data)
        self.assertTrue(wait_for(lambda: len(self.stored_messages() - before) > 0, 30))

    def test_smtp_data_cut_by_the_end_of_input_after_starttls_draws_no_alert(self):
        # The message stops in the middle and the client's input ends
        # without its TLS close alert: the server ends the connection
        # without a TLS alert of its own, and stores nothing.
        self.require_tls()
        before = self.stored_messages()
        for n in range(self.TLS_ROUNDS):
            for together in (True, False):
                with self.subTest(round=n, together=together):
                    t = self.smtp_after_starttls()
                    cut = b"Subject: cut\r\n\r\nthe first half of the b"
                    if together:
                        t.write(self.ENVELOPE + cut)
                    else:
                        t.write(self.ENVELOPE)
                        t.read_until(b"354 ")
                        t.write(cut)
                    t.half_close()
                    data, how = t.read_to_end()
                    self.assertIn(how, ("eof", "close"))
        self.assertTrue(wait_for(lambda: not self.spool_files(), 30), self.spool_files())
        self.assertEqual(self.stored_messages(), before)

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


def quit_then_trickle(port, outcome):
    """One client that sends QUIT and goes on sending a byte at a time while
    it reads: it must read the 221 and then the end of the stream. Appends
    "ok", or what went wrong, to `outcome`."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    except OSError as e:
        outcome.append("connect: %s" % e)
        return
    try:
        got = b""
        while b"\r\n" not in got:
            chunk = sock.recv(4096)
            if not chunk:
                outcome.append("no greeting")
                return
            got += chunk
        sock.sendall(b"QUIT\r\n")
        got = b""
        # poll, not select: the test holds hundreds of connections, and a
        # descriptor of 1,024 or more is out of select's range.
        poller = select.poll()
        poller.register(sock, select.POLLIN)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            sock.sendall(b"x")
            if poller.poll(5):
                chunk = sock.recv(4096)
                if not chunk:
                    outcome.append("ok" if got.startswith(b"221 ") else "ended before 221: %r" % got)
                    return
                got += chunk
        outcome.append("no end of stream: %r" % got)
    except Exception as e:  # anything, so that a client that failed is counted and named
        outcome.append("%s after %r" % (type(e).__name__, got))
    finally:
        sock.close()


class LingerBoundTest(unittest.TestCase):
    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO",
                                   "SMTP_MAX_CONNECTIONS": "2000"})
        self.addCleanup(self.svc.close)
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = 4096 if hard == resource.RLIM_INFINITY else min(4096, hard)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    def test_at_the_lingering_bound_a_client_still_sending_after_quit_gets_no_reset(self):
        # Clients that QUIT and hold their connections keep the lingering
        # bound (a quarter of the open-file limit) full; beside them clients
        # that QUIT and go on sending must each read 221 and the end of the
        # stream, never a reset.
        pid = self.svc.proc.pid
        self.assertTrue(wait_for(lambda: open_descriptors(pid) > 0, 30))
        baseline = open_descriptors(pid)
        limit = baseline + 240
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (limit, limit)], check=True, timeout=30)
        bound = limit // 4
        port = self.svc.ports["SMTP"]
        stop = threading.Event()
        held = collections.deque()
        held_lock = threading.Lock()

        def quit_and_hold():
            # Each holds its connection past the server's lingering time,
            # so the lingering ones only end by the bound or their deadline.
            while not stop.is_set():
                try:
                    c = Client(port, timeout=30)
                    if c.line().startswith(b"220 "):
                        c.send(b"QUIT\r\n")
                        c.line()
                except OSError:
                    continue
                now = time.monotonic()
                with held_lock:
                    held.append((now + 4, c))
                    while held and (held[0][0] < now or len(held) > 1500):
                        held.popleft()[1].close()

        flood = [threading.Thread(target=quit_and_hold) for _ in range(6)]
        for t in flood:
            t.start()
        outcome = []
        try:
            # The bound is reached: the service holds about that many more
            # descriptors.
            self.assertTrue(wait_for(lambda: open_descriptors(pid) >= baseline + bound * 9 // 10, 120),
                            (open_descriptors(pid), baseline, bound))
            for _ in range(10):
                clients = [threading.Thread(target=quit_then_trickle, args=(port, outcome)) for _ in range(20)]
                for t in clients:
                    t.start()
                for t in clients:
                    t.join(60)
        finally:
            stop.set()
            for t in flood:
                t.join(60)
            with held_lock:
                for _, c in held:
                    c.close()
        self.assertEqual(len(outcome), 200)
        self.assertEqual([o for o in outcome if o != "ok"], [])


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
