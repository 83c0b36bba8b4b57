"""Helpers of the console tests: the browser (Debian's chromium, headless,
driven by playwright-core through console_driver.mjs) and status records
sent to the console the way the service sends them, and ConsoleCase, the
set-up every console script shares. Screenshots go to
QOR_CONSOLE_SHOTS (default: a folder under the temporary directory)."""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.parse

from qor_e2e import ConsoleProcess, ServiceFixture, lock_held, read_text, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
HARNESS = os.environ.get("QOR_TOOL_qor_console_harness", "")
SHOTS = os.environ.get("QOR_CONSOLE_SHOTS") or os.path.join(tempfile.gettempdir(), "qor-console-shots")


class Browser:
    """One headless chromium with a fresh profile, driven line by line."""

    def __init__(self):
        env = dict(os.environ, NODE_PATH=os.path.join(ROOT, "node_modules"), PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD="1")
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "console_driver.mjs")], cwd=ROOT, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def __call__(self, cmd, **args):
        args["cmd"] = cmd
        self.proc.stdin.write(json.dumps(args) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("the browser driver ended")
        answer = json.loads(line)
        if not answer["ok"]:
            raise AssertionError("%s: %s" % (cmd, answer["error"]))
        return answer["value"]

    def open(self, url):
        page = self("new_page")
        self("goto", page=page, url=url)
        self("wait_connected", page=page, timeout=60000)
        return page

    def shot(self, page, name):
        os.makedirs(SHOTS, exist_ok=True)
        return self("screenshot", page=page, path=os.path.join(SHOTS, name + ".png"))

    def close(self):
        try:
            # The driver ends once its input ends too.
            self.proc.stdin.write(json.dumps({"cmd": "close"}) + "\n")
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=10)


def send_record(program_dir, record):
    """Sends one status record to the console the way the service does."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(record.encode(), os.path.join(program_dir, "QOR-Mail-Server.sock"))
    finally:
        s.close()


def record(kind_group_code, text):
    return "%s NNNNN 2026-1-1/00:00:00 %s" % (kind_group_code, text)


def harness_root():
    """A common folder and a data root for the console harness, with every
    listener off; (base folder, program folder, environment)."""
    base = tempfile.mkdtemp(prefix="qor-console-")
    common = os.path.join(base, "common")
    program_dir = os.path.join(common, "QorMailServer")
    os.makedirs(os.path.join(base, "data", "CONFIGS"))
    os.makedirs(program_dir)
    with open(os.path.join(program_dir, "datapath.ini"), "w") as f:
        f.write("DATA_PATH=%s\n" % os.path.join(base, "data"))
    with open(os.path.join(base, "data", "CONFIGS", "config.ini"), "w", newline="") as f:
        f.write("".join("%s_ENABLED=NO\r\n" % k for k in ("SMTP", "SMTP_SSL", "POP3", "POP3_SSL", "IMAP", "IMAP_SSL")))
    return base, program_dir, dict(os.environ, QOR_COMMON_APPDATA=common, QOR_SERVICE_BACKEND="supervisor")


def vm_rss_kib(pid):
    """A process's resident memory (VmRSS) in KiB."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def flood_session_bodies(pid, port, count=30, megabytes=64):
    """`count` token exchanges sent at once to the console on `port`, each
    announcing and sending a body of `megabytes`, none with a credential;
    the console's (pid) VmRSS before, at its peak while they ran (sampled
    every 50 ms) and after, in KiB."""
    import threading
    import time
    host = "127.0.0.1:%d" % port
    head = ("POST /session HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nContent-Length: %d\r\n\r\n"
            % (host, host, megabytes << 20)).encode()
    before = vm_rss_kib(pid)
    peak = [before]
    done = threading.Event()

    def watch():
        while not done.wait(0.05):
            peak[0] = max(peak[0], vm_rss_kib(pid))

    def send_body():
        chunk = b"z" * (1 << 20)
        c = socket.socket()
        try:
            c.settimeout(10)
            c.connect(("127.0.0.1", port))
            c.sendall(head)
            for _ in range(megabytes):
                c.sendall(chunk)
            c.recv(100)
        except OSError:
            pass  # refused and closed before the body was through
        finally:
            c.close()
    watcher = threading.Thread(target=watch)
    watcher.start()
    senders = [threading.Thread(target=send_body) for _ in range(count)]
    for t in senders:
        t.start()
    for t in senders:
        t.join(timeout=120)
    time.sleep(1)
    done.set()
    watcher.join(timeout=10)
    after = vm_rss_kib(pid)
    return before, max(peak[0], after), after


