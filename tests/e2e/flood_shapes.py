#!/usr/bin/python3
"""Keeps `--count` connections of one shape open to the console on `--port`,
each opened again as soon as it ends, until its standard input closes;
prints "ready N" once N are open (or after 60 s), a status line for each
line read on its standard input, and one more at the end. A status line is
"reopened N open M" (N: connections ended by the console so far, M: open
now), with " rounds R" for slow heads (R: bytes sent to each so far). Meant
to run as another user (qor_console.ShapeFlood starts it so).

Shapes (none shows a credential):
  idle      connects and sends nothing
  slowhead  a request head that never ends, one byte every 50 ms
  unread    GET / through a 2 KB receive window; the answer is never read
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
SHAPES = ("idle", "slowhead", "unread", "body", "continue", "closed")
DRIP_SECONDS = 0.05


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--shape", choices=SHAPES, required=True)
    a = ap.parse_args()
    host = "127.0.0.1:%d" % a.port
    heads = {
        "idle": "",
        "slowhead": "GET / HTTP/1.1\r\nHost: %s\r\n" % host + "".join("X-Slow-%d: x\r\n" % i for i in range(3000)),
        "unread": "GET / HTTP/1.1\r\nHost: %s\r\n\r\n" % host,
        "body": "POST /click HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Length: 1000000\r\n\r\n"
                % (host, host),
        "continue": "POST /click HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nExpect: 100-continue\r\n"
                    "Content-Length: 1000000\r\n\r\n" % (host, host),
        "closed": "GET /events HTTP/1.1\r\nHost: %s\r\n\r\n" % host,
    }
    head = heads[a.shape].encode()
    ep = select.epoll()
    ep.register(sys.stdin.fileno(), select.EPOLLIN)
    socks = {}  # fd -> [socket, connected, bytes of the head sent]
    reopened = 0
    rounds = 0
    ready_said = False
    started = time.monotonic()
    # Once connected (and its head sent), a connection is watched for its
    # end only (an answer left unread does not wake it); a body goes on
    # while it may.
    watch = select.EPOLLRDHUP | (select.EPOLLOUT if a.shape == "body" else 0)

    def status():
        line = "reopened %d open %d" % (reopened, len(socks))
        print(line + (" rounds %d" % rounds if a.shape == "slowhead" else ""), flush=True)

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        if a.shape == "unread":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        err = s.connect_ex(("127.0.0.1", a.port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        socks[s.fileno()] = [s, False, 0]
        ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP)
        return True

    def drop(fd):
        nonlocal reopened
        ep.unregister(fd)
        socks.pop(fd)[0].close()
        reopened += 1

    last_round = 0.0
    last_drip = time.monotonic()
    while True:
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
        if a.shape == "slowhead" and now - last_drip >= DRIP_SECONDS:
            last_drip = now
            rounds += 1
            for fd, entry in list(socks.items()):
                s, connected, sent = entry
                if not connected or sent >= len(head):
                    continue
                try:
                    s.send(head[sent:sent + 1])
                    entry[2] = sent + 1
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
            s, connected, sent = socks[fd]
            if events & (select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP):
                drop(fd)
                continue
            if not connected:
                socks[fd][1] = True
                if a.shape in ("idle", "slowhead"):
                    ep.modify(fd, watch)
                    continue
            try:
                s.send(CHUNK if sent else head)
            except BlockingIOError:
                continue
            except OSError:
                drop(fd)
                continue
            if not sent:
                socks[fd][2] = len(head)
                if a.shape == "closed":
                    drop(fd)
                else:
                    ep.modify(fd, watch)


if __name__ == "__main__":
    main()
