#!/usr/bin/python3
"""POP3 retrieval benchmark (run by hand, never in CI): P parallel client
processes (poplib) each log in to an account of their own and retrieve all
of its N stored 4 KiB messages. Reports RETR per second and the service's
CPU time (user + system, from /proc/<pid>/stat) per 1,000 RETR, measured
from the moment every client is logged in with its message list built until
the last client has its last message.

Usage:
    pop3_retr.py [--binary PATH] [--tool PATH] [--clients 10] [--messages 2000]

--binary is the QorMailServer executable, --tool the qor_test_account helper
of the same build (both default to /work/build-pop3-rel). Use a release
build without sanitizers. The service runs on a temporary data root with
free loopback ports and is stopped at the end.
"""
import argparse
import multiprocessing
import os
import poplib
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "bench-Pass1"
SIZE = 4096


def message(i):
    head = b"From: bench@example.org\r\nTo: user@example.org\r\nSubject: message %d\r\n\r\n" % i
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
    body = line * ((SIZE - len(head)) // len(line) + 1)
    return (head + body)[:SIZE - 2] + b"\r\n"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client(port, user, count, ready, go, results):
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user(user)
    p.pass_(PASSWORD)
    n, _ = p.stat()
    ready.wait()
    go.wait()
    got = 0
    for i in range(1, n + 1):
        p.retr(i)
        got += 1
    results.put((user, got, time.monotonic()))
    p.quit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="/work/build-pop3-rel/QorMailServer")
    ap.add_argument("--tool", default="/work/build-pop3-rel/tests/qor_test_account")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--messages", type=int, default=2000)
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = args.binary
    os.environ["QOR_TOOL_qor_test_account"] = args.tool
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from qor_e2e import ServiceFixture  # the end-to-end tests' data-root fixture

    svc = ServiceFixture({"DEBUG_LEVEL": "0"}, start=False)
    try:
        users = ["bench%02d" % k for k in range(args.clients)]
        for user in users:
            inbox = os.path.join(svc.add_account(user, PASSWORD, UIDNEXT=str(args.messages + 1)), "POP3", "INBOX")
            for i in range(1, args.messages + 1):
                with open(os.path.join(inbox, "202401010000000000-%d-afdstRxv.eml" % i), "wb") as f:
                    f.write(message(i))
        svc.start()
        if not svc.ready():
            raise SystemExit("service did not start: " + svc.stderr())
        pid = svc.proc.pid
        port = svc.ports["POP3"]

        ready = multiprocessing.Barrier(args.clients + 1)
        go = multiprocessing.Barrier(args.clients + 1)
        results = multiprocessing.Queue()
        procs = [multiprocessing.Process(target=client, args=(port, u, args.messages, ready, go, results))
                 for u in users]
        for pr in procs:
            pr.start()
        ready.wait(timeout=300)
        cpu0 = cpu_seconds(pid)
        t0 = time.monotonic()
        go.wait(timeout=60)
        done = [results.get(timeout=1800) for _ in procs]
        t1 = max(d[2] for d in done)
        cpu1 = cpu_seconds(pid)
        for pr in procs:
            pr.join(timeout=60)
        total = sum(d[1] for d in done)
        elapsed = t1 - t0
        print("clients: %d  messages each: %d  message size: %d bytes" % (args.clients, args.messages, SIZE))
        print("RETR: %d in %.2f s = %.0f RETR/s" % (total, elapsed, total / elapsed))
        print("service CPU: %.3f s = %.1f ms per 1,000 RETR" % (cpu1 - cpu0, (cpu1 - cpu0) * 1e6 / total))
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
