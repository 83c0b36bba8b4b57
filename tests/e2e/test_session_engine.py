#!/usr/bin/python3
"""The session engine against the real binary over loopback: the greetings of
the three protocols, unknown-command replies, login gates, DATA without an
envelope, pipelined NOOPs, an IMAP literal split over several writes,
refusals by the deny list and by the connection limit (with their AUDIT
lines), a kick request, and the orderly stop with sessions open.

Every test runs its own service on a temporary data root with free high
ports; every process a test starts is stopped by it; every wait is bounded.
"""
import glob
import os
import signal
import socket
import sys
import time
import unittest

from qor_e2e import (BINARY, KINDS, START_TIMEOUT, STOP_TIMEOUT, Client, ServiceFixture, free_ports, read_text,
                     wait_for)



GREETINGS = {
    "SMTP": rb"220 QOR Mail Server \S+ at \S+ ESMTP ready\r\n",
    "SMTP_SSL": rb"220 QOR Mail Server \S+ at \S+ ESMTP ready\r\n",  # not 465: plain
    "IMAP": rb"\* OK QOR Mail Server \S+ at \S+ IMAP4rev1 ready\r\n",
    # APOP is offered only with LDAP_INTEGRATION_ENABLED exactly "NO".
    "POP3": rb"\+OK QOR Mail Server \S+ POP3 server ready <[ 0-9]+\.\d{6}@\S+>\r\n",
}


