#!/usr/bin/python3
"""The SMTP dialogue against the real binary over loopback: the greeting,
EHLO (exact lines, before and after login, single-line form), HELO, RSET,
NOOP, VRFY, EXPN of a mailing list, QUIT; AUTH PLAIN, LOGIN and CRAM-MD5
with right and wrong credentials; the TLS gate for logins; MAIL FROM accepted
and refused.

Each test class runs its own service on a temporary data root with free high
ports and stops it; every read is bounded by a socket time-out.
"""
import base64
import hashlib
import hmac
import os
import smtplib
import socket
import ssl
import unittest

from qor_e2e import Client, ServiceFixture, wait_for, smtp_reply as reply, smtp_command as command

PASSWORD = "S3cret-pass"
# The server names itself in the first EHLO line: this host's name.
HOST = socket.gethostname().encode()


def b64(text):
    return base64.b64encode(text.encode() if isinstance(text, str) else text).decode()


class DialogueService(unittest.TestCase):
    extra = {}
    lists = {}
    accounts = ["alice"]

    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture(dict({"LDAP_INTEGRATION_ENABLED": "NO"}, **cls.extra), start=False)
        try:
            for user in cls.accounts:
                cls.svc.add_account(user, PASSWORD)
            lists = os.path.join(cls.svc.host_folder(), "MAILINGLIST")
            os.makedirs(lists, exist_ok=True)
            for name, text in cls.lists.items():
                with open(os.path.join(lists, name), "w", newline="", encoding="utf-8") as f:
                    f.write(text)
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.svc.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def connect(self):
        c = self.svc.client("SMTP")
        self.assertRegex(c.line(), rb"^220 QOR Mail Server \S+ at \S+ ESMTP ready\r\n$")
        return c

    def login_plain(self, c, user="alice", password=PASSWORD):
        return command(c, "AUTH PLAIN " + b64("\0%s\0%s" % (user, password)))


