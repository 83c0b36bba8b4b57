#!/usr/bin/python3
"""Keeps `--count` connections of one shape open to the console on `--port`,
each opened again as soon as it ends, until its standard input closes;
prints "ready N" once N are open (or after 60 s), a status line for each
line read on its standard input, and one more at the end. A status line is
"reopened N open M" (N: connections ended so far, by the console or, for
`closed`, by the flood itself; M: open now), with " rounds R" for the
shapes that send a byte every 50 ms (R: rounds of those bytes so far).
Meant to run as another user (qor_console.ShapeFlood starts it so).

A connection the console closes while its answer is still unsent (unread,
drip) sends its end only after that answer, which is never read: once a
second the flood looks in /proc/net/tcp for the console's side of its
connections in FIN-WAIT-1 and takes those as ended.

Shapes (none shows a credential):
  idle      connects and sends nothing
  byte      connects, sends one byte of a request head, then nothing
  slowhead  a request head that never ends, one byte every 50 ms
  unread    GET of the largest resource (/res/jquery.min.js, 88 KB) through
            a 2 KB receive window; the answer is never read
  drip      the same, then a next request head that never ends, one byte
            every 50 ms; the answer is never read
  body      POST /click announcing 1,000,000 bytes and sending them as fast
            as the console takes them; the answer is never read
  continue  the same head with "Expect: 100-continue"; no body, answer unread
  closed    GET /events (refused), closed at once after the head
"""
import argparse
import errno
import os
import select
import socket
import sys
import time

CHUNK = b"b" * 65536
SHAPES = ("idle", "byte", "slowhead", "unread", "drip", "body", "continue", "closed")
LARGEST = "/res/jquery.min.js"
DRIP_SECONDS = 0.05


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--shape", choices=SHAPES, required=True)
    a = ap.parse_args()
    host = "127.0.0.1:%d" % a.port
    endless = "GET / HTTP/1.1\r\nHost: %s\r\n" % host + "".join("X-Slow-%d: x\r\n" % i for i in range(3000))
    largest = "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (LARGEST, host)
    # What each connection sends at once when connected, and what it then
    # sends a byte every 50 ms.
    heads = {
        "idle": "",
        "byte": "G",
        "slowhead": "",
        "unread": largest,
        "drip": largest,
        "body": "POST /click HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Length: 1000000\r\n\r\n"
                % (host, host),
        "continue": "POST /click HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nExpect: 100-continue\r\n"
                    "Content-Length: 1000000\r\n\r\n" % (host, host),
        "closed": "GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % host,
    }
    head = heads[a.shape].encode()
    drip = endless.encode() if a.shape in ("slowhead", "drip") else b""
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    socks = {}  # fd -> [socket, head sent, bytes of the drip sent]
    by_port = {}  # the local port of each connection -> its fd
    unsent = a.shape in ("unread", "drip")
    reopened = 0
    rounds = 0
    ready_said = False
    started = time.monotonic()
    # Once connected and its head sent, a connection is watched for its end
    # only (an answer left unread does not wake it); a body goes on while it
    # may.
    watch = select.EPOLLRDHUP | (select.EPOLLOUT if a.shape == "body" else 0)

    def status():
        line = "reopened %d open %d" % (reopened, len(socks))
        print(line + (" rounds %d" % rounds if drip else ""), flush=True)

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        if a.shape in ("unread", "drip"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        err = s.connect_ex(("127.0.0.1", a.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        socks[s.fileno()] = [s, False, 0]
        by_port[s.getsockname()[1]] = s.fileno()
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)
        return True

    def drop(fd):
        nonlocal reopened
        ep.unregister(fd)
        s = socks.pop(fd)[0]
        by_port.pop(s.getsockname()[1], None)
        s.close()
        reopened += 1

    last_round = 0.0
    last_drip = last_look = time.monotonic()
    console_side = "0100007F:%04X" % a.port
    while True:
        if unsent and time.monotonic() - last_look >= 1.0:
            last_look = time.monotonic()
            with open("/proc/net/tcp") as f:
                for line in f:
                    # sl local remote state: the console's side, closed, its
                    # answer still on its way.
                    fields = line.split(None, 4)
                    if fields[1] == console_side and fields[3] == "04":
                        fd = by_port.get(int(fields[2].rsplit(":", 1)[1], 16))
                        if fd is not None:
                            drop(fd)
        # Refill; the shape that ends its own connections opens at most
        # `count` a second.
        now = time.monotonic()
        if a.shape != "closed" or now - last_round >= 1.0:
            last_round = now
            for _ in range(max(0, a.count - len(socks))):
                if not open_one():
                    break
        if not ready_said and (len(socks) >= a.count or now - started > 60):
            print("ready %d" % len(socks), flush=True)
            ready_said = True
        if drip and now - last_drip >= DRIP_SECONDS:
            last_drip = now
            rounds += 1
            for fd, entry in list(socks.items()):
                s, head_sent, dripped = entry
                if not head_sent or dripped >= len(drip):
                    continue
                try:
                    s.send(drip[dripped:dripped + 1])
                    entry[2] = dripped + 1
                except BlockingIOError:
                    pass
                except OSError:
                    drop(fd)
        for fd, events in ep.poll(DRIP_SECONDS):
            if fd == sys.stdin.fileno():
                data = os.read(fd, 4096)
                if not data:
                    status()
                    return
                for _ in range(data.count(b"\n")):
                    status()
                continue
            s, head_sent, _ = socks[fd]
            if events & (select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP):
                drop(fd)
                continue
            try:
                if head_sent:
                    s.send(CHUNK)
                elif head:
                    s.send(head)
            except BlockingIOError:
                continue
            except OSError:
                drop(fd)
                continue
            if not head_sent:
                socks[fd][1] = True
                if a.shape == "closed":
                    drop(fd)
                else:
                    ep.modify(fd, watch)


if __name__ == "__main__":
    main()
