#!/usr/bin/python3
"""The summary's mail-domain health checks, against the real binary in a real
browser, with every DNS answer served by a loopback responder.

The public address is the setting QOR_PUBLIC_ADDRESS (127.0.0.2) and the
blocklist zone a zone of the responder, so nothing leaves this machine. Each
page load runs a pass: the first sees a well-kept domain (MX, SPF, SRV, PTR
pass; the blocklist lists the address), the second a broken one; a deleted
certificate of the primary domain is rebuilt by the pass and announced in
the server activity list.

The diagnostics run against the started service: the host firewall cannot
be read (no permission or no nft) and shows "stopped", and its recheck runs
the third-party firewall probes, which find the add-on's ports closed; the
NAT check (a private address injected) probes the public address; the
reputation probe greets three loopback greeters through the MX hosts the
responder serves, on a high port (QOR_SMTP_PROBE_PORT).
"""
import os
import socket
import threading

from qor_console import ConsoleCase, main
from qor_dns import DnsResponder, ptr_name
from qor_e2e import free_ports, wait_for

DOMAIN = "example.test"
PUBLIC = "127.0.0.2"


class Greeter:
    """Answers every connection on address:port with one SMTP greeting."""

    def __init__(self, address, port, greeting):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(8)
        self.sock.settimeout(0.5)
        self.greeting = greeting
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.sendall(self.greeting.encode() + b"\r\n")
                except OSError:
                    pass

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


