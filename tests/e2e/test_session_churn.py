#!/usr/bin/python3
"""Many short sessions at once against the real binary, ended every way a
client ends one. A session's memory goes as soon as its connection is over,
while a worker of it may still be finishing and its close, its QUIT and the
posted resumes of its input race with that worker's tail.

SMTP: QUIT after the 250, the message and QUIT in one write, a reset (RST)
right after the 250, a reset before the 250 came, a reset in the middle of
the message, QUIT followed by a reset before the 221, a reset straight after
MAIL. Every message answered 250 is stored once, whole, in the recipient's
POP3 and IMAP inbox.

POP3 and IMAP: readers reset the connection while the password is checked,
in the middle of RETR, after UIDL, while FETCH sends, while idling, right
after LOGOUT, or end with QUIT and LOGOUT.

Each time the service stays up, every session object is gone again (the
live counts of the console's status channel return to 0), every socket of
those connections is closed, and a new client is served.

The service runs on a temporary data root with free loopback ports; every
wait is bounded and every process started is stopped.
"""
import glob
import imaplib
import os
import poplib
import re
import smtplib
import socket
import struct
import threading
import time
import unittest

from qor_e2e import ServiceFixture, StatusSocket, wait_for

DOMAIN = "example.test"
CLIENTS = 12
SESSIONS_PER_CLIENT = 50
TOKEN_RE = re.compile(rb"^X-Churn-Token: (\S+)\r\n", re.M)
COUNTERS = ("IDH_R_APP_CMD_SMTP", "IDH_R_APP_CMD_POP3", "IDH_R_APP_CMD_IMAP")
PASSWORD = "alice-pw"
READERS = 4  # POP3 and IMAP readers each
# How a session ends; a client takes them in turn.
ENDINGS = ("quit", "pipelined_quit", "rst_after_250", "rst_before_250", "rst_in_data", "quit_then_rst",
           "rst_after_mail")


def message(token):
    body = b"%s churn line 0123456789 abcdefghijklmnopqrstuvwxyz\r\n" % token.encode()
    return (b"From: <churn@outside.test>\r\nTo: <alice@example.test>\r\nSubject: churn " + token.encode() +
            b"\r\nX-Churn-Token: " + token.encode() + b"\r\n\r\n" + body * 40 + b"end " + token.encode() + b"\r\n")


def reset(sock):
    """Ends a connection with RST."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def open_sockets(pid):
    """How many sockets the process has open (the IMAP folder monitor's
    inotify and eventfd descriptors, made at its first use, are not counted)."""
    n = 0
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
            except OSError:
                pass
    except OSError:
        return -1
    return n


class Session:
    """One raw SMTP connection with a bounded reply reader."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""

    def reply(self):
        """The next whole reply (all its lines); b"" when the server closed."""
        out = b""
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return out
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            out += line + b"\r\n"
            if line[:3].isdigit() and line[3:4] != b"-":
                return out

    def command(self, line):
        self.sock.sendall(line + b"\r\n")
        return self.reply()

    def reset(self):
        reset(self.sock)

    def close(self):
        self.sock.close()


