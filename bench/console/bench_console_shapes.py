#!/usr/bin/python3
"""Console beside floods of connections that show no credential, from
another user (uid 65534, open-file limit 20,000), each connection opened
again as soon as it ends.

Usage (as root):
    bench_console_shapes.py [--binary PATH] [--counts 300,4095,9000]
                            [--shapes idle,slowhead,unread,body,continue,closed]
                            [--small-counts 300,4095] [--calls 20] [--loads 5]
                            [--busy idle:9000,unread:4095]

For each shape (see tests/e2e/flood_shapes.py) and count, with the
console's own open-file limit and again with it at 128 (64 connections),
and first with no flood at all: `--calls` POST /ticket with the secret (a
10 s client; answered, p50 and max of those answered) and `--loads` page
loads in Debian's chromium from the launcher's one-time address (until the
page's event stream is connected, given up after 60 s; connected, p50 and
max). Beside each `--busy` shape:count, over 5 s: the CPU of the console's
busiest thread (its event loop) and the connections the console ended per
second (at its limit it ends one for each it accepts: its accepts per
second). Around the largest unread-answer flood, the console's VmRSS
before, during and 10 s after. Figures are printed as a table; nothing is
asserted.
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))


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


def busy_figures(pid, flood, seconds=5):
    """(% of a core the busiest thread used, connections ended per second)
    over `seconds`."""
    a, ended_a, t = thread_ticks(pid), flood.status()["reopened"], time.monotonic()
    time.sleep(seconds)
    b, ended_b, elapsed = thread_ticks(pid), flood.status()["reopened"], time.monotonic() - t
    hz = os.sysconf("SC_CLK_TCK")
    cpu = max((b[t] - a.get(t, 0) for t in b), default=0) * 100.0 / hz / elapsed
    return cpu, (ended_b - ended_a) / elapsed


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


def page_load_s(browser, launcher):
    """Seconds until a page opened from the launcher has its event stream
    connected; None when it was not within 60 s."""
    page = browser("new_page")
    t = time.monotonic()
    try:
        browser("goto", page=page, url="file://" + launcher, timeout=60000)
        browser("wait_connected", page=page, timeout=max(1000, int(60000 - (time.monotonic() - t) * 1000)))
        return time.monotonic() - t
    except AssertionError:
        return None
    finally:
        browser("close_page", page=page)


def summary(values, scale="%.1f"):
    ok = [v for v in values if v is not None]
    if not ok:
        return "%2d of %-3d %9s %9s" % (0, len(values), "-", "-")
    return "%2d of %-3d %9s %9s" % (len(ok), len(values), scale % statistics.median(ok), scale % max(ok))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    ap.add_argument("--counts", default="300,4095,9000")
    ap.add_argument("--small-counts", default="300,4095")
    ap.add_argument("--shapes", default="idle,slowhead,unread,body,continue,closed")
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--loads", type=int, default=5)
    ap.add_argument("--busy", default="idle:9000,unread:4095")
    args = ap.parse_args()
    binary = os.path.abspath(args.binary)
    os.environ["QOR_BINARY"] = binary
    from qor_console import Browser, ShapeFlood, harness_root, launcher_secret
    from qor_e2e import ConsoleProcess

    shapes = args.shapes.split(",")
    counts = [int(c) for c in args.counts.split(",") if c]
    small_counts = [int(c) for c in args.small_counts.split(",") if c]
    busy = {(s, int(c)) for s, c in (b.split(":") for b in args.busy.split(",") if b)}
    print("%-9s %-9s %5s | %-9s %9s %9s | %-9s %9s %9s" % ("limit", "shape", "count", "/ticket", "p50 ms", "max ms",
                                                           "loads", "p50 s", "max s"))
    extra = []
    for small in (False, True):
        if small and not small_counts:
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
            limit = "nofile128" if small else "own"

            def measure(shape, count, note=""):
                times = [ticket_ms(port, secret) for _ in range(args.calls)]
                loads = [page_load_s(browser, console.launcher) for _ in range(args.loads)]
                print("%-9s %-9s %5d | %s | %s   %s" % (limit, shape, count, summary(times), summary(loads, "%.2f"),
                                                       note), flush=True)

            measure("none", 0)
            for shape in shapes:
                for count in (small_counts if small else counts):
                    biggest = not small and shape == "unread" and count == max(counts)
                    rss_before = rss_mb(pid) if biggest else 0
                    flood = ShapeFlood(port, shape, count).start()
                    try:
                        if not small and (shape, count) in busy:
                            cpu, rate = busy_figures(pid, flood)
                            extra.append("beside %d %s: busiest console thread %.0f %% of a core, %.0f connections "
                                         "ended (accepted) a second" % (count, shape, cpu, rate))
                            print(extra[-1], flush=True)
                        measure(shape, count)
                        rss_during = rss_mb(pid) if biggest else 0
                    finally:
                        last = flood.stop()
                    print("%-9s %-9s %5d   flood: ready %d, at its end %s" % ("", "", count, flood.ready, last),
                          flush=True)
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
    print("\n".join(extra))


if __name__ == "__main__":
    main()
