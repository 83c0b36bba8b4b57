#!/usr/bin/python3
"""SPF, the DNS blocklist and DKIM signing against the real binary, with a
DNS responder on a loopback port serving the zones (QOR_DNS_SERVERS).

SPF (SPF_ENABLED=YES, clients on 127.0.0.5): a record that passes, one that
matches nothing (the "SPF-Failure " mark: the message is filed as spam and
the journal's SPAM value is 2), include chains, a record that includes
itself until the look-up limit ends the chain, a ptr whose name does not
resolve back to the client, and grey listing sparing a sender whose SPF passed.

Blocklist: the responder answers 127.0.0.2 for 5.0.0.127.<zone>: the session
gets the spam mark (SPAM=1, "spammer IP detected" on the connect line); with
the SBL switch off the same answer counts for nothing.

DKIM: an account of a domain whose key the certificate store holds and whose
record the responder publishes sends a message; the stored copy carries a
DKIM-Signature that Python's dkim module verifies against that record, and
text appended after signing breaks it. The key's record files are written
beside the key. Mail without a login stays unsigned.

Every test runs its own service and responder on free loopback ports and
stops both; every wait is bounded.
"""
import base64
import glob
import os
import re
import smtplib
import subprocess
import unittest

import dkim

from qor_dns import DnsResponder, ptr_name
from qor_e2e import ServiceFixture, read_text, wait_for

DOMAIN = "example.test"
ZONE = "zen.spamhaus.org"
# The clients connect from this loopback address: /etc/hosts names
# 127.0.0.1, so its reverse name would never be asked of the responder.
CLIENT = "127.0.0.5"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def message(subject="security test"):
    return ("From: Sender <sender@sender.test>\r\n"
            "To: Alice <alice@example.test>\r\n"
            "Subject: %s\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n"
            "\r\n"
            "first line\r\n"
            "second line\r\n" % subject).encode()


