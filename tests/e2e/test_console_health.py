#!/usr/bin/python3
"""The summary's mail-domain health checks, against the real binary in a real
browser, with every DNS answer served by a loopback responder.

The public address is the setting QOR_PUBLIC_ADDRESS (127.0.0.2) and the
blocklist zone a zone of the responder, so nothing leaves this machine. Each
page load runs a pass: the first sees a well-kept domain (MX, SPF, SRV, PTR
pass; the blocklist lists the address), the second a broken one; a deleted
certificate of the primary domain is rebuilt by the pass and announced in
the server activity list.
"""
import os
import unittest

from qor_console import Browser
from qor_dns import DnsResponder, ptr_name
from qor_e2e import ConsoleProcess, ServiceFixture

DOMAIN = "example.test"
PUBLIC = "127.0.0.2"


class ConsoleHealthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = DnsResponder({}).start()
        cls.service = ServiceFixture(start=False, dns_servers=cls.dns.server_spec,
                                     extra_config={"SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ZONE": "zen.test"})
        ports = cls.service.ports
        cls.dns.set(DOMAIN, [("MX", 10, "mx." + DOMAIN), ("TXT", "v=spf1 ip4:%s -all" % PUBLIC), ("A", PUBLIC)])
        cls.dns.set("mx." + DOMAIN, [("A", PUBLIC)])
        for name, kind in [("_pop3", "POP3"), ("_pop3s", "POP3_SSL"), ("_imap", "IMAP"), ("_imaps", "IMAP_SSL"),
                           ("_submission", "SMTP")]:
            cls.dns.set("%s._tcp.%s" % (name, DOMAIN), [("SRV", 0, 1, ports[kind], "mx." + DOMAIN)])
        cls.dns.set(ptr_name(PUBLIC), [("PTR", "mail." + DOMAIN)])
        # 127.0.0.4 from the zone: the exploits list.
        cls.dns.set("2.0.0.127.zen.test", [("A", "127.0.0.4")])
        cls.service.env["QOR_PUBLIC_ADDRESS"] = PUBLIC
        cls.console = None
        cls.browser = None
        try:
            cls.console = ConsoleProcess(cls.service.env)
            cls.url = cls.console.wait_ready()
            cls.browser = Browser()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
        if cls.console:
            cls.console.close()
        cls.service.close()
        cls.dns.stop()

    def load(self):
        """A new page document: its first fill runs a pass."""
        page = self.browser.open(self.url)
        self.addCleanup(self.browser, "close_page", page=page)
        self.browser("wait_text", page=page, selector="#IDH_IP_REPU", contains="standby, test not started yet")
        return page

    def text(self, page, selector):
        return self.browser("text", page=page, selector=selector)

    def html(self, page, selector):
        return self.browser("html", page=page, selector=selector)

    def store(self, suffix):
        return os.path.join(self.service.root, "CONFIGS", "CERTSTORE", DOMAIN + suffix)

    def test_1_well_kept_domain(self):
        p = self.load()
        self.assertEqual(self.text(p, "#IDH_MX_AVAIL"), "mx." + DOMAIN)
        self.assertEqual(self.text(p, "#IDH_SPF_AVAIL"), "passed, %s's SPF \"v=spf1 ip4:%s -all\"" % (DOMAIN, PUBLIC))
        self.assertEqual(self.text(p, "#IDH_SRV_AVAIL"), "passed, SRV records correctly configured")
        self.assertEqual(self.text(p, "#IDH_PTR_AVAIL"), "passed")
        for sol in ("#IDH_MX_AVAIL_SOLUTION", "#IDH_SPF_AVAIL_SOLUTION", "#IDH_SRV_AVAIL_SOLUTION",
                    "#IDH_PTR_AVAIL_SOLUTION"):
            self.assertEqual(self.html(p, sol), "", sol)
        self.assertEqual(self.text(p, "#IDH_SPAMHAUS"), "failed, your IP address: %s is listed in Spamhaus-XBL" % PUBLIC)
        self.assertIn("infected by 3rd party exploits", self.html(p, "#IDH_SPAMHAUS"))
        self.assertEqual(self.text(p, "#IDH_DKIM"), "TXT qorms._domainkey." + DOMAIN)
        self.assertIn("IDH_SHOW_DKIM_BTN", self.html(p, "#IDH_DKIM_SOLUTION"))
        self.assertEqual(self.text(p, "#IDH_SSL_CERT_INFO"), "passed, certificate loaded, CN value %s verified" % DOMAIN)
        self.assertRegex(self.text(p, "#IDH_DATAPATH_FREESPACE"), r"^ \(\d+\.\d GB free\)$")

    def test_2_broken_domain(self):
        # The published DKIM record now matches the stored one; everything else breaks.
        with open(self.store("._domainkey"), encoding="utf-8") as f:
            record = f.read()
        self.assertTrue(record.startswith("v=DKIM1"), record[:40])
        chunks = [record[i:i + 255] for i in range(0, len(record), 255)]
        self.dns.set("qorms._domainkey." + DOMAIN, [("TXT", *chunks)])
        self.dns.set(DOMAIN, [("TXT", "v=spf1 ip4:192.0.2.9 -all")])
        self.dns.remove("_imaps._tcp." + DOMAIN)
        self.dns.set("_imap._tcp." + DOMAIN, [("SRV", 0, 1, 1, "mx." + DOMAIN)])
        self.dns.set(ptr_name(PUBLIC), [("PTR", "host-2.dynamic.isp.test")])
        p = self.load()
        self.assertEqual(self.text(p, "#IDH_MX_AVAIL"), "Primary Domain: %s's MX has not been set" % DOMAIN)
        self.assertIn("solution_redirect.php?docid=2", self.html(p, "#IDH_MX_AVAIL_SOLUTION"))
        self.assertEqual(self.text(p, "#IDH_SPF_AVAIL"),
                         "primary domain's SPF is \"v=spf1 ip4:192.0.2.9 -all\", but your IP address violates the rule")
        self.assertIn("yface", self.html(p, "#IDH_SPF_AVAIL"))
        self.assertEqual(self.text(p, "#IDH_SRV_AVAIL"), "IMAPSSL's SRV record is missing")
        self.assertEqual(self.text(p, "#IDH_PTR_AVAIL"),
                         "host-2.dynamic.isp.test differs from Primary Domain or MX, using dynamic IP address")
        self.assertIn("docid=4", self.html(p, "#IDH_PTR_AVAIL_SOLUTION"))
        self.assertEqual(self.text(p, "#IDH_DKIM"), "started")
        self.assertEqual(self.html(p, "#IDH_DKIM_SOLUTION"), "")
        # A missing record goes first; without it the wrong port shows.
        self.dns.set("_imaps._tcp." + DOMAIN, [("SRV", 0, 1, self.service.ports["IMAP_SSL"], DOMAIN)])
        p = self.load()
        self.assertEqual(self.text(p, "#IDH_SRV_AVAIL"), "the following is wrong: _imap port")
        self.assertIn("it is supposed to be %d, but mistakenly configured to 1" % self.service.ports["IMAP"],
                      self.html(p, "#IDH_SRV_AVAIL"))

    def test_3_deleted_certificate_is_rebuilt(self):
        os.remove(self.store(".crt"))
        p = self.load()
        self.browser("wait_text", page=p, selector="#IDH_RTMON_SRV_ACTS",
                     contains="SSL certificate successfully built for: %s. However, we suggest you to rebuild "
                              "according to the actual information." % DOMAIN)
        self.assertTrue(os.path.exists(self.store(".crt")))
        self.assertEqual(self.text(p, "#IDH_SSL_CERT_INFO"), "passed, certificate loaded, CN value %s verified" % DOMAIN)


if __name__ == "__main__":
    unittest.main()
