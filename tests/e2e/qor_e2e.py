"""Helpers shared by the end-to-end tests: lock probes, forgiving file reads,
bounded waits, loopback clients and a service on a temporary data root.
Imported by the test_*.py scripts beside it."""
import fcntl
import glob
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BINARY = os.environ.get("QOR_BINARY", "")
START_TIMEOUT = 120.0
STOP_TIMEOUT = 30.0
KINDS = ["SMTP", "SMTP_SSL", "IMAP", "IMAP_SSL", "POP3", "POP3_SSL"]
STATUS_SOCKET = "QOR-Mail-Server.sock"


def lock_held(path):
    """True while a live process holds the flock on `path`."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def read_text(path):
    """The file's text, or "" when it does not exist (yet)."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def smtp_reply(c):
    """One whole SMTP reply (all its lines) read from a Client, as bytes."""
    out = b""
    while True:
        line = c.line()
        out += line
        if not line or line[:3].isdigit() and line[3:4] in (b" ", b"\r"):
            return out


def smtp_command(c, line):
    """Sends one command line and returns the whole reply."""
    c.send(line + "\r\n")
    return smtp_reply(c)


def without_return_path(data):
    """A mailbox copy without the Return-Path line it begins with (when it has one)."""
    if data.startswith(b"Return-Path: <"):
        return data.split(b"\r\n", 1)[1]
    return data


def without_received(data):
    """A stored message without its first line, which must be our Received line
    (after the Return-Path line that mailbox copies begin with)."""
    first, rest = without_return_path(data).split(b"\r\n", 1)
    assert first.startswith(b"Received: from 127.0.0.1 by "), first
    return rest


def wait_for(predicate, seconds=60.0):
    """Polls `predicate` until it holds or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def end_process(proc, how=signal.SIGTERM):
    """Sends `how` to a started process and waits for it (killing it after
    STOP_TIMEOUT); its exit code, or None when it had to be killed."""
    if proc.poll() is None:
        proc.send_signal(how)
    try:
        return proc.wait(timeout=STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
        return None


class FixedPortLock:
    """Serialises the tests (of every checkout on this machine) that need one
    fixed port, such as 465: an flock on /tmp/qor-e2e-port-<port>.lock, held
    from acquire() until release()."""

    def __init__(self, port):
        self.path = "/tmp/qor-e2e-port-%d.lock" % port
        self.fd = None

    def acquire(self, seconds=240.0):
        """True once the lock is held; False when it could not be had in time."""
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o666)

        def take():
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
        if wait_for(take, seconds):
            self.fd = fd
            return True
        os.close(fd)
        return False

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _ephemeral_low():
    """The lowest port the kernel hands out to outgoing connections."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports this test process has taken: each is marked by an flock on a file in
# PORT_LOCKS, held until the process ends, so that test processes running side
# by side (several suites on one machine) never pick the same port between
# choosing it and their service binding it.
PORT_LOCKS = os.path.join(tempfile.gettempdir(), "qor-e2e-ports")
_port_locks = {}


def _reserve_port(port):
    """True when this process now holds the port's mark (or already did)."""
    if port in _port_locks:
        return False
    os.makedirs(PORT_LOCKS, exist_ok=True)
    fd = os.open(os.path.join(PORT_LOCKS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _port_locks[port] = fd
    return True


def free_ports(n):
    """n distinct free loopback ports (bound once, then released).

    They are taken below the kernel's range for outgoing connections, so that
    no client connection of a test running alongside can take one as its own
    source port between here and the service binding it; and each is marked
    for this process (see PORT_LOCKS), so no other test process picks it."""
    high = _ephemeral_low()
    low = max(1024, min(20000, high - 4096))
    rng = random.SystemRandom()
    socks, ports = [], []
    for _ in range(200 * n):
        if len(ports) == n:
            break
        port = rng.randrange(low, high)
        if port in ports:
            continue
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            s.close()
            continue
        if not _reserve_port(port):
            s.close()
            continue
        socks.append(s)
        ports.append(port)
    while len(ports) < n:  # a crowded range: let the kernel choose
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def server_socket_inode(server_port, client_port):
    """The inode of the server's end of a loopback TCP connection ("" when gone)."""
    want_local, want_remote = ":%04X" % server_port, ":%04X" % client_port
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[1].endswith(want_local) and fields[2].endswith(want_remote) and fields[9] != "0":
                return fields[9]
    return ""


def holds_socket(pid, inode):
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (pid, fd)) == "socket:[%s]" % inode
                   for fd in os.listdir("/proc/%d/fd" % pid))
    except OSError:  # a descriptor closed while looking
        return holds_socket(pid, inode)