class SessionEngineTest(unittest.TestCase):
    extra = {"LDAP_INTEGRATION_ENABLED": "NO"}

    def setUp(self):
        self.svc = ServiceFixture(self.extra)
        self.addCleanup(self.svc.close)
        self.assertTrue(self.svc.ready(), self.svc.stderr())

    def greeted(self, kind):
        c = self.svc.client(kind)
        greeting = c.line()
        self.assertRegex(greeting, GREETINGS[kind])
        return c

    def test_greetings(self):
        for kind in GREETINGS:
            with self.subTest(kind=kind):
                self.greeted(kind)
        # Implicit TLS ports listen. This data root has no server
        # certificate, so TLS cannot be set up: the connection ends at once,
        # without a greeting or any other byte.
        for kind in ("IMAP_SSL", "POP3_SSL"):
            with self.subTest(kind=kind):
                c = self.svc.client(kind)
                c.sock.settimeout(60)
                try:
                    got = c.sock.recv(4096)
                except ConnectionError:
                    got = b""
                self.assertEqual(got, b"")
                c.close()
        self.assertTrue(wait_for(lambda: self.svc.audit().count('"ACTION=connect/') >= 6, 60), self.svc.audit())
        self.assertRegex(self.svc.audit(), r'"IP=127\.0\.0\.1" "ACTION=connect/IMAP" "RESULT=success" "INFO="')

    def test_unknown_commands_and_login_gates(self):
        smtp, imap, pop3 = self.greeted("SMTP"), self.greeted("IMAP"), self.greeted("POP3")
        cases = [
            (smtp, "FOO bar\r\n", b"550 unknown command\r\n"),
            (smtp, "EXPN staff\r\n", b"530 Not logged in, authentication required.\r\n"),
            (smtp, "NOOP\r\n", b"250 Ok\r\n"),
            (imap, "a1 FOO bar\r\n", b"a1 BAD unknown command (a1 FOO bar)\r\n"),
            (imap, "a2 SELECT INBOX\r\n", b"a2 NO authentication required\r\n"),
            (imap, "a3 FETCH 1 FLAGS\r\n", b"a3 NO authentication required\r\n"),
            (pop3, "FOO\r\n", b"-ERR unknown command\r\n"),
            (pop3, "STAT\r\n", b"-ERR Not logged in, authentication is required.\r\n"),
            (pop3, "NOOP\r\n", b"-ERR Not logged in, authentication is required.\r\n"),
        ]
        for client, command, reply in cases:
            with self.subTest(command=command):
                client.send(command)
                self.assertEqual(client.line(), reply)
        # A line longer than one receive buffer is refused as too long; the
        # session stays open.
        smtp.send("X" * 8200 + "\r\n")
        self.assertEqual(smtp.line(), b"500 Command line too long\r\n")
        smtp.send("NOOP\r\n")
        self.assertEqual(smtp.line(), b"250 Ok\r\n")

    def test_command_split_over_writes_and_pipelined_noops(self):
        smtp = self.greeted("SMTP")
        for piece in ("NO", "O", "P\r", "\n"):
            smtp.send(piece)
            time.sleep(0.05)
        self.assertEqual(smtp.line(), b"250 Ok\r\n")
        smtp.send("NOOP\r\nnoop\r\nNOOP\r\n")
        self.assertEqual([smtp.line() for _ in range(3)], [b"250 Ok\r\n"] * 3)
        imap = self.greeted("IMAP")
        imap.send("a1 NOOP\r\na2 NOOP\r\na3 NOOP\r\n")
        replies = [imap.line() for _ in range(3)]
        self.assertEqual([r.split(b" ")[0] for r in replies], [b"a1", b"a2", b"a3"], replies)

    def test_data_without_envelope_ends_the_connection(self):
        smtp = self.greeted("SMTP")
        smtp.send("DATA\r\n")
        self.assertEqual(smtp.line(), b"503 Bad sequence of commands, missing forward or reverse path\r\n")
        # The stopped session takes no further command and is ended by the
        # reaper (a routine pass every 12.8 s, 5 s after the last activity).
        smtp.send("NOOP\r\n")
        self.assertTrue(smtp.closed_within(60))
        self.assertNotIn(b"250", smtp.buf)

    def test_imap_literal_split_over_several_writes(self):
        imap = self.greeted("IMAP")
        imap.send("a1 FOO {12}\r\n")
        self.assertEqual(imap.line(), b"+ Ready for literal data\r\n")
        # The literal's bytes, a CR LF among them, arrive in pieces; they are
        # part of the command, never commands of their own.
        for piece in (b"a9 ", b"NOOP\r", b"\nxyz", b"\r\n"):
            imap.send(piece)
            time.sleep(0.05)
        imap.send("a2 BAR\r\n")
        lines = []
        while not lines or not lines[-1].startswith(b"a2 "):
            line = imap.line()
            self.assertNotEqual(line, b"", lines)
            lines.append(line)
        # One reply line for a1 (it echoes the line with its literal, line
        # ends written out), then a2's.
        self.assertEqual(lines[:-1], [b"a1 BAD unknown command (a1 FOO {12}\\x0D\\x0Aa9 NOOP\\x0D\\x0Axyz)\r\n"])
        self.assertEqual(lines[-1], b"a2 BAD unknown command (a2 BAR)\r\n")

    def test_reload_moves_and_stops_listeners(self):
        imap = self.greeted("IMAP")  # an accepted session outlives its listener's move
        old_port = self.svc.ports["IMAP"]
        new_port = free_ports(1)[0]
        text = self.svc.config_text.replace("IMAP_PORT=%d" % old_port, "IMAP_PORT=%d" % new_port)
        self.svc.config_text = text
        self.svc.write_config("")
        self.assertTrue(wait_for(lambda: probe(new_port), 60), self.svc.stderr())
        self.assertFalse(probe(old_port))
        self.svc.ports["IMAP"] = new_port
        self.greeted("IMAP")
        imap.send("a1 FOO\r\n")
        self.assertEqual(imap.line(), b"a1 BAD unknown command (a1 FOO)\r\n")

        self.svc.write_config("POP3_ENABLED=NO\r\n")
        self.assertTrue(wait_for(lambda: not probe(self.svc.ports["POP3"]), 60))
        self.greeted("SMTP")

    def test_orderly_stop_with_sessions_open(self):
        clients = [self.greeted(kind) for kind in ("SMTP", "IMAP", "POP3", "SMTP")]
        held = self.svc.client("IMAP_SSL")  # detached, waiting for a handshake
        t0 = time.monotonic()
        self.svc.proc.send_signal(signal.SIGTERM)
        rc = self.svc.proc.wait(timeout=STOP_TIMEOUT)
        self.assertEqual(rc, 0, self.svc.stderr())
        self.assertLess(time.monotonic() - t0, STOP_TIMEOUT)
        for c in clients + [held]:
            self.assertTrue(c.closed_within(60))
        self.assertEqual(self.svc.stderr(), "")


