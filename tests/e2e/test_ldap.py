#!/usr/bin/python3
"""Accounts from an LDAP directory, against a real slapd on loopback: the
synchronisation makes accounts and group accounts with the directory's
attributes, directory users log in by IMAP, POP3 and SMTP AUTH with their
directory passwords, a changed password counts at once, users gone from the
directory are disabled or deleted, and an unreachable directory or a
refused service account changes nothing and bans nobody.

Every test starts its own slapd and service and stops both; every wait is
bounded."""
import os
import imaplib
import poplib
import smtplib
import socket
import time
import unittest

from qor_e2e import ServiceFixture, read_text, wait_for
from slapd_e2e import BASE_LDIF, SERVICE_DN, SERVICE_PW, SUFFIX, Slapd, StatusListener, encipher


def person(uid, sn, given, password, extra=""):
    return ("dn: uid=%s,ou=people,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: %s\ncn: %s %s\n"
            "sn: %s\ngivenName: %s\nuserPassword: %s\n%s\n" % (uid, uid, given, sn, sn, given, password, extra))


def group(name, *uids):
    return ("dn: cn=%s,ou=groups,dc=example,dc=org\nobjectClass: groupOfNames\ncn: %s\n" % (name, name)
            + "".join("member: uid=%s,ou=people,dc=example,dc=org\n" % u for u in uids) + "\n")


def ini(path):
    """info.ini as a dict ({} when missing)."""
    out = {}
    for line in read_text(path).splitlines():
        if "=" in line and not line.startswith("#"):
            k, v = line.split("=", 1)
            out[k.strip()] = v.strip()
    return out


class SourcePOP3(poplib.POP3):
    """poplib.POP3 whose connection leaves from a given loopback address."""

    def __init__(self, host, port, source, timeout=10):
        self._source = source
        super().__init__(host, port, timeout=timeout)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=(self._source, 0))


class DirectoryTest(unittest.TestCase):
    """A service pointed at a slapd: `directory_type` "LINUX" or "WINDOWS"."""

    def start(self, directory_type, ldif, extra=None, slapd_conf="", accounts=(), service_password=SERVICE_PW):
        self.slapd = Slapd(slapd_conf)
        self.addCleanup(self.slapd.close)
        self.slapd.start()
        self.slapd.add(BASE_LDIF + "\n" + ldif)
        self.svc = ServiceFixture(start=False)
        self.addCleanup(self.svc.close)
        self.status = StatusListener(self.svc.common)
        self.addCleanup(self.status.close)
        for user, password, keys in accounts:
            self.svc.add_account(user, password, **keys)
        self.ldap_config = {
            "LDAP_INTEGRATION_ENABLED": "YES",
            "LDAP_INTEGRATION_TYPE": directory_type,
            "LDAP_INTEGRATION_HOST": "127.0.0.1",
            "LDAP_INTEGRATION_PORT": str(self.slapd.port),
            "LDAP_INTEGRATION_DC": SUFFIX,
            "LDAP_INTEGRATION_USER": SERVICE_DN,
            "LDAP_INTEGRATION_PASSWORDSHADOW": encipher(self.svc.root, service_password),
            "LDAP_INTEGRATION_ACCT_REMOVAL_OPTION": "DISABLE",
            "LDAP_INTEGRATION_POLLING_INTERVAL": "60",
        }
        self.ldap_config.update(extra or {})
        self.svc.write_config(self.config_lines())
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        self.addCleanup(self.svc.stop)
        # The first synchronisation runs at service start.
        self.first_notice = self.status.wait(self.is_sync_notice, 120)
        self.assertTrue(self.first_notice, self.status.snapshot())

    def config_lines(self):
        return "".join("%s=%s\r\n" % kv for kv in self.ldap_config.items())

    def resync(self, expect="", **changes):
        """Changes LDAP keys (any change starts a synchronisation) and waits
        for a later notice holding `expect`; returns that notice."""
        before = len(self.status.snapshot())
        self.ldap_config.update(changes)
        self.svc.write_config(self.config_lines())
        notice = self.status.wait(lambda r: self.is_sync_notice(r) and expect in r, 60, skip=before)
        self.assertTrue(notice, self.status.snapshot())
        return notice

    @staticmethod
    def is_sync_notice(record):
        return record.startswith("1.1.") and ("LDAP sync completed successfully" in record or "CLDAPclient:" in record)

    def home(self, user):
        return self.svc.account_folder(user)

    def info(self, user):
        return ini(os.path.join(self.home(user), "info.ini"))

    def pop3_login(self, user, password, source=None):
        if source:
            p = SourcePOP3("127.0.0.1", self.svc.ports["POP3"], source)
        else:
            p = poplib.POP3("127.0.0.1", self.svc.ports["POP3"], timeout=60)
        try:
            p.user(user)
            try:
                return p.pass_(password)
            except poplib.error_proto as e:
                return e.args[0]
        finally:
            try:
                p.quit()  # frees the maildrop before its answer
            except (poplib.error_proto, OSError):
                p.close()

    def imap_login(self, user, password):
        m = imaplib.IMAP4("127.0.0.1", self.svc.ports["IMAP"], timeout=60)
        try:
            try:
                return m.login(user, password)[0]
            except imaplib.IMAP4.error:
                return "NO"
        finally:
            try:
                m.logout()
            except (imaplib.IMAP4.error, OSError):
                m.shutdown()

    def smtp_login(self, user, password):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60)
        try:
            s.ehlo("client.example")
            try:
                return s.login(user, password)[0]
            except smtplib.SMTPAuthenticationError as e:
                return e.smtp_code
        finally:
            s.close()


