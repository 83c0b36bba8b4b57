#!/usr/bin/python3
"""No message lost or doubled when the service is killed mid-load.

Several SMTP clients (smtplib, one connection each, reconnecting after a
failure) send a stream of messages to two local accounts while the test
kills the service with SIGKILL a few times and starts it again. Each attempt
carries a token of its own. After the last restart:
 - every attempt answered 250 is in each recipient's FOLDERS/INBOX and
   POP3/INBOX exactly once, byte for byte, and in the archive once per
   recipient;
 - no attempt is stored twice and no stored message is partial;
 - no UID is used twice in a folder, and each account's UIDNEXT lies beyond
   every stored UID (a killed service never hands out a UID again).

The service runs on a temporary data root with free loopback ports; every
wait is bounded and every process started is stopped.
"""
import glob
import hashlib
import os
import re
import signal
import smtplib
import threading
import time
import unittest

from qor_e2e import ServiceFixture, read_text, wait_for

DOMAIN = "example.test"
USERS = ("alice", "bob")
CLIENTS = 6
KILLS = 4
NAME_RE = re.compile(r"^\d{18}-(\d+)-[a-zA-Z]{8}\.eml$")
TOKEN_RE = re.compile(rb"^X-Load-Token: (\S+)\r\n", re.M)


def message(token):
    line = b"%s 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n" % token.encode()
    body = line * (200 + hash(token) % 200)  # 15 to 30 KB
    return (b"From: <load@outside.test>\r\nTo: <alice@example.test>\r\nSubject: load " + token.encode() +
            b"\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + token.encode() +
            b"@outside.test>\r\nX-Load-Token: " + token.encode() + b"\r\n\r\n" + body + b".dot line\r\nend " +
            token.encode() + b"\r\n")


def record_value(folder, key):
    for line in read_text(os.path.join(folder, "info.ini")).splitlines():
        if line.startswith(key + "="):
            return line.split("=", 1)[1].strip()
    return ""


class Load:
    """The client threads and what each attempt got."""

    def __init__(self, port):
        self.port = port
        self.lock = threading.Lock()
        self.sent = {}      # token -> message bytes, every attempt
        self.accepted = set()  # tokens answered 250
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(n,), daemon=True) for n in range(CLIENTS)]

    def accepted_count(self):
        with self.lock:
            return len(self.accepted)

    def run(self, n):
        seq = 0
        s = None
        deadline = time.monotonic() + 240
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                if s is None:
                    s = smtplib.SMTP("127.0.0.1", self.port, timeout=15)
                seq += 1
                token = "c%d-m%d" % (n, seq)
                data = message(token)
                with self.lock:
                    self.sent[token] = data
                s.sendmail("load@outside.test", ["%s@%s" % (u, DOMAIN) for u in USERS], data)
                with self.lock:
                    self.accepted.add(token)
            except (smtplib.SMTPException, OSError):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
                s = None
                time.sleep(0.05)
        if s is not None:
            try:
                s.quit()
            except (smtplib.SMTPException, OSError):
                pass


class NoLossTest(unittest.TestCase):
    def test_messages_answered_250_survive_kills(self):
        svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO", "SMTP_PRIMARY_DOMAIN": DOMAIN,
                              "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "YES"}, start=False)
        self.addCleanup(svc.close)
        homes = {u: svc.add_account(u, u + "-pw", domain=DOMAIN, DOMAIN=DOMAIN) for u in USERS}
        self.assertTrue(svc.ready(("SMTP", "POP3")), svc.stderr())

        load = Load(svc.ports["SMTP"])
        for t in load.threads:
            t.start()
        try:
            for _ in range(KILLS):
                base = load.accepted_count()
                self.assertTrue(wait_for(lambda: load.accepted_count() >= base + 20, 120),
                                "the load made no progress:\n" + svc.stderr())
                svc.proc.send_signal(signal.SIGKILL)
                svc.proc.wait(timeout=30)
                svc.proc = None
                self.assertTrue(svc.ready(("SMTP", "POP3")), svc.stderr())
            base = load.accepted_count()
            self.assertTrue(wait_for(lambda: load.accepted_count() >= base + 20, 120))
        finally:
            load.stop.set()
            for t in load.threads:
                t.join(timeout=60)
        self.assertFalse(any(t.is_alive() for t in load.threads))
        svc.stop()

        sent, accepted = load.sent, load.accepted
        archive = glob.glob(os.path.join(svc.root, "**", "ARCHIVE*", "**", "*.eml"), recursive=True)
        folders = {"%s %s" % (u, sub): os.path.join(homes[u], *sub.split("/"))
                   for u in USERS for sub in ("FOLDERS/INBOX", "POP3/INBOX")}
        for label, files in [(k, glob.glob(os.path.join(v, "*.eml"))) for k, v in folders.items()] + \
                [("archive", archive)]:
            seen = {}
            uids = set()
            copies = len(USERS) if label == "archive" else 1  # one archive copy per recipient
            for path in files:
                with open(path, "rb") as f:
                    data = f.read()
                m = TOKEN_RE.search(data)
                self.assertIsNotNone(m, "%s: a stored file without its token: %s" % (label, path))
                token = m.group(1).decode()
                self.assertIn(token, sent, path)
                if label != "archive":
                    # Mailbox copies begin with the envelope sender; archive copies do not.
                    return_path, data = data.split(b"\r\n", 1)
                    self.assertTrue(return_path.startswith(b"Return-Path: <"), path)
                first, rest = data.split(b"\r\n", 1)
                self.assertTrue(first.startswith(b"Received: "), path)
                self.assertEqual(hashlib.sha256(rest).hexdigest(), hashlib.sha256(sent[token]).hexdigest(),
                                 "%s: %s is not the whole message" % (label, path))
                seen.setdefault(token, []).append(path)
                self.assertLessEqual(len(seen[token]), copies, "%s: %s stored too often" % (label, seen[token]))
                uid = NAME_RE.match(os.path.basename(path)).group(1)
                self.assertNotIn(uid, uids, "%s: UID %s given twice" % (label, uid))
                uids.add(uid)
            missing = sorted(t for t in accepted if len(seen.get(t, [])) != copies)
            self.assertEqual(missing, [], "%s: answered 250 but not stored" % label)
            if label != "archive":
                user = label.split()[0]
                uidnext = int(record_value(homes[user], "UIDNEXT"))
                self.assertTrue(all(int(u) < uidnext for u in uids), (label, uidnext, max(map(int, uids))))
        self.assertGreaterEqual(len(accepted), 20 * (KILLS + 1))


if __name__ == "__main__":
    unittest.main()