class RefusalTest(unittest.TestCase):
    def test_deny_list_refusal_is_closed_at_once_and_audited(self):
        svc = ServiceFixture({}, ipaccess="ALLOW=*.*.*.*\r\nDENY=127.0.0.1\r\n")
        self.addCleanup(svc.close)
        # Every port refuses this client: wait for one to take connections.
        self.assertTrue(wait_for(lambda: probe(svc.ports["IMAP_SSL"]), START_TIMEOUT), svc.stderr())
        self.assertTrue(wait_for(lambda: '"INFO=IP checking"' in svc.audit(), 60), svc.audit())
        before = svc.audit().count('"INFO=IP checking"')
        for kind in ("SMTP", "IMAP", "POP3"):
            with self.subTest(kind=kind):
                c = svc.client(kind)
                self.assertTrue(c.closed_within(60))
                self.assertEqual(c.buf, b"")
        self.assertEqual(svc.audit().count('"INFO=IP checking"'), before + 3, svc.audit())
        self.assertRegex(svc.audit(), r'"LOGGED_IN=0" "IP=127\.0\.0\.1" "ACTION=connect/POP3" "RESULT=deny" '
                                      r'"INFO=IP checking" "SPAM=0" "TLS=0"')
        self.assertEqual(svc.stop(), 0)

    def test_connection_limit_counts_live_sessions(self):
        svc = ServiceFixture({"SMTP_MAX_CONNECTIONS": "2", "POP3_MAX_CONNECTIONS": "0"})
        self.addCleanup(svc.close)
        self.assertTrue(wait_for(lambda: probe(svc.ports["IMAP"]), START_TIMEOUT), svc.stderr())
        first, second = svc.client("SMTP"), svc.client("SMTP_SSL")  # both SMTP ports share the limit
        self.assertRegex(first.line(), GREETINGS["SMTP"])
        self.assertRegex(second.line(), GREETINGS["SMTP"])
        third = svc.client("SMTP")
        self.assertTrue(third.closed_within(60))
        self.assertEqual(third.buf, b"")
        pop3 = svc.client("POP3")
        self.assertTrue(pop3.closed_within(60))
        self.assertTrue(wait_for(lambda: svc.audit().count('"INFO=max connection"') >= 2, 60), svc.audit())
        self.assertIn('"ACTION=connect/SMTP" "RESULT=deny" "INFO=max connection"', svc.audit())
        # A client that leaves frees its place at once (its finished session
        # waits for the reaper, but is no longer live).
        first.close()
        svc.clients.remove(first)
        self.assertTrue(wait_for(lambda: greeted_on(svc.ports["SMTP"]), 60))
        self.assertEqual(svc.stop(), 0)

    def test_kick_request_ends_the_account_sessions(self):
        """The console's KICKUSER request ends the sessions of that account
        and no other."""
        svc = ServiceFixture({"LDAP_INTEGRATION_ENABLED": "NO"}, start=False)
        self.addCleanup(svc.close)
        svc.add_account("kicked", "Kick-me-1")
        svc.add_account("stays", "Stay-here-1")
        self.assertTrue(svc.ready(), svc.stderr())
        sessions = {}
        for user, password in (("kicked", "Kick-me-1"), ("stays", "Stay-here-1")):
            c = svc.client("POP3")
            c.line()
            c.send("USER %s\r\n" % user)
            self.assertTrue(c.line().startswith(b"+OK"))
            c.send("PASS %s\r\n" % password)
            self.assertTrue(c.line().startswith(b"+OK"), user)
            sessions[user] = c
        svc.write_config("DEBUG_PIPE=KICKUSER:kicked\r\n")
        self.assertTrue(sessions["kicked"].closed_within(60))
        sessions["stays"].send("NOOP\r\n")
        self.assertTrue(sessions["stays"].line().startswith(b"+OK"))
        self.assertEqual(svc.stop(), 0)


def probe(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=60).close()
        return True
    except OSError:
        return False


def greeted_on(port):
    try:
        c = Client(port, timeout=20)
    except OSError:
        return False
    try:
        return c.line().startswith(b"220 ")
    except OSError:
        return False
    finally:
        c.close()


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        print("QOR_BINARY does not name the executable", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
