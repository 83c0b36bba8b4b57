#!/usr/bin/python3
"""Console beside floods of connections that show no credential, from
another user (uid 65534, open-file limit 20,000), each connection opened
again as soon as it ends.

Usage (as root):
    bench_console_shapes.py [--binary PATH] [--counts 300,4095,9000]
                            [--shapes idle,byte,slowhead,unread,drip,body,continue,closed]
                            [--small-counts 300,4095] [--syncookies-off idle]
                            [--calls 20] [--late 0.8] [--loads 5] [--give-up 5]

Rows: first with the console's own open-file limit, then with it at 128
(64 connections, `--small-counts`), then, for the `--syncookies-off`
shapes, in a network namespace of its own with net.ipv4.tcp_syncookies=0
(the console, the flood, the calls and chromium all inside it; the
namespace is deleted at the end). Each run of the console starts with a row
beside no flood; then one row per shape (see tests/e2e/flood_shapes.py) and
count. Beside each flood, once it is open:
  - over 5 s, the CPU of the console's busiest thread (its event loop, % of
    a core) and the connections ended a second (at its limit the console
    ends one for each it accepts: its accepts a second; for `closed`, the
    flood's own closes);
  - `--calls` POST /ticket with the secret, the whole request sent with the
    connect (a 10 s client; answered, p50 and max of those answered, ms);
  - as many again sent `--late` seconds after the connect (timed from the
    connect, less that wait; a browser's preconnected socket, a tunnel);
  - `--loads` page loads in Debian's chromium from the launcher file (until
    the page's event stream is connected, given up after 60 s; seconds);
  - the console's VmRSS at the row's start and its peak during the row
    (sampled every 100 ms), and the machine's load average (1 min) at its
    end.
After `--give-up` unanswered in a row of one kind, the rest of that kind in
that row are counted unanswered untried (marked "!"). Figures are printed as
a table; nothing is asserted.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from qor_console import (Browser, ShapeFlood, delayed_call, harness_root, launcher_secret,  # noqa: E402
                         vm_rss_kib)  # (the tests' helpers)
from qor_e2e import ConsoleProcess  # noqa: E402

SHAPES = "idle,byte,slowhead,unread,drip,body,continue,closed"
SYSCTLS = ("net.ipv4.tcp_syncookies", "net.core.somaxconn", "net.ipv4.tcp_max_syn_backlog")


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
    """(% of a core the busiest thread used, connections the flood saw
    ended per second or None without a flood) over `seconds`."""
    def ended():
        return flood.status().get("reopened", 0) if flood else 0
    a, ended_a, t = thread_ticks(pid), ended(), time.monotonic()
    time.sleep(seconds)
    b, ended_b, elapsed = thread_ticks(pid), ended(), time.monotonic() - t
    hz = os.sysconf("SC_CLK_TCK")
    cpu = max((b[t] - a.get(t, 0) for t in b), default=0) * 100.0 / hz / elapsed
    return cpu, (ended_b - ended_a) / elapsed if flood else None


class PeakRss:
    """The VmRSS (MB) of `pid` at the start and its peak until stop(),
    sampled every 100 ms."""

    def __init__(self, pid):
        self.pid = pid
        self.start = self.peak = vm_rss_kib(pid) / 1024.0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._done.wait(0.1):
            try:
                self.peak = max(self.peak, vm_rss_kib(self.pid) / 1024.0)
            except (OSError, StopIteration):
                return

    def stop(self):
        self._done.set()
        self._thread.join(timeout=10)
        return self.start, self.peak


def repeated(count, give_up, one):
    """`one()` up to `count` times, a value or None each; once `give_up`
    in a row were None the rest are None untried. (values, gave up)."""
    values, misses = [], 0
    while len(values) < count:
        if misses >= give_up:
            return values + [None] * (count - len(values)), True
        v = one()
        misses = misses + 1 if v is None else 0
        values.append(v)
    return values, False


def timed_call(port, head, delay):
    """ms from the connect to the answer's status line, less `delay` (the
    wait before the head is sent); None unless 200 within the client's
    10 s."""
    t = time.monotonic()
    ok = delayed_call(port, head, delay=delay, timeout=10) == 200
    return (time.monotonic() - t - delay) * 1000 if ok else None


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


def summary(result, scale="%.1f"):
    values, gave_up = result
    ok = [v for v in values if v is not None]
    answered = "%2d/%d%s" % (len(ok), len(values), "!" if gave_up else " ")
    if not ok:
        return "%-6s %7s %7s" % (answered, "-", "-")
    return "%-6s %7s %7s" % (answered, scale % statistics.median(ok), scale % max(ok))


HEADER = ("%-9s %-8s %5s | %-22s | %-22s | %-22s | %5s %6s | %-13s | %s" %
          ("run", "shape", "count", "/ticket: ans p50 max", "late: ans p50 max ms", "loads: ans p50 max s",
           "loop%", "acc/s", "VmRSS st/peak", "load"))


def console_rows(args, run, shapes, counts, small):
    """Starts the console (at a 128-descriptor limit when `small`) and
    prints its rows: beside no flood, then each shape at each count."""
    base, _, env = harness_root()
    program, pargs = (("/usr/bin/prlimit", ("--nofile=128:128", args.binary)) if small else (args.binary, ()))
    console = ConsoleProcess(env, args=pargs, program=program)
    browser = None
    try:
        console.wait_ready()
        port = urllib.parse.urlsplit(console.url).port
        pid = console.proc.pid
        host = "127.0.0.1:%d" % port
        head = ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                "Content-Length: 0\r\n\r\n" % (host, host, launcher_secret(console, port))).encode()
        browser = Browser()

        def row(shape, count, flood):
            rss = PeakRss(pid)
            try:
                cpu, rate = busy_figures(pid, flood)
                now = repeated(args.calls, args.give_up, lambda: timed_call(port, head, 0))
                late = repeated(args.calls, args.give_up, lambda: timed_call(port, head, args.late))
                loads = repeated(args.loads, args.give_up, lambda: page_load_s(browser, console.launcher))
            finally:
                start, peak = rss.stop()
            print("%-9s %-8s %5d | %s | %s | %s | %5.0f %6s | %5.0f %7.0f | %.1f" % (
                run, shape, count, summary(now), summary(late), summary(loads, "%.2f"), cpu,
                "-" if rate is None else "%.0f" % rate, start, peak, os.getloadavg()[0]), flush=True)

        row("none", 0, None)
        for shape in shapes:
            for count in counts:
                flood = ShapeFlood(port, shape, count).start()
                try:
                    row(shape, count, flood)
                finally:
                    last = flood.stop()
                print("%-9s %-8s %5d   flood: ready %d, at its end %s" % ("", "", count, flood.ready, last),
                      flush=True)
                time.sleep(3)  # the console lets go of what the flood left
                if console.proc.poll() is not None:
                    raise AssertionError("the console ended: " + console.stderr()[-2000:])
    finally:
        if browser:
            browser.close()
        console.stop()
        console.close()
        shutil.rmtree(base, ignore_errors=True)


def load_average():
    return " ".join("%.2f" % x for x in os.getloadavg())


def sysctls():
    values = []
    for name in SYSCTLS:
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            values.append("%s=%s" % (name, f.read().strip()))
    return " ".join(values)


def without_syncookies(args, shapes):
    """Runs this script for `shapes` at `--counts` in a network namespace of
    its own with SYN cookies off; the namespace is deleted whatever
    happens."""
    ns = "qor-bench-%d" % os.getpid()
    child = None
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        inside = ["ip", "netns", "exec", ns]
        subprocess.run(inside + ["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(inside + ["sysctl", "-qw", "net.ipv4.tcp_syncookies=0"], check=True)
        child = subprocess.Popen(inside + [sys.executable, os.path.abspath(__file__), "--inside-netns",
                                           "--binary", args.binary, "--shapes", ",".join(shapes),
                                           "--counts", args.counts, "--calls", str(args.calls),
                                           "--late", str(args.late), "--loads", str(args.loads),
                                           "--give-up", str(args.give_up)])
        child.wait()
    finally:
        if child and child.poll() is None:
            child.terminate()
            try:
                child.wait(timeout=120)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        subprocess.run(["ip", "netns", "del", ns])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    ap.add_argument("--counts", default="300,4095,9000")
    ap.add_argument("--small-counts", default="300,4095")
    ap.add_argument("--shapes", default=SHAPES)
    ap.add_argument("--syncookies-off", default="idle", help="shapes also run with SYN cookies off")
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--late", type=float, default=0.8)
    ap.add_argument("--loads", type=int, default=5)
    ap.add_argument("--give-up", type=int, default=5)
    ap.add_argument("--inside-netns", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.binary = os.path.abspath(args.binary)
    # A TERM runs the clean-up as an interrupt does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

    def listed(text):
        return [x for x in text.split(",") if x]
    shapes = listed(args.shapes)
    counts = [int(c) for c in listed(args.counts)]
    if args.inside_netns:
        print("in a namespace of its own: %s" % sysctls(), flush=True)
        console_rows(args, "nocookies", shapes, counts, False)
        return
    print("%s; load average %s" % (sysctls(), load_average()))
    print(HEADER, flush=True)
    if shapes:
        console_rows(args, "own", shapes, counts, False)
    small_counts = [int(c) for c in listed(args.small_counts)]
    if small_counts and shapes:
        console_rows(args, "nofile128", shapes, small_counts, True)
    if listed(args.syncookies_off):
        without_syncookies(args, listed(args.syncookies_off))
    print("load average at the end: %s" % load_average())


if __name__ == "__main__":
    main()
