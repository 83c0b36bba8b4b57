#!/usr/bin/python3
"""Outbound delivery against peers that misbehave or a service that dies.

 - A message queued by an authenticated client leaves without any shortened
   queue wait (the new entry wakes its slot); the service is then killed
   with SIGKILL the moment the peer, having answered 250 to the end of data,
   receives QUIT (it is slow to answer it). After a restart nothing is sent
   twice: every message reaches the peer exactly once.
 - A peer whose greeting is 1 MB of "220-" lines: the attempt is a temporary
   failure, retried until the retries run out; journal lines and the
   failure notice hold only a bounded part of the greeting, and no notice
   line passes 998 bytes.
 - A queued message holding bare CR, bare LF and dots after them reaches the
   peer's wire with every line ending as CR LF and every leading dot
   doubled, byte for byte.

Peers are raw sockets on loopback addresses at port 25 (under the port-25
lock), found through the project's DNS responder. Every process and thread
started here is stopped here; every wait is bounded.
"""
import glob
import os
import re
import signal
import smtplib
import threading
import unittest

from qor_dns import DnsResponder
from qor_e2e import ServiceFixture, read_text, wait_for
from qor_smtp_sink import PORT25, listen

DOMAIN = "example.test"
WAIT = 60
ZONE = {
    "quit.test": [("MX", 10, "mx.quit.test")],
    "mx.quit.test": [("A", "127.0.0.2")],
    "big.test": [("MX", 10, "mx.big.test")],
    "mx.big.test": [("A", "127.0.0.3")],
    "raw.test": [("MX", 10, "mx.raw.test")],
    "mx.raw.test": [("A", "127.0.0.4")],
}
BASE_CONFIG = {"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO",
               "SMTP_ARCHIVE_ENABLED": "NO"}


class RawPeer:
    """A minimal SMTP peer that keeps each message's data exactly as it came
    over the wire (dot-stuffed, up to the final ".\\r\\n"). `greeting` is
    sent first; `on_quit`, when given, runs when QUIT arrives, before 221."""

    def __init__(self, host, greeting=b"220 peer ESMTP\r\n", on_quit=None):
        self.greeting = greeting
        self.on_quit = on_quit
        self.lock = threading.Lock()
        self.datas = []
        self.connections = 0
        self.stopping = threading.Event()
        self.sock = listen(host)
        self.sock.settimeout(0.2)
        self.workers = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with self.lock:
                self.connections += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self.workers.append(t)
            t.start()

    def _serve(self, conn):
        conn.settimeout(WAIT)
        buf = b""
        try:
            conn.sendall(self.greeting)
            while not self.stopping.is_set():
                while b"\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                line, buf = buf.split(b"\n", 1)
                word = line[:4].upper()
                if word == b"EHLO":
                    conn.sendall(b"250-peer\r\n250 8BITMIME\r\n")
                elif word == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    while not (buf == b".\r\n" or buf.endswith(b"\r\n.\r\n")):
                        chunk = conn.recv(65536)
                        if not chunk:
                            return
                        buf += chunk
                    with self.lock:
                        self.datas.append(buf[:-3])
                    buf = b""
                    conn.sendall(b"250 2.0.0 taken\r\n")
                elif word == b"QUIT":
                    if self.on_quit:
                        self.on_quit()
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            return
        finally:
            conn.close()

    def received(self, token):
        with self.lock:
            return [d for d in self.datas if token in d]

    def stop(self):
        self.stopping.set()
        self.thread.join(10)
        self.sock.close()
        for t in self.workers:
            t.join(WAIT + 10)


def message(subject, body, to="someone@remote.test"):
    return (("From: Sender <sender@%s>\r\nTo: <%s>\r\nSubject: %s\r\n"
             "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <%s@example.test>\r\n\r\n"
             % (DOMAIN, to, subject, subject.replace(" ", "-"))).encode() + body)


def send(svc, rcpt, msg):
    with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=30) as s:
        s.login("sender@%s" % DOMAIN, "sender-pw")
        s.sendmail("sender@%s" % DOMAIN, [rcpt], msg)


def queued(svc):
    return glob.glob(os.path.join(svc.host_folder(), "OUTBOX", "*", "*.eml"))


