#!/usr/bin/python3
"""IMAP FETCH, body sections, STORE, UID and SEARCH against the real binary
over loopback, with imaplib and raw sockets: the items and sections of a
multipart message with an attachment and a nested message compared with
what Python's email package makes of the same file, partial fetches at the
edges, \\Seen set by BODY[] and told in the line, flag changes with and
without .SILENT, auto-expunge, UID commands after an expunge, and a table of
SEARCH keys.

Messages are placed as files before the service starts. Every service runs on
a temporary data root with free ports; every process started here is stopped
here; every wait is bounded.
"""
import base64
import email
import imaplib
import os
import re
import time
import unittest

from test_imap_session import DOMAIN, ImapBase, PASSWORD, Raw, placed

NESTED = (b"From: Inner Sender <inner@example.net>\r\n"
          b"To: someone@example.org\r\n"
          b"Subject: inner subject\r\n"
          b"MIME-Version: 1.0\r\n"
          b"Content-Type: multipart/alternative; boundary=\"in\"\r\n"
          b"\r\n"
          b"--in\r\n"
          b"Content-Type: text/plain; charset=us-ascii\r\n"
          b"\r\n"
          b"inner plain text\r\n"
          b"--in\r\n"
          b"Content-Type: text/html; charset=us-ascii\r\n"
          b"\r\n"
          b"<p>inner html</p>\r\n"
          b"--in--\r\n")
PDF = bytes(range(256)) * 3
MULTIPART = (b"Received: from a by b; Sun, 6 Dec 2026 09:00:00 +0100\r\n"
             b"Received: from c by d; Sun, 6 Dec 2026 08:59:00 +0100\r\n"
             b"From: \"Alice Example\" <alice@example.org>\r\n"
             b"To: bob@example.test, \"Carol, C.\" <carol@example.test>\r\n"
             b"Subject: the quarterly\r\n"
             b" report\r\n"
             b"Date: Sun, 6 Dec 2026 09:05:01 +0100\r\n"
             b"Message-ID: <m1@example.org>\r\n"
             b"MIME-Version: 1.0\r\n"
             b"Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
             b"\r\n"
             b"preamble\r\n"
             b"--outer\r\n"
             b"Content-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: quoted-printable\r\n"
             b"\r\n"
             b"Gr=C3=BC=C3=9Fe from the body, needle-in-qp\r\n"
             b"--outer\r\n"
             b"Content-Type: application/pdf; name=\"r.pdf\"\r\n"
             b"Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
             b"Content-Transfer-Encoding: base64\r\n"
             b"\r\n" + base64.encodebytes(PDF).replace(b"\n", b"\r\n") +
             b"--outer\r\n"
             b"Content-Type: message/rfc822\r\n"
             b"\r\n" + NESTED +
             b"--outer--\r\n"
             b"epilogue\r\n")


def simple(subject, sender, date, body, extra=b""):
    return (b"From: %s\r\nTo: bob@example.test\r\nSubject: %s\r\nDate: %s\r\n%s\r\n%s" %
            (sender, subject, date, extra, body))


# Search fixture: (uid, flags, internal date, message)
SEARCH_MSGS = [
    (1, "AfdStrxv", "2026-01-10 12:00:00", simple(b"alpha report", b"ann@example.org",
                                                   b"Sat, 10 Jan 2026 12:00:00 +0000", b"short\r\n")),
    (2, "aFdstrxv", "2026-02-20 12:00:00", simple(b"beta", b"ben@example.net",
                                                   b"Fri, 20 Feb 2026 12:00:00 +0000", b"x" * 3000 + b"\r\n",
                                                   b"X-Tag: blue\r\n")),
    (3, "afDStrxv", "2026-03-05 12:00:00", simple(b"gamma report", b"ann@example.org",
                                                   b"Thu, 5 Mar 2026 12:00:00 +0000", b"deep down\r\n")),
    (4, "afdstrxv", "2026-03-06 12:00:00", simple(b"delta", b"cy@example.com",
                                                   b"Fri, 6 Mar 2026 12:00:00 +0000",
                                                   b"line\r\n" * 50 + b"needle at the far end\r\n",
                                                   b"X-Tag: red\r\n")),
    (5, "afdsTrxv", "2026-04-01 12:00:00",
     b"From: dee@example.org\r\nSubject: encoded\r\nDate: Wed, 1 Apr 2026 12:00:00 +0000\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
     base64.encodebytes("hidden w\u00f6rd inside".encode()).replace(b"\n", b"\r\n")),
]


