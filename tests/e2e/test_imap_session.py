#!/usr/bin/python3
"""IMAP login, session commands, STATUS, SELECT/EXAMINE, EXPUNGE and IDLE
against the real binary over loopback, with imaplib and raw sockets
(imaplib has no IDLE): the exact replies, the counts after SMTP delivery,
read-only refusals, STATUS after a change in the same second, EXPUNGE with
and without the "Deleted Items" copy, \\Deleted mail kept by SELECT and
LOGOUT, IDLE pushes for delivered mail, another session's expunge and flag
change, two sessions keeping their own numbering until told, and the login
gates over STARTTLS and on the implicit-TLS port.

Messages are placed as files before the service starts or delivered by
smtplib. Every service runs on a temporary data root with free ports; every
process started here is stopped here; every wait is bounded.
"""
import base64
import hashlib
import hmac
import imaplib
import os
import re
import smtplib
import socket
import ssl
import time
import unittest

from qor_e2e import ServiceFixture, wait_for

PASSWORD = "s3cret-Pass"
DOMAIN = "example.test"
MESSAGE = b"Subject: placed\r\nFrom: a@example.org\r\n\r\nbody\r\n"


def placed(uid, flags):
    return "20240101000000%04d-%d-%s.eml" % (uid, uid, flags)


class Raw:
    """A bounded raw IMAP client that keeps the bytes exactly."""

    def __init__(self, port, context=None):
        sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock = context.wrap_socket(sock) if context else sock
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

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def cmd(self, tag, text):
        """Sends "<tag> <text>"; every line up to the tagged one."""
        self.send("%s %s" % (tag, text))
        return self.until(tag)

    def until(self, tag):
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line.startswith(tag.encode() + b" "):
                return lines

    def lines_within(self, seconds, wanted):
        """Lines read until every line of `wanted` was seen (or time ran out)."""
        got = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not all(w in got for w in wanted):
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got.append(self.line())
            except socket.timeout:
                break
        self.sock.settimeout(60)
        return got

    def quiet_for(self, seconds):
        """True when nothing arrives for `seconds`."""
        if self.buf:
            return False
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
            return False  # data, or the end of the stream
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(60)

    def login(self, user):
        reply = self.cmd("l1", "LOGIN %s %s" % (user, PASSWORD))
        assert reply[-1] == b"l1 OK LOGIN completed successfully, please proceed\r\n", reply

    def close(self):
        self.sock.close()


class ImapBase(unittest.TestCase):
    extra = {}
    accounts = {}  # user -> (info keys, {folder: [(name, content)]})

    @classmethod
    def setUpClass(cls):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO"}
        config.update(cls.extra)
        cls.svc = ServiceFixture(config, start=False)
        cls.folders = {}
        for user, (info, folders) in cls.accounts.items():
            home = cls.svc.add_account(user, PASSWORD, domain=DOMAIN, **info)
            cls.folders[user] = os.path.join(home, "FOLDERS")
            for folder, files in folders.items():
                path = os.path.join(home, "FOLDERS", folder)
                os.makedirs(path, exist_ok=True)
                for name, content in files:
                    with open(os.path.join(path, name), "wb") as f:
                        f.write(content)
        cls.svc.start()
        cls.svc.ready_or_fail()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def raw(self, kind="IMAP", context=None):
        c = Raw(self.svc.ports[kind], context)
        self.addCleanup(c.close)
        return c

    def imap(self):
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=60)
        self.addCleanup(m.sock.close)
        return m

    def files(self, user, folder="INBOX"):
        path = os.path.join(self.folders[user], folder)
        return sorted(os.listdir(path), key=lambda n: int(n.split("-")[1])) if os.path.isdir(path) else []

    def rename_flags(self, user, uid, flags, folder="INBOX"):
        path = os.path.join(self.folders[user], folder)
        [old] = [n for n in os.listdir(path) if n.split("-")[1] == str(uid)]
        os.rename(os.path.join(path, old), os.path.join(path, placed(uid, flags)))

    def deliver(self, user, subject):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            self.assertEqual(s.sendmail("sender@outside.test", ["%s@%s" % (user, DOMAIN)],
                                        b"Subject: %s\r\n\r\nbody\r\n" % subject.encode()), {})


