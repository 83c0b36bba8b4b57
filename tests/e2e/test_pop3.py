#!/usr/bin/python3
"""The POP3 maildrop against the real binary over loopback: CAPA and the
AUTH list, USER/PASS, APOP, AUTH PLAIN (with and without an initial answer)
and CRAM-MD5, STAT/LIST/UIDL/TOP/RETR compared byte for byte with the stored
files (a message beginning with ".", one without a final CR LF, one over
1 MiB), DELE/RSET/QUIT, a dropped connection that deletes nothing, the
error replies, a file without a UID given a fresh one, and the refusals with
LDAP integration on.

Messages are placed as files in the account's POP3/INBOX before the service
starts, except for one account whose mail is delivered by smtplib while a
session is open (the message list is fixed at login, an empty one too). Every service runs on a temporary data root with free high ports;
every process started here is stopped here; every wait is bounded.
"""
import base64
import hashlib
import hmac
import os
import poplib
import re
import smtplib
import socket
import time
import unittest

from qor_e2e import ServiceFixture, holds_socket, server_socket_inode, wait_for

PASSWORD = "s3cret-Pass"
LOCKED = b"-ERR (maildrop already locked)\r\n"

PLAIN = b"Subject: plain\r\nFrom: a@example.org\r\n\r\nline one\r\n.a dot line\r\n..two dots\r\n.\r\nend\r\n"
DOT_FIRST = b".Subject: begins with a dot\r\n\r\nbody\r\n"
NO_FINAL = b"Subject: no final line end\r\n\r\nlast line without CR LF"
BIG = b"Subject: big\r\n\r\n" + b"".join(b"%07d " % i + b"x" * 70 + b"\r\n" + (b".dot\r\n" if i % 50 == 0 else b"")
                                         for i in range(14000))