class MailSecurityTest(unittest.TestCase):
    def start(self, zone, extra=None, accounts=()):
        self.dns = DnsResponder(zone)
        self.dns.start()
        self.addCleanup(self.dns.stop)
        config = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                  "SMTP_ARCHIVE_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO"}
        config.update(extra or {})
        self.svc = ServiceFixture(config, start=False, dns_servers=self.dns.server_spec)
        self.addCleanup(self.svc.close)
        self.alice = self.svc.add_account("alice", "alice-pw", domain=DOMAIN)
        for user, domain in accounts:
            self.svc.add_account(user, user + "-pw", domain=domain)
        return self.svc

    def ready(self):
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def send(self, sender, data, login=None):
        s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(CLIENT, 0))
        try:
            if login:
                s.login(*login)
            s.sendmail(sender, ["alice@example.test"], data)
        finally:
            s.quit()

    def journal_line(self, pattern):
        line = self.svc.journal_line(pattern, "SMTP", 15)
        self.assertIsNotNone(line, self.svc.journal("SMTP"))
        return line

    def stored(self, folder="INBOX"):
        return sorted(glob.glob(os.path.join(self.alice, "FOLDERS", folder, "*.eml")))

    # -- SPF ------------------------------------------------------------------
    def test_spf_pass_no_match_include_limit_and_ptr(self):
        zone = {
            "pass.test": [("TXT", "v=spf1 ip4:127.0.0.0/24 -all")],
            "nomatch.test": [("TXT", "v=spf1 ip4:192.0.2.0/24 ?all")],
            "chain.test": [("TXT", "v=spf1 include:mid.test -all")],
            "mid.test": [("TXT", "v=spf1 include:leaf.test")],
            "leaf.test": [("TXT", "v=spf1 +a:host.leaf.test")],
            "host.leaf.test": [("A", CLIENT)],
            "loop.test": [("TXT", "v=spf1 include:loop.test")],
            "ptr.test": [("TXT", "v=spf1 ptr")],
            # The client's reverse name lies in ptr.test but resolves elsewhere.
            ptr_name(CLIENT): [("PTR", "mail.ptr.test")],
            "mail.ptr.test": [("A", "192.0.2.9")],
        }
        self.start(zone, {"SPF_ENABLED": "YES"})
        self.ready()
        # The self-including record passes the look-up limits: unable to
        # verify, so no mark.
        cases = [("a@pass.test", 0), ("b@nomatch.test", 2), ("c@chain.test", 0), ("d@loop.test", 0),
                 ("e@ptr.test", 2), ("f@none.test", 0)]
        for sender, spam in cases:
            self.send(sender, message("spf " + sender))
            line = self.journal_line(r'"FROM=%s".*"RESULT=success"' % re.escape(sender))
            self.assertIn('"SPAM=%d"' % spam, line, sender)
        # A failure is filed as spam, tagged before the subject.
        spam = self.stored("SPAM")
        self.assertEqual(len(spam), 2, spam)
        self.assertIn("SPF-Failure", read_text(spam[0]))
        # The self-including record stopped at the limit of 10 look-up terms.
        self.assertLessEqual(self.dns.queries.count(("loop.test", "TXT")), 11)

    def test_spf_lookup_limits_end_the_check_unverified(self):
        # Records that, checked in full, would ask thousands of questions and
        # fail: each check stops at a look-up limit and marks nothing.
        zone = {}
        mx_hosts = ["mx%d.hosts.test" % i for i in range(10)]
        for h in range(60):
            zone["h%d.t" % h] = [("MX", 10, host) for host in mx_hosts]
        for host in mx_hosts:
            zone[host] = [("A", "192.0.2.1")]
        # An include chain of 19 records with 20 mx terms each (as many as
        # one TXT string holds), 10 MX hosts a name.
        for r in range(19):
            terms = " ".join("mx:h%d.t" % ((r + t) % 60) for t in range(20))
            zone["r%d.test" % r] = [("TXT", "v=spf1 %s include:r%d.test -all" % (terms, r + 1))]
        zone["many.test"] = [("TXT", "v=spf1 mx:eleven.test -all")]
        zone["eleven.test"] = [("MX", 10, "mx%d.eleven.test" % i) for i in range(11)]
        zone["void.test"] = [("TXT", "v=spf1 a:n1.void.test a:n2.void.test a:n3.void.test -all")]
        self.start(zone, {"SPF_ENABLED": "YES", "DEBUG_LEVEL": "1"})
        self.ready()
        for sender, questions in (("a@r0.test", 10 * 11 + 1), ("b@many.test", 2), ("c@void.test", 4)):
            with self.subTest(sender=sender):
                before = len(self.dns.queries)
                self.send(sender, message("spf " + sender))
                line = self.journal_line(r'"FROM=%s".*"RESULT=success"' % re.escape(sender))
                self.assertIn('"SPAM=0"', line)
                asked = self.dns.queries[before:]
                self.assertLessEqual(len(asked), questions + 5, asked)  # (and the session's own)
        # No address of the eleven MX hosts was asked for; no message is spam.
        self.assertFalse([q for q in self.dns.queries if q[0].endswith(".eleven.test")])
        self.assertEqual(self.stored("SPAM"), [])

    def test_spf_repaired_ptr_passes_when_confirmed(self):
        zone = {
            "ptr.test": [("TXT", "v=spf1 ptr:ptr.test -all")],
            ptr_name(CLIENT): [("PTR", "mail.ptr.test")],
            "mail.ptr.test": [("A", CLIENT)],
            "evilptr.test": [("TXT", "v=spf1 ptr:r.test")],  # mail.ptr.test does not end in ".r.test"
        }
        self.start(zone, {"SPF_ENABLED": "YES"})
        self.ready()
        self.send("a@ptr.test", message())
        self.assertIn('"SPAM=0"', self.journal_line(r'"FROM=a@ptr\.test".*"RESULT=success"'))
        self.send("b@evilptr.test", message())
        self.assertIn('"SPAM=2"', self.journal_line(r'"FROM=b@evilptr\.test".*"RESULT=success"'))

    def test_grey_listing_spares_a_sender_whose_spf_passed(self):
        zone = {"pass.test": [("TXT", "v=spf1 ip4:127.0.0.0/24 -all")]}
        self.start(zone, {"SPF_ENABLED": "YES", "SPAM_GREY_LISTING_ENABLED": "YES"})
        self.ready()

        def rcpt(sender):
            s = smtplib.SMTP("127.0.0.1", self.svc.ports["SMTP"], timeout=60, source_address=(CLIENT, 0))
            try:
                s.ehlo("client.test")
                self.assertEqual(s.mail(sender)[0], 250)
                return s.rcpt("alice@example.test")[0]
            finally:
                s.close()
        # A sender whose SPF passed is never deferred; one without a record
        # is deferred once, then taken.
        self.assertEqual(rcpt("a@pass.test"), 250)
        self.assertEqual(rcpt("b@none.test"), 421)
        self.assertEqual(rcpt("b@none.test"), 250)

    # -- blocklist --------------------------------------------------------------
    def test_blocklisted_client_gets_the_spam_mark(self):
        listed = "5.0.0.127." + ZONE
        self.start({listed: [("A", "127.0.0.2")]}, {"SPAMHAUS_ZEN_ENABLED": "YES"})
        self.ready()
        self.send("someone@sender.test", message())
        line = self.journal_line(r'"FROM=someone@sender\.test".*"RESULT=success"')
        self.assertIn('"SPAM=1"', line)
        self.assertTrue(wait_for(lambda: "spammer IP detected" in self.svc.audit(), 10), self.svc.audit())
        self.assertEqual(len(self.stored("SPAM")), 1)
        self.assertIn((listed, "A"), self.dns.queries)

    def test_blocklist_answer_of_a_switched_off_list_counts_for_nothing(self):
        self.start({"5.0.0.127." + ZONE: [("A", "127.0.0.2")]},
                   {"SPAMHAUS_ZEN_ENABLED": "YES", "SPAMHAUS_ZEN_CHK_SBL": "NO"})
        self.ready()
        self.send("someone@sender.test", message())
        self.assertIn('"SPAM=0"', self.journal_line(r'"FROM=someone@sender\.test".*"RESULT=success"'))

    # -- DKIM ---------------------------------------------------------------------
    def dkim_signer(self, signer):
        """A service whose domain `signer` has a key and a published record;
        the record text."""
        svc = self.start({}, {"SMTP_SUB_DOMAIN": signer}, accounts=[("sender", signer)])
        store = os.path.join(svc.root, "CONFIGS", "CERTSTORE")
        os.makedirs(store, exist_ok=True)
        key = os.path.join(store, signer + ".key")
        subprocess.run(["openssl", "genrsa", "-out", key, "2048"], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(key, 0o600)
        der = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             timeout=60, capture_output=True).stdout
        record = "v=DKIM1; p=" + base64.b64encode(der).decode()
        # A character-string holds at most 255 bytes: the record goes in pieces.
        pieces = [record[i:i + 255] for i in range(0, len(record), 255)]
        self.dns.set("qorms._domainkey." + signer, [("TXT",) + tuple(pieces)])
        self.ready()
        return record

    def test_dkim_signature_verifies_against_the_published_record(self):
        signer = "signer.test"
        record = self.dkim_signer(signer)
        store = os.path.join(self.svc.root, "CONFIGS", "CERTSTORE")
        key = os.path.join(store, signer + ".key")

        data = message("signed").replace(b"sender@sender.test", b"sender@signer.test")
        self.send("sender@signer.test", data, login=("sender@signer.test", "sender-pw"))
        self.assertTrue(wait_for(lambda: len(self.stored()) == 1, 10))
        with open(self.stored()[0], "rb") as f:
            signed = f.read()
        self.assertRegex(signed.split(b"\r\n\r\n", 1)[0], rb"(^|\r\n)DKIM-Signature: v=1; a=rsa-sha256;")
        self.assertNotIn(b" l=", signed.split(b"\r\n\r\n", 1)[0])

        def dnsfunc(name, timeout=5):
            self.assertEqual(name.rstrip(b".").lower(), b"qorms._domainkey." + signer.encode())
            return record.encode()
        self.assertTrue(dkim.verify(signed, dnsfunc=dnsfunc))
        self.assertFalse(dkim.verify(signed + b"appended after signing\r\n", dnsfunc=dnsfunc))
        # The record files beside the key: the stored record is the published one.
        self.assertEqual(read_text(os.path.join(store, signer + "._domainkey")), record)
        self.assertTrue(os.path.exists(os.path.join(store, signer + ".pub")))
        self.assertEqual(os.stat(key).st_mode & 0o777, 0o600)

        # Without a login the message stays unsigned.
        self.send("x@signer.test", message("unsigned"))
        self.assertTrue(wait_for(lambda: len(self.stored()) == 2, 10))
        unsigned = [p for p in self.stored() if b"Subject: unsigned" in read_bytes(p)]
        self.assertEqual(len(unsigned), 1)
        with open(unsigned[0], "rb") as f:
            self.assertNotIn(b"DKIM-Signature", f.read())

    def test_dkim_signs_header_bytes_as_they_stand(self):
        signer = "signer.test"
        record = self.dkim_signer(signer)

        def dnsfunc(name, timeout=5):
            return record.encode()
        def stored_with(marker):
            found = []
            for path in self.stored() + self.stored("SPAM"):
                with open(path, "rb") as f:
                    text = f.read()
                if marker in text:
                    found.append(text)
            return found

        # (a signed field as sent, the bytes the stored message holds, the
        # body's second line, whether it is signed and verifies). A lone CR or
        # LF in a field is a line end at reception, and the line it leaves
        # continues the field (folded); 8-bit bytes of a field the reception
        # keeps as it stands are signed as they stand; a lone LF in the body
        # is a line end to some verifiers only, so such a message is left
        # unsigned.
        eight = b'Content-Type: text/plain; charset=us-ascii; name="Gr\xfc\xdfe \xe2\x82\xac"'
        cases = [(b"Subject: lone\rCR", b"Subject: lone\r\n CR\r\n", b"body\r\n", True),
                 (b"Subject: lone\nLF", b"Subject: lone\r\n LF\r\n", b"body\r\n", True),
                 (eight, eight + b"\r\n", b"body\r\n", True),
                 (b"Subject: body LF", b"Subject: body LF\r\n", b"lone\nLF in the body\r\n", False)]
        for field, marker, body, signed in cases:
            with self.subTest(field=field):
                data = message("x").replace(b"second line\r\n", body)
                name = field.split(b":")[0]
                data = re.sub(rb"(?m)^" + name + rb": [^\r]*", lambda m: field, data)
                data = data.replace(b"sender@sender.test", b"sender@signer.test")
                self.send("sender@signer.test", data, login=("sender@signer.test", "sender-pw"))
                self.assertTrue(wait_for(lambda: len(stored_with(marker)) == 1, 10), field)
                text = stored_with(marker)[0]
                self.assertEqual(b"DKIM-Signature:" in text, signed, text[:600])
                if signed:
                    self.assertTrue(dkim.verify(text, dnsfunc=dnsfunc), text[:600])


if __name__ == "__main__":
    unittest.main()
