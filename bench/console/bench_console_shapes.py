#!/usr/bin/python3
"""Console beside floods of connections that show no credential, from
another user (uid 65534, open-file limit 20,000), each connection opened
again as soon as it ends.

Usage (as root):
    bench_console_shapes.py [--binary PATH] [--counts 300,4095,4200,9000]
                            [--shapes unread,body,continue,closed]
                            [--small-counts 300,4095] [--calls 10] [--loads 2]

For each shape (see flood_shapes.py) and count, with the console's own
open-file limit and again with it at 128: `--calls` POST /ticket with the
secret (a 10 s client; answered, p50 and max of those answered) and
`--loads` page loads in Debian's chromium from the launcher's one-time
address (connected within 20 s). Beside 4,095 unread answers, the CPU of the
console's busiest thread (its event loop) over 5 s; around the largest
unread-answer flood, the console's VmRSS before, during and 10 s after.
Figures are printed as a table; nothing is asserted.
"""
import argparse
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def thread_ticks(pid):
    ticks = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[tid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def busiest_thread_percent(pid, seconds=5):
    a = thread_ticks(pid)
    time.sleep(seconds)
    b = thread_ticks(pid)
    hz = os.sysconf("SC_CLK_TCK")
    return max((b[t] - a.get(t, 0) for t in b), default=0) * 100.0 / hz / seconds


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024.0


def ticket_ms(port, secret):
    host = "127.0.0.1:%d" % port
    head = ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
            "Content-Length: 0\r\n\r\n" % (host, host, secret)).encode()
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return None
    try:
        s.sendall(head)
        got = b""
        while b"\r\n" not in got:
            data = s.recv(4096)
            if not data:
                return None
            got += data
        return (time.monotonic() - t) * 1000 if got.startswith(b"HTTP/1.1 200") else None
    except OSError:
        return None
    finally:
        s.close()


def start_flood(port, shape, count):
    p = subprocess.Popen(["prlimit", "--nofile=20000:20000"] + NOBODY +
                         ["/usr/bin/python3", os.path.join(HERE, "flood_shapes.py"), "--port", str(port),
                          "--count", str(count), "--shape", shape],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    ready = select.select([p.stdout], [], [], 90)[0]
    line = p.stdout.readline() if ready else ""
    return p, line.strip()


def stop_flood(p):
    try:
        p.stdin.close()
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    ap.add_argument("--counts", default="300,4095,4200,9000")
    ap.add_argument("--small-counts", default="300,4095")
    ap.add_argument("--shapes", default="unread,body,continue,closed")
    ap.add_argument("--calls", type=int, default=10)
    ap.add_argument("--loads", type=int, default=2)
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    os.environ["QOR_BINARY"] = binary
    from qor_console import Browser, harness_root, launcher_secret
    from qor_e2e import ConsoleProcess

    shapes = args.shapes.split(",")
    counts = [int(c) for c in args.counts.split(",")]
    print("%-10s %-9s %6s | %-9s %9s %9s | %-6s" % ("limit", "shape", "count", "/ticket", "p50 ms", "max ms",
                                                    "loads"))
    extra = []
    for small in (False, True):
        if small and not args.small_counts:
            continue
        base, _, env = harness_root()
        program, pargs = (("/usr/bin/prlimit", ("--nofile=128:128", binary)) if small else (binary, ()))
        console = ConsoleProcess(env, args=pargs, program=program)
        browser = None
        try:
            console.wait_ready()
            port = urllib.parse.urlsplit(console.url).port
            pid = console.proc.pid
            secret = launcher_secret(console, port)
            browser = Browser()
            for shape in shapes:
                for count in ([int(c) for c in args.small_counts.split(",") if c] if small else counts):
                    biggest = not small and shape == "unread" and count == max(counts)
                    rss_before = rss_mb(pid) if biggest else 0
                    flood, ready = start_flood(port, shape, count)
                    try:
                        if not small and shape == "unread" and count == 4095:
                            extra.append("busiest console thread beside 4,095 unread answers: %.0f %% of a core"
                                         % busiest_thread_percent(pid))
                            print(extra[-1], flush=True)
                        times = [ticket_ms(port, secret) for _ in range(args.calls)]
                        loads = 0
                        for _ in range(args.loads):
                            page = browser("new_page")
                            try:
                                browser("goto", page=page, url="file://" + console.launcher, timeout=20000)
                                browser("wait_connected", page=page, timeout=20000)
                                loads += 1
                            except AssertionError:
                                pass
                            finally:
                                browser("close_page", page=page)
                        rss_during = rss_mb(pid) if biggest else 0
                    finally:
                        stop_flood(flood)
                    ok = [t for t in times if t is not None]
                    print("%-10s %-9s %6d | %2d of %-3d %9.1f %9.1f | %d of %d   (%s)" % (
                        "nofile128" if small else "own", shape, count, len(ok), len(times),
                        statistics.median(ok) if ok else float("nan"), max(ok) if ok else float("nan"),
                        loads, args.loads, ready), flush=True)
                    if biggest:
                        time.sleep(10)
                        extra.append("VmRSS around %d unread answers: before %.0f MB, during %.0f MB, 10 s after "
                                     "%.0f MB" % (count, rss_before, rss_during, rss_mb(pid)))
                        print(extra[-1], flush=True)
        finally:
            if browser:
                browser.close()
            console.stop()
            console.close()
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