class Churn:
    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.accepted = set()  # tokens answered 250
        self.errors = []
        self.done = 0

    def one(self, client, n):
        ending = ENDINGS[(client + n) % len(ENDINGS)]
        token = "c%d-n%d" % (client, n)
        s = Session(self.port)
        try:
            if not s.reply().startswith(b"220"):
                raise AssertionError("no greeting")
            if not s.command(b"EHLO churn.test").startswith(b"250"):
                raise AssertionError("EHLO refused")
            if not s.command(b"MAIL FROM:<churn@outside.test>").startswith(b"250"):
                raise AssertionError("MAIL refused")
            if ending == "rst_after_mail":
                s.reset()
                return
            if not s.command(b"RCPT TO:<alice@%s>" % DOMAIN.encode()).startswith(b"250"):
                raise AssertionError("RCPT refused")
            if not s.command(b"DATA").startswith(b"354"):
                raise AssertionError("DATA refused")
            data = message(token)
            if ending == "rst_in_data":
                s.sock.sendall(data[: len(data) // 2])
                s.reset()
                return
            if ending == "pipelined_quit":
                s.sock.sendall(data + b".\r\nQUIT\r\n")
            else:
                s.sock.sendall(data + b".\r\n")
            if ending == "rst_before_250":
                s.reset()
                return
            got = s.reply()
            if not got.startswith(b"250"):
                raise AssertionError("message refused: %r" % got)
            with self.lock:
                self.accepted.add(token)
            if ending == "rst_after_250":
                s.reset()
            elif ending == "quit_then_rst":
                s.sock.sendall(b"QUIT\r\n")
                s.reset()
            else:
                if ending == "quit":
                    s.sock.sendall(b"QUIT\r\n")
                if not s.reply().startswith(b"221"):
                    raise AssertionError("no 221")
                s.close()
        finally:
            s.close()

    def run(self, client):
        for n in range(SESSIONS_PER_CLIENT):
            try:
                self.one(client, n)
            except (OSError, AssertionError) as e:
                with self.lock:
                    self.errors.append("client %d session %d: %r" % (client, n, e))
                return  # the service is probably gone; the test says so
            with self.lock:
                self.done += 1


def mailbox_session(port, kind, reader, n):
    """Session `n` of a POP3 or IMAP reader, ended in its turn (POP3 reader k
    reads the maildrop of account readerk, IMAP readers share alice's)."""
    user = "alice@" + DOMAIN
    if kind == "POP3":
        user = "reader%d@%s" % (reader, DOMAIN)
        # The maildrop is locked until the server has seen the end of this
        # reader's previous connection: the client tries again, as clients do.
        deadline = time.monotonic() + 60
        while True:
            p = poplib.POP3("127.0.0.1", port, timeout=60)
            try:
                p.user(user)
                if n % 4 == 0:  # the password's check runs on a worker while the client goes
                    p._putcmd("PASS " + PASSWORD)
                    reset(p.sock)
                    return
                p.pass_(PASSWORD)
                break
            except poplib.error_proto as e:
                p.sock.close()
                if b"locked" not in e.args[0] or time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        try:
            ending = n % 4
            count = p.stat()[0]
            if ending == 1 and count:  # gone in the middle of a message
                p._putcmd("RETR 1")
                p._getresp()
                reset(p.sock)
            elif ending == 2:
                p.uidl()
                reset(p.sock)
            else:
                if count:
                    p.retr(count)
                p.quit()
        finally:
            if p.sock is not None:
                p.sock.close()
    else:
        c = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        try:
            ending = n % 4
            c.login(user, PASSWORD)
            c.select("INBOX")
            if ending == 0:  # gone while FETCH sends on its worker
                c.send(b"f1 FETCH 1:* (BODY.PEEK[])\r\n")
                reset(c.sock)
            elif ending == 1:  # gone while idling
                c.send(b"i1 IDLE\r\n")
                c.readline()
                reset(c.sock)
            elif ending == 2:
                c.send(b"l1 LOGOUT\r\n")
                reset(c.sock)
            else:
                c.fetch("1", "(FLAGS)")
                c.logout()
        finally:
            c.sock.close()


class SessionChurnTest(unittest.TestCase):
    def start_service(self, readers=0):
        svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                              "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                              "SMTP_MAX_CONNECTIONS": "1000", "POP3_MAX_CONNECTIONS": "1000",
                              "IMAP_MAX_CONNECTIONS": "1000"}, start=False)
        self.addCleanup(svc.close)
        alice = svc.add_account("alice", PASSWORD, domain=DOMAIN, DOMAIN=DOMAIN)
        for k in range(readers):
            svc.add_account("reader%d" % k, PASSWORD, domain=DOMAIN, DOMAIN=DOMAIN)
        status = StatusSocket(svc.program_dir)
        self.addCleanup(status.close)
        self.assertTrue(svc.ready(("SMTP", "POP3", "IMAP")), svc.stderr())
        # Settled: the probe connections of ready() are gone again.
        self.assertTrue(wait_for(lambda: self.sessions_gone(status), 60), status.latest_values(COUNTERS))
        return svc, alice, status

    def run_clients(self, svc, threads, what="clients"):
        """Runs the client threads to their end (bounded); the service must
        still be up afterwards."""
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=240)
        self.assertFalse(any(t.is_alive() for t in threads), what + " still running")
        self.assertIsNone(svc.proc.poll(), "the service died:\n" + svc.stderr()[-4000:])

    @staticmethod
    def sessions_gone(status):
        """True when every live session count the console was last told is 0."""
        return all(v == "0" for v in status.latest_values(COUNTERS).values())

    def test_short_sessions_ended_every_way_leave_nothing_behind(self):
        svc, alice, status = self.start_service()
        pid = svc.proc.pid
        baseline = open_sockets(pid)

        churn = Churn(svc.ports["SMTP"])
        self.run_clients(svc, [threading.Thread(target=churn.run, args=(k,), daemon=True) for k in range(CLIENTS)])
        self.assertEqual(churn.errors, [], svc.stderr()[-4000:])
        self.assertEqual(churn.done, CLIENTS * SESSIONS_PER_CLIENT)

        # Every session object is gone (the counts the console shows drop to
        # zero) and every socket of those connections is closed.
        self.assertTrue(wait_for(lambda: self.sessions_gone(status), 60), status.latest_values(COUNTERS))
        self.assertTrue(wait_for(lambda: open_sockets(pid) <= baseline, 60), (open_sockets(pid), baseline))

        # Every message answered 250 is stored once and whole in both inboxes
        # (a delivery finishes before its 250; the one cut off may be stored).
        for sub in ("POP3/INBOX", "FOLDERS/INBOX"):
            seen = {}
            for path in glob.glob(os.path.join(alice, *sub.split("/"), "*.eml")):
                with open(path, "rb") as f:
                    data = f.read()
                m = TOKEN_RE.search(data)
                self.assertIsNotNone(m, path)
                token = m.group(1).decode()
                self.assertTrue(data.endswith(b"end " + m.group(1) + b"\r\n") or token not in churn.accepted, path)
                seen[token] = seen.get(token, 0) + 1
            missing = sorted(t for t in churn.accepted if seen.get(t) != 1)
            self.assertEqual(missing, [], "%s: answered 250 but not stored exactly once" % sub)
        self.assertGreater(len(churn.accepted), CLIENTS * SESSIONS_PER_CLIENT // 3)

        # The service still serves a new client.
        s = smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60)
        try:
            self.assertEqual(s.sendmail("a@outside.test", ["alice@%s" % DOMAIN], message("last")), {})
        finally:
            s.quit()
        self.assertIsNone(svc.proc.poll(), svc.stderr()[-4000:])


    def test_mailbox_sessions_dropped_while_their_workers_run(self):
        svc, alice, status = self.start_service(readers=READERS)
        pid = svc.proc.pid
        s = smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60)
        everyone = ["alice@%s" % DOMAIN] + ["reader%d@%s" % (k, DOMAIN) for k in range(READERS)]
        try:
            for n in range(10):
                self.assertEqual(s.sendmail("a@outside.test", everyone, message("m%d" % n)), {})
        finally:
            s.quit()
        self.assertTrue(wait_for(lambda: self.sessions_gone(status), 60), status.latest_values(COUNTERS))
        baseline = open_sockets(pid)

        errors = []

        def reader(kind, k):
            for n in range(30):
                try:
                    mailbox_session(svc.ports[kind], kind, k, k + n)
                except (OSError, poplib.error_proto, imaplib.IMAP4.error) as e:
                    errors.append("%s reader %d session %d: %r" % (kind, k, n, e))
                    return

        self.run_clients(svc, [threading.Thread(target=reader, args=(kind, k), daemon=True)
                               for kind in ("POP3", "IMAP") for k in range(READERS)], "readers")
        self.assertEqual(errors, [], svc.stderr()[-4000:])
        self.assertTrue(wait_for(lambda: self.sessions_gone(status), 60), status.latest_values(COUNTERS))
        self.assertTrue(wait_for(lambda: open_sockets(pid) <= baseline, 60), (open_sockets(pid), baseline))
        # Nothing was deleted, and a new reader is served.
        p = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
        try:
            p.user("alice@" + DOMAIN)
            p.pass_(PASSWORD)
            self.assertEqual(p.stat()[0], 10)
        finally:
            p.quit()


if __name__ == "__main__":
    unittest.main()
