#!/usr/bin/python3
"""Connection churn benchmark (run by hand, never in CI): opens and closes
connections at a steady rate (default 1,000 per second for 60 s), spread
over the source addresses 127.0.0.2 to 127.0.0.20 and closed with RST, so
TIME_WAIT does not run out of ports. Each connection waits for the
greeting. Reports the service's descriptors and resident memory before,
at the end, and 10 s later (when every finished session should be gone).

With --quit-hold S each connection instead sends the protocol's quit
command after the greeting, reads the reply and holds the connection for S
seconds before it resets it (a QUIT-and-hold flood: the server ends each
one through its lingering close); the peak of the service's descriptors is
reported as well.

    bench/connections/churn.py --build build-rel [--kind POP3] [--rate 1000] [--seconds 60] [--quit-hold 3]
"""
import collections
import argparse
import os
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--kind", default="POP3", choices=("SMTP", "POP3", "IMAP"))
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=60)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--quit-hold", type=float, default=0.0, help="quit, then hold each connection this long")
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.join(args.build, "QorMailServer")
    os.environ["QOR_TOOL_qor_test_account"] = os.path.join(args.build, "tests", "qor_test_account")
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
    import qor_e2e

    svc = qor_e2e.ServiceFixture({"DEBUG_LEVEL": "0", "LDAP_INTEGRATION_ENABLED": "NO",
                                  "SMTP_MAX_CONNECTIONS": "5000", "POP3_MAX_CONNECTIONS": "5000",
                                  "IMAP_MAX_CONNECTIONS": "5000"}, start=False)
    try:
        svc.start()
        if not svc.ready((args.kind,)):
            sys.exit("the service did not start:\n" + svc.stderr())
        pid = svc.proc.pid
        port = svc.ports[args.kind]
        time.sleep(6)
        before = (fds(pid), rss_kib(pid))
        done = [0] * args.threads
        failed = [0] * args.threads
        linger = struct.pack("ii", 1, 0)
        deadline = time.monotonic() + args.seconds

        quit_line = {"SMTP": b"QUIT\r\n", "POP3": b"QUIT\r\n", "IMAP": b"a1 LOGOUT\r\n"}[args.kind]

        def worker(k):
            per = args.rate / args.threads
            n = 0
            start = time.monotonic()
            held = collections.deque()

            def release(until):
                while held and held[0][0] <= until:
                    h = held.popleft()[1]
                    h.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                    h.close()

            while time.monotonic() < deadline:
                release(time.monotonic())
                source = "127.0.0.%d" % (2 + (k + n * args.threads) % 19)
                n += 1
                try:
                    s = socket.socket()
                    s.settimeout(10)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", port))
                    s.recv(200)
                    if args.quit_hold > 0:
                        s.sendall(quit_line)
                        s.recv(200)
                        held.append((time.monotonic() + args.quit_hold, s))
                    else:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                        s.close()
                    done[k] += 1
                except OSError:
                    failed[k] += 1
                ahead = start + n / per - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            release(float("inf"))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(args.threads)]
        for t in threads:
            t.start()
        samples = []
        peak = before[0]
        next_sample = time.monotonic() + 5
        while any(t.is_alive() for t in threads):
            time.sleep(0.25)
            peak = max(peak, fds(pid))
            if time.monotonic() >= next_sample:
                next_sample += 5
                samples.append((fds(pid), rss_kib(pid)))
        for t in threads:
            t.join()
        end = (fds(pid), rss_kib(pid))
        time.sleep(10)
        settled = (fds(pid), rss_kib(pid))
        total = sum(done)
        print("%s: %d connections in %d s (%.0f/s), %d failed" % (args.kind, total, args.seconds,
                                                                   total / args.seconds, sum(failed)))
        print("descriptors / RSS KiB: before %d / %d, every 5 s %s, at the end %d / %d, 10 s later %d / %d"
              % (before[0], before[1], " ".join("%d/%d" % s for s in samples), end[0], end[1],
                 settled[0], settled[1]))
        print("peak descriptors: %d" % peak)
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
