#!/usr/bin/python3
"""What another program on this machine can do to the console: a web server
on another 127.0.0.1 port whose page the administrator's browser visits
while the console is open, clients that send request heads slowly, and
clicks the page would never post. The console harness runs on a data root
of its own."""
import http.client
import http.server
import json
import os
import shutil
import tempfile
import socket
import threading
import time

from qor_console import ConsoleCase, IdleSockets, SlowReaders, delayed_call, flood_session_bodies, main


class OtherPortServer:
    """A web server on another loopback port that logs every request it gets
    (path and headers) and serves one page that goes after the console."""

    def __init__(self, console_port):
        log = self.log = []
        console = "http://127.0.0.1:%d" % console_port

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                log.append((self.path, dict(self.headers)))
                if self.path == "/":
                    page = ATTACK_PAGE.replace("CONSOLE", console).encode()
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    # A cookie of the console's name for the whole host.
                    self.send_header("Set-Cookie", "qor_console=overwritten; Path=/")
                    self.send_header("Content-Length", str(len(page)))
                    self.end_headers()
                    self.wfile.write(page)
                else:
                    self.send_response(204)
                    self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=10)


# Everything a page of another port can send the console without its secret:
# the stream as an image, a frame, forged clicks and tickets (with whatever
# cookies the browser holds), then a beacon to its own server.
ATTACK_PAGE = """<!DOCTYPE html><html><body>
<img src="/pixel.png">
<img src="CONSOLE/events">
<iframe src="CONSOLE/"></iframe>
<script>
var doc = Number(location.hash.slice(1)) || 1;
var click = JSON.stringify({document: doc, id: 'IDH_TEST_ASK', data: 'forged'});
Promise.allSettled([
  fetch('CONSOLE/click', {method: 'POST', mode: 'no-cors', credentials: 'include', body: click}),
  fetch('CONSOLE/ticket', {method: 'POST', mode: 'no-cors', credentials: 'include'}),
  fetch('CONSOLE/session', {method: 'POST', mode: 'no-cors', credentials: 'include'}),
  new Promise(function (r) { var i = new Image(); i.onload = i.onerror = r; i.src = 'CONSOLE/events?x=1'; }),
]).then(function () { setTimeout(function () { new Image().src = '/done.png'; }, 1500); });
</script></body></html>"""


