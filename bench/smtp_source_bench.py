#!/usr/bin/python3
"""SMTP reception benchmark, run by hand (not part of the test suite).

Starts the service from a build directory on a temporary data root with one
local account, bob@example.test, and drives it with Postfix's `smtp-source`
(taken from Debian's postfix package without installing it):

    smtp-source -m 2000 -s 10 -l 4096 -f a@outside.test -t bob@example.test 127.0.0.1:PORT
    ... and again with -d (connections reused)

Each run is timed until every message is stored in bob's mailbox. With
Postfix installed (apt-get install -y postfix; bench/peers.py), the same
runs go to a Postfix configured in a temporary folder on a loopback port,
delivering into a Maildir, interleaved with ours. Reports messages per
second and server CPU time per message (the whole process tree) for each
run, the medians and the ratios, the CPU per message of the successive
runs on one service instance, and the service's peak resident memory.

    bench/smtp_source_bench.py --build build-rel [--compare-build DIR ...] [--messages 2000]
                               [--sessions 10 --sessions 200] [--runs 3] [--no-peer]
                               [--config KEY=VALUE ...] [--profile DIR] [--cpu-load [N]] [--pin CORES]

With --compare-build, a further build (say, the one before a change) runs
as an instance of its own on a data root of its own, and its runs alternate
with the others' (QOR, QOR-B, ..., Postfix), so a before/after figure is
taken under the same load.

With --pin, every server's whole process tree (each thread; later ones
inherit it) is bound to the given cores and smtp-source to the others.

With --profile, each of our runs is recorded with `perf record -g` into
DIR/perf-<sessions>-<run>.data and the first run of each session count is
also counted with `strace -c -f` into DIR/strace-<sessions>.txt (the strace
run is not timed with the others: tracing slows the service).

With --cpu-load, N busy loops (default half the online cores; peers.CpuLoad)
run beside every timed run of both servers and are stopped after it.
"""
import argparse
import contextlib
import glob
import os
import signal
import subprocess
import statistics
import sys
import tempfile
import time

import peers

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


def smtp_source():
    """Path of smtp-source and the environment it needs."""
    found = subprocess.run(["sh", "-c", "command -v smtp-source"], capture_output=True, text=True).stdout.strip()
    if found:
        return found, dict(os.environ)
    cache = os.path.join(tempfile.gettempdir(), "qor-bench-postfix")
    exe = os.path.join(cache, "usr", "sbin", "smtp-source")
    if not os.path.exists(exe):
        os.makedirs(cache, exist_ok=True)
        subprocess.run(["apt-get", "download", "postfix"], cwd=cache, check=True)
        deb = sorted(glob.glob(os.path.join(cache, "postfix_*.deb")))[-1]
        subprocess.run(["dpkg", "-x", deb, cache], check=True)
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(cache, "usr", "lib", "postfix"))
    return exe, env


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def proc_peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def stored(folder):
    return len(glob.glob(os.path.join(folder, "*.eml")))


def run_once(source, source_env, port, messages, sessions, size, count, pids, extra=()):
    """One smtp-source run; waits until every message is stored. (messages/s,
    server CPU ms per message, stored)."""
    before = count()
    cpu0 = peers.cpu_seconds(pids())
    t0 = time.monotonic()
    subprocess.run([source, "-m", str(messages), "-s", str(sessions), "-l", str(size),
                    "-f", "a@outside.test", "-t", "bob@example.test"] + list(extra) + ["127.0.0.1:%d" % port],
                   env=source_env, check=True, timeout=900)
    deadline = time.monotonic() + 600
    while count() - before < messages and time.monotonic() < deadline:
        time.sleep(0.01)
    took = time.monotonic() - t0
    got = count() - before
    cpu = peers.cpu_seconds(pids()) - cpu0
    return got / took, 1000.0 * cpu / max(got, 1), got


