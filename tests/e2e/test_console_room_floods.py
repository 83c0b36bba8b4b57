#!/usr/bin/python3
"""The administrator beside floods of connections from another local user
(uid 65534), each connection opened again as soon as the console ends it:
room is only ever taken from the flood, so at the full connection limit the
calls come in without waiting for the console to look over everything it
holds, however late their heads come after their connects and with the
system's SYN cookies off, and at a small limit the administrator's
keep-alive connection is never the one ended for room, nor a page's
connection whose request is on its way, on a machine busy on every core.
Root is needed to flood as another user."""
import http.client
import os
import subprocess
import statistics
import sys
import time
import unittest

from qor_console import ConsoleCase, ShapeFlood, delayed_call, main
from qor_e2e import wait_for

AS_ROOT = os.geteuid() == 0
# Seconds between a late call's connect and its head.
LATE = (0.5, 0.8, 2.5)
# Set in the copy of this script that runs in a network namespace of its own.
OWN_NETWORK = os.environ.get("QOR_TEST_OWN_NETWORK") == "1"


class BusyCores:
    """A busy process per core for as long as it is entered."""

    def __enter__(self):
        spin = "while True: pass"
        self.procs = [subprocess.Popen(["/usr/bin/python3", "-c", spin]) for _ in range(os.cpu_count() or 2)]
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait(timeout=30)


class Calls(ConsoleCase):
    harness = True
    open_page = False

    def timed_ticket(self):
        """(status, seconds) of one POST /ticket with the secret, sent with
        its connect; a client that gives up after 30 s."""
        started = time.monotonic()
        status = delayed_call(self.port, self.ticket_head(), delay=0, timeout=30)
        return status, time.monotonic() - started

    def ticket_head(self):
        """The whole request of a POST /ticket with the secret."""
        return ("POST /ticket HTTP/1.1\r\n%s\r\n" %
                "".join("%s: %s\r\n" % h for h in self.ticket_headers().items())).encode()

    def ticket_headers(self):
        host = "127.0.0.1:%d" % self.port
        return {"Host": host, "Origin": "http://" + host, "X-Qor-Console": self.session_secret(),
                "Content-Length": "0"}

    def flood(self, count, shape="idle"):
        """`count` connections of `shape`, once the console has ended as
        many of them as it holds (so it is at its limit and making room)."""
        flood = ShapeFlood(self.port, shape, count).start()
        try:
            self.assertEqual(flood.ready, count)
            self.assertTrue(wait_for(lambda: flood.status()["reopened"] >= count, 120), flood.status())
        except BaseException:
            flood.stop()
            raise
        return flood

    def late_calls(self, delays, each):
        """The statuses of `each` POST /ticket per delay, each head sent
        that many seconds after its connect."""
        return [delayed_call(self.port, self.ticket_head(), delay=delay, timeout=30)
                for delay in delays for _ in range(each)]

    def assert_calls_answered_beside(self, count, shape):
        """Ten calls beside a flood of `count` connections of `shape`: each
        answered, their median within a bound. Without a flood a call takes
        milliseconds; beside one, each waits behind the connections queued
        before it, so this bounds how long the console takes to make room."""
        flood = self.flood(count, shape)
        try:
            calls = [self.timed_ticket() for _ in range(10)]
        finally:
            last = flood.stop()
        self.assertEqual([s for s, _ in calls], [200] * 10, (calls, last))
        self.assertLess(statistics.median(t for _, t in calls), 2.5, (calls, last))


@unittest.skipUnless(AS_ROOT, "needs root to flood from another user")
class FullLimitTest(Calls):
    # The harness's own limit: 4,096 connections.
    FLOOD = 8000
    # More than the system's queue of half-open connections holds (4,096)
    # beyond the console's limit.
    LATE_FLOOD = 10000

    def test_calls_are_answered_beside_thousands_of_idle_connections(self):
        self.assert_calls_answered_beside(self.FLOOD, "idle")

    def test_calls_whose_head_comes_late_are_answered_beside_thousands_of_idle_connections(self):
        # Through a tunnel, from a browser short of CPU, on a preconnected
        # socket, a head comes a while after its connect (within the few
        # seconds a request may take): the flood's own connections make the
        # room, whatever the system's queues do with the flood's connects.
        flood = self.flood(self.LATE_FLOOD)
        try:
            statuses = self.late_calls(LATE, 4)
        finally:
            last = flood.stop()
        self.assertEqual(statuses, [200] * 4 * len(LATE), last)


