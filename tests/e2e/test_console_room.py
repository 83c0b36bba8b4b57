#!/usr/bin/python3
"""Room at the console's connection limit: connections it has answered hold
nothing, go first and are let go in time, and the administrator's calls and
pages come in beside another user's clients that never read their answers
or send bodies nobody asked for; unread answers hold no memory of their
own. The console harness runs on a data root of its own, with a small
connection limit."""
import os
import select
import socket
import time
import unittest

from qor_console import ConsoleCase, ShapeFlood, delayed_call, main, vm_rss_kib
from qor_e2e import wait_for


def unread_answer(port, path="/", segment=None):
    """A connection that asks for `path` through a small receive window (and
    segments of `segment` bytes, when given: the system then keeps a small
    send buffer for the console's side too) and never reads the answer; None
    when it could not connect."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        if segment:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, segment)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path, port)).encode())
        s.setblocking(False)
        return s
    except OSError:
        s.close()
        return None


def readable(s, seconds):
    """True once `s` has something to read (or its end) within `seconds`."""
    p = select.poll()
    p.register(s, select.POLLIN)
    return bool(p.poll(seconds * 1000))


def socket_count(pid):
    """How many sockets the process holds open."""
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:")
        except OSError:
            pass
    return n


class SmallLimitTest(ConsoleCase):
    harness = True
    open_page = False
    # Four connections at most; a request without the credential may take a
    # minute, so nothing here is ended by its deadline.
    harness_env = {"QOR_HARNESS_MAX_CONNECTIONS": "4", "QOR_HARNESS_UNTRUSTED_MS": "60000"}

    def ticket_head(self):
        host = "127.0.0.1:%d" % self.port
        return ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                "Content-Length: 0\r\n\r\n" % (host, host, self.session_secret())).encode()

    def test_1_answered_connections_make_room_for_a_request_sent_with_its_connect(self):
        head = self.ticket_head()
        for round_ in range(3):
            with self.subTest(round=round_):
                unread = [unread_answer(self.port) for _ in range(3)]
                try:
                    self.assertNotIn(None, unread)
                    # Each has its answer (peeked at, never read).
                    for s in unread:
                        self.assertTrue(readable(s, 60))
                        self.assertTrue(s.recv(16, socket.MSG_PEEK).startswith(b"HTTP/1.1 200"))
                    self.assertEqual(delayed_call(self.port, head, delay=0, timeout=60), 200)
                finally:
                    for s in unread:
                        if s:
                            s.close()

    def test_2_a_refused_client_that_closes_is_let_go_at_once(self):
        pid = self.console.proc.pid
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)
        wait_for(lambda: socket_count(pid) == socket_count(pid), 1)
        before = socket_count(pid)
        host = "127.0.0.1:%d" % self.port
        for _ in range(12):
            c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            c.sendall(("GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
            c.close()
        # Long before the deadline of a request without the credential, each
        # one is gone, and the administrator is answered.
        self.assertTrue(wait_for(lambda: socket_count(pid) <= before, 30), (before, socket_count(pid)))
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)


class AnsweredTest(ConsoleCase):
    harness = True
    open_page = False

    def test_answered_connections_are_let_go_in_time_silent_or_trickling(self):
        pid = self.console.proc.pid
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)
        before = socket_count(pid)
        host = "127.0.0.1:%d" % self.port
        conns = []
        try:
            for _ in range(20):
                c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                conns.append(c)
                c.sendall(("GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode())
                # The refusal, and the end of what the console sends.
                got = b""
                while data := c.recv(4096):
                    got += data
                self.assertTrue(got.startswith(b"HTTP/1.1 403"), got)
            # Half of them stay silent, half send a byte a second (far less
            # than a request may send); the console ends them all a few
            # seconds after their answers, the tricklers' bytes
            # notwithstanding.
            started = time.monotonic()
            while socket_count(pid) > before and time.monotonic() - started < 30:
                for c in conns[::2]:
                    try:
                        c.send(b"x")
                    except OSError:
                        pass
                time.sleep(1)
            self.assertLessEqual(socket_count(pid), before, "still held after %.0f s" % (time.monotonic() - started))
        finally:
            for c in conns:
                c.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root to flood from another user")
class FloodTest(ConsoleCase):
    harness = True
    harness_env = {"QOR_HARNESS_MAX_CONNECTIONS": "16"}

    def timely_ticket(self):
        """POST /ticket with the secret, on a client that gives up after
        30 s; the HTTP status (0: none)."""
        host = "127.0.0.1:%d" % self.port
        head = ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                "Content-Length: 0\r\n\r\n" % (host, host, self.session_secret())).encode()
        return delayed_call(self.port, head, delay=0, timeout=30)

    def ask_and_answer(self, page):
        b = self.browser
        b("channel", page=page, id="IDH_TEST_ASK", data="Still yours?")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-BEGIN")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="Still yours?")
        b("click", page=page, selector="#IDNO")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-END IDNO")

    def test_1_the_administrator_comes_in_beside_unread_answers_and_bodies(self):
        # Another user's clients that never read their answers and others
        # that send a body nobody asked for, each reopened as it ends (a
        # client that reads nothing never sees its end: the console's close
        # waits behind the answer it did not read).
        floods = []
        try:
            for shape in ("unread", "body"):
                floods.append(ShapeFlood(self.port, shape, 24).start())
            self.assertTrue(wait_for(lambda: floods[1].status()["reopened"] >= 48, 120), floods[1].status())
            self.assertEqual([self.timely_ticket() for _ in range(10)], [200] * 10)
            b = self.browser
            page = self.open_new_page()
            self.ask_and_answer(page)
            b.shot(page, "console-beside-unread-answers")
            b("close_page", page=page)
            self.assertEqual([self.timely_ticket() for _ in range(5)], [200] * 5)
        finally:
            for flood in floods:
                flood.stop()
        # The first page takes over again with a reload.
        self.browser("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
        self.browser("wait_connected", page=self.page)
        self.ask_and_answer(self.page)


class MemoryTest(ConsoleCase):
    harness = True
    open_page = False
    # A sanitizer build keeps what is freed in quarantine; kept small here,
    # the figures are the server's own.
    harness_env = {"ASAN_OPTIONS": ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=1",
                                                          "allocator_release_to_os_interval_ms=100")))}

    def unread_answers(self, count, path, segment=None):
        """`count` connections (at least two thirds of them opened) that each
        asked for `path` and have the start of its answer, unread."""
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        conns = []
        try:
            for _ in range(count):
                s = unread_answer(self.port, path, segment)
                if s:
                    conns.append(s)
            self.assertGreater(len(conns), count * 2 // 3)
            for s in conns:
                self.assertTrue(readable(s, 60))
            self.assertTrue(conns[-1].recv(16, socket.MSG_PEEK).startswith(b"HTTP/1.1 200"))
        except BaseException:
            for s in conns:
                s.close()
            raise
        return conns

    def test_memory_goes_back_near_its_start_after_a_flood(self):
        pid = self.console.proc.pid
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)
        before = vm_rss_kib(pid)
        idle_sockets = socket_count(pid)
        conns = self.unread_answers(1500, "/")
        during = vm_rss_kib(pid)
        for s in conns:
            s.close()
        self.assertTrue(wait_for(lambda: socket_count(pid) <= idle_sockets, 60))
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)
        after = vm_rss_kib(pid)
        # What the flood took is given back, but for a few MB.
        self.assertLess(after - before, 16 * 1024, (before, during, after))

    def test_unread_answers_of_the_largest_script_hold_no_copy_of_it(self):
        # Each of 3,000 clients asks for the 88 KB script and reads nothing,
        # through small segments (a path of small packets), so most of each
        # answer waits for the system to take it: the answers are sent from
        # the program's own copy, and the console grows by what a connection
        # costs, not by the script per client.
        pid = self.console.proc.pid
        self.assertEqual(self.console_call("POST", "/ticket")[0], 200)
        before = vm_rss_kib(pid)
        conns = self.unread_answers(3000, "/res/jquery.min.js", segment=536)
        during = vm_rss_kib(pid)
        for s in conns:
            s.close()
        # 3,000 copies would be 256 MB.
        self.assertLess(during - before, 64 * 1024, (before, during))

if __name__ == "__main__":
    main(harness=True)
