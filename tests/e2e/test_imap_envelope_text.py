#!/usr/bin/python3
"""ENVELOPE and BODYSTRUCTURE text, and SEARCH over the addresses ENVELOPE
shows, against the real binary over loopback with imaplib and raw sockets:
header text that reads NIL comes back as the string "NIL" (only an absent
value is the atom NIL), read by the strict grammar reader; and for address
fields written badly (a lone CR, a stray line between a field and its folded
line, a name behind a leading colon) SEARCH FROM/TO/CC/BCC finds the address
ENVELOPE shows and not the text ENVELOPE leaves out; with Downgraded-
fields, in both modes (plain, and UTF-8 after ENABLE UTF8=ACCEPT, where
ENVELOPE shows the downgraded addresses).

Messages arrive by APPEND. Every service runs on a temporary data root with
free ports; every process started here is stopped here; every wait is
bounded.
"""
import unittest

from imap_grammar import Reader, check_server_bytes
from test_imap_session import DOMAIN, ImapBase, PASSWORD

NIL_TEXT = (b"Date: NIL\r\nSubject: NIL\r\nFrom: NIL@example.com\r\nTo: x@NIL\r\n"
            b"Cc: NIL <c@example.com>\r\nIn-Reply-To: NIL\r\nMessage-ID: NIL\r\n"
            b"Content-Type: NIL/NIL; charset=NIL\r\nContent-ID: NIL\r\nContent-Transfer-Encoding: NIL\r\n"
            b"\r\nbody\r\n")

# field, the field's lines as stored, the address ENVELOPE shows, text it
# leaves out (None: nothing to look for)
BADLY_WRITTEN = [
    ("FROM", b"From: bob@ex.com\rX E\r\n", (None, None, b"bob", b"ex.com"), "X E"),
    ("TO", b"To: x@y.z\r\nJunk\r\n more@z.z\r\n", (None, None, b"x@y.z more", b"z.z"), None),
    ("CC", b":Cc: cc@y.z\r\n", (None, None, b"cc", b"y.z"), None),
    ("BCC", b"Bcc: p@q.r\rX Y\r\n more@s.t\r\n", (None, None, b"p@q.r more", b"s.t"), "X Y"),
]
ENVELOPE_INDEX = {"FROM": 2, "TO": 5, "CC": 6, "BCC": 7}

# field, its stored address, the address of its Downgraded- field: ENVELOPE
# shows the first without UTF-8 mode and the second in it
DOWNGRADED = [
    ("FROM", b"a@b.c", b"x@y.z"),
    ("TO", b"t@b.c", b"u@v.w"),
    ("CC", b"c@b.c", b"w@v.x"),
    ("BCC", b"d@b.c", b"q@r.s"),
]


