#!/usr/bin/python3
"""Connection benchmark: hold N concurrent idle connections (SMTP, POP3 and
IMAP mixed) on one service, each greeted, and report the greeting latency
and the service's resident memory per connection.

Usage:
    bench_connections.py [--binary PATH] [--connections 5000] [--in-flight 200]

The service runs on a temporary data root (QOR_COMMON_APPDATA + datapath.ini
+ a config.ini with free high ports, connection limits and idle limits high
enough for the run) and is stopped at the end. Loopback only. The script
raises its open-file limit (inherited by the service) to the hard limit.
Use a build without sanitizers for meaningful memory figures.

Latency is measured per connection from the start of connect() to the
greeting's end of line. Memory: VmRSS and Pss of the service before the
first connection (after a warm-up connection per protocol) and with all
connections open and idle; the difference divided by the number held.
"""
import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e"))
from qor_e2e import free_ports  # noqa: E402
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import peers  # noqa: E402


def proc_memory(pid):
    """(VmRSS, Pss) of a process in KiB."""
    rss = pss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def greeted(port, timeout=2.0):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return False
    try:
        return bool(s.recv(512))
    except OSError:
        return False
    finally:
        s.close()


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--binary", default=os.environ.get("QOR_BINARY", ""))
    ap.add_argument("--connections", type=int, default=5000)
    ap.add_argument("--in-flight", type=int, default=200, help="connections being opened at once")
    ap.add_argument("--timeout", type=float, default=120.0, help="overall time limit in seconds")
    args = ap.parse_args()
    if not args.binary or not os.access(args.binary, os.X_OK):
        print("give the executable with --binary or QOR_BINARY", file=sys.stderr)
        return 2

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = args.connections * 2 + 1000
    if soft < need:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(need, soft)), hard))
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if soft < args.connections + 200:
        print("open-file limit %d is too low for %d connections" % (soft, args.connections), file=sys.stderr)
        return 2

    base = tempfile.mkdtemp(prefix="qor-bench-conn-")
    common = os.path.join(base, "common")
    program_dir = os.path.join(common, "QorMailServer")
    root = os.path.join(base, "data")
    os.makedirs(program_dir)
    os.makedirs(os.path.join(root, "CONFIGS"))
    smtp, pop3, imap = free_ports(3)
    n = args.connections
    config = [
        "# THIS FILE IS STORED IN UTF8 NO BOM",
        "DEBUG_LEVEL=0",
        "SMTP_ENABLED=YES", "SMTP_PORT=%d" % smtp, "SMTP_SSL_ENABLED=NO",
        "POP3_ENABLED=YES", "POP3_PORT=%d" % pop3, "POP3_SSL_ENABLED=NO",
        "IMAP_ENABLED=YES", "IMAP_PORT=%d" % imap, "IMAP_SSL_ENABLED=NO",
        "SMTP_MAX_CONNECTIONS=%d" % n, "POP3_MAX_CONNECTIONS=%d" % n, "IMAP_MAX_CONNECTIONS=%d" % n,
        "CONN_IDLE_TIMEOUT=3600", "POP3_CONNECTION_TIMEOUT=3600", "IMAP_CONNECTION_TIMEOUT=3600",
        "SPAMHAUS_ZEN_ENABLED=NO",
        "",
    ]
    with open(os.path.join(root, "CONFIGS", "config.ini"), "w", newline="") as f:
        f.write("\r\n".join(config))
    with open(os.path.join(program_dir, "datapath.ini"), "w") as f:
        f.write("DATA_PATH=%s\n" % root)
    env = dict(os.environ, QOR_COMMON_APPDATA=common, QOR_SERVICE_BACKEND="supervisor")
    err = open(os.path.join(base, "stderr.txt"), "w+")
    proc = subprocess.Popen([args.binary, "--svc"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    socks = []
    try:
        deadline = time.monotonic() + 30
        while not (greeted(smtp) and greeted(pop3) and greeted(imap)):
            if time.monotonic() > deadline or proc.poll() is not None:
                err.seek(0)
                print("service did not start:\n" + err.read(), file=sys.stderr)
                return 1
            time.sleep(0.1)
        time.sleep(1.0)
        rss0, pss0 = proc_memory(proc.pid)

        ports = [smtp, pop3, imap]
        sel = selectors.DefaultSelector()
        latencies = []
        failures = 0
        started = 0
        pending = 0
        t_begin = time.monotonic()
        end = t_begin + args.timeout
        while (started < n or pending) and time.monotonic() < end:
            while started < n and pending < args.in_flight:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                t0 = time.monotonic()
                s.connect_ex(("127.0.0.1", ports[started % 3]))
                sel.register(s, selectors.EVENT_READ, [t0, b""])
                socks.append(s)
                started += 1
                pending += 1
            for key, _ in sel.select(timeout=1.0):
                s, state = key.fileobj, key.data
                try:
                    data = s.recv(512)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:
                    failures += 1
                    sel.unregister(s)
                    pending -= 1
                    continue
                state[1] += data
                if b"\r\n" in state[1]:
                    latencies.append((time.monotonic() - state[0]) * 1000.0)
                    sel.unregister(s)
                    pending -= 1
        t_all = time.monotonic() - t_begin
        time.sleep(2.0)  # let the service settle with every session idle
        alive = proc.poll() is None
        rss1, pss1 = proc_memory(proc.pid) if alive else (0, 0)
        held = len(latencies)
        latencies.sort()
        print("connections requested : %d (SMTP, POP3, IMAP round robin; %d opened at once)" % (n, args.in_flight))
        print("greeted               : %d   failed/closed: %d   unanswered: %d" % (held, failures, n - held - failures))
        print("time to greet all     : %.2f s" % t_all)
        print("greeting latency (ms) : p50 %.2f  p90 %.2f  p99 %.2f  max %.2f  mean %.2f" % (
            percentile(latencies, 50), percentile(latencies, 90), percentile(latencies, 99),
            latencies[-1] if latencies else 0.0, sum(latencies) / len(latencies) if latencies else 0.0))
        print("service memory (KiB)  : RSS %d -> %d, PSS %d -> %d" % (rss0, rss1, pss0, pss1))
        if held:
            print("per idle connection   : RSS %.1f KiB, PSS %.1f KiB" % ((rss1 - rss0) / held, (pss1 - pss0) / held))
        print("service still running : %s" % ("yes" if alive else "NO"))
        return 0 if held == n and alive else 1
    finally:
        for s in socks:
            s.close()
        peers.end_process(proc, signal.SIGTERM, 60)
        err.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