class Client:
    """A line-oriented loopback client with bounded reads."""

    def __init__(self, port, timeout=60.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def line(self):
        """The next CR LF line (with its CR LF); b"" at end of stream."""
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line + b"\r\n"

    def closed_within(self, seconds):
        """True when the server ends the connection within `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                continue
            except ConnectionResetError:
                return True
            if not chunk:
                return True
            self.buf += chunk
        return False

    def silent_for(self, seconds):
        """True when nothing arrives (and the connection stays) for `seconds`."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
            return False  # data, or the end of the stream
        except socket.timeout:
            return True

    def close(self):
        self.sock.close()


class StatusSocket:
    """The console's end of the status channel: a datagram socket bound at
    <common>/QorMailServer/QOR-Mail-Server.sock."""

    def __init__(self, program_dir):
        self.path = os.path.join(program_dir, STATUS_SOCKET)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.records = []

    def wait_for_record(self, pattern, seconds=30.0):
        """Reads records until one matches the regular expression; the
        matching record, or None at the deadline."""
        rx = re.compile(pattern)
        for r in self.records:
            if rx.search(r):
                return r

        def read_one():
            self.sock.settimeout(0.2)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return False
            self.records.append(data.decode("utf-8", "replace"))
            return bool(rx.search(self.records[-1]))

        return self.records[-1] if wait_for(read_one, seconds) else None

    def latest_values(self, elements):
        """Reads the records waiting now and returns the latest value of each
        counter element (e.g. IDH_R_APP_CMD_POP3) seen so far."""
        self.sock.settimeout(0)
        while True:
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, socket.timeout):
                break
            self.records.append(data.decode("utf-8", "replace"))
        values = {}
        for r in self.records:
            parts = r.split(" ", 4)
            if len(parts) >= 5 and parts[0] == "3.1.8" and parts[3] in elements:
                values[parts[3]] = parts[4].strip()
        return values

    def close(self):
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class ServiceFixture:
    """A service process on a temporary data root."""

    def __init__(self, extra_config=None, ipaccess=None, start=True, dns_servers=None):
        """Prepares the data root and config.ini; with start=False the
        caller adds accounts (add_account) or files first and then calls
        start(). `dns_servers` is the service's QOR_DNS_SERVERS (a
        qor_dns.DnsResponder's server_spec); without it the fixture runs a
        responder of its own with an empty zone, so no look-up leaves the
        machine and every name outside /etc/hosts is unknown at once."""
        self.own_dns = None
        if not dns_servers:
            from qor_dns import DnsResponder
            self.own_dns = DnsResponder({}).start()
            dns_servers = self.own_dns.server_spec
        self.base = tempfile.mkdtemp(prefix="qor-session-")
        self.common = os.path.join(self.base, "common")
        self.program_dir = os.path.join(self.common, "QorMailServer")
        os.makedirs(self.program_dir)
        self.root = os.path.join(self.base, "data")
        os.makedirs(os.path.join(self.root, "CONFIGS"))
        self.ports = dict(zip(KINDS, free_ports(len(KINDS))))
        # Each key once, as the console writes the file: a value given in
        # extra_config replaces the fixture's own (a key written twice would
        # run its change action twice at every reload).
        values = {"DEBUG_LEVEL": "0"}
        for kind in KINDS:
            values["%s_ENABLED" % kind] = "YES"
            port_key = kind.replace("_SSL", "_SSLPORT") if "_SSL" in kind else kind + "_PORT"
            values[port_key] = str(self.ports[kind])
        for key, value in (extra_config or {}).items():
            values[key] = value
        for kind in KINDS:
            port_key = kind.replace("_SSL", "_SSLPORT") if "_SSL" in kind else kind + "_PORT"
            if str(values[port_key]).isdigit():
                self.ports[kind] = int(values[port_key])
        lines = ["# THIS FILE IS STORED IN UTF8 NO BOM"] + ["%s=%s" % kv for kv in values.items()]
        self.config_text = "\r\n".join(lines) + "\r\n"
        with open(os.path.join(self.root, "CONFIGS", "config.ini"), "w", newline="") as f:
            f.write(self.config_text)
        if ipaccess is not None:
            with open(os.path.join(self.root, "CONFIGS", "ipaccess.ini"), "w", newline="") as f:
                f.write(ipaccess)
        with open(os.path.join(self.program_dir, "datapath.ini"), "w") as f:
            f.write("DATA_PATH=%s\n" % self.root)
        self.env = dict(os.environ, QOR_COMMON_APPDATA=self.common, QOR_SERVICE_BACKEND="supervisor",
                        QOR_DNS_SERVERS=dns_servers)
        self.err = open(os.path.join(self.base, "stderr.txt"), "w+")
        self.out = open(os.path.join(self.base, "stdout.txt"), "w+")
        self.proc = None
        self.clients = []
        if start:
            self.start()

    def start(self):
        """Starts the service (once)."""
        assert self.proc is None, "already started"
        self.proc = subprocess.Popen([BINARY, "--svc"], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)

    def host_folder(self, domain=None):
        """The host folder of a domain: HOSTS/DEFAULT for the default
        domain (None), else HOSTS/<lower-case domain>."""
        return os.path.join(self.root, "HOSTS", "DEFAULT" if not domain else domain.lower())

    def account_folder(self, user, domain=None):
        return os.path.join(self.host_folder(domain), "USERS", user.lower())

    def add_account(self, user, password, domain=None, **info):
        """Makes an account with its mail folders and an info.ini holding the
        enciphered password and the given keys (KEY="value"), the way the
        console does. Call before start(), or let the account watcher pick it
        up. Returns the account folder."""
        tool = os.environ.get("QOR_TOOL_qor_test_account", "")
        if not tool:
            raise RuntimeError("QOR_TOOL_qor_test_account is not set (run the tests through ctest)")
        if domain and "DOMAIN" not in info:
            info["DOMAIN"] = domain.lower()  # an account without it belongs to the default domain
        args = [tool, self.root, "DEFAULT" if not domain else domain.lower(), user.lower(), password]
        args += ["%s=%s" % (k, v) for k, v in info.items()]
        subprocess.run(args, check=True, timeout=30, stdin=subprocess.DEVNULL)
        return self.account_folder(user, domain)

    GREETINGS = {"SMTP": b"220 ", "POP3": b"+OK", "IMAP": b"* OK"}

    def greets(self, kind="SMTP"):
        """True when the listener of a kind answers a new connection with its greeting."""
        try:
            c = Client(self.ports[kind], timeout=20)
        except OSError:
            return False
        try:
            return c.line().startswith(self.GREETINGS[kind])
        except OSError:
            return False
        finally:
            c.close()

    def ready(self, kinds=("SMTP",)):
        """Waits until the listeners of the given kinds greet; True when they did."""
        if self.proc is None:
            self.start()
        return all(wait_for(lambda: self.proc.poll() is None and self.greets(kind), START_TIMEOUT) for kind in kinds)

    def ready_or_fail(self, kinds=("SMTP",)):
        """Waits as ready(); when a listener never greets, the fixture is
        closed and the service's error output raised."""
        if not self.ready(kinds):
            err = self.stderr()
            self.close()
            raise AssertionError("service did not start: " + err)

    def client(self, kind):
        c = Client(self.ports[kind])
        self.clients.append(c)
        return c

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def journal(self, kind="*"):
        """The text of the journals of a kind ("SMTP", "POP3", ...), all days."""
        return "".join(read_text(f) for f in sorted(glob.glob(os.path.join(self.root, "LOGS", "%s_*.log" % kind))))

    def journal_line(self, pattern, kind="SMTP", seconds=60.0):
        """The last line of a kind's journal that matches `pattern` (a regular
        expression), waiting for one up to `seconds`; None when none came."""
        found = []

        def seen():
            found[:] = [line for line in self.journal(kind).splitlines() if re.search(pattern, line)]
            return bool(found)
        return found[-1] if wait_for(seen, seconds) else None

    def audit(self):
        return "".join(read_text(f) for f in sorted(glob.glob(os.path.join(self.root, "LOGS", "AUDIT_*.log"))))

    def write_config(self, extra):
        """Replaces config.ini the way the console saves it: the lines of
        `extra` ("KEY=value" each) replace the fixture's lines of those keys
        or are added."""
        path = os.path.join(self.root, "CONFIGS", "config.ini")
        tmp = path + ".tmp"
        given = {}
        for line in extra.splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                given[key.strip()] = value
        lines = []
        for line in self.config_text.splitlines():
            key = line.split("=", 1)[0].strip() if "=" in line else None
            if key in given:
                line = "%s=%s" % (key, given.pop(key))
            lines.append(line)
        lines += ["%s=%s" % kv for kv in given.items()]
        with open(tmp, "w", newline="") as f:
            f.write("\r\n".join(lines) + "\r\n")
        os.rename(tmp, path)

    def stop(self, how=signal.SIGTERM):
        for c in self.clients:
            c.close()
        self.clients = []
        if self.proc is None:
            return None
        return end_process(self.proc, how)

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        for c in self.clients:
            c.close()
        self.err.close()
        self.out.close()
        if self.own_dns is not None:
            self.own_dns.stop()
            self.own_dns = None
        shutil.rmtree(self.base, ignore_errors=True)


