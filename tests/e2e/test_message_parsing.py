#!/usr/bin/python3
"""Message parsing compared with Python's email package (policy=default):
real-world shaped messages (folded and encoded subjects, quoted and grouped
addresses, multiparts with a nested message/rfc822, attachments with RFC 2231
names, ISO-2022-JP, windows-1251, GB18030 and unknown charsets, odd dates)
go through the server's own routines (the qor_message_dump tool) and through
the email package, and the parsed fields must agree. Where the two differ on
purpose, the case says so and checks our side on its own.
"""
import base64
import email
import re
import email.policy
import email.utils
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.environ.get("QOR_TOOL_qor_message_dump", "")


def msg(*lines, body=b""):
    return b"\r\n".join(l if isinstance(l, bytes) else l.encode() for l in lines) + b"\r\n\r\n" + body


# Each case: a name, the message bytes, and the known differences ("date":
# the Date instants are compared by a rule of our own; "subject": the subject
# is checked by the case itself).
CASES = [
    ("folded subject", msg("From: a@example.org", "Subject: Meeting about", " the budget",
                           "Date: Thu, 7 Mar 2024 10:00:00 +0100", body=b"x\r\n"), set()),
    ("encoded words across a fold", msg(
        "From: a@example.org",
        "Subject: =?utf-8?Q?Hello_?=", " =?utf-8?Q?World?= and =?ISO-8859-1?Q?caf=E9?=",
        "Date: 7 Mar 2024 10:00:00 GMT", body=b"x\r\n"), set()),
    ("quoted names, comments and groups", msg(
        "From: \"Doe, John\" <john@example.com>",
        "To: undisclosed-recipients:;",
        "Cc: Team: ann@example.org, \"B, b\" <b@example.net>;, carol@example.com (Carol, C.)",
        "Reply-To: =?utf-8?Q?M=C3=BCller=2C_Hans?= <hans@example.de>",
        "Subject: addresses",
        "Date: Thu, 07 Mar 2024 10:00:00 -0800 (PST)", body=b"x\r\n"), set()),
    ("iso-2022-jp, windows-1251, gb18030", msg(
        "From: =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= <jp@example.jp>",
        "Subject: =?windows-1251?B?z/Do4uXy?= =?GB18030?B?1tDOxA==?= =?iso-2022-jp?B?GyRCRnxLXDhsGyhC?=",
        "Date: Thu, 7 Mar 24 10:00:00 EST", body=b"x\r\n"), set()),
    ("an unknown charset is left encoded", msg(
        "From: a@example.org",
        "Subject: =?x-no-such?Q?abc?= =?utf-8?Q?ok?=",
        "Date: Thu, 7 Mar 2024 10:00:00 +0530", body=b"x\r\n"), {"subject"}),
    ("long header line", msg(
        "From: a@example.org",
        "Subject: " + ("long " * 300).strip(),
        "Date: Sun, 7 Mar 99 10:00:00 +0000", body=b"x\r\n"), set()),
    ("two-digit year 55", msg("From: a@example.org", "Subject: y", "Date: 7 Mar 55 10:00:00 +0000",
         body=b"x\r\n"), {"date"}),
    ("multipart with nested message and RFC 2231 names", msg(
        "From: a@example.org", "Subject: parts", "Date: Thu, 7 Mar 2024 10:00:00 +0000",
        "MIME-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"outer;1\"",
        body=b"preamble\r\n"
        b"--outer;1\r\nContent-Type: text/plain; charset=\"us-ascii\" (Plain)\r\n\r\nfirst line\r\n\r\nsee --outer;1 here\r\n"
        b"--outer;1  \r\nContent-Type: application/pdf; name=\"a;b.pdf\"\r\n"
        b"Content-Disposition: attachment; filename=\"a;b.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n"
        b"--outer;1\r\nContent-Type: application/octet-stream\r\n"
        b"Content-Disposition: attachment; filename=\"fallback.bin\";\r\n"
        b" filename*1*=%20pr%C3%BCfung.bin; filename*0*=utf-8''%E2%82%AC\r\n\r\nBBBB\r\n"
        b"--outer;1\r\nContent-Type: message/rfc822\r\n\r\n"
        b"From: inner@example.org\r\nSubject: inner\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
        b"--in\r\nContent-Type: text/plain\r\n\r\nplain\r\n--in\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--in--\r\n"
        b"--outer;1\r\nContent-Type: text/plain; name*=iso-8859-1'fr'caf%E9.txt\r\n\r\nlast part, no closing delimiter\r\n"),
     {"filenames"}),
]


def dump(data):
    with tempfile.NamedTemporaryFile(suffix=".eml", delete=False) as f:
        f.write(data)
        path = f.name
    try:
        out = subprocess.run([TOOL, path], capture_output=True, timeout=60)
    finally:
        os.unlink(path)
    if out.returncode != 0:
        raise AssertionError(out.stderr.decode(errors="replace"))
    return json.loads(out.stdout.decode("utf-8"))


def sexp(text):
    """Parses an IMAP list (quoted strings, NIL, atoms, *"utf8") into Python lists."""
    pos = 0

    def value():
        nonlocal pos
        while text[pos] == " ":
            pos += 1
        if text[pos] == "(":
            pos += 1
            items = []
            while True:
                while text[pos] == " ":
                    pos += 1
                if text[pos] == ")":
                    pos += 1
                    return items
                items.append(value())
        if text[pos] == "*":
            pos += 1
        if text[pos] == '"':
            pos += 1
            s = ""
            while text[pos] != '"':
                if text[pos] == "\\":
                    pos += 1
                s += text[pos]
                pos += 1
            pos += 1
            return s
        start = pos
        while text[pos] not in " ()":
            pos += 1
        atom = text[start:pos]
        return None if atom == "NIL" else atom

    return value()


