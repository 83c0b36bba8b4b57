#!/usr/bin/python3
"""IMAP benchmark (run by hand, never in CI).

1. Idle sessions: N connections (default 1,000) each logged in with a folder
   selected (LOGIN, SELECT INBOX), then left idle. Reports the resident
   memory (VmRSS) and proportional memory (Pss, summed over every process of
   the server) per connection: the difference between the figures with all
   connections open and before the first one, divided by N.
2. FETCH: P parallel clients (default 10) each log in to an account of its
   own holding M messages of 4 KiB (default 1,000, so 10,000 in all), select
   INBOX and fetch every message with one "FETCH n BODY[]" command each.
   Reports FETCH per second and the server's CPU time (user + system, summed
   over its processes, from /proc) per 1,000 FETCH BODY[].
3. Mixed load: the same clients each send rounds of FETCH n FLAGS, STORE n
   +FLAGS/-FLAGS (\Flagged), SEARCH FLAGGED and NOOP, one command at a time.
   Reports commands per second and server CPU per 1,000 commands.

With --runs R both servers are started first and the FETCH and mixed runs
go to them in turn (ours, Dovecot's, ours, ...), with the load average after
each pair, then the medians and the ratios. --connections 0 skips the idle
measure.

Usage:
    imap_bench.py [--binary PATH] [--tool PATH] [--connections 1000]
                  [--clients 10] [--messages 1000] [--dovecot] [--runs 3]
                  [--mixed-rounds 500] [--pin CORES]

--binary is the QorMailServer executable, --tool the qor_test_account helper
of the same build (use a release build without sanitizers). With --dovecot
the same two measurements are made against a Dovecot started from its
installed binary with a configuration of its own in a temporary folder on
free loopback ports (plain text logins over loopback, a passwd-file, Maildir
folders); it is stopped at the end. Every service runs on a temporary data
root and is stopped at the end.

--pin CORES starts each server on CORES (N: the first N online cores, or a
list such as 0,1) and binds its whole process tree there (every thread;
threads and processes started later inherit it); the FETCH and mixed
clients run on the other cores (the idle-session measure, made while the
servers start, shares the servers' cores).
"""
import argparse
import imaplib
import multiprocessing
import os
import pwd
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, ".."))
import peers  # noqa: E402
PASSWORD = "bench-Pass1"
SIZE = 4096


