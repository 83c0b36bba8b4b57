"""Debian's Postfix as a remote SMTP peer for end-to-end tests, configured in
a temporary folder and listening on port 25 of loopback addresses (take the
port-25 lock first). Every recipient of the listed domains is stored in one
Maildir; the access map answers the recipients given in `refuse` with their
reply (edit it with set_refusals, which reloads Postfix). Each listener is
(address, options): options are Postfix -o settings, e.g.
{"smtpd_tls_security_level": "may"}; every listener has its own
myhostname, so the Received line says which host took a message.

Postfix's master must run as root with its "postfix" user and "postdrop"
group; where something is missing, start() raises PeerUnavailable and the
test is skipped with the reason. stop() ends every process it started."""
import glob
import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time

# The service table Debian installs; an unconfigured install keeps only its template.
MASTER_CF = next((p for p in ("/etc/postfix/master.cf", "/usr/share/postfix/master.cf.dist") if os.path.exists(p)),
                 "/etc/postfix/master.cf")


class PeerUnavailable(Exception):
    pass


def end_leftover_peers(addresses):
    """Ends a peer a killed test run left listening on port 25 of one of
    `addresses`. The caller holds the port-25 lock, so no running test owns
    such a peer; left alone, it would share the addresses (Postfix listens
    with SO_REUSEPORT) and take part of the connections meant for the new
    one. Only a Postfix master working in one of these peers' temporary
    folders is ended."""
    out = subprocess.run(["ss", "-ltnpH", "sport = :25"], capture_output=True, text=True, timeout=30).stdout
    prefix = os.path.join(tempfile.gettempdir(), "qor-postfix-")
    pids = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 6 or fields[3].rsplit(":", 1)[0] not in addresses:
            continue
        for pid in re.findall(r'"master",pid=(\d+)', fields[5]):
            try:
                if os.readlink("/proc/%s/cwd" % pid).startswith(prefix):
                    pids.add(int(pid))
            except OSError:
                pass
    for pid in pids:
        print("qor_postfix: ending a peer left by an earlier run (pid %d)" % pid, flush=True)
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            continue
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.1)
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, signal.SIGKILL)


class PostfixPeer:
    def __init__(self, listeners, domains, cert=None, key=None):
        self.listeners = listeners
        self.domains = domains
        self.cert, self.key = cert, key
        self.base = tempfile.mkdtemp(prefix="qor-postfix-")
        self.conf = os.path.join(self.base, "conf")
        self.maildir = os.path.join(self.base, "vmail", "all")
        self.access = os.path.join(self.base, "access")
        self.master_pid = None

    def _postfix(self, *args):
        return subprocess.run(["postfix", "-c", self.conf] + list(args), capture_output=True, text=True,
                              timeout=60)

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
        end_leftover_peers({address for address, _ in self.listeners})
        for d in ("conf", "spool", "data", "vmail"):
            os.makedirs(os.path.join(self.base, d))
        for d in ("data", "vmail"):
            os.chown(os.path.join(self.base, d), pw.pw_uid, pw.pw_gid)
        os.chmod(self.base, 0o755)
        self.set_refusals({}, reload=False)
        tls = ""
        if self.cert:
            tls = "smtpd_tls_cert_file = %s\nsmtpd_tls_key_file = %s\n" % (self.cert, self.key)
        main = """compatibility_level = 3.6
queue_directory = {b}/spool
data_directory = {b}/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = all
inet_protocols = ipv4
myhostname = peer.test
mydestination =
mynetworks = 127.0.0.0/8
alias_maps =
alias_database =
local_recipient_maps =
virtual_mailbox_domains = {domains}
virtual_mailbox_base = {b}/vmail
virtual_mailbox_maps = static:all/
virtual_uid_maps = static:{uid}
virtual_gid_maps = static:{gid}
virtual_minimum_uid = 1
smtpd_tls_security_level = none
smtpd_recipient_restrictions = check_recipient_access texthash:{b}/access, permit_mynetworks, reject
smtpd_client_restrictions =
smtpd_helo_restrictions =
smtpd_sender_restrictions =
smtpd_relay_restrictions = permit_mynetworks, reject
maillog_file_prefixes = {b}
maillog_file = {b}/maillog
{tls}""".format(b=self.base, uid=pw.pw_uid, gid=pw.pw_gid, tls=tls,
                domains=", ".join(self.domains))
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(main)
        lines = []
        with open(MASTER_CF) as f:
            for line in f:
                fields = line.split()
                if line.startswith("smtp ") and len(fields) > 1 and fields[1] == "inet":
                    for address, options in self.listeners:
                        opts = dict({"myhostname": "mx-%s.peer.test" % address.replace(".", "-")}, **options)
                        lines.append("%s:25 inet n - n - - smtpd %s\n" % (
                            address, " ".join("-o %s=%s" % kv for kv in opts.items())))
                    continue
                if fields and not line[0].isspace() and not line.startswith("#") and len(fields) >= 8:
                    fields[4] = "n"  # no chroot in a temporary folder
                    line = " ".join(fields) + "\n"
                lines.append(line)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.writelines(lines)
        self._postfix("check")  # makes the queue folders
        r = self._postfix("start")
        if r.returncode != 0:
            self.stop()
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
            self.stop()
            raise PeerUnavailable("postfix master did not start")
        return self

    def set_refusals(self, refusals, reload=True):
        """Recipient -> reply ("451 4.7.1 later") of the access map."""
        with open(self.access + ".tmp", "w") as f:
            for rcpt, reply in refusals.items():
                f.write("%s %s\n" % (rcpt, reply))
        os.rename(self.access + ".tmp", self.access)
        if reload:
            self._postfix("reload")

    def messages(self):
        """The stored messages (bytes), oldest first."""
        out = []
        for path in sorted(glob.glob(os.path.join(self.maildir, "new", "*"))):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def find(self, marker):
        return [m for m in self.messages() if marker in m]

    def log(self):
        try:
            with open(os.path.join(self.base, "maillog"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def sessions(self):
        """The command summaries of ended sessions ("ehlo=2 starttls=1 ...")."""
        return [line.split(" disconnect from ", 1)[1] for line in self.log().splitlines()
                if " disconnect from " in line]

    def stop(self):
        if self.master_pid:
            self._postfix("stop")
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and os.path.exists("/proc/%d" % self.master_pid):
                time.sleep(0.1)
            if os.path.exists("/proc/%d" % self.master_pid):
                os.kill(self.master_pid, signal.SIGKILL)
            self.master_pid = None
        shutil.rmtree(self.base, ignore_errors=True)
