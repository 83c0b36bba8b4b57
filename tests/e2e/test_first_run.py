#!/usr/bin/python3
"""What a newcomer meets on a first run, against the real binary on loopback:
the automatic server certificate accepted by a strict client that ignores the
common name, a port held by another program reported loudly while the other
ports serve, the ready line naming the data root and the listening ports,
a second instance whose ports are all taken exiting with them named, the
status records reaching a datagram socket bound before and
after the service starts, a domain and an account added to config.ini and
the users folder while the service runs, the README's domain edit and
hand-made account pasted into a shell that has only the README's export of
the common folder, a datapath.ini whose DATA_PATH lines are not taken said
at start with the reason, and a hand-made account without UIDVALIDITY
getting stable POP3 identifiers.

The very first start on an empty common folder writes a config.ini that
names every setting with its default, sorted, without a foreign path, and a
postmaster the journal does not complain about. The certificate a client is
told to trust verifies for the primary domain by name, and for no other name.

Every service runs on a temporary data root with free ports (the first start
on its standard ports, inside a network namespace of its own); every process
and socket a test opens, it closes; every wait is bounded.
"""
import glob
import imaplib
import os
import poplib
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import textwrap
import unittest

from qor_dns import DnsResponder
from qor_e2e import BINARY, ServiceFixture, StatusSocket, end_process, free_ports, read_text, wait_for

