#!/usr/bin/python3
"""IMAP APPEND round trips (run by hand, never in CI).

One client logs in, selects INBOX and appends N small messages one after the
other, timing each APPEND from its command line to its tagged reply, in
three ways a client may write the literal:

  imaplib   Python's imaplib: the literal, then its closing CR LF in a write
            of its own, Nagle's algorithm on (the client's default);
  one-write the literal and its CR LF in one write;
  nodelay   two writes as imaplib, with the client's TCP_NODELAY set.

With --mbsync M, isync's mbsync also uploads M messages from a local Maildir
to an empty folder (wall time of the whole run).

Ours and Dovecot (--dovecot) run side by side, their runs interleaved (ours,
Dovecot's, ours, ...) so both see the same load from the rest of the
machine; the medians of the round trips and the ratios are printed.

Usage:
    append_bench.py [--binary PATH] [--tool PATH] [--appends 200] [--runs 3]
                    [--messages 0] [--dovecot] [--mbsync 500]

--messages puts that many messages into INBOX before the servers start, to
see how the round trip depends on the size of the folder.

--binary is the QorMailServer executable, --tool the qor_test_account helper
of the same build (a release build without sanitizers). The servers are set
up and stopped by imap_bench.py's routines (temporary data roots, loopback
ports); every process started here is stopped here.
"""
import argparse
import imaplib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import imap_bench  # noqa: E402

PASSWORD = imap_bench.PASSWORD
STYLES = ("imaplib", "one-write", "nodelay")


def small_message(i):
    return (b"From: bench@example.org\r\nTo: user@example.org\r\nSubject: append %d\r\n"
            b"Date: Tue, 15 Dec 2026 03:00:00 +0000\r\nMessage-ID: <append-%d@example.org>\r\n\r\n"
            b"A small message.\r\n" % (i, i))


class RawClient:
    """A logged-in IMAP connection that writes APPEND as told."""

    def __init__(self, port, user, nodelay):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        if nodelay:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.n = 0
        self.line()
        self.command(b"LOGIN %s %s" % (user.encode(), PASSWORD.encode()))
        self.command(b"SELECT INBOX")

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def tagged(self, tag):
        while True:
            line = self.line()
            if line.startswith(tag + b" "):
                if not line.startswith(tag + b" OK"):
                    raise RuntimeError(line.decode(errors="replace"))
                return line

    def command(self, text):
        self.n += 1
        tag = b"c%d" % self.n
        self.sock.sendall(tag + b" " + text + b"\r\n")
        return self.tagged(tag)

    def append(self, data, one_write):
        self.n += 1
        tag = b"c%d" % self.n
        self.sock.sendall(b"%s APPEND INBOX {%d}\r\n" % (tag, len(data)))
        if not self.line().startswith(b"+"):
            raise RuntimeError("no continuation")
        if one_write:
            self.sock.sendall(data + b"\r\n")
        else:
            self.sock.sendall(data)
            self.sock.sendall(b"\r\n")
        self.tagged(tag)

    def close(self):
        try:
            self.command(b"LOGOUT")
        except (OSError, RuntimeError, EOFError):
            pass
        self.sock.close()


def append_run(name, port, user, style, count):
    """Per-APPEND round trips in ms, one client, `count` messages."""
    times = []
    if style == "imaplib":
        m = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        m.login(user, PASSWORD)
        m.select("INBOX")
        for i in range(count):
            t0 = time.perf_counter()
            typ, _ = m.append("INBOX", None, None, small_message(i))
            times.append((time.perf_counter() - t0) * 1000)
            if typ != "OK":
                raise RuntimeError("[%s] APPEND failed" % name)
        m.logout()
    else:
        c = RawClient(port, user, nodelay=(style == "nodelay"))
        for i in range(count):
            t0 = time.perf_counter()
            c.append(small_message(i), one_write=(style == "one-write"))
            times.append((time.perf_counter() - t0) * 1000)
        c.close()
    med = statistics.median(times)
    print("[%s] %-9s %d APPENDs: median %.2f ms, p90 %.2f ms, total %.2f s" %
          (name, style, count, med, sorted(times)[int(len(times) * 0.9)], sum(times) / 1000))
    return med