THREE = [(placed(3, "afdstRxv"), MESSAGE), (placed(5, "afdstRxv"), MESSAGE), (placed(7, "afdstRxv"), MESSAGE)]
FIVE_DELETED = [(placed(u, "afDstrxv" if u in (2, 3, 5) else "afdstrxv"), MESSAGE) for u in (1, 2, 3, 4, 5)]


class SessionCommandsTest(ImapBase):
    accounts = {
        "alice": ({"UIDNEXT": "100"}, {"INBOX": THREE, "Work": [(placed(2, "afdSTrxv"), MESSAGE)]}),
        "dora": ({"UIDNEXT": "7"}, {"INBOX": THREE}),
        "stan": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdSTrxv" if u == 1 else "afdstrxv"), MESSAGE)
                                                  for u in (1, 2, 3)]}),
        "bob": ({"UIDNEXT": "100", "BACKUPDELETEDENABLED": "1"}, {"INBOX": FIVE_DELETED, "Trash": FIVE_DELETED}),
        "carl": ({"UIDNEXT": "100"}, {"INBOX": FIVE_DELETED}),
        "kim": ({"UIDNEXT": "100"}, {"INBOX": [(placed(1, "afDstrxv"), MESSAGE), (placed(2, "afdstrxv"), MESSAGE)],
                                     "Work": []}),
        "pia": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), MESSAGE) for u in (1, 2, 3)]}),
    }

    def test_greeting_capability_and_login_replies(self):
        c = self.raw()
        self.assertRegex(c.greeting, rb"^\* OK .+ at .+ IMAP4rev1 ready\r\n$")
        cap = c.cmd("a1", "CAPABILITY")
        self.assertRegex(cap[0], rb"^\* CAPABILITY IMAP4rev1 UIDPLUS IDLE AUTH=PLAIN AUTH=LOGIN( ENABLE UTF8=ACCEPT UTF8-USER)? AUTH=CRAM-MD5( STARTTLS)?\r\n$")
        self.assertEqual(cap[1], b"a1 OK CAPABILITY completed successfully\r\n")
        self.assertEqual(c.cmd("a2", "SELECT INBOX"), [b"a2 NO authentication required\r\n"])
        self.assertEqual(c.cmd("a3", "CLOSE"), [b"a3 OK CLOSE completed successfully, but doing nothing\r\n"])
        self.assertEqual(c.cmd("a4", "LOGIN alice@%s wrong" % DOMAIN), [b"a4 NO LOGIN incorrect, access denied\r\n"])
        self.assertEqual(c.cmd("a5", "LOGIN alice@%s %s" % (DOMAIN, PASSWORD)),
                         [b"a5 OK LOGIN completed successfully, please proceed\r\n"])
        self.assertEqual(c.cmd("a6", "COMPRESS DEFLATE"), [b"a6 NO COMPRESS is not supported\r\n"])
        # An extension this server does not have is passed over.
        self.assertEqual(c.cmd("a7", "ENABLE CONDSTORE"),
                         [b"* ENABLED\r\n", b"a7 OK ENABLE completed successfully\r\n"])
        self.assertEqual(c.cmd("a8", "CHECK"), [b"a8 OK CHECK completed successfully\r\n"])
        self.assertEqual(c.cmd("a9", "EXPUNGE"), [b"a9 NO EXPUNGE failure, not applicable at this moment\r\n"])
        self.assertEqual(c.cmd("b1", "FOO"), [b"b1 BAD unknown command (b1 FOO)\r\n"])
        self.assertEqual(c.cmd("b2", "LOGOUT"),
                         [b"* BYE completed successfully\r\n", b"b2 OK LOGOUT completed successfully\r\n"])
        audit = lambda: self.svc.audit()
        self.assertTrue(wait_for(lambda: '"logout/IMAP"' in audit() or "logout/IMAP" in audit(), 60))
        text = audit()
        self.assertIn("username or password is incorrect", text)
        self.assertIn("login/IMAP", text)

    def test_authenticate_mechanisms(self):
        c = self.raw()
        user = "alice@%s" % DOMAIN
        # PLAIN with an initial response, and after "+ ".
        initial = base64.b64encode(b"\0" + user.encode() + b"\0" + PASSWORD.encode()).decode()
        self.assertEqual(c.cmd("p1", "AUTHENTICATE PLAIN " + initial), [b"p1 OK Authentication successful\r\n"])
        c2 = self.raw()
        c2.send("p2 AUTHENTICATE PLAIN")
        self.assertEqual(c2.line(), b"+ \r\n")
        c2.send(initial)
        self.assertEqual(c2.line(), b"p2 OK Authentication successful\r\n")
        # LOGIN: the prompts, then the result, all with the command's tag.
        c3 = self.raw()
        c3.send("g1 AUTHENTICATE LOGIN")
        self.assertEqual(c3.line(), b"+ " + base64.b64encode(b"Username:") + b"\r\n")
        c3.send(base64.b64encode(user.encode()).decode())
        self.assertEqual(c3.line(), b"+ " + base64.b64encode(b"Password:") + b"\r\n")
        c3.send(base64.b64encode(b"wrong-one").decode())
        self.assertEqual(c3.line(), b"g1 NO Authentication credentials invalid\r\n")
        # CRAM-MD5 against the session's challenge.
        c4 = self.raw()
        c4.send("m1 AUTHENTICATE CRAM-MD5")
        challenge = base64.b64decode(c4.line()[2:].strip())
        digest = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()
        c4.send(base64.b64encode(("%s %s" % (user, digest)).encode()).decode())
        self.assertEqual(c4.line(), b"m1 OK Authentication successful\r\n")
        # A continuation line of 600 characters ends the exchange; the next
        # line is a command again.
        c5 = self.raw()
        c5.send("x1 AUTHENTICATE PLAIN")
        self.assertEqual(c5.line(), b"+ \r\n")
        c5.send("A" * 600)
        self.assertEqual(c5.line(), b"x1 NO Authentication credentials invalid\r\n")
        self.assertEqual(c5.cmd("x2", "NOOP"), [b"x2 OK NOOP completed successfully\r\n"])

    def test_select_examine_and_recent(self):
        c = self.raw()
        c.login("alice@%s" % DOMAIN)
        self.assertEqual(c.cmd("e1", "EXAMINE INBOX"), [
            b"* 3 EXISTS\r\n", b"* 3 RECENT\r\n", b"* OK [UNSEEN 1] First unseen message\r\n",
            b"* OK [UIDVALIDITY 1] UIDs valid\r\n", b"* OK [UIDNEXT 100] Predicted next UID\r\n",
            b"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
            b"* OK [PERMANENTFLAGS ()] No permanent flags permitted\r\n", b"e1 OK [READ-ONLY] EXAMINE completed\r\n"])
        self.assertEqual(c.cmd("e2", "EXPUNGE"), [b"e2 NO EXPUNGE failure, not applicable at this moment\r\n"])
        self.assertTrue(all(n.endswith("-afdstRxv.eml") for n in self.files("alice")))
        self.assertEqual(c.cmd("s1", "SELECT inbox"), [
            b"* 3 EXISTS\r\n", b"* 3 RECENT\r\n", b"* OK [UNSEEN 1] First unseen message\r\n",
            b"* OK [UIDVALIDITY 1] UIDs valid\r\n", b"* OK [UIDNEXT 100] Predicted next UID\r\n",
            b"* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n",
            b"* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Flags permitted\r\n",
            b"s1 OK [READ-WRITE] SELECT completed\r\n"])
        self.assertEqual(self.files("alice"), [placed(3, "afdstrxv"), placed(5, "afdstrxv"), placed(7, "afdstrxv")])
        again = c.cmd("s2", "SELECT INBOX")
        self.assertEqual(again[1], b"* 0 RECENT\r\n")
        # Work holds one seen message: no [UNSEEN] line. Names are found
        # whatever their case.
        work = c.cmd("s3", "SELECT work")
        self.assertEqual(work[0], b"* 1 EXISTS\r\n")
        self.assertFalse(any(l.startswith(b"* OK [UNSEEN") for l in work))
        self.assertEqual(c.cmd("s4", "SELECT Nowhere"), [b"s4 NO no such mailbox (3)\r\n"])
        self.assertEqual(c.cmd("s5", "SELECT ../../alice"), [b"s5 NO no such mailbox (0)\r\n"])
        self.assertEqual(c.cmd("s6", "SELECT INBOX/*"), [b"s6 NO no such mailbox (0)\r\n"])
        # A failed SELECT leaves nothing selected.
        self.assertEqual(c.cmd("s7", "EXPUNGE"), [b"s7 NO EXPUNGE failure, not applicable at this moment\r\n"])

    def test_uidnext_repair(self):
        c = self.raw()
        c.login("dora@%s" % DOMAIN)
        reply = c.cmd("s1", "SELECT INBOX")
        self.assertIn(b"* OK [UIDNEXT 12] Predicted next UID\r\n", reply)
        with open(os.path.join(os.path.dirname(self.folders["dora"]), "info.ini"), encoding="utf-8") as f:
            info = f.read()
        self.assertIn("UIDNEXT=12", info)

    def test_status(self):
        c = self.raw()
        c.login("stan@%s" % DOMAIN)
        self.assertEqual(c.cmd("t1", "STATUS INBOX (MESSAGES UNSEEN)"),
                         [b'* STATUS "INBOX" (MESSAGES 3 UNSEEN 2)\r\n', b"t1 OK STATUS completed successfully\r\n"])
        self.assertEqual(c.cmd("t2", "STATUS INBOX (UIDNEXT UIDVALIDITY RECENT)"),
                         [b'* STATUS "INBOX" (UIDNEXT 100 UIDVALIDITY 1 RECENT 0)\r\n',
                          b"t2 OK STATUS completed successfully\r\n"])
        self.assertEqual(c.cmd("t3", "STATUS INBOX (FOO)"), [b"t3 OK STATUS completed successfully\r\n"])
        self.assertEqual(c.cmd("t4", 'STATUS "" (MESSAGES)'), [b"t4 NO no STATUS for that name\r\n"])
        self.assertEqual(c.cmd("t5", "STATUS Missing (MESSAGES)"), [b"t5 NO STATUS failed\r\n"])
        self.assertEqual(c.cmd("t6", "STATUS ../x (MESSAGES)"), [b"t6 NO STATUS failed\r\n"])
        # Changes right after an answer (within the same second) are seen.
        for round_ in range(3):
            with self.subTest(round=round_):
                before = c.cmd("u1", "STATUS INBOX (MESSAGES)")[0]
                name = placed(10 + round_, "afdstrxv")
                with open(os.path.join(self.folders["stan"], "INBOX", name), "wb") as f:
                    f.write(MESSAGE)
                after = c.cmd("u2", "STATUS INBOX (MESSAGES)")[0]
                self.assertEqual(after, b'* STATUS "INBOX" (MESSAGES %d)\r\n' % (4 + round_), before)
        # imaplib reads the same answer.
        m = self.imap()
        m.login("stan@%s" % DOMAIN, PASSWORD)
        typ, data = m.status("INBOX", "(MESSAGES)")
        self.assertEqual((typ, data), ("OK", [b'"INBOX" (MESSAGES 6)']))

    def test_expunge_keeps_a_copy_in_deleted_items(self):
        c = self.raw()
        c.login("bob@%s" % DOMAIN)
        c.cmd("s1", "SELECT INBOX")
        self.assertEqual(c.cmd("x1", "EXPUNGE"), [b"* 2 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n", b"* 3 EXPUNGE\r\n",
                                                 b"x1 OK EXPUNGE completed successfully\r\n"])
        self.assertEqual(self.files("bob"), [placed(1, "afdstrxv"), placed(4, "afdstrxv")])
        copies = self.files("bob", "Deleted Items")
        self.assertEqual(len(copies), 3)
        self.assertTrue(all(re.match(r"^\d{18}-\d+-afdStrxv\.eml$", n) for n in copies), copies)
        self.assertEqual(c.cmd("x2", "EXPUNGE"), [b"x2 OK EXPUNGE completed successfully\r\n"])
        # A trash folder is purged without copies.
        c.cmd("s2", "SELECT Trash")
        self.assertEqual(len(c.cmd("x3", "EXPUNGE")), 4)
        self.assertEqual(len(self.files("bob", "Deleted Items")), 3)

    def test_expunge_without_copy_through_imaplib(self):
        m = self.imap()
        m.login("carl@%s" % DOMAIN, PASSWORD)
        self.assertEqual(m.select("INBOX"), ("OK", [b"5"]))
        typ, data = m.expunge()
        self.assertEqual(typ, "OK")
        self.assertEqual(data, [b"2", b"2", b"3"])
        self.assertEqual(len(self.files("carl")), 2)
        self.assertEqual(self.files("carl", "Deleted Items"), [])
        self.assertEqual(m.close()[0], "OK")
        self.assertEqual(m.logout()[0], "BYE")

    def test_deleted_mail_stays_until_expunge_or_close(self):
        c = self.raw()
        c.login("kim@%s" % DOMAIN)
        c.cmd("s1", "SELECT INBOX")
        c.cmd("s2", "SELECT Work")
        c.cmd("s3", "SELECT INBOX")
        self.assertEqual(c.cmd("o1", "LOGOUT")[-1], b"o1 OK LOGOUT completed successfully\r\n")
        self.assertEqual(len(self.files("kim")), 2)
        c2 = self.raw()
        c2.login("kim@%s" % DOMAIN)
        c2.cmd("s1", "EXAMINE INBOX")
        self.assertEqual(c2.cmd("c1", "CLOSE"), [b"c1 OK CLOSE completed successfully\r\n"])
        self.assertEqual(len(self.files("kim")), 2)
        c2.cmd("s2", "SELECT INBOX")
        self.assertEqual(c2.cmd("c2", "CLOSE"), [b"c2 OK CLOSE completed successfully\r\n"])
        self.assertEqual(self.files("kim"), [placed(2, "afdstrxv")])
        self.assertEqual(c2.cmd("c3", "EXPUNGE"), [b"c3 NO EXPUNGE failure, not applicable at this moment\r\n"])

    def test_two_sessions_keep_their_numbering_until_told(self):
        a = self.raw()
        a.login("pia@%s" % DOMAIN)
        a.cmd("s1", "SELECT INBOX")
        b = self.raw()
        b.login("pia@%s" % DOMAIN)
        b.cmd("s1", "SELECT INBOX")
        # Another client marks message 2 deleted and expunges it; a flag
        # change alone (message 3 seen) is a FETCH, never an EXPUNGE.
        self.rename_flags("pia", 2, "afDstrxv")
        self.rename_flags("pia", 3, "afdStrxv")
        self.assertEqual(b.cmd("x1", "EXPUNGE"),
                         [b"* 2 FETCH (FLAGS (\\Deleted))\r\n", b"* 3 FETCH (FLAGS (\\Seen))\r\n",
                          b"* 2 EXPUNGE\r\n", b"x1 OK EXPUNGE completed successfully\r\n"])
        # Session a is told nothing until it asks.
        self.assertTrue(a.quiet_for(1.0))
        self.assertEqual(a.cmd("n1", "NOOP"), [b"* 2 EXPUNGE\r\n", b"* 2 FETCH (FLAGS (\\Seen))\r\n",
                                              b"n1 OK NOOP completed successfully\r\n"])
        self.assertEqual(a.cmd("n2", "NOOP"), [b"n2 OK NOOP completed successfully\r\n"])