class ClientFlood:
    """`count` connections to the console on `port`, kept by one background
    thread (the subclass's `_run`, which returns once `_stop` is set):
    start() and stop()."""

    def __init__(self, port, count):
        import threading
        self.port, self.count = port, count
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=60)


class SlowReaders(ClientFlood):
    """`count` connections to the console on `port` that each ask for the
    page's largest script five times in one go (pipelined, nothing but the
    Host header) and then read through a 4 KB receive window, 4 KB every
    half second; each one the console ends is opened again. start() and
    stop(); afterwards `lives` holds how long each ended connection lived
    (seconds) and `answers` how many answers it received."""

    REQUEST = "GET /res/jquery.min.js HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"

    def __init__(self, port, count):
        super().__init__(port, count)
        self.lives, self.answers = [], []

    def _open(self):
        import time
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1000)
            s.settimeout(5)
            s.connect(("127.0.0.1", self.port))
            s.sendall((self.REQUEST % self.port).encode() * 5)
            s.setblocking(False)
        except OSError:
            s.close()
            return None
        return {"sock": s, "since": time.monotonic(), "answers": 0, "tail": b""}

    def _run(self):
        import time
        conns = [self._open() for _ in range(self.count)]
        while not self._stop.wait(0.5):
            for i, c in enumerate(conns):
                if c is None:
                    conns[i] = self._open()
                    continue
                try:
                    data = c["sock"].recv(4096)
                    if data:
                        seen = c["tail"] + data
                        c["answers"] += seen.count(b"HTTP/1.1 ")
                        c["tail"] = seen[-8:]
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.lives.append(time.monotonic() - c["since"])
                self.answers.append(c["answers"])
                c["sock"].close()
                conns[i] = self._open()
        for c in conns:
            if c:
                c["sock"].close()


class IdleSockets(ClientFlood):
    """`count` connections to the console on `port` that send nothing; each
    one the console ends is opened again at once (so the newest are always
    these). start() and stop(); `reopened` counts the reconnects."""

    def __init__(self, port, count):
        super().__init__(port, count)
        self.reopened = 0

    def _open(self):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            s.setblocking(False)
            return s
        except OSError:
            return None

    def _run(self):
        import select
        conns = [self._open() for _ in range(self.count)]
        while not self._stop.is_set():
            for i, s in enumerate(conns):
                if s is None:
                    conns[i] = self._open()
            live = {s.fileno(): s for s in conns if s is not None}
            p = select.poll()  # any descriptor number (select() stops at 1,023)
            for fd in live:
                p.register(fd, select.POLLIN)
            readable = [live[fd] for fd, _ in p.poll(50)]
            for s in readable:
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                s.close()
                self.reopened += 1
                conns[conns.index(s)] = self._open()
        for s in conns:
            if s is not None:
                s.close()


