#!/usr/bin/python3
"""RCPT TO against the real binary over loopback: local accounts, unknown
local recipients, aliases, domain literals, relaying without and with
authentication, the account's sender list and internal-only rule, the
recipient limit, the spam policy, grey listing (421, then accepted) and
logon-before-SMTP relaying restricted to the address that logged in and
given only by logins of accounts that may send by SMTP, while mail for local
recipients (the postmaster included) from that address is taken with any
sender.

Each test class runs its own service on a temporary data root with free
high ports and stops it; every read is bounded by a socket time-out.
"""
import base64
import imaplib
import os
import poplib
import smtplib
import socket
import unittest

from qor_e2e import ServiceFixture, wait_for, smtp_reply as reply, smtp_command as command

PASSWORD = "S3cret-pass"
RELAY_TEXT = (b"Sorry, SMTP Authentication required for Mail RELAY, please enable it in your email client "
              b"software or this error may also indicate that a SMTP server is on an IP-address of a "
              b"forward-path's domain part but this SMTP server is not handling mail messages of that "
              b"particular domain.")


class RcptService(unittest.TestCase):
    extra = {}
    ipaccess = None
    aliases = ""

    @classmethod
    def setUpClass(cls):
        cls.svc = ServiceFixture(dict({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": "example.test"},
                                      **cls.extra), ipaccess=cls.ipaccess, start=False)
        try:
            cls.svc.add_account("alice", PASSWORD)
            cls.add_accounts()
            if cls.aliases:
                with open(os.path.join(cls.svc.root, "CONFIGS", "alias.ini"), "w", newline="") as f:
                    f.write(cls.aliases)
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.svc.close()
            raise

    @classmethod
    def add_accounts(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()

    def session(self, sender="carol@outside.test", login=None):
        c = self.svc.client("SMTP")
        self.assertTrue(c.line().startswith(b"220 "))
        self.assertTrue(command(c, "EHLO client.test").startswith(b"250"))
        if login:
            token = base64.b64encode(("\0%s\0%s" % (login, PASSWORD)).encode()).decode()
            self.assertTrue(command(c, "AUTH PLAIN " + token).startswith(b"235"))
        self.assertEqual(command(c, "MAIL FROM:<%s>" % sender)[:3], b"250")
        return c


class RecipientTest(RcptService):
    extra = {"SMTP_BACKUPMX_FOR_DOMAIN": "backup.test"}
    aliases = "# aliases\r\nsales@localhost=alice@localhost\r\n"

    @classmethod
    def add_accounts(cls):
        cls.svc.add_account("boss", PASSWORD, ACCEPT_ONLY_FROM_MAILS="Alice@localhost, dave@partner.test")
        cls.svc.add_account("inner", PASSWORD, INTERNALONLYENABLED="1",
                            INTERNALONLY_INCLUDE_DOMAINS="partner.test")

    def test_local_unknown_alias_literal_and_form(self):
        c = self.session()
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "rcpt to:<ALICE@LOCALHOST>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<nobody@localhost>"), b"550 no such user in local domains\r\n")
        self.assertEqual(command(c, "RCPT TO:<sales@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<alice@[localhost]>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<anyone@backup.test>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT alice@localhost"), b"550 Recipient address is not accepted\r\n")
        self.assertEqual(command(c, "RCPT TO:<>"),
                         b"550 Recipient address is not accepted, unable to parse RCPT command, try to check "
                         b"your recipient email address\r\n")
        self.assertEqual(command(c, "RCPT TO:<al(ice@localhost>")[:3], b"550")
        self.assertTrue(wait_for(lambda: "no such user in local domains" in self.svc.journal("SMTP"), 60),
                        self.svc.journal("SMTP"))

    def test_relay_refused_without_login_and_accepted_with_it(self):
        c = self.session()
        self.assertEqual(command(c, "RCPT TO:<someone@elsewhere.test>"), b"550 " + RELAY_TEXT + b"\r\n")
        self.assertTrue(wait_for(lambda: "relaying is denied" in self.svc.journal("SMTP"), 60))
        c = self.session(sender="alice@localhost", login="alice")
        self.assertEqual(command(c, "RCPT TO:<someone@elsewhere.test>"), b"250 Ok\r\n")
        # An authenticated sender's mail to an unknown local name is not refused here.
        self.assertEqual(command(c, "RCPT TO:<nobody@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<a;b@elsewhere.test>"),
                         b"550 Recipient address is not accepted, username (local-part) may include invalid "
                         b"character(s), try to correct them\r\n")

    def test_smtplib_sendmail_relay_refused(self):
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            with self.assertRaises(smtplib.SMTPRecipientsRefused) as cm:
                s.sendmail("carol@outside.test", ["someone@elsewhere.test"], "Subject: x\r\n\r\nbody\r\n")
            code, text = cm.exception.recipients["someone@elsewhere.test"]
            self.assertEqual(code, 550)
            self.assertEqual(text, RELAY_TEXT)

    def test_sender_list_and_internal_only(self):
        c = self.session(sender="carol@outside.test")
        self.assertEqual(command(c, "RCPT TO:<boss@localhost>"),
                         b"553 Your email address is not allowed to send to this mail box.\r\n")
        self.assertEqual(command(c, "RCPT TO:<inner@localhost>"),
                         b"553 Message delivery failed because recipient is allowed to accept internal email "
                         b"messages only.\r\n")
        c = self.session(sender="dave@partner.test")
        self.assertEqual(command(c, "RCPT TO:<boss@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<inner@localhost>"), b"250 Ok\r\n")
        c = self.session(sender="alice@localhost")
        self.assertEqual(command(c, "RCPT TO:<boss@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<inner@localhost>"), b"250 Ok\r\n")

    def test_recipient_limit(self):
        c = self.session(sender="alice@localhost", login="alice")
        for i in range(100):
            self.assertEqual(command(c, "RCPT TO:<r%d@elsewhere.test>" % i), b"250 Ok\r\n", i)
        self.assertEqual(command(c, "RCPT TO:<r100@elsewhere.test>"),
                         b"550 Sorry, too many recipients, this system only allows 100 recipients.\r\n")
        # A new transaction starts counting again.
        self.assertEqual(command(c, "RSET"), b"250 Ok\r\n")
        self.assertEqual(command(c, "MAIL FROM:<alice@localhost>")[:3], b"250")
        self.assertEqual(command(c, "RCPT TO:<r0@elsewhere.test>"), b"250 Ok\r\n")