def mbsync_run(name, port, user, count, folder):
    """Seconds for mbsync to upload `count` messages into `folder`."""
    base = tempfile.mkdtemp(prefix="qor-bench-mbsync-")
    try:
        box = os.path.join(base, "local")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(box, folder, sub))
        for i in range(count):
            with open(os.path.join(box, folder, "cur", "%d.%d.bench:2,S" % (1700000000 + i, i)), "wb") as f:
                f.write(small_message(i))
        rc = os.path.join(base, "mbsyncrc")
        with open(rc, "w") as f:
            f.write("""IMAPAccount far
Host 127.0.0.1
Port {port}
User {user}
Pass {password}
SSLType None
AuthMechs LOGIN

IMAPStore far
Account far

MaildirStore near
Path {box}/
Inbox {box}/INBOX

Channel bench
Far :far:
Near :near:
Patterns {folder}
Create Far
Sync Push
SyncState *
""".format(port=port, user=user, password=PASSWORD, box=box, folder=folder))
        t0 = time.monotonic()
        out = subprocess.run(["mbsync", "-c", rc, "bench"], stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=600)
        took = time.monotonic() - t0
        if out.returncode != 0:
            raise RuntimeError("[%s] mbsync failed: %s" % (name, (out.stdout + out.stderr)[-600:]))
        print("[%s] mbsync   %d messages: %.2f s" % (name, count, took))
        return took
    finally:
        shutil.rmtree(base, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    ap.add_argument("--tool", default=os.path.join(HERE, "..", "..", "build", "tests", "qor_test_account"))
    ap.add_argument("--appends", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--messages", type=int, default=0, help="messages in INBOX before the first APPEND")
    ap.add_argument("--dovecot", action="store_true")
    ap.add_argument("--mbsync", type=int, default=0, help="messages for mbsync to upload (0: none)")
    args = ap.parse_args()
    if args.mbsync and not shutil.which("mbsync"):
        raise SystemExit("mbsync is not installed (apt-get install -y isync)")
    setup = types.SimpleNamespace(binary=os.path.abspath(args.binary), tool=os.path.abspath(args.tool),
                                  connections=0, clients=1, messages=args.messages)
    servers = [("qor", imap_bench.run_qor(setup))]
    if args.dovecot:
        servers.append(("dovecot", imap_bench.run_dovecot(setup)))
    started = []
    try:
        for name, gen in servers:
            handle = next(gen)
            if handle is not None:
                started.append((name, gen, handle))
        figures = {}
        for run in range(args.runs):
            for name, _, (port, pid, users) in started:
                for style in STYLES:
                    figures.setdefault((name, style), []).append(append_run(name, port, users[0], style,
                                                                            args.appends))
                if args.mbsync:
                    figures.setdefault((name, "mbsync"), []).append(
                        mbsync_run(name, port, users[0], args.mbsync, "Sync%d" % run))
            print("load average: %.2f %.2f %.2f" % os.getloadavg())
        print()
        for style in STYLES + (("mbsync",) if args.mbsync else ()):
            unit = "s" if style == "mbsync" else "ms"
            row = ["%-9s" % style]
            for name, _, _ in started:
                row.append("%s %.2f %s" % (name, statistics.median(figures[(name, style)]), unit))
            if ("dovecot", style) in figures:
                row.append("ratio %.2fx" % (statistics.median(figures[("qor", style)]) /
                                            statistics.median(figures[("dovecot", style)])))
            print("median " + ", ".join(row))
    finally:
        for _, gen, _ in started:
            gen.close()


if __name__ == "__main__":
    main()