def traced(cmd, pid, out):
    """Starts a tracer attached to pid; returns a function that stops it."""
    proc = subprocess.Popen(cmd + ["-p", str(pid), "-o", out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # let it attach

    return lambda: peers.end_process(proc, signal.SIGINT, 120)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory holding QorMailServer and tests/qor_test_account")
    ap.add_argument("--compare-build", action="append", default=[], metavar="DIR",
                    help="a further build (e.g. the one before a change) run as an instance of its own, its runs "
                         "interleaved with the others (repeatable)")
    ap.add_argument("--tool", help="the qor_test_account helper (default: the build's tests/qor_test_account)")
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--sessions", type=int, action="append", default=[],
                    help="concurrent sessions (repeatable; default 10 and 200)")
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--runs", type=int, default=3, help="interleaved runs per session count")
    ap.add_argument("--no-peer", action="store_true", help="do not run Postfix beside the service")
    ap.add_argument("--profile", metavar="DIR", help="record perf profiles and strace counts of our runs here")
    ap.add_argument("--config", action="append", default=[], metavar="KEY=VALUE",
                    help="an extra config.ini line, e.g. SMTP_ARCHIVE_ENABLED=NO (repeatable)")
    ap.add_argument("--cpu-load", type=int, nargs="?", const=-1, default=None, metavar="N",
                    help="busy loops beside the runs (default half the cores)")
    ap.add_argument("--pin", metavar="CORES",
                    help="each server's whole process tree bound to these cores (N: the first N, or a list "
                         "like 0,1), smtp-source and this script to the others")
    args = ap.parse_args()
    load = (lambda: peers.CpuLoad(None if args.cpu_load < 0 else args.cpu_load)) if args.cpu_load is not None \
        else contextlib.nullcontext
    sessions_list = args.sessions or [10, 200]
    builds = [args.build] + args.compare_build
    os.environ["QOR_BINARY"] = os.path.join(args.build, "QorMailServer")
    os.environ["QOR_TOOL_qor_test_account"] = args.tool or os.path.join(args.build, "tests", "qor_test_account")
    import qor_e2e  # reads QOR_BINARY at import

    source, source_env = smtp_source()
    config = {"SMTP_PRIMARY_DOMAIN": "example.test", "DEBUG_LEVEL": "0", "LDAP_INTEGRATION_ENABLED": "NO",
              "SMTP_MAX_CONNECTIONS": "1000"}
    config.update(kv.split("=", 1) for kv in args.config)
    # One instance per build, each on a data root of its own.
    labels = ["QOR" if i == 0 else "QOR-%c" % (ord("B") + i - 1) for i in range(len(builds))]
    instances = []
    peer = None
    if args.pin:
        # The servers start on their cores; smtp-source goes to the others below.
        server_cores, client_cores = peers.pin_cores(args.pin)
        os.sched_setaffinity(0, server_cores)
    try:
        for label, build in zip(labels, builds):
            svc = qor_e2e.ServiceFixture(config, start=False)
            instances.append((label, svc))
            inbox = os.path.join(svc.add_account("bob", "bench-pass", domain="example.test"), "FOLDERS", "INBOX")
            qor_e2e.BINARY = os.path.join(build, "QorMailServer")
            svc.start()
            if not svc.ready():
                sys.exit("the service (%s) did not start:\n%s" % (build, svc.stderr()))
            svc.bench_inbox = inbox
            print("%-8s = %s" % (label, os.path.abspath(build)))
        if not args.no_peer:
            peer = peers.Postfix(qor_e2e.free_ports(1)[0])
            try:
                peer.start()
            except peers.PeerUnavailable as e:
                print("Postfix skipped: %s" % e)
                peer.stop()
                peer = None
        if args.pin:
            for label, svc in instances:
                peers.pin_tree(svc.proc.pid, server_cores)
            if peer:
                peers.pin_tree(peer.master_pid, server_cores)
            os.sched_setaffinity(0, client_cores)  # smtp-source inherits it
            print("servers on cores %s, clients on %s" % (sorted(server_cores), sorted(client_cores)))
        # (label, port, stored count, pids) of every server, in the order their runs alternate.
        servers = [(label, svc.ports["SMTP"], (lambda svc=svc: stored(svc.bench_inbox)),
                    (lambda svc=svc: [svc.proc.pid])) for label, svc in instances]
        if peer:
            servers.append(("Postfix", peer.port, peer.stored, peer.pids))
        results = {}
        cpu_by_run = {label: [] for label in labels}
        for sessions in sessions_list:
            svc = instances[0][1]
            if args.profile:
                os.makedirs(args.profile, exist_ok=True)
                stop = traced(["strace", "-c", "-f"], svc.proc.pid,
                              os.path.join(args.profile, "strace-%d.txt" % sessions))
                run_once(source, source_env, svc.ports["SMTP"], args.messages, sessions, args.size,
                         lambda: stored(svc.bench_inbox), lambda: [svc.proc.pid])
                stop()
            for run in range(args.runs):
                for label, port, count, pids in servers:
                    stop = None
                    if args.profile and label == labels[0]:
                        stop = traced(["perf", "record", "-F", "999", "-g"], svc.proc.pid,
                                      os.path.join(args.profile, "perf-%d-%d.data" % (sessions, run + 1)))
                    with load():
                        rate, cpu, got = run_once(source, source_env, port, args.messages, sessions, args.size,
                                                  count, pids)
                    if stop:
                        stop()
                    if label in cpu_by_run:
                        cpu_by_run[label].append(cpu)
                    results.setdefault((label, sessions), []).append((rate, cpu))
                    print("%-8s %3d sessions run %d: %5d/%d stored, %7.0f messages/s, %.2f ms server CPU per "
                          "message, %.1f MB/s" % (label, sessions, run + 1, got, args.messages, rate, cpu,
                                                  rate * args.size / 1e6))
                print("load average: %.2f %.2f %.2f" % os.getloadavg())
        print()
        for sessions in sessions_list:
            medians = {}
            for label, _, _, _ in servers:
                runs = results[(label, sessions)]
                medians[label] = (statistics.median(r for r, _ in runs), statistics.median(c for _, c in runs))
            for label in labels:
                rate, cpu = medians[label]
                line = "median, %3d sessions: %-8s %.0f msg/s, %.2f ms CPU/msg" % (sessions, label, rate, cpu)
                if "Postfix" in medians:
                    prate, pcpu = medians["Postfix"]
                    line += "; Postfix %.0f msg/s, %.2f ms CPU/msg; ratio %.2f (rate), %.2fx (CPU)" % (
                        prate, pcpu, rate / prate, cpu / pcpu)
                if label != labels[0]:
                    line += "; %s/%s %.2f" % (labels[0], label, medians[labels[0]][0] / rate)
                print(line)
        for label, svc in instances:
            print("%s: CPU per message over the successive runs on one service instance: %s; peak resident "
                  "memory %.1f MiB" % (label, ", ".join("%.2f" % c for c in cpu_by_run[label]),
                                       proc_peak_kib(svc.proc.pid) / 1024.0))
    finally:
        if peer:
            peer.stop()
        for _, svc in instances:
            svc.stop()
            svc.close()


if __name__ == "__main__":
    main()