class PolicyTest(RcptService):
    extra = {"SPAM_GREY_LISTING_ENABLED": "YES", "SPAMHAUS_ACCEPT_SPAM": "NO"}
    ipaccess = "ALLOW=*.*.*.*\r\nBLACK=spam.test\r\n"

    def test_grey_listing_defers_first_attempt_only(self):
        c = self.session(sender="grey@outside.test")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"),
                         b"421 Message from (127.0.0.1) temporarily deferred (grey listing), please try again "
                         b"later\r\n")
        # The retry, here in a new connection, passes.
        c = self.session(sender="grey@outside.test")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")
        # Another pair is deferred again.
        c = self.session(sender="grey2@outside.test")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>")[:4], b"421 ")

    def test_grey_listing_with_smtplib(self):
        msg = "Subject: grey\r\n\r\nbody\r\n"
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            s.ehlo("client.test")
            s.mail("smtplib@outside.test")
            code, text = s.rcpt("alice@localhost")
            self.assertEqual(code, 421)
        with smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60) as s:
            s.ehlo("client.test")
            s.mail("smtplib@outside.test")
            self.assertEqual(s.rcpt("alice@localhost"), (250, b"Ok"))

    def test_authenticated_sessions_are_not_grey_listed(self):
        c = self.session(sender="alice@localhost", login="alice")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")
        # Mail out makes the answer welcome: the reply passes at once.
        self.assertEqual(command(c, "RCPT TO:<friend@elsewhere.test>"), b"250 Ok\r\n")
        c = self.session(sender="friend@elsewhere.test")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")

    def test_spam_policy_refuses_marked_sessions(self):
        c = self.session(sender="someone@spam.test")
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"),
                         b"550 Mail transaction is not accepted, violating system SPAM policy 5.\r\n")


class LogonBeforeSmtpTest(RcptService):
    extra = {"POP3_BEFORE_SMTP_ENABLED": "YES"}

    @classmethod
    def add_accounts(cls):
        cls.svc.add_account("bob", PASSWORD)
        # Another account with alice's name in another served domain.
        cls.svc.add_account("alice", PASSWORD, domain="example.test", DOMAIN="example.test")

    def test_relay_only_as_the_address_that_logged_in(self):
        p = poplib.POP3("127.0.0.1", self.svc.ports["POP3"], timeout=60)
        try:
            p.user("alice")
            p.pass_(PASSWORD)
        finally:
            p.quit()
        # The same address: may relay.
        c = self.session(sender="alice@localhost")
        self.assertEqual(command(c, "RCPT TO:<someone@elsewhere.test>"), b"250 Ok\r\n")
        # Another account's address: refused for outside recipients,
        # accepted for local ones.
        refused = (b"550 The SMTP relay service enabled by POP3/IMAP logon before SMTP is not available for this "
                   b"session since the local-part in MAIL envelope FROM is different from the logon username by "
                   b"this IP address.\r\n")
        c = self.session(sender="bob@localhost")
        self.assertEqual(command(c, "RCPT TO:<someone@elsewhere.test>"), refused)
        self.assertEqual(command(c, "RCPT TO:<alice@localhost>"), b"250 Ok\r\n")
        # The same local part in another domain is another account.
        c = self.session(sender="alice@example.test")
        self.assertEqual(command(c, "RCPT TO:<someone@elsewhere.test>"), refused)



