#!/usr/bin/python3
"""Lingering-close benchmark (run by hand, never in CI): clients that send
QUIT and then go on sending a byte at a time, beside an optional flood of
clients that QUIT and hold their connections, against a service whose
open-file limit is lowered with prlimit.

Each trickling client connects, reads the greeting, sends QUIT, sends one
byte every --gap-ms for --trickle-ms without reading, then reads: it must
get the 221 and then the end of the stream. A reset anywhere (on a send or
a read) or a missing 221 counts as failed. Holding clients read the 221 and
keep their connections open --hold seconds, so the lingering connections
only end by the bound or their deadline.

    bench/connections/linger.py --build build-asan [--clients 400] [--hold-clients 0]
        [--nofile 1024] [--seconds 30] [--trickle-ms 100] [--gap-ms 10] [--hold 4]
"""
import argparse
import collections
import os
import resource
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return -1


def read_line(sock):
    got = b""
    while b"\r\n" not in got:
        chunk = sock.recv(4096)
        if not chunk:
            break
        got += chunk
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--clients", type=int, default=400)
    ap.add_argument("--hold-clients", type=int, default=0)
    ap.add_argument("--nofile", type=int, default=1024)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--trickle-ms", type=int, default=100)
    ap.add_argument("--gap-ms", type=int, default=10)
    ap.add_argument("--hold", type=float, default=4.0)
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.join(args.build, "QorMailServer")
    os.environ["QOR_TOOL_qor_test_account"] = os.path.join(args.build, "tests", "qor_test_account")
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
    import qor_e2e

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 16384 if hard == resource.RLIM_INFINITY else min(16384, hard)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    svc = qor_e2e.ServiceFixture({"DEBUG_LEVEL": "0", "LDAP_INTEGRATION_ENABLED": "NO",
                                  "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_MAX_CONNECTIONS": "5000"}, start=False)
    try:
        svc.start()
        if not svc.ready(("SMTP",)):
            sys.exit("the service did not start:\n" + svc.stderr())
        pid = svc.proc.pid
        port = svc.ports["SMTP"]
        subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%d" % (args.nofile, args.nofile)],
                       check=True, timeout=30)
        before = fds(pid)
        deadline = time.monotonic() + args.seconds
        counts = collections.Counter()
        lock = threading.Lock()

        def count(what):
            with lock:
                counts[what] += 1

        def trickler():
            while time.monotonic() < deadline:
                stage = "connect"
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        stage = "greeting"
                        if not read_line(s).startswith(b"220 "):
                            count("failed: no greeting")
                            continue
                        stage = "trickle"
                        s.sendall(b"QUIT\r\n")
                        end = time.monotonic() + args.trickle_ms / 1000.0
                        while time.monotonic() < end:
                            s.sendall(b"x")
                            time.sleep(args.gap_ms / 1000.0)
                        stage = "read"
                        got = b""
                        while True:
                            chunk = s.recv(4096)
                            if not chunk:
                                break
                            got += chunk
                        count("ok" if got.startswith(b"221 ") else "failed: no 221")
                except OSError as e:
                    count("failed: %s at %s" % (type(e).__name__, stage))

        def holder():
            held = collections.deque()
            while time.monotonic() < deadline:
                now = time.monotonic()
                while held and held[0][0] < now:
                    held.popleft()[1].close()
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=30)
                    read_line(s)
                    s.sendall(b"QUIT\r\n")
                    read_line(s)
                    held.append((now + args.hold, s))
                    count("held")
                except OSError:
                    count("hold failed")
            for _, s in held:
                s.close()

        threads = [threading.Thread(target=trickler) for _ in range(args.clients)]
        threads += [threading.Thread(target=holder) for _ in range(args.hold_clients)]
        for t in threads:
            t.start()
        peak = before
        while any(t.is_alive() for t in threads):
            time.sleep(0.1)
            peak = max(peak, fds(pid))
        for t in threads:
            t.join()
        total = sum(v for k, v in counts.items() if k == "ok" or k.startswith("failed"))
        failed = sum(v for k, v in counts.items() if k.startswith("failed"))
        print("trickling clients: %d connections in %d s, %d failed" % (total, args.seconds, failed))
        for k, v in sorted(counts.items()):
            if k.startswith("failed"):
                print("  %s: %d" % (k, v))
        if args.hold_clients:
            print("holding clients: %d connections, %d failed" % (counts["held"], counts["hold failed"]))
        print("service descriptors: before %d, peak %d, open-file limit %d (lingering bound %d)"
              % (before, peak, args.nofile, min(1024, args.nofile // 4)))
        print("service alive at the end: %s" % (svc.proc.poll() is None))
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
