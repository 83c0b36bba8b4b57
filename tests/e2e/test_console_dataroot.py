#!/usr/bin/python3
"""Moving the data root from the console, in a real browser against a
running service: a folder that overlaps the current root is refused before
anything stops; a real move copies the trees (modes and times kept), points
datapath.ini at the new root (keeping ARCHIVE_PATH), deletes the old trees,
starts the service again from the new root, and a new console takes over
with a new address while the old page says where to go."""
import glob
import os
import signal
import smtplib
import stat
import subprocess

from qor_console import ConsoleCase, main
from qor_e2e import BINARY, lock_held, read_text, wait_for

PASSWORD = "Secret-123"
DOMAIN = "move.test"


def our_processes(common):
    """Pids of this executable's processes that run with our common folder."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % pid) != os.path.realpath(BINARY):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("QOR_COMMON_APPDATA=%s" % common).encode() in env:
            found.append(int(pid))
    return found


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    wait_for(lambda: not any(os.path.exists("/proc/%d" % p) and "Z" not in read_text("/proc/%d/stat" % p).split()[2:3]
                             for p in pids), 30)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class DataRootMoveTest(ConsoleCase):
    """One service, console and page; the cases run in their numbered order."""
    extra_config = {"POP3_SSL_ENABLED": "NO", "IMAP_SSL_ENABLED": "NO", "SMTP_SSL_ENABLED": "NO",
                    "SMTP_PRIMARY_DOMAIN": DOMAIN, "SPAMHAUS_ZEN_ENABLED": "NO", "SMTP_ARCHIVE_ENABLED": "NO"}

    @classmethod
    def prepare_service(cls):
        cls.account = cls.service.add_account("ann", PASSWORD)
        cls.archive = os.path.join(cls.service.base, "archive")
        cls.ini = os.path.join(cls.service.program_dir, "datapath.ini")
        with open(cls.ini, "w") as f:
            f.write("DATA_PATH=%s\r\nARCHIVE_PATH=%s\r\n" % (cls.service.root, cls.archive))

    @classmethod
    def page_opened(cls):
        cls.browser("wait_text", page=cls.page, selector="#IDH_DATA_FOLDER", contains=cls.service.root)

    @classmethod
    def tear_down_peers(cls):
        # The service and console the move started on their own.
        if cls.service:
            stop_pids(our_processes(cls.service.common))

    def pick(self, path):
        b, page = self.browser, self.page
        b("click", page=page, selector="#page_id_01s")
        b("click", page=page, selector="#IDH_CHG_DATAPATH")
        b("fill", page=page, selector="#IDH_PICK_PATH", value=path)
        b("click", page=page, selector="#IDOK")

    def answer(self, contains, button="#IDOK"):
        return self.reminder(contains, button, timeout=120000)

    def test_0_addon_buttons_on_the_settings_tab(self):
        b, page = self.browser, self.page
        config = os.path.join(self.service.root, "CONFIGS", "config.ini")
        b("click", page=page, selector="#page_id_02s")
        # The time-zone pick writes the choice; a cancelled pick writes nothing.
        b("click", page=page, selector="#IDH_RIZEZUV_B1")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="Asia/Taipei")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        b("wait_text", page=page, selector="#IDH_RIZEZUV_TIMEZONE", contains="Asia/Taipei")
        self.assertTrue(wait_for(lambda: "\nRIZEZUV_TIMEZONE=Asia/Taipei\n" in read_text(config), 30),
                        read_text(config))
        b("click", page=page, selector="#IDH_RIZEZUV_B1")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="Zulu")
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertIn("\nRIZEZUV_TIMEZONE=Asia/Taipei\n", read_text(config))
        # "Check conf." without the add-on installed: its set-up says so and
        # downloads nothing.
        b("click", page=page, selector="#IDH_RIZEZUV_SVC_CHK")
        self.answer("LUMO root directory does not exist and it may not yet be installed.")
        b.shot(page, "console-addon-buttons")
        b("click", page=page, selector="#page_id_01s")

    def test_1_overlapping_and_system_targets_are_refused_before_anything_stops(self):
        root = self.service.root
        os.symlink(root, os.path.join(self.service.base, "root-link"))
        os.makedirs(os.path.join(self.service.base, "other", "CONFIGS"))
        cases = [
            (os.path.join(root, "LOGS"), "lies inside the existing one"),
            (self.service.base, "lies inside the new one"),
            (os.path.join(self.service.base, "root-link") + "/", "same as the existing one"),
            (os.path.join(root, "HOSTS", "..", "LOGS"), "lies inside the existing one"),
            ("/", "system folder"),
            ("/usr/share", "system folder"),
            (os.path.join(self.service.base, "d\u00e9j\u00e0"), "ASCII characters only"),
            (os.path.join(self.service.base, "missing"), "does not exist"),
            (os.path.join(self.service.base, "other"), "already holds CONFIGS"),
        ]
        before = read_text(self.ini)
        pid = self.service.proc.pid
        for path, text in cases:
            with self.subTest(path=path):
                self.pick(path)
                self.answer(text)
        self.browser.shot(self.page, "console-dataroot-refused")
        self.assertIsNone(self.service.proc.poll())
        self.assertEqual(self.service.proc.pid, pid)
        self.assertTrue(self.service.greets())
        self.assertEqual(read_text(self.ini), before)
        self.assertTrue(os.path.isdir(os.path.join(root, "CONFIGS")))

    def new_console_page(self):
        """The one-time address of the restarted console (from its address
        file, written before it printed its address without a token)."""
        printed = []

        def new_address():
            # It prints on the standard output it shares with the old one,
            # which has ended: the lines are read on without waiting for it.
            while not self.console.lines.empty():
                line = self.console.lines.get()
                if line.startswith("QOR Mail Server console: "):
                    printed.append(line.split(": ", 1)[1])
            return printed
        self.assertTrue(wait_for(new_address, 60), self.console.stderr())
        self.assertNotIn("token", printed[0])
        return self.console.address_file()

    def test_1b_unwritable_datapath_ini_keeps_the_old_root_and_says_so(self):
        old, new = self.service.root, os.path.join(self.service.base, "not-moved")
        os.makedirs(new)
        # datapath.ini cannot be replaced, not even by root.
        if subprocess.run(["chattr", "+i", self.ini], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")
        self.addCleanup(subprocess.run, ["chattr", "-i", self.ini], capture_output=True)
        before = read_text(self.ini)
        self.pick(new)
        question = self.answer("confirm to proceed the following actions", "#IDYES")
        # No add-on here: no step of its web service.
        self.assertNotIn("Apache(DAV)", question)
        text = self.answer("unable to write %s" % self.ini)
        self.assertIn("The mail data stay in %s. The mail service runs again from there." % old, text)
        self.assertIn("The copies made in %s remain there." % new, text)
        self.assertNotIn("LUMO", text)
        self.browser("wait_text", page=self.page, selector="#console_ended",
                     contains="The mail data folder stays " + old)
        self.browser.shot(self.page, "console-dataroot-ini-unwritable")
        self.assertEqual(read_text(self.ini), before)
        for tree in ("CONFIGS", "HOSTS", "LOGS"):
            self.assertTrue(os.path.isdir(os.path.join(old, tree)), tree)
        # The service runs again from the old root; a new console serves it.
        pid_file = os.path.join(self.service.program_dir, "QorMailServer.pid")
        self.assertTrue(wait_for(lambda: lock_held(pid_file) and self.service.greets(), 60), self.service.stderr())
        url = self.new_console_page()
        self.assertNotEqual(url, self.url)
        cls = type(self)
        cls.url = url
        cls.page = self.browser.open(url)
        self.browser("wait_text", page=cls.page, selector="#IDH_DATA_FOLDER", contains=old)
        subprocess.run(["chattr", "-i", self.ini], capture_output=True)

    def test_2_move_copies_the_trees_and_new_mail_lands_under_the_new_root(self):
        old, new = self.service.root, os.path.join(self.service.base, "moved")
        os.makedirs(new)
        info = os.path.join(self.account, "info.ini")
        os.chmod(info, 0o600)
        os.utime(info, (1600000000, 1600000000))
        link = os.path.join(old, "CONFIGS", "outside-link")
        os.symlink("/etc/hostname", link)
        self.pick(new)
        question = self.answer("confirm to proceed the following actions", "#IDYES")
        self.assertIn(" from %s\n to %s\n" % (old, new), question)
        # The add-on is not in use here: the move has no step of its own for
        # it, and does not offer to install it.
        self.assertNotIn("Apache(DAV)", question)
        self.browser("wait_text", page=self.page, selector="#console_ended", contains="The mail data folder is now " + new)
        # The page names the launcher that opens the restarted console.
        self.browser("wait_text", page=self.page, selector="#console_ended", contains="xdg-open " + self.console.launcher)
        self.browser.shot(self.page, "console-dataroot-moved")
        self.assertEqual(self.console.proc.wait(timeout=60), 0)
        self.assertEqual(self.browser("log", page=self.page)["dialogs"], [])

        with open(self.ini, "rb") as f:
            self.assertEqual(f.read(), ("DATA_PATH=%s\r\nARCHIVE_PATH=%s" % (new, self.archive)).encode())
        for tree in ("CONFIGS", "HOSTS", "LOGS"):
            self.assertFalse(os.path.exists(os.path.join(old, tree)), tree)
            self.assertTrue(os.path.isdir(os.path.join(new, tree)), tree)
        moved_info = os.path.join(new, os.path.relpath(info, old))
        st = os.stat(moved_info)
        self.assertEqual((stat.S_IMODE(st.st_mode), int(st.st_mtime)), (0o600, 1600000000))
        moved_link = os.path.join(new, "CONFIGS", "outside-link")
        self.assertTrue(os.path.islink(moved_link))
        self.assertEqual(os.readlink(moved_link), "/etc/hostname")

        # The service runs again, from the new root.
        self.assertIsNotNone(self.service.proc.wait(timeout=60))
        pid_file = os.path.join(self.service.program_dir, "QorMailServer.pid")
        self.assertTrue(wait_for(lambda: lock_held(pid_file) and self.service.greets(), 60), self.service.stderr())
        with smtplib.SMTP("127.0.0.1", self.service.ports["SMTP"], timeout=30) as s:
            self.assertEqual(s.sendmail("someone@outside.test", ["ann@%s" % DOMAIN],
                                        "Subject: after the move\r\n\r\nhello\r\n"), {})
        inbox = os.path.join(new, os.path.relpath(self.account, old), "POP3", "INBOX")
        self.assertTrue(wait_for(lambda: glob.glob(os.path.join(inbox, "*.eml")), 60), inbox)
        self.assertFalse(os.path.exists(os.path.join(old, "HOSTS")))

        # A new console with a new address shows the new root.
        url = self.new_console_page()
        self.assertIn("?token=", url)
        self.assertNotEqual(url, self.url)
        page = self.browser.open(url)
        self.browser("wait_text", page=page, selector="#IDH_DATA_FOLDER", contains=new)


if __name__ == "__main__":
    main()
