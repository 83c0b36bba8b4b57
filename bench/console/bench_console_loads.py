#!/usr/bin/python3
"""The administrator's console beside other local clients: calls, calls whose
head comes late, real page loads, and memory after a connection flood.

Usage:
    bench_console_loads.py [--binary PATH] [--flood N] [--flood-seconds S] [--loads NAMES]

Starts the console (the executable without a switch) on a temporary common
folder with every listener off, takes a session secret through its launcher
file, and then, for each load held open beside it:
  - none;
  - 16, 64 and 1,000 idle sockets (they send nothing; each one the console
    ends is opened again at once);
  - 64 slow readers (see qor_console.SlowReaders);
  - 200 slow heads (a request head sent one line every 2 s, opened again
    when ended);
it times 20 of the page's calls (POST /ticket with the secret), 20 more whose
head is sent 20 ms after the connect (a tunnel's round trip, a browser's
preconnected socket), and 10 page loads in Debian's chromium from the
launcher's one-time address (until the page's event stream is connected,
given up after 10 s). Then it opens and resets N connections (default
1,000,000, for at most --flood-seconds, default 180) and reports the
console's VmHWM and VmRSS. Figures are printed; nothing is asserted.
"""
import argparse
import json
import multiprocessing
import os
import shutil
import socket
import statistics
import struct
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from qor_console import ClientFlood  # noqa: E402  (the tests' helpers)


class SlowHeads(ClientFlood):
    """`count` connections sending a request head one line every 2 s; each
    one the console ends is opened again."""

    def _open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port)
            s.setblocking(False)
            return s
        except OSError:
            return None

    def _run(self):
        conns = [self._open() for _ in range(self.count)]
        n = 0
        while not self._stop.wait(2):
            n += 1
            for i, s in enumerate(conns):
                try:
                    if s is None:
                        raise OSError
                    try:
                        if s.recv(4096) == b"":
                            raise OSError
                    except BlockingIOError:
                        pass
                    s.send(b"X-Slow-%d: x\r\n" % n)
                except OSError:
                    if s is not None:
                        s.close()
                    conns[i] = self._open()
        for s in conns:
            if s is not None:
                s.close()


def flood_worker(port, until, count, out):
    """Opens and resets connections until `until` (monotonic) or `count`."""
    done = 0
    linger = struct.pack("ii", 1, 0)  # a reset on close: no TIME_WAIT to run out of ports
    while done < count and time.monotonic() < until:
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
            s.connect(("127.0.0.1", port))
            done += 1
        except OSError:
            time.sleep(0.001)
        finally:
            s.close()
    out.put(done)


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key + ":"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    ap.add_argument("--flood", type=int, default=1_000_000)
    ap.add_argument("--flood-seconds", type=float, default=180)
    ap.add_argument("--loads", default="none,idle16,idle64,idle1000,readers64,heads200")
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.abspath(args.binary)
    from qor_console import Browser, IdleSockets, SlowReaders, delayed_call, harness_root, launcher_secret
    from qor_e2e import ConsoleProcess

    base, _, env = harness_root()
    console = ConsoleProcess(env, program=os.path.abspath(args.binary))
    browser = None
    try:
        console.wait_ready()
        port = urllib.parse.urlsplit(console.url).port
        host = "127.0.0.1:%d" % port
        secret = launcher_secret(console, port)
        head = ("POST /ticket HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Qor-Console: %s\r\n"
                "Content-Length: 0\r\n\r\n" % (host, host, secret)).encode()
        browser = Browser()

        def calls(delay):
            times, answered = [], 0
            for _ in range(20):
                t = time.monotonic()
                ok = delayed_call(port, head, delay=delay) == 200
                answered += ok
                if ok:
                    times.append((time.monotonic() - t - delay) * 1000)
            return answered, times

        address = [None]

        def launcher_address():
            try:
                address[0] = console.launcher_address(seconds=3)
            except AssertionError:
                pass  # the last one was never used: it still opens a page
            return address[0]

        def page_loads():
            times = []
            for _ in range(10):
                page = browser("new_page")
                t = time.monotonic()
                try:
                    browser("goto", page=page, url=launcher_address(), timeout=10000)
                    browser("wait_connected", page=page, timeout=10000)
                    times.append(time.monotonic() - t)
                except AssertionError:
                    pass
                finally:
                    try:
                        browser("close_page", page=page)
                    except AssertionError:
                        pass
            return times

        loads = {
            "none": lambda: None,
            "idle16": lambda: IdleSockets(port, 16).start(),
            "idle64": lambda: IdleSockets(port, 64).start(),
            "idle1000": lambda: IdleSockets(port, 1000).start(),
            "readers64": lambda: SlowReaders(port, 64).start(),
            "heads200": lambda: SlowHeads(port, 200).start(),
        }
        print("%-10s | %-34s | %-34s | %s" % ("beside", "/ticket: answered, p50/max ms",
                                            "head 20 ms late: answered, p50/max", "page loads: done, p50 s"))

        def fmt(answered, times):
            if not times:
                return "%2d/20  -" % answered
            return "%2d/20  %7.1f / %7.1f" % (answered, statistics.median(times), max(times))
        for name in args.loads.split(","):
            load = loads[name]()
            try:
                time.sleep(3)
                now = calls(0)
                late = calls(0.02)
                pages = page_loads()
            finally:
                if load is not None:
                    load.stop()
            print("%-10s | %-34s | %-34s | %2d/10  %s" % (
                name, fmt(*now), fmt(*late), len(pages), "%.2f" % statistics.median(pages) if pages else "-"),
                flush=True)

        pid = console.proc.pid
        hwm_before = proc_status(pid, "VmHWM")
        workers = 4
        out = multiprocessing.Queue()
        until = time.monotonic() + args.flood_seconds
        started = time.monotonic()
        procs = [multiprocessing.Process(target=flood_worker, args=(port, until, args.flood // workers, out))
                 for _ in range(workers)]
        for p in procs:
            p.start()
        total = sum(out.get() for _ in procs)
        for p in procs:
            p.join()
        took = time.monotonic() - started
        time.sleep(2)
        alive = console.proc.poll() is None
        print("flood: %d connections in %.0f s; VmHWM %d MB before, %d MB after; VmRSS after %d MB; console %s"
              % (total, took, hwm_before // 1024, proc_status(pid, "VmHWM") // 1024 if alive else 0,
                 proc_status(pid, "VmRSS") // 1024 if alive else 0, "alive" if alive else "ENDED"))
        if alive:
            ans, times = calls(0)
            print("after the flood: /ticket %s" % fmt(ans, times))
    finally:
        if browser:
            browser.close()
        console.stop()
        console.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
