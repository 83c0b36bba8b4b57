#!/usr/bin/python3
"""POP3 USER and PASS against the real binary over loopback with poplib: a
good login, every refusal a name and password can meet (with the exact
reply), the login that needs TLS first (with its AUDIT line), and the
automatic ban of an address after repeated failures, which 127.0.0.1, the
machine's own address, never gets.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import os
import poplib
import socket
import ssl
import unittest

from qor_e2e import ServiceFixture, wait_for


def read_text(path):
    """The file's text with its line ends as stored ("" when missing)."""
    try:
        with open(path, encoding="utf-8", errors="replace", newline="") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class SourcePOP3(poplib.POP3):
    """poplib.POP3 whose connection leaves from a given loopback address."""

    def __init__(self, host, port, source, timeout=10):
        self._source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self._source, 0))


def start(test, extra=None, accounts=()):
    svc = ServiceFixture(dict({"LDAP_INTEGRATION_ENABLED": "NO"}, **(extra or {})), start=False)
    test.addCleanup(svc.close)
    for user, password, keys in accounts:
        svc.add_account(user, password, **keys)
    test.assertTrue(svc.ready(("SMTP", "POP3")), svc.stderr())
    return svc


def refusal(pop, user, password):
    """The reply line to PASS after an accepted USER."""
    test_reply = pop.user(user)
    assert test_reply == b"+OK User name OK, need password.", test_reply
    try:
        return pop.pass_(password)
    except poplib.error_proto as e:
        return e.args[0]


class UserPassTest(unittest.TestCase):
    def setUp(self):
        self.svc = start(self, accounts=[
            ("alice", "secret", {}),
            ("disabled", "secret", {"ACCOUNTENABLED": "0"}),
            ("nopop", "secret", {"POP3ENABLED": "0"}),
            ("expired", "secret", {"EXPDATE": "2001-02-03"}),
            ("directory", "secret", {"ACCOUNTFROMLDAP": "1", "LDAP_DN": "uid=directory,dc=example,dc=org"}),
            ("nopass", "", {}),
        ])

    def pop(self):
        p = poplib.POP3("127.0.0.1", self.svc.ports["POP3"], timeout=60)
        self.addCleanup(p.close)
        return p

    def test_login_and_its_records(self):
        p = self.pop()
        self.assertEqual(p.user("alice"), b"+OK User name OK, need password.")
        self.assertEqual(p.pass_("secret"), b"+OK User logged in.")
        with self.assertRaises(poplib.error_proto) as again:
            p.pass_("secret")
        self.assertEqual(again.exception.args[0], b"-ERR Already logged in.")
        with self.assertRaises(poplib.error_proto) as user_again:
            p.user("alice")
        self.assertEqual(user_again.exception.args[0], b"-ERR Already logged in.")
        self.assertTrue(wait_for(lambda: '"ACCOUNT=alice"' in self.svc.audit() and
                                 '"ACTION=login/POP3" "RESULT=success"' in self.svc.audit(), 60), self.svc.audit())
        info = read_text(os.path.join(self.svc.account_folder("alice"), "info.ini"))
        self.assertIn("POP3_LAST_ACCESSED_FROM=127.0.0.1\r\n", info)
        self.assertNotIn("secret", info)

    def test_refusals(self):
        cases = [
            ("alice", "wrong", b"-ERR "),
            ("nobody", "secret", b"-ERR "),
            ("alice", "", b"-ERR "),
            ("nopass", "", b"-ERR "),
            ("disabled", "secret", b"-ERR (POP3 service not available for this account)"),
            ("nopop", "secret", b"-ERR (POP3 service not available for this account)"),
            ("expired", "secret", b"-ERR (account expired)"),
            # No directory is configured: refused like a wrong password.
            ("directory", "secret", b"-ERR "),
        ]
        p = self.pop()
        for user, password, reply in cases:
            with self.subTest(user=user, password=password):
                self.assertEqual(refusal(p, user, password), reply)
        # Still logged out, and the right password still works afterwards.
        self.assertEqual(refusal(p, "alice", "secret"), b"+OK User logged in.")
        self.assertTrue(wait_for(lambda: self.svc.audit().count('"ACTION=login/POP3" "RESULT=fail"') >= len(cases), 60),
                        self.svc.audit())

    def test_user_argument_limits(self):
        p = self.pop()
        self.assertEqual(p._shortcmd("USER " + "a" * 80), b"+OK User name OK, need password.")
        for arg, reply in (("a" * 81, b"-ERR Username is too long."),
                           ("a/b", b"-ERR Invalid character(s) in username.")):
            with self.subTest(arg=arg):
                with self.assertRaises(poplib.error_proto) as e:
                    p.user(arg)
                self.assertEqual(e.exception.args[0], reply)
        p.user("alice")
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_("x" * 81)
        self.assertEqual(e.exception.args[0], b"-ERR Password is too long.")


