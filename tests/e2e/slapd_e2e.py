"""A real OpenLDAP directory for the end-to-end tests: slapd started on a free
loopback port with a temporary slapd.conf and database folder, seeded and
changed with ldap-utils, and stopped again. Also a listener on the console's
status socket, to read the notices the service sends.

The directory: suffix dc=example,dc=org, root DN cn=admin,dc=example,dc=org
(test only), the core, cosine, inetorgperson and nis schemas, back_mdb, the
memberof overlay (groups are groupOfNames), and "allow bind_anon_dn
bind_anon_cred", so an empty-password bind would succeed if a client let one
through. A tiny schema under a private test OID arc adds what an
Active-Directory-style directory has: the auxiliary class "user" with
objectCategory (a plain string here), sAMAccountName, userAccountControl,
department and company.

The system's own slapd (port 389) is never used: LDAPNOINIT=1 keeps the
tools from reading any ldap.conf."""
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from qor_e2e import free_ports, wait_for

SUFFIX = "dc=example,dc=org"
ROOT_DN = "cn=admin,dc=example,dc=org"
ROOT_PW = "test-only-root"
SLAPD = "/usr/sbin/slapd"

TEST_SCHEMA = """\
attributetype ( 1.3.6.1.4.1.55555.7.1.1 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.7.1.2 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.7.1.3 NAME 'userAccountControl'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.7.1.4 NAME 'department'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.55555.7.1.5 NAME 'company'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.55555.7.2.1 NAME 'user' SUP top AUXILIARY
  MAY ( objectCategory $ sAMAccountName $ userAccountControl $ department $ company ) )
"""

BASE_LDIF = """\
dn: dc=example,dc=org
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,dc=example,dc=org
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=example,dc=org
objectClass: organizationalUnit
ou: groups

dn: cn=mailsync,dc=example,dc=org
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: mailsync
userPassword: sync-secret
"""

SERVICE_DN = "cn=mailsync,dc=example,dc=org"
SERVICE_PW = "sync-secret"


class Slapd:
    """One slapd on a free loopback port; start() / stop() may be repeated
    (the database folder stays)."""

    def __init__(self, extra_conf=""):
        self.base = tempfile.mkdtemp(prefix="qor-slapd-")
        self.db = os.path.join(self.base, "db")
        os.makedirs(self.db)
        self.port = free_ports(1)[0]
        self.url = "ldap://127.0.0.1:%d/" % self.port
        schema = os.path.join(self.base, "test-ad.schema")
        with open(schema, "w") as f:
            f.write(TEST_SCHEMA)
        self.conf = os.path.join(self.base, "slapd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "include /etc/ldap/schema/core.schema",
                "include /etc/ldap/schema/cosine.schema",
                "include /etc/ldap/schema/inetorgperson.schema",
                "include /etc/ldap/schema/nis.schema",
                "include %s" % schema,
                "pidfile %s" % os.path.join(self.base, "slapd.pid"),
                "modulepath /usr/lib/ldap",
                "moduleload back_mdb",
                "moduleload memberof",
                "allow bind_anon_dn bind_anon_cred",
                "database mdb",
                "maxsize 67108864",
                'suffix "%s"' % SUFFIX,
                'rootdn "%s"' % ROOT_DN,
                "rootpw %s" % ROOT_PW,
                "directory %s" % self.db,
                extra_conf,
                "overlay memberof",
                "",
            ]))
        self.env = dict(os.environ, LDAPNOINIT="1")
        self.log = open(os.path.join(self.base, "slapd.log"), "w+")
        self.proc = None

    def start(self):
        assert self.proc is None
        # -d 0: stays in the foreground, so this object owns the process.
        self.proc = subprocess.Popen([SLAPD, "-f", self.conf, "-h", self.url, "-d", "0"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)

        def answers():
            if self.proc.poll() is not None:
                return False
            try:
                r = subprocess.run(["ldapwhoami", "-x", "-H", self.url], env=self.env, capture_output=True,
                                   timeout=30)
            except subprocess.TimeoutExpired:
                return False
            return r.returncode == 0
        if not wait_for(answers, 60):
            self.log.seek(0)
            raise RuntimeError("slapd did not start: " + self.log.read())

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.proc = None

    def close(self):
        self.stop()
        self.log.close()
        shutil.rmtree(self.base, ignore_errors=True)

    def _tool(self, args, ldif=None):
        r = subprocess.run(args + ["-x", "-H", self.url, "-D", ROOT_DN, "-w", ROOT_PW], env=self.env,
                           input=ldif, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError("%s failed: %s %s" % (args[0], r.stdout, r.stderr))
        return r.stdout

    def add(self, ldif):
        self._tool(["ldapadd"], ldif)

    def modify(self, ldif):
        self._tool(["ldapmodify"], ldif)

    def delete(self, dn):
        self._tool(["ldapdelete", dn])

    def set_password(self, dn, password):
        self.modify("dn: %s\nchangetype: modify\nreplace: userPassword\nuserPassword: %s\n" % (dn, password))

    def can_bind(self, dn, password):
        r = subprocess.run(["ldapwhoami", "-x", "-H", self.url, "-D", dn, "-w", password], env=self.env,
                           capture_output=True, timeout=10)
        return r.returncode == 0


def encipher(root, password):
    """The *SHADOW form of `password` for the data root (before it starts)."""
    tool = os.environ.get("QOR_TOOL_qor_test_encipher", "")
    if not tool:
        raise RuntimeError("QOR_TOOL_qor_test_encipher is not set (run the tests through ctest)")
    r = subprocess.run([tool, root, password], check=True, capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


class StatusListener:
    """The console's end of the status channel: a datagram socket bound where
    the service sends its records, read continuously by a thread of its own
    (the kernel queues only a few datagrams; a full queue makes the service
    hold its records back). Bind it before the service starts."""

    def __init__(self, common):
        folder = os.path.join(common, "QorMailServer")
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, "QOR-Mail-Server.sock")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.records = []
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stopping:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.records.append(data.decode("utf-8", "replace"))

    def snapshot(self):
        with self.lock:
            return list(self.records)

    def wait(self, predicate, seconds=30, skip=0):
        """Waits for a record (after the first `skip` records) for which
        `predicate` holds; returns it or None."""
        deadline = time.monotonic() + seconds
        while True:
            for r in self.snapshot()[skip:]:
                if predicate(r):
                    return r
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)

    def count(self, predicate):
        return sum(1 for r in self.snapshot() if predicate(r))

    def close(self):
        self.stopping = True
        self.thread.join(timeout=5)
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
