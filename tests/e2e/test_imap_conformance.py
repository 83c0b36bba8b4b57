#!/usr/bin/python3
"""IMAP answers as strict clients read them, against the real binary over
loopback with imaplib and raw sockets: \\Recent held by the one session
that saw the mail first (SELECT takes it, EXAMINE and STORE leave it, STATUS
counts what no session saw, RECENT comes with EXISTS), APPEND into the
selected folder told with EXISTS before its completion, one SEARCH response
however many hits, IDLE telling an expunge plus an arrival, INBOX present at
the first login of an account made by hand, and every byte of a whole
session read by the strict response reader of imap_grammar.py.

Messages are placed as files before the service starts or delivered by
smtplib. Every process started here is stopped here; every wait is bounded.
"""
import imaplib
import os
import smtplib
import socket
import time
import unittest

from imap_grammar import check_server_bytes
from qor_e2e import ServiceFixture, wait_for

PASSWORD = "s3cret-Pass"
DOMAIN = "example.test"
MESSAGE = b"Subject: placed\r\nFrom: a@example.org\r\nTo: b@example.test\r\n\r\nbody\r\n"


def placed(uid, flags):
    return "20240101000000%04d-%d-%s.eml" % (uid, uid, flags)


class Raw:
    """A bounded raw IMAP client that keeps every byte the server sent."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.received = b""
        self.greeting = self.line()

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk
        self.received += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(tag.encode() + b" "):
                return lines

    def cmd(self, tag, text):
        self.send("%s %s" % (tag, text))
        return self.until(tag)

    def lines_until(self, wanted, seconds=60):
        """Lines read until `wanted` came (or time ran out)."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and wanted not in got:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got.append(self.line())
            except socket.timeout:
                break
        self.sock.settimeout(60)
        return got

    def login(self, user):
        reply = self.cmd("l1", "LOGIN %s@%s %s" % (user, DOMAIN, PASSWORD))
        assert reply[-1].startswith(b"l1 OK"), reply

    def close(self):
        self.sock.close()


