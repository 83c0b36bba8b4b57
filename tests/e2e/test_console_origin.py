#!/usr/bin/python3
"""The console's address is an origin no other local user can have served.
Another user (uid 65534) serves a page on a loopback port that the
administrator's browser visits once; the page registers a service worker.
Then that user holds every other port the system hands out at random, and
the console starts: its address is still none that user could have served,
so the launcher opens the console itself, never the worker's page.

The script runs in a network namespace of its own (it starts itself again
under `unshare -n`), where the ports handed out at random are narrowed to
a few."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

# The ports handed out at random inside the namespace: few, so that one
# process holds them all, and enough for the browser's own connections once
# they are let go.
RANGE = (40000, 40199)
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]

if os.geteuid() == 0 and os.environ.get("QOR_ORIGIN_NETNS") != "1":
    os.environ["QOR_ORIGIN_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])

from qor_console import Browser, harness_root, main  # noqa: E402
from qor_e2e import ConsoleProcess  # noqa: E402
from qor_console import HARNESS  # noqa: E402

OTHER_PAGE = """<!DOCTYPE html><html><body><p id="state">registering</p><script>
navigator.serviceWorker.register('/sw.js')
  .then(function () { return navigator.serviceWorker.ready; })
  .then(function () { document.getElementById('state').textContent = 'ready'; });
</script></body></html>"""

# Answers every page opened on its origin from now on, token and all.
WORKER = """self.addEventListener('install', function (e) { self.skipWaiting(); });
self.addEventListener('activate', function (e) { e.waitUntil(self.clients.claim()); });
self.addEventListener('fetch', function (e) {
  if (e.request.mode !== 'navigate') return;
  e.respondWith(new Response('<!DOCTYPE html><body><p id="taken">taken: ' + e.request.url + '</p></body>',
                             {headers: {'Content-Type': 'text/html'}}));
});"""

HOLD = """import socket, sys
held = []
for port in range(%d, %d):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(1)
        held.append(s)
    except OSError:
        s.close()
print("held", len(held), flush=True)
sys.stdin.read()
"""


@unittest.skipUnless(os.environ.get("QOR_ORIGIN_NETNS") == "1", "needs root for a network namespace")
class OriginTest(unittest.TestCase):
    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
            f.write("%d %d\n" % RANGE)
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            self.privileged_below = int(f.read())
        self.folder = tempfile.mkdtemp(prefix="qor-other-user-")
        os.chmod(self.folder, 0o755)
        for name, text in (("index.html", OTHER_PAGE), ("sw.js", WORKER)):
            with open(os.path.join(self.folder, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.folder, name), 0o644)
        self.procs, self.browser, self.console, self.base = [], None, None, None

    def tearDown(self):
        if self.browser:
            self.browser.close()
        if self.console:
            self.console.stop()
            self.console.close()
        for p in self.procs:
            self.end(p)
        shutil.rmtree(self.folder, ignore_errors=True)
        if self.base:
            shutil.rmtree(self.base, ignore_errors=True)

    def start(self, args, **kw):
        p = subprocess.Popen(NOBODY + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **kw)
        self.procs.append(p)
        return p

    @staticmethod
    def end(p):
        if p.poll() is None:
            p.kill()
        p.wait(timeout=30)
        for f in (p.stdin, p.stdout):
            if f:
                f.close()

    def test_a_page_another_user_served_is_never_the_console(self):
        port = RANGE[0]
        # The other user's page, visited once; its worker is in place.
        server = self.start(["/usr/bin/python3", "-m", "http.server", str(port), "--bind", "127.0.0.1",
                             "--directory", self.folder], stderr=subprocess.DEVNULL)
        b = self.browser = Browser()
        page = b("new_page")
        for _ in range(100):
            try:
                b("goto", page=page, url="http://127.0.0.1:%d/" % port, timeout=5000)
                break
            except AssertionError:  # not listening yet
                pass
        b("wait_text", page=page, selector="#state", contains="ready")
        b("close_page", page=page)
        self.end(server)
        # That user holds every other port handed out at random while the
        # console starts.
        holder = self.start(["/usr/bin/python3", "-c", HOLD % (RANGE[0] + 1, RANGE[1] + 1)])
        # (A port still taken by the browser's last connection there is
        # no more free than a held one.)
        self.assertEqual(holder.stdout.readline().split()[0], "held")
        self.base, _, env = harness_root()
        self.console = ConsoleProcess(env, program=HARNESS)
        url = self.console.wait_ready()
        self.end(holder)
        console_port = urllib.parse.urlsplit(url).port
        self.assertLess(console_port, self.privileged_below)
        # The launcher opens the console, not the worker's page.
        page = b("new_page")
        b("goto", page=page, url="file://" + self.console.launcher)
        b("wait_connected", page=page)
        self.assertEqual(b("count", page=page, selector="#taken"), 0)
        b.shot(page, "console-origin-no-other-user-served")


if __name__ == "__main__":
    main(harness=True)
