#!/usr/bin/python3
"""IMAP answers strict clients rely on, against the real binary over
loopback with imaplib and raw sockets: body sections through a message whose
own body is a message/rfc822 (nested twice), HEADER.FIELDS from the stored
lines, ENVELOPE address lists (groups, source routes, quoted commas, empty
Sender and Reply-To) and SEARCH over the same addresses, HEADER over every
occurrence of a field, LSUB with unsubscribed parents and after CREATE,
SUBSCRIBE and UNSUBSCRIBE (read by the strict grammar reader), UIDs after
RENAME, and BAD for what is not IMAP while every valid form is answered.

Messages are placed as files before the service starts. Every service runs on
a temporary data root with free ports; every process started here is stopped
here; every wait is bounded.
"""
import imaplib
import re
import unittest

from imap_grammar import check_server_bytes
from test_imap_session import DOMAIN, ImapBase, PASSWORD, placed

DEEPEST = b"From: deep@example.net\r\nSubject: deepest\r\n\r\ndeep body\r\n"
MIDDLE_HEADER = (b"From: mid@example.net\r\nSubject: middle\r\nMIME-Version: 1.0\r\n"
                 b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n")
MIDDLE_BODY = (b"--b1\r\nContent-Type: text/plain\r\n\r\nmid text\r\n"
               b"--b1\r\nContent-Type: message/rfc822\r\n\r\n" + DEEPEST + b"--b1--\r\n")
MIDDLE = MIDDLE_HEADER + MIDDLE_BODY
TOP_HEADER = (b"From: top@example.org\r\nSubject: wrapper\r\nX-Rep: one\r\nX-Rep: two\r\n  folded\r\n"
              b"MIME-Version: 1.0\r\nContent-Type: message/rfc822\r\n\r\n")
WRAPPER = TOP_HEADER + MIDDLE
ADDRESSES = (b"From: <user-from (comment)@ (comment) domain.org>\r\nSender:\r\nReply-To: (nobody)\r\n"
             b"To: \"Doe, Jane\" <jane@example.org>, Route <@relay.example:user@domain.test>\r\n"
             b"Cc: group:;, group2: (foo) ;\r\nBcc: list: a@b.c, d@e.f;\r\nSubject: addr\r\n\r\nbody\r\n")
NO_TO = b"From: x@example.org\r\nTo:\r\nSubject: empty to\r\n\r\nkeyword text\r\n"


class StrictAnswersTest(ImapBase):
    extra = {"IMAP_UTF8_ENABLED": "YES"}
    accounts = {
        "pia": ({"UIDNEXT": "100"}, {"INBOX": [(placed(1, "afdstrxv"), WRAPPER), (placed(2, "afdstrxv"), ADDRESSES),
                                               (placed(3, "afdstrxv"), NO_TO)]}),
        "lou": ({"UIDNEXT": "100"}, {"INBOX": [], "a": [], "a/b": [], "a/b/c": []}),
        "sue": ({"UIDNEXT": "100"}, {"INBOX": []}),
        "ren": ({"UIDNEXT": "400"}, {"INBOX": [], "rnA": [(placed(300, "afdstrxv"), NO_TO),
                                                          (placed(301, "afdstrxv"), NO_TO)],
                                     "rnB": [(placed(10, "afdstrxv"), NO_TO)],
                                     "rnB/sub": [(placed(11, "afdstrxv"), NO_TO)]}),
    }

    def session(self, user, folder="INBOX"):
        c = self.raw()
        c.login("%s@%s" % (user, DOMAIN))
        if folder:
            self.assertTrue(c.cmd("s0", "SELECT %s" % folder)[-1].startswith(b"s0 OK"))
        return c

    @staticmethod
    def literals(lines):
        """{item name: literal bytes} of the FETCH lines of a raw exchange."""
        data = b"".join(lines)
        out = {}
        for m in re.finditer(rb"(BODY\[[^\]]*\]) \{(\d+)\}\r\n", data):
            out[m.group(1).decode()] = data[m.end():m.end() + int(m.group(2))]
        return out

    # ---- sections ---------------------------------------------------------------

    def test_sections_through_a_top_level_message_part(self):
        c = self.session("pia")
        cases = [
            ("1", MIDDLE),
            ("1.MIME", TOP_HEADER),
            ("1.HEADER", MIDDLE_HEADER),
            ("1.TEXT", MIDDLE_BODY),
            ("1.1", b"mid text"),
            ("1.1.MIME", b"Content-Type: text/plain\r\n\r\n"),
            ("1.2", DEEPEST[:-2]),  # the CR LF before a boundary belongs to the boundary
            ("1.2.HEADER", b"From: deep@example.net\r\nSubject: deepest\r\n\r\n"),
            ("1.2.TEXT", b"deep body"),
            ("1.2.1", b"deep body"),
            ("1.2.HEADER.FIELDS (SUBJECT)", b"Subject: deepest\r\n\r\n"),
            # Stored lines: every occurrence, folded lines kept; no match is
            # the empty line that ends a header block.
            ("HEADER.FIELDS (X-REP)", b"X-Rep: one\r\nX-Rep: two\r\n  folded\r\n\r\n"),
            ("HEADER.FIELDS (X-None)", b"\r\n"),
            ("1.HEADER.FIELDS (X-None)", b"\r\n"),
        ]
        items = " ".join("BODY.PEEK[%s]" % s for s, _ in cases)
        got = self.literals(c.cmd("f1", "FETCH 1 (%s)" % items))
        for section, expected in cases:
            with self.subTest(section=section):
                key = "BODY[%s]" % section
                self.assertIn(key, got)
                self.assertEqual(got[key], expected)

    # ---- ENVELOPE and the searches over it ----------------------------------------

    def test_envelope_address_lists(self):
        m = self.imap()
        m.login("pia@%s" % DOMAIN, PASSWORD)
        m.select("INBOX")
        typ, data = m.fetch("2:3", "ENVELOPE")
        self.assertEqual(typ, "OK")
        from_list = b'((NIL NIL "user-from" "domain.org"))'
        self.assertEqual(
            data[0],
            b'2 (ENVELOPE (NIL "addr" ' + from_list + b" " + from_list + b" " + from_list +
            b' (("Doe, Jane" NIL "jane" "example.org")("Route" "@relay.example" "user" "domain.test"))'
            b' ((NIL NIL "group" NIL)(NIL NIL NIL NIL)(NIL NIL "group2" NIL)(NIL NIL NIL NIL))'
            b' ((NIL NIL "list" NIL)(NIL NIL "a" "b.c")(NIL NIL "d" "e.f")(NIL NIL NIL NIL)) NIL NIL))')
        # An empty To is NIL, never "()".
        self.assertIn(b'"empty to" ((NIL NIL "x" "example.org")) ((NIL NIL "x" "example.org")) '
                      b'((NIL NIL "x" "example.org")) NIL NIL NIL NIL NIL))', data[1])

    def test_search_addresses_headers_and_long_criteria(self):
        m = self.imap()
        m.login("pia@%s" % DOMAIN, PASSWORD)
        m.select("INBOX")
        many = " ".join(["UNDELETED"] * 40)
        for criteria, expected in [
                ("FROM user-from@domain.org", b"2"),
                ("FROM comment", b""),
                ('TO "doe, jane"', b"2"),
                ("TO @relay.example", b"2"),
                ("TO user@domain.test", b"2"),
                ("CC group2", b"2"),
                ("BCC d@e.f", b"2"),
                ("HEADER X-Rep one", b"1"),
                ("HEADER X-Rep folded", b"1"),
                ('HEADER X-REP ""', b"1"),
                ('HEADER Reply-To nobody', b"2"),
                ("BODY keyword", b"3"),
                ("KEYWORD $Junk", b""),
                ("UNKEYWORD $Junk 2:3", b"2 3"),
                ("1:2 UNDELETED 2", b"2"),
                (many + " 3", b"3"),
                ("or from top@example.org (to jane 2)", b"1 2")]:
            with self.subTest(criteria=criteria):
                typ, data = m.search(None, criteria)
                self.assertEqual((typ, data), ("OK", [expected]))

    # ---- strictness -----------------------------------------------------------------

    def test_bad_for_what_is_not_imap_and_answers_for_the_rest(self):
        c = self.session("pia")
        for tag, command in [
                ("b1", "XYZZY"),
                ("b2", "SEARCH XYZZY"),
                ("b3", "SEARCH (SEEN"),
                ("b4", "SEARCH BEFORE yesterday"),
                ("b5", "SEARCH LARGER many"),
                ("b6", "FETCH 1 (BINARY.PEEK[])"),
                ("b7", "FETCH 1 (FLAGS"),
                ("b8", "FETCH 1 (FLAGS))"),
                ("b9", "FETCH 1 BODY[1.X]")]:
            with self.subTest(command=command):
                reply = c.cmd(tag, command)
                self.assertEqual(len(reply), 1, reply)
                self.assertTrue(reply[0].startswith(b"%s BAD " % tag.encode()), reply)
        # Lower-case macros are FETCH macros.
        for tag, macro in [("d1", "fast"), ("d2", "all"), ("d3", "full")]:
            reply = c.cmd(tag, "fetch 1 %s" % macro)
            self.assertRegex(reply[0], rb"^\* 1 FETCH \(FLAGS \(\) INTERNALDATE .* RFC822.SIZE \d+")
            self.assertTrue(reply[-1].startswith(b"%s OK" % tag.encode()), reply)
        # SELECT with a literal too large to come is answered at once, and
        # EXAMINE of an empty name, given as a zero-byte literal, once the
        # rest of its line came, as the empty quoted name is (a failed SELECT
        # leaves no folder selected).
        reply = c.cmd("c1", "SELECT {4097}")
        self.assertEqual(reply, [b"c1 BAD Command line too long\r\n"])
        c.send("c2 EXAMINE {0}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.send("")
        reply = c.until("c2")
        self.assertEqual(len(reply), 1, reply)
        self.assertRegex(reply[0], rb"^c2 NO no such mailbox ")
        self.assertRegex(c.cmd("c3", 'EXAMINE ""')[0], rb"^c3 NO no such mailbox ")

    def test_enable_append_literal_and_utf8_names(self):
        c = self.session("pia", folder=None)
        self.assertIn(b" ENABLE UTF8=ACCEPT", c.cmd("e0", "CAPABILITY")[0])
        self.assertEqual(c.cmd("e1", "ENABLE X-UNKNOWN"),
                         [b"* ENABLED\r\n", b"e1 OK ENABLE completed successfully\r\n"])
        self.assertEqual(c.cmd("e2", "ENABLE X-UNKNOWN utf8=accept"),
                         [b"* ENABLED UTF8=ACCEPT\r\n", b"e2 OK ENABLE completed successfully\r\n"])
        # A name that is not UTF-8 cannot be made in UTF-8 mode.
        c.sock.sendall(b'n1 CREATE "bad\xff\xfename"\r\n')
        self.assertTrue(c.until("n1")[-1].startswith(b"n1 NO "))
        # APPEND with its mailbox as a literal.
        message = b"Subject: by literal\r\n\r\nhello\r\n"
        c.send("a1 APPEND {5}")
        self.assertTrue(c.line().startswith(b"+ "))
        c.send("INBOX (\\Seen) {%d}" % len(message))
        self.assertTrue(c.line().startswith(b"+ "))
        c.sock.sendall(message + b"\r\n")
        self.assertRegex(c.until("a1")[-1], rb"^a1 OK ")
        m = self.imap()
        m.login("pia@%s" % DOMAIN, PASSWORD)
        m.select("INBOX")
        typ, data = m.search(None, 'SUBJECT "by literal" SEEN')
        self.assertEqual(typ, "OK")
        self.assertEqual(len(data[0].split()), 1)

    # ---- LSUB and RENAME -----------------------------------------------------------------

    def test_lsub_lists_subscribed_folders_below_unsubscribed_ones(self):
        c = self.session("lou", folder=None)
        for tag, name in [("u1", "a"), ("u2", "a/b/c")]:
            self.assertEqual(c.cmd(tag, "UNSUBSCRIBE %s" % name), [b"%s OK UNSUBSCRIBE completed\r\n" % tag.encode()])
        noselect_a = b'* LSUB (\\Noselect) "/" "a"\r\n'
        for tag, pattern, present, absent in [
                ("l1", "%", [noselect_a], [b'* LSUB () "/" "a"\r\n']),
                ("l2", "*", [b'* LSUB () "/" "a/b"\r\n'], [noselect_a, b'"a/b/c"']),
                ("l3", "a/%", [b'* LSUB () "/" "a/b"\r\n'], [b'"a"\r\n']),
                ("l4", "a/b/%", [], [b'"a/b/c"'])]:
            reply = c.cmd(tag, 'LSUB "" "%s"' % pattern)
            self.assertEqual(reply[-1], b"%s OK LSUB completed successfully\r\n" % tag.encode())
            with self.subTest(pattern=pattern):
                for line in present:
                    self.assertIn(line, reply)
                for piece in absent:
                    self.assertFalse([l for l in reply if piece in l], reply)

    def test_lsub_lists_what_was_subscribed_not_what_was_created(self):
        # The steps of an outside suite's subscription script: folders made
        # by CREATE are not subscribed; a parent of a subscribed folder is
        # \Noselect for "%"; an unsubscribed folder is gone from LSUB.
        c = self.session("sue", folder=None)
        seen = [c.greeting]

        def run(tag, text):
            reply = c.cmd(tag, text)
            seen.extend(reply)
            return reply

        def lsub(tag, pattern):
            reply = run(tag, 'LSUB "" "%s"' % pattern)
            self.assertEqual(reply[-1], b"%s OK LSUB completed successfully\r\n" % tag.encode())
            return sorted(reply[:-1])

        def line(name, attributes="()"):
            return b'* LSUB %s "/" "%s"\r\n' % (attributes.encode(), name.encode())

        for tag, name in [("u1", "box/test"), ("u2", "box/test2/test")]:  # no such folders yet
            self.assertEqual(run(tag, "UNSUBSCRIBE %s" % name), [b"%s OK UNSUBSCRIBE completed\r\n" % tag.encode()])
        for tag, name in [("c1", "box/"), ("c2", "box/test"), ("c3", "box/test2/"), ("c4", "box/test3/"),
                          ("c5", "box/test2/test"), ("c6", "box/test3/test3")]:
            self.assertEqual(run(tag, "CREATE %s" % name), [b"%s OK create completed\r\n" % tag.encode()])
        self.assertEqual(lsub("l0", "box/*"), [])
        for tag, name in [("s1", "box/test"), ("s2", "box/test2/test"), ("s3", "box/test3/test3")]:
            self.assertEqual(run(tag, "SUBSCRIBE %s" % name), [b"%s OK SUBSCRIBE completed\r\n" % tag.encode()])
        noselect = "(\\Noselect)"
        for tag, pattern, expected in [
                ("l1", "box/%", [line("box/test"), line("box/test2", noselect), line("box/test3", noselect)]),
                ("l2", "*test", [line("box/test"), line("box/test2/test")]),
                ("l3", "box/*", [line("box/test"), line("box/test2/test"), line("box/test3/test3")])]:
            with self.subTest(pattern=pattern):
                self.assertEqual(lsub(tag, pattern), sorted(expected))
        run("x1", "UNSUBSCRIBE box/test")
        self.assertEqual(lsub("l4", "box/%"), sorted([line("box/test2", noselect), line("box/test3", noselect)]))
        run("x2", "UNSUBSCRIBE box/test2/test")
        self.assertEqual(lsub("l5", "box/*"), [line("box/test3/test3")])
        run("x3", "UNSUBSCRIBE box/test3/test3")
        self.assertEqual(lsub("l6", "box/%"), [])
        # LIST still shows every folder.
        listed = run("l7", 'LIST "" "box/*"')
        self.assertEqual(len(listed), 6, listed)
        self.assertEqual(check_server_bytes(b"".join(seen)), [])
        # imaplib sees the same after a new subscription.
        m = self.imap()
        m.login("sue@%s" % DOMAIN, PASSWORD)
        self.assertEqual(m.subscribe("box/test2")[0], "OK")
        self.assertEqual(m.lsub('""', "box/%"), ("OK", [b'() "/" "box/test2"']))

    def test_rename_gives_moved_messages_new_uids(self):
        m = self.imap()
        m.login("ren@%s" % DOMAIN, PASSWORD)
        m.select("rnA")
        validity = m.untagged_responses["UIDVALIDITY"][0]
        uidnext = int(m.untagged_responses["UIDNEXT"][0])
        m.close()
        self.assertEqual(m.rename("rnA", "rnA3")[0], "OK")
        self.assertEqual(m.rename("rnB", "rnA")[0], "OK")
        for folder, count in [("rnA", 1), ("rnA/sub", 1), ("rnA3", 2)]:
            with self.subTest(folder=folder):
                typ, _ = m.select(folder)
                self.assertEqual(typ, "OK")
                self.assertEqual(m.untagged_responses["UIDVALIDITY"][0], validity)
                typ, data = m.uid("SEARCH", None, "ALL")
                uids = [int(u) for u in data[0].split()]
                self.assertEqual(len(uids), count)
                self.assertTrue(all(u >= uidnext for u in uids), (uids, uidnext))
                self.assertLess(max(uids), int(m.untagged_responses["UIDNEXT"][0]))
                m.close()


if __name__ == "__main__":
    unittest.main()