class CrashAfterThePeersAcceptance(unittest.TestCase):
    def test_kill_during_quit_sends_nothing_twice(self):
        quit_seen = threading.Event()
        release = threading.Event()

        def slow_quit():
            quit_seen.set()
            release.wait(WAIT)

        with PORT25, DnsResponder(ZONE) as dns:
            peer = RawPeer("127.0.0.2", on_quit=slow_quit)
            svc = ServiceFixture(BASE_CONFIG, start=False, dns_servers=dns.server_spec)
            try:
                svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
                self.assertTrue(svc.ready(), svc.stderr())
                tokens = ["crash-token-%d" % n for n in range(3)]
                for token in tokens:
                    quit_seen.clear()
                    release.clear()
                    send(svc, "paul@quit.test", message(token, b"body\r\n"))
                    # Picked up without any shortened wait; the peer has
                    # answered 250 when QUIT comes.
                    self.assertTrue(quit_seen.wait(120), svc.journal("SMTP") + svc.stderr())
                    svc.proc.send_signal(signal.SIGKILL)
                    svc.proc.wait(timeout=30)
                    svc.proc = None
                    release.set()
                    svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "1000"
                    self.assertTrue(svc.ready(), svc.stderr())
                # The restarted workers clear what the kills left; nothing goes out again.
                self.assertTrue(wait_for(lambda: not queued(svc), WAIT), queued(svc))
                release.set()
                for token in tokens:
                    self.assertEqual(len(peer.received(token.encode())), 1, token)
            finally:
                release.set()
                svc.stop()
                svc.close()
                peer.stop()


class PeerFaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        PORT25.acquire()
        cls.parts = []
        try:
            cls.dns = DnsResponder(ZONE).start()
            cls.parts.append(cls.dns)
            huge = (b"220-" + b"x" * 996 + b"\r\n") * 1024 + b"220 at last\r\n"
            cls.big = RawPeer("127.0.0.3", greeting=huge)
            cls.parts.append(cls.big)
            cls.raw = RawPeer("127.0.0.4")
            cls.parts.append(cls.raw)
            config = dict(BASE_CONFIG, SMTP_RESEND_MAX_RETRY="2")
            cls.svc = ServiceFixture(config, start=False, dns_servers=cls.dns.server_spec)
            cls.svc.env["QOR_TEST_QUEUE_WAIT_MS"] = "1000"
            cls.sender = cls.svc.add_account("sender", "sender-pw", domain=DOMAIN, DOMAIN=DOMAIN)
            if not cls.svc.ready():
                raise RuntimeError("service did not start: " + cls.svc.stderr())
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "svc", None):
            cls.svc.stop()
            cls.svc.close()
            cls.svc = None
        for part in reversed(cls.parts):
            part.stop()
        cls.parts = []
        PORT25.release()

    def test_huge_greeting_is_retried_and_cut_in_journals_and_notices(self):
        send(self.svc, "paul@big.test", message("huge greeting", b"body\r\n", "paul@big.test"))
        line = self.svc.journal_line(r"temp error but retried for many times", seconds=120)
        self.assertIsNotNone(line, self.svc.journal("SMTP"))
        self.assertGreaterEqual(self.big.connections, 2)  # tried again after the first
        self.assertIn("Welcome banner is garbled or too long", line)
        for l in self.svc.journal("SMTP").splitlines():
            self.assertLess(len(l), 10000)

        def notice():
            for f in glob.glob(os.path.join(self.sender, "FOLDERS", "INBOX", "*.eml")):
                text = read_text(f)
                if "paul@big.test" in text:
                    return text
            return None
        self.assertTrue(wait_for(notice, WAIT))
        text = notice()
        self.assertIn("garbled or oversized Welcome banner", text)
        self.assertLess(text.count("x" * 100), 20)
        for l in text.splitlines():
            self.assertLessEqual(len(l.encode()), 998, l)

    def test_bare_cr_and_lf_leave_as_crlf_byte_for_byte(self):
        body = b"one\rtwo\n.\rthree\r.\nfour\r\n.five\r\r\nlast line without end"
        msg = message("bare endings", body, "paul@raw.test")
        slot = os.path.join(self.svc.host_folder(), "OUTBOX", "07")
        os.makedirs(slot, exist_ok=True)
        path = os.path.join(slot, "202612150000000000-000001.eml")
        with open(path + ".cmd", "w", newline="") as f:
            f.write("RTRY=2\r\nMAIL=sender@%s\r\nMALT=\r\nRCPT=paul@raw.test\r\nRALT=\r\nACCT=sender\r\n"
                    "DOMN=%s\r\nIADR=127.0.0.1\r\nSIZE=%d\r\nSPAM=0\r\nVIRU=0\r\nNOTI=1\r\nCCTO=0\r\n"
                    "SUBJ=bare endings\r\nEMSG=\r\nARCH=1\r\nBIND=\r\nEHLO=\r\nNOBF=\r\nNOAF=\r\n"
                    % (DOMAIN, DOMAIN, len(msg)))
        with open(path, "wb") as f:
            f.write(msg)
        self.assertTrue(wait_for(lambda: self.raw.received(b"Subject: bare endings"), WAIT),
                        self.svc.journal("SMTP"))
        lines = re.split(rb"\r\n|\r|\n", msg)
        expected = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
        self.assertEqual(self.raw.received(b"Subject: bare endings")[0], expected)


if __name__ == "__main__":
    unittest.main()