class ConformanceTest(unittest.TestCase):
    accounts = {
        "rita": {"INBOX": [(placed(u, "afdstRxv"), MESSAGE) for u in (1, 2)] + [(placed(3, "afdStrxv"), MESSAGE)]},
        "sam": {"INBOX": [(placed(u, "afdstrxv"), MESSAGE) for u in range(1, 301)]},
        "gina": {"INBOX": [(placed(u, "afdstRxv" if u == 3 else "afdstrxv"), MESSAGE) for u in (1, 2, 3)]},
        "ida": {"INBOX": [(placed(u, "afdstrxv"), MESSAGE) for u in (1, 2)]},
    }

    @classmethod
    def setUpClass(cls):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO"}
        cls.svc = ServiceFixture(config, start=False)
        cls.folders = {}
        for user, folders in cls.accounts.items():
            home = cls.svc.add_account(user, PASSWORD, domain=DOMAIN, UIDNEXT="1000")
            cls.folders[user] = os.path.join(home, "FOLDERS")
            for folder, files in folders.items():
                path = os.path.join(home, "FOLDERS", folder)
                os.makedirs(path, exist_ok=True)
                for name, content in files:
                    with open(os.path.join(path, name), "wb") as f:
                        f.write(content)
        cls.svc.start()
        cls.svc.ready_or_fail(("SMTP", "IMAP"))

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def raw(self, user=None):
        c = Raw(self.svc.ports["IMAP"])
        self.addCleanup(c.close)
        if user:
            c.login(user)
        return c

    def imap(self, user):
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=60)
        self.addCleanup(m.sock.close)
        m.login("%s@%s" % (user, DOMAIN), PASSWORD)
        return m

    def files(self, user, folder="INBOX"):
        path = os.path.join(self.folders[user], folder)
        return sorted(os.listdir(path), key=lambda n: int(n.split("-")[1]))

    def deliver(self, user, subject):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            self.assertEqual(s.sendmail("sender@outside.test", ["%s@%s" % (user, DOMAIN)],
                                        b"Subject: %s\r\n\r\nbody\r\n" % subject.encode()), {})

    def assertGrammar(self, c):
        self.assertEqual(check_server_bytes(c.received), [])

    def test_recent_belongs_to_the_first_session(self):
        # EXAMINE shows the recent mail but takes nothing.
        e = self.raw("rita")
        self.assertEqual(e.cmd("e1", "EXAMINE INBOX")[:2], [b"* 3 EXISTS\r\n", b"* 2 RECENT\r\n"])
        self.assertEqual([n[-12:-4] for n in self.files("rita")], ["afdstRxv", "afdstRxv", "afdStrxv"])
        self.assertEqual(e.cmd("s0", "STATUS INBOX (RECENT)")[0], b'* STATUS "INBOX" (RECENT 2)\r\n')
        # SELECT takes them: recent here, off the disk, in no other session.
        a = self.raw("rita")
        self.assertEqual(a.cmd("s1", "SELECT INBOX")[:2], [b"* 3 EXISTS\r\n", b"* 2 RECENT\r\n"])
        self.assertEqual([n[-12:-4] for n in self.files("rita")], ["afdstrxv", "afdstrxv", "afdStrxv"])
        self.assertEqual(a.cmd("f1", "FETCH 1:* FLAGS"), [
            b"* 1 FETCH (FLAGS (\\Recent))\r\n", b"* 2 FETCH (FLAGS (\\Recent))\r\n",
            b"* 3 FETCH (FLAGS (\\Seen))\r\n", b"f1 OK FETCH ok\r\n"])
        for key, hits in (("RECENT", b" 1 2"), ("NEW", b" 1 2"), ("OLD", b" 3"), ("NOT RECENT", b" 3")):
            self.assertEqual(a.cmd("q1", "SEARCH " + key)[0], b"* SEARCH" + hits + b"\r\n", key)
        b = self.raw("rita")
        self.assertEqual(b.cmd("s2", "SELECT INBOX")[:2], [b"* 3 EXISTS\r\n", b"* 0 RECENT\r\n"])
        self.assertEqual(b.cmd("q2", "SEARCH RECENT")[0], b"* SEARCH\r\n")
        self.assertEqual(e.cmd("s3", "STATUS INBOX (RECENT MESSAGES)")[0],
                         b'* STATUS "INBOX" (RECENT 0 MESSAGES 3)\r\n')
        # STORE and FETCH BODY[] change other flags, never \Recent.
        self.assertEqual(a.cmd("t1", "STORE 1 FLAGS (\\Flagged)"),
                         [b"* 1 FETCH (FLAGS (\\Flagged \\Recent))\r\n", b"t1 OK STORE ok\r\n"])
        self.assertEqual(a.cmd("t2", "STORE 1 -FLAGS (\\Recent)"),
                         [b"* 1 FETCH (FLAGS (\\Flagged \\Recent))\r\n", b"t2 OK STORE ok\r\n"])
        self.assertIn(b"FLAGS (\\Seen \\Recent)", b"".join(a.cmd("t3", "FETCH 2 BODY[]")))
        # Mail arriving while the session is open: EXISTS with RECENT, and
        # the new message is recent in this session only.
        self.deliver("rita", "new one")
        self.assertTrue(wait_for(lambda: len(self.files("rita")) == 4, 60))
        self.assertEqual(a.cmd("n1", "NOOP"), [b"* 4 EXISTS\r\n", b"* 3 RECENT\r\n",
                                               b"n1 OK NOOP completed successfully\r\n"])
        # (after the flags the first session changed)
        self.assertEqual(b.cmd("n2", "NOOP")[-3:], [b"* 4 EXISTS\r\n", b"* 0 RECENT\r\n",
                                               b"n2 OK NOOP completed successfully\r\n"])
        self.assertEqual(b.cmd("q3", "SEARCH RECENT")[0], b"* SEARCH\r\n")
        for c in (a, b, e):
            self.assertGrammar(c)

    def test_append_to_the_selected_folder_tells_exists_first(self):
        c = self.raw("ida")
        c.cmd("s1", "SELECT INBOX")
        c.send("a1 APPEND INBOX (\\Seen) {7}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"x: y\r\n\r\n")
        self.assertEqual(c.until("a1"), [b"* 3 EXISTS\r\n", b"* 1 RECENT\r\n",
                                        b"a1 OK [APPENDUID 1 1000] APPEND completed\r\n"])
        self.assertEqual(c.cmd("f1", "FETCH 3 (UID FLAGS)"),
                         [b"* 3 FETCH (UID 1000 FLAGS (\\Seen \\Recent))\r\n", b"f1 OK FETCH ok\r\n"])
        # Into another folder: no line about the selected one.
        c.cmd("c1", "CREATE Other")
        c.send("a2 APPEND Other {7}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"x: y\r\n\r\n")
        self.assertEqual(c.until("a2"), [b"a2 OK [APPENDUID 1 1001] APPEND completed\r\n"])
        c.send("a3 APPEND Missing {7}")
        self.assertEqual(c.line(), b"a3 NO [TRYCREATE] APPEND failed, no such mailbox\r\n")
        self.assertFalse(os.path.exists(os.path.join(self.folders["ida"], "Missing")))
        self.assertGrammar(c)

    def test_one_search_response_for_many_hits(self):
        m = self.imap("sam")
        m.select("INBOX", readonly=True)
        typ, data = m.search(None, "ALL")
        self.assertEqual(typ, "OK")
        self.assertEqual(len(data), 1)
        self.assertEqual(data[0].split(), [str(n).encode() for n in range(1, 301)])
        typ, data = m.uid("SEARCH", None, "UNSEEN")
        self.assertEqual(len(data), 1)
        self.assertEqual(len(data[0].split()), 300)

    def test_idle_tells_an_expunge_and_an_arrival(self):
        a = self.raw("gina")
        a.cmd("s1", "SELECT INBOX")
        a.send("i1 IDLE")
        self.assertEqual(a.line(), b"+ idling\r\n")
        b = self.raw("gina")
        b.cmd("s1", "SELECT INBOX")
        b.cmd("t1", "STORE 2 +FLAGS.SILENT (\\Deleted)")
        self.assertEqual(b.cmd("x1", "EXPUNGE")[-2:], [b"* 2 EXPUNGE\r\n", b"x1 OK EXPUNGE completed successfully\r\n"])
        self.deliver("gina", "arrival")
        got = a.lines_until(b"* 3 EXISTS\r\n")
        self.assertIn(b"* 2 EXPUNGE\r\n", got)
        self.assertIn(b"* 3 EXISTS\r\n", got)
        self.assertFalse(any(b"UNSEEN" in line for line in got), got)
        a.send("DONE")
        self.assertEqual(a.until("i1")[-1], b"i1 OK IDLE terminated\r\n")
        self.assertGrammar(a)
        self.assertGrammar(b)

    def test_inbox_exists_at_the_first_login_of_a_hand_made_account(self):
        users = os.path.join(self.svc.root, "HOSTS", DOMAIN, "USERS")
        os.makedirs(os.path.join(users, "nina"))
        with open(os.path.join(users, "nina", "info.ini"), "w") as f:
            f.write("PASSWORD=%s\nDOMAIN=%s\nACCOUNTENABLED=1\nIMAPENABLED=1\n" % (PASSWORD, DOMAIN))

        def logs_in():
            m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=60)
            try:
                m.login("nina@%s" % DOMAIN, PASSWORD)
                return m
            except imaplib.IMAP4.error:
                m.logout()
                return None
        box = []
        self.assertTrue(wait_for(lambda: box.append(logs_in()) or box[-1] is not None, 60))
        m = box[-1]
        self.addCleanup(m.sock.close)
        typ, data = m.list('""', "*")
        self.assertEqual(typ, "OK")
        self.assertTrue(any(line.endswith(b' "INBOX"') or line.endswith(b" INBOX") for line in data), data)
        self.assertEqual(m.select("INBOX"), ("OK", [b"0"]))
        m.logout()

    def test_whole_session_reads_against_the_response_grammar(self):
        c = self.raw()
        c.cmd("a0", "CAPABILITY")
        c.login("gina")
        for tag, line in (("a1", "LIST \"\" *"), ("a2", "STATUS INBOX (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)"),
                          ("a3", "EXAMINE INBOX"), ("a4", "FETCH 1:* ALL"), ("a5", "FETCH 1:* FULL"),
                          ("a6", "SELECT INBOX"), ("a7", "FETCH 1 (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE "
                                                         "BODY.PEEK[HEADER.FIELDS (SUBJECT)] BODY[TEXT]<0.2>)"),
                          ("a8", "UID FETCH 1:* (FLAGS)"), ("a9", "SEARCH ALL"), ("b1", "UID SEARCH RECENT"),
                          ("b2", "STORE 1 +FLAGS (\\Flagged)"), ("b3", "UID STORE 1:* -FLAGS.SILENT (\\Flagged)"),
                          ("b4", "CREATE Kept"), ("b5", "UID COPY 1:* Kept"), ("b6", "NOOP"), ("b7", "CHECK"),
                          ("b8", "LSUB \"\" *"), ("b9", "FETCH 1 (RFC822.HEADER RFC822.TEXT ENVELOPE)")):
            reply = c.cmd(tag, line)
            self.assertTrue(reply[-1].startswith(tag.encode() + b" OK"), (line, reply))
        c.send("c1 APPEND INBOX {7}")
        c.line()
        c.sock.sendall(b"x: y\r\n\r\n")
        c.until("c1")
        c.send("c2 APPEND Nowhere {7}")
        c.until("c2")
        c.send("c3 IDLE")
        c.line()
        c.send("DONE")
        c.until("c3")
        c.cmd("c4", "EXPUNGE")
        c.cmd("c5", "LOGOUT")
        self.assertIn(b"* BYE", c.received)
        self.assertEqual(check_server_bytes(c.received), [])


if __name__ == "__main__":
    unittest.main()
