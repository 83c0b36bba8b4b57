#!/usr/bin/python3
"""Where an IMAP command ends must not depend on where the client's writes
(and so the server's reads) end: a table of commands (APPEND accepted and
refused at each of its checks, LOGIN and SELECT with a literal, a command
with two literals, an oversize literal) in every literal form ("{n}",
"{n+}", two on one line) is replayed over loopback whole, cut at every byte
of its announcements and literals, and one byte per write; each transcript
must equal the whole one, and no command line inside a literal is ever
answered. A second table crosses SEARCH, SELECT, LOGIN, DELETE, STORE,
APPEND and CREATE with every kind of announcement (one, zero-byte, two and
three on a line, too large, on a line past the command limit, crossing the
limit with its literals), sent as a client does (a synchronising literal
only once invited), and a seeded generator mixes them; the oracle: every
tagged reply carries a tag the client began a command with, and no folder
that only a literal named exists. Then the reported cases on their own: a
second literal on an APPEND line, a refused literal that spans reads, a
refused 66 KB APPEND and an oversize SELECT literal in one write, the
literal a long line announces, a command crossing the limit, an oversize
literal's command, zero-byte literals and a lone CR after a literal; and a
blank answer line of a SASL exchange (SMTP AUTH, IMAP AUTHENTICATE, POP3
AUTH) whole and line by line.

Every process started here is stopped here; every wait is bounded.
"""
import concurrent.futures
import os
import random
import re
import shutil
import socket
import time
import unittest

from qor_e2e import ServiceFixture

PASSWORD = "s3cret-Pass"
DOMAIN = "example.test"
USER = "rita@" + DOMAIN
# Command lines inside literals: none of them may ever be answered.
INSIDE = b"x9 NOOP\r\nx8 DELETE Keep\r\n"
MESSAGE = b"Subject: m\r\n\r\n" + INSIDE
BIG = 2 * 20 * 1024 * 1024 + 1  # past twice SMTP_MAXMAILSIZE (20 MB): too big for APPEND
END = b"zz NOOP\r\n"
PAUSE = 0.02  # between writes, so that the server reads them apart


def normal(transcript):
    """Replies with the UIDs an APPEND gave (they differ from run to run)
    written as placeholders."""
    t = re.sub(rb"APPENDUID \d+ \d+", b"APPENDUID v u", transcript)
    return re.sub(rb"UIDNEXT \d+", b"UIDNEXT n", t)


def read_until(s, mark, seconds, got=b""):
    """`got` and what `s` sends after it, until `mark` is in it, the peer
    ends or `seconds` have passed."""
    return read_while(s, got, lambda g: mark in g, seconds)


def open_session(port, login, timeout):
    """A connection past the greeting (and logged in when `login`), or None
    and what the server said instead."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        got = read_until(s, b"\r\n", timeout)
        if login:
            s.sendall(b"l1 LOGIN %s %s\r\n" % (USER.encode(), PASSWORD.encode()))
            got = read_until(s, b"l1 OK", timeout, got)
    except BaseException:
        s.close()
        raise
    if login and b"l1 OK" not in got:
        s.close()
        return None, b"<no login> " + got
    return s, None


def ended(s, got, timeout):
    """END sent; `got` and the rest up to END's reply, normalised."""
    s.sendall(END)
    got = read_until(s, b"zz OK", timeout, got)
    if b"zz OK" not in got:
        return normal(got) + b"<zz NOOP not answered>"
    return normal(got)


def replay(port, login, stream, cuts=(), bytewise=False, timeout=10.0):
    """The server's bytes for `stream` written in pieces (cut at `cuts`, or
    one byte per write), then END, read up to END's reply; what came when
    that reply does not come in `timeout`."""
    s, failed = open_session(port, login, timeout)
    if failed is not None:
        return failed
    try:
        got = b""
        if bytewise:
            pieces = [stream[i:i + 1] for i in range(len(stream))]
        else:
            edges = [0] + list(cuts) + [len(stream)]
            pieces = [stream[a:b] for a, b in zip(edges, edges[1:])]
        for piece in pieces:
            s.sendall(piece)
            time.sleep(PAUSE)
        return ended(s, b"", timeout)
    finally:
        s.close()


