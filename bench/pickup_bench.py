#!/usr/bin/python3
"""Outbound pick-up benchmark, run by hand (not part of the test suite):
this server and Debian's Postfix side by side, both sending to the same
SMTP sink on 127.0.0.2:25.

1. Latency: an authenticated client (smtplib) hands one message at a time
   to the server; the figure is the time from the server's 250 to the end
   of data until the sink has answered 250 to the end of data of that
   message. Median and 90th percentile over --latency messages.
2. Drain: the sink holds its greeting back (the connections wait) while
   --drain messages are queued; then it greets, and the figure is the time
   from that moment until the sink has all of them.

This server finds the sink through the project's loopback DNS responder
(bench.test MX -> 127.0.0.2); Postfix relays to [127.0.0.2]:25 (no DNS).
Postfix needs root (bench/peers.py); without it only this server runs.
The sink binds port 25, so the run holds the port-25 lock of the tests.

    bench/pickup_bench.py --build build-rel [--latency 100] [--drain 2000]
"""
import argparse
import asyncio
import os
import smtplib
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)


class TimingSink:
    """SMTP sink that notes when it answered 250 to each message (by its
    X-Bench header) and can hold its greeting back."""

    def __init__(self, host, port):
        self.host, self.port = host, port
        self.done = {}
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.gate = None

    async def _session(self, reader, writer):
        try:
            await self.gate.wait()
            writer.write(b"220 sink ESMTP\r\n")
            await writer.drain()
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
                    data = await reader.readuntil(b"\r\n.\r\n")
                    token = None
                    at = data.find(b"\r\nX-Bench: ")
                    if at >= 0:
                        token = data[at + 11:data.index(b"\r\n", at + 2)].decode()
                    writer.write(b"250 ok\r\n")
                    await writer.drain()
                    if token:
                        self.done[token] = time.monotonic()
                    continue
                elif word == b"QUIT":
                    writer.write(b"221 bye\r\n")
                    await writer.drain()
                    break
                else:
                    writer.write(b"250 ok\r\n")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            pass
        writer.close()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.gate = asyncio.Event()
        self.gate.set()
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._session, self.host, self.port, reuse_address=True, backlog=1024, limit=1 << 20))
        self.ready.set()
        self.loop.run_forever()

    def start(self):
        self.thread.start()
        self.ready.wait(10)
        return self

    def hold(self):
        self.loop.call_soon_threadsafe(self.gate.clear)

    def release(self):
        self.loop.call_soon_threadsafe(self.gate.set)

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def message(token):
    return ("From: <sender@example.test>\r\nTo: <r@bench.test>\r\nSubject: bench\r\nX-Bench: %s\r\n"
            "Message-ID: <%s@example.test>\r\n\r\n" % (token, token)).encode() + b"x" * 70 + b"\r\n" * 40


def latency(sink, port, login, count, label):
    samples = []
    with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
        if login:
            s.login(*login)
        for n in range(count):
            token = "%s-lat-%d" % (label, n)
            s.sendmail("sender@example.test", ["r%d@bench.test" % n], message(token))
            t0 = time.monotonic()
            deadline = t0 + 60
            while token not in sink.done and time.monotonic() < deadline:
                time.sleep(0.0005)
            if token not in sink.done:
                sys.exit("%s: message %d never reached the sink" % (label, n))
            samples.append(sink.done[token] - t0)
            time.sleep(0.05)
    samples.sort()
    return statistics.median(samples), samples[int(len(samples) * 0.9) - 1]


def drain(sink, port, login, count, label, clients=8):
    sink.hold()
    tokens = ["%s-drain-%d" % (label, n) for n in range(count)]

    def submit(part):
        with smtplib.SMTP("127.0.0.1", port, timeout=120) as s:
            if login:
                s.login(*login)
            for token in part:
                s.sendmail("sender@example.test", ["%s@bench.test" % token], message(token))
    threads = [threading.Thread(target=submit, args=(tokens[i::clients],)) for i in range(clients)]
    t_sub = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    submitted = time.monotonic() - t_sub
    time.sleep(1.0)
    t0 = time.monotonic()
    sink.release()
    deadline = t0 + 600
    while time.monotonic() < deadline and sum(1 for t in tokens if t in sink.done) < count:
        time.sleep(0.005)
    got = sum(1 for t in tokens if t in sink.done)
    last = max(sink.done[t] for t in tokens if t in sink.done)
    return got, last - t0, submitted


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="build directory holding QorMailServer and qor_test_account")
    ap.add_argument("--latency", type=int, default=100)
    ap.add_argument("--drain", type=int, default=2000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ["QOR_BINARY"] = os.path.join(build, "QorMailServer")
    os.environ.setdefault("QOR_TOOL_qor_test_account", os.path.join(build, "tests", "qor_test_account"))
    import qor_e2e
    from qor_dns import DnsResponder
    from qor_smtp_sink import PORT25
    import peers

    results = {}
    with PORT25:
        sink = TimingSink("127.0.0.2", 25).start()
        dns = DnsResponder({"bench.test": [("MX", 10, "mx.bench.test")], "mx.bench.test": [("A", "127.0.0.2")]})
        dns.start()
        svc = qor_e2e.ServiceFixture({"SMTP_PRIMARY_DOMAIN": "example.test", "DEBUG_LEVEL": "0",
                                      "LDAP_INTEGRATION_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO",
                                      "SPAMHAUS_ZEN_ENABLED": "NO"},
                                     start=False, dns_servers=dns.server_spec)
        try:
            svc.add_account("sender", "sender-pw", domain="example.test", DOMAIN="example.test")
            if not svc.ready():
                sys.exit("the service did not start:\n" + svc.stderr())
            login = ("sender@example.test", "sender-pw")
            results["qor latency"] = latency(sink, svc.ports["SMTP"], login, args.latency, "qor")
            results["qor drain"] = drain(sink, svc.ports["SMTP"], login, args.drain, "qor")
        finally:
            svc.stop()
            svc.close()
            dns.stop()

        pf = peers.Postfix(qor_e2e.free_ports(1)[0], relay="[127.0.0.2]:25")
        try:
            pf.start()
            results["postfix latency"] = latency(sink, pf.port, None, args.latency, "pf")
            results["postfix drain"] = drain(sink, pf.port, None, args.drain, "pf")
        except peers.PeerUnavailable as e:
            print("Postfix skipped: %s" % e)
        finally:
            pf.stop()
        sink.stop()

    for who in ("qor", "postfix"):
        if who + " latency" in results:
            med, p90 = results[who + " latency"]
            got, took, sub = results[who + " drain"]
            print("%-8s latency 250 -> peer 250: median %.1f ms, p90 %.1f ms; drain: %d/%d in %.2f s "
                  "(%.0f msg/s; queued in %.1f s)" % (who, med * 1000, p90 * 1000, got, args.drain, took,
                                                      got / took, sub))
    if "postfix latency" in results:
        print("ratio qor/postfix: latency median %.2f, drain time %.2f"
              % (results["qor latency"][0] / results["postfix latency"][0],
                 results["qor drain"][1] / results["postfix drain"][1]))


if __name__ == "__main__":
    main()
