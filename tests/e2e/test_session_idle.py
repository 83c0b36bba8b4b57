#!/usr/bin/python3
"""Idle time-out against the real binary: a quiet SMTP session is ended by
the reaper after CONN_IDLE_TIMEOUT (120 s, the smallest the setting takes),
while an SMTP session that keeps talking and a logged-in POP3 session under
its own, longer POP3_CONNECTION_TIMEOUT stay open.

This takes a little over two minutes; every wait is bounded.
"""
import os
import sys
import time
import unittest

from test_session_engine import BINARY, GREETINGS, ServiceFixture


class IdleTimeoutTest(unittest.TestCase):
    def test_idle_sessions_end_after_their_limit(self):
        svc = ServiceFixture({"CONN_IDLE_TIMEOUT": "120", "POP3_CONNECTION_TIMEOUT": "600",
                              "LDAP_INTEGRATION_ENABLED": "NO"}, start=False)
        self.addCleanup(svc.close)
        svc.add_account("alice", "alice-pw")
        self.assertTrue(svc.ready(), svc.stderr())
        # The quiet session's last activity (its greeting) comes after t0, so
        # it must stay open until t0 + 120 s at least, whenever the greeting
        # is read on a busy machine.
        t0 = time.monotonic()
        quiet = svc.client("SMTP")
        talking = svc.client("SMTP")
        pop3 = svc.client("POP3")
        self.assertRegex(quiet.line(), GREETINGS["SMTP"])
        self.assertRegex(talking.line(), GREETINGS["SMTP"])
        self.assertRegex(pop3.line(), GREETINGS["POP3"])
        # Logged in: a connection without a login ends after the login wait.
        pop3.send("USER alice\r\nPASS alice-pw\r\n")
        self.assertTrue(pop3.line().startswith(b"+OK"))
        self.assertTrue(pop3.line().startswith(b"+OK"))

        # Within the limit nothing is ended; the talking client sends a NOOP
        # every 20 s at most. No look reaches past t0 + 118 s.
        while time.monotonic() - t0 < 118:
            self.assertFalse(quiet.closed_within(min(20, 118 - (time.monotonic() - t0))))
            talking.send("NOOP\r\n")
            self.assertEqual(talking.line(), b"250 Ok\r\n")

        # The reaper looks every 12.8 s: the quiet session ends between 120 s
        # and about 135 s after its last activity (bounded well beyond that
        # for a loaded machine).
        closed = False
        while not closed and time.monotonic() - t0 < 240:
            closed = quiet.closed_within(10)
            talking.send("NOOP\r\n")
            self.assertEqual(talking.line(), b"250 Ok\r\n")
        self.assertTrue(closed)
        self.assertGreaterEqual(time.monotonic() - t0, 119)
        self.assertFalse(pop3.closed_within(0.5))
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    if not BINARY or not os.access(BINARY, os.X_OK):
        print("QOR_BINARY does not name the executable", file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
