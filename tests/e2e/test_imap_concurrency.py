#!/usr/bin/python3
"""IMAP sessions racing on one folder, against the real binary over loopback
with raw sockets: one session toggles \\Flagged (a flag change renames the
message file) while another fetches whole messages, headers, envelopes and
body structures, searches bodies, marks messages \\Seen and copies them; not
one answer may be empty, short or missing, and no flag change may be lost.
Then messages expunged by another session: FETCH, STORE and COPY answer the
messages that still exist and end with NO [EXPUNGEISSUED]; COPY copies all or
nothing.

`race()` is also the reproducer of bench/imap/flag_race.py. Every race runs
for a bounded time; every process started here is stopped here.
"""
import os
import re
import threading
import time
import unittest

from qor_e2e import ServiceFixture
from test_imap_session import DOMAIN, ImapBase, Raw, placed

RACE_SECONDS = 5.0

SMALL = (b"From: \"Race Sender\" <race@example.org>\r\n"
         b"To: rita@example.test\r\n"
         b"Subject: racing flags\r\n"
         b"Date: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
         b"Message-ID: <race-1@example.org>\r\n"
         b"MIME-Version: 1.0\r\n"
         b"Content-Type: multipart/mixed; boundary=\"b1\"\r\n"
         b"\r\n"
         b"--b1\r\n"
         b"Content-Type: text/plain; charset=us-ascii\r\n"
         b"\r\n"
         b"the needle is in this part\r\n"
         b"--b1\r\n"
         b"Content-Type: text/html; charset=us-ascii\r\n"
         b"\r\n"
         b"<p>second part</p>\r\n"
         b"--b1--\r\n")
BIG = (b"From: race@example.org\r\nTo: rita@example.test\r\nSubject: big one\r\n\r\n" +
       b"".join(b"line %06d of the needle message, long enough to matter\r\n" % i for i in range(6000)))


class Session(Raw):
    """A raw session that reads untagged lines with their literals."""

    def response(self, tag):
        """(untagged data as one byte string per response line, tagged line)."""
        items = []
        while True:
            line = self.line()
            if line.startswith(tag.encode() + b" "):
                return items, line
            while True:
                m = re.search(rb"\{(\d+)\}\r\n$", line)
                if not m:
                    break
                n = int(m.group(1))
                while len(self.buf) < n:
                    self.fill()
                line += self.buf[:n]
                self.buf = self.buf[n:]
                line += self.line()
            items.append(line)

    def run(self, tag, text):
        self.send("%s %s" % (tag, text))
        return self.response(tag)


FLAGS_ONLY = re.compile(rb"\* \d+ FETCH \(FLAGS \([^)]*\)\)\r\n$")


def number(line):
    """The message number of an untagged FETCH line."""
    return int(re.match(rb"\* (\d+) FETCH ", line).group(1))


def without_flags(line):
    """A FETCH line without the FLAGS item a changed flag adds at its end."""
    return re.sub(rb" FLAGS \([^)]*\)(\)\r\n)$", rb"\1", line)


def session(port, user):
    s = Session(port)
    s.login(user)
    _, done = s.run("s0", "SELECT INBOX")
    assert done.startswith(b"s0 OK"), done
    return s


def race(port, user, seconds, copy_folder=None):
    """Two sessions toggle \\Flagged and \\Answered on the messages of
    FOLDER while a third fetches, searches and (with `copy_folder`) copies
    them for `seconds`; messages 5 to 8 are fetched with BODY[], so they
    become \\Seen. Returns (answers checked, wrong answers, the first few of
    them, OK copies); the togglers end with both flags set."""
    fetches = ["FETCH 1:* (BODY.PEEK[])",
               "FETCH 1:* (BODY.PEEK[] ENVELOPE BODYSTRUCTURE)",
               "FETCH 1:* (RFC822.HEADER BODY.PEEK[TEXT] BODY.PEEK[1] BODY.PEEK[HEADER.FIELDS (SUBJECT)])",
               "FETCH 5:8 (BODY[] ENVELOPE)"]
    # What the calm folder answers (the peek form of BODY[]) is what every
    # racing answer must be, but for the flags another session changed.
    calm = session(port, user)
    checks = []
    for i, command in enumerate(fetches):
        data, done = calm.run("c%d" % i, command.replace("BODY[]", "BODY.PEEK[]"))
        assert done.startswith(b"c%d OK" % i) and data, (data, done)
        checks.append((command, {number(d): d for d in data}))
    calm.close()
    checks.append(("SEARCH BODY needle", None))
    if copy_folder:
        checks.append(("COPY 1 %s" % copy_folder, None))

    stop = threading.Event()
    errors = []

    def toggle(flag):
        a = session(port, user)
        try:
            n = 0
            while not stop.is_set():
                sign = "+" if n % 2 == 0 else "-"
                _, done = a.run("t%d" % n, "STORE 1:* %sFLAGS.SILENT (%s)" % (sign, flag))
                if b" OK " not in done:
                    errors.append(("STORE", done))
                n += 1
            a.run("t", "STORE 1:* +FLAGS.SILENT (%s)" % flag)
        finally:
            a.close()

    b = session(port, user)
    threads = [threading.Thread(target=toggle, args=(f,)) for f in ("\\Flagged", "\\Answered")]
    for t in threads:
        t.start()
    checked, wrong, copies = 0, [], 0
    deadline = time.monotonic() + seconds
    try:
        n = 0
        while time.monotonic() < deadline:
            command, expected = checks[n % len(checks)]
            tag = "f%d" % n
            n += 1
            data, done = b.run(tag, command)
            answer = b"".join(data)
            if command.startswith("SEARCH"):
                checked += 1
                ok = done.startswith(tag.encode() + b" OK") and b"* SEARCH 1 2 3 4 5 6 7 8\r\n" in data
            elif command.startswith("COPY"):
                checked += 1
                ok = done.startswith(tag.encode() + b" OK [COPYUID ")
                copies += ok
            else:
                ok = done.startswith(tag.encode() + b" OK")
                for seq, calm_line in expected.items():
                    checked += 1
                    lines = [without_flags(d) for d in data if number(d) == seq and not FLAGS_ONLY.match(d)]
                    if not (ok and lines == [calm_line]):
                        wrong.append((command, seq, answer[:200], done))
            if not ok and not command.startswith("FETCH"):
                wrong.append((command, answer[:200], done))
    finally:
        stop.set()
        for t in threads:
            t.join(60)
        b.close()
    return checked, len(wrong), wrong[:3] + errors[:3], copies


