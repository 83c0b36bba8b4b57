#!/usr/bin/python3
"""Console under connections that show no credential: how long the
administrator's calls take beside them, and what they cost in memory.

Usage:
    bench_console_untrusted.py [--binary PATH]

Starts the console (the executable without a switch) on a temporary common
folder with every listener off, takes a session secret through its launcher
file, and then, for each load, times 20 of the page's calls (POST /ticket
with the secret, one after the other) while the load is held open:
  - none;
  - 40 and 200 exchanges (POST /session) announcing a 60 MB body and sending
    one byte of it, every tenth with no length at all;
  - 40 connections sending a request head one line every 2 s;
  - 64 and 200 slow readers: connections with a 4 KB receive window that
    ask for the page's script five times at once (pipelined, no credential)
    and read 4 KB every 0.5 s, opened again whenever the console ends them.
Then 30 exchanges each sending a 64 MB body as fast as loopback takes it,
at once, with the console's VmRSS sampled every 50 ms. Loopback only; the
console is stopped at the end. Figures are printed, nothing is asserted.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build", "QorMailServer"))
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.abspath(args.binary)
    from qor_console import SlowReaders, flood_session_bodies, harness_root, launcher_secret
    from qor_e2e import ConsoleProcess

    base, _, env = harness_root()
    console = ConsoleProcess(env, program=os.path.abspath(args.binary))
    try:
        console.wait_ready()
        port = urllib.parse.urlsplit(console.url).port
        host = "127.0.0.1:%d" % port
        secret = launcher_secret(console, port)

        def call_ms():
            t = time.monotonic()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            c.request("POST", "/ticket", headers={"Host": host, "Origin": "http://" + host, "X-Qor-Console": secret})
            status = c.getresponse().status
            c.close()
            return (time.monotonic() - t) * 1000 if status == 200 else float("inf")

        def report(name, times):
            print("%-44s p50 %7.1f ms  max %7.1f ms" % (name, statistics.median(times), max(times)))

        session = ("POST /session HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\n" % (host, host)).encode()
        big = session + b"Content-Length: 60000000\r\n\r\nx"
        no_length = session + b"\r\ny"
        report("no load", [call_ms() for _ in range(20)])
        for count in (40, 200):
            conns = []
            for n in range(count):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(no_length if n % 10 == 9 else big)
                conns.append(s)
            report("beside %d unauthenticated bodies" % count, [call_ms() for _ in range(20)])
            for s in conns:
                s.close()

        stop = threading.Event()

        def slow_heads():
            conns = []
            for _ in range(40):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"GET / HTTP/1.1\r\nHost: " + host.encode() + b"\r\n")
                conns.append(s)
            n = 0
            while not stop.wait(2):
                n += 1
                for i, s in enumerate(conns):
                    try:
                        s.sendall(b"X-Slow-%d: x\r\n" % n)
                    except OSError:
                        s.close()
                        conns[i] = socket.create_connection(("127.0.0.1", port), timeout=10)
            for s in conns:
                s.close()
        t = threading.Thread(target=slow_heads)
        t.start()
        time.sleep(3)
        report("beside 40 slow request heads", [call_ms() for _ in range(20)])
        stop.set()
        t.join()

        for count in (64, 200):
            readers = SlowReaders(port, count).start()
            try:
                time.sleep(3)
                report("beside %d slow readers of the page files" % count, [call_ms() for _ in range(20)])
            finally:
                readers.stop()
            print("%-44s %d ended, each within %.1f s, at most %d answer(s) each"
                  % ("  their connections:", len(readers.lives), max(readers.lives or [0]),
                     max(readers.answers or [0])))

        before, peak, after = flood_session_bodies(console.proc.pid, port)
        print("30 x 64 MB unauthenticated bodies: VmRSS %d MB before, peak %d MB, after %d MB"
              % (before // 1024, peak // 1024, after // 1024))
    finally:
        console.stop()
        console.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