class IdleTest(ImapBase):
    accounts = {
        "erin": ({"UIDNEXT": "100"}, {}),
        "ivan": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), MESSAGE) for u in (1, 2, 3)]}),
    }

    def test_idle_gets_delivered_mail(self):
        c = self.raw()
        c.login("erin@%s" % DOMAIN)
        self.assertEqual(c.cmd("s1", "SELECT INBOX")[0], b"* 0 EXISTS\r\n")
        c.send("i1 IDLE")
        self.assertEqual(c.line(), b"+ idling\r\n")
        self.deliver("erin", "first")
        got = c.lines_within(60, [b"* 1 EXISTS\r\n", b"* 1 RECENT\r\n"])
        self.assertEqual(got, [b"* 1 EXISTS\r\n", b"* 1 RECENT\r\n"])
        c.send("done")
        self.assertEqual(c.line(), b"i1 OK IDLE terminated\r\n")
        # A second IDLE; mail delivered meanwhile is reported at its start.
        self.deliver("erin", "second")
        self.assertTrue(wait_for(lambda: len(self.files("erin")) == 2, 60))
        c.send("i2 IDLE")
        self.assertEqual(c.line(), b"+ idling\r\n")
        got = c.lines_within(60, [b"* 2 EXISTS\r\n"])
        self.assertIn(b"* 2 EXISTS\r\n", got)
        c.send("DONE")
        self.assertEqual(c.until("i2")[-1], b"i2 OK IDLE terminated\r\n")
        # DONE outside IDLE is no command.
        self.assertEqual(c.cmd("z1", "DONE"), [b"z1 BAD unknown command (z1 DONE)\r\n"])

    def test_idle_sees_other_sessions_flag_change_and_expunge(self):
        a = self.raw()
        a.login("ivan@%s" % DOMAIN)
        a.cmd("s1", "SELECT INBOX")
        a.send("i1 IDLE")
        self.assertEqual(a.line(), b"+ idling\r\n")
        b = self.raw()
        b.login("ivan@%s" % DOMAIN)
        b.cmd("s1", "SELECT INBOX")
        # A flag change by someone else (the file is renamed) is a FETCH.
        self.rename_flags("ivan", 1, "afdStrxv")
        got = a.lines_within(60, [b"* 1 FETCH (FLAGS (\\Seen))\r\n"])
        self.assertIn(b"* 1 FETCH (FLAGS (\\Seen))\r\n", got)
        self.assertFalse(any(b"EXPUNGE" in l for l in got), got)
        # An expunge by the second session.
        self.rename_flags("ivan", 2, "afDstrxv")
        self.assertEqual(b.cmd("x1", "EXPUNGE")[-2:], [b"* 2 EXPUNGE\r\n", b"x1 OK EXPUNGE completed successfully\r\n"])
        # The count after the EXPUNGE line is the count: no EXISTS follows.
        got = a.lines_within(60, [b"* 2 EXPUNGE\r\n"])
        self.assertEqual(got, [b"* 2 EXPUNGE\r\n"])
        a.send("DONE")
        self.assertEqual(a.until("i1")[-1], b"i1 OK IDLE terminated\r\n")