class LinuxDirectoryTest(DirectoryTest):
    def test_synchronisation_logins_and_removal(self):
        people = (person("alice", "Liddell", "Alice", "alice-pw",
                         "objectClass: user\ndepartment: Wonder=land\ntitle: Explorer\nmobile: +1 555 0100\n"
                         "telephoneNumber: +1 555 0101\n")
                  + person("bob", "Builder", "Bob", "bob-pw")
                  + person("dave", "Jones", "Dave", "dave-pw")
                  + person("carol", "Local", "Carol", "carol-dir-pw")
                  + person("Administrator", "Admin", "Admin", "admin-pw")
                  + group("Sales Team", "alice", "bob")
                  + group("Users", "alice"))
        self.start("LINUX", people, accounts=[("carol", "carol-local-pw", {"DEPARTMENT": "Kept"})])
        carol_before = read_text(os.path.join(self.home("carol"), "info.ini"))

        self.assertIn("LDAP sync completed successfully", self.first_notice)
        alice = self.info("alice")
        self.assertEqual(alice["ACCOUNTFROMLDAP"], "1")
        self.assertEqual(alice["ACCOUNTENABLED"], "1")
        self.assertEqual(alice["FULLNAME"], "Liddell Alice")
        self.assertEqual(alice["LDAP_DN"], "uid%3Dalice,ou%3Dpeople,dc%3Dexample,dc%3Dorg")
        self.assertEqual(alice["MEMBEROFGROUPS"], "Sales Team")  # "Users" is a built-in group
        self.assertEqual(alice["DEPARTMENT"], "Wonder%3Dland")
        self.assertEqual((alice["TITLE"], alice["CELLPHONE"], alice["TELNO"]),
                         ("Explorer", "+1 555 0100", "+1 555 0101"))
        sales = self.info("Sales_Team")
        self.assertEqual(sorted(sales["MEMBERS"].split(",")), ["alice", "bob"])
        self.assertEqual((sales["GROUP"], sales["AUTHENTICATEWITH"], sales["ACCOUNTFROMLDAP"]),
                         ("GROUP_ACCOUNT", "NOLOGIN", "1"))
        self.assertEqual((sales["IMAPENABLED"], sales["POP3ENABLED"], sales["SMTPENABLED"]), ("0", "0", "0"))
        for skipped in ("administrator", "users"):
            self.assertFalse(os.path.exists(self.home(skipped)), skipped)
        # A local account of the same name keeps all its keys.
        self.assertEqual(read_text(os.path.join(self.home("carol"), "info.ini")), carol_before)

        # Directory passwords log in; wrong and empty ones do not.
        self.assertTrue(wait_for(lambda: self.pop3_login("alice", "alice-pw") == b"+OK User logged in.", 60))
        self.assertEqual(self.pop3_login("alice", "wrong"), b"-ERR ")
        self.assertEqual(self.pop3_login("alice", ""), b"-ERR ")
        self.assertEqual(self.smtp_login("alice", "alice-pw"), 235)
        self.assertEqual(self.smtp_login("alice", "wrong"), 535)
        self.assertEqual(self.imap_login("alice", "alice-pw"), "OK")
        self.assertEqual(self.imap_login("alice", "wrong"), "NO")
        self.assertEqual(self.imap_login("alice", ""), "NO")
        self.assertEqual(self.pop3_login("carol", "carol-dir-pw"), b"-ERR ")
        self.assertEqual(self.pop3_login("carol", "carol-local-pw"), b"+OK User logged in.")
        self.assertEqual(self.pop3_login("Sales_Team", ""), b"-ERR (account is not allowed to login)")
        # The password given never reaches the record.
        self.assertNotIn("alice-pw", read_text(os.path.join(self.home("alice"), "info.ini")))
        self.assertEqual(self.info("alice").get("PASSWORDSHADOW"), alice.get("PASSWORDSHADOW"))

        # A password changed in the directory counts at once.
        self.slapd.set_password("uid=alice,ou=people," + SUFFIX, "alice-new")
        self.assertEqual(self.pop3_login("alice", "alice-pw"), b"-ERR ")
        self.assertEqual(self.pop3_login("alice", "alice-new"), b"+OK User logged in.")
        self.assertEqual(self.imap_login("alice", "alice-pw"), "NO")
        self.assertEqual(self.imap_login("alice", "alice-new"), "OK")

        # A refused service account: the read stops, nothing is disabled.
        self.resync("ldap_bind_s failed", LDAP_INTEGRATION_PASSWORDSHADOW=encipher(self.svc.root, "not-the-password"))
        self.slapd.delete("uid=bob,ou=people," + SUFFIX)
        notice = self.resync("CLDAPclient:", LDAP_INTEGRATION_POLLING_INTERVAL="59")
        self.assertTrue(notice.startswith("1.1.1 "), notice)
        self.assertIn("CLDAPclient: ldap_bind_s failed with 0x31", notice)
        self.assertEqual(self.info("bob")["ACCOUNTENABLED"], "1")

        # With the right service account, bob (gone) is disabled.
        self.resync("LDAP sync completed successfully",
                    LDAP_INTEGRATION_PASSWORDSHADOW=encipher(self.svc.root, SERVICE_PW))
        self.assertTrue(wait_for(lambda: self.info("bob").get("ACCOUNTENABLED") == "0", 60))
        self.assertTrue(os.path.exists(self.home("bob")))
        self.assertEqual(self.info("alice")["ACCOUNTENABLED"], "1")
        self.assertTrue(self.status.wait(lambda r: r.startswith("3.1.9 ") and "REFRESH_USER" in r, 20))
        self.assertEqual(self.pop3_login("bob", "bob-pw"), b"-ERR ")

        # DELETE removes the account with its mail.
        self.resync("LDAP sync completed successfully", LDAP_INTEGRATION_ACCT_REMOVAL_OPTION="DELETE")
        self.slapd.delete("uid=dave,ou=people," + SUFFIX)
        self.resync("LDAP sync completed successfully", LDAP_INTEGRATION_POLLING_INTERVAL="58")
        self.assertTrue(wait_for(lambda: not os.path.exists(self.home("dave")), 60))
        self.assertTrue(os.path.exists(self.home("bob")))  # disabled already: left alone
        self.assertTrue(os.path.exists(self.home("alice")))
        self.assertEqual(read_text(os.path.join(self.home("carol"), "info.ini")).count("ACCOUNTFROMLDAP=0"), 1)

        # The directory stops answering: nothing changes, logins fail with
        # the usual reply, the console is told, and nobody is banned.
        self.slapd.stop()
        alice_before = self.info("alice")
        self.resync("CLDAPclient: ldap_connect failed with 0x51", LDAP_INTEGRATION_POLLING_INTERVAL="61")
        self.assertEqual(self.info("alice")["ACCOUNTENABLED"], "1")
        self.assertEqual(self.info("Sales_Team")["ACCOUNTENABLED"], "1")
        for _ in range(12):  # more than SECURITY_LPC_ATTEMPTS
            self.assertEqual(self.pop3_login("alice", "alice-new", source="127.0.0.2"), b"-ERR ")
        self.assertEqual(self.imap_login("alice", "alice-new"), "NO")
        self.assertTrue(self.status.wait(lambda r: r.startswith("1.1.1 ") and "Unable to authenticate user "
                                         "credential with LDAP server(CLDAPclient: ldap_connect failed with 0x51)"
                                         in r, 20), self.status.snapshot())
        self.assertNotIn("DENY=127.0.0.2", read_text(os.path.join(self.svc.root, "CONFIGS", "ipaccess.ini")))
        self.assertEqual(self.info("alice")["ACCOUNTENABLED"], alice_before["ACCOUNTENABLED"])

        # Back again: the same address still gets in.
        self.slapd.start()
        self.assertEqual(self.pop3_login("alice", "alice-new", source="127.0.0.2"), b"+OK User logged in.")

    def check_large_directory(self, slapd_conf, complete):
        many = "".join(person("u%03d" % i, "User", "Number%d" % i, "pw") for i in range(520))
        # "ghost" was made from the directory and is no longer in it.
        self.start("LINUX", many, slapd_conf=slapd_conf,
                   accounts=[("ghost", "", {"ACCOUNTFROMLDAP": "1", "LDAP_DN": "uid%3Dghost"})])
        users = os.path.join(self.svc.root, "HOSTS", "DEFAULT", "USERS")
        missing = [i for i in range(520) if not os.path.exists(os.path.join(users, "u%03d" % i, "info.ini"))]
        if complete:
            self.assertIn("LDAP sync completed successfully", self.first_notice)
            self.assertEqual(missing, [])
            self.assertEqual(self.info("ghost")["ACCOUNTENABLED"], "0")
        else:
            self.assertIn("CLDAPclient: ldap_search_s failed with 0x4", self.first_notice)
            self.assertTrue(missing)
            self.assertEqual(self.info("ghost")["ACCOUNTENABLED"], "1")

    def test_paged_read_gets_past_the_plain_size_limit(self):
        # The service account may page through everything; a plain search
        # would stop at 500 entries.
        self.check_large_directory(
            'limits dn.exact="%s" size.soft=500 size.hard=500 size.prtotal=unlimited' % SERVICE_DN, True)

    def test_read_cut_short_by_the_server_disables_nobody(self):
        # The server's limit stops the read at 500 entries: a failure.
        self.check_large_directory("", False)