class ConsoleProcess:
    """The console (the executable started without a switch, or another
    program that runs it) in the environment `env`. Its standard output is
    read line by line on a thread; `printed` is the address it printed (no
    token), `url` the one-time address of its address file (mode 0600) and
    `launcher` the launcher file it printed."""

    def __init__(self, env, args=(), program=None):
        import queue
        import threading
        common = env.get("QOR_COMMON_APPDATA") or "/var/lib"
        self.url_file = os.path.join(common, "QorMailServer", "QOR-Mail-Server-console.url")
        self.lines = queue.Queue()
        self.seen = []
        self.err = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([program or BINARY, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)

        def pump():
            for line in self.proc.stdout:
                self.lines.put(line.rstrip("\n"))
        threading.Thread(target=pump, daemon=True).start()
        self.url = None

    def wait_line(self, prefix, seconds=START_TIMEOUT):
        """The next output line starting with `prefix` (earlier ones are kept
        in `seen`); None when none came in time or the console ended."""
        import queue
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                if self.proc.poll() is not None and self.lines.empty():
                    return None
                continue
            self.seen.append(line)
            if line.startswith(prefix):
                return line
        return None

    def wait_ready(self):
        """Waits for the printed address and launcher; the one-time address
        of the address file, which the console wrote before it printed."""
        line = self.wait_line("QOR Mail Server console: ")
        if line is None:
            raise AssertionError("the console printed no address; stderr: " + self.stderr())
        self.printed = line.split(": ", 1)[1]
        line = self.wait_line("QOR Mail Server console launcher: ", 10)
        if line is None:
            raise AssertionError("the console printed no launcher file; stderr: " + self.stderr())
        self.launcher = line.split(": ", 1)[1]
        self.url = self.address_file()
        self.handed_out = {self.url}
        return self.url

    def address_file(self):
        """The one-time address the address file holds."""
        with open(self.url_file, encoding="utf-8") as f:
            return f.read().strip()

    def launcher_address(self, seconds=30):
        """The one-time address the launcher file holds now: each is handed
        out once (a page that used one makes the console write the next)."""
        import re
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(self.launcher, encoding="utf-8") as f:
                    m = re.search(r'content="0;url=(http://[^"]+)"', f.read())
            except OSError:
                m = None
            if m and m.group(1) not in self.handed_out:
                self.handed_out.add(m.group(1))
                return m.group(1)
            time.sleep(0.1)
        raise AssertionError("the launcher file %s holds no fresh address" % self.launcher)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stop(self, how=signal.SIGTERM):
        """Ends the console with `how`; its exit code (None when it had to be killed)."""
        return end_process(self.proc, how)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.err.close()