def message(i):
    head = (b"From: bench@example.org\r\nTo: user@example.org\r\nSubject: message %d\r\n"
            b"Date: Tue, 15 Dec 2026 03:00:00 +0000\r\nMessage-ID: <%d@example.org>\r\n\r\n" % (i, i))
    line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\r\n"
    body = line * ((SIZE - len(head)) // len(line) + 1)
    return (head + body)[:SIZE - 2] + b"\r\n"


# ---- process figures -----------------------------------------------------------

def tree(pid):
    """The pid and every descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def memory(pid):
    """(VmRSS, Pss) in KiB summed over the process tree."""
    rss = pss = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss += int(line.split()[1])
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def cpu_seconds(pid):
    total = 0
    for p in tree(pid):
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


# ---- the two measurements ----------------------------------------------------------

def recv_until(sock, marker):
    data = b""
    while marker not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        data += chunk
    return data


def idle_sessions(name, port, pid, user, count):
    time.sleep(1.0)
    before = memory(pid)
    socks = []
    t0 = time.monotonic()
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        recv_until(s, b"\r\n")
        s.sendall(b"a1 LOGIN %s %s\r\n" % (user.encode(), PASSWORD.encode()))
        recv_until(s, b"a1 OK")
        s.sendall(b"a2 SELECT INBOX\r\n")
        recv_until(s, b"a2 OK")
        socks.append(s)
    elapsed = time.monotonic() - t0
    time.sleep(2.0)
    after = memory(pid)
    print("[%s] idle sessions: %d logged in with INBOX selected in %.1f s" % (name, count, elapsed))
    print("[%s]   VmRSS %d -> %d KiB: %.1f KiB per connection" % (name, before[0], after[0],
                                                                (after[0] - before[0]) / count))
    print("[%s]   Pss   %d -> %d KiB: %.1f KiB per connection" % (name, before[1], after[1],
                                                                (after[1] - before[1]) / count))
    for s in socks:
        try:
            s.sendall(b"a3 LOGOUT\r\n")
        except OSError:
            pass
        s.close()


def fetch_client(port, user, ready, go, results):
    m = imaplib.IMAP4("127.0.0.1", port, timeout=120)
    m.login(user, PASSWORD)
    typ, data = m.select("INBOX")
    n = int(data[0])
    ready.wait()
    go.wait()
    got = 0
    cpu0 = time.process_time()
    for i in range(1, n + 1):
        typ, data = m.fetch(str(i), "(BODY[])")
        if typ == "OK" and len(data[0][1]) == SIZE:
            got += 1
    results.put((user, got, time.monotonic(), time.process_time() - cpu0))
    m.logout()


def fetch_run(name, port, pid, users):
    ready = multiprocessing.Barrier(len(users) + 1)
    go = multiprocessing.Barrier(len(users) + 1)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=fetch_client, args=(port, u, ready, go, results)) for u in users]
    for pr in procs:
        pr.start()
    ready.wait(timeout=600)
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    go.wait(timeout=60)
    done = [results.get(timeout=3600) for _ in procs]
    t1 = max(d[2] for d in done)
    cpu1 = cpu_seconds(pid)
    for pr in procs:
        pr.join(timeout=60)
    total = sum(d[1] for d in done)
    print("[%s] FETCH BODY[]: %d clients, %d messages of %d bytes fetched in %.2f s = %.0f FETCH/s" %
          (name, len(users), total, SIZE, t1 - t0, total / (t1 - t0)))
    print("[%s]   server CPU %.3f s = %.1f ms per 1,000 FETCH BODY[]; clients' own CPU %.1f ms per 1,000" %
          (name, cpu1 - cpu0, (cpu1 - cpu0) * 1e6 / max(total, 1), sum(d[3] for d in done) * 1e6 / max(total, 1)))
    return total / (t1 - t0), (cpu1 - cpu0) * 1e6 / max(total, 1)


def command(sock, tag, text, buf):
    """Sends one tagged command and reads through its tagged reply; returns
    the bytes after that reply (pipelined input never happens here)."""
    sock.sendall(b"%s %s\r\n" % (tag, text))
    end = b"\r\n" + tag + b" "
    data = buf
    while True:
        i = data.find(end)
        if i < 0 and data.startswith(tag + b" "):
            i = -2
        if i != -1:
            start = i + 2
            eol = data.find(b"\r\n", start)
            if eol >= 0:
                if not data[start + len(tag) + 1:].startswith(b"OK"):
                    raise RuntimeError("%r: %r" % (text, data[start:eol]))
                return data[eol + 2:]
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        data += chunk


def mixed_client(port, user, rounds, ready, go, results):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    recv_until(s, b"\r\n")
    buf = command(s, b"a1", b"LOGIN %s %s" % (user.encode(), PASSWORD.encode()), b"")
    buf = command(s, b"a2", b"SELECT INBOX", buf)
    ready.wait()
    go.wait()
    n = 0
    cpu0 = time.process_time()
    for r in range(rounds):
        i = r % 100 + 1
        sign = b"+" if (r // 100) % 2 == 0 else b"-"
        buf = command(s, b"f", b"FETCH %d FLAGS" % i, buf)
        buf = command(s, b"s", b"STORE %d %sFLAGS (\\Flagged)" % (i, sign), buf)
        buf = command(s, b"q", b"SEARCH FLAGGED", buf)
        buf = command(s, b"n", b"NOOP", buf)
        n += 4
    results.put((user, n, time.monotonic(), time.process_time() - cpu0))
    command(s, b"z", b"LOGOUT", buf)
    s.close()


def mixed_run(name, port, pid, users, rounds):
    """FETCH FLAGS, STORE, SEARCH and NOOP in turn, one at a time per client."""
    ready = multiprocessing.Barrier(len(users) + 1)
    go = multiprocessing.Barrier(len(users) + 1)
    results = multiprocessing.Queue()
    procs = [multiprocessing.Process(target=mixed_client, args=(port, u, rounds, ready, go, results))
             for u in users]
    for pr in procs:
        pr.start()
    ready.wait(timeout=600)
    cpu0 = cpu_seconds(pid)
    t0 = time.monotonic()
    go.wait(timeout=60)
    done = [results.get(timeout=3600) for _ in procs]
    t1 = max(d[2] for d in done)
    cpu1 = cpu_seconds(pid)
    for pr in procs:
        pr.join(timeout=60)
    total = sum(d[1] for d in done)
    print("[%s] mixed FETCH FLAGS/STORE/SEARCH/NOOP: %d clients, %d commands in %.2f s = %.0f cmd/s, "
          "CPU %.1f ms per 1,000 (clients' own %.1f)" % (name, len(users), total, t1 - t0, total / (t1 - t0),
                                                          (cpu1 - cpu0) * 1e6 / max(total, 1),
                                                          sum(d[3] for d in done) * 1e6 / max(total, 1)))
    return total / (t1 - t0), (cpu1 - cpu0) * 1e6 / max(total, 1)


# ---- the two servers ------------------------------------------------------------------

def run_qor(args):
    os.environ["QOR_BINARY"] = args.binary
    os.environ["QOR_TOOL_qor_test_account"] = args.tool
    from qor_e2e import ServiceFixture
    svc = ServiceFixture({"DEBUG_LEVEL": "0", "IMAP_MAX_CONNECTIONS": str(args.connections + 100),
                          "LDAP_INTEGRATION_ENABLED": "NO", "SPAMHAUS_ZEN_ENABLED": "NO",
                          "SMTP_ARCHIVE_ENABLED": "NO"}, start=False)
    try:
        users = ["bench%02d" % k for k in range(args.clients)]
        for user in users + ["idle"]:
            inbox = os.path.join(svc.add_account(user, PASSWORD, UIDNEXT=str(args.messages + 1)), "FOLDERS", "INBOX")
            os.makedirs(inbox, exist_ok=True)
            for i in range(1, (args.messages if user != "idle" else 20) + 1):
                with open(os.path.join(inbox, "202401010000000000-%d-afdstrxv.eml" % i), "wb") as f:
                    f.write(message(i))
        svc.start()
        if not svc.ready(("IMAP",)):
            raise SystemExit("service did not start: " + svc.stderr())
        pid, port = svc.proc.pid, svc.ports["IMAP"]
        if args.connections:
            idle_sessions("qor", port, pid, "idle", args.connections)
        yield port, pid, users
    finally:
        svc.stop()
        svc.close()


def run_dovecot(args):
    binary = shutil.which("dovecot") or "/usr/sbin/dovecot"
    if not os.path.exists(binary):
        print("[dovecot] not installed: skipped")
        yield None
        return
    from qor_e2e import free_ports
    base = tempfile.mkdtemp(prefix="qor-bench-dovecot-")
    os.chmod(base, 0o755)
    port = free_ports(1)[0]
    # Run as root, Dovecot drops to its own users; the mailboxes belong to an
    # unprivileged user.
    if os.getuid() == 0:
        login_user, internal_user = "dovenull", "dovecot"
        mail_user = pwd.getpwnam("nobody")
    else:
        login_user = internal_user = pwd.getpwuid(os.getuid()).pw_name
        mail_user = pwd.getpwuid(os.getuid())
    users = ["bench%02d" % k for k in range(args.clients)]
    with open(os.path.join(base, "passwd"), "w") as f:
        for user in users + ["idle"]:
            f.write("%s:{PLAIN}%s\n" % (user, PASSWORD))
    for user in users + ["idle"]:
        cur = os.path.join(base, "home", user, "Maildir", "cur")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(base, "home", user, "Maildir", sub), exist_ok=True)
        for i in range(1, (args.messages if user != "idle" else 20) + 1):
            with open(os.path.join(cur, "%d.%d.bench:2," % (1700000000 + i, i)), "wb") as f:
                f.write(message(i))
    for root, dirs, files in os.walk(os.path.join(base, "home")):
        for name in dirs + files:
            os.chown(os.path.join(root, name), mail_user.pw_uid, mail_user.pw_gid)
    os.chown(os.path.join(base, "home"), mail_user.pw_uid, mail_user.pw_gid)
    conf = os.path.join(base, "dovecot.conf")
    with open(conf, "w") as f:
        f.write("""
base_dir = {base}/run
state_dir = {base}/state
log_path = {base}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = {internal}
default_login_user = {login}
default_process_limit = {limit}
default_client_limit = {limit}
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = {base}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={base}/home/%u
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
protocol imap {{
  mail_max_userip_connections = {limit}
}}
service anvil {{
  client_limit = {anvil}
}}
service auth {{
  client_limit = {anvil}
}}
""".format(base=base, internal=internal_user, login=login_user, uid=mail_user.pw_uid, gid=mail_user.pw_gid,
           port=port,
           limit=args.connections + 200, anvil=3 * (args.connections + 200)))
    proc = subprocess.Popen([binary, "-F", "-c", conf], stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.2)
        if args.connections:
            idle_sessions("dovecot", port, proc.pid, "idle", args.connections)
        yield port, proc.pid, users
    finally:
        peers.end_process(proc)
        if os.environ.get("KEEP_DOVECOT_DIR") != "1":
            shutil.rmtree(base, ignore_errors=True)
        else:
            print("[dovecot] kept " + base)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(HERE, "..", "..", "build-rel", "QorMailServer"))
    ap.add_argument("--tool", default=os.path.join(HERE, "..", "..", "build-rel", "tests", "qor_test_account"))
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=10)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--dovecot", action="store_true")
    ap.add_argument("--only-dovecot", action="store_true")
    ap.add_argument("--runs", type=int, default=1, help="interleaved FETCH and mixed runs; medians reported")
    ap.add_argument("--pin", metavar="CORES",
                    help="each server's whole process tree bound to these cores (N: the first N, or a list like "
                         "0,1), the client processes to the others")
    ap.add_argument("--mixed-rounds", type=int, default=500,
                    help="rounds of FETCH FLAGS, STORE, SEARCH, NOOP per client (0: no mixed load)")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.pin:
        # The servers start on their cores; the clients go to the others below.
        server_cores, client_cores = peers.pin_cores(args.pin)
        os.sched_setaffinity(0, server_cores)
    servers = []
    if not args.only_dovecot:
        servers.append(("qor", run_qor(args)))
    if args.dovecot or args.only_dovecot:
        servers.append(("dovecot", run_dovecot(args)))
    started = []
    try:
        for name, gen in servers:
            handle = next(gen)
            if handle is not None:
                started.append((name, gen, handle))
        if args.pin:
            for _, _, (_, pid, _) in started:
                peers.pin_tree(pid, server_cores)
            os.sched_setaffinity(0, client_cores)  # the client processes inherit it
            print("servers on cores %s, clients on %s" % (sorted(server_cores), sorted(client_cores)))
        figures = {name: {"fetch": [], "mixed": []} for name, _, _ in started}
        # Both servers run side by side, their runs interleaved, so both see
        # the same load from the rest of the machine.
        for run in range(args.runs):
            for name, _, (port, pid, users) in started:
                figures[name]["fetch"].append(fetch_run(name, port, pid, users))
                if args.mixed_rounds > 0:
                    figures[name]["mixed"].append(mixed_run(name, port, pid, users, args.mixed_rounds))
            print("load average: %.2f %.2f %.2f" % os.getloadavg())
        med = {}
        for name in figures:
            for kind, runs in figures[name].items():
                if runs:
                    med[(name, kind)] = (statistics.median(r for r, _ in runs), statistics.median(c for _, c in runs))
                    print("[%s] median %s: %.0f /s, CPU %.1f ms per 1,000 (%d runs)" %
                          ((name, kind) + med[(name, kind)] + (len(runs),)))
        for kind in ("fetch", "mixed"):
            if ("qor", kind) in med and ("dovecot", kind) in med:
                q, d = med[("qor", kind)], med[("dovecot", kind)]
                print("ratio %s: rate %.2f, CPU %.2fx" % (kind, q[0] / d[0], q[1] / d[1]))
    finally:
        for _, gen, _ in started:
            gen.close()


if __name__ == "__main__":
    main()