# Messages whose header ends oddly: no blank line, bare LF line ends, a
# blank line only.
ODD_SHAPES = [b"Subject: no blank line\r\nFrom: a@example.org\r\n",
              b"Subject: bare line feeds\nFrom: a@example.org\n\nbody\n",
              b"Subject: header only\r\n\r\n"]


def stamp(text):
    return time.mktime(time.strptime(text, "%Y-%m-%d %H:%M:%S"))


def literal_items(data):
    """The (name, bytes) pairs of the literals of a raw FETCH response:
    [('BODY[]<0>', b'...'), ...]."""
    out = []
    pattern = re.compile(rb"[ (](BODY\[[^\]]*\](?:<\d+>)?|RFC822(?:\.HEADER|\.TEXT)?) \{(\d+)\}\r\n")
    pos = 0
    while True:
        m = pattern.search(data, pos)
        if not m:
            return out
        n = int(m.group(2))
        out.append((m.group(1).decode(), data[m.end():m.end() + n]))
        pos = m.end() + n


# A message large enough to be sent from its file in pieces: dot lines, a
# line longer than a piece, bytes of every value in the body.
LARGE = (b"From: big@example.org\r\nTo: bob@example.test\r\nSubject: large\r\n\r\n" +
         b"".join(b".line %06d of the large body\r\n" % i for i in range(12000)) +
         b"x" * 70000 + b"\r\n" + bytes(range(256)) * 40 + b"\r\nend\r\n")


