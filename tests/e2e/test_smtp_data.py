#!/usr/bin/python3
"""SMTP message data against the real binary over loopback: a message stored
byte for byte apart from the Received line (dot lines, a "QUIT" line, NUL
bytes, bare LF); dot-stuffing and the end marker split across reads and the
64 KiB spool pieces; MAIL, RCPT, DATA, the message and QUIT in one write; an
empty message; the size limit answered 552 after the whole message with the
connection still usable and nothing left in INCOMING; a header refused with
530 without its body lines being taken as commands.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import glob
import os
import re
import smtplib
import socket
import ssl
import sys
import time
import unittest

from qor_e2e import Client, ServiceFixture, wait_for, without_received, without_return_path

DOMAIN = "example.test"

HEADER = (
    b"From: Sender <sender@outside.test>\r\n"
    b"To: Alice <alice@example.test>\r\n"
    b"Subject: data test\r\n"
    b"Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    b"Message-ID: <data-test-1@outside.test>\r\n"
    b"\r\n"
)


def stuff(content):
    """Dot-stuffing as a client does it (line starts after CR LF only)."""
    out = b"." + content if content.startswith(b".") else content
    return out.replace(b"\r\n.", b"\r\n..")


class Session:
    """A raw SMTP conversation on a Client."""

    def __init__(self, client):
        self.c = client
        self.c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        assert self.reply().startswith(b"220 ")

    def reply(self):
        """One whole reply (all its lines)."""
        text = b""
        while True:
            line = self.c.line()
            if not line:
                return text
            text += line
            if len(line) < 4 or line[3:4] != b"-":
                return text

    def command(self, line):
        self.c.send(line + b"\r\n")
        return self.reply()

    def envelope(self, rcpt=b"alice@example.test"):
        assert self.command(b"EHLO client.test").startswith(b"250")
        assert self.command(b"MAIL FROM:<sender@outside.test>").startswith(b"250")
        assert self.command(b"RCPT TO:<" + rcpt + b">").startswith(b"250")
        assert self.command(b"DATA").startswith(b"354")


class DataTestBase(unittest.TestCase):
    extra = {}
    more_accounts = {}  # user -> (password, info keys)

    def setUp(self):
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                  "SMTP_ARCHIVE_ENABLED": "NO", "SMTP_MAXMAILSIZE": "20"}
        config.update(self.extra)
        self.svc = ServiceFixture(config, start=False)
        self.addCleanup(self.svc.close)
        self.addCleanup(self.svc.stop)
        self.svc.add_account("alice", "alice-pw")
        for user, (password, info) in self.more_accounts.items():
            self.svc.add_account(user, password, **info)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def stored(self):
        """The stored INBOX copies of alice, oldest first, without the Received line."""
        files = sorted(glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "USERS", "alice", "FOLDERS", "INBOX",
                                              "*.eml")))
        out = []
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            if without_return_path(data).startswith(b"Received: from 127.0.0.1 by "):  # not a notice of the server's
                out.append(without_received(data))
        return out

    def notices(self):
        files = glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "USERS", "alice", "FOLDERS", "INBOX", "*.eml"))
        out = []
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            if not without_return_path(data).startswith(b"Received: from 127.0.0.1 by "):
                out.append(data)
        return out

    def incoming(self):
        return glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "INCOMING", "*"))

    def assertStored(self, expected):
        """The INBOX holds exactly these messages (compared without dumping megabytes)."""
        got = self.stored()
        self.assertEqual(len(got), len(expected), [len(g) for g in got])
        for g, e in zip(got, expected):
            if g != e:
                at = next((i for i in range(min(len(g), len(e))) if g[i] != e[i]), min(len(g), len(e)))
                self.fail("stored %d bytes, expected %d; first difference at %d: %r != %r"
                          % (len(g), len(e), at, g[max(0, at - 20):at + 20], e[max(0, at - 20):at + 20]))

    def session(self):
        return Session(self.svc.client("SMTP"))

    def cut_off_after(self, data):
        """Sends an envelope and `data`, then closes the connection."""
        s = self.session()
        s.envelope()
        s.c.send(data)
        time.sleep(0.2)
        s.c.close()


class SmtpDataTest(DataTestBase):
    def test_transfer_cut_off_leaves_nothing(self):
        self.cut_off_after(HEADER + b"partial body\r\n")
        self.assertTrue(wait_for(lambda: "connection closed during mail transfer" in self.svc.journal("SMTP"), 60),
                        self.svc.journal("SMTP"))
        self.assertEqual(self.incoming(), [])
        self.assertStored([])

    def test_message_is_stored_as_sent(self):
        body = (b".leading dot\r\n"
                b"..two dots\r\n"
                b".\r\n"  # a lone dot line in the message
                b"QUIT\r\n"
                b"nul\x00after the nul\r\n"
                b"bare\nline feed\r\n"
                b"last line\r\n")
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        self.addCleanup(s.close)
        self.assertEqual(s.sendmail("sender@outside.test", ["alice@example.test"], HEADER + body), {})
        self.assertEqual(s.noop()[0], 250)
        s.quit()
        self.assertStored([HEADER + body])
        self.assertEqual(self.incoming(), [])

    def test_stuffing_and_end_marker_split_across_reads_and_pieces(self):
        # 200 KiB of lines that all begin with a stuffed dot, sent in writes
        # that end at awkward places: inside "\r\n..", right after it, and
        # the end marker itself cut in two.
        lines = [b".line %06d " % i + b"x" * 40 + b"\r\n" for i in range(4000)]
        content = HEADER + b"".join(lines)
        data = stuff(content) + b".\r\n"
        cuts = []
        pos = 0
        for size in (65535, 65536, 65537, 1, 2, 3, 8191, 8192, 8193):
            pos += size
            cuts.append(pos)
        cuts.append(len(data) - 2)  # "...\r\n." | "\r\n"
        cuts.append(len(data) - 1)  # "\r" | "\n"
        s = self.session()
        s.envelope()
        start = 0
        for end in cuts + [len(data)]:
            if end > start:
                s.c.send(data[start:end])
                time.sleep(0.02)
                start = end
        self.assertTrue(s.reply().startswith(b"250 Ok, mail queued"))
        self.assertTrue(s.command(b"NOOP").startswith(b"250"))
        self.assertStored([content])

    def test_pipelined_envelope_and_message_in_one_write(self):
        body = b"pipelined body\r\n..dot\r\n"
        s = self.session()
        self.assertTrue(s.command(b"EHLO client.test").startswith(b"250"))
        s.c.send(b"MAIL FROM:<sender@outside.test>\r\nRCPT TO:<alice@example.test>\r\nDATA\r\n" +
                 HEADER + body + b".\r\nQUIT\r\n")
        replies = [s.reply() for _ in range(5)]
        self.assertEqual([r[:3] for r in replies], [b"250", b"250", b"354", b"250", b"221"], replies)
        self.assertEqual(replies[3], b"250 Ok, mail queued\r\n")
        self.assertStored([HEADER + b"pipelined body\r\n.dot\r\n"])

    def test_data_line_split_from_its_line_feed(self):
        # "DATA\r" ends one read and its "\n" comes with the message: an
        # empty message still ends at once, and a message is stored as sent.
        for message in (b"", HEADER + b"..dotted\r\n"):
            s = self.session()
            self.assertTrue(s.command(b"EHLO client.test").startswith(b"250"))
            s.c.send(b"MAIL FROM:<sender@outside.test>\r\nRCPT TO:<alice@example.test>\r\nDATA\r")
            self.assertEqual([s.reply()[:3] for _ in range(3)], [b"250", b"250", b"354"])
            s.c.send(b"\n" + stuff(message) + b".\r\n")
            self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n")
            s.c.close()
        self.assertEqual(len(self.stored()), 2)
        self.assertIn(HEADER + b"..dotted\r\n", self.stored())

    def test_quit_read_alone_is_a_body_line(self):
        s = self.session()
        s.envelope()
        for part in (HEADER, b"QUIT\r\n", b"after\r\n", b".\r\n"):
            s.c.send(part)
            time.sleep(0.05)
        self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n")
        self.assertStored([HEADER + b"QUIT\r\nafter\r\n"])

    def test_empty_message_completes(self):
        s = self.session()
        s.envelope()
        s.c.send(b".\r\n")
        self.assertTrue(s.reply().startswith(b"250"))
        self.assertTrue(s.command(b"NOOP").startswith(b"250"))
        self.assertEqual(len(self.stored()), 1)

    def test_size_limit_refuses_after_the_whole_message_and_the_session_goes_on(self):
        limit = 20 * 1024 * 1024
        line = b"y" * 1022 + b"\r\n"
        # Lines that look like commands are data and stay unseen.
        body = b"QUIT\r\nRSET\r\n" + line * (limit // len(line) + 64)
        s = self.session()
        s.envelope()
        s.c.sock.sendall(HEADER + body + b".\r\n")
        s.c.sock.settimeout(60)
        self.assertEqual(s.reply(), b"552 Mail DATA is too large\r\n")
        self.assertEqual(self.incoming(), [])
        self.assertStored([])
        # The local recipient is told.
        notices = self.notices()
        self.assertEqual(len(notices), 1)
        self.assertIn(b"Notice for failure on receiving over size-limit email message", notices[0])
        # The connection is still usable for the next message.
        s.envelope()
        s.c.send(HEADER + b"small\r\n.\r\n")
        self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n")
        self.assertStored([HEADER + b"small\r\n"])

    def test_message_just_at_the_limit_is_taken(self):
        limit = 20 * 1024 * 1024
        filler = limit - len(HEADER) - 2
        content = HEADER + b"z" * filler + b"\r\n"
        self.assertEqual(len(content), limit)
        s = self.session()
        s.envelope()
        s.c.sock.sendall(content + b".\r\n")
        s.c.sock.settimeout(60)
        self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n")
        self.assertStored([content])

    def test_binary_header_without_blank_line_is_refused(self):
        s = self.session()
        s.envelope()
        s.c.send("Subject: café and no blank line\r\nRSET\r\n.\r\n".encode("utf-8"))
        self.assertEqual(s.reply(), b"530 Invliad header by rfc822 standard detected\r\n")
        self.assertEqual(self.incoming(), [])
        self.assertTrue(wait_for(lambda: '"INFO=not an email"' in self.svc.journal("SMTP"), 60),
                        self.svc.journal("SMTP"))
        # The transaction was reset: DATA needs a new envelope.
        s.envelope()
        s.c.send(HEADER + b"fine\r\n.\r\n")
        self.assertEqual(s.reply(), b"250 Ok, mail queued\r\n")


class SmtpDataReceivedLineTest(DataTestBase):
    more_accounts = {"bulker": ("bulk-pw", {"BULKMODEENABLED": "1"})}

    def test_received_line_first_and_the_bulk_mark_of_a_bulk_account(self):
        received = re.compile(rb"Received: from 127\.0\.0\.1 by [^ \r\n]+ with QOR Mail Server\([^)\r\n]*\); "
                              rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")
        for user, sender in ((None, "sender@outside.test"), ("bulker", "bulker@example.test")):
            s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
            self.addCleanup(s.close)
            if user:
                s.login(user, "bulk-pw")
            self.assertEqual(s.sendmail(sender, ["alice@example.test"], HEADER + b"from %s\r\n" % sender.encode()), {})
            s.quit()
        stored = {}
        for path in glob.glob(os.path.join(self.svc.root, "HOSTS", "*", "USERS", "alice", "FOLDERS", "INBOX", "*.eml")):
            with open(path, "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"Return-Path: <%s>\r\n" % (b"bulker@example.test" if b"Precedence" in data
                                                                          else b"sender@outside.test")), data[:200])
            data = without_return_path(data)
            m = received.match(data)
            self.assertIsNotNone(m, data[:200])
            stored[data[m.end():]] = True
        self.assertEqual(sorted(stored), sorted([
            HEADER + b"from sender@outside.test\r\n",
            b"Precedence: bulk\r\n" + HEADER + b"from bulker@example.test\r\n",
        ]))


class SmtpDataTlsAndCorruptMailsTest(DataTestBase):
    extra = {"SMTP_TLS_ENABLED": "YES", "SMTP_ACCEPT_CORRUPT_MAILS": "YES", "SMTP_TLS_AUTO_FALLBACK": "YES"}

    def wait_for_certificate(self):
        cert = os.path.join(self.svc.root, "CONFIGS", "CERTSTORE", DOMAIN + ".crt")
        self.assertTrue(wait_for(lambda: os.path.exists(cert), 60))

    def test_message_over_starttls(self):
        self.wait_for_certificate()
        content = HEADER + b"".join(b"..tls line %05d\r\n" % i for i in range(20000))
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        self.addCleanup(s.close)
        s.starttls(context=ssl._create_unverified_context())
        self.assertEqual(s.sendmail("sender@outside.test", ["alice@example.test"], content), {})
        self.assertEqual(s.noop()[0], 250)
        s.quit()
        self.assertStored([content])

    def test_transfer_cut_off_after_the_header_is_delivered(self):
        self.cut_off_after(HEADER + b"partial body\r\n")
        self.assertTrue(wait_for(lambda: len(self.stored()) == 1, 60))
        self.assertStored([HEADER + b"partial body\r\n"])

    def test_tls_transfer_cut_off_keeps_starttls_for_the_client(self):
        # A client that drops its TLS connection during DATA (no TLS close,
        # just the TCP end) has ended the transfer; its TLS works, so its
        # next connection is still offered STARTTLS.
        self.wait_for_certificate()
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        self.addCleanup(s.close)
        s.starttls(context=ssl._create_unverified_context())
        s.ehlo("client.test")
        self.assertEqual(s.mail("sender@outside.test")[0], 250)
        self.assertEqual(s.rcpt("alice@example.test")[0], 250)
        s.putcmd("DATA")
        self.assertEqual(s.getreply()[0], 354)
        s.sock.sendall(HEADER + b"partial body over tls\r\n")
        time.sleep(0.3)
        s.sock.shutdown(socket.SHUT_RDWR)
        s.close()
        self.assertTrue(wait_for(lambda: len(self.stored()) == 1, 60))
        self.assertStored([HEADER + b"partial body over tls\r\n"])
        again = self.session()
        self.assertIn(b"STARTTLS", again.command(b"EHLO again.test"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