class LoginGateTest(ImapBase):
    extra = {"IMAP_ALLOW_LOGIN_WO_TLS": "NO", "SMTP_TLS_ENABLED": "YES"}
    accounts = {"tess": ({"UIDNEXT": "100"}, {"INBOX": THREE})}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        store = os.path.join(cls.svc.root, "CONFIGS", "CERTSTORE")
        cls.have_cert = wait_for(lambda: os.path.exists(os.path.join(store, DOMAIN + ".crt")), 120)

    def context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.svc.root, "CONFIGS", "MASTER-CA.cer"))
        ctx.check_hostname = False
        return ctx

    def test_plain_connection_is_gated(self):
        c = self.raw()
        cap = c.cmd("a1", "CAPABILITY")[0]
        self.assertTrue(cap.startswith(b"* CAPABILITY IMAP4rev1 UIDPLUS IDLE LOGINDISABLED"), cap)
        self.assertNotIn(b"AUTH=PLAIN", cap)
        self.assertEqual(c.cmd("a2", "LOGIN tess@%s %s" % (DOMAIN, PASSWORD)), [
            b"a2 NO LOGIN incorrect, perform TLS negotiation by STARTTLS before you send LOGIN command\r\n"])
        self.assertEqual(c.cmd("a3", "AUTHENTICATE PLAIN"),
                         [b"a3 NO Authentication credentials invalid, requires STARTTLS before LOGIN\r\n"])
        self.assertEqual(c.cmd("a4", "AUTHENTICATE LOGIN"),
                         [b"a4 NO Authentication credentials invalid, requires STARTTLS before LOGIN\r\n"])
        self.assertTrue(wait_for(lambda: "requires STARTTLS before LOGIN" in self.svc.audit(), 60))

    def test_login_over_starttls_and_implicit_tls(self):
        if not self.have_cert:
            self.skipTest("no server certificate was made")
        m = self.imap()
        self.assertIn("LOGINDISABLED", m.capabilities)
        m.starttls(ssl_context=self.context())
        self.assertNotIn("LOGINDISABLED", m.capabilities)
        self.assertEqual(m.login("tess@%s" % DOMAIN, PASSWORD)[0], "OK")
        self.assertEqual(m.select("INBOX"), ("OK", [b"3"]))
        self.assertEqual(m.logout()[0], "BYE")
        s = imaplib.IMAP4_SSL("127.0.0.1", self.svc.ports["IMAP_SSL"], ssl_context=self.context(), timeout=60)
        self.addCleanup(s.sock.close)
        self.assertRegex(s.welcome, rb"^\* OK .+ IMAP4rev1 \(SSL\) ready$")
        self.assertEqual(s.login("tess@%s" % DOMAIN, PASSWORD)[0], "OK")
        self.assertEqual(s.status("INBOX", "(MESSAGES)"), ("OK", [b'"INBOX" (MESSAGES 3)']))


if __name__ == "__main__":
    unittest.main()
