"""Helpers of the console tests: the browser (Debian's chromium, headless,
driven by playwright-core through console_driver.mjs) and status records
sent to the console the way the service sends them. Screenshots go to
QOR_CONSOLE_SHOTS (default: a folder under the temporary directory)."""
import json
import os
import socket
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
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
            self.proc.stdin.write(json.dumps({"cmd": "close"}) + "\n")
            self.proc.stdin.flush()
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
