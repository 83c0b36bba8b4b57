#!/usr/bin/python3
"""IMAP literals, APPEND and comment-form names against the real binary over
loopback, with imaplib and raw sockets: a literal's bytes are data (CR LF,
or text ending like "{1}", never announce another literal, and the next
command is answered), a literal whose first bytes arrive with its line is
taken whole, APPEND as imaplib writes it (literal and line end apart) and
in one write, a non-synchronising literal ("{n+}") that holds command lines
(read as the literal it is, or skipped with the command refused, never run),
the personal name of "user@domain (Real Name)" in
ENVELOPE and in SEARCH FROM/TO/CC/BCC, and a literal's bytes as its value
in every argument (blanks, tabs and CR LF at its end kept, its size read
with any number of leading zeros) and in a FETCH answer that names it. Every byte the server sent is read
by the strict response reader of imap_grammar.py.

Messages are placed as files before the service starts. Every process
started here is stopped here; every wait is bounded.
"""
import imaplib
import os
import re
import socket
import time
import unittest

from imap_grammar import check_server_bytes
from qor_e2e import ServiceFixture

PASSWORD = "s3cret-Pass"
DOMAIN = "example.test"
PLAIN = b"Subject: plain\r\nFrom: a@example.org\r\n\r\nbody\r\n"
COMMENTED = (b"From: realfrom@example.org (Real From)\r\n"
             b"To: \"Shown To\" <to@example.test> (not the name), bare@example.test (Real\r\n To)\r\n"
             b"Cc: (Real Cc) cc@example.test\r\n"
             b"Bcc: bcc@example.test (=?utf-8?q?R=C3=A9al_Bcc?=)\r\n"
             b"Subject: names\r\n\r\nbody\r\n")


def placed(uid, flags, content):
    return ("20240101000000%04d-%d-%s.eml" % (uid, uid, flags), content)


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

    def write(self, data):
        self.sock.sendall(data)

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(tag + b" "):
                return lines

    def cmd(self, tag, text):
        self.write(b"%s %s\r\n" % (tag, text))
        return self.until(tag)

    def login(self, user):
        reply = self.cmd(b"l1", b"LOGIN %s@%s %s" % (user.encode(), DOMAIN.encode(), PASSWORD.encode()))
        assert reply[-1].startswith(b"l1 OK"), reply

    def close(self):
        self.sock.close()


class ServiceCase(unittest.TestCase):
    """One service for the class, its accounts made by `prepare` before it
    starts."""

    @classmethod
    def setUpClass(cls):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO"}
        cls.svc = ServiceFixture(config, start=False)
        cls.prepare(cls.svc)
        cls.svc.start()
        cls.svc.ready_or_fail(("IMAP",))

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()


