"""A strict reader of what an IMAP4rev1 server sends (RFC 3501 section 9,
with the UIDPLUS codes, ENABLED of RFC 5161 and 8-bit text once UTF8=ACCEPT
is on). Feed it every byte a server sent in a session; it reads the bytes
response by response (literals included) and names each response that
breaks the grammar.

    errors = check_server_bytes(data)       # [] when every response parses
    responses = split_responses(data)       # the responses, literals kept
    fields = Reader(data, pos).envelope()   # an ENVELOPE list read into values

The message-data it reads in full: FETCH attributes (FLAGS, INTERNALDATE
as date-time, RFC822*, BODY[...]<n>, ENVELOPE with its ten fields and
address lists, BODY/BODYSTRUCTURE as nested lists whose parts name their
media type and subtype as strings, UID), EXPUNGE, EXISTS,
RECENT, SEARCH, STATUS, LIST/LSUB, FLAGS, CAPABILITY, ENABLED. The
resp-text of every condition must have its text after a code.
"""

import re

QUOTED_SPECIALS = b'"\\'
ATOM_SPECIALS = set(b'(){ %*"\\]') | set(range(0, 32)) | {127}
MONTHS = {b"Jan", b"Feb", b"Mar", b"Apr", b"May", b"Jun", b"Jul", b"Aug", b"Sep", b"Oct", b"Nov", b"Dec"}
SYSTEM_FLAGS = {b"\\answered", b"\\flagged", b"\\deleted", b"\\seen", b"\\draft"}
STATUS_ATTS = {b"MESSAGES", b"RECENT", b"UIDNEXT", b"UIDVALIDITY", b"UNSEEN"}


class GrammarError(Exception):
    pass


