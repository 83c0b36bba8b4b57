#!/usr/bin/python3
"""Hostile or odd command input against the real binary over loopback, for
SMTP, POP3 and IMAP alike: a command line longer than one receive buffer is
skipped through its line end and refused, whether it arrives in one send or
in several, and nothing of it ever runs (not the command hidden in its tail);
a NUL in an echoed line never cuts the reply; an IMAP line without a tag gets
the untagged error, never an earlier command's tag; an empty answer ends a
SASL exchange at once; a login refused for want of TLS journals the name
that tried.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import os
import re
import socket
import time
import unittest

from qor_e2e import ServiceFixture, holds_socket, server_socket_inode, wait_for

PASSWORD = "alice-pw"
# The bytes of one read on the server's side: longer lines are refused.
READ = 8192


def send_in_pieces(client, data, size=2000):
    """Sends `data` in several writes, so that it reaches the server in
    several reads."""
    for i in range(0, len(data), size):
        client.send(data[i:i + size])
        time.sleep(0.05)


def read_to_end(c, timeout=10):
    """What the server sends up to the end of file, after what the client
    has buffered, and how the wait ended: "eof", "reset" or "timeout"."""
    received = c.buf
    c.sock.settimeout(timeout)
    try:
        while True:
            chunk = c.sock.recv(4096)
            if not chunk:
                return received, "eof"
            received += chunk
    except ConnectionResetError:
        return received, "reset"
    except socket.timeout:
        return received, "timeout"


class InputSoundnessTest(unittest.TestCase):
    extra = {}

    def setUp(self):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO"}
        config.update(self.extra)
        self.svc = ServiceFixture(config, start=False)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", PASSWORD)
        self.svc.start()
        self.assertTrue(self.svc.ready(("SMTP", "POP3", "IMAP")), self.svc.stderr())

    def greeted(self, kind):
        c = self.svc.client(kind)
        self.assertNotEqual(c.line(), b"")
        return c

    def imap_logged_in(self):
        c = self.greeted("IMAP")
        c.send("l1 LOGIN alice %s\r\n" % PASSWORD)
        self.assertTrue(c.line().startswith(b"l1 OK"))
        return c

    def imap_reply(self, c, tag):
        """The lines up to and including the tagged one."""
        lines = []
        while not lines or not lines[-1].startswith(tag + b" "):
            line = c.line()
            self.assertTrue(line.endswith(b"\r\n"), lines + [line])
            lines.append(line)
        return lines


class LongLineTest(InputSoundnessTest):
    def test_long_line_never_runs_in_any_protocol(self):
        # (protocol, the long line's head, its hidden tail, the refusal, a
        # follow-up command and the start of its answer)
        cases = [
            ("SMTP", b"NOOP ", b"QUIT", b"500 Command line too long\r\n", b"NOOP\r\n", b"250 "),
            ("POP3", b"NOOP ", b"QUIT", b"-ERR Command line too long\r\n", b"QUIT\r\n", b"+OK"),
            ("IMAP", b"a NOOP ", b"b LOGOUT", b"a BAD Command line too long\r\n", b"c NOOP\r\n", b"c OK"),
            ("IMAP", b"", b"b LOGOUT", b"* BAD Command line too long\r\n", b"c NOOP\r\n", b"c OK"),
        ]
        for kind, head, tail, refusal, follow, answer in cases:
            for pieces in (False, True):
                with self.subTest(kind=kind, head=head, pieces=pieces):
                    c = self.greeted(kind)
                    line = head + b"x" * (READ - len(head)) + b" " + tail + b"\r\n"
                    # Line end and the next command come with the line's last bytes.
                    if pieces:
                        send_in_pieces(c, line + follow)
                    else:
                        c.send(line + follow)
                    self.assertEqual(c.line(), refusal)
                    self.assertTrue(c.line().startswith(answer))

    def test_long_imap_line_hides_no_command_after_login(self):
        c = self.imap_logged_in()
        c.send("a1 CREATE Victim\r\n")
        self.assertTrue(c.line().startswith(b"a1 OK"))
        victim = os.path.join(self.alice, "FOLDERS", "Victim")
        self.assertTrue(os.path.isdir(victim))
        for pieces in (False, True):
            with self.subTest(pieces=pieces):
                line = b'a4 SEARCH SUBJECT "' + b"x" * 8173 + b'a5 DELETE "Victim"\r\n'
                if pieces:
                    send_in_pieces(c, line)
                else:
                    c.send(line)
                c.send(b"a6 NOOP\r\n")
                self.assertEqual(self.imap_reply(c, b"a6")[0], b"a4 BAD Command line too long\r\n")
                self.assertTrue(os.path.isdir(victim))
        # A line exactly at the limit (with its CR LF, one read) still runs.
        c.send(b"a7 NOOP" + b" " * (READ - 9) + b"\r\n")
        self.assertTrue(self.imap_reply(c, b"a7")[-1].startswith(b"a7 OK"))


class EchoAndTagTest(InputSoundnessTest):
    def test_imap_lines_without_tag_and_echoed_control_bytes(self):
        c = self.imap_logged_in()
        cases = [
            # (line, the whole reply) -- a tagless line never takes an
            # earlier command's tag, and is never run.
            (b"a1 NOOP\r\n", None),
            (b"garbage\r\n", [b"* BAD Command line without a tag\r\n"]),
            (b"NOOP\r\n", [b"* BAD Command line without a tag\r\n"]),
            (b"t\x00 NOOP\r\n", [b"* BAD Command line without a tag\r\n"]),
        ]
        for line, reply in cases:
            with self.subTest(line=line):
                c.send(line)
                got = [c.line()]
                if reply is not None:
                    self.assertEqual(got, reply)
                c.send(b"z NOOP\r\n")
                self.assertTrue(self.imap_reply(c, b"z")[-1].startswith(b"z OK"))
        # A NUL in an echoed line: one whole reply line, control bytes
        # written out, and the next reply stands on its own.
        c.send(b"t1 X\x00\x1b\r\nt2 NOOP\r\n")
        first = c.line()
        self.assertRegex(first, rb"^t1 (NO|BAD) [\x20-\x7e]*\r\n$")
        self.assertNotIn(b"\x00", first)
        self.assertTrue(self.imap_reply(c, b"t2")[-1].startswith(b"t2 OK"))


class SaslEmptyAnswerTest(InputSoundnessTest):
    def test_empty_answer_ends_the_exchange(self):
        # (protocol, the command, the answer that ends the exchange, a
        # follow-up command and the start of its answer)
        cases = [
            ("IMAP", b"a1 AUTHENTICATE PLAIN\r\n", b"a1 NO Authentication credentials invalid\r\n",
             b"a2 NOOP\r\n", b"a2 OK"),
            ("IMAP", b"a1 AUTHENTICATE LOGIN\r\n", b"a1 NO Authentication credentials invalid\r\n",
             b"a2 NOOP\r\n", b"a2 OK"),
            ("SMTP", b"AUTH LOGIN\r\n", b"501", b"NOOP\r\n", b"250 "),
            ("POP3", b"AUTH PLAIN\r\n", b"-ERR", b"NOOP\r\n", b"-ERR Not logged in"),
        ]
        for kind, command, end, follow, answer in cases:
            for together in (False, True):
                with self.subTest(kind=kind, command=command, together=together):
                    c = self.greeted(kind)
                    if kind == "SMTP":
                        c.send(b"EHLO client.test\r\n")
                        while not c.line().startswith(b"250 "):
                            pass
                    c.send(command)
                    self.assertRegex(c.line(), rb"^(\+|334)")
                    # The empty line alone, or with the next command behind it.
                    if together:
                        c.send(b"\r\n" + follow)
                    else:
                        c.send(b"\r\n")
                    self.assertTrue(c.line().startswith(end))
                    if not together:
                        c.send(follow)
                    self.assertTrue(c.line().startswith(answer))


class ReadBoundaryTest(InputSoundnessTest):
    """The same bytes get the same answers wherever the reads end, in every
    protocol: lines split from their line ends, lone CRs, literals, and
    blank lines alone in a read or among other lines (blank lines are no
    commands: they get no answer)."""

    IMAP = (b"a1 LOGIN alice {8}\r\n" + PASSWORD.encode() + b"\r\n"
            b"\r\n \r\n"
            b"b1 NOOP\rb2 NOOP\nb3 NOOP\r\n"
            b"u1 FOO {3}\r\nab{5}\r\nu2 NOOP\r\n"
            b"zz LOGOUT\r\n")
    # The command words vary in case only to tell their places apart.
    SMTP = (b"EHLO client.test\r\n"
            b"NOOP\r\n\r\nnoop\r\n"
            b" \r\n\t\r\n"
            b"Noop\r\n\nRSET\r\n"
            b"QUIT\r\n")
    POP3 = (b"NOOP\r\n\r\n"
            b"USER alice\r\n \r\n"
            b"PASS " + PASSWORD.encode() + b"\r\n\n\r\n"
            b"STAT\r\n\r\n"
            b"QUIT\r\n")

    def transcript(self, kind, stream, cuts):
        """Everything the server sends for `stream` written in pieces that
        end at `cuts`, each its own read on the server's side, up to the end
        of the connection (the stream's last command ends it). A reset is
        part of the transcript."""
        c = self.greeted(kind)
        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        at = 0
        for cut in list(cuts) + [len(stream)]:
            if cut > at:
                c.send(stream[at:cut])
                at = cut
                time.sleep(0.2)
        # Bounded for a session that never reads the last command.
        received, end = read_to_end(c)
        return received + b"[reset]" if end == "reset" else received

    def same_wherever_the_reads_end(self, kind, stream, points):
        whole = self.transcript(kind, stream, ())
        for name, cuts in points.items():
            with self.subTest(kind=kind, split=name):
                self.assertEqual(self.transcript(kind, stream, cuts), whole)
        return whole

    @staticmethod
    def after(stream, marker, extra=0):
        return stream.index(marker) + len(marker) + extra

    def test_transcript_does_not_depend_on_the_reads(self):
        s = self.IMAP

        def after(marker):
            return self.after(s, marker)

        whole = self.same_wherever_the_reads_end("IMAP", s, {
            "announcement CR | LF": [after(b"{8}\r")],
            "before the announcement's CR": [after(b"{8}")],
            "blank lines in a read of their own": [after(b"-pw\r\n"), after(b"\r\n \r\n")],
            "blank line's CR | LF": [after(b"-pw\r\n\r")],
            "lone CR, then the next line's start": [after(b"b2 NOOP")],
            "lone CR at the read's end": [after(b"b1 NOOP\r")],
            "literal holding {5}, CR | LF": [after(b"FOO {3}\r")],
            "inside the literal": [after(b"FOO {3}\r\nab{")],
        })
        self.assertIn(b"a1 OK", whole)
        self.assertIn(b"u1 BAD unknown command (u1 FOO {3}\\x0D\\x0Aab{5})", whole)
        self.assertIn(b"zz OK", whole)

    def test_blank_lines_get_no_answer_wherever_the_reads_end(self):
        s = self.SMTP

        def after(marker):
            return self.after(s, marker)

        blanks = range(after(b"NOOP\r\n"), after(b"Noop\r\n\n") + 1)
        whole = self.same_wherever_the_reads_end("SMTP", s, {
            "blank line in a read of its own": [after(b"NOOP\r\n"), after(b"NOOP\r\n\r\n")],
            "blank line at the start of a read": [after(b"NOOP\r\n")],
            "blank line's CR | LF": [after(b"NOOP\r\n\r")],
            "white-space lines in reads of their own": [after(b"noop\r\n"), after(b"noop\r\n \r\n"),
                                                        after(b"\t\r\n")],
            "CR | LF LF | the next command": [after(b"Noop\r"), after(b"Noop\r\n\n")],
            "one byte per read through the blank lines": list(blanks),
        })
        replies = whole.split(b"\r\n")
        self.assertEqual([r[:4] for r in replies if r[:3].isdigit() and r[3:4] == b" "],
                         [b"250 "] * 5 + [b"221 "], whole)

        s = self.POP3

        def after(marker):
            return self.after(s, marker)

        whole = self.same_wherever_the_reads_end("POP3", s, {
            "blank line in a read of its own": [after(b"NOOP\r\n"), after(b"NOOP\r\n\r\n")],
            "blank line's CR | LF": [after(b"NOOP\r\n\r")],
            "white-space line in a read of its own": [after(b"alice\r\n"), after(b"alice\r\n \r\n")],
            "CR | LF LF": [after(b"-pw\r"), after(b"-pw\r\n\n")],
            "LF | CR LF": [after(b"-pw\r\n\n")],
            "blank line before QUIT alone": [after(b"STAT\r\n"), after(b"STAT\r\n\r\n")],
        })
        self.assertNotIn(b"unknown command", whole)
        self.assertEqual([r.split(b" ")[0] for r in whole.split(b"\r\n") if r], [b"-ERR"] + [b"+OK"] * 4, whole)


class LastReplyTest(InputSoundnessTest):
    """When the server ends a session after its last reply, that reply
    arrives and the connection ends without a reset, also when the client
    still sends: the LF of the closing command's CR LF in a read of its own,
    or more after it."""

    def end_of_session(self, c):
        """What arrives up to the end of file, and the error the socket holds
        a moment later (a reset that came after the end of file)."""
        received, end = read_to_end(c)
        if end == "reset":
            return received + b"[reset]", 0
        if end == "timeout":
            return received + b"[no end]", 0
        time.sleep(0.05)
        return received, c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)

    def test_closing_command_with_its_lf_in_a_read_of_its_own(self):
        # (protocol, the commands up to the closing one's CR, its reply)
        cases = [
            ("SMTP", b"NOOP\r\nQUIT\r", b"221 "),
            ("POP3", b"NOOP\r\nQUIT\r", b"+OK"),
            ("IMAP", b"a NOOP\r\nb LOGOUT\r", b"b OK"),
        ]
        for kind, head, last in cases:
            for nodelay in (False, True):
                with self.subTest(kind=kind, nodelay=nodelay):
                    for n in range(30):
                        c = self.greeted(kind)
                        if nodelay:
                            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        c.send(head)
                        time.sleep(0.02)
                        c.send(b"\n")
                        received, error = self.end_of_session(c)
                        c.close()
                        lines = received.split(b"\r\n")
                        self.assertEqual(lines[-1], b"", (n, received))
                        self.assertTrue(lines[-2].startswith(last), (n, received))
                        self.assertEqual(error, 0, (n, received))

    def test_client_that_goes_on_sending_after_the_last_reply(self):
        pid = self.svc.proc.pid
        for kind, closing in (("SMTP", b"QUIT\r\n"), ("POP3", b"QUIT\r\n"), ("IMAP", b"z LOGOUT\r\n")):
            with self.subTest(kind=kind):
                c = self.greeted(kind)
                inode = server_socket_inode(self.svc.ports[kind], c.sock.getsockname()[1])
                self.assertTrue(inode)
                c.send(closing)
                received, error = self.end_of_session(c)
                self.assertNotIn(b"[", received)
                self.assertEqual(error, 0)
                # More lines after the end: taken and dropped, no reset.
                for _ in range(3):
                    c.send(b"NOOP\r\n")
                    time.sleep(0.05)
                self.assertEqual(c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR), 0)
                # A client that never closes its end does not keep the
                # server's descriptor.
                self.assertTrue(wait_for(lambda: not holds_socket(pid, inode), 30))
                c.close()


class TlsRequiredAuditTest(InputSoundnessTest):
    extra = {"IMAP_ALLOW_LOGIN_WO_TLS": "NO"}

    def test_refused_login_names_the_account(self):
        c = self.greeted("IMAP")
        c.send("a1 LOGIN alice %s\r\n" % PASSWORD)
        self.assertTrue(c.line().startswith(b"a1 NO LOGIN incorrect, perform TLS negotiation"))
        pattern = r'"ACCOUNT=alice" "DOMAIN=[^"]*" "LOGGED_IN=0" "IP=127\.0\.0\.1" "ACTION=login/IMAP" ' \
                  r'"RESULT=fail" "INFO=requires STARTTLS before LOGIN"'
        self.assertTrue(wait_for(lambda: re.search(pattern, self.svc.audit()), 60), self.svc.audit())
        # A name with control bytes reaches the journal escaped.
        c.send(b'a2 LOGIN "eve\x1b[2J" x\r\n')
        self.assertTrue(c.line().startswith(b"a2 NO"))
        self.assertTrue(wait_for(lambda: "ACCOUNT=eve\\x1B[2J" in self.svc.audit(), 60), self.svc.audit())


if __name__ == "__main__":
    unittest.main()
