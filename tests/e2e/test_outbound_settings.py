#!/usr/bin/python3
"""Outbound delivery as its settings give it, end to end: with the relay
unreachable an entry waits its retry slot's configured time (a fraction of
an hour, the real wait) before the next attempt, also when it comes into the
slot shortly before the slot's first scan after the start; and the EHLO
name follows live changes of SMTP_PRIMARY_DOMAIN and SMTP_EHLO_NAME. Every
message goes to the relay relay.test on a free loopback port (an aiosmtpd
sink, or nothing), found through a DNS responder on a loopback port. Every
process started here is stopped here; every wait is bounded.
"""
import calendar
import os
import smtplib
import socket
import time
import unittest

from qor_dns import DnsResponder
from qor_e2e import ServiceFixture, free_ports, read_text, wait_for
from qor_smtp_sink import SmtpSink
from test_outbound import DOMAIN, WAIT, ZONE, message


def relayed_service(dns, port, **config):
    """A service that hands every message to the relay relay.test:`port`,
    with the account sender@example.test."""
    settings = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
                "SMTP_ARCHIVE_ENABLED": "NO", "SMTP_EXTRELAY_ENABLED": "ALWAYS", "SMTP_EXTRELAY_HOST": "relay.test",
                "SMTP_EXTRELAY_PORT": str(port)}
    settings.update(config)
    svc = ServiceFixture(settings, start=False, dns_servers=dns.server_spec)
    svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
    return svc


def send(svc, rcpt, subject):
    with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
        s.login("sender@%s" % DOMAIN, "sender-pw")
        s.sendmail("sender@%s" % DOMAIN, [rcpt], message(subject, b"x\r\n"))


def name_time(name):
    """The UTC time (seconds) a queue name was formed: its 18-digit stamp."""
    return calendar.timegm(time.strptime(name[:14], "%Y%m%d%H%M%S")) + int(name[14:18]) / 1000.0


class RetryWait(unittest.TestCase):
    """With the relay unreachable, an entry stays in retry slot 91 for
    SMTP_RESEND_1ST_WAIT_HR (0.0075 h = 27 s) before its next attempt, also
    when it comes into the slot shortly before the slot's first scan after
    the start (39.1 s)."""

    def test_each_retry_slot_waits_its_configured_time(self):
        wait = 27
        with DnsResponder(ZONE) as dns:
            closed = free_ports(1)[0]  # nothing listens there: every attempt fails for now
            svc = relayed_service(dns, closed, SMTP_RESEND_1ST_WAIT_HR="0.0075", SMTP_RESEND_2ND_WAIT_HR="1")
            try:
                self.assertTrue(svc.ready(), svc.stderr())
                outbox = os.path.join(svc.host_folder(), "OUTBOX")

                def names(slot):
                    folder = os.path.join(outbox, slot)
                    return sorted(n for n in os.listdir(folder) if n.endswith(".eml")) if os.path.isdir(folder) else []
                time.sleep(15)
                send(svc, "rita@anywhere.test", "retry wait")
                self.assertTrue(wait_for(lambda: names("91"), WAIT), svc.journal("SMTP"))
                arrived = names("91")[0]
                self.assertTrue(wait_for(lambda: names("92"), 120), svc.journal("SMTP"))
                left = names("92")[0]
                self.assertTrue(read_text(os.path.join(outbox, "92", left + ".cmd")).startswith("RTRY=4\n"))
                waited = name_time(left) - name_time(arrived)
                self.assertGreaterEqual(waited, wait, (arrived, left))
                self.assertLess(waited, wait + 20, (arrived, left))
            finally:
                svc.stop()
                svc.close()


class EhloName(unittest.TestCase):
    """The outbound EHLO name follows a live change of SMTP_PRIMARY_DOMAIN
    (which stands in for a bare computer name) and of SMTP_EHLO_NAME, with no
    restart."""

    def test_ehlo_name_follows_live_changes(self):
        host = socket.gethostname()
        bare = "." not in host
        with DnsResponder(ZONE) as dns:
            port = free_ports(1)[0]
            with SmtpSink("127.0.0.6", port=port) as relay:
                svc = relayed_service(dns, port, SMTP_PRIMARY_DOMAIN="first.test", SMTP_SUB_DOMAIN=DOMAIN)
                try:
                    svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "2000"
                    self.assertTrue(svc.ready(), svc.stderr())
                    certs = os.path.join(svc.root, "CONFIGS", "CERTSTORE")
                    steps = [({}, "first.test" if bare else host),
                             ({"SMTP_PRIMARY_DOMAIN": "second.test"}, "second.test" if bare else host),
                             ({"SMTP_PRIMARY_DOMAIN": "third.test", "SMTP_EHLO_NAME": "mail.example.test"},
                              "mail.example.test")]
                    for n, (change, expected) in enumerate(steps):
                        with self.subTest(change=change):
                            if change:
                                svc.write_config("".join("%s=%s\r\n" % kv for kv in change.items()))
                                # The reload has run its change actions once the
                                # new primary domain has its certificate.
                                crt = os.path.join(certs, change["SMTP_PRIMARY_DOMAIN"] + ".crt")
                                self.assertTrue(wait_for(lambda: os.path.exists(crt), WAIT), os.listdir(certs))
                            send(svc, "lou@anywhere.test", "ehlo %d" % n)
                            self.assertTrue(wait_for(lambda: len(relay.messages) > n, WAIT), svc.journal("SMTP"))
                            self.assertEqual(relay.commands("EHLO")[-1], "EHLO " + expected)
                            self.assertTrue(wait_for(lambda: "using EHLO %s" % expected in svc.journal("SMTP"), WAIT))
                finally:
                    svc.stop()
                    svc.close()



if __name__ == "__main__":
    unittest.main(verbosity=2)