class LiteralsTest(ServiceCase):
    accounts = {
        "lena": {"INBOX": [placed(1, "afdstrxv", PLAIN)]},
        "nora": {"INBOX": [placed(1, "afdstrxv", PLAIN), placed(2, "afdstrxv", COMMENTED)]},
        "abby": {"INBOX": []},
        "cora": {"INBOX": []},
    }

    @classmethod
    def prepare(cls, svc):
        cls.folders = {}
        for user, folders in cls.accounts.items():
            home = svc.add_account(user, PASSWORD, domain=DOMAIN, UIDNEXT="100")
            cls.folders[user] = os.path.join(home, "FOLDERS")
            for folder, files in folders.items():
                path = os.path.join(home, "FOLDERS", folder)
                os.makedirs(path, exist_ok=True)
                for name, content in files:
                    with open(os.path.join(path, name), "wb") as f:
                        f.write(content)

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

    def assertGrammar(self, c):
        self.assertEqual(check_server_bytes(c.received), [], c.received)

    def test_literal_bytes_are_data_never_an_announcement(self):
        # Literals as a client writes them (the literal, then the rest of the
        # line in a write of its own): CR LF alone, text ending like a size,
        # an announcement form in the middle; then a command of the same
        # session must be answered.
        c = self.raw("lena")
        c.cmd(b"s1", b"SELECT INBOX")
        for n, data in enumerate((b"\r\n", b"abc{1}", b"{1}", b"x{2}\r\n{3+}", b"plain")):
            tag = b"a%d" % n
            with self.subTest(data=data):
                c.write(b"%s SEARCH SUBJECT {%d}\r\n" % (tag, len(data)))
                self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
                c.write(data)
                time.sleep(0.05)
                c.write(b"\r\n")
                c.write(b"d%d NOOP\r\n" % n)
                answer = c.until(tag)
                noop = c.until(b"d%d" % n)
                self.assertEqual(answer[-1], tag + b" OK SEARCH completed successfully\r\n", answer)
                self.assertEqual(len(answer), 2, answer)
                self.assertTrue(answer[0].startswith(b"* SEARCH"), answer)
                if data == b"plain":
                    self.assertEqual(answer[0], b"* SEARCH 1\r\n")
                self.assertEqual(noop, [b"d%d OK NOOP completed successfully\r\n" % n])
        # Through imaplib: its literal and the line end after it.
        m = self.imap("lena")
        m.select("INBOX")
        m.literal = b"pl{1}"
        self.assertEqual(m.search(None, "SUBJECT"), ("OK", [b""]))
        self.assertEqual(m.noop()[0], "OK")
        self.assertEqual(m.search(None, "SUBJECT", "plain"), ("OK", [b"1"]))
        self.assertGrammar(c)

    def test_literal_arriving_with_its_line_is_taken_whole(self):
        # A client that does not wait for the go-ahead: the literal's first
        # bytes come in the read of its line, the rest later.
        c = self.raw()
        c.write(b"a1 FOO {5+}\r\nab")
        time.sleep(0.2)
        c.write(b"cde\r\na2 NOOP\r\n")
        self.assertEqual(c.line(), b"a1 BAD unknown command (a1 FOO {5+}\\x0D\\x0Aabcde)\r\n")
        self.assertEqual(c.line(), b"a2 OK NOOP completed successfully\r\n")

    def test_append_in_the_clients_write_styles(self):
        folder = os.path.join(self.folders["abby"], "INBOX")
        # imaplib: the literal, then its line end in a write of its own.
        m = self.imap("abby")
        body = b"Subject: one\r\n\r\nends like a size {3}\r\n"
        typ, data = m.append("INBOX", "(\\Seen)", None, body)
        self.assertEqual(typ, "OK")
        self.assertRegex(data[0], rb"^\[APPENDUID \d+ 100\] APPEND completed$")
        self.assertEqual(m.noop()[0], "OK")
        # One write holding the literal, its line end and the next command.
        c = self.raw("abby")
        msg = b"Subject: two\r\n\r\nbody\r\n"
        c.write(b"a1 APPEND INBOX {%d}\r\n" % len(msg))
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.write(msg + b"\r\na2 NOOP\r\n")
        self.assertRegex(c.until(b"a1")[-1], rb"^a1 OK \[APPENDUID \d+ 101\] APPEND completed\r\n$")
        self.assertEqual(c.until(b"a2")[-1], b"a2 OK NOOP completed successfully\r\n")
        stored = sorted(os.listdir(folder), key=lambda n: int(n.split("-")[1]))
        self.assertEqual(len(stored), 2)
        with open(os.path.join(folder, stored[0]), "rb") as f:
            self.assertEqual(f.read(), body)
        with open(os.path.join(folder, stored[1]), "rb") as f:
            self.assertEqual(f.read(), msg)
        self.assertTrue(stored[0].endswith("-afdStRxv.eml"), stored)
        self.assertGrammar(c)

    def test_non_synchronising_literal_never_runs_as_commands(self):
        # Each literal holds a command line; the client sends it without
        # waiting, in the write of its line or in one of its own. The command
        # reads the literal or is refused, and the literal's bytes are skipped:
        # the session is not logged out and answers the next command.
        user = "cora@" + DOMAIN
        message = b"Subject: x\r\n\r\na9 LOGOUT\r\n"
        stored = os.path.join(self.folders["cora"], "INBOX")
        cases = [
            # logged in, line, literal, the tagged reply
            (False, b"a1 LOGIN %s {%%d+}" % user.encode(), PASSWORD.encode(),
             rb"a1 OK LOGIN completed successfully, please proceed\r\n"),
            (False, b"a1 LOGIN %s {%%d+}" % user.encode(), b"wrong\r\na9 LOGOUT",
             rb"a1 NO LOGIN incorrect, access denied.*\r\n"),
            (False, b"a1 APPEND INBOX {%d+}", message, rb"a1 NO authentication required\r\n"),
            (True, b"a1 APPEND INBOX {%d+}", message, rb"a1 OK \[APPENDUID \d+ \d+\] APPEND completed\r\n"),
            (True, b"a1 APPEND Nowhere {%d+}", message, rb"a1 NO \[TRYCREATE\] .*\r\n"),
            (True, b'a1 APPEND "" {%d+}', message, rb"a1 BAD APPEND failed, argument error\r\n"),
        ]
        appended = 0
        for logged_in, line, literal, reply in cases:
            for apart in (False, True):
                with self.subTest(line=line, literal=literal, apart=apart):
                    c = self.raw()
                    if logged_in:
                        c.login("cora")
                    head = line % len(literal) + b"\r\n"
                    if apart:
                        c.write(head)
                        time.sleep(0.1)
                        c.write(literal + b"\r\nz1 NOOP\r\n")
                    else:
                        c.write(head + literal + b"\r\nz1 NOOP\r\n")
                    answer = c.until(b"z1")
                    self.assertEqual(len(answer), 2, answer)
                    self.assertRegex(answer[0], reply)
                    self.assertEqual(answer[1], b"z1 OK NOOP completed successfully\r\n")
                    self.assertGrammar(c)
                    if b"APPENDUID" in reply:
                        appended += 1
                        names = sorted(os.listdir(stored), key=lambda n: int(n.split("-")[1]))
                        self.assertEqual(len(names), appended)
                        with open(os.path.join(stored, names[-1]), "rb") as f:
                            self.assertEqual(f.read(), message)
        # An answer in a SASL exchange that reads like such an APPEND line is
        # no command: nothing after it is skipped.
        c = self.raw()
        c.write(b"a1 AUTHENTICATE PLAIN\r\n")
        self.assertEqual(c.line(), b"+ \r\n")
        c.write(b"x APPEND INBOX {5+}\r\nz1 NOOP\r\n")
        self.assertEqual(c.line(), b"a1 NO Authentication credentials invalid\r\n")
        self.assertEqual(c.line(), b"z1 OK NOOP completed successfully\r\n")
        # A size past anything the session would read: it skips all that
        # follows (the idle limit ends it), and runs none of it.
        c = self.raw("cora")
        c.write(b"a1 APPEND Nowhere {999999999999+}\r\na9 LOGOUT\r\nz1 NOOP\r\n")
        self.assertRegex(c.line(), rb"a1 NO \[TRYCREATE\] .*\r\n")
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.fill()

    def test_comment_names_in_envelope_and_search(self):
        c = self.raw("nora")
        c.cmd(b"s1", b"SELECT INBOX")
        env = b"".join(c.cmd(b"f1", b"FETCH 2 ENVELOPE"))
        self.assertIn(b' (("Real From" NIL "realfrom" "example.org"))', env)
        self.assertIn(b' (("Shown To" NIL "to" "example.test")("Real To" NIL "bare" "example.test"))', env)
        self.assertIn(b' (("Real Cc" NIL "cc" "example.test"))', env)
        self.assertIn(b' (("=?utf-8?q?R=C3=A9al_Bcc?=" NIL "bcc" "example.test"))', env)
        self.assertGrammar(c)
        m = self.imap("nora")
        m.select("INBOX", readonly=True)
        for criteria in (("FROM", "realfrom"), ("FROM", '"real from"'), ("TO", '"real to"'), ("TO", '"shown to"'),
                         ("CC", '"real cc"'), ("BCC", '"al bcc"')):
            with self.subTest(criteria=criteria):
                self.assertEqual(m.search(None, *criteria), ("OK", [b"2"]))
        self.assertEqual(m.search(None, "TO", '"not the name"'), ("OK", [b""]))