class FetchStoreSearchTest(ImapBase):
    accounts = {
        "max": ({"UIDNEXT": "100"}, {"INBOX": [(placed(1, "afdstrxv"), LARGE),
                                               (placed(2, "afdstrxv"), SEARCH_MSGS[0][3])]}),
        "fay": ({"UIDNEXT": "100"}, {"INBOX": [(placed(1, "afdstrxv"), MULTIPART),
                                               (placed(2, "afdstrxv"), SEARCH_MSGS[0][3]),
                                               (placed(3, "afdstrxv"), SEARCH_MSGS[1][3])]}),
        "gus": ({"UIDNEXT": "100", "IMAPCOMPMODE": "MODE1"}, {"INBOX": [(placed(1, "afdstrxv"), MULTIPART)]}),
        "hal": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), SEARCH_MSGS[0][3]) for u in (1, 2, 3, 4)]}),
        "ivy": ({"UIDNEXT": "100", "AUTOEXPUNGEENABLED": "1"},
                {"INBOX": [(placed(u, "afdstrxv"), SEARCH_MSGS[0][3]) for u in (1, 2, 3, 4, 5)]}),
        "jo": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, f), m) for (u, f, d, m) in SEARCH_MSGS]}),
        "lea": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, f), m) for (u, f, d, m) in SEARCH_MSGS]}),
        "kai": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), SEARCH_MSGS[0][3]) for u in (1, 2, 3, 4, 5)]}),
        "pia": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), SEARCH_MSGS[0][3]) for u in (1, 2, 3)]}),
        # Pairs of one message each: odd UIDs are fetched by a worker, even
        # ones from memory.
        "una": ({"UIDNEXT": "100"}, {"INBOX": [(placed(u, "afdstrxv"), m) for u, m in (
            (1, ODD_SHAPES[0]), (2, ODD_SHAPES[0]), (3, ODD_SHAPES[1]), (4, ODD_SHAPES[1]),
            (5, ODD_SHAPES[2]), (6, ODD_SHAPES[2]))]}),
    }

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Internal dates of the search fixture (the file times), set before
        # the first SELECT of the account.
        inbox = os.path.join(cls.folders["jo"], "INBOX")
        for (uid, flags, date, _) in SEARCH_MSGS:
            os.utime(os.path.join(inbox, placed(uid, flags)), (stamp(date), stamp(date)))

    def login(self, user, folder="INBOX", examine=False):
        c = self.raw()
        c.login("%s@%s" % (user, DOMAIN))
        reply = c.cmd("s1", "%s %s" % ("EXAMINE" if examine else "SELECT", folder))
        self.assertTrue(reply[-1].startswith(b"s1 OK"), reply)
        return c

    def fetch(self, c, tag, text):
        """The raw bytes of a FETCH exchange up to and with the tagged line."""
        c.send("%s %s" % (tag, text))
        data = b""
        end = re.compile(rb"(^|\r\n)%s (OK|NO|BAD)[^\r\n]*\r\n" % tag.encode())
        deadline = time.monotonic() + 20
        while not end.search(data) and time.monotonic() < deadline:
            if not c.buf:
                c.fill()
            data += c.buf
            c.buf = b""
        return data

    def path_of(self, user, uid, folder="INBOX"):
        path = os.path.join(self.folders[user], folder)
        [name] = [n for n in os.listdir(path) if n.split("-")[1] == str(uid)]
        return name

    # ---- FETCH ----------------------------------------------------------------

    def test_items_and_sections_match_the_email_package(self):
        parsed = email.message_from_bytes(MULTIPART)
        text_part, pdf_part, msg_part = parsed.get_payload()
        nested = msg_part.get_payload(0)
        c = self.login("fay", examine=True)
        data = self.fetch(c, "f1", "FETCH 1 (UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODYSTRUCTURE)")
        head = data.split(b"\r\n")[0]
        self.assertTrue(head.startswith(b"* 1 FETCH (UID 1 FLAGS () RFC822.SIZE %d INTERNALDATE \"" % len(MULTIPART)),
                        head)
        mtime = os.stat(os.path.join(self.folders["fay"], "INBOX", placed(1, "afdstrxv"))).st_mtime
        expected_date = time.strftime("%d-%b-%Y %H:%M:%S %z", time.localtime(mtime))
        self.assertIn(b"INTERNALDATE \"%s\"" % expected_date.encode(), head)
        # The envelope: addresses without blanks between them, no empty lists.
        self.assertIn(b"ENVELOPE (\"Sun, 6 Dec 2026 09:05:01 +0100\" \"the quarterly report\" "
                      b"((\"Alice Example\" NIL \"alice\" \"example.org\"))", head)
        self.assertIn(b"((NIL NIL \"bob\" \"example.test\")(\"Carol, C.\" NIL \"carol\" \"example.test\")) "
                      b"NIL NIL NIL \"<m1@example.org>\")", head)
        self.assertNotIn(b"()", head.split(b"BODYSTRUCTURE")[1])
        self.assertIn(b"(\"application\" \"pdf\" (\"name\" \"r.pdf\")", head)
        self.assertIn(b"(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" %d" % (len(NESTED) - 2), head)
        self.assertIn(b"\"mixed\" (\"boundary\" \"outer\")", head)
        self.assertTrue(data.endswith(b"f1 OK FETCH ok\r\n"))

        sections = ["BODY.PEEK[]", "BODY.PEEK[HEADER]", "BODY.PEEK[TEXT]", "BODY.PEEK[1]", "BODY.PEEK[2]",
                    "BODY.PEEK[3]", "BODY.PEEK[3.HEADER]", "BODY.PEEK[3.TEXT]", "BODY.PEEK[3.1]", "BODY.PEEK[3.2]",
                    "BODY.PEEK[2.MIME]", "BODY.PEEK[3.1.MIME]", "BODY.PEEK[HEADER.FIELDS (Subject RECEIVED)]",
                    "BODY.PEEK[HEADER.FIELDS.NOT (received subject date message-id mime-version content-type)]",
                    "BODY.PEEK[3.HEADER.FIELDS (SUBJECT)]", "BODY.PEEK[4]", "BODY.PEEK[1.HEADER]", "RFC822.HEADER"]
        data = self.fetch(c, "f2", "FETCH 1 (%s)" % " ".join(sections))
        got = dict(literal_items(data))
        header, _, body = MULTIPART.partition(b"\r\n\r\n")
        expect = {
            "BODY[]": MULTIPART,
            "BODY[HEADER]": header + b"\r\n\r\n",
            "BODY[TEXT]": body,
            "BODY[1]": text_part.get_payload().encode(),
            "BODY[2]": pdf_part.get_payload().encode(),
            "BODY[3]": NESTED[:-2],  # the line break before a delimiter is the delimiter's
            "BODY[3.HEADER]": NESTED.partition(b"\r\n\r\n")[0] + b"\r\n\r\n",
            "BODY[3.TEXT]": NESTED.partition(b"\r\n\r\n")[2][:-2],
            "BODY[3.1]": nested.get_payload(0).get_payload().encode(),
            "BODY[3.2]": nested.get_payload(1).get_payload().encode(),
            "BODY[2.MIME]": b"Content-Type: application/pdf; name=\"r.pdf\"\r\n"
                            b"Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
                            b"Content-Transfer-Encoding: base64\r\n\r\n",
            "BODY[3.1.MIME]": b"Content-Type: text/plain; charset=us-ascii\r\n\r\n",
            "BODY[HEADER.FIELDS (Subject RECEIVED)]":
                b"Received: from a by b; Sun, 6 Dec 2026 09:00:00 +0100\r\n"
                b"Received: from c by d; Sun, 6 Dec 2026 08:59:00 +0100\r\n"
                b"Subject: the quarterly\r\n report\r\n\r\n",
            "BODY[HEADER.FIELDS.NOT (received subject date message-id mime-version content-type)]":
                b"From: \"Alice Example\" <alice@example.org>\r\n"
                b"To: bob@example.test, \"Carol, C.\" <carol@example.test>\r\n\r\n",
            "BODY[3.HEADER.FIELDS (SUBJECT)]": b"Subject: inner subject\r\n\r\n",
            "BODY[4]": b"",
            "BODY[1.HEADER]": b"",
            "RFC822.HEADER": header + b"\r\n\r\n",
        }
        for name, value in expect.items():
            self.assertEqual(got.get(name), value, name)
        self.assertEqual(base64.b64decode(got["BODY[2]"]), PDF)
        self.assertEqual(email.message_from_bytes(got["BODY[3]"])["Subject"], nested["Subject"])
        # EXAMINE: nothing was marked.
        self.assertEqual(self.path_of("fay", 1), placed(1, "afdstrxv"))

    def test_partials_at_the_edges(self):
        c = self.login("fay", examine=True)
        size = len(MULTIPART)
        cases = [("BODY.PEEK[]<0.100>", "BODY[]<0>", MULTIPART[:100]),
                 ("BODY.PEEK[]<%d.100>" % (size - 50), "BODY[]<%d>" % (size - 50), MULTIPART[-50:]),
                 ("BODY.PEEK[]<%d.10>" % size, "BODY[]<%d>" % size, b""),
                 ("BODY.PEEK[]<%d.10>" % (size + 1000), "BODY[]<%d>" % (size + 1000), b""),
                 ("BODY.PEEK[1]<3.4>", "BODY[1]<3>", b"C3=B"),
                 ("BODY.PEEK[TEXT]<0.8>", "BODY[TEXT]<0>", b"preamble")]
        for item, name, value in cases:
            data = self.fetch(c, "p1", "FETCH 1 (%s)" % item)
            self.assertIn(b"(%s {%d}\r\n" % (name.encode(), len(value)), data, item)
            self.assertEqual(dict(literal_items(data)).get(name), value, item)
        # No dot: no partial range at all, the item is not IMAP.
        self.assertEqual(self.fetch(c, "p2", "FETCH 1 (BODY.PEEK[]<100>)"),
                         b"p2 BAD FETCH error: can't fetch the data\r\n")

    def test_macros_dates_and_argument_errors(self):
        c = self.login("fay", examine=True)
        for macro, items in (("all", [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE"]),
                             ("Fast", [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE"]),
                             ("FULL", [b"FLAGS", b"INTERNALDATE", b"RFC822.SIZE", b"ENVELOPE", b"BODY"])):
            line = self.fetch(c, "m1", "FETCH 2 %s" % macro).split(b"\r\n")[0]
            found = re.findall(rb"(?:\(| )(FLAGS|INTERNALDATE|RFC822\.SIZE|ENVELOPE|BODY) [(\"0-9]", line)
            self.assertEqual(found, items, line)
        self.assertEqual(c.cmd("m2", "FETCH 1"), [b"m2 BAD FETCH error: can't fetch the data\r\n"])
        self.assertEqual(c.cmd("m3", "FETCH"), [b"m3 BAD FETCH error: can't fetch the data\r\n"])
        self.assertEqual(c.cmd("m4", "FETCH 50:60 FLAGS"), [b"m4 OK FETCH ok\r\n"])
        # INTERNALDATE is an IMAP date-time (a two-digit day) whatever the
        # account's IMAPCOMPMODE or the item list asked before, and imaplib
        # reads it.
        date_re = rb"INTERNALDATE \"(\d{2})-([A-Z][a-z]{2})-(\d{4}) \d\d:\d\d:\d\d [+-]\d{4}\""
        g = self.login("gus", examine=True)
        self.assertRegex(g.cmd("d1", "FETCH 1 INTERNALDATE")[0], date_re)
        self.assertRegex(c.cmd("d2", "FETCH 2 INTERNALDATE")[0], date_re)
        c.cmd("d3", "FETCH 2 (UID INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER.FIELDS (date subject from "
                    "content-type to cc message-id)])")
        line = c.cmd("d4", "FETCH 2 INTERNALDATE")[0]
        self.assertRegex(line, date_re)
        self.assertIsNotNone(imaplib.Internaldate2tuple(line))

    def test_body_marks_seen_in_one_line_and_peek_does_not(self):
        c = self.login("hal")
        data = self.fetch(c, "b1", "FETCH 1:2 BODY.PEEK[HEADER.FIELDS (SUBJECT)]")
        self.assertNotIn(b"FLAGS", data)
        self.assertEqual(self.path_of("hal", 1), placed(1, "afdstrxv"))
        data = self.fetch(c, "b2", "FETCH 1:3 BODY[]")
        for n in (1, 2, 3):
            self.assertIn(b"* %d FETCH (BODY[] {%d}\r\n" % (n, len(SEARCH_MSGS[0][3])), data)
        self.assertEqual(data.count(b" FLAGS (\\Seen))\r\n"), 3, data)
        self.assertEqual([self.path_of("hal", u) for u in (1, 2, 3, 4)],
                         [placed(1, "afdStrxv"), placed(2, "afdStrxv"), placed(3, "afdStrxv"), placed(4, "afdstrxv")])
        # Already seen: no flag line, and FLAGS asked for shows \Seen.
        data = self.fetch(c, "b3", "FETCH 1 (BODY[TEXT] FLAGS)")
        self.assertEqual(data.count(b"FLAGS"), 1)
        self.assertIn(b"FLAGS (\\Seen))\r\n", data)
        # Another session sees the change as a flag update.
        d = self.login("hal")
        self.assertEqual(d.cmd("b4", "FETCH 3 FLAGS")[0], b"* 3 FETCH (FLAGS (\\Seen))\r\n")
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=20)
        self.addCleanup(m.sock.close)
        m.login("hal@%s" % DOMAIN, PASSWORD)
        m.select("INBOX")
        typ, got = m.uid("FETCH", "4", "(BODY.PEEK[] FLAGS)")
        self.assertEqual(typ, "OK")
        self.assertEqual(got[0][1], SEARCH_MSGS[0][3])
        self.assertIn(b"UID 4", got[1])
        m.logout()

    def test_answers_in_order_and_each_sees_the_changes_before_it(self):
        # Small FETCH and flag SEARCH commands are answered at once from
        # memory, others after reading files or renaming them: pipelined or
        # one by one, the answers keep their order and see what came before.
        c = self.login("pia")
        c.send("p1 FETCH 2 BODY[]\r\np2 SEARCH SEEN\r\np3 UID FETCH 1:* FLAGS\r\n"
               "p4 STORE 3 +FLAGS.SILENT (\\Flagged)\r\np5 UID SEARCH FLAGGED")
        lines = c.until("p5")
        tagged = [l.split(b" ")[0] for l in lines if l.startswith(b"p")]
        self.assertEqual(tagged, [b"p1", b"p2", b"p3", b"p4", b"p5"], lines)
        self.assertIn(b" FLAGS (\\Seen))\r\n", b"".join(lines))
        self.assertIn(b"* SEARCH 2\r\n", lines)
        self.assertIn(b"* 2 FETCH (FLAGS (\\Seen) UID 2)\r\n", lines)
        self.assertIn(b"* 1 FETCH (FLAGS () UID 1)\r\n", lines)
        self.assertIn(b"* SEARCH 3\r\n", lines)
        # One by one: the body again (now seen), then a change by another
        # session shows in the next answer.
        data = self.fetch(c, "q1", "FETCH 2 BODY.PEEK[]")
        self.assertIn(b"* 2 FETCH (BODY[] {%d}\r\n%s)\r\n" % (len(SEARCH_MSGS[0][3]), SEARCH_MSGS[0][3]), data)
        self.assertEqual(c.cmd("q2", "SEARCH SEEN")[0], b"* SEARCH 2\r\n")
        d = self.login("pia")
        self.assertTrue(d.cmd("o1", "STORE 1 +FLAGS (\\Seen)")[-1].startswith(b"o1 OK"))
        got = c.cmd("q3", "SEARCH SEEN")
        self.assertIn(b"* SEARCH 1 2\r\n", got)
        self.assertTrue(got[-1].startswith(b"q3 OK"), got)
        got = c.cmd("q4", "FETCH 1 FLAGS")
        self.assertIn(b"* 1 FETCH (FLAGS (\\Seen))\r\n", got)

    def test_answers_from_memory_split_a_message_as_read_from_its_file(self):
        # A FETCH that sets \Seen is answered by a worker reading the file;
        # a PEEK of the same bytes is answered from what the host step read.
        c = self.login("una")
        items = "BODY[HEADER] BODY[TEXT] RFC822.HEADER RFC822.SIZE BODY[]"
        for worker_seq in (1, 3, 5):
            by_worker = dict(literal_items(self.fetch(c, "w%d" % worker_seq, "FETCH %d (%s)" % (worker_seq, items))))
            peek = items.replace("BODY[", "BODY.PEEK[")
            from_memory = dict(literal_items(self.fetch(c, "m%d" % worker_seq,
                                                        "FETCH %d (%s)" % (worker_seq + 1, peek))))
            self.assertEqual(from_memory, by_worker, worker_seq)
            self.assertEqual(by_worker["BODY[]"], ODD_SHAPES[worker_seq // 2])
        self.assertEqual(self.path_of("una", 2), placed(2, "afdstrxv"))

    def test_large_message_is_sent_whole_among_other_items(self):
        c = self.login("max")
        small = SEARCH_MSGS[0][3]
        data = self.fetch(c, "L1", "FETCH 1:2 (UID BODY.PEEK[] RFC822.SIZE RFC822 FLAGS)")
        line = lambda n, uid, msg: (b"* %d FETCH (UID %d BODY[] {%d}\r\n%s RFC822.SIZE %d RFC822 {%d}\r\n%s "
                                    b"FLAGS (\\Seen))\r\n" % (n, uid, len(msg), msg, len(msg), len(msg), msg))
        self.assertEqual(data, line(1, 1, LARGE) + line(2, 2, small) + b"L1 OK FETCH ok\r\n")
        # The whole message first in the line, and through imaplib by UID.
        data = self.fetch(c, "L2", "FETCH 1 (BODY[] UID)")
        self.assertEqual(data, b"* 1 FETCH (BODY[] {%d}\r\n%s UID 1)\r\nL2 OK FETCH ok\r\n" % (len(LARGE), LARGE))
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=20)
        self.addCleanup(m.sock.close)
        m.login("max@%s" % DOMAIN, PASSWORD)
        m.select("INBOX", readonly=True)
        typ, got = m.uid("FETCH", "1", "(BODY.PEEK[])")
        self.assertEqual((typ, got[0][1]), ("OK", LARGE))
        m.logout()

    # ---- STORE ------------------------------------------------------------------

    def test_store_forms(self):
        c = self.login("kai")
        cases = [
            ("STORE 1 +FLAGS (\\Seen)", [b"* 1 FETCH (FLAGS (\\Seen))\r\n"], 1, "afdStrxv"),
            ("STORE 1 +FLAGS (\\Flagged \\Deleted)", [b"* 1 FETCH (FLAGS (\\Flagged \\Deleted \\Seen))\r\n"],
             1, "aFDStrxv"),
            ("STORE 1 -FLAGS (\\Deleted \\Seen)", [b"* 1 FETCH (FLAGS (\\Flagged))\r\n"], 1, "aFdstrxv"),
            ("store 1 flags (\\Answered \\draft)", [b"* 1 FETCH (FLAGS (\\Answered \\Draft))\r\n"], 1, "AfdsTrxv"),
            ("STORE 1 FLAGS ()", [b"* 1 FETCH (FLAGS ())\r\n"], 1, "afdstrxv"),
            ("STORE 2 +FLAGS.SILENT (\\Seen)", [], 2, "afdStrxv"),
            ("STORE 2 +FLAGS (\\Recent)", [b"* 2 FETCH (FLAGS (\\Seen))\r\n"], 2, "afdStrxv"),
            ("STORE 2 +FLAGS.SILENT (\\Recent)", [], 2, "afdStrxv"),  # \Recent is never stored
            ("UID STORE 3 +FLAGS (\\Flagged)", [b"* 3 FETCH (FLAGS (\\Flagged) UID 3)\r\n"], 3, "aFdstrxv"),
            ("UID STORE 3 -FLAGS.SILENT \\Flagged", [], 3, "afdstrxv"),
            ("STORE 4:5 +FLAGS (\\Answered $Junk)", [b"* 4 FETCH (FLAGS (\\Answered))\r\n",
                                                     b"* 5 FETCH (FLAGS (\\Answered))\r\n"], 5, "Afdstrxv"),
        ]
        for i, (command, lines, uid, flags) in enumerate(cases):
            tag = "t%d" % i
            self.assertEqual(c.cmd(tag, command), lines + [b"%s OK STORE ok\r\n" % tag.encode()], command)
            self.assertEqual(self.path_of("kai", uid), placed(uid, flags), command)
        # The silent form belongs to its command: the next one reports again.
        self.assertEqual(c.cmd("u1", "STORE 2 -FLAGS (\\Seen)"), [b"* 2 FETCH (FLAGS ())\r\n", b"u1 OK STORE ok\r\n"])
        for bad in ("STORE", "STORE 1", "STORE 1 FOO (\\Seen)"):
            self.assertEqual(c.cmd("u2", bad), [b"u2 BAD STORE error: can't store the data\r\n"], bad)
        e = self.login("kai", examine=True)
        self.assertEqual(e.cmd("u3", "STORE 1 +FLAGS (\\Seen)"), [b"u3 NO STORE error: read-only\r\n"])

    def test_store_auto_expunge_tells_the_expunge(self):
        # STORE removes at once but keeps the numbers the client holds: the
        # EXPUNGE lines come with the next NOOP. UID STORE tells at once.
        c = self.login("ivy")
        self.assertEqual(c.cmd("x1", "STORE 2:3 +FLAGS (\\Deleted)"), [b"x1 OK STORE ok\r\n"])
        self.assertEqual(self.files("ivy"), [placed(1, "afdstrxv"), placed(4, "afdstrxv"), placed(5, "afdstrxv")])
        self.assertEqual(c.cmd("x2", "SEARCH UID 4"), [b"* SEARCH 4\r\n", b"x2 OK SEARCH completed successfully\r\n"])
        self.assertEqual(c.cmd("x3", "NOOP"), [b"* 2 EXPUNGE\r\n", b"* 2 EXPUNGE\r\n",
                                               b"x3 OK NOOP completed successfully\r\n"])
        self.assertEqual(c.cmd("x4", "FETCH 1:* UID"), [b"* 1 FETCH (UID 1)\r\n", b"* 2 FETCH (UID 4)\r\n",
                                                        b"* 3 FETCH (UID 5)\r\n", b"x4 OK FETCH ok\r\n"])
        self.assertEqual(c.cmd("x5", "UID STORE 4 +FLAGS (\\Deleted)"), [b"* 2 EXPUNGE\r\n", b"x5 OK STORE ok\r\n"])
        self.assertEqual(c.cmd("x6", "NOOP"), [b"x6 OK NOOP completed successfully\r\n"])

    # ---- UID --------------------------------------------------------------------

    def test_uid_commands_after_an_expunge(self):
        c = self.login("lea")
        self.assertEqual(c.cmd("e1", "EXPUNGE"), [b"* 3 EXPUNGE\r\n", b"e1 OK EXPUNGE completed successfully\r\n"])
        self.assertEqual(c.cmd("e2", "uid fetch 1:* FLAGS"),
                         [b"* 1 FETCH (FLAGS (\\Answered \\Seen) UID 1)\r\n", b"* 2 FETCH (FLAGS (\\Flagged) UID 2)\r\n",
                          b"* 3 FETCH (FLAGS () UID 4)\r\n", b"* 4 FETCH (FLAGS (\\Draft) UID 5)\r\n",
                          b"e2 OK FETCH ok\r\n"])
        self.assertEqual(c.cmd("e3", "UID FETCH 3 FLAGS"), [b"e3 OK FETCH ok\r\n"])
        self.assertEqual(c.cmd("e4", "UID STORE 4 +FLAGS (\\Deleted)"),
                         [b"* 3 FETCH (FLAGS (\\Deleted) UID 4)\r\n", b"e4 OK STORE ok\r\n"])
        self.assertEqual(c.cmd("e5", "UID SEARCH DELETED"), [b"* SEARCH 4\r\n", b"e5 OK SEARCH completed successfully\r\n"])
        self.assertEqual(c.cmd("e6", "SEARCH DELETED"), [b"* SEARCH 3\r\n", b"e6 OK SEARCH completed successfully\r\n"])
        c.cmd("e7", "STORE 4 +FLAGS.SILENT (\\Deleted)")
        self.assertEqual(c.cmd("e8", "UID EXPUNGE 5"),
                         [b"* 4 EXPUNGE\r\n", b"e8 OK EXPUNGE completed successfully\r\n"])
        self.assertEqual([n.split("-")[1] for n in self.files("lea")], ["1", "2", "4"])
        self.assertEqual(c.cmd("e9", "UID"), [b"e9 BAD UID error: invalid argument\r\n"])
        self.assertEqual(c.cmd("f1", "UID MOVE 1 Trash"), [b"f1 BAD UID error: invalid argument\r\n"])
        self.assertEqual(c.cmd("f2", "UID FETCH"), [b"f2 BAD FETCH error: can't fetch the data\r\n"])

    # ---- SEARCH -----------------------------------------------------------------

    def test_search_keys(self):
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=20)
        self.addCleanup(m.sock.close)
        m.login("jo@%s" % DOMAIN, PASSWORD)
        m.select("INBOX", readonly=True)
        table = [
            ("ALL", [1, 2, 3, 4, 5]),
            ("seen", [1, 3]),
            ("UNSEEN", [2, 4, 5]),
            ("UNSEEN 1:3", [2]),
            ("2:4", [2, 3, 4]),
            ("FLAGGED", [2]),
            ("DELETED", [3]),
            ("NOT DELETED", [1, 2, 4, 5]),
            ("ANSWERED", [1]),
            ("DRAFT", [5]),
            ("OR SEEN FLAGGED", [1, 2, 3]),
            ("NOT OR SEEN FLAGGED", [4, 5]),
            ("(OR DRAFT ANSWERED) SUBJECT alpha", [1]),
            ("FROM ann@example.org", [1, 3]),
            ("SUBJECT REPORT", [1, 3]),
            ("TO bob", [1, 2, 3, 4]),
            ("HEADER X-Tag blue", [2]),
            ("HEADER X-Tag \"\"", [2, 4]),
            ("LARGER 1000", [2]),
            ("SMALLER 200", [1, 3, 5]),
            ("BEFORE 5-Mar-2026", [1, 2]),
            ("ON 5-Mar-2026", [3]),
            ("SINCE 6-Mar-2026", [4, 5]),
            ("SENTBEFORE 1-Feb-2026", [1]),
            ("SENTON 20-Feb-2026", [2]),
            ("SENTSINCE 1-Apr-2026", [5]),
            ("UID 2:4", [2, 3, 4]),
            ("UID 4:*", [4, 5]),
            ("NOT UID 1,5", [2, 3, 4]),
            ("BODY needle", [4]),
            ("TEXT needle", [4]),
            ("BODY w\u00f6rd", [5]),
            ("TEXT beta", [2]),
            ("BODY beta", []),
            ("KEYWORD $Junk", []),
            ("UNSEEN SMALLER 200 NOT DRAFT", []),
        ]
        for criteria, expected in table:
            m.literal = None
            if any(ord(ch) > 127 for ch in criteria):
                key, word = criteria.split(" ")
                m.literal = word.encode()
                typ, data = m.search("UTF-8", key)
            else:
                typ, data = m.search(None, criteria)
            self.assertEqual(typ, "OK", criteria)
            self.assertEqual(sorted(int(x) for x in data[0].split()), expected, criteria)
        typ, data = m.uid("SEARCH", None, "UNSEEN")
        self.assertEqual(sorted(int(x) for x in data[0].split()), [2, 4, 5])
        m.logout()
        r = self.raw()
        r.login("jo@%s" % DOMAIN)
        self.assertEqual(r.cmd("s1", "SEARCH ALL"), [b"s1 NO SEARCH error: select a mailbox first\r\n"])
        c = self.login("jo", examine=True)
        self.assertEqual(c.cmd("s2", "SEARCH FLAGGED DELETED"), [b"* SEARCH\r\n", b"s2 OK SEARCH completed successfully\r\n"])
        self.assertEqual(c.cmd("s3", "SEARCH"), [b"s3 BAD SEARCH error: can't fetch the data\r\n"])


if __name__ == "__main__":
    unittest.main()