def literal_ranges(stream):
    """The byte ranges of every announcement (from its "{" through its line
    end) and of every literal after it, as far as the stream holds it."""
    ranges = []
    for m in re.finditer(rb"\{(\d+)\+?\}\r\n", stream):
        start, end = m.start(), m.end()
        ranges.append((start, end))
        ranges.append((end, min(len(stream), end + int(m.group(1)))))
    return ranges


def cut_points(stream, most=48):
    """Every byte of the announcements and literals; for a long literal its
    first and last bytes and a few between (for one of megabytes, its first
    bytes)."""
    cuts = set()
    for a, b in literal_ranges(stream):
        span = list(range(max(1, a), min(len(stream), b + 1)))
        if len(span) > 1000000:
            span = span[:4]
        elif len(span) > most:
            span = span[:most // 2] + span[-(most // 2):] + span[::max(1, len(span) // 8)]
        cuts.update(span)
    return sorted(c for c in cuts if 0 < c < len(stream))


def lit(data, sync=False):
    return b"{%d%s}\r\n" % (len(data), b"" if sync else b"+") + data


# ---- commands sent as a client sends them -----------------------------------
#
# A command is its tag and its parts: the first part runs through the line
# end of its first announcement; each further part is a literal's bytes and
# the rest of its line. A part after a synchronising announcement is sent only
# once the server invites it ("+"); when the server answers the command
# instead, the rest of it is never sent.

LIMIT = 8192
# Folders that only a literal's bytes name: none may ever exist.
LITERAL_FOLDERS = ("LitA", "LitB", "Zero5", "Injected1")


def inside(n):
    """n bytes of a literal that read as commands."""
    text = b"z1 CREATE LitA\r\nz2 NOOP\r\nz3 CREATE LitB\r\n"
    return (text * (n // len(text) + 1))[:n]


def command(tag, head, literals, tail=b""):
    """`tag head`, then per literal the text before its announcement, its
    bytes and whether it is synchronising, then `tail` and CR LF."""
    parts = []
    cur, gated = tag + b" " + head, False
    for before, payload, sync in literals:
        cur += before + b"{%d%s}\r\n" % (len(payload), b"" if sync else b"+")
        parts.append((cur, gated))
        cur, gated = payload, sync
    parts.append((cur + tail + b"\r\n", gated))
    return (tag, parts)


def ended_by_cr(cmd):
    """The command with a lone CR for its last line end."""
    tag, parts = cmd
    data, gated = parts[-1]
    return (tag, parts[:-1] + [(data[:-1] if data.endswith(b"\r\n") else data, gated)])


def plain(tag, text):
    return (tag, [(tag + b" " + text + b"\r\n", False)])


def flat(commands):
    return b"".join(data for _, parts in commands for data, _ in parts)


def answered(got, tag):
    return re.search(rb"(^|\n)" + re.escape(tag) + rb" (OK|NO|BAD)\b", got) is not None


def read_while(s, got, done, seconds):
    """`got` and what `s` sends after it, until done(got), the peer ends or
    `seconds` have passed."""
    deadline = time.monotonic() + seconds
    before = s.gettimeout()
    try:
        while not done(got) and time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
    finally:
        s.settimeout(before)
    return got


def replay_commands(port, login, commands, cuts=(), bytewise=False, timeout=10.0):
    """The server's bytes for `commands` sent as a client sends them, each
    part in the pieces `cuts` (offsets into the whole stream) make, or one
    byte per write; then END, read up to its reply."""
    s, failed = open_session(port, login, timeout)
    if failed is not None:
        return failed
    try:
        got = b""
        invited = 0
        offset = 0
        pause = 0.004 if bytewise else PAUSE / 2
        for tag, parts in commands:
            for i, (data, gated) in enumerate(parts):
                start, offset = offset, offset + len(data)
                if gated:
                    got = read_while(s, got, lambda g: len(re.findall(rb"(?m)^\+ ", g)) > invited or
                                     answered(g, tag), timeout)
                    if len(re.findall(rb"(?m)^\+ ", got)) <= invited:
                        # Answered instead of invited: the rest is never sent.
                        offset += sum(len(d) for d, _ in parts[i + 1:])
                        break
                    invited += 1
                if bytewise:
                    edges = list(range(start, offset + 1))
                else:
                    edges = [start] + [c for c in cuts if start < c < offset] + [offset]
                for a, b in zip(edges, edges[1:]):
                    s.sendall(data[a - start:b - start])
                    time.sleep(pause)
        return ended(s, got, timeout)
    finally:
        s.close()


def announcement_cuts(commands):
    """Every byte of every announcement (from its "{" through its line end),
    and the first and last byte of every literal."""
    cuts = set()
    offset = 0
    for _, parts in commands:
        for data, _ in parts:
            for m in re.finditer(rb"\{\d+\+?\}\r\n", data):
                cuts.update(range(offset + m.start(), offset + m.end() + 1))
            cuts.add(offset + 1)
            offset += len(data)
    return sorted(c for c in cuts if 0 < c < offset)


# The commands of the table: the text before their literals, what stands
# before each literal, and the bytes of up to three literals.
TABLE_COMMANDS = [
    ("SEARCH", True, b"SEARCH", b" SUBJECT ", [inside(30), inside(20), inside(7)]),
    ("SELECT", True, b"SELECT", b" ", [b"Keep", b"x", b"y"]),
    ("LOGIN", False, b"LOGIN", b" ", [USER.encode(), PASSWORD.encode(), b"z"]),
    ("DELETE", True, b"DELETE", b" ", [b"Gone", inside(12), b"y"]),
    ("STORE", True, b"STORE 1 +FLAGS", b" ", [b"\\Seen", b"x", b"y"]),
    ("APPEND", True, b"APPEND Drop", b" ", [MESSAGE, inside(20), b"y"]),
    ("CREATE", True, b"CREATE", b" ", [b"Keep", inside(9), b"y"]),
]
FORMS = ("one", "zero", "two", "three", "too large", "long line", "crossing", "lone CR")


def table_command(name, form, sync, tag=b"a1"):
    """One command of the table in one form of announcement."""
    _, _, head, before, payloads = next(c for c in TABLE_COMMANDS if c[0] == name)
    if form == "one":
        return command(tag, head, [(before, payloads[0], sync)])
    if form == "zero":
        return command(tag, head, [(before, b"", sync)], b" z5 CREATE Zero5")
    if form == "two":
        return command(tag, head, [(before, p, sync) for p in payloads[:2]])
    if form == "three":
        return command(tag, head, [(before, p, sync) for p in payloads])
    if form == "too large":
        if name == "APPEND":
            # Past the largest message: refused, and so never invited.
            return (tag, [(tag + b" APPEND Drop {%d}\r\n" % BIG, False), (b"never sent\r\n", True)])
        return command(tag, head, [(before, inside(5000), sync)])
    if form == "lone CR":
        return ended_by_cr(command(tag, head, [(before, payloads[0], sync)]))
    if form == "long line":
        long_text = b' "' + b"d" * (LIMIT + 8) + b'"'
        return command(tag, head + long_text, [(before, b"z1 CREATE Injected1\r\nz2 NOOP\r\n", sync)])
    # crossing: three literals of 3,000 bytes, the third past the limit
    return command(tag, head, [(before, inside(3000), sync)] * 3)


def table_stream(name, form, sync):
    login = next(c for c in TABLE_COMMANDS if c[0] == name)[1]
    cmds = [plain(b"s1", b"SELECT Keep")] if login else []
    cmds += [table_command(name, form, sync), plain(b"b1", b"NOOP")]
    return login, cmds


def random_stream(rng):
    """A seeded mix of the table's commands (logged in)."""
    names = [c[0] for c in TABLE_COMMANDS if c[1]]
    cmds = [plain(b"s1", b"SELECT Keep")]
    for i in range(rng.randint(2, 5)):
        tag = b"r%d" % i
        if rng.random() < 0.25:
            cmds.append(plain(tag, rng.choice([b"NOOP", b"CHECK", b"SEARCH ALL"])))
            continue
        form = rng.choice(FORMS)
        cmd = table_command(rng.choice(names), form, rng.random() < 0.5, tag)
        cmds.append(ended_by_cr(cmd) if rng.random() < 0.2 else cmd)
    return cmds


class CommandReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO"}
        cls.svc = ServiceFixture(config, start=False)
        home = cls.svc.add_account("rita", PASSWORD, domain=DOMAIN, UIDNEXT="100")
        cls.folders = os.path.join(home, "FOLDERS")
        for folder in ("INBOX", "Drop", "Keep"):
            os.makedirs(os.path.join(cls.folders, folder), exist_ok=True)
        cls.svc.start()
        cls.svc.ready_or_fail(("IMAP", "SMTP", "POP3"))

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def check_stream(self, login, stream, expect):
        """The stream's transcript, whole, at every cut and byte by byte,
        against the whole one; `expect` are patterns the whole one matches."""
        port = self.svc.ports["IMAP"]
        whole = replay(port, login, stream)
        for pattern in expect:
            self.assertRegex(whole, pattern)
        self.assertTrue(whole.endswith(b"zz OK NOOP completed successfully\r\n"), whole)
        self.assertNotRegex(whole, rb"(^|\n)x\d ", whole)
        runs = [((c,), False) for c in cut_points(stream)]
        if len(stream) <= 400:
            runs.append(((), True))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda r: (r, replay(port, login, stream, r[0], r[1])), runs))
        wrong = [(r, t) for r, t in results if t != whole]
        self.assertEqual(wrong[:3], [], "stream %r: whole %r" % (stream[:120], whole))
        self.assertTrue(os.path.isdir(os.path.join(self.folders, "Keep")))

    def test_table_of_commands_and_literal_forms(self):
        cases = [
            # (logged in, stream, patterns of the whole transcript)
            (True, b"a1 APPEND Drop " + lit(MESSAGE) + b"\r\n",
             [rb"a1 OK \[APPENDUID v u\] APPEND completed\r\n"]),
            (True, b"a1 APPEND Drop (\\Seen) " + lit(MESSAGE, sync=True) + b"\r\n",
             [rb"^\+ Ready for literal data\r\na1 OK \[APPENDUID v u\] APPEND completed\r\n"]),
            # The mailbox and the message, two literals of one line.
            (True, b"a1 APPEND " + lit(b"Drop") + b" " + lit(MESSAGE) + b"\r\n",
             [rb"a1 OK \[APPENDUID v u\] APPEND completed\r\n"]),
            (True, b"a1 APPEND " + lit(b"Drop", sync=True) + b" " + lit(MESSAGE, sync=True) + b"\r\n",
             [rb"^\+ Ready for literal data\r\n\+ Ready for literal data\r\na1 OK \[APPENDUID"]),
            # APPEND refused at each of its checks: the literal is skipped.
            (False, b"a1 APPEND Drop " + lit(MESSAGE) + b"\r\n", [rb"a1 NO authentication required\r\n"]),
            (True, b'a1 APPEND "" ' + lit(MESSAGE) + b"\r\n", [rb"a1 BAD APPEND failed, argument error\r\n"]),
            (True, b"a1 APPEND Drop (\\Bogus( " + lit(MESSAGE) + b"\r\n",
             [rb"a1 BAD APPEND failed, argument error\r\n"]),
            (True, b"a1 APPEND Nowhere " + lit(MESSAGE) + b"\r\n", [rb"a1 NO \[TRYCREATE\]"]),
            (True, b"e1 EXAMINE Drop\r\na1 APPEND Drop " + lit(MESSAGE) + b"\r\n",
             [rb"a1 NO APEEND error: read-only\r\n"]),
            (True, b"a1 APPEND Drop {%d+}\r\n" % BIG + INSIDE * (BIG // len(INSIDE)) +
             b"x" * (BIG % len(INSIDE)) + b"\r\n", [rb"a1 NO \[TOOBIG\]"]),
            # A second literal after the message: refused, and skipped.
            (True, b"a1 APPEND Drop " + lit(b"abcde") + b" " + lit(INSIDE) + b"\r\n",
             [rb"a1 NO APPEND failed\r\n"]),
            # A refused synchronising literal is not awaited: what follows
            # its line is the next command.
            (True, b"a1 APPEND Nowhere {%d}\r\nb1 NOOP\r\n" % len(MESSAGE),
             [rb"^a1 NO \[TRYCREATE\].*\r\nb1 OK NOOP"]),
            (False, b"a1 APPEND Drop {5}\r\nb1 NOOP\r\n", [rb"^a1 NO authentication required\r\nb1 OK NOOP"]),
            # LOGIN and SELECT with literals, one and two on a line.
            (False, b"a1 LOGIN " + USER.encode() + b" " + lit(PASSWORD.encode()) + b"\r\n",
             [rb"a1 OK LOGIN completed"]),
            (False, b"a1 LOGIN " + lit(USER.encode(), sync=True) + b" " + lit(PASSWORD.encode(), sync=True) +
             b"\r\n", [rb"^\+ Ready for literal data\r\n\+ Ready for literal data\r\na1 OK LOGIN completed"]),
            (True, b"a1 SELECT " + lit(b"Keep") + b"\r\n", [rb"a1 OK \[READ-WRITE\]"]),
            (True, b"a1 SELECT " + lit(b"Keep", sync=True) + b"\r\n", [rb"^\+ Ready for literal data\r\n"]),
            # A literal past the limit of a command: refused, skipped (non-
            # synchronising) or not awaited (synchronising).
            (True, b"a1 SELECT {5000+}\r\n" + (INSIDE * 300)[:5000] + b"\r\n", [rb"a1 (NO|BAD) "]),
            (True, b"a1 SELECT {5000}\r\nb1 NOOP\r\n", [rb"^a1 (NO|BAD) .*\r\nb1 OK NOOP"]),
            (True, b"a1 SELECT " + lit(b"Keep") + b" " + lit(b"x" * 4000 + INSIDE) + b"\r\n",
             [rb"a1 (NO|BAD) "]),
        ]
        for login, stream, expect in cases:
            with self.subTest(stream=stream[:80]):
                self.check_stream(login, stream, expect)

    def check_oracle(self, transcript, commands, label):
        """Every tagged reply carries a tag a command began with, once for
        each command; no folder that only a literal named exists."""
        sent = [tag for tag, _ in commands] + [b"zz"]
        tags = [m.group(1) for m in re.finditer(rb"(?m)^([^\s*+]\S*) (?:OK|NO|BAD)\b", transcript)]
        self.assertEqual([t for t in tags if t not in sent], [], "%s: %r" % (label, transcript[-600:]))
        self.assertEqual(sorted(tags), sorted(sent), "%s: %r" % (label, transcript[-600:]))
        made = [f for f in os.listdir(self.folders) if f.lower() in [n.lower() for n in LITERAL_FOLDERS]]
        for f in made:  # so that the next case starts clean
            shutil.rmtree(os.path.join(self.folders, f), ignore_errors=True)
        self.assertEqual(made, [], label)

    def check_commands(self, login, commands, label, cut_sets=None):
        """The commands' transcript whole, cut at every byte of their
        announcements (or at `cut_sets`) and, when short, one byte per
        write: each equal to the whole one, which the oracle holds."""
        port = self.svc.ports["IMAP"]
        whole = replay_commands(port, login, commands)
        self.assertTrue(whole.endswith(b"zz OK NOOP completed successfully\r\n"), (label, whole[-300:]))
        self.check_oracle(whole, commands, label)
        if cut_sets is None:
            cut_sets = [(c,) for c in announcement_cuts(commands)]
        runs = [(cuts, False) for cuts in cut_sets]
        if len(flat(commands)) <= 400:
            runs.append(((), True))
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda r: (r, replay_commands(port, login, commands, r[0], r[1])), runs))
        wrong = [(r, t) for r, t in results if t != whole]
        self.assertEqual(wrong[:2], [], "%s: whole %r" % (label, whole[-400:]))
        return whole

    def test_every_command_with_every_announcement(self):
        for name, *_ in TABLE_COMMANDS:
            for form in FORMS:
                for sync in (False, True):
                    login, cmds = table_stream(name, form, sync)
                    label = "%s, %s, %s" % (name, form, "{n}" if sync else "{n+}")
                    with self.subTest(label):
                        whole = self.check_commands(login, cmds, label)
                        if form in ("too large", "long line", "crossing"):
                            self.assertRegex(whole, rb"(^|\n)a1 (BAD|NO) ", label)

    def test_seeded_random_streams(self):
        seed = int(os.environ.get("QOR_READER_SEED", "4511"))
        rng = random.Random(seed)
        for n in range(16):
            cmds = random_stream(rng)
            total = len(flat(cmds))
            cut_sets = [tuple(sorted(rng.sample(range(1, total), min(5, total - 1)))) for _ in range(6)]
            label = "seed %d, stream %d" % (seed, n)
            with self.subTest(label):
                self.check_commands(True, cmds, label, cut_sets)

    def test_reported_cases(self):
        d = b"d" * 8200
        s = self.raw()
        s.sendall(b"c CREATE Del2\r\nc2 CREATE Three\r\n")
        self.read_until(s, b"c2 OK")
        for i in range(3):
            s.sendall(b"p%d APPEND Three {20+}\r\nSubject: t\r\n\r\nbody\r\n\r\n" % i)
            self.read_until(s, b"p%d OK" % i)
        s.sendall(b"s SELECT Three\r\n")
        self.read_until(s, b"s OK")
        with self.subTest("a line past the limit announces a literal: refused at its end, the literal skipped"):
            for line in (b'a1 SEARCH TEXT "' + d + b'" BODY {29+}\r\n',
                         b'a1 APPEND INBOX (\\Seen) "' + d + b'" {29+}\r\n'):
                s.sendall(line + b"z1 CREATE Injected1\r\nz2 NOOP\r\n\r\nb1 NOOP\r\n")
                got = self.read_until(s, b"b1 OK")
                self.assertRegex(got, rb"^a1 BAD Command line too long\r\nb1 OK")
            self.assertFalse(os.path.exists(os.path.join(self.folders, "Injected1")))
        with self.subTest("a command crossing the limit with its literals is refused, not run"):
            for head in (b"a1 DELETE Del2", b"a1 STORE 1 +FLAGS"):
                s.sendall(head + (b" {3000+}\r\n" + inside(3000)) * 3 + b"\r\nb1 NOOP\r\n")
                got = self.read_until(s, b"b1 OK")
                self.assertRegex(got, rb"^a1 BAD Command line too long\r\nb1 OK")
            self.assertTrue(os.path.isdir(os.path.join(self.folders, "Del2")))
        with self.subTest("a literal too large: its command never runs, a synchronising one is not invited"):
            for line in (b"a1 SEARCH SUBJECT {5000}\r\n", b"a1 DELETE Del2 {5000}\r\n"):
                s.sendall(line + b"b1 NOOP\r\n")
                self.assertRegex(self.read_until(s, b"b1 OK"), rb"^a1 BAD Command line too long\r\nb1 OK")
            s.sendall(b"a1 CREATE Foo {5000+}\r\n" + inside(5000) + b"\r\nb1 NOOP\r\n")
            self.assertRegex(self.read_until(s, b"b1 OK"), rb"^a1 BAD Command line too long\r\nb1 OK")
            self.assertTrue(os.path.isdir(os.path.join(self.folders, "Del2")))
            self.assertFalse(os.path.exists(os.path.join(self.folders, "Foo")))
        with self.subTest("zero-byte literals: the command goes on with the rest of its line"):
            s.sendall(b"a1 SEARCH SUBJECT {0+}\r\n z5 CREATE Zero5\r\nb1 NOOP\r\n")
            self.assertRegex(self.read_until(s, b"b1 OK"), rb"^a1 [^\r\n]*\r\nb1 OK")
            s.sendall(b"a1 SEARCH SUBJECT {0}\r\n")
            got = self.read_until(s, b"\r\n")
            if got == b"+ Ready for literal data\r\n":
                s.sendall(b" z5 CREATE Zero5\r\n")
            s.sendall(b"b1 NOOP\r\n")
            got += self.read_until(s, b"b1 OK")
            self.assertRegex(got, rb"^\+ Ready for literal data\r\na1 [^\r\n]*\r\nb1 OK")
            self.assertFalse(os.path.exists(os.path.join(self.folders, "Zero5")))
        with self.subTest("a NOOP batch whose last line is refused keeps every NOOP's reply"):
            s.sendall(b"n1 NOOP\r\nn2 NOOP\r\n(n3 NOOP\r\nn4 NOOP\r\n n5  NOOP\r\nn6 NOOP\r\n")
            got = self.read_until(s, b"n6 OK")
            self.assertRegex(got, rb"^n1 OK NOOP[^\r\n]*\r\nn2 OK NOOP[^\r\n]*\r\n\* BAD Command line without a tag\r\n"
                                  rb"n4 OK NOOP[^\r\n]*\r\nn5 BAD [^\r\n]*\r\nn6 OK NOOP")
        with self.subTest("an empty literal is the empty string, as \"\" is"):
            s.sendall(b'c1 LIST "" ""\r\n')
            quoted = self.read_until(s, b"c1 OK")
            s.sendall(b"c2 LIST {0+}\r\n {0+}\r\n\r\n")
            self.assertEqual(self.read_until(s, b"c2 OK"), quoted.replace(b"c1 OK", b"c2 OK"))
            s.sendall(b'c3 LIST "" {0}\r\n')
            self.assertEqual(self.read_until(s, b"\r\n"), b"+ Ready for literal data\r\n")
            s.sendall(b"\r\n")
            self.assertEqual(self.read_until(s, b"c3 OK"), quoted.replace(b"c1 OK", b"c3 OK"))
        with self.subTest("a lone CR ends the rest of a line as it ends any line"):
            s.sendall(b"t4 SEARCH SUBJECT {2}\r\n")
            self.assertEqual(self.read_until(s, b"\r\n"), b"+ Ready for literal data\r\n")
            s.sendall(b"ab\rt5 NOOP\r\nt6 NOOP\r\n")
            got = self.read_until(s, b"t6 OK")
            self.assertRegex(got, rb"^\* SEARCH[^\r\n]*\r\nt4 OK[^\r\n]*\r\nt5 OK[^\r\n]*\r\nt6 OK")
        s.sendall(b"c DELETE Del2\r\n")
        self.read_until(s, b"c OK")

    def test_announcement_whatever_the_line_length_or_reads(self):
        # One rule for every line: an announcement followed by white space,
        # or written with leading zeros, is one on a line past the command
        # limit as on a short one, whole, cut anywhere in the announcement
        # and its white space, and one byte per write there.
        long_text = b'SEARCH TEXT "' + b"d" * (LIMIT + 8) + b'" BODY '
        injected = b"z1 CREATE Injected1\r\nz2 NOOP\r\n\r\n"
        shapes = [
            ("60 blanks", long_text, b"{%d+}" + b" " * 60),
            ("tabs, VT and FF", long_text, b"{%d+}" + b"\t\v\f \t" * 8),
            ("100 zeros", long_text, b"{" + b"0" * 100 + b"%d+}"),
            ("80 zeros", long_text, b"{" + b"0" * 80 + b"%d+}"),
            ("130 zeros and blanks", long_text, b"{" + b"0" * 65 + b"%d+}" + b" " * 65),
            ("short line made long by 9,000 blanks", b"SEARCH BODY ", b"{%d+}" + b" " * 9000),
            ("short line, blanks", b"SEARCH BODY ", b"{%d+}" + b" \t\v\f" * 10),
            ("short line, zeros", b"SEARCH BODY ", b"{" + b"0" * 100 + b"%d+}"),
            ("short line, synchronising, blanks", b"SEARCH BODY ", b"{%d}" + b" " * 30),
        ]
        for label, head, announcement in shapes:
            with self.subTest(label):
                sync = not announcement.rstrip(b" \t\v\f").endswith(b"+}")
                tail = announcement % len(injected)
                line = b"a1 " + head + tail + b"\r\n"
                cmds = [plain(b"s1", b"SELECT Keep"), (b"a1", [(line, False), (injected + b"\r\n", sync)]),
                        plain(b"b1", b"NOOP")]
                start = len(flat(cmds[:1])) + len(line) - len(tail) - 2
                region = list(range(start, start + len(tail) + 3))
                if len(region) > 240:
                    region = region[:120] + region[-120:]
                cut_sets = [(c,) for c in region] + [tuple(region)]
                whole = self.check_commands(True, cmds, label, cut_sets)
                if len(line) > LIMIT:
                    self.assertRegex(whole, rb"(^|\n)a1 BAD Command line too long\r\n", label)
                else:
                    self.assertNotRegex(whole, rb"(^|\n)a1 BAD Command line too long", label)

    def raw(self, login=True):
        s = socket.create_connection(("127.0.0.1", self.svc.ports["IMAP"]), timeout=20)
        self.addCleanup(s.close)
        s.recv(4096)
        if login:
            s.sendall(b"l1 LOGIN %s %s\r\n" % (USER.encode(), PASSWORD.encode()))
            got = b""
            while b"l1 " not in got:
                got += s.recv(4096)
        return s

    def read_until(self, s, mark, seconds=20):
        return read_until(s, mark, seconds)

    def test_second_literal_on_an_append_line_is_never_run(self):
        for folder, reply in ((b"INBOX", rb"a1 NO APPEND failed\r\n"), (b"Missing", rb"a1 NO \[TRYCREATE\]")):
            with self.subTest(folder=folder):
                s = self.raw()
                s.sendall(b"v CREATE Victim\r\n")
                self.assertIn(b"v OK", self.read_until(s, b"v OK"))
                s.sendall(b"a1 APPEND " + folder + b" {5+}\r\nabcde {16+}\r\nz1 DELETE Victim\r\nz2 NOOP\r\n")
                got = self.read_until(s, b"z2 OK")
                self.assertRegex(got, reply)
                self.assertNotIn(b"z1 ", got)
                self.assertIn(b"z2 OK", got)
                self.assertTrue(os.path.isdir(os.path.join(self.folders, "Victim")))
                s.sendall(b"v2 DELETE Victim\r\n")
                self.assertIn(b"v2 OK", self.read_until(s, b"v2 OK"))

    def test_refused_literals_spanning_reads_or_large_leave_the_session_going(self):
        # The refused literal ends in the next write, 0.3 s later.
        s = self.raw()
        s.sendall(b"a1 APPEND INBOX (\\Bogus( {14+}\r\na9 DEL")
        time.sleep(0.3)
        s.sendall(b"ETE INBOX\r\na3 NOOP\r\na4 LOGOUT\r\n")
        got = self.read_until(s, b"a4 OK")
        self.assertRegex(got, rb"^a1 BAD APPEND failed, argument error\r\na3 OK NOOP[^\r\n]*\r\n\* BYE[^\r\n]*\r\na4 OK")
        self.assertNotIn(b"a9", got)
        # A refused APPEND of 66 KB, and an oversize SELECT literal, each
        # with six commands after it, in one write.
        for head, size in ((b"a1 APPEND Nowhere", 66000), (b"a1 SELECT", 5000)):
            with self.subTest(head=head):
                s = self.raw()
                body = (INSIDE * (size // len(INSIDE) + 1))[:size]
                after = b"".join(b"n%d NOOP\r\n" % i for i in range(6))
                s.sendall(head + b" {%d+}\r\n" % size + body + b"\r\n" + after)
                got = self.read_until(s, b"n5 OK")
                self.assertTrue(got.startswith(b"a1 "), got[:200])
                for i in range(6):
                    self.assertIn(b"n%d OK NOOP" % i, got)
                self.assertNotRegex(got, rb"(^|\n)x\d ")

    def test_blank_sasl_answer_whatever_the_reads(self):
        # A line of white space in a SASL exchange is the client's (empty)
        # answer, which ends the exchange, whether it comes alone or with
        # the lines around it.
        cases = [
            ("SMTP", [b"EHLO a\r\n", b"AUTH PLAIN\r\n", b" \r\n", b"NOOP\r\n", b"QUIT\r\n"], b"221"),
            ("IMAP", [b"a1 AUTHENTICATE PLAIN\r\n", b" \r\n", b"a2 NOOP\r\n", b"a3 LOGOUT\r\n"], b"a3 OK"),
            ("POP3", [b"AUTH PLAIN\r\n", b" \t\r\n", b"CAPA\r\n", b"QUIT\r\n"], b"+OK"),
        ]
        for kind, lines, last in cases:
            with self.subTest(kind=kind):
                transcripts = []
                for split in (False, True):
                    s = socket.create_connection(("127.0.0.1", self.svc.ports[kind]), timeout=20)
                    self.addCleanup(s.close)
                    self.read_until(s, b"\r\n")
                    got = b""
                    if split:
                        for line in lines:
                            s.sendall(line)
                            got += self.read_until(s, b"\r\n" if kind != "SMTP" or line != b"EHLO a\r\n"
                                                   else b"250 ", 5)
                            if kind == "POP3" and line == b"CAPA\r\n" and not got.endswith(b".\r\n"):
                                got += self.read_until(s, b".\r\n", 5)
                    else:
                        s.sendall(b"".join(lines))
                    got += self.read_until(s, b"\x00", 3)  # to the end of the session
                    transcripts.append(got)
                self.assertEqual(transcripts[0], transcripts[1])
                self.assertIn(last, transcripts[0])
                # The line after the blank one is a command, not an answer.
                if kind == "SMTP":
                    self.assertRegex(transcripts[0], rb"\r\n250 [^\r\n]*\r\n221 ")
                elif kind == "IMAP":
                    self.assertIn(b"a2 OK NOOP", transcripts[0])
                else:
                    self.assertIn(b"+OK Capability list follows", transcripts[0])


if __name__ == "__main__":
    unittest.main()