@unittest.skipUnless(AS_ROOT, "needs root for a network namespace and to flood from another user")
class SynCookiesOffTest(unittest.TestCase):
    """The same flood in a network namespace of its own whose SYN cookies are
    off (a setting an administrator may choose): the calls still come in."""

    def test_calls_are_answered_beside_thousands_of_idle_connections_without_syn_cookies(self):
        env = dict(os.environ, QOR_TEST_OWN_NETWORK="1")
        run = subprocess.run(["unshare", "--net", "/usr/bin/python3", os.path.abspath(__file__), "-v",
                              "OwnNetworkFullLimitTest"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, timeout=540)
        # Run and passed, not skipped.
        self.assertEqual(run.returncode, 0, run.stdout[-6000:])
        self.assertTrue(run.stdout.rstrip().endswith("OK"), run.stdout[-6000:])


@unittest.skipUnless(OWN_NETWORK, "runs in its own network namespace (see SynCookiesOffTest)")
class OwnNetworkFullLimitTest(Calls):
    FLOOD = 10000

    @classmethod
    def set_up_peers(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["sysctl", "-q", "-w", "net.ipv4.tcp_syncookies=0"], check=True)

    def test_calls_are_answered_beside_thousands_of_idle_connections(self):
        with open("/proc/sys/net/ipv4/tcp_syncookies") as f:
            self.assertEqual(f.read().strip(), "0")
        flood = self.flood(self.FLOOD)
        try:
            statuses = self.late_calls((0,) + LATE, 4)
        finally:
            last = flood.stop()
        self.assertEqual(statuses, [200] * 4 * (1 + len(LATE)), last)


@unittest.skipUnless(AS_ROOT, "needs root to flood from another user")
class SmallLimitTest(Calls):
    harness_env = {"QOR_HARNESS_MAX_CONNECTIONS": "64"}

    def two_calls(self, pause):
        """Two POST /ticket with the secret on one connection, the second
        `pause` seconds after the first is answered; their statuses (0: the
        connection ended unanswered)."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request("POST", "/ticket", body=b"", headers=self.ticket_headers())
            r = c.getresponse()
            r.read()
            self.assertFalse(r.will_close)
            sock = c.sock
            time.sleep(pause)
            c.request("POST", "/ticket", body=b"", headers=self.ticket_headers())
            self.assertIs(c.sock, sock)
            try:
                second = c.getresponse()
                second.read()
                return r.status, second.status
            except (http.client.RemoteDisconnected, ConnectionError):
                return r.status, 0
        finally:
            c.close()

    def test_the_administrators_keep_alive_connection_and_pages_are_kept_beside_a_flood(self):
        flood = self.flood(300)
        try:
            for pause in (0.5, 1.5):
                with self.subTest(pause=pause):
                    self.assertEqual([self.two_calls(pause) for _ in range(3)], [(200, 200)] * 3)
            # A page's connections, each sending its request a moment after
            # its connect, are not taken for idle ones.
            for _ in range(3):
                page = self.open_new_page()
                self.browser("close_page", page=page)
        finally:
            flood.stop()

    def test_calls_whose_head_comes_late_are_answered_beside_a_flood(self):
        # Through a tunnel, or from a browser that is short of CPU, a
        # request comes a while after its connect: beside idle connections
        # renewed as they end, it is still answered.
        flood = self.flood(300)
        try:
            statuses = self.late_calls((0.3,) + LATE, 3)
        finally:
            last = flood.stop()
        self.assertEqual(statuses, [200] * 3 * (1 + len(LATE)), last)

    def test_calls_are_answered_beside_slow_heads_on_a_busy_machine(self):
        # Each sends a byte every 50 ms: never silent for long, yet the one
        # silent longest goes when room is needed. With every core busy the
        # console's loop comes late to what it has read, and the call read
        # but not yet checked is still never the one ended.
        with BusyCores():
            for round_ in range(3):
                with self.subTest(round=round_):
                    self.assert_calls_answered_beside(300, "slowhead")


if __name__ == "__main__":
    main(harness=True)
