#!/usr/bin/python3
"""POP3 retrieval benchmark (run by hand, never in CI): P parallel client
processes (poplib) each log in to an account of their own and retrieve all
of its N stored 4 KiB messages. Reports RETR per second and the service's
CPU time (user + system, from /proc/<pid>/stat) per 1,000 RETR, measured
from the moment every client is logged in with its message list built until
the last client has its last message.

Usage:
    pop3_retr.py [--binary PATH] [--tool PATH] [--clients 10] [--messages 2000]
                 [--idle-sessions 50] [--no-peer] [--runs 1]
                 [--perf PREFIX] [--strace PREFIX] [--pin CORES]

--binary is the QorMailServer executable, --tool the qor_test_account helper
of the same build (both default to build-rel). Use a release build without
sanitizers. The service runs on a temporary data root with free loopback
ports and is stopped at the end. With Dovecot's POP3 server installed
(apt-get install -y dovecot-pop3d; bench/peers.py) the same runs go to a
Dovecot configured in a temporary folder, serving the same messages from
Maildirs. Then N idle sessions (one account each) are opened after STAT on
an empty maildrop and on 1,000-message maildrops, and the server's memory
per session (Pss of its process tree) is reported for both.

--runs R repeats the RETR runs (ours and Dovecot's interleaved, on the same
instances) and reports the medians. --perf PREFIX records a call-graph
profile of each server over its first RETR run (perf record -g into
PREFIX-qor.data and PREFIX-dovecot.data; read them with
perf report --no-children --sort symbol -i FILE); --strace PREFIX counts its
system calls the same way (strace -c -f into PREFIX-qor.txt and
PREFIX-dovecot.txt). Profiling slows the run it watches: take the figures
from a run without it.

--pin CORES starts each server on CORES (N: the first N online cores, or a
list such as 0,1) and binds its whole process tree there (every thread;
threads and processes started later inherit it), and the client processes
to the other cores, so the figures compare what each server does per core of its own rather
than how the clients and servers share the machine.
"""
import argparse
import multiprocessing
import os
import poplib
import signal
import statistics
import subprocess
import sys
import time

import peers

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


def client(port, user, count, ready, go, results, done):
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user(user)
    p.pass_(PASSWORD)
    n, _ = p.stat()
    ready.wait()
    go.wait()
    got = 0
    cpu0 = time.process_time()
    for i in range(1, n + 1):
        p.retr(i)
        got += 1
    results.put((user, got, time.monotonic(), time.process_time() - cpu0))
    done.wait()  # the server's CPU is read while every session still lives
    p.quit()


def start_watcher(kind, out, pids):
    """perf record or strace -c on the server's processes (None: neither)."""
    if kind is None:
        return None
    if kind == "perf":
        cmd = ["perf", "record", "-g", "-q", "-o", out, "-p", ",".join(str(p) for p in pids)]
    else:
        cmd = ["strace", "-c", "-f", "-o", out]
        for p in pids:
            cmd += ["-p", str(p)]
    w = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)  # attached before the run starts
    return w


def stop_watcher(w):
    peers.end_process(w, signal.SIGINT, 120)