class Reader:
    def __init__(self, data, pos=0, utf8=False):
        self.data = data
        self.pos = pos
        self.utf8 = utf8

    # ---- primitives ----------------------------------------------------------

    def fail(self, what):
        raise GrammarError("%s at byte %d: %r" % (what, self.pos, self.data[self.pos:self.pos + 40]))

    def peek(self, n=1):
        return self.data[self.pos:self.pos + n]

    def eat(self, text):
        if self.data[self.pos:self.pos + len(text)] != text:
            self.fail("expected %r" % text)
        self.pos += len(text)

    def eat_ci(self, text):
        if self.data[self.pos:self.pos + len(text)].upper() != text.upper():
            self.fail("expected %r" % text)
        self.pos += len(text)

    def try_ci(self, text):
        if self.data[self.pos:self.pos + len(text)].upper() == text.upper():
            self.pos += len(text)
            return True
        return False

    def sp(self):
        self.eat(b" ")

    def crlf(self):
        self.eat(b"\r\n")

    def text_char(self, c):
        return c not in (13, 10, 0) and (c < 128 or self.utf8)

    def number(self, nonzero=False):
        m = re.compile(rb"[0-9]+").match(self.data, self.pos)
        if not m:
            self.fail("expected a number")
        value = int(m.group())
        if value > 4294967295 or (nonzero and value == 0):
            self.fail("number out of range")
        self.pos = m.end()
        return value

    def atom(self):
        start = self.pos
        while self.pos < len(self.data) and self.data[self.pos] not in ATOM_SPECIALS and \
                (self.data[self.pos] < 128 or self.utf8):
            self.pos += 1
        if self.pos == start:
            self.fail("expected an atom")
        return self.data[start:self.pos]

    def quoted(self):
        self.eat(b'"')
        out = bytearray()
        while True:
            if self.pos >= len(self.data):
                self.fail("unterminated quoted string")
            c = self.data[self.pos]
            if c == ord('"'):
                self.pos += 1
                return bytes(out)
            if c == ord("\\"):
                if self.peek(2)[1:] not in (b'"', b"\\"):
                    self.fail("bad escape in quoted string")
                out.append(self.data[self.pos + 1])
                self.pos += 2
                continue
            if not self.text_char(c):
                self.fail("bad character in quoted string")
            out.append(c)
            self.pos += 1

    def literal(self):
        self.eat(b"{")
        n = self.number()
        self.eat(b"}")
        self.crlf()
        if self.pos + n > len(self.data):
            self.fail("literal runs past the end")
        value = self.data[self.pos:self.pos + n]
        if 0 in value:
            self.fail("NUL in a literal")
        self.pos += n
        return value

    def string(self):
        return self.literal() if self.peek() == b"{" else self.quoted()

    def nstring(self):
        if self.try_ci(b"NIL"):
            return None
        return self.string()

    def astring(self):
        if self.peek() in (b'"', b"{"):
            return self.string()
        start = self.pos
        while self.pos < len(self.data) and (self.data[self.pos] not in ATOM_SPECIALS or
                                              self.data[self.pos] == ord("]")) and \
                (self.data[self.pos] < 128 or self.utf8):
            self.pos += 1
        if self.pos == start:
            self.fail("expected an astring")
        return self.data[start:self.pos]

    def text(self):
        start = self.pos
        while self.pos < len(self.data) and self.text_char(self.data[self.pos]):
            self.pos += 1
        if self.pos == start:
            self.fail("expected text")

    def flag(self, extra=()):
        if self.peek() == b"\\":
            self.pos += 1
            if self.peek() == b"*" and b"\\*" in extra:
                self.pos += 1
                return b"\\*"
            name = b"\\" + self.atom()
            return name
        return self.atom()

    def flag_list(self, extra=()):
        self.eat(b"(")
        if self.peek() != b")":
            self.flag(extra)
            while self.peek() == b" ":
                self.sp()
                self.flag(extra)
        self.eat(b")")

    # ---- responses -----------------------------------------------------------

    def response(self):
        if self.peek() == b"+":
            self.eat(b"+")
            # "+" SP (resp-text / base64); base64 may be empty.
            self.sp()
            if self.peek(2) != b"\r\n":
                self.resp_text()
            self.crlf()
            return
        if self.peek(2) == b"* ":
            self.pos += 2
            self.response_data()
            self.crlf()
            return
        self.tag()
        self.sp()
        word = self.atom().upper()
        if word not in (b"OK", b"NO", b"BAD"):
            self.fail("tagged response is not OK/NO/BAD")
        self.sp()
        self.resp_text()
        self.crlf()

    def tag(self):
        start = self.pos
        while self.pos < len(self.data) and self.data[self.pos] < 128 and \
                (self.data[self.pos] not in ATOM_SPECIALS or self.data[self.pos] == ord("]")) and \
                self.data[self.pos] != ord("+"):
            self.pos += 1
        if self.pos == start:
            self.fail("expected a tag")

    def resp_text(self):
        if self.peek() == b"[":
            self.pos += 1
            self.resp_text_code()
            self.eat(b"]")
            self.sp()
        self.text()

    def resp_text_code(self):
        word = self.atom().upper()
        if word in (b"ALERT", b"PARSE", b"READ-ONLY", b"READ-WRITE", b"TRYCREATE"):
            return
        if word in (b"UIDNEXT", b"UIDVALIDITY", b"UNSEEN"):
            self.sp()
            self.number(nonzero=True)
            return
        if word == b"PERMANENTFLAGS":
            self.sp()
            self.flag_list(extra=(b"\\*",))
            return
        if word == b"CAPABILITY":
            self.capabilities()
            return
        if word == b"APPENDUID":
            self.sp()
            self.number(nonzero=True)
            self.sp()
            self.uid_set()
            return
        if word == b"COPYUID":
            self.sp()
            self.number(nonzero=True)
            self.sp()
            self.uid_set()
            self.sp()
            self.uid_set()
            return
        if word == b"BADCHARSET":
            if self.peek() == b" ":
                self.sp()
                self.eat(b"(")
                self.astring()
                while self.peek() == b" ":
                    self.sp()
                    self.astring()
                self.eat(b")")
            return
        # atom [SP 1*<any TEXT-CHAR except "]">]
        if self.peek() == b" ":
            self.sp()
            start = self.pos
            while self.pos < len(self.data) and self.text_char(self.data[self.pos]) and self.data[self.pos] != ord("]"):
                self.pos += 1
            if self.pos == start:
                self.fail("empty code argument")

    def uid_set(self):
        def one():
            self.number(nonzero=True)
            if self.peek() == b":":
                self.pos += 1
                self.number(nonzero=True)
        one()
        while self.peek() == b",":
            self.pos += 1
            one()

    def capabilities(self):
        names = []
        while self.peek() == b" ":
            self.sp()
            names.append(self.atom().upper())
        if b"IMAP4REV1" not in names:
            self.fail("CAPABILITY without IMAP4rev1")

    def response_data(self):
        if self.peek()[:1].isdigit():
            n = self.number()
            self.sp()
            word = self.atom().upper()
            if word in (b"EXISTS", b"RECENT"):
                return
            if n == 0:
                self.fail("message number 0")
            if word == b"EXPUNGE":
                return
            if word == b"FETCH":
                self.sp()
                self.msg_att()
                return
            self.fail("unknown numbered response %r" % word)
        word = self.atom().upper()
        if word in (b"OK", b"NO", b"BAD", b"BYE", b"PREAUTH"):
            self.sp()
            self.resp_text()
        elif word == b"CAPABILITY":
            self.capabilities()
        elif word == b"ENABLED":
            while self.peek() == b" ":
                self.sp()
                self.atom()
        elif word == b"FLAGS":
            self.sp()
            self.flag_list()
        elif word in (b"LIST", b"LSUB"):
            self.sp()
            self.flag_list()
            self.sp()
            if not self.try_ci(b"NIL"):
                self.eat(b'"')
                c = self.peek()
                if c == b"\\":
                    self.pos += 1
                    if self.peek() not in (b'"', b"\\"):
                        self.fail("bad delimiter")
                elif not c or c in b'"\r\n':
                    self.fail("bad delimiter")
                self.pos += 1
                self.eat(b'"')
            self.sp()
            self.astring()
        elif word == b"SEARCH":
            while self.peek() == b" ":
                self.sp()
                self.number(nonzero=True)
        elif word == b"STATUS":
            self.sp()
            self.astring()
            self.sp()
            self.eat(b"(")
            if self.peek() != b")":
                while True:
                    if self.atom().upper() not in STATUS_ATTS:
                        self.fail("unknown status attribute")
                    self.sp()
                    self.number()
                    if self.peek() != b" ":
                        break
                    self.sp()
            self.eat(b")")
        else:
            self.fail("unknown response %r" % word)

    # ---- FETCH ---------------------------------------------------------------

    def msg_att(self):
        self.eat(b"(")
        first = True
        while first or self.peek() == b" ":
            if not first:
                self.sp()
            first = False
            self.one_att()
        self.eat(b")")

    def one_att(self):
        if self.try_ci(b"FLAGS "):
            self.flag_list(extra=())
        elif self.try_ci(b"INTERNALDATE "):
            self.date_time()
        elif self.try_ci(b"RFC822.SIZE "):
            self.number()
        elif self.try_ci(b"RFC822.HEADER ") or self.try_ci(b"RFC822.TEXT ") or self.try_ci(b"RFC822 "):
            self.nstring()
        elif self.try_ci(b"ENVELOPE "):
            self.envelope()
        elif self.try_ci(b"BODYSTRUCTURE ") or self.try_ci(b"BODY "):
            self.body()
        elif self.try_ci(b"BODY["):
            self.section_spec()
            self.eat(b"]")
            if self.peek() == b"<":
                self.pos += 1
                self.number()
                self.eat(b">")
            self.sp()
            self.nstring()
        elif self.try_ci(b"UID "):
            self.number(nonzero=True)
        else:
            self.fail("unknown FETCH attribute")

    def section_spec(self):
        m = re.compile(rb"(?i)([1-9][0-9]*(\.[1-9][0-9]*)*)?").match(self.data, self.pos)
        self.pos = m.end()
        part = bool(m.group())
        if part and self.peek() == b".":
            self.pos += 1
            if self.try_ci(b"MIME"):
                return
        elif part:
            return
        if self.try_ci(b"HEADER.FIELDS.NOT") or self.try_ci(b"HEADER.FIELDS"):
            self.sp()
            self.eat(b"(")
            self.astring()
            while self.peek() == b" ":
                self.sp()
                self.astring()
            self.eat(b")")
        elif self.try_ci(b"HEADER") or self.try_ci(b"TEXT"):
            pass
        elif part:
            self.fail("bad section text")

    def date_time(self):
        m = re.compile(rb'"([ 0-9][0-9])-([A-Z][a-z]{2})-([0-9]{4}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) [+-][0-9]{4}"')\
            .match(self.data, self.pos)
        if not m or m.group(2) not in MONTHS:
            self.fail("INTERNALDATE is not a date-time")
        self.pos = m.end()

    def envelope(self):
        """The ten fields: strings as bytes, NIL as None, address lists as
        lists of (name, adl, mailbox, host) tuples."""
        self.eat(b"(")
        fields = [self.nstring()]           # date
        self.sp()
        fields.append(self.nstring())       # subject
        for _ in range(6):                  # from sender reply-to to cc bcc
            self.sp()
            fields.append(self.address_list())
        self.sp()
        fields.append(self.nstring())       # in-reply-to
        self.sp()
        fields.append(self.nstring())       # message-id
        self.eat(b")")
        return fields

    def address_list(self):
        if self.try_ci(b"NIL"):
            return None
        self.eat(b"(")
        addresses = [self.address()]
        while self.peek() == b"(":
            addresses.append(self.address())
        self.eat(b")")
        return addresses

    def address(self):
        self.eat(b"(")
        parts = [self.nstring()]
        for _ in range(3):
            self.sp()
            parts.append(self.nstring())
        self.eat(b")")
        return tuple(parts)

    def body(self):
        # body = "(" (body-type-1part / body-type-mpart) ")": a multipart is
        # one or more bodies then SP and the subtype; a single part is a list
        # of strings, numbers, NIL and nested lists.
        self.eat(b"(")
        if self.peek() == b"(":
            self.body()
            while self.peek() == b"(":
                self.body()
            self.sp()
            self.string()
            while self.peek() == b" ":
                self.sp()
                self.body_item()
        else:
            # media type and subtype are strings, never NIL
            self.string()
            self.sp()
            self.string()
            count = 2
            while self.peek() == b" ":
                self.sp()
                self.body_item()
                count += 1
            if count < 7:
                self.fail("single part with %d fields" % count)
        self.eat(b")")

    def body_item(self):
        c = self.peek()
        if c == b"(":
            # a nested body (message/rfc822), a parameter list or an
            # extension list
            self.pos += 1
            if self.peek() == b")":
                self.fail("empty list in a body")
            self.body_item()
            while self.peek() in (b" ", b"("):
                if self.peek() == b" ":
                    self.sp()
                self.body_item()
            self.eat(b")")
        elif c[:1].isdigit():
            self.number()
        else:
            self.nstring()


def split_responses(data, utf8=False):
    """The responses in `data` (bytes, literals kept), or raises GrammarError
    for the first that does not parse."""
    out = []
    r = Reader(data, utf8=utf8)
    while r.pos < len(data):
        start = r.pos
        r.response()
        out.append(data[start:r.pos])
    return out


def check_server_bytes(data, utf8=False):
    """[] when every response in `data` parses; otherwise one message for
    the first response that does not (the reader cannot resynchronise past
    a broken literal) and the rest of the line in question."""
    r = Reader(data, utf8=utf8)
    while r.pos < len(data):
        start = r.pos
        try:
            r.response()
        except GrammarError as e:
            end = data.find(b"\r\n", start)
            return ["%s (response %r)" % (e, data[start:end if end >= 0 else len(data)][:200])]
    return []
