#!/usr/bin/python3
"""Connection churn benchmark (run by hand, never in CI): opens and closes
connections at a steady rate (default 1,000 per second for 60 s), spread
over the source addresses 127.0.0.2 to 127.0.0.20 and closed with RST, so
TIME_WAIT does not run out of ports. Each connection waits for the
greeting. Reports the service's descriptors and resident memory before,
at the end, and 10 s later (when every finished session should be gone).

    bench/connections/churn.py --build build-rel [--kind POP3] [--rate 1000] [--seconds 60]
"""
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

        def worker(k):
            per = args.rate / args.threads
            n = 0
            start = time.monotonic()
            while time.monotonic() < deadline:
                source = "127.0.0.%d" % (2 + (k + n * args.threads) % 19)
                n += 1
                try:
                    s = socket.socket()
                    s.settimeout(10)
                    s.bind((source, 0))
                    s.connect(("127.0.0.1", port))
                    s.recv(200)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                    s.close()
                    done[k] += 1
                except OSError:
                    failed[k] += 1
                ahead = start + n / per - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(args.threads)]
        for t in threads:
            t.start()
        samples = []
        while any(t.is_alive() for t in threads):
            time.sleep(5)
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
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