def retr_run(port, users, messages, pids, watch=None):
    """RETR/s and server CPU ms per 1,000 RETR for one client per user.
    watch: (kind, output file) of a profiler attached over the run."""
    ready = multiprocessing.Barrier(len(users) + 1)
    go = multiprocessing.Barrier(len(users) + 1)
    done = multiprocessing.Barrier(len(users) + 1)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=client, args=(port, u, messages, ready, go, results, done))
             for u in users]
    for pr in procs:
        pr.start()
    ready.wait(timeout=300)
    watcher = start_watcher(watch[0], watch[1], pids()) if watch else None
    cpu0 = peers.cpu_seconds(pids())
    t0 = time.monotonic()
    go.wait(timeout=60)
    got = [results.get(timeout=1800) for _ in procs]
    t1 = max(d[2] for d in got)
    cpu1 = peers.cpu_seconds(pids())
    stop_watcher(watcher)
    done.wait(timeout=60)
    for pr in procs:
        pr.join(timeout=60)
    total = sum(d[1] for d in got)
    # The clients' own CPU: with every core busy, a client's round trip is
    # its own time plus the server's, which bounds what a faster server gains.
    print("        clients' own CPU %.1f ms per 1,000 RETR" % (sum(d[3] for d in got) * 1e6 / total))
    return total / (t1 - t0), (cpu1 - cpu0) * 1e6 / total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build-rel/QorMailServer")
    ap.add_argument("--tool", default="build-rel/tests/qor_test_account")
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--idle-sessions", type=int, default=50)
    ap.add_argument("--no-peer", action="store_true", help="do not run Dovecot beside the service")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--perf", metavar="PREFIX")
    ap.add_argument("--strace", metavar="PREFIX")
    ap.add_argument("--no-idle", action="store_true", help="skip the idle-session memory measure")
    ap.add_argument("--pin", metavar="CORES",
                    help="each server's whole process tree bound to these cores (N: the first N, or a list like "
                         "0,1), the client processes to the others")
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.abspath(args.binary)
    os.environ["QOR_TOOL_qor_test_account"] = os.path.abspath(args.tool)
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
    from qor_e2e import ServiceFixture, free_ports  # the end-to-end tests' data-root fixture

    if args.pin:
        # The servers start on their cores (whatever they size by the cores
        # they may use sees those); the clients go to the others below.
        server_cores, client_cores = peers.pin_cores(args.pin)
        os.sched_setaffinity(0, server_cores)
    users = ["bench%02d" % k for k in range(args.clients)]
    idle_users = ["idle%02d" % k for k in range(args.idle_sessions)]
    empty_users = ["empty%02d" % k for k in range(args.idle_sessions)]  # one session per maildrop
    svc = ServiceFixture({"DEBUG_LEVEL": "0", "POP3_MAX_CONNECTIONS": "2000"}, start=False)
    dovecot = None
    try:
        for user in users + idle_users + empty_users:
            count = 0 if user in empty_users else (args.messages if user in users else 1000)
            inbox = os.path.join(svc.add_account(user, PASSWORD, UIDNEXT=str(count + 1)), "POP3", "INBOX")
            for i in range(1, count + 1):
                with open(os.path.join(inbox, "202401010000000000-%d-afdstRxv.eml" % i), "wb") as f:
                    f.write(message(i))
        svc.start()
        if not svc.ready(("POP3",)):
            raise SystemExit("service did not start: " + svc.stderr())
        if not args.no_peer:
            dovecot = peers.Dovecot(free_ports(1)[0])
            for user in users:
                dovecot.add_user(user, PASSWORD, [message(i) for i in range(1, args.messages + 1)])
            for user in idle_users:
                dovecot.add_user(user, PASSWORD, [message(i) for i in range(1, 1001)])
            for user in empty_users:
                dovecot.add_user(user, PASSWORD, [])
            try:
                dovecot.start()
            except peers.PeerUnavailable as e:
                print("Dovecot skipped: %s" % e)
                dovecot.stop()
                dovecot = None

        ours = lambda: [svc.proc.pid]
        if args.pin:
            peers.pin_tree(svc.proc.pid, server_cores)
            if dovecot:
                peers.pin_tree(dovecot.proc.pid, server_cores)
            os.sched_setaffinity(0, client_cores)  # the client processes inherit it
            print("servers on cores %s, clients on %s" % (sorted(server_cores), sorted(client_cores)))
        print("clients: %d  messages each: %d  message size: %d bytes" % (args.clients, args.messages, SIZE))
        kind = "perf" if args.perf else ("strace" if args.strace else None)
        prefix = args.perf or args.strace
        ext = ".data" if args.perf else ".txt"
        mine, theirs = [], []
        for run in range(args.runs):
            watch = (kind, prefix + "-qor" + ext) if kind and run == 0 else None
            rate, cpu = retr_run(svc.ports["POP3"], users, args.messages, ours, watch)
            mine.append((rate, cpu))
            print("QOR     RETR/s %.0f, server CPU %.1f ms per 1,000 RETR" % (rate, cpu))
            if dovecot:
                watch = (kind, prefix + "-dovecot" + ext) if kind and run == 0 else None
                prate, pcpu = retr_run(dovecot.port, users, args.messages, dovecot.pids, watch)
                theirs.append((prate, pcpu))
                print("Dovecot RETR/s %.0f, server CPU %.1f ms per 1,000 RETR" % (prate, pcpu))
            print("load average: %.2f %.2f %.2f" % os.getloadavg())
        rate = statistics.median(r for r, _ in mine)
        cpu = statistics.median(c for _, c in mine)
        print("QOR     median RETR/s %.0f, CPU %.1f ms per 1,000 RETR (%d runs)" % (rate, cpu, len(mine)))
        if theirs:
            prate = statistics.median(r for r, _ in theirs)
            pcpu = statistics.median(c for _, c in theirs)
            print("Dovecot median RETR/s %.0f, CPU %.1f ms per 1,000 RETR" % (prate, pcpu))
            print("ratio: RETR/s %.2f, CPU %.2fx" % (rate / prate, cpu / pcpu))
        if args.no_idle:
            return

        def per_session(port, pids):
            empty = idle_memory_users(port, empty_users, pids)
            full = idle_memory_users(port, idle_users, pids)
            return empty, full

        def idle_memory_users(port, names, pids):
            before = peers.pss_kib(pids())
            conns = []
            try:
                for name in names:
                    p = poplib.POP3("127.0.0.1", port, timeout=60)
                    p.user(name)
                    p.pass_(PASSWORD)
                    p.stat()
                    conns.append(p)
                time.sleep(1)
                return (peers.pss_kib(pids()) - before) / len(names)
            finally:
                for p in conns:
                    try:
                        p.quit()
                    except Exception:
                        pass

        empty, full = per_session(svc.ports["POP3"], ours)
        print("QOR     idle session after STAT: %.0f KiB (empty maildrop %.0f KiB; 1,000 messages cost %.0f KiB more)"
              % (full, empty, full - empty))
        if dovecot:
            pempty, pfull = per_session(dovecot.port, dovecot.pids)
            print("Dovecot idle session after STAT: %.0f KiB (empty maildrop %.0f KiB; 1,000 messages cost %.0f KiB more)"
                  % (pfull, pempty, pfull - pempty))
    finally:
        if dovecot:
            dovecot.stop()
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