def strict_context(cafile):
    """What current clients do: verify against the CA, check the host name
    against subjectAltName only, and apply the strict X.509 rules."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.hostname_checks_common_name = False
    ctx.verify_flags |= ssl.VERIFY_X509_STRICT
    return ctx


class Service(unittest.TestCase):
    """A service per test; `svc` is stopped and removed afterwards."""

    def start(self, config=None, before_start=None):
        self.svc = ServiceFixture(config or {}, start=False)
        self.addCleanup(self.svc.close)
        self.addCleanup(self.svc.stop)
        if before_start:
            before_start()
        self.assertTrue(self.svc.ready(), self.svc.stderr())
        return self.svc


class CertificateOnAFreshInstallation(Service):
    def test_strict_clients_accept_the_automatic_certificate_by_name_and_address(self):
        svc = self.start({"SMTP_PRIMARY_DOMAIN": "localhost", "SMTP_TLS_ENABLED": "YES"})
        ca = os.path.join(svc.root, "CONFIGS", "MASTER-CA.cer")
        crt = os.path.join(svc.root, "CONFIGS", "CERTSTORE", "localhost.crt")
        self.assertTrue(wait_for(lambda: os.path.exists(crt), 60))
        ctx = strict_context(ca)
        for name in ("localhost", "127.0.0.1"):
            for kind in ("IMAP_SSL", "POP3_SSL"):
                with self.subTest(name=name, kind=kind):
                    raw = socket.create_connection(("127.0.0.1", svc.ports[kind]), timeout=60)
                    with ctx.wrap_socket(raw, server_hostname=name) as tls:
                        cert = tls.getpeercert()
                        self.assertIn(("DNS", "localhost"), cert["subjectAltName"])
                        self.assertIn(("IP Address", "127.0.0.1"), cert["subjectAltName"])
                        self.assertTrue(tls.recv(4096))  # the greeting, over TLS
        # STARTTLS on the SMTP port, as a mail client would do it.
        with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60) as smtp:
            smtp.ehlo("client.example")
            code, _ = smtp.starttls(context=ctx)
            self.assertEqual(code, 220)
            smtp.ehlo("client.example")
            self.assertEqual(smtp.noop()[0], 250)


def openssl_verify(port, name, cafile):
    """openssl s_client as the README shows it: the chain checked against
    MASTER-CA.cer and the server's name checked against `name` (sent as SNI
    too); (verified, output)."""
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", name,
                        "-verify_hostname", name, "-CAfile", cafile, "-verify_return_error", "-brief"],
                       input=b"", capture_output=True, timeout=60)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    return r.returncode == 0 and "Verification: OK" in out, out


class CertificateOfTheHostName(Service):
    def test_openssl_verifies_the_primary_domain_by_name_and_refuses_another_name(self):
        svc = self.start({"SMTP_PRIMARY_DOMAIN": "mail.example.test"})
        ca = os.path.join(svc.root, "CONFIGS", "MASTER-CA.cer")
        crt = os.path.join(svc.root, "CONFIGS", "CERTSTORE", "mail.example.test.crt")
        self.assertTrue(wait_for(lambda: os.path.exists(crt), 60))
        for kind in ("POP3_SSL", "IMAP_SSL"):
            with self.subTest(kind=kind):
                ok, out = openssl_verify(svc.ports[kind], "mail.example.test", ca)
                self.assertTrue(ok, out)
                ok, out = openssl_verify(svc.ports[kind], "other.example.test", ca)
                self.assertFalse(ok, out)
                self.assertIn("hostname mismatch", out)


def isolated_network_prefix():
    """A command prefix that runs a program in a network namespace of its own
    (only an unconfigured loopback in it), so a service on the standard ports
    reaches nobody; None when this machine does not allow one."""
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        if os.geteuid() != 0 and "--user" not in prefix:
            continue
        if shutil.which(prefix[0]) and subprocess.run(prefix + ["true"], capture_output=True,
                                                      timeout=30).returncode == 0:
            return prefix
    return None


def first_run(test):
    """`make run` on a new, empty common folder (no datapath.ini, no
    config.ini), on the standard ports inside a network namespace of its own,
    until its SMTP listener listens; then stopped (exit code 0 asserted). The
    common folder, which `test` removes at its end; the test is skipped when
    the machine allows no namespace."""
    prefix = isolated_network_prefix()
    if prefix is None:
        test.skipTest("no network namespace available for a service on the standard ports")
    base = tempfile.mkdtemp(prefix="qor-fresh-")
    test.addCleanup(shutil.rmtree, base, True)
    program_dir = os.path.join(base, "QorMailServer")
    os.makedirs(program_dir)
    status = StatusSocket(program_dir)
    env = dict(os.environ, QOR_COMMON_APPDATA=base, QOR_SERVICE_BACKEND="supervisor",
               QOR_DNS_SERVERS="127.0.0.1:9")
    try:
        with open(os.path.join(base, "stderr.txt"), "w+") as err:
            proc = subprocess.Popen(prefix + [BINARY, "--svc"], env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=err)
            try:
                # The SMTP listener's state comes after the whole start-up.
                listening = status.wait_for_record(r"^3\.1\.2 NNNNN \S+ 1$", 120)
            finally:
                code = end_process(proc)
            err.seek(0)
            test.assertIsNotNone(listening, err.read() + "\n".join(status.records))
    finally:
        status.close()
    test.assertEqual(code, 0)
    return base


class FreshInstallation(unittest.TestCase):
    """`make run` on an empty common folder: no datapath.ini, no config.ini."""

    def test_the_first_start_writes_every_setting_sorted_and_journals_no_postmaster_warning(self):
        program_dir = os.path.join(first_run(self), "QorMailServer")
        # Without datapath.ini the data root is the program's own folder.
        with open(os.path.join(program_dir, "CONFIGS", "config.ini"), "rb") as f:
            raw = f.read()
        lines = raw.decode("utf-8").split("\r\n")
        self.assertEqual(lines[0], "# THIS FILE IS STORED IN UTF8 NO BOM")
        self.assertEqual(lines[-1], "")
        values = {}
        keys = []
        for line in lines[1:-1]:
            key, sep, value = line.partition("=")
            self.assertEqual(sep, "=", line)
            self.assertNotIn(key, values, "written twice")
            keys.append(key)
            values[key] = value
        # Sorted without regard to case, as the console writes the file, and
        # the stored passwords (empty) last.
        self.assertEqual(keys[-2:], ["LDAP_INTEGRATION_PASSWORDSHADOW", "SMTP_EXTRELAY_PASSWORDSHADOW"])
        self.assertEqual(keys[:-2], sorted(keys[:-2], key=str.lower))
        self.assertEqual(values["LDAP_INTEGRATION_PASSWORDSHADOW"] + values["SMTP_EXTRELAY_PASSWORDSHADOW"], "")
        # Settings an administrator looks for, with the defaults the README states.
        expected = {
            "DEBUG_LEVEL": "0", "SPAMHAUS_ZEN_ZONE": "zen.spamhaus.org", "SMTP_PRIMARY_DOMAIN": "localhost",
            "SMTP_POSTMASTER": "postmaster@localhost", "SMTP_PORT": "25", "SMTP_SSLPORT": "587",
            "POP3_PORT": "110", "POP3_SSLPORT": "995", "IMAP_PORT": "143", "IMAP_SSLPORT": "993",
            "SMTP_ALLOW_LOGIN_WO_TLS": "YES", "POP3_ALLOW_LOGIN_WO_TLS": "YES", "IMAP_ALLOW_LOGIN_WO_TLS": "YES",
            "POP3_BEFORE_SMTP_ENABLED": "YES", "SMTP_ARCHIVE_ENABLED": "YES", "SMTP_TLS_ENABLED": "YES",
            "ANTIVIRUS_ENABLED": "NO", "ANTIVIRUS_AVAST_CMDLINE": "", "ANTIVIRUS_NOD32_CMDLINE": "",
            "SMTP_RESEND_1ST_WAIT_HR": "0.1", "SMTP_RESEND_MAX_RETRY": "6", "DEBUG_PIPE": "",
        }
        self.assertEqual({k: values.get(k) for k in expected}, expected)
        # No program path of another operating system.
        self.assertNotRegex(raw.decode("utf-8"), r"[A-Za-z]:\\|\\")
        system = "".join(read_text(f) for f in glob.glob(os.path.join(program_dir, "LOGS", "SYSTEM_*.log")))
        self.assertIn("starting up application", system)
        self.assertNotIn("is not loaded", system)


class PortTakenByAnotherProgram(Service):
    def test_the_failed_port_is_reported_and_the_others_serve(self):
        holder = socket.socket()
        self.addCleanup(holder.close)
        status = []

        def hold_pop3_port():
            holder.bind(("127.0.0.1", self.svc.ports["POP3"]))
            holder.listen(1)
            status.append(StatusSocket(self.svc.program_dir))
            self.addCleanup(status[0].close)

        svc = self.start(before_start=hold_pop3_port)
        port = svc.ports["POP3"]
        text = "POP3 listener (POP3_PORT) cannot listen on port %d: Address already in use" % port
        self.assertTrue(wait_for(lambda: text in svc.stderr(), 60), svc.stderr())

        def system_journal():
            return "".join(read_text(f) for f in glob.glob(os.path.join(svc.root, "LOGS", "SYSTEM_*.log")))
        self.assertTrue(wait_for(lambda: text in system_journal(), 60), system_journal())
        record = status[0].wait_for_record(r"^3\.1\.8 NNNNN \S+ IDH_POP3_RUNNING_ERROR ")
        self.assertIsNotNone(record, status[0].records)
        self.assertTrue(record.endswith(" Address already in use (port %d)" % port), record)
        # The other ports serve.
        for kind, greeting in (("SMTP", b"220 "), ("IMAP", b"* OK ")):
            c = svc.client(kind)
            self.assertTrue(c.line().startswith(greeting))


def ready_line(svc):
    """The service's ready line on standard output, or None."""
    return next((line for line in svc.stdout().splitlines() if line.startswith("QOR Mail Server ready: ")), None)


