"""SMTP peers for outbound-delivery tests: aiosmtpd sinks on loopback
addresses, port 25 by default (MX delivery always uses port 25).

Several test suites may run on this machine at once, so a test that binds
port 25 holds `Port25Lock` (an exclusive flock on /tmp/qor-e2e-port25.lock)
for as long as it runs; `SmtpSink` on port 25 takes it by itself when the
caller holds none.

    with Port25Lock():
        with SmtpSink("127.0.0.2") as a, SmtpSink("127.0.0.3", replies={"RCPT": "451 4.3.0 later"}) as b:
            ...
            wait_for(lambda: a.messages)

A sink records every command line it received (`lines`: "MAIL FROM:<a@b>",
"RCPT TO:<c@d>", "EHLO x", "STARTTLS", "AUTH PLAIN", ...) and every accepted
message (`messages`: Message with mail_from, rcpt_tos, data as received after
dot-unstuffing, tls, auth_user). `replies` maps a command word ("EHLO",
"MAIL", "RCPT", "DATA" for the reply after the data) to a reply line given
instead of the normal one. `tls_cert`/`tls_key` offer STARTTLS with that
certificate; `users` ({name: password}) offers AUTH PLAIN and LOGIN.
"""
import errno
import fcntl
import os
import socket
import ssl
import subprocess
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

LOCK_PATH = "/tmp/qor-e2e-port25.lock"


class Port25Lock:
    """Exclusive use of port 25 on every loopback address, across processes."""

    def __init__(self, seconds=900):
        self.seconds = seconds
        self.fd = None
        self.depth = 0

    def acquire(self):
        if self.fd is not None:
            self.depth += 1
            return self
        fd = os.open(LOCK_PATH, os.O_RDWR | os.O_CREAT, 0o666)
        deadline = time.monotonic() + self.seconds
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    os.close(fd)
                    raise RuntimeError("port 25 stayed taken by another test run")
                time.sleep(0.2)
        self.fd = fd
        self.depth = 1
        return self

    def release(self):
        if self.fd is None:
            return
        self.depth -= 1
        if self.depth > 0:
            return
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)
        self.fd = None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


# One lock object per process: nested users share it.
PORT25 = Port25Lock()

# A listener on the same address and port that was closed a moment ago can
# still be listening while the kernel lets go of it; a bind that finds the
# address in use tries again for this long before it fails.
BIND_WAIT = 30.0


def listeners(port):
    """What listens on `port`, as ss tells it (for failure messages)."""
    try:
        out = subprocess.run(["ss", "-ltnpH", "sport = :%d" % port], capture_output=True, text=True, timeout=10)
        return out.stdout.strip() or "nothing"
    except (OSError, subprocess.SubprocessError) as e:
        return "unknown (%s)" % e


def listen(host, port=25):
    """A plain listening socket on host:port, waiting (bounded) for an
    address still in use, like SmtpSink. The caller holds Port25Lock."""
    deadline = time.monotonic() + BIND_WAIT
    while True:
        try:
            return socket.create_server((host, port))
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise OSError(e.errno, "%s; listening on port %d: %s" % (e.strerror, port, listeners(port)))
            time.sleep(0.25)


class Message:
    def __init__(self, mail_from, rcpt_tos, data, tls, auth_user):
        self.mail_from = mail_from
        self.rcpt_tos = rcpt_tos
        self.data = data
        self.tls = tls
        self.auth_user = auth_user


class _Handler:
    def __init__(self, sink):
        self.sink = sink

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        reply = self.sink.replies.get("EHLO")
        if reply:
            return [reply]
        return responses

    async def handle_MAIL(self, server, session, envelope, address, options):
        reply = self.sink.replies.get("MAIL")
        if reply:
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        reply = self.sink.replies.get("RCPT")
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        reply = self.sink.replies.get("DATA")
        if reply:
            return reply
        user = session.auth_data.login.decode() if session.auth_data and hasattr(session.auth_data, "login") else None
        with self.sink.lock:
            self.sink.messages.append(Message(envelope.mail_from, list(envelope.rcpt_tos),
                                              bytes(envelope.original_content), session.ssl is not None, user))
        return "250 2.0.0 queued"


class _RecordingSMTP(SMTP):
    """Keeps every command line as the client wrote it."""

    def __init__(self, *args, sink=None, **kwargs):
        self._sink = sink
        super().__init__(*args, **kwargs)

    def _record(self, word, arg):
        line = word if arg is None else "%s %s" % (word, arg)
        with self._sink.lock:
            self._sink.lines.append(line)

    async def smtp_EHLO(self, hostname):
        self._record("EHLO", hostname)
        return await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        self._record("HELO", hostname)
        return await super().smtp_HELO(hostname)

    async def smtp_MAIL(self, arg):
        self._record("MAIL", arg)
        return await super().smtp_MAIL(arg)

    async def smtp_RCPT(self, arg):
        self._record("RCPT", arg)
        return await super().smtp_RCPT(arg)

    async def smtp_STARTTLS(self, arg):
        self._record("STARTTLS", arg)
        return await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self._record("AUTH", (arg or "").split(" ")[0])
        return await super().smtp_AUTH(arg)

    async def smtp_QUIT(self, arg):
        self._record("QUIT", arg)
        return await super().smtp_QUIT(arg)


class _Controller(Controller):
    def __init__(self, sink, **kwargs):
        self._sink = sink
        super().__init__(_Handler(sink), **kwargs)

    def factory(self):
        return _RecordingSMTP(self.handler, sink=self._sink, **self.SMTP_kwargs)


class SmtpSink:
    def __init__(self, host="127.0.0.2", port=25, replies=None, tls_cert=None, tls_key=None, users=None,
                 smtputf8=False):
        self.host = host
        self.port = port
        self.replies = dict(replies or {})
        self.messages = []
        self.lines = []
        self.lock = threading.Lock()
        self._holds_lock = False
        kwargs = {"server_hostname": "sink.test", "enable_SMTPUTF8": smtputf8, "decode_data": False}
        if tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls_cert, tls_key)
            kwargs["tls_context"] = ctx
        if users:
            def authenticator(server, session, envelope, mechanism, auth_data):
                ok = users.get(auth_data.login.decode()) == auth_data.password.decode()
                return AuthResult(success=ok, handled=False, auth_data=auth_data)
            kwargs["authenticator"] = authenticator
            kwargs["auth_require_tls"] = False
        self._controller_args = dict(hostname=host, port=port, **kwargs)
        self.controller = _Controller(self, **self._controller_args)

    def start(self):
        if self.port == 25:
            PORT25.acquire()
            self._holds_lock = True
        try:
            deadline = time.monotonic() + BIND_WAIT
            while True:
                try:
                    self.controller.start()
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        raise OSError(e.errno, "%s; listening on port %d: %s"
                                      % (e.strerror, self.port, listeners(self.port)))
                    self.controller.loop.close()
                    self.controller = _Controller(self, **self._controller_args)
                    time.sleep(0.25)
        except Exception:
            if self._holds_lock:
                PORT25.release()
                self._holds_lock = False
            raise
        return self

    def stop(self):
        try:
            self.controller.stop()
        finally:
            if self._holds_lock:
                PORT25.release()
                self._holds_lock = False

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def commands(self, word):
        """The recorded lines beginning with `word`."""
        with self.lock:
            return [l for l in self.lines if l.split(" ")[0] == word]