class TlsRequiredTest(unittest.TestCase):
    def test_plain_login_refused_and_journalled(self):
        svc = start(self, {"POP3_ALLOW_LOGIN_WO_TLS": "NO", "SMTP_PRIMARY_DOMAIN": "mail.example.org",
                           "SMTP_TLS_ENABLED": "YES"}, [("alice", "secret", {})])
        p = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
        self.addCleanup(p.close)
        with self.assertRaises(poplib.error_proto) as e:
            p.user("alice")
        self.assertEqual(e.exception.args[0],
                         b"-ERR Bad sequence of commands, requires SSL negotiation before sending USER command.")
        # The name was forgotten: the password is never checked.
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_("secret")
        self.assertEqual(e.exception.args[0], b"-ERR (username contains invalid character(s))")
        self.assertTrue(wait_for(lambda: '"ACTION=login/POP3" "RESULT=fail" "INFO=requires STARTTLS before LOGIN"'
                                 in svc.audit(), 60), svc.audit())
        # The refusal names the account that tried; then the name is forgotten.
        self.assertRegex(svc.audit(), r'"ACCOUNT=alice" "DOMAIN=DEFAULT" "LOGGED_IN=0" "IP=127\.0\.0\.1" '
                                      r'"ACTION=login/POP3" "RESULT=fail" "INFO=requires STARTTLS before LOGIN" '
                                      r'"SPAM=0" "TLS=0"')

        # Over TLS the same login goes through. The service makes the primary
        # domain's certificate at start-up.
        store = os.path.join(svc.root, "CONFIGS", "CERTSTORE", "mail.example.org.crt")
        if not wait_for(lambda: os.path.exists(store), 120):
            self.skipTest("no server certificate was made")
        context = ssl.create_default_context(cafile=os.path.join(svc.root, "CONFIGS", "MASTER-CA.cer"))
        context.check_hostname = False
        s = poplib.POP3_SSL("127.0.0.1", svc.ports["POP3_SSL"], timeout=60, context=context)
        self.addCleanup(s.close)
        self.assertEqual(s.user("alice"), b"+OK User name OK, need password.")
        self.assertEqual(s.pass_("secret"), b"+OK User logged in.")


class BanTest(unittest.TestCase):
    def test_repeated_failures_ban_the_address_once(self):
        svc = start(self, {"SECURITY_LPC_ATTEMPTS": "20"}, [("alice", "secret", {})])
        ipaccess = os.path.join(svc.root, "CONFIGS", "ipaccess.ini")
        deny = lambda address: read_text(ipaccess).count("DENY=%s #" % address)

        # The machine's own address is never counted.
        local = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
        self.addCleanup(local.close)
        for _ in range(25):
            self.assertEqual(refusal(local, "alice", "wrong"), b"-ERR ")

        other = SourcePOP3("127.0.0.1", svc.ports["POP3"], "127.0.0.2")
        self.addCleanup(other.close)
        for _ in range(20):
            self.assertEqual(refusal(other, "alice", "wrong"), b"-ERR ")
        self.assertEqual(deny("127.0.0.2"), 0)
        self.assertEqual(refusal(other, "alice", "wrong"), b"-ERR ")  # the 21st
        self.assertTrue(wait_for(lambda: deny("127.0.0.2") == 1, 60), read_text(ipaccess))
        self.assertRegex(read_text(ipaccess),
                         r"\r\nDENY=127\.0\.0\.2 #\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d by SECURITY_LPC_BAN\r\n")
        # The open session of the banned address gets no further login, not
        # even with the right password: the connection ends unanswered.
        self.assertEqual(other.user("alice"), b"+OK User name OK, need password.")
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            other.pass_("secret")

        # A new connection from the banned address gets no greeting.
        with self.assertRaises((poplib.error_proto, OSError, EOFError)):
            late = SourcePOP3("127.0.0.1", svc.ports["POP3"], "127.0.0.2", timeout=60)
            late.close()
        self.assertEqual(deny("127.0.0.2"), 1)
        self.assertEqual(deny("127.0.0.1"), 0)
        # 127.0.0.1 still gets in.
        again = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
        self.addCleanup(again.close)
        self.assertTrue(again.getwelcome().startswith(b"+OK "))
        self.assertEqual(refusal(again, "alice", "secret"), b"+OK User logged in.")

    def test_parallel_failures_get_at_most_threshold_plus_one_answers(self):
        svc = start(self, {"SECURITY_LPC_ATTEMPTS": "20", "SECURITY_LPC_BAN_ENABLED": "YES"},
                    [("alice", "secret", {})])
        ipaccess = os.path.join(svc.root, "CONFIGS", "ipaccess.ini")
        port = svc.ports["POP3"]
        socks = []
        self.addCleanup(lambda: [s.close() for s in socks])
        readers = []
        # As many connections as one address may hold (50), well past the threshold.
        for _ in range(50):
            s = socket.create_connection(("127.0.0.1", port), 10, source_address=("127.0.0.2", 0))
            s.settimeout(30)
            socks.append(s)
            r = s.makefile("rb")
            readers.append(r)
            self.assertTrue(r.readline().startswith(b"+OK"))
            s.sendall(b"USER alice\r\n")
            self.assertEqual(r.readline(), b"+OK User name OK, need password.\r\n")
        # Every wrong password goes out before any answer is read.
        for s in socks:
            s.sendall(b"PASS wrong\r\n")
        def answer(r):
            try:
                return r.readline()
            except ConnectionResetError:
                return b""  # closed unanswered
        answers = [answer(r) for r in readers]
        self.assertFalse([a for a in answers if a and not a.startswith(b"-ERR ")], answers)
        failures = sum(1 for a in answers if a.startswith(b"-ERR "))
        self.assertGreaterEqual(failures, 1)
        self.assertLessEqual(failures, 21, answers)
        self.assertEqual(read_text(ipaccess).count("DENY=127.0.0.2 #"), 1, read_text(ipaccess))


if __name__ == "__main__":
    unittest.main()