class ConsoleHealthTest(ConsoleCase):
    extra_config = {"SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ZONE": "zen.test"}
    open_page = False
    dns = None
    greeters = []

    @classmethod
    def set_up_peers(cls):
        cls.dns = DnsResponder({}).start()
        cls.dns_servers = cls.dns.server_spec
        cls.probe_port = free_ports(1)[0]
        cls.greeters = []
        for address, greeting in [("127.0.0.1", "220 welcome"), ("127.0.0.3", "421 try later"),
                                  ("127.0.0.4", "554 no mail from you")]:
            cls.greeters.append(Greeter(address, cls.probe_port, greeting))
        # MX hosts given as addresses, so the probe's connect needs no look-up.
        for domain, hosts in [("good.test", ["127.0.0.1"]), ("busy.test", ["127.0.0.3"]),
                              ("mixed.test", ["127.0.0.4", "127.0.0.1"]), ("bad.test", ["127.0.0.4"])]:
            cls.dns.set(domain, [("MX", 10 * (i + 1), h) for i, h in enumerate(hosts)])

    @classmethod
    def prepare_service(cls):
        ports = cls.service.ports
        cls.dns.set(DOMAIN, [("MX", 10, "mx." + DOMAIN), ("TXT", "v=spf1 ip4:%s -all" % PUBLIC), ("A", PUBLIC)])
        cls.dns.set("mx." + DOMAIN, [("A", PUBLIC)])
        for name, kind in [("_pop3", "POP3"), ("_pop3s", "POP3_SSL"), ("_imap", "IMAP"), ("_imaps", "IMAP_SSL"),
                           ("_submission", "SMTP")]:
            cls.dns.set("%s._tcp.%s" % (name, DOMAIN), [("SRV", 0, 1, ports[kind], "mx." + DOMAIN)])
        cls.dns.set(ptr_name(PUBLIC), [("PTR", "mail." + DOMAIN)])
        # 127.0.0.4 from the zone: the exploits list.
        cls.dns.set("2.0.0.127.zen.test", [("A", "127.0.0.4")])

    @classmethod
    def console_env(cls):
        # The probes' view of this machine, for the console only.
        return dict(cls.service.env, QOR_PUBLIC_ADDRESS=PUBLIC, QOR_SMTP_PROBE_PORT=str(cls.probe_port),
                    QOR_NAT_LAN_ADDRESS="1", QOR_REPUTATION_PROVIDERS="good.test,busy.test:4,mixed.test,bad.test")

    @classmethod
    def tear_down_peers(cls):
        if cls.dns:
            cls.dns.stop()
        for g in cls.greeters:
            g.stop()

    def load(self, until=None):
        """A new page document: its first fill runs a pass. The document
        first shows the verdicts of the pass before, so a test that changed
        what a pass finds names in `until` (selector, text) a verdict only
        the new pass gives; the pass sets its verdicts in order (MX, SPF,
        SRV, PTR, blocklist, DKIM, certificate), and those before it have
        come once it has."""
        page = self.open_new_page()
        self.addCleanup(self.browser, "close_page", page=page)
        self.browser("wait_text", page=page, selector="#IDH_SSL_CERT_INFO", contains="certificate")
        if until:
            self.browser("wait_text", page=page, selector=until[0], contains=until[1], timeout=60000)
        return page

    def store(self, suffix):
        return os.path.join(self.service.root, "CONFIGS", "CERTSTORE", DOMAIN + suffix)

    def test_1_well_kept_domain(self):
        p = self.load()
        self.assertEqual(self.text("#IDH_MX_AVAIL", p), "mx." + DOMAIN)
        self.assertEqual(self.text("#IDH_SPF_AVAIL", p), "passed, %s's SPF \"v=spf1 ip4:%s -all\"" % (DOMAIN, PUBLIC))
        self.assertEqual(self.text("#IDH_SRV_AVAIL", p), "passed, SRV records correctly configured")
        self.assertEqual(self.text("#IDH_PTR_AVAIL", p), "passed")
        for sol in ("#IDH_MX_AVAIL_SOLUTION", "#IDH_SPF_AVAIL_SOLUTION", "#IDH_SRV_AVAIL_SOLUTION",
                    "#IDH_PTR_AVAIL_SOLUTION"):
            self.assertEqual(self.html(sol, p), "", sol)
        self.assertEqual(self.text("#IDH_SPAMHAUS", p), "failed, your IP address: %s is listed in Spamhaus-XBL" % PUBLIC)
        self.assertIn("infected by 3rd party exploits", self.html("#IDH_SPAMHAUS", p))
        self.assertEqual(self.text("#IDH_DKIM", p), "TXT qorms._domainkey." + DOMAIN)
        self.assertIn("IDH_SHOW_DKIM_BTN", self.html("#IDH_DKIM_SOLUTION", p))
        self.assertEqual(self.text("#IDH_SSL_CERT_INFO", p), "passed, certificate loaded, CN value %s verified" % DOMAIN)
        self.assertRegex(self.text("#IDH_DATAPATH_FREESPACE", p), r"^ \(\d+\.\d GB free\)$")
        # The reputation probe runs once, after the first page: a provider refusing with 5xx on every MX
        # host blocks; a 4xx greeting counts for the marked provider; a second MX host greeting 220
        # clears the first one's refusal. Later passes put the line back to standby.
        self.browser("wait_text", page=p, selector="#IDH_IP_REPU", contains="top MSP", timeout=60000)
        self.assertEqual(self.text("#IDH_IP_REPU", p), "your IP is blocked by some of the 4 top MSP like bad.test")
        html = self.html("#IDH_IP_REPU", p)
        self.assertIn("title=\"good.test busy.test mixed.test bad.test are the major service providers\"", html)
        self.assertIn("554 no mail from you", html)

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
        p = self.load(until=("#IDH_DKIM", "started"))
        self.assertEqual(self.text("#IDH_MX_AVAIL", p), "Primary Domain: %s's MX has not been set" % DOMAIN)
        self.assertIn("solution_redirect.php?docid=2", self.html("#IDH_MX_AVAIL_SOLUTION", p))
        self.assertEqual(self.text("#IDH_SPF_AVAIL", p),
                         "primary domain's SPF is \"v=spf1 ip4:192.0.2.9 -all\", but your IP address violates the rule")
        self.assertIn("yface", self.html("#IDH_SPF_AVAIL", p))
        self.assertEqual(self.text("#IDH_SRV_AVAIL", p), "IMAPSSL's SRV record is missing")
        self.assertEqual(self.text("#IDH_PTR_AVAIL", p),
                         "host-2.dynamic.isp.test differs from Primary Domain or MX, using dynamic IP address")
        self.assertIn("docid=4", self.html("#IDH_PTR_AVAIL_SOLUTION", p))
        self.assertEqual(self.text("#IDH_DKIM", p), "started")
        self.assertEqual(self.html("#IDH_DKIM_SOLUTION", p), "")
        # A missing record goes first; without it the wrong port shows.
        self.dns.set("_imaps._tcp." + DOMAIN, [("SRV", 0, 1, self.service.ports["IMAP_SSL"], DOMAIN)])
        p = self.load(until=("#IDH_SRV_AVAIL", "the following is wrong"))
        self.assertEqual(self.text("#IDH_SRV_AVAIL", p), "the following is wrong: _imap port")
        self.assertIn("it is supposed to be %d, but mistakenly configured to 1" % self.service.ports["IMAP"],
                      self.html("#IDH_SRV_AVAIL", p))

    def test_3_deleted_certificate_is_rebuilt(self):
        os.remove(self.store(".crt"))
        p = self.load()
        self.browser("wait_text", page=p, selector="#IDH_RTMON_SRV_ACTS",
                     contains="SSL certificate successfully built for: %s. However, we suggest you to rebuild "
                              "according to the actual information." % DOMAIN)
        self.assertTrue(os.path.exists(self.store(".crt")))
        self.assertEqual(self.text("#IDH_SSL_CERT_INFO", p), "passed, certificate loaded, CN value %s verified" % DOMAIN)

    def test_4_diagnostics(self):
        p = self.load()
        # The page's own reputation test may have begun already.
        repu = self.text("#IDH_IP_REPU", p)
        self.assertTrue(repu == "standby, test not started yet" or repu.startswith("verifying, please wait")
                        or repu.startswith("Testing: ") or "top MSP" in repu, repu)
        # The host firewall cannot be read here: "stopped"; its recheck (service running) runs the local probes.
        # (the check it starts may already be running, showing its progress, or have written its verdict)
        fw = self.text("#IDH_FWSTATUS", p)
        self.assertTrue(fw == "stopped" or fw.startswith(("third-party firewall in presence",
                                                         "no firewall or ports all properly opened",
                                                         "checking for third-party firewall",
                                                         "verifying, please wait")), fw)
        self.assertTrue(wait_for(lambda: self.service.greets("SMTP"), 30))
        self.browser("click", page=p, selector="#IDH_FWPORTS")
        # Only the enabled services' ports are probed (the add-on is off): they all answer.
        self.browser("wait_text", page=p, selector="#IDH_FWSTATUS", contains="no firewall or ports all properly opened",
                     timeout=90000)
        fw = self.text("#IDH_FWSTATUS", p)
        self.assertNotIn("8008", fw)
        self.assertNotIn(str(self.service.ports["SMTP"]), fw)
        # NAT: the service ports probed through the public address.
        self.browser("click", page=p, selector="#IDH_NATPORTS")
        self.browser("wait_text", page=p, selector="#IDH_NATSTATUS", contains="NAT in presence,", timeout=90000)
        nat = self.text("#IDH_NATSTATUS", p)
        # (the enabled services' ports answer through the address given as public)
        self.assertTrue(nat.startswith("NAT in presence,"), nat)
        self.assertNotIn("8008", nat)  # the add-on's ports are not probed while it is off
        self.browser.shot(p, "console_health_summary")


if __name__ == "__main__":
    main()