def pieced(size, marks):
    """`size` bytes of 80-byte lines with each (offset, bytes) of `marks`
    written over them: for transfers cut into 64 KiB pieces."""
    line = b"y" * 78 + b"\r\n"
    data = bytearray((line * (size // len(line) + 1))[:size])
    for at, text in marks:
        data[at:at + len(text)] = text
    return bytes(data)


PIECE = 65536
# Larger than what is served from one read, so sent in pieces: what lies
# across the cut between two pieces.
ACROSS_PIECES = [
    # A line beginning with "." right at the start of a piece, and a CR LF
    # cut in two just before a dot line.
    pieced(3 * PIECE, [(PIECE - 1, b"\n."), (2 * PIECE - 1, b"\r\n.x")]),
    # A long line (no line end for 70,000 bytes) with a "." at a piece
    # start that begins no line.
    pieced(2 * PIECE + 4000, [(PIECE - 30000, b"z" * 70000), (PIECE, b".")]),
    # The last piece is the single LF of the final CR LF.
    pieced(3 * PIECE + 1, [(3 * PIECE - 1, b"\r\n")]),
    # The message ends in a "." line without a line end, in a piece of its own.
    pieced(2 * PIECE + 3, [(2 * PIECE, b"\r\n.")]),
    # A piece that ends the file exactly, on CR LF.
    pieced(3 * PIECE, [(3 * PIECE - 2, b"\r\n")]),
]

# Stored in UID order 3, 5, 7, 9: message numbers 1 to 4.
MESSAGES = [
    ("202401010000000000-3-afdstRxv.eml", PLAIN),
    ("202401010000000000-5-afdSTrxv.eml", DOT_FIRST),
    ("202401010000000000-7-afdstRxv.eml", NO_FINAL),
    ("202401010000000000-9-afdstRxv.eml", BIG),
]


def stuffed(content):
    """The multi-line answer of a stored message."""
    out = re.sub(rb"(^|\n)\.", rb"\1..", content)
    if not out.endswith(b"\r\n"):
        out += b"\r\n"
    return out + b".\r\n"


class Raw:
    """A bounded raw POP3 client that keeps the bytes exactly."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.greeting = self.line()

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def line(self):
        while b"\r\n" not in self.buf:
            self.fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def cmd(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        return self.line()

    def multi(self, text):
        """Sends a command; the status line and the body up to and
        including the terminating ".\\r\\n", as received."""
        status = self.cmd(text)
        if not status.startswith(b"+OK"):
            return status, b""
        return status, self.body()

    def body(self):
        """The rest of a multi-line answer up to and including ".\\r\\n"."""
        while not (self.buf.startswith(b".\r\n") or b"\r\n.\r\n" in self.buf):
            self.fill()
        if self.buf.startswith(b".\r\n"):
            end = 3
        else:
            end = self.buf.index(b"\r\n.\r\n") + 5
        body, self.buf = self.buf[:end], self.buf[end:]
        return body

    def quit(self):
        """QUIT: the maildrop is free once its answer has come."""
        assert self.cmd("QUIT") == b"+OK QUIT\r\n"

    def login(self, user="alice"):
        """Logs in; a maildrop still locked by a connection that has just
        ended is tried again, as clients do."""
        status = b""
        for _ in range(100):
            assert self.cmd("USER %s" % user).startswith(b"+OK")
            status = self.cmd("PASS %s" % PASSWORD)
            if status != LOCKED:
                break
            time.sleep(0.1)
        assert status.startswith(b"+OK"), status

    def close(self):
        self.sock.close()


class Pop3Base(unittest.TestCase):
    extra = {}
    users = ("alice",)
    domain = None
    placed = MESSAGES

    @classmethod
    def setUpClass(cls):
        config = {"LDAP_INTEGRATION_ENABLED": "NO"}
        config.update(cls.extra)
        cls.svc = ServiceFixture(config, start=False)
        cls.inbox = {}
        for user in cls.users:
            # UIDNEXT above the UIDs of the placed files, as delivery keeps it.
            folder = cls.svc.add_account(user, PASSWORD, domain=cls.domain, UIDNEXT="100")
            cls.inbox[user] = os.path.join(folder, "POP3", "INBOX")
            for name, content in cls.placed:
                with open(os.path.join(cls.inbox[user], name), "wb") as f:
                    f.write(content)
        cls.svc.start()
        cls.svc.ready_or_fail()
        cls.port = cls.svc.ports["POP3"]

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def raw(self):
        c = Raw(self.port)
        self.addCleanup(c.close)
        return c

    def pop(self):
        p = poplib.POP3("127.0.0.1", self.port, timeout=60)
        self.addCleanup(p.close)
        return p

    def pop_login(self, user="alice"):
        """A poplib session logged in (a maildrop still locked by a
        connection that has just ended is tried again)."""
        p = self.pop()
        for _ in range(100):
            p.user(user)
            try:
                p.pass_(PASSWORD)
                return p
            except poplib.error_proto as e:
                if b"maildrop already locked" not in e.args[0]:
                    raise
            time.sleep(0.1)
        self.fail("the maildrop stayed locked")


class MaildropTest(Pop3Base):
    users = ("alice", "bob", "carol", "dave", "frank", "gina")

    def test_transfers_in_pieces_are_byte_exact(self):
        inbox = self.inbox["gina"]
        for i, content in enumerate(ACROSS_PIECES):
            with open(os.path.join(inbox, "202401010000000000-%d-afdstRxv.eml" % (20 + i)), "wb") as f:
                f.write(content)
        c = self.raw()
        c.login("gina")
        self.assertTrue(c.cmd("STAT").startswith(b"+OK %d " % (len(MESSAGES) + len(ACROSS_PIECES))))
        for i, content in enumerate(ACROSS_PIECES):
            with self.subTest(message=i):
                self.assertEqual(c.multi("RETR %d" % (len(MESSAGES) + 1 + i)), (b"+OK\r\n", stuffed(content)))
        c.quit()
    def test_capa_and_auth_list(self):
        c = self.raw()
        status, body = c.multi("CAPA")
        self.assertEqual(status, b"+OK Capability list follows\r\n")
        self.assertEqual(body, b"APOP\r\nSTLS\r\nSASL PLAIN CRAM-MD5\r\nTOP\r\nUSER\r\nUIDL\r\n.\r\n")
        status, body = c.multi("AUTH")
        self.assertEqual(status + body, b"+OK\r\nEXTERNAL\r\nPLAIN\r\nCRAM-MD5\r\n.\r\n")
        # poplib reads the same list.
        p = self.pop()
        self.assertEqual(p.capa(), {"APOP": [], "STLS": [], "SASL": ["PLAIN", "CRAM-MD5"], "TOP": [], "USER": [],
                                    "UIDL": []})

    def test_gates_before_login(self):
        c = self.raw()
        for command in ("STAT", "LIST", "RETR 1", "DELE 1", "UIDL", "TOP 1 0", "RSET"):
            with self.subTest(command=command):
                self.assertEqual(c.cmd(command), b"-ERR Not logged in, authentication is required.\r\n")

    def test_listing_and_retrieval_are_byte_exact(self):
        c = self.raw()
        c.login()
        total = sum(len(m) for _, m in MESSAGES)
        self.assertEqual(c.cmd("STAT"), b"+OK 4 %d\r\n" % total)
        status, body = c.multi("LIST")
        self.assertEqual(status, b"+OK\r\n")
        self.assertEqual(body, b"".join(b"%d %d\r\n" % (i + 1, len(m)) for i, (_, m) in enumerate(MESSAGES)) + b".\r\n")
        self.assertEqual(c.cmd("LIST 2"), b"+OK 2 %d\r\n" % len(DOT_FIRST))
        status, body = c.multi("UIDL")
        self.assertEqual(body, b"1 1-3\r\n2 1-5\r\n3 1-7\r\n4 1-9\r\n.\r\n")
        self.assertEqual(c.cmd("UIDL 3"), b"+OK 3 1-7\r\n")
        for number, (_, content) in enumerate(MESSAGES, start=1):
            with self.subTest(message=number):
                status, body = c.multi("RETR %d" % number)
                self.assertEqual(status, b"+OK\r\n")
                self.assertEqual(body, stuffed(content))
        # TOP: the header, then the body cut after 76 characters per line.
        status, body = c.multi("TOP 1 0")
        self.assertEqual(body, stuffed(b"Subject: plain\r\nFrom: a@example.org\r\n\r\nline one\r\n"))
        status, body = c.multi("TOP 2 5")
        self.assertEqual(body, stuffed(DOT_FIRST))
        c.quit()
        # poplib undoes the stuffing and gets the stored lines back.
        p = self.pop_login("alice")
        self.assertEqual(p.stat(), (4, total))
        for number, (_, content) in enumerate(MESSAGES, start=1):
            with self.subTest(poplib_message=number):
                resp, lines, octets = p.retr(number)
                self.assertEqual(b"\r\n".join(lines), content[:-2] if content.endswith(b"\r\n") else content)
        self.assertEqual(p.uidl(4), b"+OK 4 1-9")

    def test_pipelined_commands_answer_in_order(self):
        # Sent in one write, worker and inline commands mixed: each answer
        # comes whole and in order, and no reply cuts into a transfer.
        c = self.raw()
        c.login()
        c.sock.sendall(b"RETR 4\r\nDELE 2\r\nRETR 1\r\nLIST 2\r\nNOOP\r\nTOP 3 1\r\nSTAT\r\n")
        self.assertEqual(c.line(), b"+OK\r\n")
        self.assertEqual(c.body(), stuffed(BIG))
        self.assertEqual(c.line(), b"+OK message deleted\r\n")
        self.assertEqual(c.line(), b"+OK\r\n")
        self.assertEqual(c.body(), stuffed(PLAIN))
        self.assertEqual(c.line(), b"-ERR message has been marked as DELETED\r\n")
        self.assertEqual(c.line(), b"+OK noop\r\n")
        self.assertEqual(c.line(), b"+OK\r\n")
        self.assertEqual(c.body(), stuffed(NO_FINAL))
        self.assertEqual(c.line(), b"+OK 3 %d\r\n" % (sum(len(m) for _, m in MESSAGES) - len(DOT_FIRST)))
        # Dropped without QUIT: the mark is forgotten.

    def test_error_replies(self):
        c = self.raw()
        c.login("dave")
        for command, reply in [
            ("LIST x", b"-ERR invalid message number\r\n"),
            ("LIST 9", b"-ERR invalid message number\r\n"),
            ("UIDL 0", b"-ERR invalid message number\r\n"),
            ("RETR 9", b"-ERR message number does not match any mail\r\n"),
            ("RETR 01", b"-ERR message number does not match any mail\r\n"),
            ("DELE 9", b"-ERR message number does not match any mail\r\n"),
            ("TOP 9 1", b"-ERR message number does not match any mail\r\n"),
            ("TOP 1 x", b"-ERR incorrect parameters\r\n"),
            ("TOP 1", b"-ERR incorrect parameters\r\n"),
            ("APOP dave 0123456789abcdef0123456789abcdef", b"-ERR Already logged in.\r\n"),
            ("AUTH PLAIN", b"-ERR Already logged in.\r\n"),
            ("NOOP", b"+OK noop\r\n"),
        ]:
            with self.subTest(command=command):
                self.assertEqual(c.cmd(command), reply)
        self.assertEqual(c.cmd("DELE 1"), b"+OK message deleted\r\n")
        for command in ("DELE 1", "RETR 1", "LIST 1", "UIDL 1", "TOP 1 0"):
            with self.subTest(marked=command):
                self.assertEqual(c.cmd(command), b"-ERR message has been marked as DELETED\r\n")
        self.assertEqual(c.cmd("RSET"), b"+OK reset\r\n")
        status, body = c.multi("RETR 1")
        self.assertEqual(body, stuffed(PLAIN))
        # A file removed behind the session's back.
        os.rename(os.path.join(self.inbox["dave"], MESSAGES[2][0]), os.path.join(self.inbox["dave"], "gone"))
        try:
            self.assertEqual(c.cmd("RETR 3"), b"-ERR I/O error or message has been deleted by other connections\r\n")
            self.assertEqual(c.cmd("TOP 3 0"), b"-ERR message number does not match any mail\r\n")
        finally:
            os.rename(os.path.join(self.inbox["dave"], "gone"), os.path.join(self.inbox["dave"], MESSAGES[2][0]))

    def test_dele_then_drop_keeps_files_and_quit_deletes_them(self):
        c = self.raw()
        c.login("bob")
        self.assertEqual(c.cmd("DELE 1"), b"+OK message deleted\r\n")
        self.assertEqual(c.cmd("STAT"), b"+OK 3 %d\r\n" % sum(len(m) for _, m in MESSAGES[1:]))
        status, body = c.multi("LIST")
        self.assertNotIn(b"\r\n1 ", b"\r\n" + body)
        c.close()  # dropped: nothing deleted
        first = os.path.join(self.inbox["bob"], MESSAGES[0][0])
        self.assertFalse(wait_for(lambda: not os.path.exists(first), 1.5))

        p = self.pop_login("bob")
        self.assertEqual(p.stat()[0], 4)
        p.dele(1)
        p.dele(3)
        self.assertEqual(p.quit(), b"+OK QUIT")
        self.assertFalse(os.path.exists(first))
        self.assertFalse(os.path.exists(os.path.join(self.inbox["bob"], MESSAGES[2][0])))
        self.assertTrue(os.path.exists(os.path.join(self.inbox["bob"], MESSAGES[1][0])))
        quit_line = r'"ACCOUNT=bob".*"ACTION=quit".*"RESULT=success".*"DELE_MSGS=2" "RETR_MSGS=0"'
        self.assertTrue(wait_for(lambda: re.search(quit_line, self.svc.journal("POP3")), 60),
                        self.svc.journal("POP3"))
        self.assertRegex(self.svc.audit(), r'"ACCOUNT=bob".*"ACTION=logout/POP3" "RESULT=success"')

    def test_each_session_sees_the_maildrop_as_it_stands(self):
        # The index sessions share follows every change of the folder: a
        # file another program put there, a message another session deleted.
        inbox = self.inbox["frank"]
        c = self.raw()
        c.login("frank")
        self.assertEqual(c.cmd("STAT")[:6], b"+OK 4 ")
        self.assertEqual(c.cmd("QUIT"), b"+OK QUIT\r\n")
        added = os.path.join(inbox, "202401010000000000-11-afdstRxv.eml")
        with open(added, "wb") as f:
            f.write(PLAIN)
        c = self.raw()
        c.login("frank")
        self.assertEqual(c.cmd("STAT")[:6], b"+OK 5 ")
        self.assertEqual(c.multi("RETR 5"), (b"+OK\r\n", stuffed(PLAIN)))
        self.assertEqual(c.cmd("UIDL 5"), b"+OK 5 1-11\r\n")
        self.assertEqual(c.cmd("DELE 5"), b"+OK message deleted\r\n")
        self.assertEqual(c.cmd("QUIT"), b"+OK QUIT\r\n")
        self.assertFalse(os.path.exists(added))
        c = self.raw()
        c.login("frank")
        self.assertEqual(c.cmd("STAT"), b"+OK 4 %d\r\n" % sum(len(m) for _, m in MESSAGES))
        self.assertEqual(c.cmd("RETR 5"), b"-ERR message number does not match any mail\r\n")

    def test_apop_and_sasl_logins(self):
        # APOP through poplib (the digest of the greeting's token).
        p = self.pop()
        def apop():
            try:
                return p.apop("alice", PASSWORD)
            except poplib.error_proto as e:  # locked by a connection that has just ended
                self.assertIn(b"maildrop already locked", e.args[0])
                return b""
        self.assertTrue(wait_for(lambda: apop().startswith(b"+OK LOGIN completed successfully"), 60))
        self.assertEqual(p.stat()[0], 4)
        self.assertRegex(self.svc.audit(), r'"ACCOUNT=alice".*"ACTION=login/POP3" "RESULT=success" "INFO=APOP"')
        p.quit()

        c = self.raw()
        self.assertEqual(c.cmd("APOP alice 00000000000000000000000000000000"), b"-ERR Unknown error.\r\n")
        # AUTH PLAIN with the answer in the command, then in a second line.
        token = base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()
        self.assertEqual(c.cmd("AUTH PLAIN " + token), b"+OK LOGIN completed successfully, please proceed\r\n")
        self.assertTrue(c.cmd("STAT").startswith(b"+OK 4 "))
        c.quit()
        c = self.raw()
        self.assertEqual(c.cmd("AUTH PLAIN"), b"+ \r\n")
        self.assertEqual(c.cmd(base64.b64encode(b"\0alice\0wrong").decode()), b"-ERR Unknown error.\r\n")
        self.assertEqual(c.cmd("STAT"), b"-ERR Not logged in, authentication is required.\r\n")
        self.assertEqual(c.cmd("AUTH plain"), b"+ \r\n")
        self.assertEqual(c.cmd("x" * 600), b"-ERR Unknown error.\r\n")  # too long: the exchange is over
        self.assertEqual(c.cmd("AUTH PLAIN"), b"+ \r\n")
        self.assertEqual(c.cmd(token), b"+OK LOGIN completed successfully, please proceed\r\n")
        c.quit()
        # CRAM-MD5: the challenge is the greeting's token.
        c = self.raw()
        stamp = re.search(rb"<[^>]+>", c.greeting).group(0)
        reply = c.cmd("AUTH CRAM-MD5")
        self.assertEqual(reply, b"+ " + base64.b64encode(stamp) + b"\r\n")
        digest = hmac.new(PASSWORD.encode(), stamp, hashlib.md5).hexdigest()
        self.assertEqual(c.cmd(base64.b64encode(b"alice " + digest.encode()).decode()),
                         b"+OK LOGIN completed successfully, please proceed\r\n")
        self.assertTrue(c.cmd("STAT").startswith(b"+OK 4 "))
        # Unknown mechanism; EXTERNAL without TLS.
        c = self.raw()
        self.assertEqual(c.cmd("AUTH GSSAPI"), b"-ERR Unknown error.\r\n")
        self.assertEqual(c.cmd("AUTH EXTERNAL"), b"-ERR NO Authentication credentials invalid\r\n")

    def test_file_without_uid_gets_a_fresh_one(self):
        inbox = self.inbox["carol"]
        for name in ("nodash.eml", "202401010000000001-.eml", "202401010000000002-5-aFdstRxv.eml"):
            with open(os.path.join(inbox, name), "wb") as f:
                f.write(b"Subject: %s\r\n\r\nbody\r\n" % name.encode())
        c = self.raw()
        c.login("carol")
        # The repaired files are left out of this session's numbers.
        self.assertTrue(c.cmd("STAT").startswith(b"+OK 4 "))
        names = sorted(os.listdir(inbox))
        self.assertNotIn("nodash.eml", names)
        self.assertNotIn("202401010000000001-.eml", names)
        self.assertNotIn("202401010000000002-5-aFdstRxv.eml", names)
        fresh = [n for n in names if n not in dict(MESSAGES)]
        self.assertEqual(len(fresh), 3, names)
        for n in fresh:
            self.assertRegex(n, r"^\d{18}-\d+-[A-Za-z]{8}\.eml$")
        self.assertEqual(sorted(n.split("-")[1] for n in fresh), ["100", "101", "102"])
        self.assertIn("-aFdstRxv.eml", " ".join(fresh))  # a repeated UID's file keeps its own flags
        c.close()
        c = self.raw()
        c.login("carol")
        self.assertTrue(c.cmd("STAT").startswith(b"+OK 7 "))


class DeliveredMailTest(Pop3Base):
    """Mail delivered by smtplib, then read over POP3."""
    extra = {"SMTP_PRIMARY_DOMAIN": "example.test", "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}
    users = ("erin",)
    domain = "example.test"
    placed = ()

    def deliver(self, message):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        try:
            self.assertEqual(s.sendmail("sender@outside.test", ["erin@example.test"], message), {})
        finally:
            s.quit()

    def stored(self):
        inbox = self.inbox["erin"]
        return [os.path.join(inbox, n) for n in sorted(os.listdir(inbox), key=lambda n: int(n.split("-")[1]))]

    def test_delivered_mail_is_served_byte_exact(self):
        first = (b"Subject: delivered\r\nFrom: sender@outside.test\r\n\r\n.leading dot\r\n.\r\n"
                 b"middle\r\n..two dots\r\nlast")
        second = b"Subject: later\r\n\r\nbody\r\n"
        c = self.raw()
        c.login("erin@example.test")
        # The message list is fixed at login, an empty one too: mail
        # delivered afterwards (even before the first command) waits for the
        # next session.
        self.deliver(first)
        [path] = self.stored()
        self.assertEqual(c.cmd("STAT"), b"+OK 0 0\r\n")
        self.assertTrue(c.cmd("LIST 1").startswith(b"-ERR"))
        self.assertTrue(c.cmd("RETR 1").startswith(b"-ERR"))
        self.assertEqual(c.multi("LIST")[1], b".\r\n")
        c.quit()
        c = self.raw()
        c.login("erin@example.test")
        with open(path, "rb") as f:
            content = f.read()
        self.assertIn(b"\r\n.leading dot\r\n.\r\nmiddle\r\n..two dots\r\nlast\r\n", content)
        self.assertEqual(c.cmd("STAT"), b"+OK 1 %d\r\n" % len(content))
        status, body = c.multi("RETR 1")
        self.assertEqual((status, body), (b"+OK\r\n", stuffed(content)))
        uid = os.path.basename(path).split("-")[1]
        with open(os.path.join(self.svc.account_folder("erin", self.domain), "info.ini")) as f:
            info = f.read()
        validity = re.search(r"^UIDVALIDITY=(\d+)", info, re.M).group(1)
        self.assertEqual(c.cmd("UIDL 1"), ("+OK 1 %s-%s\r\n" % (validity, uid)).encode())
        # Once the maildrop holds mail its numbers stay: a later arrival
        # is seen by the next session only.
        self.deliver(second)
        self.assertEqual(len(self.stored()), 2)
        self.assertEqual(c.cmd("STAT"), b"+OK 1 %d\r\n" % len(content))
        c.quit()
        p = self.pop_login("erin@example.test")
        self.assertEqual(p.stat()[0], 2)
        for number, path in enumerate(self.stored(), start=1):
            with open(path, "rb") as f:
                content = f.read()
            with self.subTest(message=number):
                self.assertEqual(b"\r\n".join(p.retr(number)[1]) + b"\r\n", content)


class LdapIntegrationTest(Pop3Base):
    extra = {"LDAP_INTEGRATION_ENABLED": "YES"}

    def test_no_digest_logins(self):
        c = self.raw()
        status, body = c.multi("CAPA")
        self.assertEqual(body, b"STLS\r\nSASL PLAIN\r\nTOP\r\nUSER\r\nUIDL\r\n.\r\n")
        status, body = c.multi("AUTH")
        self.assertEqual(status + body, b"+OK\r\nEXTERNAL\r\nPLAIN\r\n.\r\n")
        self.assertEqual(c.cmd("APOP alice 0123456789abcdef0123456789abcdef"),
                         b"-ERR APOP is disabled due to LDAP integration being turned on, try STLS and AUTH PLAIN "
                         b"instead.\r\n")
        self.assertEqual(c.cmd("AUTH CRAM-MD5"),
                         b"-ERR CRAM-MD5 is disabled due to LDAP integration being turned on, try STLS and AUTH "
                         b"PLAIN instead.\r\n")


class PlainLoginNeedsTlsTest(Pop3Base):
    extra = {"POP3_ALLOW_LOGIN_WO_TLS": "NO"}

    def test_auth_plain_refused_without_tls(self):
        c = self.raw()
        self.assertEqual(c.cmd("AUTH PLAIN " + base64.b64encode(b"\0alice\0" + PASSWORD.encode()).decode()),
                         b"-ERR Bad sequence of commands, requires SSL negotiation before sending AUTH command.\r\n")
        self.assertEqual(c.cmd("STAT"), b"-ERR Not logged in, authentication is required.\r\n")
        self.assertTrue(wait_for(lambda: "requires STARTTLS before LOGIN" in self.svc.audit(), 60))
        # CRAM-MD5 never shows the password and stays allowed.
        self.assertTrue(c.cmd("AUTH CRAM-MD5").startswith(b"+ "))


class MaildropLockTest(unittest.TestCase):
    """One POP3 session at a time per maildrop; the lock lasts as long as the connection."""

    def setUp(self):
        self.svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO"}, start=False)
        self.addCleanup(self.svc.close)
        self.svc.add_account("frank", PASSWORD)
        self.svc.add_account("grace", PASSWORD)
        self.assertTrue(self.svc.ready(("POP3",)), self.svc.stderr())
        self.port = self.svc.ports["POP3"]

    def raw(self):
        c = Raw(self.port)
        self.addCleanup(c.close)
        return c

    def test_second_session_is_refused_until_the_first_ends(self):
        first = self.raw()
        first.login("frank")
        second = self.raw()
        token = base64.b64encode(b"\0frank\0" + PASSWORD.encode()).decode()
        # Every way in meets the lock, with the right password; the session
        # stays unauthenticated and may try again.
        self.assertEqual(second.cmd("USER frank"), b"+OK User name OK, need password.\r\n")
        self.assertEqual(second.cmd("PASS " + PASSWORD), LOCKED)
        self.assertEqual(second.cmd("AUTH PLAIN " + token), b"-ERR maildrop already locked\r\n")
        self.assertEqual(second.cmd("STAT"), b"-ERR Not logged in, authentication is required.\r\n")
        # Another account is not held up, and a wrong password is still wrong.
        other = self.raw()
        other.login("grace")
        self.assertEqual(second.cmd("USER frank"), b"+OK User name OK, need password.\r\n")
        self.assertEqual(second.cmd("PASS wrong"), b"-ERR \r\n")

        # The first session ends: the maildrop is free once QUIT is answered.
        self.assertTrue(first.cmd("STAT").startswith(b"+OK"))
        first.quit()
        self.assertEqual(second.cmd("USER frank"), b"+OK User name OK, need password.\r\n")
        self.assertEqual(second.cmd("PASS " + PASSWORD), b"+OK User logged in.\r\n")

        # A connection dropped without QUIT frees the maildrop as soon as the
        # server has closed it (long before its session is reaped).
        third = self.raw()
        self.assertEqual(third.cmd("USER frank"), b"+OK User name OK, need password.\r\n")
        self.assertEqual(third.cmd("PASS " + PASSWORD), LOCKED)
        inode = server_socket_inode(self.port, second.sock.getsockname()[1])
        self.assertTrue(inode)
        second.close()
        pid = self.svc.proc.pid
        self.assertTrue(wait_for(lambda: not holds_socket(pid, inode), 60))
        self.assertEqual(third.cmd("USER frank"), b"+OK User name OK, need password.\r\n")
        self.assertEqual(third.cmd("PASS " + PASSWORD), b"+OK User logged in.\r\n")
        third.quit()

        # poplib sees the refusal as an error and logs in at once after the
        # holder's QUIT (the maildrop is free before its answer).
        holder = poplib.POP3("127.0.0.1", self.port, timeout=60)
        self.addCleanup(holder.close)
        holder.user("frank")
        holder.pass_(PASSWORD)
        late = poplib.POP3("127.0.0.1", self.port, timeout=60)
        self.addCleanup(late.close)
        late.user("frank")
        with self.assertRaises(poplib.error_proto) as refused:
            late.pass_(PASSWORD)
        self.assertEqual(refused.exception.args[0], LOCKED[:-2])
        holder.quit()
        late.user("frank")
        self.assertEqual(late.pass_(PASSWORD), b"+OK User logged in.")
        self.assertEqual(late.quit(), b"+OK QUIT")


if __name__ == "__main__":
    unittest.main(verbosity=2)