class WindowsDirectoryTest(DirectoryTest):
    def test_accounts_by_account_name(self):
        def ad_user(uid, name, control, password):
            return person(uid, "Smith", "John", password,
                          "objectClass: user\nobjectCategory: person\nsAMAccountName: %s\n"
                          "userAccountControl: %d\ndepartment: Sales\n" % (name, control))
        entries = (ad_user("jsmith", "JSmith", 512, "john-pw")
                   + ad_user("dora", "dora", 514, "dora-pw")
                   + ad_user("star", "st*r", 512, "star-pw")
                   + ad_user("krbtgt", "krbtgt", 514, "x")
                   + person("nobody", "No", "Body", "nobody-pw")  # not a "user" entry
                   + group("Domain Users", "jsmith"))
        self.start("WINDOWS", entries)
        self.assertIn("LDAP sync completed successfully", self.first_notice)
        self.assertEqual(self.info("JSmith").get("ACCOUNTFROMLDAP"), "1")
        self.assertTrue(os.path.isdir(os.path.join(self.svc.root, "HOSTS", "DEFAULT", "USERS", "jsmith")))
        john = self.info("JSmith")
        self.assertEqual((john["ACCOUNTENABLED"], john["DEPARTMENT"], john["FULLNAME"]), ("1", "Sales", "Smith John"))
        self.assertEqual(john.get("MEMBEROFGROUPS", ""), "")  # "Domain Users" is built in
        self.assertEqual(john.get("LDAP_DN", ""), "")
        # A user the directory has disabled starts disabled.
        self.assertEqual(self.info("dora")["ACCOUNTENABLED"], "0")
        # Names with characters forbidden in account names, built-in names
        # and entries that are no users never become accounts.
        for name in ("krbtgt", "nobody", "domain_users", "st*r"):
            self.assertFalse(os.path.exists(self.home(name)), name)

        # The login searches the entry by its account name, then binds as it.
        self.assertTrue(wait_for(lambda: self.pop3_login("jsmith", "john-pw") == b"+OK User logged in.", 60))
        self.assertEqual(self.pop3_login("JSmith", "wrong"), b"-ERR ")
        self.assertEqual(self.pop3_login("JSmith", ""), b"-ERR ")
        self.assertEqual(self.smtp_login("JSmith", "john-pw"), 235)
        self.assertEqual(self.pop3_login("dora", "dora-pw"), b"-ERR (POP3 service not available for this account)")

        # The directory enables dora: the next read enables her account.
        self.slapd.modify("dn: uid=dora,ou=people,%s\nchangetype: modify\nreplace: userAccountControl\n"
                          "userAccountControl: 512\n" % SUFFIX)
        self.resync("LDAP sync completed successfully", LDAP_INTEGRATION_POLLING_INTERVAL="61")
        self.assertTrue(wait_for(lambda: self.info("dora").get("ACCOUNTENABLED") == "1", 60))
        self.assertEqual(self.pop3_login("dora", "dora-pw"), b"+OK User logged in.")
        # Found again by every read although its directory name has capitals.
        self.assertEqual(self.info("JSmith")["ACCOUNTENABLED"], "1")


if __name__ == "__main__":
    unittest.main()