class FromAddress:
    """poplib and imaplib clients that connect from a given loopback address."""

    class POP3(poplib.POP3):
        def __init__(self, source, port):
            self.source = source
            super().__init__("127.0.0.1", port, timeout=60)

        def _create_socket(self, timeout):
            return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))

    class IMAP4(imaplib.IMAP4):
        def __init__(self, source, port):
            self.source = source
            super().__init__("127.0.0.1", port, timeout=60)

        def _create_socket(self, timeout):
            return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))


class LogonBeforeSmtpNeedsSmtpTest(RcptService):
    extra = {"POP3_BEFORE_SMTP_ENABLED": "YES"}

    @classmethod
    def add_accounts(cls):
        cls.svc.add_account("nosend", PASSWORD, SMTPENABLED="0")
        cls.svc.add_account("sender", PASSWORD)

    def relay_from(self, source, sender):
        """The RCPT reply for a remote recipient in an unauthenticated session from `source`."""
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(source, 0))
        try:
            s.ehlo("client.test")
            self.assertEqual(s.mail(sender)[0], 250)
            return s.rcpt("someone@elsewhere.test")
        finally:
            s.quit()

    def test_only_accounts_that_may_send_stamp_their_address(self):
        # An account without SMTP logs in by POP3 (from 127.0.0.2) and by
        # IMAP (from 127.0.0.3): neither address may relay afterwards.
        p = FromAddress.POP3("127.0.0.2", self.svc.ports["POP3"])
        try:
            p.user("nosend")
            p.pass_(PASSWORD)
        finally:
            p.quit()
        i = FromAddress.IMAP4("127.0.0.3", self.svc.ports["IMAP"])
        try:
            self.assertEqual(i.login("nosend", PASSWORD)[0], "OK")
        finally:
            i.logout()
        for source in ("127.0.0.2", "127.0.0.3"):
            self.assertEqual(self.relay_from(source, "nosend@localhost"), (550, RELAY_TEXT), source)
        # An account that may send does stamp its address (from 127.0.0.4).
        p = FromAddress.POP3("127.0.0.4", self.svc.ports["POP3"])
        try:
            p.user("sender")
            p.pass_(PASSWORD)
        finally:
            p.quit()
        self.assertEqual(self.relay_from("127.0.0.4", "sender@localhost"), (250, b"Ok"))



class LocalMailAfterLogonTest(RcptService):
    """After an IMAP login from an address, mail from that address for what
    this server takes from anyone is still taken, whatever the sender; only
    mail it would relay must come from the account that logged in."""
    extra = {"POP3_BEFORE_SMTP_ENABLED": "YES", "SMTP_BACKUPMX_FOR_DOMAIN": "backup.test"}
    aliases = "# aliases\r\nsales@localhost=bob@localhost\r\naway@localhost=someone@elsewhere.test\r\n"
    SOURCE = "127.0.0.51"
    REFUSED = (550, b"The SMTP relay service enabled by POP3/IMAP logon before SMTP is not available for this "
                    b"session since the local-part in MAIL envelope FROM is different from the logon username by "
                    b"this IP address.")

    @classmethod
    def add_accounts(cls):
        cls.svc.add_account("bob", PASSWORD)

    def test_postmaster_and_local_recipients_with_any_sender(self):
        i = FromAddress.IMAP4(self.SOURCE, self.svc.ports["IMAP"])
        try:
            self.assertEqual(i.login("bob", PASSWORD)[0], "OK")
        finally:
            i.logout()
        cases = [
            ("postmaster@example.test", (250, b"Ok")),
            ("PostMaster@localhost", (250, b"Ok")),
            ("bob@localhost", (250, b"Ok")),
            ("someone@backup.test", (250, b"Ok")),
            ("sales@localhost", (250, b"Ok")),            # an alias of a local account
            ("away@localhost", self.REFUSED),             # an alias that leads out
            ("someone@elsewhere.test", self.REFUSED),
            ("nobody@example.test", self.REFUSED),
        ]
        for sender in ("", "someone@outside.test"):
            s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(self.SOURCE, 0))
            try:
                s.ehlo("client.test")
                for recipient, want in cases:
                    with self.subTest(sender=sender, recipient=recipient):
                        self.assertEqual(s.mail(sender)[0], 250)
                        self.assertEqual(s.rcpt(recipient), want)
                        s.rset()
                # A bounce to the postmaster goes through whole.
                self.assertEqual(s.sendmail(sender, ["postmaster@example.test"],
                                            "Subject: report\r\n\r\nfor the postmaster\r\n"), {})
            finally:
                s.quit()
        # The account's own address still relays.
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(self.SOURCE, 0))
        try:
            s.ehlo("client.test")
            self.assertEqual(s.mail("bob@localhost")[0], 250)
            self.assertEqual(s.rcpt("someone@elsewhere.test"), (250, b"Ok"))
        finally:
            s.quit()

if __name__ == "__main__":
    unittest.main(verbosity=2)