# Message 2 is large enough to be sent straight from its file in pieces.
FOLDER = [(placed(u, "afdstrxv"), BIG if u == 2 else SMALL.replace(b"race-1", b"race-%d" % u)) for u in range(1, 9)]


class FlagRaceTest(ImapBase):
    accounts = {"rita": ({}, {"INBOX": FOLDER, "Archive": []})}

    def test_flag_changes_never_empty_an_answer_nor_lose_a_flag(self):
        user = "rita@%s" % DOMAIN
        checked, wrong, samples, copies = race(self.svc.ports["IMAP"], user, RACE_SECONDS, "Archive")
        self.assertGreater(checked, 0)
        self.assertEqual(wrong, 0, samples)
        # Every COPY that said OK left exactly one message in the target.
        self.assertEqual(len(self.files("rita", "Archive")), copies)
        # The last toggle (\Flagged set) and the \Seen of BODY[] both hold.
        s = session(self.svc.ports["IMAP"], user)
        self.addCleanup(s.close)
        data, done = s.run("f", "UID FETCH 1:* FLAGS")
        self.assertTrue(done.startswith(b"f OK"), done)
        self.assertEqual([re.search(rb"FLAGS \(([^)]*)\)", d).group(1) for d in data],
                         [b"\\Answered \\Flagged"] * 4 + [b"\\Answered \\Flagged \\Seen"] * 4)


FOUR = [(placed(u, "afdstrxv"), SMALL) for u in (1, 2, 3, 4)]


class ExpungedByOtherSessionTest(ImapBase):
    accounts = {"egon": ({}, {"INBOX": FOUR, "Archive": []})}

    def test_fetch_store_copy_of_a_set_holding_an_expunged_message(self):
        user = "egon@%s" % DOMAIN
        b = session(self.svc.ports["IMAP"], user)
        self.addCleanup(b.close)
        a = session(self.svc.ports["IMAP"], user)
        self.addCleanup(a.close)
        _, done = a.run("a1", "STORE 2 +FLAGS.SILENT (\\Deleted)")
        self.assertTrue(done.startswith(b"a1 OK"), done)
        _, done = a.run("a2", "EXPUNGE")
        self.assertTrue(done.startswith(b"a2 OK"), done)

        # B still numbers four messages: 2 is gone, the others answer in full.
        data, done = b.run("b1", "FETCH 1:3 (UID BODY.PEEK[])")
        self.assertEqual(data, [b"* %d FETCH (UID %d BODY[] {%d}\r\n%s)\r\n" % (n, n, len(SMALL), SMALL)
                                for n in (1, 3)])
        self.assertTrue(done.startswith(b"b1 NO [EXPUNGEISSUED] "), done)
        # Items the index holds are still answered for it, as B knows it.
        data, done = b.run("b2", "FETCH 2 (UID FLAGS)")
        self.assertEqual((data, done[:5]), ([b"* 2 FETCH (UID 2 FLAGS ())\r\n"], b"b2 OK"))

        data, done = b.run("b3", "STORE 1:3 +FLAGS (\\Answered)")
        self.assertEqual(data, [b"* 1 FETCH (FLAGS (\\Answered))\r\n", b"* 3 FETCH (FLAGS (\\Answered))\r\n"])
        self.assertTrue(done.startswith(b"b3 NO [EXPUNGEISSUED] "), done)
        self.assertEqual([n.split("-")[2][:1] for n in self.files("egon")], ["A", "A", "a"])

        # COPY is all or nothing.
        data, done = b.run("b4", "COPY 1:3 Archive")
        self.assertTrue(done.startswith(b"b4 NO [EXPUNGEISSUED] "), done)
        self.assertEqual(self.files("egon", "Archive"), [])
        _, done = b.run("b5", "COPY 1,3 Archive")
        self.assertTrue(done.startswith(b"b5 OK [COPYUID "), done)
        self.assertEqual(len(self.files("egon", "Archive")), 2)

        # Told at the next command that may say so.
        data, done = b.run("b6", "NOOP")
        self.assertEqual(data, [b"* 2 EXPUNGE\r\n"])
        data, done = b.run("b7", "FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(len(data), 3)
        self.assertTrue(done.startswith(b"b7 OK"), done)


if __name__ == "__main__":
    unittest.main()