class ShapeFlood:
    """`count` connections of one shape (see flood_shapes.py) to the console
    on `port`, each opened again as soon as the console ends it, kept by a
    process of its own: another user's (uid 65534, open-file limit 20,000)
    when this one runs as root. start() returns once they are open (`ready`:
    how many were); status() is what the flood process says of itself;
    stop() ends it."""

    SCRIPT = os.path.join(HERE, "flood_shapes.py")
    OTHER_USER = ["prlimit", "--nofile=20000:20000", "setpriv", "--reuid", "65534", "--regid", "65534",
                  "--clear-groups"]

    def __init__(self, port, shape, count):
        self.port, self.shape, self.count = port, shape, count
        self.proc, self.ready = None, 0

    def start(self, seconds=90):
        cmd = ["/usr/bin/python3", self.SCRIPT, "--port", str(self.port), "--count", str(self.count),
               "--shape", self.shape]
        self.proc = subprocess.Popen((self.OTHER_USER if os.geteuid() == 0 else []) + cmd,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self._line(seconds)
        if not line.startswith("ready "):
            self.stop()
            raise AssertionError("the flood never said it was ready: %r" % line)
        self.ready = int(line.split()[1])
        return self

    def _line(self, seconds):
        import select
        p = select.poll()  # any descriptor number (select() stops at 1,023)
        p.register(self.proc.stdout, select.POLLIN)
        return self.proc.stdout.readline().strip() if p.poll(seconds * 1000) else ""

    def status(self):
        """{"reopened": connections the console ended so far, "open": open
        now, "rounds": bytes sent to each slow head so far}."""
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        words = self._line(30).split()
        return {k: int(v) for k, v in zip(words[0::2], words[1::2])}

    def stop(self):
        """Ends the flood; its last status line (empty when it said none)."""
        if self.proc is None:
            return ""
        last = ""
        try:
            self.proc.stdin.close()
            last = self._line(30)
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc = None
        return last


def delayed_call(port, head, delay=0.02, timeout=10):
    """`head` (a whole request) sent `delay` seconds after connecting; the
    status of the answer (0: none, the connection ended or timed out)."""
    import time
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    except OSError:
        return 0
    try:
        time.sleep(delay)
        s.sendall(head)
        got = b""
        while b"\r\n" not in got:
            data = s.recv(4096)
            if not data:
                break
            got += data
        line = got.split(b"\r\n", 1)[0].split()
        return int(line[1]) if len(line) > 1 and line[0].startswith(b"HTTP/") else 0
    except OSError:
        return 0
    finally:
        s.close()


class ConsoleCase(unittest.TestCase):
    """One service, one console and one browser for the whole class; the
    cases run in name order (numbered where the order matters) on the page
    opened at the start.

    A class sets what it needs: `extra_config` (the service's config.ini
    keys), `start_service` (False: the console starts beside a stopped
    service), `ready_kinds` (the listeners awaited), `harness` (the console
    harness on a data root of its own, no service), `open_page` and `tab`
    (the tab clicked once the page is connected), `await_service_started`
    (the summary says the service started before the tab is clicked),
    `harness_env` (further environment of the harness; set_up_peers may set
    it). The hooks set_up_peers, prepare_service, console_env, page_opened
    and tear_down_peers add the rest; tear_down_peers also runs after a failed
    set-up, so it must cope with what was never made."""

    extra_config = None
    start_service = True
    ready_kinds = ("SMTP",)
    harness = False
    harness_env = None
    open_page = True
    tab = None
    dns_servers = None
    await_service_started = False

    @classmethod
    def setUpClass(cls):
        cls.service = cls.console = cls.browser = cls.page = cls.base = None
        cls._secret = None
        try:
            cls.set_up_peers()
            if cls.harness:
                cls.base, cls.program_dir, env = harness_root()
                env.update(cls.harness_env or {})
            else:
                cls.service = ServiceFixture(extra_config=cls.extra_config, start=False, dns_servers=cls.dns_servers)
                cls.prepare_service()
                if cls.start_service:
                    assert cls.service.ready(cls.ready_kinds), cls.service.stderr()
                env = cls.console_env()
            cls.console = ConsoleProcess(env, program=HARNESS if cls.harness else None)
            cls.url = cls.console.wait_ready()
            parts = urllib.parse.urlsplit(cls.url)
            cls.port = parts.port
            cls.token = urllib.parse.parse_qs(parts.query)["token"][0]
            cls.browser = Browser()
            if cls.open_page:
                cls.page = cls.browser.open(cls.url)
                cls.page_opened()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.browser:
                cls.browser.close()
            if cls.console:
                cls.console.stop()
                cls.console.close()
            if cls.service:
                cls.service.stop()
            cls.tear_down_peers()
        finally:
            if cls.service:
                cls.service.close()
            if cls.base:
                shutil.rmtree(cls.base, ignore_errors=True)

    # ---- hooks -------------------------------------------------------------
    @classmethod
    def set_up_peers(cls):
        """Before the service is made: the peers it talks to."""

    @classmethod
    def prepare_service(cls):
        """Before the service starts: accounts, files."""

    @classmethod
    def console_env(cls):
        return cls.service.env

    @classmethod
    def page_opened(cls):
        if cls.await_service_started:
            cls.browser("wait_text", page=cls.page, selector="#IDH_SRVC_RUNNING", contains="service started",
                        timeout=60000)
        if cls.tab:
            cls.browser("click", page=cls.page, selector=cls.tab)

    @classmethod
    def tear_down_peers(cls):
        """After the service has stopped, before its data root goes."""

    # ---- the page ----------------------------------------------------------
    def b(self, cmd, **args):
        """A driver command on the page opened at the start."""
        return self.browser(cmd, page=self.page, **args)

    def prompt(self, contains, answer="#IDOK", timeout=None):
        """Answers the message box holding `contains` with the button
        `answer` and waits until that box is gone (another one may follow
        it at once); its text."""
        wait = {"timeout": timeout} if timeout else {}
        return self.b("answer", contains=contains, button=answer, **wait)

    def close_editor(self):
        """Cancels the dialog open over the page."""
        self.b("click", selector="#IDH_CALCELBUTTON", frame=True)
        self.b("wait_visible", selector="#dialog_layer iframe", hidden=True)

    # ---- the service the console started ----------------------------------
    @classmethod
    def pid_file(cls):
        return os.path.join(cls.service.program_dir, "QorMailServer.pid")

    @classmethod
    def service_pid(cls):
        """The pid the pid file names (0 when none)."""
        text = read_text(cls.pid_file()).strip()
        return int(text) if text.isdigit() else 0

    @classmethod
    def stop_started_service(cls):
        """Ends a service the console started on its own (no child of this
        test): TERM, then KILL when it still holds its pid file."""
        if not cls.service:
            return
        pid = cls.service_pid()
        own = cls.service.proc.pid if cls.service.proc else None
        if pid > 1 and pid != own and lock_held(cls.pid_file()):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            if not wait_for(lambda: not lock_held(cls.pid_file()), 60):
                os.kill(pid, signal.SIGKILL)
                wait_for(lambda: not lock_held(cls.pid_file()), 10)

    # ---- the page ----------------------------------------------------------
    def js(self, expr):
        return self.browser("eval", page=self.page, expr=expr)

    def wait_js(self, expr, seconds=30):
        self.assertTrue(wait_for(lambda: self.js(expr), seconds), "page never reached: " + expr)

    def text(self, selector, page=None):
        return self.browser("text", page=page or self.page, selector=selector)

    def html(self, selector, page=None):
        return self.browser("html", page=page or self.page, selector=selector)

    def fill(self, values=None, **fields):
        """Types values into the open dialog's inputs (element id: text)."""
        for id_, value in dict(values or {}, **fields).items():
            self.browser("fill", page=self.page, selector="#" + id_, frame=True, value=value)

    def reminder(self, contains, button="#IDOK", timeout=None):
        """Waits for a question holding `contains`, answers it with `button`
        and waits until it is gone; the question's text."""
        return self.prompt(contains, button, timeout)

    def close_overlay(self):
        if self.browser("visible", page=self.page, selector="#email_display_box"):
            self.browser("click", page=self.page, selector="#monclose")

    def post_click(self, id_, data="", values=None, modal=0, document=None):
        """A click posted by hand with a session secret of the console,
        carrying values no page input would send; the HTTP status."""
        if document is None:
            document = int(self.js("document.body.getAttribute('data-document')"))
        body = json.dumps({"document": document, "modal": modal, "id": id_, "data": data, "values": values or {}})
        return self.console_call("POST", "/click", body, {"Content-Type": "application/json"})[0]

    @classmethod
    def console_call(cls, method, path, body=None, headers=None, secret=None):
        """One request to the console as its page makes it (this host, this
        origin, the session secret in its header); (status, body)."""
        host = "127.0.0.1:%d" % cls.port
        hdrs = {"Host": host, "Origin": "http://" + host, "X-Qor-Console": secret or cls.session_secret()}
        if method == "GET":
            del hdrs["Origin"]
        c = http.client.HTTPConnection("127.0.0.1", cls.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=dict(hdrs, **(headers or {})))
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    @classmethod
    def open_new_page(cls):
        """A further console page, opened with the launcher file's one-time
        address (the address file's opens only the first)."""
        return cls.browser.open(cls.console.launcher_address())

    @classmethod
    def session_secret(cls):
        """A session secret of the console, exchanged once per class for a
        token of the launcher file (as a page does that opens it)."""
        if getattr(cls, "_secret", None) is None:
            cls._secret = launcher_secret(cls.console, cls.port)
        return cls._secret


def launcher_secret(console, port):
    """Exchanges a token of the console's launcher file for a session secret,
    as the page that opens it does."""
    host = "127.0.0.1:%d" % port
    token = urllib.parse.parse_qs(urllib.parse.urlsplit(console.launcher_address()).query)["token"][0]
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("POST", "/session", body=b"", headers={"Host": host, "Origin": "http://" + host,
                                                         "X-Qor-Token": token})
        r = c.getresponse()
        text = r.read()
        if r.status != 200:
            raise AssertionError("the console refused its own token: %d %r" % (r.status, text))
        return json.loads(text)["secret"]
    finally:
        c.close()


def main(harness=False):
    """Runs a console script's cases once the program it drives is there."""
    import sys
    from qor_e2e import BINARY
    program, name = (HARNESS, "QOR_TOOL_qor_console_harness") if harness else (BINARY, "QOR_BINARY")
    if not program or not os.access(program, os.X_OK):
        print("%s does not name the program (run the tests through ctest)" % name, file=sys.stderr)
        sys.exit(1)
    unittest.main(verbosity=2)