class ReadyLine(Service):
    def test_the_line_names_the_data_root_and_the_ports_that_listen(self):
        holder = socket.socket()
        self.addCleanup(holder.close)

        def hold_imaps_port():
            holder.bind(("127.0.0.1", self.svc.ports["IMAP_SSL"]))
            holder.listen(1)

        # IMAP on a port the system chooses, POP3S switched off, IMAPS held
        # by another program.
        svc = self.start({"IMAP_PORT": "0", "POP3_SSL_ENABLED": "NO"}, before_start=hold_imaps_port)
        self.assertTrue(wait_for(lambda: ready_line(svc), 60), svc.stdout() + svc.stderr())
        line = ready_line(svc)
        # The second SMTP port speaks TLS from the start on 465 only: here it is plain SMTP.
        m = re.fullmatch(r"QOR Mail Server ready: data root (.+); listening on SMTP (\d+), SMTP (\d+), "
                         r"IMAP (\d+), POP3 (\d+); not listening on IMAPS (\d+) \(see above\)", line)
        self.assertIsNotNone(m, line)
        self.assertEqual(m.group(1), svc.root)
        self.assertEqual([int(m.group(i)) for i in (2, 3, 5, 6)],
                         [svc.ports[k] for k in ("SMTP", "SMTP_SSL", "POP3", "IMAP_SSL")])
        self.assertEqual(svc.stdout().count("QOR Mail Server ready"), 1, svc.stdout())
        # The ports named are served: the one the system chose as well.
        imap = imaplib.IMAP4("127.0.0.1", int(m.group(4)), timeout=60)
        self.addCleanup(imap.shutdown)
        self.assertEqual(imap.noop()[0], "OK")
        with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60) as smtp:
            self.assertEqual(smtp.noop()[0], 250)