FUZZ_PASSWORD = b"Fuzz-pass1 "  # ends in a blank
SUBJECTED = b"Subject: x51 y\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\nFrom: a@example.org\r\n\r\nbody\r\n"


def quoted(value):
    return b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


class Lit:
    """A literal in one of the client's forms: {n}, {n+}, and either with
    leading zeros that make its size longer than ten digits."""

    def __init__(self, value, sync=True, zeros=False):
        self.value, self.sync, self.zeros = value, sync, zeros

    def header(self):
        size = (b"0" * 11 if self.zeros else b"") + b"%d" % len(self.value)
        return b"{" + size + (b"}" if self.sync else b"+}") + b"\r\n"


def send_parts(c, tag, parts):
    """Sends one command made of bytes and Lit parts, waiting for the
    go-ahead before each synchronising literal; returns its answer, tagged
    line last."""
    text = tag + b" "
    for part in parts:
        if isinstance(part, Lit):
            text += part.header()
            if part.sync:
                c.write(text)
                line = c.line()
                if not line.startswith(b"+ "):
                    return [line]  # refused at its announcement
                text = b""
            text += part.value
        else:
            text += part
    c.write(text + b"\r\n")
    return c.until(tag)


class LiteralValuesTest(ServiceCase):
    """An argument sent as a literal is the literal's bytes, whatever they
    end with and however many zeros lead its size: answered as the same
    value sent quoted (or, for one a quoted string cannot carry, as its
    literal in the plain form)."""

    @classmethod
    def prepare(cls, svc):
        home = svc.add_account("fuzz", FUZZ_PASSWORD.decode(), domain=DOMAIN, UIDNEXT="100")
        for folder in ("INBOX", "q51  ", "q51\t"):
            os.makedirs(os.path.join(home, "FOLDERS", folder), exist_ok=True)
        name, content = placed(1, "afdstrxv", SUBJECTED)
        for folder in ("INBOX", "q51  "):
            with open(os.path.join(home, "FOLDERS", folder, name), "wb") as f:
                f.write(content)

    def session(self, logged_in):
        c = Raw(self.svc.ports["IMAP"])
        self.addCleanup(c.close)
        if logged_in:
            reply = c.cmd(b"l1", b"LOGIN fuzz@" + DOMAIN.encode() + b" " + quoted(FUZZ_PASSWORD))
            self.assertTrue(reply[-1].startswith(b"l1 OK"), reply)
        return c

    def answers(self, logged_in, setup, commands, arg):
        """The answers of `commands` (each a function of `arg`, which makes
        the argument from a value) on a fresh session, after `setup`; UIDs
        and counts written as "n"."""
        c = self.session(logged_in)
        for line in setup:
            c.cmd(b"s1", line)
        got = []
        for command in commands:
            got += send_parts(c, b"t1", command(arg))
        self.assertEqual(check_server_bytes(c.received), [], c.received)
        return [re.sub(rb"\d+", b"n", line) for line in got]

    def test_a_literal_is_its_bytes_in_every_argument(self):
        user = b"fuzz@" + DOMAIN.encode()
        message = b"Subject: appended\r\n\r\nbody\r\n"
        rows = [
            # (argument, logged in, setup, commands; `a` makes the argument of a value)
            ("LOGIN user", False, [], [lambda a: [b"LOGIN ", a(user), b" ", quoted(FUZZ_PASSWORD)]]),
            ("LOGIN password", False, [], [lambda a: [b"LOGIN ", user, b" ", a(FUZZ_PASSWORD[:-1])]]),
            ("CREATE", True, [], [lambda a: [b"CREATE ", a(b"n51")], lambda a: [b"DELETE ", a(b"n51")]]),
            ("SELECT", True, [], [lambda a: [b"SELECT ", a(b"q51")]]),
            ("LIST", True, [], [lambda a: [b'LIST "" ', a(b"q51")]]),
            ("RENAME", True, [], [lambda a: [b"RENAME ", a(b"q51"), b" r51"],
                                  lambda a: [b"RENAME r51 ", a(b"q51")]]),
            ("STATUS", True, [], [lambda a: [b"STATUS ", a(b"q51"), b" (MESSAGES UIDNEXT)"]]),
            ("SEARCH", True, [b"SELECT INBOX"], [lambda a: [b"SEARCH SUBJECT ", a(b"x51")]]),
            ("APPEND", True, [], [lambda a: [b"APPEND ", a(b"q51"), b" ", Lit(message, sync=False)]]),
            ("COPY", True, [b"SELECT INBOX"], [lambda a: [b"COPY 1 ", a(b"q51")]]),
        ]
        literal_forms = [dict(sync=True), dict(sync=False, zeros=True), dict(sync=True, zeros=True)]
        for label, logged_in, setup, commands in rows:
            for end in (b" ", b"  ", b"\t", b" \r\n"):
                def run(form):
                    if form is None:
                        return self.answers(logged_in, setup, commands, lambda v: quoted(v + end))
                    return self.answers(logged_in, setup, commands, lambda v: Lit(v + end, **form))
                with self.subTest(argument=label, end=end):
                    # A value with CR LF has no quoted form: its plain literal is the reference.
                    quotable = b"\r" not in end
                    reference = run(None if quotable else literal_forms[0])
                    for form in literal_forms if quotable else literal_forms[1:]:
                        self.assertEqual(run(form), reference, form)
        # The password that ends in a blank logs in, as the literal gives it.
        c = self.session(False)
        self.assertRegex(send_parts(c, b"t1", [b"LOGIN ", user, b" ", Lit(FUZZ_PASSWORD, sync=False)])[-1],
                         rb"^t1 OK LOGIN completed")

    def test_fetch_names_literal_header_fields_in_the_servers_forms(self):
        c = self.session(True)
        c.cmd(b"s1", b"SELECT INBOX")
        for field in (Lit(b"Date", sync=False), Lit(b"Date", sync=True, zeros=True)):
            with self.subTest(header=field.header()):
                answer = b"".join(send_parts(c, b"f1", [b"FETCH 1 (BODY.PEEK[HEADER.FIELDS (Subject ", field,
                                                       b")])"]))
                lines = SUBJECTED[:SUBJECTED.index(b"From:")] + b"\r\n"
                self.assertEqual(answer, b'* 1 FETCH (BODY[HEADER.FIELDS (Subject "Date")] {%d}\r\n%s)\r\n'
                                         b"f1 OK FETCH ok\r\n" % (len(lines), lines))
        self.assertEqual(check_server_bytes(c.received), [], c.received)

if __name__ == "__main__":
    unittest.main()
