#!/usr/bin/python3
"""SMTP reception benchmark, run by hand (not part of the test suite).

Starts the service from a build directory on a temporary data root with one
local account, bob@example.test, and drives it with Postfix's `smtp-source`
(taken from Debian's postfix package without installing it):

    smtp-source -m 2000 -s 10 -l 4096 -f a@outside.test -t bob@example.test 127.0.0.1:PORT
    ... and again with -d (connections reused)

Each run is timed until every message is stored in bob's mailbox. Reports
messages per second, the service's CPU time per message and its peak
resident memory.

    bench/smtp_source_bench.py --build /work/build-rel [--messages 2000] [--config KEY=VALUE ...]
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile
import time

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory holding QorMailServer and tests/qor_test_account")
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--sessions", type=int, default=10)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--config", action="append", default=[], metavar="KEY=VALUE",
                    help="an extra config.ini line, e.g. SMTP_ARCHIVE_ENABLED=NO (repeatable)")
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.join(args.build, "QorMailServer")
    os.environ["QOR_TOOL_qor_test_account"] = os.path.join(args.build, "tests", "qor_test_account")
    import qor_e2e  # reads QOR_BINARY at import

    source, source_env = smtp_source()
    config = {"SMTP_PRIMARY_DOMAIN": "example.test", "DEBUG_LEVEL": "0", "LDAP_INTEGRATION_ENABLED": "NO"}
    config.update(kv.split("=", 1) for kv in args.config)
    svc = qor_e2e.ServiceFixture(config, start=False)
    try:
        inbox = os.path.join(svc.add_account("bob", "bench-pass", domain="example.test"), "FOLDERS", "INBOX")
        svc.start()
        if not svc.ready():
            sys.exit("the service did not start:\n" + svc.stderr())
        port = svc.ports["SMTP"]
        for label, extra in (("new connection per message", []), ("connections reused (-d)", ["-d"])):
            before = stored(inbox)
            cpu0 = proc_cpu_seconds(svc.proc.pid)
            t0 = time.monotonic()
            subprocess.run([source, "-m", str(args.messages), "-s", str(args.sessions), "-l", str(args.size),
                            "-f", "a@outside.test", "-t", "bob@example.test"] + extra + ["127.0.0.1:%d" % port],
                           env=source_env, check=True, timeout=600)
            deadline = time.monotonic() + 300
            while stored(inbox) - before < args.messages and time.monotonic() < deadline:
                time.sleep(0.01)
            took = time.monotonic() - t0
            got = stored(inbox) - before
            cpu = proc_cpu_seconds(svc.proc.pid) - cpu0
            print("%-28s %5d/%d stored in %.2f s: %.0f messages/s, %.2f ms server CPU per message"
                  % (label, got, args.messages, took, got / took, 1000.0 * cpu / max(got, 1)))
        print("peak resident memory of the service: %.1f MiB" % (proc_peak_kib(svc.proc.pid) / 1024.0))
    finally:
        svc.stop()
        svc.close()


if __name__ == "__main__":
    main()