def our_addresses(lst):
    """ENVELOPE address list -> [(name, mailbox, host)] with groups as
    ("group", name, [members])."""
    if lst is None:
        return []
    out, group = [], None
    for name, _adl, mailbox, host in lst:
        if host is None and mailbox is not None:
            group = (mailbox, [])
        elif host is None and mailbox is None:
            out.append(("group",) + group)
            group = None
        else:
            entry = (name or "", mailbox, host)
            (group[1] if group else out).append(entry)
    return out


def comment_name(raw, a):
    """The name an address without a display name takes from its comment
    ("user@host (Real Name)"), which the email package leaves out."""
    if a.display_name:
        return a.display_name
    m = re.search(re.escape(a.username + "@" + a.domain) + r"\s*\(([^()]*)\)", raw)
    return m.group(1) if m else ""


def python_addresses(header, raw=""):
    if header is None:
        return []
    out = []
    for g in header.groups:
        members = [(comment_name(raw, a), a.username, a.domain) for a in g.addresses]
        if g.display_name is None:
            out.extend(members)
        else:
            out.append(("group", g.display_name, members))
    return out


def python_leaves(m):
    leaves = []
    for part in m.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload()
        if isinstance(payload, str):
            payload = payload.encode("ascii", "surrogateescape")
        leaves.append({"type": part.get_content_type(), "filename": part.get_filename() or "",
                       "body": payload.hex()})
    return leaves


class MessageParsingTest(unittest.TestCase):
    def test_cases_agree_with_the_email_package(self):
        for name, data, differs in CASES:
            with self.subTest(name):
                ours = dump(data)
                theirs = email.message_from_bytes(data, policy=email.policy.default)
                if "subject" not in differs:
                    self.assertEqual(ours["subject"], str(theirs["subject"]))
                env = sexp(ours["envelope"])
                for index, field in ((2, "from"), (4, "reply-to"), (5, "to"), (6, "cc")):
                    if theirs[field] is None and field == "reply-to":
                        continue
                    self.assertEqual(our_addresses(env[index]),
                                     python_addresses(theirs[field], data.decode("latin-1")), field)
                if "date" not in differs and theirs["date"] is not None:
                    self.assertEqual(ours["date"], int(theirs["date"].datetime.timestamp()))
                leaves = python_leaves(theirs)
                if "filenames" in differs:
                    for p in ours["parts"] + leaves:
                        p.pop("filename")
                self.assertEqual(ours["parts"], leaves)

    def test_recorded_differences(self):
        by_name = {name: data for name, data, _ in CASES}
        # An encoded word in a charset nobody knows stays as written (the
        # email package decodes it as ASCII); the other words are decoded.
        self.assertEqual(dump(by_name["an unknown charset is left encoded"])["subject"], "=?x-no-such?Q?abc?= ok")
        # Two-digit years: 00-49 are 20xx and 50-99 are 19xx (RFC 5322
        # section 4.3); the email package reads 50-68 as 20xx.
        data = by_name["two-digit year 55"]
        self.assertEqual(dump(data)["date"], -467733600)  # 7 Mar 1955 10:00 UTC
        theirs = email.message_from_bytes(data, policy=email.policy.default)
        self.assertEqual(theirs["date"].datetime.year, 2055)
        # A filename* (RFC 2231) wins over a plain filename beside it; the
        # email package takes the plain one.
        data = CASES[-1][1]
        self.assertEqual([p["filename"] for p in dump(data)["parts"]],
                         ["", "a;b.pdf", "\u20ac pr\u00fcfung.bin", "", "", "caf\u00e9.txt"])
        theirs = email.message_from_bytes(data, policy=email.policy.default)
        self.assertEqual([p.get_filename() for p in theirs.walk() if not p.is_multipart()][2], "fallback.bin")

    def test_bodystructure_matches_the_parts(self):
        data = CASES[-1][1]
        ours = dump(data)
        structure = sexp(ours["bodystructure"])
        # Five parts, the fourth a message/rfc822 holding an alternative.
        subs = structure[:next(i for i, s in enumerate(structure) if isinstance(s, str))]
        self.assertEqual(len(subs), 5)
        self.assertEqual([s[0].lower() for s in subs], ["text", "application", "application", "message", "text"])
        # Sizes are those of the bodies BODY[n] gives (no line break before the delimiter).
        bodies = [bytes.fromhex(p["body"]) for p in ours["parts"]]
        self.assertEqual(int(subs[0][6]), len(bodies[0]))
        self.assertEqual(int(subs[0][7]), 3)  # every line, the blank one too
        # The RFC 2231 name wins over the plain one and is decoded (UTF-8 mode).
        self.assertEqual(subs[2][8][1], ["filename", "\u20ac pr\u00fcfung.bin"])
        self.assertEqual(subs[2][4], "\u20ac pr\u00fcfung.bin")


if __name__ == "__main__":
    if not TOOL or not os.access(TOOL, os.X_OK):
        print("QOR_TOOL_qor_message_dump does not name the tool", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
