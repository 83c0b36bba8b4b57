#!/usr/bin/python3
"""The console's questions and dialogs in a real browser, opened by the
click handlers of qor_console_harness (the real console with a few extra
handlers, as the tabs' handlers will open them)."""
import os
import stat

from qor_console import ConsoleCase, main, record, send_record
from qor_e2e import wait_for


class DialogTest(ConsoleCase):
    """Questions and dialogs, opened by the harness's click handlers."""
    harness = True

    def ticks(self):
        text = self.browser("text", page=self.page, selector="#IDH_VERSION_TEXT")
        return int(text.split()[1]) if text.startswith("ticks ") else 0

    def test_question_pauses_its_handler_while_stream_and_timers_go_on(self):
        b, page = self.browser, self.page
        b("channel", page=page, id="IDH_TEST_ASK", data="Go on with <b>this</b>?")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-BEGIN")
        b("wait_text", page=page, selector=".modal-frame .prompt-text", contains="Go on with <b>this</b>?")
        # While the handler waits: records reach the page, timers tick.
        send_record(self.program_dir, record("3.1.8", "IDH_AV_INFO during the question"))
        b("wait_text", page=page, selector="#IDH_AV_INFO", contains="during the question")
        before = self.ticks()
        self.assertTrue(wait_for(lambda: self.ticks() > before, 30))
        # A click from the page beneath the question is dropped.
        b("channel", page=page, id="IDH_TEST_ASK", data="second")
        b.shot(page, "console-question")
        b("click", page=page, selector="#IDNO")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-END IDNO")
        self.assertIsNone(self.console.wait_line("ASK-", seconds=3))
        b("channel", page=page, id="IDH_TEST_ASK", data="third")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-BEGIN")
        b("click", page=page, selector="#IDYES")
        self.assertEqual(self.console.wait_line("ASK-"), "ASK-END IDYES")

    def test_input_dialog_shows_its_description_as_text(self):
        b, page = self.browser, self.page
        desc = "<b>bold</b><img src=x onerror=\"parent.document.title='pwned'\"> & 'more'"
        b("channel", page=page, id="IDH_TEST_INPUT", data=desc)
        b("wait_text", page=page, selector="#st2", frame=True, contains="Name:")
        self.assertEqual(b("text", page=page, selector=".modal-frame .modal-title"), "Input")
        self.assertEqual(b("text", page=page, selector="#st1", frame=True), "Text input")
        self.assertEqual(b("text", page=page, selector="#IDH_INPUT_DESC", frame=True), desc)
        b("fill", page=page, selector="#IDH_INPUT_TEXT", frame=True, value="Smith & Co <x>")
        b.shot(page, "console-input-dialog")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("INPUT-END"), "INPUT-END IDOK Smith & Co <x>")
        b("wait_visible", page=page, selector="#dialog_layer iframe", hidden=True)
        self.assertEqual(b("title", page=page), "QOR Mail Server")
        self.assertEqual(b("log", page=page)["dialogs"], [])
        # Cancel ends it with IDCANCEL.
        b("channel", page=page, id="IDH_TEST_INPUT", data="second")
        b("wait_text", page=page, selector="#st2", frame=True, contains="Name:")
        b("click", page=page, selector="#IDH_CALCELBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("INPUT-END"), "INPUT-END IDCANCEL ")

    def test_pick_dialog_sorts_and_trims_and_takes_the_first_entry(self):
        b, page = self.browser, self.page
        b("channel", page=page, id="IDH_TEST_PICK", data="b\nA\nc \n<i>x</i>")
        b("wait_text", page=page, selector="#st1", frame=True, contains="Select the item you would like to use")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        self.assertEqual(b("options", page=page, selector="#IDH_PICK_LIST", frame=True), ["<i>x</i>", "A", "b", "c"])
        b.shot(page, "console-pick-dialog")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("PICK-END"), "PICK-END IDOK <i>x</i>")
        b("channel", page=page, id="IDH_TEST_PICK", data="b\nA")
        b("wait_visible", page=page, selector="#IDH_PICK_LIST", frame=True)
        b("select", page=page, selector="#IDH_PICK_LIST", frame=True, value="b")
        b("click", page=page, selector="#IDH_OKBUTTON", frame=True)
        self.assertEqual(self.console.wait_line("PICK-END"), "PICK-END IDOK b")

    def test_text_view_download_and_file_picker_instead_of_programs(self):
        b, page = self.browser, self.page
        report = "line 1 <script>parent.document.title='pwned'</script>\nline 2 & more"
        b("channel", page=page, id="IDH_TEST_TEXT", data=report)
        b("wait_text", page=page, selector="#IDH_TEXT_VIEW", contains="line 2 & more")
        self.assertEqual(b("text", page=page, selector="#IDH_TEXT_VIEW"), report)
        b.shot(page, "console-text-view")
        b("click", page=page, selector="#IDOK")
        self.assertEqual(self.console.wait_line("TEXT-END"), "TEXT-END")
        got = b("channel_download", page=page, id="IDH_TEST_DOWNLOAD", data="a,b\r\n1,2\r\n")
        self.assertEqual(got, {"name": "report.txt", "text": "a,b\r\n1,2\r\n"})
        # A path typed on the server.
        b("channel", page=page, id="IDH_TEST_FILE")
        b("fill", page=page, selector="#IDH_PICK_PATH", value=" /etc/hostname ")
        b.shot(page, "console-file-picker")
        b("click", page=page, selector="#IDOK")
        self.assertEqual(self.console.wait_line("FILE-END").split()[:3], ["FILE-END", "IDOK", "/etc/hostname"])
        # A file uploaded from the browser's machine: stored under TEMP, 0600.
        b("channel", page=page, id="IDH_TEST_FILE")
        b("upload", page=page, selector="#IDH_PICK_UPLOAD", name="../../users.csv", text="name;pass\nann;x\n")
        b("click", page=page, selector="#IDOK")
        _, result, path, size = self.console.wait_line("FILE-END").split()
        self.assertEqual((result, size), ("IDOK", "16"))
        temp = os.path.join(self.base, "data", "HOSTS", "DEFAULT", "TEMP")
        self.assertEqual(os.path.dirname(path), temp)
        self.assertTrue(os.path.basename(path).endswith("-.._.._users.csv") or os.path.basename(path).endswith("users.csv"))
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        # Cancel gives nothing.
        b("channel", page=page, id="IDH_TEST_FILE")
        b("click", page=page, selector="#IDCANCEL")
        self.assertEqual(self.console.wait_line("FILE-END"), "FILE-END IDCANCEL  -")
        self.assertEqual(b("title", page=page), "QOR Mail Server")


if __name__ == "__main__":
    main(harness=True)