class DataPathNotTaken(Service):
    def test_each_data_path_line_not_taken_is_said_at_start(self):
        """datapath.ini names a folder that is gone and one without CONFIGS:
        neither is taken, each is named with its reason on standard error and
        in the SYSTEM journal, and the default root serves."""
        folders = {}

        def point_elsewhere():
            svc = self.svc
            folders["gone"] = os.path.join(svc.base, "moved-away")
            folders["bare"] = os.path.join(svc.base, "empty")
            os.makedirs(folders["bare"])
            # The default root gets the fixture's settings (its free ports).
            shutil.copytree(os.path.join(svc.root, "CONFIGS"), os.path.join(svc.program_dir, "CONFIGS"))
            with open(os.path.join(svc.program_dir, "datapath.ini"), "w") as f:
                f.write("DATA_PATH=%s\nDATA_PATH = %s/\n" % (folders["gone"], folders["bare"]))
            svc.root = svc.program_dir

        svc = self.start(before_start=point_elsewhere)
        self.assertTrue(wait_for(lambda: ready_line(svc), 60), svc.stdout() + svc.stderr())
        self.assertTrue(ready_line(svc).startswith("QOR Mail Server ready: data root %s; " % svc.program_dir))
        ini = os.path.join(svc.program_dir, "datapath.ini")
        texts = ["DATA_PATH %s in %s is not used: %s; data root %s" % (folders[key], ini, reason, svc.program_dir)
                 for key, reason in (("gone", "the folder does not exist"),
                                     ("bare", "the folder holds no CONFIGS folder"))]
        for text in texts:
            self.assertIn("QorMailServer: " + text + "\n", svc.stderr())
        self.assertTrue(wait_for(lambda: all(t in svc.journal("SYSTEM") for t in texts), 30), svc.journal("SYSTEM"))


    def test_a_byte_order_mark_at_the_start_is_skipped(self):
        """An editor saved datapath.ini with a byte-order mark: its first
        line is read all the same, and nothing is said."""
        def mark():
            with open(os.path.join(self.svc.program_dir, "datapath.ini"), "wb") as f:
                f.write(b"\xef\xbb\xbfDATA_PATH=" + self.svc.root.encode() + b"\r\n")

        svc = self.start(before_start=mark)
        self.assertTrue(wait_for(lambda: ready_line(svc), 60), svc.stdout() + svc.stderr())
        self.assertTrue(ready_line(svc).startswith("QOR Mail Server ready: data root %s; " % svc.root))
        self.assertNotIn("is not used", svc.stderr())

    def test_a_line_past_the_first_8192_bytes_is_said(self):
        """A DATA_PATH line after 8,192 bytes of comments is not read: it is
        named on standard error and in the SYSTEM journal, and the default
        root serves."""
        given = {}

        def push_past():
            svc = self.svc
            given["root"] = svc.root
            shutil.copytree(os.path.join(svc.root, "CONFIGS"), os.path.join(svc.program_dir, "CONFIGS"))
            with open(os.path.join(svc.program_dir, "datapath.ini"), "w") as f:
                f.write("# %s\nDATA_PATH=%s\n" % ("x" * 8200, svc.root))
            svc.root = svc.program_dir

        svc = self.start(before_start=push_past)
        self.assertTrue(wait_for(lambda: ready_line(svc), 60), svc.stdout() + svc.stderr())
        self.assertTrue(ready_line(svc).startswith("QOR Mail Server ready: data root %s; " % svc.program_dir))
        ini = os.path.join(svc.program_dir, "datapath.ini")
        text = ("DATA_PATH %s in %s is not used: the line is past the first 8,192 bytes of the file, which are all "
                "that is read; data root %s" % (given["root"], ini, svc.program_dir))
        self.assertIn("QorMailServer: " + text + "\n", svc.stderr())
        self.assertTrue(wait_for(lambda: text in svc.journal("SYSTEM"), 30), svc.journal("SYSTEM"))


