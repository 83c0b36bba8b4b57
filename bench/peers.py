"""Benchmark peers, run by hand only (never in CI): Debian's Postfix (SMTP
into Maildir through its virtual delivery agent) and Dovecot (POP3 from
Maildir), each configured in a temporary folder and listening on a loopback
port. Install them for benchmarking with
    apt-get install -y postfix dovecot-pop3d
Postfix's master must run as root with its "postfix" user and "postdrop"
group; where something is missing, start() raises PeerUnavailable with the
reason and the bench script skips the peer.

Every process started here is stopped by stop(), by pid."""
import glob
import grp
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The service table Debian installs; an unconfigured install keeps only its template.
MASTER_CF = next((p for p in ("/etc/postfix/master.cf", "/usr/share/postfix/master.cf.dist") if os.path.exists(p)),
                 "/etc/postfix/master.cf")


class PeerUnavailable(Exception):
    pass


def _proc_children(pid):
    out = []
    for d in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(d) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(d.split("/")[2]))
        except (OSError, ValueError, IndexError):
            continue
    return out


def end_process(proc, sig=signal.SIGTERM, seconds=30):
    """Asks a process started by a bench script to end (sig), waits up to
    `seconds`, then kills it. Nothing happens when it has ended already."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)


def process_tree(pid):
    """pid and every descendant of it."""
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(_proc_children(p))
    return seen


def pin_cores(spec):
    """The cores of a --pin argument: N (the first N online cores) or a list
    like "0,1" or "0-3". Returns (server cores, the other cores)."""
    online = sorted(os.sched_getaffinity(0))
    if spec.isdigit():
        servers = set(online[:int(spec)])
    else:
        servers = set()
        for part in spec.split(","):
            lo, _, hi = part.partition("-")
            servers.update(range(int(lo), int(hi or lo) + 1))
    others = set(online) - servers
    if not servers or not others:
        raise SystemExit("--pin %s leaves no cores for the servers or none for the clients" % spec)
    return servers, others


def pin_tree(pid, cores):
    """Binds every thread of pid and of its descendants to `cores` (taskset
    on the whole process tree); threads and processes they start later
    inherit the binding. Returns the number of threads bound."""
    bound = 0
    for p in process_tree(pid):
        try:
            tids = os.listdir("/proc/%d/task" % p)
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(int(tid), cores)
                bound += 1
            except OSError:
                continue  # the thread ended meanwhile
    return bound


def cpu_seconds(pids):
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")
        except (OSError, ValueError, IndexError):
            continue
    return total


def pss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/smaps_rollup" % pid) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total


class CpuLoad:
    """Busy loops beside a run, so figures show how a server keeps its share
    of a loaded machine: `count` processes (default half the online cores),
    each spinning in Python, started on entering the with-block and stopped
    by pid on leaving it."""

    def __init__(self, count=None):
        self.count = (os.cpu_count() or 2) // 2 if count is None else count
        self.procs = []

    def __enter__(self):
        for _ in range(self.count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True:\n    pass\n"],
                                               stdin=subprocess.DEVNULL))
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            end_process(proc, signal.SIGKILL, 10)
        self.procs = []
        return False


class Postfix:
    """Postfix accepting mail for bob@example.test on 127.0.0.1:port and
    delivering it into <base>/vmail/bob/new (Maildir, fsync'd before 250).
    With `relay` ("[address]:port") it delivers nothing itself: every message
    from the loopback network goes on to that host by SMTP (no DNS)."""

    def __init__(self, port, relay=None):
        self.port = port
        self.relay = relay
        self.base = tempfile.mkdtemp(prefix="qor-bench-postfix-")
        self.conf = os.path.join(self.base, "conf")
        self.maildir = os.path.join(self.base, "vmail", "bob")
        self.master_pid = None

    def start(self):
        if os.geteuid() != 0:
            raise PeerUnavailable("Postfix's master needs root")
        if not shutil.which("postfix"):
            raise PeerUnavailable("postfix is not installed (apt-get install -y postfix)")
        try:
            pw = pwd.getpwnam("postfix")
            grp.getgrnam("postdrop")
        except KeyError:
            raise PeerUnavailable("the postfix user or the postdrop group is missing")
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.base, "spool"))
        os.makedirs(os.path.join(self.base, "data"))
        os.chown(os.path.join(self.base, "data"), pw.pw_uid, pw.pw_gid)
        os.makedirs(os.path.join(self.base, "vmail"))
        os.chown(os.path.join(self.base, "vmail"), pw.pw_uid, pw.pw_gid)
        os.chmod(self.base, 0o755)
        main = """compatibility_level = 3.6
queue_directory = {b}/spool
data_directory = {b}/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = peer.example.test
mydestination =
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
virtual_mailbox_domains = example.test
virtual_mailbox_base = {b}/vmail
virtual_mailbox_maps = inline:{{ bob@example.test=bob/ }}
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
default_process_limit = 400
smtpd_recipient_restrictions = permit_mynetworks, reject
message_size_limit = 104857600
virtual_mailbox_limit = 0
maillog_file_prefixes = {b}
maillog_file = {b}/maillog
""".format(b=self.base, uid=pw.pw_uid, gid=pw.pw_gid)
        if self.relay:
            main += ("relayhost = %s\nsmtp_dns_support_level = disabled\nsmtp_tls_security_level = none\n"
                     "virtual_mailbox_domains =\n" % self.relay)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(main)
        lines = []
        with open(MASTER_CF) as f:
            for line in f:
                fields = line.split()
                if line.startswith("smtp ") and len(fields) > 1 and fields[1] == "inet":
                    line = "127.0.0.1:%d inet n - n - - smtpd\n" % self.port
                elif fields and not line[0].isspace() and not line.startswith("#") and len(fields) >= 8:
                    fields[4] = "n"  # no chroot in a temporary folder
                    line = " ".join(fields) + "\n"
                lines.append(line)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.writelines(lines)
        subprocess.run(["postfix", "-c", self.conf, "check"], capture_output=True, timeout=60)  # makes the queue
        r = subprocess.run(["postfix", "-c", self.conf, "start"], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise PeerUnavailable("postfix start failed: " + (r.stderr or r.stdout).strip()[-400:])
        pid_file = os.path.join(self.base, "spool", "pid", "master.pid")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not self.master_pid:
            try:
                with open(pid_file) as f:
                    self.master_pid = int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                time.sleep(0.1)
        if not self.master_pid:
            raise PeerUnavailable("postfix master did not start")

    def stored(self):
        return len(os.listdir(os.path.join(self.maildir, "new"))) if os.path.isdir(os.path.join(self.maildir, "new")) else 0

    def pids(self):
        return process_tree(self.master_pid) if self.master_pid else []

    def stop(self):
        if self.master_pid:
            subprocess.run(["postfix", "-c", self.conf, "stop"], capture_output=True, timeout=60)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.path.exists("/proc/%d" % self.master_pid):
                time.sleep(0.1)
            if os.path.exists("/proc/%d" % self.master_pid):
                os.kill(self.master_pid, signal.SIGKILL)
            self.master_pid = None
        shutil.rmtree(self.base, ignore_errors=True)


class Dovecot:
    """Dovecot serving POP3 on 127.0.0.1:port from <base>/mail/<user>/ (Maildir)."""

    def __init__(self, port):
        self.port = port
        self.base = tempfile.mkdtemp(prefix="qor-bench-dovecot-")
        self.proc = None
        self.users = {}

    def add_user(self, user, password, messages):
        """A Maildir holding the given message bytes (already in cur/, seen)."""
        self.users[user] = password
        cur = os.path.join(self.base, "mail", user, "cur")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.base, "mail", user, sub), exist_ok=True)
        for i, data in enumerate(messages, start=1):
            with open(os.path.join(cur, "%d.M%dP1.bench:2,S" % (1700000000 + i, i)), "wb") as f:
                f.write(data)

    def start(self):
        if not shutil.which("dovecot") or not os.path.exists("/usr/lib/dovecot/pop3"):
            raise PeerUnavailable("dovecot's POP3 server is not installed (apt-get install -y dovecot-pop3d)")
        if os.geteuid() != 0:
            raise PeerUnavailable("dovecot needs root to start its login processes")
        nobody = pwd.getpwnam("nobody")
        for root, dirs, files in os.walk(os.path.join(self.base, "mail")):
            for n in dirs + files:
                os.chown(os.path.join(root, n), nobody.pw_uid, nobody.pw_gid)
        os.chown(os.path.join(self.base, "mail"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.base, 0o755)
        with open(os.path.join(self.base, "passwd"), "w") as f:
            for user, password in self.users.items():
                f.write("%s:{PLAIN}%s\n" % (user, password))
        conf = os.path.join(self.base, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""base_dir = {b}/run
state_dir = {b}/state
log_path = {b}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:{b}/mail/%u
first_valid_uid = 1
last_valid_uid = 0
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = passwd-file
  args = {b}/passwd
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={b}/mail/%u
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener pop3s {{
    port = 0
  }}
  process_min_avail = 4
  service_count = 0
}}
service pop3 {{
  process_limit = 2000
}}
default_process_limit = 2000
default_client_limit = 4000
""".format(b=self.base, port=self.port, uid=nobody.pw_uid, gid=nobody.pw_gid))
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", conf], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        import socket
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise PeerUnavailable("dovecot ended: " + self.log()[-400:])
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    if s.recv(100).startswith(b"+OK"):
                        return
            except OSError:
                time.sleep(0.1)
        raise PeerUnavailable("dovecot did not greet: " + self.log()[-400:])

    def log(self):
        try:
            with open(os.path.join(self.base, "dovecot.log")) as f:
                return f.read()
        except OSError:
            return ""

    def pids(self):
        return process_tree(self.proc.pid) if self.proc else []

    def stop(self):
        end_process(self.proc)
        self.proc = None
        shutil.rmtree(self.base, ignore_errors=True)