class EnvelopeTextTest(ImapBase):
    extra = {"IMAP_UTF8_ENABLED": "YES"}
    accounts = {
        "nia": ({"UIDNEXT": "100"}, {"INBOX": []}),
        "ole": ({"UIDNEXT": "100"}, {"INBOX": []}),
        "pia": ({"UIDNEXT": "100"}, {"INBOX": []}),
    }

    def client(self, user):
        m = self.imap()
        m.login("%s@%s" % (user, DOMAIN), PASSWORD)
        return m

    def append(self, user, message):
        """APPEND over a raw socket: imaplib would turn a lone CR into CR LF."""
        c = self.raw()
        c.login("%s@%s" % (user, DOMAIN))
        c.send("a1 APPEND INBOX {%d}" % len(message))
        self.assertTrue(c.line().startswith(b"+ "))
        c.sock.sendall(message + b"\r\n")
        self.assertTrue(c.until("a1")[-1].startswith(b"a1 OK"))

    def fetch_raw(self, user, number, items):
        """The bytes of one FETCH exchange, checked against the grammar."""
        c = self.raw()
        c.login("%s@%s" % (user, DOMAIN))
        self.assertTrue(c.cmd("s1", "SELECT INBOX")[-1].startswith(b"s1 OK"))
        lines = c.cmd("f1", "FETCH %d %s" % (number, items))
        data = b"".join(lines)
        self.assertTrue(lines[-1].startswith(b"f1 OK"), lines)
        self.assertEqual(check_server_bytes(data), [])
        return data

    @staticmethod
    def envelope(data):
        return Reader(data, data.index(b"ENVELOPE (") + len(b"ENVELOPE ")).envelope()

    def test_text_that_reads_nil_is_a_string(self):
        self.append("nia", NIL_TEXT)
        data = self.fetch_raw("nia", 1, "(ENVELOPE BODYSTRUCTURE)")
        env = self.envelope(data)
        self.assertEqual(env[0:2], [b"NIL", b"NIL"])                        # date, subject
        self.assertEqual(env[2], [(None, None, b"NIL", b"example.com")])    # the mailbox is kept
        self.assertEqual(env[5], [(None, None, b"x", b"NIL")])              # no group start
        self.assertEqual(env[6], [(b"NIL", None, b"c", b"example.com")])
        self.assertEqual(env[8:10], [b"NIL", b"NIL"])                       # in-reply-to, message-id
        self.assertIn(b'BODYSTRUCTURE ("NIL" "NIL" ("charset" "NIL") "NIL" NIL "NIL" ', data)

    def test_search_finds_the_addresses_envelope_shows(self):
        for n, (field, lines, _, _) in enumerate(BADLY_WRITTEN, 1):
            self.append("ole", b"Subject: case %d\r\n" % n + lines + b"\r\nbody\r\n")
        m = self.client("ole")
        m.select("INBOX")
        for n, (field, lines, shown, left_out) in enumerate(BADLY_WRITTEN, 1):
            with self.subTest(lines=lines):
                env = self.envelope(self.fetch_raw("ole", n, "ENVELOPE"))
                self.assertEqual(env[ENVELOPE_INDEX[field]], [shown])
                address = (shown[2] + b"@" + shown[3]).decode()
                self.assertEqual(m.search(None, field, '"%s"' % address), ("OK", [str(n).encode()]))
                if left_out:
                    self.assertEqual(m.search(None, field, '"%s"' % left_out), ("OK", [b""]))

    def test_search_finds_what_envelope_shows_with_downgraded_fields(self):
        name = lambda field: field.capitalize().encode()
        self.append("pia", b"Subject: downgraded\r\n" + b"".join(
            b"%s: %s\r\nDowngraded-%s: %s\r\n" % (name(f), stored, name(f), down) for f, stored, down in DOWNGRADED)
            + b"\r\nbody\r\n")
        for utf8 in (False, True):
            c = self.raw()
            c.login("pia@%s" % DOMAIN)
            if utf8:
                self.assertEqual(c.cmd("e1", "ENABLE UTF8=ACCEPT")[-1], b"e1 OK ENABLE completed successfully\r\n")
            self.assertTrue(c.cmd("s1", "SELECT INBOX")[-1].startswith(b"s1 OK"))
            lines = c.cmd("f1", "FETCH 1 ENVELOPE")
            self.assertTrue(lines[-1].startswith(b"f1 OK"), lines)
            self.assertEqual(check_server_bytes(b"".join(lines)), [])
            env = self.envelope(b"".join(lines))
            for field, stored, down in DOWNGRADED:
                shown, hidden = (down, stored) if utf8 else (stored, down)
                with self.subTest(utf8=utf8, field=field):
                    [(_, _, mailbox, host)] = env[ENVELOPE_INDEX[field]]
                    self.assertEqual(mailbox + b"@" + host, shown)
                    self.assertEqual(c.cmd("a1", "SEARCH %s %s" % (field, shown.decode()))[0], b"* SEARCH 1\r\n")
                    self.assertEqual(c.cmd("a2", "SEARCH %s %s" % (field, hidden.decode()))[0], b"* SEARCH\r\n")


if __name__ == "__main__":
    unittest.main()