class SecondInstanceOnTheSamePorts(Service):
    def test_it_exits_with_the_ports_named_while_the_first_serves(self):
        svc = self.start()
        # Its own application-data folder (so the pid file does not stop it
        # first) with the same data root, so the same ports.
        common = os.path.join(svc.base, "common2")
        os.makedirs(os.path.join(common, "QorMailServer"))
        with open(os.path.join(common, "QorMailServer", "datapath.ini"), "w") as f:
            f.write("DATA_PATH=%s\n" % svc.root)
        second = subprocess.Popen([BINARY, "--svc"], env=dict(svc.env, QOR_COMMON_APPDATA=common),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait(10)))
        try:
            out, err = second.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            second.kill()
            out, err = second.communicate()
            self.fail("the second instance kept running: " + err)
        self.assertNotEqual(second.returncode, 0, err)
        ports = ", ".join("%s %d" % (name, svc.ports[kind]) for name, kind in (
            ("SMTP", "SMTP"), ("SMTP", "SMTP_SSL"), ("IMAP", "IMAP"), ("IMAPS", "IMAP_SSL"),
            ("POP3", "POP3"), ("POP3S", "POP3_SSL")))
        self.assertIn("system service cannot run: no listener could listen (%s)\n" % ports, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("ready", out)
        # The first instance goes on serving.
        with smtplib.SMTP("127.0.0.1", svc.ports["SMTP"], timeout=60) as smtp:
            self.assertEqual(smtp.noop()[0], 250)
        pop = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
        self.assertTrue(pop.getwelcome().startswith(b"+OK"))
        pop.quit()


class StatusChannel(Service):
    def test_records_reach_a_socket_bound_before_the_service_starts(self):
        status = []

        def bind():
            status.append(StatusSocket(self.svc.program_dir))
            self.addCleanup(status[0].close)

        self.start(before_start=bind)
        self.assertIsNotNone(
            status[0].wait_for_record(r"^1\.1\.4 NNNNN \S+ communication between system service and GUI has been "
                                      r"successfully established$"), status[0].records)
        # The first SMTP listener reports "listening".
        self.assertIsNotNone(status[0].wait_for_record(r"^3\.1\.2 NNNNN \S+ 1$"), status[0].records)

    def test_records_reach_a_socket_bound_after_the_service_started(self):
        svc = self.start()
        status = StatusSocket(svc.program_dir)
        self.addCleanup(status.close)
        # The host reopens the channel on its timer and resends the states.
        self.assertIsNotNone(status.wait_for_record(r"^3\.1\.1 NNNNN \S+ 1$", 60), status.records)
        self.assertIsNotNone(status.wait_for_record(r"^3\.1\.2 NNNNN \S+ 1$", 60), status.records)
        # From then on the heartbeat keeps coming.
        self.assertIsNotNone(status.wait_for_record(r"^3\.1\.0 NNNNN \S+ NOOP$", 60), status.records)


def make_account_by_hand(root, domain, user, password):
    """An account the way the README tells a newcomer to make one: the
    folder under the domain's USERS folder and an info.ini with the clear
    password and the switches, nothing else."""
    folder = os.path.join(root, "HOSTS", domain, "USERS", user)
    os.makedirs(folder)
    with open(os.path.join(folder, "info.ini"), "w", newline="") as f:
        f.write("PASSWORD=%s\r\nDOMAIN=%s\r\nACCOUNTENABLED=1\r\nSMTPENABLED=1\r\nPOP3ENABLED=1\r\n"
                "IMAPENABLED=1\r\n" % (password, domain))
    return folder


class DomainAddedWhileRunning(Service):
    def rcpt(self, port, address):
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as smtp:
            smtp.ehlo("client.example")
            smtp.mail("sender@client.example")
            return smtp.rcpt(address)

    def test_an_added_domain_and_its_accounts_are_served_without_a_restart(self):
        svc = self.start()
        smtp_port = svc.ports["SMTP"]
        # The account folder is made before its domain exists.
        make_account_by_hand(svc.root, "new.example", "ann", "pw-ann")
        code, _ = self.rcpt(smtp_port, "ann@new.example")
        self.assertNotEqual(code, 250)
        # SMTP_SUB_DOMAIN was absent from config.ini at start.
        svc.write_config("SMTP_SUB_DOMAIN=new.example\r\n")
        self.assertTrue(wait_for(lambda: self.rcpt(smtp_port, "ann@new.example")[0] == 250, 60))
        # An account made after the domain is found too.
        info = os.path.join(make_account_by_hand(svc.root, "new.example", "bob", "pw-bob"), "info.ini")
        self.assertTrue(wait_for(lambda: self.rcpt(smtp_port, "bob@new.example")[0] == 250, 60))
        self.assertEqual(self.rcpt(smtp_port, "nobody@new.example")[0], 550)
        # Both receive mail (their mail folders are made on delivery) and
        # read it with the password of their info.ini, which the server then
        # keeps only enciphered.
        with smtplib.SMTP("127.0.0.1", smtp_port, timeout=60) as smtp:
            refused = smtp.sendmail("sender@client.example", ["ann@new.example", "bob@new.example"],
                                    "Subject: first\r\n\r\nfirst mail\r\n")
            self.assertEqual(refused, {})
        for user in ("ann", "bob"):
            pop = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
            try:
                pop.user(user + "@new.example")
                pop.pass_("pw-" + user)
                lines = pop.retr(1)[1]
                self.assertIn(b"first mail", lines)
            finally:
                pop.quit()
        self.assertTrue(wait_for(lambda: "PASSWORDSHADOW=" in read_text(info), 60), read_text(info))
        self.assertNotRegex(read_text(info), r"(?m)^PASSWORD=")


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(after):
    """The first indented block of README.md after the text `after`, as the
    raw file shows it (each line with its four-space indent)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(after)
    block = re.search(r"(?m)^((?: {4}.*\n)+)", text[start:])
    return block.group(1)


def paste(block, env, cwd):
    """`block` pasted into bash as it is, in the folder `cwd` (a block that
    loses its way writes there, not into the checkout); (exit code, output)."""
    r = subprocess.run(["bash"], input=block, env=env, cwd=cwd, capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout + r.stderr


class ReadmeDomainAndAccount(unittest.TestCase):
    """The README's domain edit and hand-made account, pasted as a newcomer
    pastes them after a first run: with the raw file's indent and without
    it. The account then receives mail and reads it by POP3."""

    def test_the_pasted_blocks_serve_the_domain_and_the_account(self):
        # The shell the newcomer pastes into has the common folder exported
        # once, as the README shows it; the test's folder takes its place.
        start_block = readme_block("### Where the files are")
        exported = re.search(r"(?m)^( *export QOR_COMMON_APPDATA=)(\S+)\n", start_block)
        self.assertIsNotNone(exported, start_block)
        domain_block = readme_block("### Domains")
        account_block = readme_block("An account can also be made by hand")
        for indented in (True, False):
            with self.subTest(indented=indented):
                export = exported.group(1) if indented else exported.group(1).lstrip()
                if indented:
                    self.run_blocks(export, domain_block, account_block)
                else:
                    self.run_blocks(export, textwrap.dedent(domain_block), textwrap.dedent(account_block))

    def run_blocks(self, export, domain_block, account_block):
        """`export` is the README's export line up to its "=", to which the
        test appends its own common folder."""
        base = first_run(self)
        root = os.path.join(base, "QorMailServer")
        config = os.path.join(root, "CONFIGS", "config.ini")
        # The test's own change: free ports instead of the standard ones.
        ports = dict(zip(("SMTP_PORT", "SMTP_SSLPORT", "IMAP_PORT", "IMAP_SSLPORT", "POP3_PORT", "POP3_SSLPORT"),
                         free_ports(6)))
        with open(config, "rb") as f:
            lines = f.read().split(b"\r\n")
        for i, line in enumerate(lines):
            key = line.split(b"=", 1)[0].decode()
            if key in ports:
                lines[i] = b"%s=%d" % (key.encode(), ports[key])
        fresh = b"\r\n".join(lines)
        with open(config, "wb") as f:
            f.write(fresh)
        dns = DnsResponder({}).start()
        self.addCleanup(dns.stop)
        env = dict(os.environ, QOR_COMMON_APPDATA=base, QOR_SERVICE_BACKEND="supervisor",
                   QOR_DNS_SERVERS=dns.server_spec)
        # The pasting shell knows the common folder only by the export line.
        shell_env = {k: v for k, v in env.items() if k != "QOR_COMMON_APPDATA"}
        export_line = "%s%s\n" % (export, base)
        shell_dir = os.path.join(base, "shell")
        os.makedirs(shell_dir)
        err = open(os.path.join(base, "stderr-2.txt"), "w+")
        self.addCleanup(err.close)
        proc = subprocess.Popen([BINARY, "--svc"], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(end_process, proc)

        def greets():
            try:
                with smtplib.SMTP("127.0.0.1", ports["SMTP_PORT"], timeout=20) as smtp:
                    return smtp.noop()[0] == 250
            except OSError:
                return False
        self.assertTrue(wait_for(lambda: proc.poll() is None and greets(), 120), read_text(err.name))

        code, out = paste(export_line + domain_block, shell_env, shell_dir)
        self.assertEqual(code, 0, out)
        # The three lines changed, each with its CR; the rest of the file as it was.
        with open(config, "rb") as f:
            edited = f.read()
        want = {b"SMTP_PRIMARY_DOMAIN": b"example.org", b"SMTP_SUB_DOMAIN": b"example.net,example.com",
                b"SMTP_POSTMASTER": b"postmaster@example.org"}
        expected = []
        for line in fresh.split(b"\r\n"):
            key = line.split(b"=", 1)[0]
            expected.append(key + b"=" + want[key] if key in want else line)
        self.assertEqual(edited.split(b"\r\n"), expected)

        code, out = paste(export_line + account_block, shell_env, shell_dir)
        self.assertEqual(code, 0, out)

        def pop3_login():
            try:
                pop = poplib.POP3("127.0.0.1", ports["POP3_PORT"], timeout=20)
            except OSError:
                return False
            try:
                pop.user("alice@example.org")
                pop.pass_("change-me")
                return True
            except poplib.error_proto:
                return False
            finally:
                try:
                    pop.quit()
                except (OSError, poplib.error_proto):
                    pop.close()
        self.assertTrue(wait_for(pop3_login, 60), read_text(err.name))
        with smtplib.SMTP("127.0.0.1", ports["SMTP_PORT"], timeout=60) as smtp:
            refused = smtp.sendmail("friend@elsewhere.test", ["alice@example.org"],
                                    "Subject: hello\r\n\r\nfirst mail\r\n")
            self.assertEqual(refused, {})
        pop = poplib.POP3("127.0.0.1", ports["POP3_PORT"], timeout=60)
        try:
            pop.user("alice@example.org")
            pop.pass_("change-me")
            self.assertIn(b"first mail", pop.retr(1)[1])
        finally:
            pop.quit()
        # Pasted again, the block stops and leaves the account as it is.
        info = os.path.join(root, "HOSTS", "example.org", "USERS", "alice", "info.ini")
        record = read_text(info)
        code, out = paste(export_line + account_block, shell_env, shell_dir)
        self.assertNotEqual(code, 0, out)
        self.assertEqual(read_text(info), record)
        self.assertEqual(os.listdir(shell_dir), [])
        self.assertEqual(end_process(proc), 0, read_text(err.name))


class HandMadeAccountWithoutUidValidity(Service):
    def test_uidl_identifiers_get_a_validity_once(self):
        def account():
            folder = self.svc.add_account("carl", "pw-carl")
            ini = os.path.join(folder, "info.ini")
            with open(ini, encoding="utf-8") as f:
                lines = [l for l in f.read().splitlines() if not l.startswith("UIDVALIDITY=")]
            with open(ini, "w", encoding="utf-8", newline="") as f:
                f.write("\r\n".join(lines) + "\r\n")
            self.ini = ini

        svc = self.start(before_start=account)
        # A message already in the drop (UID 5), as one copied in by hand.
        drop = os.path.join(svc.account_folder("carl"), "POP3", "INBOX")
        with open(os.path.join(drop, "202601010000000000-5-afdstRxv.eml"), "wb") as f:
            f.write(b"Subject: old\r\n\r\nbody\r\n")

        def uidl():
            pop = poplib.POP3("127.0.0.1", svc.ports["POP3"], timeout=60)
            try:
                pop.user("carl")
                pop.pass_("pw-carl")
                return pop.uidl()[1]
            finally:
                pop.quit()
        self.assertEqual(uidl(), [b"1 1-5"])
        self.assertRegex(read_text(self.ini), r"(?m)^UIDVALIDITY=1$")
        self.assertEqual(uidl(), [b"1 1-5"])


if __name__ == "__main__":
    unittest.main()