class ConversationTest(DialogueService):
    lists = {
        "staff.lst": "# the staff\r\nalice@localhost\r\n\r\nbob@localhost\r\ncarol@localhost\r\n",
        "quiet.lst": "# nobody yet\r\n",
        "intl.lst": "alice@localhost\r\nj\u00f6rg@localhost\r\n",
    }
    accounts = ["alice", "j\u00f6rg"]

    def test_conversation_line_by_line(self):
        c = self.connect()
        # The first line is the server's own name, then the greeting words
        # (the client's address before a login).
        ehlo = (b"250-" + HOST + b" 127.0.0.1\r\n"
                b"250-AUTH LOGIN PLAIN CRAM-MD5\r\n"
                b"250-UTF8SMTPbis\r\n"
                b"250-SIZE 20971520\r\n"
                b"250 8BITMIME\r\n")
        self.assertEqual(command(c, "EHLO client.example"), ehlo)
        self.assertEqual(command(c, "HELO client.example"), b"250 nice to meet you\r\n")
        self.assertEqual(command(c, "RSET"), b"250 Ok\r\n")
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")
        # VRFY and EXPN need a login.
        self.assertEqual(command(c, "VRFY alice@localhost"), b"530 Not logged in, authentication required.\r\n")
        self.assertEqual(command(c, "EXPN staff"), b"530 Not logged in, authentication required.\r\n")
        self.assertEqual(self.login_plain(c), b"235 Authentication successful\r\n")
        # After a login without a domain the first EHLO line names DEFAULT.
        self.assertEqual(command(c, "EHLO client.example"), ehlo.replace(b" 127.0.0.1", b" DEFAULT"))
        self.assertEqual(command(c, "VRFY alice@localhost"), b"252 <alice@localhost> may be a valid email address\r\n")
        self.assertEqual(command(c, "VRFY nobody@localhost"), b"550 No such user here\r\n")
        self.assertEqual(command(c, "VRFY alice"), b"553 User ambiguous\r\n")
        # Non-ASCII answers only when the client asks with UTF8SMTPbis.
        self.assertEqual(command(c, "VRFY j\u00f6rg@localhost"), b"252 May be a valid email address\r\n")
        self.assertEqual(command(c, "VRFY j\u00f6rg@localhost UTF8SMTPbis"),
                         "252 <j\u00f6rg@localhost> may be a valid email address\r\n".encode())
        self.assertEqual(command(c, "EXPN intl"), b"250 alice@localhost\r\n")
        self.assertEqual(command(c, "EXPN intl UTF8SMTPbis"),
                         "250-j\u00f6rg@localhost\r\n250 alice@localhost\r\n".encode())
        # The first member comes last, on the closing line.
        self.assertEqual(command(c, "EXPN staff"),
                         b"250-bob@localhost\r\n250-carol@localhost\r\n250 alice@localhost\r\n")
        self.assertEqual(command(c, "EXPN STAFF"),
                         b"250-bob@localhost\r\n250-carol@localhost\r\n250 alice@localhost\r\n")
        self.assertEqual(command(c, "EXPN quiet"), b"250 \r\n")
        self.assertEqual(command(c, "EXPN missing"),
                         b"550 No such mailing list or mailing list being disabled\r\n")
        self.assertEqual(command(c, "EXPN ../alice"),
                         b"550 No such mailing list or mailing list being disabled\r\n")
        self.assertEqual(command(c, "QUIT"), b"221 Bye\r\n")
        self.assertTrue(c.closed_within(60))
        self.assertEqual(c.buf, b"")  # nothing after the 221
        self.assertTrue(wait_for(lambda: '"ACTION=logout/SMTP"' in self.svc.audit(), 60), self.svc.audit())

    def test_mail_from(self):
        c = self.connect()
        command(c, "EHLO client.example")
        cases = [
            ("MAIL FROM:<sender@example.org>", b"250 Ok\r\n"),
            ("MAIL FROM:<sender@example.org> SIZE=1000 BODY=8BITMIME", b"250 Ok\r\n"),
            ("MAIL FROM:<@relay.example,@r2.example:sender@example.org>", b"250 Ok\r\n"),
            ("MAIL FROM:<>", b"250 Ok\r\n"),
            ("MAIL FROM:<> SIZE=1000 BODY=8BITMIME", b"250 Ok\r\n"),
            ("MAIL FROM:<sender@example.org> SIZE=20971521", b"552 Message size exceeds fixed maximum message size\r\n"),
            ("MAIL FROM:<se;nder@example.org>", b"553 Sender (reverse path) email address is not accepted, "
                                                b"username (local-part) may include invalid character(s)\r\n"),
            ("MAIL FROM:<sen\x01der@example.org>", b"553 Sender (reverse path) email address is not accepted, "
                                                   b"address may include control character(s)\r\n"),
            ("MAIL FROM: <>", b"550 Sender (reverse path) email address is not accepted, "
                              b"unable to parse MAIL command\r\n"),
            ("MAIL TO:<sender@example.org>", b"550 Sender (reverse path) email address is not accepted\r\n"),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(command(c, line), expected)

    def test_smtplib_session(self):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            code, text = s.ehlo("client.example")
            self.assertEqual(code, 250)
            self.assertIn("auth", s.esmtp_features)
            self.assertEqual(s.esmtp_features["auth"].split(), ["LOGIN", "PLAIN", "CRAM-MD5"])
            self.assertEqual(s.esmtp_features["size"], "20971520")
            self.assertNotIn("starttls", s.esmtp_features)
            self.assertEqual(s.mail("sender@example.org"), (250, b"Ok"))
            self.assertEqual(s.rset(), (250, b"Ok"))
            self.assertEqual(s.noop(), (250, b"Ok"))


class AuthTest(DialogueService):

    def test_plain(self):
        c = self.connect()
        self.assertEqual(self.login_plain(c, password="wrong"), b"535 Authentication credentials invalid\r\n")
        self.assertEqual(self.login_plain(c), b"235 Authentication successful\r\n")
        # The response on its own line after an empty 334.
        self.assertEqual(command(c, "AUTH PLAIN"), b"334 \r\n")
        self.assertEqual(command(c, b64("authz\0alice\0" + PASSWORD)), b"235 Authentication successful\r\n")
        # Only one separator: refused as malformed.
        self.assertEqual(command(c, "AUTH PLAIN " + b64("\0alice" + PASSWORD)), b"501 Internal error\r\n")
        self.assertEqual(command(c, "AUTH PLAIN !!notbase64"), b"501 Internal error\r\n")
        self.assertEqual(command(c, "AUTH GSSAPI"), b"501 Internal error\r\n")
        audit = self.svc.audit()
        self.assertTrue(wait_for(lambda: self.svc.audit().count('"ACTION=login/SMTP"') >= 3, 60), audit)
        self.assertNotIn(PASSWORD, self.svc.audit())

    def test_login(self):
        c = self.connect()
        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
        # A line that is not Base64 leaves the exchange waiting for the name.
        self.assertEqual(command(c, "not base64!"), b"501 Internal error\r\n")
        self.assertEqual(command(c, b64("alice")), ("334 %s\r\n" % b64("Password:")).encode())
        self.assertEqual(command(c, b64(PASSWORD)), b"235 Authentication successful\r\n")
        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
        self.assertEqual(command(c, b64("alice")), ("334 %s\r\n" % b64("Password:")).encode())
        self.assertEqual(command(c, b64("nope")), b"535 Authentication credentials invalid\r\n")
        # "*" cancels an exchange; the next command is a command again.
        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
        self.assertEqual(command(c, "*"), b"501 Internal error\r\n")
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")
        # So does an empty line, at the name and at the password.
        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
        self.assertEqual(command(c, ""), b"501 Internal error\r\n")
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")
        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
        self.assertEqual(command(c, b64("alice")), ("334 %s\r\n" % b64("Password:")).encode())
        self.assertEqual(command(c, ""), b"501 Internal error\r\n")
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")

    def test_rcpt_before_mail_is_a_sequence_error_and_the_session_goes_on(self):
        c = self.connect()
        self.assertEqual(command(c, "RCPT TO:<alice@example.test>"),
                         b"503 Bad sequence of commands\r\n")
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")
        self.assertTrue(command(c, "MAIL FROM:<a@outside.test>").startswith(b"250 "))

    def test_smtplib_mechanisms(self):
        for mechanism in ("PLAIN", "LOGIN", "CRAM-MD5"):
            with self.subTest(mechanism=mechanism):
                with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
                    s.ehlo("client.example")
                    s.user, s.password = "alice", PASSWORD
                    method = {"PLAIN": s.auth_plain, "LOGIN": s.auth_login, "CRAM-MD5": s.auth_cram_md5}[mechanism]
                    self.assertEqual(s.auth(mechanism, method)[0], 235)
                with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
                    s.ehlo("client.example")
                    s.user, s.password = "alice", "wrong"
                    method = {"PLAIN": s.auth_plain, "LOGIN": s.auth_login, "CRAM-MD5": s.auth_cram_md5}[mechanism]
                    with self.assertRaises(smtplib.SMTPAuthenticationError) as cm:
                        s.auth(mechanism, method)
                    self.assertEqual(cm.exception.smtp_code, 535)

    def test_cram_md5_by_hand(self):
        c = self.connect()
        first = command(c, "AUTH CRAM-MD5")
        self.assertRegex(first, rb"^334 [A-Za-z0-9+/=]+\r\n$")
        challenge = base64.b64decode(first[4:-2])
        self.assertRegex(challenge, rb"^<[ 0-9]+\.\d+@\S+>$")
        digest = hmac.new(PASSWORD.encode(), challenge, hashlib.md5).hexdigest()
        self.assertEqual(command(c, b64("alice " + digest)), b"235 Authentication successful\r\n")
        command(c, "AUTH CRAM-MD5")
        self.assertRegex(command(c, b64("alice " + "0" * 32)), rb"^535 Authentication credentials invalid")

    def test_abandoned_cram_md5_leaves_no_digest_check_behind(self):
        # A CRAM-MD5 exchange ended by "*" or by EHLO: the next LOGIN or PLAIN
        # password is checked as a password, not as a digest.
        c = self.connect()
        for end_it in ("*", "EHLO client.example"):
            for mechanism in ("LOGIN", "PLAIN"):
                with self.subTest(end_it=end_it, mechanism=mechanism):
                    self.assertTrue(command(c, "AUTH CRAM-MD5").startswith(b"334 "))
                    self.assertTrue(command(c, end_it)[:3] in (b"501", b"250"))
                    if mechanism == "LOGIN":
                        self.assertEqual(command(c, "AUTH LOGIN"), ("334 %s\r\n" % b64("Username:")).encode())
                        self.assertEqual(command(c, b64("alice")), ("334 %s\r\n" % b64("Password:")).encode())
                        answer = command(c, b64(PASSWORD))
                    else:
                        self.assertEqual(command(c, "AUTH PLAIN"), b"334 \r\n")
                        answer = command(c, b64("\0alice\0" + PASSWORD))
                    self.assertEqual(answer, b"235 Authentication successful\r\n")


class AccountCaptureTest(DialogueService):
    extra = {"ACCOUNT_CAPTURE": "YES"}

    def test_cram_md5_answer_is_read_as_plain(self):
        c = self.connect()
        self.assertEqual(command(c, "EHLO client.example").splitlines()[1], b"250-AUTH LOGIN PLAIN")
        self.assertTrue(command(c, "AUTH CRAM-MD5").startswith(b"334 "))
        self.assertEqual(command(c, b64("\0alice\0" + PASSWORD)), b"235 Authentication successful\r\n")


class TlsGateTest(DialogueService):
    extra = {"SMTP_ALLOW_LOGIN_WO_TLS": "NO"}

    def test_every_auth_needs_tls(self):
        c = self.connect()
        refused = b"503 Bad sequence of commands, requires STARTTLS before sending AUTH command\r\n"
        self.assertEqual(self.login_plain(c), refused)
        self.assertEqual(command(c, "AUTH LOGIN"), refused)
        self.assertEqual(command(c, "AUTH CRAM-MD5"), refused)
        self.assertEqual(command(c, "NOOP"), b"250 Ok\r\n")
        self.assertTrue(wait_for(lambda: "requires STARTTLS before LOGIN" in self.svc.audit(), 60), self.svc.audit())


class StartTlsTest(DialogueService):
    extra = {"SMTP_ALLOW_LOGIN_WO_TLS": "NO", "SMTP_TLS_ENABLED": "YES", "SMTP_PRIMARY_DOMAIN": "example.test"}

    def test_starttls_offered_once_and_opens_the_gate(self):
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            s.ehlo("client.example")
            self.assertIn("starttls", s.esmtp_features)
            s.user, s.password = "alice", PASSWORD
            # (smtplib hands a 503 back instead of raising.)
            self.assertEqual(s.auth("PLAIN", s.auth_plain)[0], 503)
            self.assertEqual(s.starttls(context=context)[0], 220)
            s.ehlo("client.example")
            self.assertNotIn("starttls", s.esmtp_features)
            self.assertIn("auth", s.esmtp_features)
            self.assertEqual(s.auth("PLAIN", s.auth_plain)[0], 235)


class SingleLineEhloTest(DialogueService):
    extra = {"SMTP_SINGLE_LINE_EHLO": "YES", "SECURITY_CRAM_MD5_ENABLED": "NO"}

    def test_three_lines(self):
        c = self.connect()
        self.assertEqual(command(c, "EHLO client.example"),
                         b"250-" + HOST + b" QORMS\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n")


if __name__ == "__main__":
    unittest.main()
