"""A small authoritative DNS responder on a loopback port, for tests.

The zone is a dict from owner name to a list of records, answered in the
order given (wire order matters to the server). Record forms:

    ("A", "192.0.2.1")
    ("MX", 10, "mx.example.test")
    ("TXT", "v=spf1 a ", "-all")        # each string its own character-string
    ("CNAME", "target.example.test")
    ("PTR", "host.example.test")
    ("SRV", priority, weight, port, "target.example.test")

A name that is in the zone but has no record of the asked type gets an
empty NOERROR answer; a name that is not in the zone gets NXDOMAIN. A name
holding a CNAME answers the CNAME first, followed by the target's records
of the asked type when the zone has them. `ptr_name("192.0.2.1")` gives the
reverse name to use as a key. With `silent = True` every question goes
unanswered (for time-outs); names in `silent_names` go unanswered and names
in `refused_names` are answered REFUSED. Questions asked are kept in
`queries` as (name, type) pairs.

    with DnsResponder({"example.test": [("MX", 10, "mx.example.test")]}) as dns:
        env["QOR_DNS_SERVERS"] = dns.server_spec
"""
import socket
import struct
import threading

from dnslib import CNAME, MX, PTR, QTYPE, RCODE, RR, SRV, TXT, A, DNSRecord

from qor_e2e import free_ports


def ptr_name(address):
    """The in-addr.arpa name of an IPv4 address."""
    return ".".join(reversed(address.split("."))) + ".in-addr.arpa"


def _key(name):
    return str(name).rstrip(".").lower()


def _rdata(record):
    kind = record[0].upper()
    if kind == "A":
        return QTYPE.A, A(record[1])
    if kind == "MX":
        return QTYPE.MX, MX(record[2], record[1])
    if kind == "TXT":
        return QTYPE.TXT, TXT([s.encode() if isinstance(s, str) else s for s in record[1:]])
    if kind == "CNAME":
        return QTYPE.CNAME, CNAME(record[1])
    if kind == "PTR":
        return QTYPE.PTR, PTR(record[1])
    if kind == "SRV":
        return QTYPE.SRV, SRV(record[1], record[2], record[3], record[4])
    raise ValueError("unknown record kind %r" % (kind,))


class DnsResponder:
    def __init__(self, zone=None, host="127.0.0.1"):
        self.zone = {}
        self._lock = threading.Lock()
        for name, records in (zone or {}).items():
            self.set(name, records)
        self.host = host
        self.silent = False
        self.silent_names = set()
        self.refused_names = set()
        self.queries = []
        self.port = None
        self._udp = None
        self._tcp = None
        self._threads = []
        self._stop = threading.Event()

    # -- zone -------------------------------------------------------------
    def set(self, name, records):
        """Replaces the records of `name` (a list; [] makes an empty NOERROR name)."""
        with self._lock:
            self.zone[_key(name)] = list(records)

    def remove(self, name):
        """Makes `name` answer NXDOMAIN."""
        with self._lock:
            self.zone.pop(_key(name), None)

    @property
    def server_spec(self):
        """The value for QOR_DNS_SERVERS."""
        return "%s:%d" % (self.host, self.port)

    # -- answers ----------------------------------------------------------
    def answer(self, data):
        """The reply bytes for a query, or None to stay silent."""
        try:
            request = DNSRecord.parse(data)
        except Exception:
            return None
        qname = _key(request.q.qname)
        qtype = request.q.qtype
        with self._lock:
            self.queries.append((qname, QTYPE.get(qtype)))
            if self.silent or qname in self.silent_names:
                return None
            reply = request.reply()
            if qname in self.refused_names:
                reply.header.rcode = RCODE.REFUSED
                return reply.pack()
            reply.header.aa = 1
            if qname not in self.zone:
                reply.header.rcode = RCODE.NXDOMAIN
                return reply.pack()
            name, seen = qname, set()
            while name in self.zone and name not in seen:
                seen.add(name)
                records = self.zone[name]
                cname = [r for r in records if r[0].upper() == "CNAME"]
                if cname and qtype != QTYPE.CNAME:
                    rtype, rdata = _rdata(cname[0])
                    reply.add_answer(RR(name, rtype, rdata=rdata, ttl=60))
                    name = _key(cname[0][1])
                    continue
                for record in records:
                    rtype, rdata = _rdata(record)
                    if rtype == qtype:
                        reply.add_answer(RR(name, rtype, rdata=rdata, ttl=60))
                break
            return reply.pack()

    # -- sockets ----------------------------------------------------------
    def start(self):
        for _ in range(50):
            port = free_ports(1)[0]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                udp.bind((self.host, port))
                tcp.bind((self.host, port))
            except OSError:
                udp.close()
                tcp.close()
                continue
            tcp.listen(16)
            udp.settimeout(0.2)
            tcp.settimeout(0.2)
            self._udp, self._tcp, self.port = udp, tcp, port
            break
        else:
            raise RuntimeError("no free port for the DNS responder")
        for target in (self._serve_udp, self._serve_tcp):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        self._threads = []
        for s in (self._udp, self._tcp):
            if s is not None:
                s.close()
        self._udp = self._tcp = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _serve_udp(self):
        while not self._stop.is_set():
            try:
                data, peer = self._udp.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = self.answer(data)
            if reply is None:
                continue
            if len(reply) > 512:  # too long for UDP: truncated, the client asks again over TCP
                request = DNSRecord.parse(data)
                short = request.reply()
                short.header.tc = 1
                reply = short.pack()
            try:
                self._udp.sendto(reply, peer)
            except OSError:
                pass

    def _serve_tcp(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn.settimeout(2)
            try:
                head = conn.recv(2)
                if len(head) < 2:
                    continue
                length = struct.unpack("!H", head)[0]
                data = b""
                while len(data) < length:
                    chunk = conn.recv(length - len(data))
                    if not chunk:
                        break
                    data += chunk
                reply = self.answer(data)
                if reply is not None:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)
            except OSError:
                pass
            finally:
                conn.close()
