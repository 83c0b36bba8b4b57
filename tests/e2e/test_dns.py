#!/usr/bin/python3
"""The server's DNS look-ups against a DNS responder on a loopback port
(QOR_DNS_SERVERS): record order, NXDOMAIN against an empty answer, split TXT
strings, reverse names and their cache, CNAME chains, and a server that never
answers. The look-ups run in the qor_dns_lookup tool, which calls the same
routines the service does.
"""
import os
import subprocess
import unittest

from qor_dns import DnsResponder, ptr_name

TOOL = os.environ.get("QOR_TOOL_qor_dns_lookup", "")

ZONE = {
    "order.test": [("MX", 20, "b.order.test"), ("MX", 10, "a.order.test"), ("MX", 10, "c.order.test")],
    "onlya.test": [("A", "192.0.2.7")],
    "alias.test": [("CNAME", "order.test")],
    "loop1.test": [("CNAME", "loop2.test")],
    "loop2.test": [("CNAME", "loop1.test")],
    "multi.test": [("A", "192.0.2.1"), ("A", "192.0.2.2"), ("A", "192.0.2.3")],
    "spf.test": [("TXT", "unrelated text"), ("TXT", "v=spf1 a ", "-all")],
    "upper.test": [("TXT", "V=SPF1 mx -all")],
    "qorms._domainkey.spf.test": [("TXT", "v=spf1 a ", "-all")],
    "qorms._domainkey.dk.test": [("TXT", "v=DKIM1; k=rsa; ", "p=AAAA"), ("TXT", "BBBB")],
    "_imap._tcp.srv.test": [("SRV", 0, 5, 993, "imap.srv.test")],
    "xn--bcher-kva.test": [("A", "192.0.2.9")],
    ptr_name("192.0.2.50"): [("PTR", "mail.example.test")],
    "long.test": [("TXT", *(["x" * 200] * 4))],
}


def lookup(dns, *args):
    env = dict(os.environ, QOR_DNS_SERVERS=dns.server_spec)
    out = subprocess.run([TOOL, *args], env=env, capture_output=True, text=True, timeout=60, check=True)
    lines = out.stdout.split("\n")
    return int(lines[0]), [l for l in lines[1:] if l != ""]


class DnsLookups(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not TOOL:
            raise RuntimeError("QOR_TOOL_qor_dns_lookup is not set (run the tests through ctest)")
        cls.dns = DnsResponder(ZONE).start()

    @classmethod
    def tearDownClass(cls):
        cls.dns.stop()

    def test_mx_order_and_statuses(self):
        cases = [
            (("mx", "order.test", "array"), 1, ["c.order.test, a.order.test, b.order.test"]),
            (("mx", "order.test"), 1, ["b.order.test, a.order.test, c.order.test"]),
            (("mx", "nosuch.test", "array"), -1, []),
            (("mx", "onlya.test", "array"), 0, []),
            (("mx", "alias.test", "array"), 1, ["c.order.test, a.order.test, b.order.test"]),
            (("mx", "loop1.test", "array"), 0, []),
        ]
        for args, result, text in cases:
            with self.subTest(args=args):
                self.assertEqual(lookup(self.dns, *args), (result, text))

    def test_query_statuses_and_wire_order(self):
        status, records = lookup(self.dns, "query", "multi.test", "1")
        self.assertEqual(status, 0)
        self.assertEqual([r.split("|")[2] for r in records], ["192.0.2.1", "192.0.2.2", "192.0.2.3"])
        self.assertEqual(lookup(self.dns, "query", "onlya.test", "15"), (9501, []))
        self.assertEqual(lookup(self.dns, "query", "nosuch.test", "15")[0], 9003)
        # A CNAME comes first in the answer, as the server sent it.
        status, records = lookup(self.dns, "query", "alias.test", "15")
        self.assertEqual(status, 0)
        self.assertTrue(records[0].startswith("5|alias.test|order.test|"), records)
        # A non-ASCII name is asked in its A-label form.
        self.assertEqual(lookup(self.dns, "query", "b\u00fccher.test", "1")[0], 0)
        # An answer too long for UDP arrives over TCP, strings kept apart.
        status, records = lookup(self.dns, "query", "long.test", "16")
        self.assertEqual(status, 0)
        self.assertEqual(records[0].split("|")[5:], ["x" * 200] * 4)

    def test_txt_texts(self):
        self.assertEqual(lookup(self.dns, "spf", "spf.test"), (1, ["v=spf1 a "]))
        self.assertEqual(lookup(self.dns, "spf", "upper.test"), (1, ["V=SPF1 mx -all"]))
        self.assertEqual(lookup(self.dns, "spf", "onlya.test"), (0, []))
        self.assertEqual(lookup(self.dns, "dkim", "qorms", "spf.test"), (1, ["v=spf1 a -all"]))
        self.assertEqual(lookup(self.dns, "dkim", "qorms", "dk.test"), (1, ["v=DKIM1; k=rsa; p=AAAABBBB"]))
        self.assertEqual(lookup(self.dns, "dkim", "qorms", "nosuch.test"), (0, []))
        self.assertEqual(lookup(self.dns, "srv", "_imap._tcp.srv.test"), (1, ["imap.srv.test:993"]))

    def test_addresses(self):
        self.assertEqual(lookup(self.dns, "a", "multi.test"), (1, ["192.0.2.1"]))
        self.assertEqual(lookup(self.dns, "as", "multi.test"), (1, ["192.0.2.1", "192.0.2.2", "192.0.2.3"]))
        self.assertEqual(lookup(self.dns, "a", "nosuch.test"), (0, []))
        self.assertEqual(lookup(self.dns, "as", "nosuch.test"), (0, []))
        # Literals and names in the hosts file are answered without a question.
        before = len(self.dns.queries)
        self.assertEqual(lookup(self.dns, "a", "192.0.2.200"), (1, ["192.0.2.200"]))
        self.assertEqual(lookup(self.dns, "a", "localhost"), (1, ["127.0.0.1"]))
        self.assertEqual(lookup(self.dns, "query", "localhost", "1")[0], 0)
        self.assertEqual(len(self.dns.queries), before)

    def test_reverse_names_and_cache(self):
        self.assertEqual(lookup(self.dns, "ptr", "192.0.2.50"), (1, ["mail.example.test"]))
        # A failed look-up is cached: asked again, it gives 1 with an empty name.
        out = subprocess.run([TOOL, "ptr", "192.0.2.51", "again"], capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, QOR_DNS_SERVERS=self.dns.server_spec)).stdout
        self.assertEqual(out, "0\n\n1\n\n")


class SilentServer(unittest.TestCase):
    def test_time_out(self):
        with DnsResponder({"order.test": [("MX", 10, "a.order.test")]}) as dns:
            dns.silent = True
            self.assertEqual(lookup(dns, "mx", "order.test", "array"), (-2, []))
            self.assertEqual(lookup(dns, "query", "order.test", "15")[0], 1460)
            self.assertGreaterEqual(len(dns.queries), 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
