#!/usr/bin/python3
"""Outbound queue benchmark, run by hand (not part of the test suite).

Puts N queued messages of about 4 KiB into the OUTBOX slots 01..90 (as
routing writes them: control file first, message last) on a temporary data
root, starts the service from a build directory with a loopback DNS
responder (bench.test MX -> 127.0.0.2) and a minimal SMTP sink on
127.0.0.2:25, and times the queue from the first delivered message until
the sink has them all and the OUTBOX is empty. Reports messages per second
and the service's CPU time per message.

The sink binds port 25, so the run holds the shared port-25 lock of the
test suites (/tmp/qor-e2e-port25.lock) for its duration.

    bench/outbound_bench.py --build /work/build-rel [--messages 2000] [--size 4096]
"""
import argparse
import asyncio
import glob
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))


class FastSink:
    """Just enough SMTP to take mail as fast as the client sends it."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.count = 0
        self.first = None
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    async def _session(self, reader, writer):
        writer.write(b"220 sink ESMTP\r\n")
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                word = line[:4].upper()
                if word in (b"EHLO", b"HELO"):
                    writer.write(b"250-sink\r\n250 PIPELINING\r\n")
                elif word == b"DATA":
                    writer.write(b"354 go\r\n")
                    await writer.drain()
                    while True:
                        data = await reader.readline()
                        if not data or data == b".\r\n":
                            break
                    self.count += 1
                    if self.first is None:
                        self.first = time.monotonic()
                    writer.write(b"250 ok\r\n")
                elif word == b"QUIT":
                    writer.write(b"221 bye\r\n")
                    await writer.drain()
                    break
                else:
                    writer.write(b"250 ok\r\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        writer.close()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._session, self.host, self.port, reuse_address=True, backlog=256))
        self.ready.set()
        self.loop.run_forever()

    def start(self):
        self.thread.start()
        self.ready.wait(10)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def proc_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def queue_messages(host_folder, count, size):
    body_line = b"x" * 70 + b"\r\n"
    for n in range(count):
        slot = n % 90 + 1
        folder = os.path.join(host_folder, "OUTBOX", "%02d" % slot)
        os.makedirs(folder, exist_ok=True)
        name = os.path.join(folder, "20261214120000%04d-%06d.eml" % (n // 90 % 10000, n))
        header = ("From: <a@example.test>\r\nTo: <r%d@bench.test>\r\nSubject: bench %d\r\n"
                  "Message-ID: <bench-%d@example.test>\r\n\r\n" % (n, n, n)).encode()
        body = header + body_line * max(1, (size - len(header)) // len(body_line))
        cmd = ("RTRY=6\r\nMAIL=a@example.test\r\nMALT=\r\nRCPT=r%d@bench.test\r\nRALT=\r\nACCT=\r\n"
               "DOMN=example.test\r\nIADR=127.0.0.1\r\nSIZE=%d\r\nSPAM=0\r\nVIRU=0\r\nNOTI=0\r\nCCTO=0\r\n"
               "SUBJ=bench %d\r\nEMSG=\r\nARCH=0\r\nBIND=\r\nEHLO=\r\nNOBF=\r\nNOAF=\r\n" % (n, len(body), n))
        with open(name + ".cmd", "w", newline="") as f:
            f.write(cmd)
        with open(name, "wb") as f:
            f.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory holding QorMailServer")
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--size", type=int, default=4096)
    args = ap.parse_args()
    os.environ["QOR_BINARY"] = os.path.join(args.build, "QorMailServer")
    import qor_e2e  # reads QOR_BINARY at import
    from qor_dns import DnsResponder
    from qor_smtp_sink import PORT25

    with PORT25:
        dns = DnsResponder({"bench.test": [("MX", 10, "mx.bench.test")], "mx.bench.test": [("A", "127.0.0.2")]})
        dns.start()
        sink = FastSink("127.0.0.2", 25)
        sink.start()
        svc = qor_e2e.ServiceFixture({"SMTP_PRIMARY_DOMAIN": "example.test", "DEBUG_LEVEL": "0",
                                      "LDAP_INTEGRATION_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                      "SPAMHAUS_ZEN_ENABLED": "NO"},
                                     start=False, dns_servers=dns.server_spec)
        try:
            queue_messages(svc.host_folder(), args.messages, args.size)
            svc.start()
            if not svc.ready():
                sys.exit("the service did not start:\n" + svc.stderr())
            outbox = os.path.join(svc.host_folder(), "OUTBOX")
            deadline = time.monotonic() + 120
            while sink.first is None and time.monotonic() < deadline:
                time.sleep(0.005)
            cpu0 = proc_cpu_seconds(svc.proc.pid)
            t0 = sink.first or time.monotonic()
            deadline = time.monotonic() + 900
            while time.monotonic() < deadline:
                if sink.count >= args.messages and not glob.glob(os.path.join(outbox, "*", "*.eml")):
                    break
                time.sleep(0.01)
            took = time.monotonic() - t0
            cpu = proc_cpu_seconds(svc.proc.pid) - cpu0
            print("%d/%d delivered in %.2f s from the first delivery: %.0f messages/s, %.2f ms server CPU per "
                  "message" % (sink.count, args.messages, took, sink.count / took,
                               1000.0 * cpu / max(sink.count, 1)))
        finally:
            svc.stop()
            svc.close()
            sink.stop()
            dns.stop()


if __name__ == "__main__":
    main()