class ConsoleAccessTest(ConsoleCase):
    harness = True

    def document(self):
        return self.js("document.body.getAttribute('data-document')")

    def ask_and_answer(self, page=None):
        """A click from the page itself still reaches its handler."""
        b, page = self.browser, page or self.page
        b("channel", page=page, id="IDH_TEST_ASK", data="Still yours?")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-BEGIN")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="Still yours?")
        b("click", page=page, selector="#IDNO")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-END IDNO")

    def test_0_run_as_root_the_console_listens_where_only_root_may(self):
        if os.geteuid() != 0:
            self.skipTest("only root may listen below ip_unprivileged_port_start")
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            limit = int(f.read())
        self.assertLess(self.port, limit)
        self.assertNotIn("warning", self.console.stderr())

    def test_1_a_page_of_another_port_gets_nothing_and_takes_nothing_over(self):
        b = self.browser
        secret = self.js("sessionStorage.getItem('qor_console_secret')")
        self.assertTrue(secret)
        self.assertNotIn("token=", self.js("location.href"))  # the token left the address bar
        before = self.document()
        other = OtherPortServer(self.port)
        try:
            evil = b("new_page")
            b("goto", page=evil, url="http://127.0.0.1:%d/#%s" % (other.port, before))
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not any(p == "/done.png" for p, _ in other.log):
                time.sleep(0.2)
            self.assertTrue(any(p == "/done.png" for p, _ in other.log), other.log)
            b.shot(evil, "console-other-port-page")
            b("close_page", page=evil)
        finally:
            other.close()
        # Nothing the other server was sent opens the console.
        for path, headers in other.log:
            seen = path + " " + json.dumps(headers)
            self.assertNotIn(self.token, seen)
            self.assertNotIn(secret, seen)
        # The console page kept its stream; the forged click never ran.
        self.assertEqual(b("count", page=self.page, selector="#console_ended"), 0)
        self.assertEqual(self.document(), before)
        self.assertIsNone(self.console.wait_line("ASK-", seconds=3))
        # The cookie the other server set changes nothing: clicks still work.
        self.ask_and_answer()
        b.shot(self.page, "console-after-other-port-page")

    def test_2_a_reload_keeps_the_page_and_takes_over_again(self):
        b = self.browser
        second = self.open_new_page()
        b("wait_text", page=self.page, selector="#console_ended", contains="taken over")
        # The replaced tab reloads (no token in its address any more) and takes back.
        b("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
        b("wait_connected", page=self.page)
        b("wait_text", page=second, selector="#console_ended", contains="taken over")
        self.ask_and_answer()
        b("close_page", page=second)
        # A fresh tab on the bare address has no secret and is told where to go.
        bare = b("new_page")
        b("goto", page=bare, url="http://127.0.0.1:%d/" % self.port)
        b("wait_text", page=bare, selector="#console_ended", contains="run the xdg-open command the console printed")
        b("close_page", page=bare)
        self.assertEqual(b("count", page=self.page, selector="#console_ended"), 0)

    def test_3_slow_request_heads_hold_nothing(self):
        host = ("Host: 127.0.0.1:%d\r\n" % self.port).encode()
        # One slow head alone: its connection is closed within a few seconds.
        s = socket.create_connection(("127.0.0.1", self.port), timeout=1)
        try:
            s.sendall(b"GET / HTTP/1.1\r\n" + host)
            started, closed = time.monotonic(), False
            for n in range(30):
                try:
                    if s.recv(4096) == b"":
                        closed = True
                        break
                except socket.timeout:
                    pass
                except ConnectionResetError:
                    # Ended at its deadline at once: a header line that was
                    # still on its way is answered with a reset.
                    closed = True
                    break
                try:
                    s.sendall(b"X-Slow-%d: x\r\n" % n)
                except OSError:
                    closed = True
                    break
            self.assertTrue(closed)
            self.assertLess(time.monotonic() - started, 20)
        finally:
            s.close()
        stop = threading.Event()
        lives = []  # seconds each slow connection lived until the console ended it

        def slow_one():
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.sendall(b"GET / HTTP/1.1\r\n" + host)
            s.setblocking(False)
            return [s, time.monotonic()]

        def flood():
            conns = [slow_one() for _ in range(40)]
            n = 0
            while not stop.wait(2):  # one header line every 2 s, while the test runs
                n += 1
                for c in conns:
                    try:
                        if c[0].recv(1) == b"":
                            raise ConnectionResetError
                    except BlockingIOError:
                        try:
                            c[0].send(b"X-Slow-%d: x\r\n" % n)
                            continue
                        except OSError:
                            pass
                    except OSError:
                        pass
                    lives.append(time.monotonic() - c[1])
                    c[0].close()
                    c[:] = slow_one()
            for c in conns:
                c[0].close()

        t = threading.Thread(target=flood)
        t.start()
        try:
            time.sleep(6)
            # Requests with the secret are answered at once, again and again.
            for _ in range(3):
                status, body = self.console_call("POST", "/ticket")
                self.assertEqual(status, 200, body)
                time.sleep(1)
            # And so are the page's own clicks.
            self.ask_and_answer()
            time.sleep(4)
        finally:
            stop.set()
            t.join(timeout=60)
        # The slow heads were ended, each within a few seconds.
        self.assertGreaterEqual(len(lives), 40)
        self.assertLess(max(lives), 15)

    def session_request(self, extra=b""):
        host = "127.0.0.1:%d" % self.port
        return ("POST /session HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n" % (host, host)).encode() + extra

    def test_3b_bodies_sent_without_a_credential_are_never_read(self):
        # Exchanges announcing a large body, sending one byte of it, and
        # exchanges with no length that would be read until the client
        # closes: each is answered at once, its body unread, and the
        # administrator's calls and clicks go on beside 40, then 200, of them.
        big = self.session_request(b"Content-Length: 60000000\r\n\r\nx")
        no_length = self.session_request(b"X-Qor-Token: " + b"0" * 64 + b"\r\n\r\ny")
        for count in (40, 200):
            with self.subTest(connections=count):
                conns = []
                try:
                    for n in range(count):
                        c = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                        c.sendall(no_length if n % 10 == 9 else big)
                        conns.append(c)
                    answers = []
                    for c in conns:
                        try:
                            answers.append(c.recv(200).split(b"\r\n", 1)[0])
                        except socket.timeout:
                            answers.append(b"no answer")
                        except ConnectionResetError:
                            answers.append(b"")
                    # Refused, or ended unanswered when more than the cap of
                    # untrusted connections were in at once; never waited on.
                    self.assertLessEqual(set(answers), {b"HTTP/1.1 413 Payload Too Large", b"HTTP/1.1 403 Forbidden", b""},
                                         answers)
                    self.assertIn(b"HTTP/1.1 413 Payload Too Large", answers)
                    for _ in range(3):
                        status, body = self.console_call("POST", "/ticket")
                        self.assertEqual(status, 200, body)
                    self.ask_and_answer()
                finally:
                    for c in conns:
                        c.close()
        # A reloaded page still comes in.
        b = self.browser
        b("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
        b("wait_connected", page=self.page)
        self.ask_and_answer()

    def test_3c_large_bodies_without_a_credential_hold_no_memory(self):
        before, peak, _ = flood_session_bodies(self.console.proc.pid, self.port)
        # 30 bodies of 64 MB: none of it is held (tens of MB at most).
        self.assertLess(peak - before, 64 * 1024, (before, peak))
        self.ask_and_answer()

    def timely_ticket(self):
        """POST /ticket with the secret, as the page makes it, on a client
        that gives up after 10 s; the HTTP status (0: no answer)."""
        host = "127.0.0.1:%d" % self.port
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            c.request("POST", "/ticket", headers={"Host": host, "Origin": "http://" + host,
                                                  "X-Qor-Console": self.session_secret()})
            r = c.getresponse()
            r.read()
            return r.status
        except OSError:
            return 0
        finally:
            c.close()

    def test_3d_slow_readers_of_the_page_files_hold_nothing(self):
        # 64 connections asking for the page's script five times at once and
        # reading it through a 4 KB window: each gets one answer at most and
        # is ended within a few seconds, and the administrator's calls,
        # clicks and a reload of the page go on beside them.
        readers = SlowReaders(self.port, 64).start()
        try:
            time.sleep(3)
            statuses = []
            for _ in range(5):
                statuses.append(self.timely_ticket())
                time.sleep(0.5)
            self.assertEqual(statuses, [200] * 5)
            self.ask_and_answer()
            b = self.browser
            b("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
            b("wait_connected", page=self.page, timeout=30000)
            self.ask_and_answer()
            self.assertEqual(self.timely_ticket(), 200)
            # Each reader's connection ends within a few seconds of its connect.
            deadline = time.monotonic() + 30
            while len(readers.lives) < 64 and time.monotonic() < deadline:
                time.sleep(0.2)
        finally:
            readers.stop()
        self.assertGreaterEqual(len(readers.lives), 64)
        self.assertLess(max(readers.lives), 15)
        self.assertLessEqual(max(readers.answers), 1)

    def test_4_clicks_the_page_never_posts_are_refused(self):
        deep = '{"document":1,"id":"IDOK","values":' + '{"a":' * 20000 + "1" + "}" * 20000 + "}"
        for body in (deep, '{"document":1e300,"id":"IDOK"}', '{"document":-1e19,"id":"IDOK"}',
                     '{"modal":1e300,"id":"IDOK"}', '{"document":-1,"id":"IDOK"}', '{"document":1.5,"id":"IDOK"}'):
            with self.subTest(body=body[:60]):
                status, _ = self.console_call("POST", "/click", body, {"Content-Type": "application/json"})
                self.assertEqual(status, 400)
        self.assertIsNone(self.console.proc.poll(), self.console.stderr())
        self.ask_and_answer()

    def exchange(self, head, follow=b"", pause=0.5):
        """`head` on a connection of its own, then `follow` `pause` seconds
        later; everything the console sent until it closed the connection
        (None when it kept it open for 5 s more)."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        got = b""
        try:
            s.sendall(head)
            time.sleep(pause)
            if follow:
                try:
                    s.sendall(follow)
                except OSError:
                    pass  # already closed
            while True:
                data = s.recv(65536)
                if not data:
                    return got
                got += data
        except ConnectionResetError:
            return got
        except socket.timeout:
            return None
        finally:
            s.close()

    def test_5_a_request_without_the_credential_is_the_last_on_its_connection(self):
        host = "127.0.0.1:%d" % self.port
        origin = "Origin: http://%s\r\n" % host
        secret = "X-Qor-Console: %s\r\n" % self.session_secret()
        follow = ("GET /res/nanoscroller.css HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
        sized = "Content-Length: %d\r\n" % len(follow)
        # (what, request head, the one answer expected): each is followed by
        # another request (in its body where it declares one), which is
        # never read.
        cases = [
            ("a page file", "GET /res/nanoscroller.css HTTP/1.1\r\n", "200"),
            ("a foreign origin", "POST /click HTTP/1.1\r\nOrigin: http://evil.test:8000\r\n" + sized, "403"),
            ("the page with a body", "GET / HTTP/1.1\r\n" + sized, "400"),
            ("the stream without a ticket", "GET /events HTTP/1.1\r\n", "403"),
            ("a wrong token", "POST /session HTTP/1.1\r\n" + origin + "X-Qor-Token: " + "0" * 64 +
             "\r\nContent-Length: 0\r\n", "403"),
            # Heads the parser rejects: answered 400, like any malformed request.
            ("a zero length and chunked", "POST /session HTTP/1.1\r\n" + origin +
             "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", "400"),
            ("a signed length", "POST /session HTTP/1.1\r\n" + origin + "Content-Length: +%d\r\n" % len(follow),
             "400"),
            ("a host cut by a NUL", "GET / HTTP/1.1\r\nHost: %s\0.evil.test\r\n" % host, "400"),
            ("a request line that is not one", "\x16\x03\x01 hello\r\n", "400"),
            # With the credential: a body whose chunk size is not one, and a
            # chunked body that ends in a trailer (the checks read the head
            # alone), each end their connection after one answer.
            ("a bad chunk size", "POST /click HTTP/1.1\r\n" + origin + secret + "Transfer-Encoding: chunked\r\n",
             "400", b"zz\r\n{}\r\n0\r\n\r\n"),
            ("a chunked body with a trailer", "POST /click HTTP/1.1\r\n" + origin + secret +
             "Transfer-Encoding: chunked\r\n", "400",
             b'22\r\n{"document":1,"id":"IDH_TEST_ASK"}\r\n0\r\nX-Qor-Console: x\r\n\r\n'),
            ("an empty length", "POST /session HTTP/1.1\r\n" + origin + "Content-Length:\r\n", "400"),
            ("a continue asked without a credential",
             "POST /click HTTP/1.1\r\n" + origin + "Expect: 100-continue\r\n" + sized, "403"),
            ("two origins", "POST /ticket HTTP/1.1\r\n" + origin + "Origin: http://evil.test:8000\r\n" + secret +
             "Content-Length: 0\r\n", "400"),
            ("two fetch sites", "POST /ticket HTTP/1.1\r\n" + origin + secret +
             "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 0\r\n", "400"),
            ("two lengths", "POST /click HTTP/1.1\r\n" + origin + secret + "Content-Length: 0\r\n" + sized, "400"),
        ]
        for what, head, status, *body in cases:
            with self.subTest(what):
                if "Host:" not in head:
                    head += "Host: %s\r\n" % host
                got = self.exchange((head + "\r\n").encode() + b"".join(body), follow)
                self.assertIsNotNone(got, "the connection stayed open")
                self.assertTrue(got.startswith(("HTTP/1.1 %s " % status).encode()), got[:200])
                self.assertEqual(got.count(b"HTTP/1.1 "), 1, got[:400])
                answer_head = got.split(b"\r\n\r\n", 1)[0].lower()
                self.assertIn(b"\r\nconnection: close", answer_head)
                self.assertNotIn(b"keep-alive", answer_head)
        # With the credential, a continue is still granted and the
        # connection carries the next request.
        ticket = "POST /ticket HTTP/1.1\r\nHost: %s\r\n%s%s" % (host, origin, secret)
        s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        try:
            s.sendall((ticket + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n").encode())
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"{}" + (ticket + "Content-Length: 0\r\nConnection: close\r\n\r\n").encode())
            got = b""
            while (data := s.recv(65536)):
                got += data
        finally:
            s.close()
        self.assertEqual(got.count(b"HTTP/1.1 200 OK"), 2, got)
        self.assertIsNone(self.console.wait_line("ASK-", seconds=1))  # the click with a trailer never ran
        self.ask_and_answer()

    def test_5b_a_body_whose_end_cannot_be_found_ends_its_connection(self):
        # With the credential: a transfer coding whose last coding is not
        # chunked is answered 400 and its connection ends; the rest (a
        # request to renew the launcher) never runs.
        host = "127.0.0.1:%d" % self.port
        click = ("POST /click HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                 % (host, host, self.session_secret()))
        def launcher_now():
            with open(self.console.launcher, encoding="utf-8") as f:
                return f.read().split('content="0;url=', 1)[1].split('"', 1)[0]
        launcher_before = launcher_now()
        follow = ('POST /session HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Token: %s\r\n'
                  'Content-Length: 0\r\n\r\n' % (host, host, launcher_before.rsplit("=", 1)[1])).encode()
        for coding in ("gzip", "chunked, gzip", "xchunked", "identity", "gzip, chunked, identity"):
            with self.subTest(coding=coding):
                got = self.exchange((click + "Transfer-Encoding: %s\r\n\r\n" % coding).encode() + follow)
                self.assertIsNotNone(got, "the connection stayed open")
                self.assertTrue(got.startswith(b"HTTP/1.1 400 "), got[:200])
                self.assertEqual(got.count(b"HTTP/1.1 "), 1, got[:400])
                self.assertIn(b"\r\nconnection: close", got.split(b"\r\n\r\n", 1)[0].lower())
        self.assertEqual(launcher_now(), launcher_before)  # never exchanged
        # HTTP/1.0 with a chunked body: answered, and the connection ends.
        ticket = ("POST /ticket HTTP/1.0\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                  "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
                  % (host, host, self.session_secret())).encode()
        got = self.exchange(ticket, ticket)
        self.assertIsNotNone(got, "the connection stayed open")
        self.assertTrue(got.startswith(b"HTTP/1.0 200 "), got[:200])
        self.assertEqual(got.count(b"HTTP/1.0 "), 1, got[:400])
        self.assertNotIn(b"keep-alive", got.split(b"\r\n\r\n", 1)[0].lower())
        self.ask_and_answer()

    def test_8_a_copy_of_a_used_launcher_says_its_address_is_spent(self):
        b = self.browser
        folder = tempfile.mkdtemp(prefix="qor-launcher-copy-")
        try:
            copy = os.path.join(folder, "copy.html")
            shutil.copy(self.console.launcher, copy)
            page = b("new_page")
            b("goto", page=page, url="file://" + self.console.launcher)
            b("wait_connected", page=page)
            b("close_page", page=page)
            again = b("new_page")
            b("goto", page=again, url="file://" + copy)
            b("wait_text", page=again, selector="body", contains="used already")
            text = b("text", page=again, selector="body")
            self.assertIn("another program may have", text)
            b.shot(again, "console-spent-launcher-copy")
            b("close_page", page=again)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        # A fresh launcher still opens a page.
        page = self.open_new_page()
        b("close_page", page=page)
        b("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
        b("wait_connected", page=self.page)

    def ticket_head(self):
        host = "127.0.0.1:%d" % self.port
        return ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                "Content-Length: 0\r\n\r\n" % (host, host, self.session_secret())).encode()

    def test_6_calls_whose_head_comes_late_are_answered_beside_idle_sockets(self):
        # A call through a tunnel, or a browser's preconnected socket, sends
        # its head a round trip after connecting: beside connections that
        # send nothing and come back as soon as they are ended, every one
        # is answered.
        head = self.ticket_head()
        for count in (16, 64):
            with self.subTest(idle=count):
                idle = IdleSockets(self.port, count).start()
                try:
                    time.sleep(1)
                    statuses = [delayed_call(self.port, head, delay=0.02) for _ in range(20)]
                    statuses += [delayed_call(self.port, head, delay=0.5) for _ in range(2)]
                finally:
                    idle.stop()
                self.assertEqual(statuses, [200] * 22)
        self.ask_and_answer()

    def test_7_the_launcher_opens_the_page_beside_idle_sockets(self):
        idle = IdleSockets(self.port, 32).start()
        b = self.browser
        try:
            time.sleep(1)
            for _ in range(3):
                page = self.open_new_page()
                self.ask_and_answer(page)
                b("close_page", page=page)
            # The first page takes over again with a reload.
            b("goto", page=self.page, url="http://127.0.0.1:%d/" % self.port)
            b("wait_connected", page=self.page)
        finally:
            idle.stop()
        self.ask_and_answer()


if __name__ == "__main__":
    main(harness=True)
