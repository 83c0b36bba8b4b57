#!/usr/bin/python3
"""IMAP COPY, APPEND, folder management (CREATE, DELETE, RENAME, SUBSCRIBE,
UNSUBSCRIBE) and LIST/LSUB against the real binary over loopback, with
imaplib and raw sockets: the exact replies, COPYUID and APPENDUID, what lands
on disk (names, flag letters, contents, internal dates), the size refusal
before the literal, a failed or cut-off APPEND leaving nothing behind, read-
only targets, nested folders, case collisions and traversal names, the
subscription marker moving with its folder, the wildcard matcher and the
refused characters, and a filter rule run on the folder event.

Every service runs on a temporary data root with free ports; every process
started here is stopped here; every wait is bounded.
"""
import calendar
import imaplib
import os
import ssl
import time
import unittest

from imap_grammar import check_server_bytes
from qor_e2e import wait_for
from test_imap_session import DOMAIN, MESSAGE, PASSWORD, ImapBase, placed

RULE_HEADER = "# THIS FILE IS STORED IN UTF8 NO BOM\r\n# MAX 1000 CONDITIONS PER FILE\r\n"


def stamped(uid, flags, stamp="20240301100000"):
    return "%s%04d-%d-%s.eml" % (stamp, uid, uid, flags)


def eml(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".eml")) if os.path.isdir(folder) else []


def flags_of(name):
    return name.split("-")[2][:8]


class FoldersTest(ImapBase):
    extra = {"SMTP_MAXMAILSIZE": "20", "SMTP_TLS_ENABLED": "YES"}
    accounts = {
        "cora": ({"UIDNEXT": "57", "UIDVALIDITY": "3"},
                 {"INBOX": [(stamped(10, "afdSTrxv"), MESSAGE), (stamped(11, "afdstrxv"), b"Subject: two\r\n\r\nx\r\n"),
                            (stamped(12, "afdstrxv"), MESSAGE)]}),
        "abel": ({"UIDNEXT": "100", "UIDVALIDITY": "7"}, {"INBOX": [], "Other": []}),
        "fred": ({"UIDNEXT": "100"}, {"INBOX": [(placed(1, "afdstrxv"), MESSAGE), (placed(2, "afdstrxv"), MESSAGE)],
                                      "Work": [(placed(3, "afdstrxv"), MESSAGE)], "Work/Sub": [], "Zeta": []}),
        "lena": ({"UIDNEXT": "100"}, {"INBOX": [], "INBOX/Kept": [], "Work": [], "Work/Deep": [], "Work/Deep/Er": [],
                                      "Workshop": [], "Work?": [], "Plain": []}),
        "filer": ({"UIDNEXT": "100"}, {"INBOX": []}),
        "vault": ({"UIDNEXT": "100"}, {"INBOX": []}),
        "selma": ({"UIDNEXT": "100", "UIDVALIDITY": "5"},
                  {"INBOX": [(placed(1, "afdstrxv"), MESSAGE), (placed(2, "afdStrxv"), MESSAGE)]}),
    }

    def folder(self, user, name):
        return os.path.join(self.folders[user], name)

    def mtime(self, path):
        return int(os.stat(path).st_mtime)

    # ---- COPY ---------------------------------------------------------------

    def test_copy_with_copyuid_into_a_new_and_an_existing_folder(self):
        c = self.raw()
        c.login("cora@%s" % DOMAIN)
        c.cmd("s1", "SELECT INBOX")
        # The stored files carry times of their own; a copy keeps its source's.
        inbox = self.folder("cora", "INBOX")
        source_times = {n.split("-")[1]: self.mtime(os.path.join(inbox, n)) for n in eml(inbox)}
        # A folder that does not exist is not made by COPY: the client is told
        # to create it (and asks its user first), and no UID is spent.
        trycreate = [b"c0 NO [TRYCREATE] COPY failed, no such mailbox\r\n"]
        self.assertEqual(c.cmd("c0", "COPY 1:2 Archive"), trycreate)
        self.assertEqual(check_server_bytes(trycreate[0]), [])
        self.assertFalse(os.path.exists(self.folder("cora", "Archive")))
        self.assertEqual(c.cmd("k0", "CREATE Archive"), [b"k0 OK create completed\r\n"])
        self.assertEqual(c.cmd("c1", "COPY 1:2 Archive"),
                         [b"c1 OK [COPYUID 3 10,11 57,58] COPY completed successfully\r\n"])
        archive = self.folder("cora", "Archive")
        names = eml(archive)
        self.assertEqual([(n.split("-")[1], flags_of(n)) for n in names], [("57", "afdSTRxv"), ("58", "afdstRxv")])
        with open(os.path.join(archive, names[1]), "rb") as f:
            self.assertEqual(f.read(), b"Subject: two\r\n\r\nx\r\n")
        self.assertEqual(self.mtime(os.path.join(archive, names[0])), source_times["10"])
        # Into the existing folder, named in another case; each message once, in folder order.
        self.assertEqual(c.cmd("c2", 'COPY 3,1,3 "archive"')[-1],
                         b"c2 OK [COPYUID 3 10,12 59,60] COPY completed successfully\r\n")
        self.assertEqual(len(eml(archive)), 4)
        self.assertFalse(os.path.exists(self.folder("cora", "archive")))
        # No such message, no target, refused and traversal targets.
        for tag, args, reply in [("c3", "COPY 5 Archive", b"c3 NO COPY failed\r\n"),
                                 ("c9", "COPY 1 Archive/Missing",
                                  b"c9 NO [TRYCREATE] COPY failed, no such mailbox\r\n"),
                                 ("c4", "COPY 1", b"c4 BAD COPY error: can't copy the mail\r\n"),
                                 ("c5", "COPY 1 ../../vault/FOLDERS/INBOX", b"c5 NO COPY failed\r\n"),
                                 ("c6", 'COPY 1 "Bad*Name"', b"c6 NO COPY failed\r\n"),
                                 ("c7", "COPY 1:x Archive",
                                  b"c7 NO COPY error: can't copy the mail, argument error or server shutting down\r\n")]:
            with self.subTest(args=args):
                self.assertEqual(c.cmd(tag, args), [reply])
        self.assertEqual(eml(self.folder("vault", "INBOX")), [])
        # UID COPY names the messages by UID.
        self.assertEqual(c.cmd("c8", "UID COPY 11,10 Archive"),
                         [b"c8 OK [COPYUID 3 10,11 61,62] COPY completed successfully\r\n"])
        # imaplib reads the answer too.
        m = self.imap()
        m.login("cora@%s" % DOMAIN, PASSWORD)
        m.select("INBOX", readonly=True)  # a folder opened read-only may be copied from
        self.assertEqual(m.copy("3", "Sent Copies"), ("NO", [b"[TRYCREATE] COPY failed, no such mailbox"]))
        self.assertEqual(m.create("Sent Copies")[0], "OK")
        typ, data = m.copy("3", "Sent Copies")
        self.assertEqual((typ, data), ("OK", [b"[COPYUID 3 12 63] COPY completed successfully"]))

    # ---- APPEND -------------------------------------------------------------

    def test_append_flags_date_and_new_folder(self):
        # An upload file left by a service killed mid-APPEND long ago goes at
        # the next APPEND; one still being written (recent) stays.
        stale, live = (os.path.join(self.folders["abel"], n) for n in (".append-Xstale", ".append-Xlive1"))
        for path in (stale, live):
            with open(path, "wb") as f:
                f.write(b"partial")
        os.utime(stale, (time.time() - 3600, time.time() - 3600))
        c = self.raw()
        c.login("abel@%s" % DOMAIN)
        c.send("a1 APPEND INBOX (\\Seen) {10}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        # The next command follows the literal in the same write.
        c.sock.sendall(b"0123456789\r\na2 NOOP\r\n")
        self.assertEqual(c.line(), b"a1 OK [APPENDUID 7 100] APPEND completed\r\n")
        self.assertEqual(c.line(), b"a2 OK NOOP completed successfully\r\n")
        [name] = eml(self.folder("abel", "INBOX"))
        self.assertEqual((name.split("-")[1], flags_of(name)), ("100", "afdStRxv"))
        with open(os.path.join(self.folder("abel", "INBOX"), name), "rb") as f:
            self.assertEqual(f.read(), b"0123456789")
        # A folder that does not exist: the client is told to create it
        # before it sends the message, and nothing is made.
        c.send("n1 APPEND Drafts {5}")
        self.assertEqual(c.line(), b"n1 NO [TRYCREATE] APPEND failed, no such mailbox\r\n")
        self.assertFalse(os.path.exists(self.folder("abel", "Drafts")))
        self.assertEqual(c.cmd("n2", "CREATE Drafts")[-1], b"n2 OK create completed\r\n")
        # A date-time and a flag list written against the name.
        c.send('a3 APPEND Drafts(\\Draft \\Flagged) "01-Jan-2020 10:00:00 +0200" {5}')
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"hello\r\n")
        self.assertEqual(c.line(), b"a3 OK [APPENDUID 7 101] APPEND completed\r\n")
        [draft] = eml(self.folder("abel", "Drafts"))
        self.assertEqual(flags_of(draft), "aFdsTRxv")
        self.assertEqual(self.mtime(os.path.join(self.folder("abel", "Drafts"), draft)),
                         calendar.timegm((2020, 1, 1, 8, 0, 0)))
        # A message of 3 MB in one literal through imaplib, stored as sent.
        body = b"Subject: big\r\n\r\n" + b"".join(b"line %07d of the body\r\n" % i for i in range(120000))
        m = self.imap()
        m.login("abel@%s" % DOMAIN, PASSWORD)
        self.assertEqual(m.create("Other/Nested")[0], "OK")
        typ, data = m.append("Other/Nested", None, None, body)
        self.assertEqual((typ, data), ("OK", [b"[APPENDUID 7 102] APPEND completed"]))
        [big] = eml(self.folder("abel", "Other/Nested"))
        with open(os.path.join(self.folder("abel", "Other/Nested"), big), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(flags_of(big), "afdstRxv")
        # No temporary file of these uploads is left beside the folders.
        self.assertEqual([n for n in os.listdir(self.folders["abel"]) if n.startswith(".")], [".append-Xlive1"])
        os.unlink(live)

    def test_append_into_the_selected_folder(self):
        inbox = self.folder("selma", "INBOX")
        a, b = self.raw(), self.raw()
        a.login("selma@%s" % DOMAIN)
        b.login("selma@%s" % DOMAIN)
        self.assertTrue(a.cmd("s1", "SELECT INBOX")[-1].startswith(b"s1 OK [READ-WRITE]"))

        def append(c, tag, data):
            c.send("%s APPEND INBOX {%d}" % (tag, len(data)))
            self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
            c.sock.sendall(data + b"\r\n")
            return c.until(tag)

        # The message is told before the completion, recent in this session
        # and taken from the file's name.
        self.assertEqual(append(a, "a1", b"Subject: one\r\n\r\nfirst\r\n"),
                         [b"* 3 EXISTS\r\n", b"* 1 RECENT\r\n", b"a1 OK [APPENDUID 5 100] APPEND completed\r\n"])
        self.assertEqual(flags_of([n for n in eml(inbox) if n.split("-")[1] == "100"][0]), "afdstrxv")
        got = a.cmd("f1", "FETCH 3 (UID FLAGS BODY.PEEK[])")
        self.assertTrue(got[0].startswith(b"* 3 FETCH (") and got[-1].startswith(b"f1 OK"), got)
        fetched = b"".join(got)
        for part in (b"UID 100", b"FLAGS (\\Recent)", b"BODY[] {23}\r\nSubject: one\r\n\r\nfirst\r\n"):
            self.assertIn(part, fetched)
        # What another session did meanwhile is told with the next APPEND:
        # its flag change and its own message, then this one.
        self.assertTrue(b.cmd("b1", "SELECT INBOX")[-1].startswith(b"b1 OK [READ-WRITE]"))
        self.assertTrue(b.cmd("b2", "STORE 1 +FLAGS (\\Flagged)")[-1].startswith(b"b2 OK"))
        self.assertEqual(append(b, "b3", b"Subject: two\r\n\r\nx\r\n")[-1],
                         b"b3 OK [APPENDUID 5 101] APPEND completed\r\n")
        got = append(a, "a2", b"Subject: three\r\n\r\nx\r\n")
        self.assertEqual(got[-1], b"a2 OK [APPENDUID 5 102] APPEND completed\r\n")
        self.assertIn(b"* 1 FETCH (FLAGS (\\Flagged))\r\n", got)
        self.assertIn(b"* 5 EXISTS\r\n", got)
        # A file another writer put into the folder is seen as before.
        with open(os.path.join(inbox, placed(200, "afdstRxv")), "wb") as f:
            f.write(MESSAGE)
        got = append(a, "a3", b"Subject: four\r\n\r\nx\r\n")
        self.assertEqual(got[-1], b"a3 OK [APPENDUID 5 103] APPEND completed\r\n")
        self.assertIn(b"* 7 EXISTS\r\n", got)
        self.assertEqual([line for line in a.cmd("f2", "UID FETCH 1:* (UID)") if b"FETCH (" in line],
                         [b"* %d FETCH (UID %d)\r\n" % (n + 1, u) for n, u in enumerate((1, 2, 100, 101, 102, 103, 200))])
        self.assertEqual(check_server_bytes(b"".join(got)), [])

    def test_append_refusals(self):
        c = self.raw()
        c.login("abel@%s" % DOMAIN)
        # Refused before the literal: nothing is read, the session goes on.
        for tag, args, reply in [
                ("r1", "APPEND INBOX {41943041}", b"r1 NO [TOOBIG] APPEND failed, message is too large\r\n"),
                ("r2", "APPEND INBOX", b"r2 BAD APPEND failed, argument error\r\n"),
                ("r3", "APPEND INBOX {0}", b"r3 BAD APPEND failed, argument error\r\n"),
                ("r5", "APPEND ../../cora/FOLDERS/INBOX {5}", b"r5 BAD APPEND failed, argument error\r\n"),
                ("r6", 'APPEND "Bad*Name" {5}', b"r6 BAD APPEND failed, argument error\r\n")]:
            with self.subTest(args=args):
                self.assertEqual(c.cmd(tag, args), [reply])
        # A mailbox written as a literal is read; without the message literal
        # after it the command is refused.
        c.send("r4 APPEND {5}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"INBOX\r\n")
        self.assertEqual(c.until("r4"), [b"r4 BAD APPEND failed, argument error\r\n"])
        self.assertEqual(c.cmd("r7", "NOOP"), [b"r7 OK NOOP completed successfully\r\n"])
        # Read-only only where the target is: the folder opened by EXAMINE.
        c.cmd("e1", "EXAMINE Other")
        self.assertEqual(c.cmd("r8", "APPEND other {5}"), [b"r8 NO APEEND error: read-only\r\n"])
        c.send("r9 APPEND INBOX {5}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"abcde\r\n")
        self.assertRegex(c.line(), rb"^r9 OK \[APPENDUID 7 \d+\] APPEND completed\r\n$")
        before = eml(self.folder("abel", "INBOX"))
        # Something after the literal on its line: refused after the data,
        # nothing stored, nothing left behind.
        c.send("f1 APPEND INBOX {5}")
        self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
        c.sock.sendall(b"vwxyz (\\Seen) {3}\r\n")
        self.assertEqual(c.line(), b"f1 NO APPEND failed\r\n")
        self.assertEqual(c.cmd("f2", "NOOP"), [b"f2 OK NOOP completed successfully\r\n"])
        self.assertEqual(eml(self.folder("abel", "INBOX")), before)
        # A client that goes away in the middle of its literal leaves nothing.
        d = self.raw()
        d.login("abel@%s" % DOMAIN)
        d.cmd("g0", "CREATE Partial")
        d.send("g1 APPEND Partial {100}")
        self.assertEqual(d.line(), b"+ Ready for literal data\r\n")
        d.sock.sendall(b"x" * 60)
        d.close()
        self.assertTrue(wait_for(lambda: not [n for n in os.listdir(self.folders["abel"]) if n.startswith(".")], 20),
                        os.listdir(self.folders["abel"]))
        self.assertEqual(eml(self.folder("abel", "Partial")), [])

    def test_append_over_tls(self):
        store = os.path.join(self.svc.root, "CONFIGS", "CERTSTORE")
        if not wait_for(lambda: os.path.exists(os.path.join(store, DOMAIN + ".crt")), 120):
            self.skipTest("no server certificate was made")
        ctx = ssl.create_default_context(cafile=os.path.join(self.svc.root, "CONFIGS", "MASTER-CA.cer"))
        ctx.check_hostname = False
        s = imaplib.IMAP4_SSL("127.0.0.1", self.svc.ports["IMAP_SSL"], ssl_context=ctx, timeout=30)
        self.addCleanup(s.sock.close)
        s.login("abel@%s" % DOMAIN, PASSWORD)
        # Large enough for many TLS records; the literal ends inside one.
        body = b"Subject: tls\r\n\r\n" + b"x" * 70001 + b"\r\n"
        self.assertEqual(s.create("Secure")[0], "OK")
        typ, data = s.append("Secure", "(\\Flagged)", None, body)
        self.assertEqual(typ, "OK", data)
        [name] = eml(self.folder("abel", "Secure"))
        self.assertEqual(flags_of(name), "aFdstRxv")
        with open(os.path.join(self.folder("abel", "Secure"), name), "rb") as f:
            self.assertEqual(f.read(), body)
        self.assertEqual(s.noop()[0], "OK")

    # ---- CREATE, RENAME, DELETE, SUBSCRIBE ----------------------------------

    def test_create_rename_delete(self):
        c = self.raw()
        c.login("fred@%s" % DOMAIN)
        root = self.folders["fred"]
        for tag, args, reply in [
                ("k1", "CREATE Projects/2024/Q1", b"k1 OK create completed\r\n"),
                ("k2", "CREATE projects", b"k2 NO create failure, can't create mailbox with that name\r\n"),
                ("k3", "CREATE PROJECTS/2024/q1/", b"k3 NO create failure, can't create mailbox with that name\r\n"),
                ("k4", "CREATE work/new", b"k4 OK create completed\r\n"),
                ("k5", "CREATE inbox", b"k5 NO create failure, can't create mailbox with that name\r\n"),
                ("k6", 'CREATE "a*b"', b"k6 NO CREATE failed, folder name is not allowed\r\n"),
                ("k7", "CREATE ../../escape", b"k7 NO create failure, can't create mailbox with that name\r\n"),
                ("k8", "CREATE Work/../../../x", b"k8 NO create failure, can't create mailbox with that name\r\n"),
                ("k9", "CREATE &AC4ALg-/x", b"k9 NO create failure, can't create mailbox with that name\r\n"),
                ("l1", "CREATE &AOQ-rger", b"l1 OK create completed\r\n"),
                ("l2", 'CREATE "Two Words"', b"l2 OK create completed\r\n"),
                ("l3", "CREATE {4}\r\nLitF", b"l3 OK create completed\r\n")]:
            with self.subTest(args=args):
                if "{4}" in args:
                    c.send("%s CREATE {4}" % tag)
                    self.assertEqual(c.line(), b"+ Ready for literal data\r\n")
                    c.sock.sendall(b"LitF\r\n")
                    self.assertEqual(c.until(tag), [reply])
                else:
                    self.assertEqual(c.cmd(tag, args), [reply])
        for path in ("Projects/2024/Q1", "Work/new", "\u00e4rger", "Two Words", "LitF"):
            self.assertTrue(os.path.isdir(os.path.join(root, path)), path)
        self.assertFalse(os.path.exists(os.path.join(root, "projects")))
        self.assertFalse(os.path.exists(os.path.join(root, "..", "..", "escape")))
        self.assertFalse(os.path.exists(os.path.join(root, "work")))

        for tag, args, reply in [
                ("m1", "RENAME Projects Plans", b"m1 OK RENAME completed\r\n"),
                ("m2", "RENAME plans work", b"m2 NO RENAME failed, duplicated filename\r\n"),
                ("m3", "RENAME Missing Elsewhere", b"m3 NO RENAME failed, pathname not found\r\n"),
                ("m4", "RENAME Plans ../../x", b"m4 NO RENAME failed, pathname not found\r\n"),
                ("m5", "RENAME Plans Plans/Sub/Deeper", b"m5 NO RENAME failed, pathname not found\r\n"),
                ("m6", 'RENAME Plans "Pl*ns"', b"m6 NO RENAME failed, folder name is not allowed\r\n"),
                ("m7", "RENAME Zeta Work/Zeta", b"m7 OK RENAME completed\r\n"),
                # The superior names are created as CREATE makes them.
                ("m8", "RENAME Plans New/Parent/Plans", b"m8 OK RENAME completed\r\n")]:
            with self.subTest(args=args):
                self.assertEqual(c.cmd(tag, args), [reply])
        self.assertTrue(os.path.isdir(os.path.join(root, "New", "Parent", "Plans", "2024", "Q1")))
        self.assertTrue(os.path.isdir(os.path.join(root, "Work", "Zeta")))
        self.assertFalse(os.path.exists(os.path.join(root, "Projects")))
        self.assertFalse(os.path.exists(os.path.join(root, "Plans")))
        self.assertNotIn("Sub", os.listdir(os.path.join(root, "New", "Parent", "Plans")))  # m5 made nothing
        # New levels are not subscribed (nobody asked), the moved folder keeps its state.
        self.assertEqual(c.cmd("m9", 'LSUB "" "New/%"'), [b"m9 OK LSUB completed successfully\r\n"])
        self.assertIn(b'* LIST () "/" "New/Parent"\r\n', c.cmd("n0", 'LIST "" "New/%"'))

        # RENAME INBOX moves its messages and leaves INBOX, and its subfolders.
        os.makedirs(os.path.join(root, "INBOX", "Child"))
        self.assertEqual(c.cmd("n1", "RENAME inbox Old"), [b"n1 OK RENAME completed\r\n"])
        self.assertEqual(len(eml(os.path.join(root, "Old"))), 2)
        self.assertEqual(eml(os.path.join(root, "INBOX")), [])
        self.assertTrue(os.path.isdir(os.path.join(root, "INBOX", "Child")))

        # DELETE looks before it touches anything.
        for tag, args, reply in [
                ("d1", "DELETE Work", b"d1 NO delete failed\r\n"),
                ("d2", "DELETE INBOX", b"d2 NO DELETE failed, INBOX cannot be deleted\r\n"),
                ("d3", "DELETE inbox", b"d3 NO DELETE failed, INBOX cannot be deleted\r\n"),
                ("d4", 'DELETE "a*b"', b"d4 NO DELETE failed, folder name is not allowed\r\n"),
                ("d5", "DELETE Nowhere", b"d5 NO delete failed\r\n"),
                ("d6", "DELETE ../../../fred", b"d6 NO delete failed\r\n"),
                ("d7", "DELETE new/parent/plans/2024/q1", b"d7 OK delete complete\r\n"),
                ("d8", "DELETE Old", b"d8 OK delete complete\r\n")]:
            with self.subTest(args=args):
                self.assertEqual(c.cmd(tag, args), [reply])
        self.assertEqual(len(eml(os.path.join(root, "Work"))), 1)  # untouched by the refused DELETE
        self.assertFalse(os.path.exists(os.path.join(root, "New", "Parent", "Plans", "2024", "Q1")))
        self.assertFalse(os.path.exists(os.path.join(root, "Old")))
        self.assertTrue(os.path.isdir(os.path.join(root, "INBOX")))

        # What a client does: RENAME into a parent that does not exist yet.
        m = self.imap()
        m.login("fred@%s" % DOMAIN, PASSWORD)
        self.assertEqual(m.create("pyR")[0], "OK")
        self.assertEqual(m.rename("pyR", "newparent/child"), ("OK", [b"RENAME completed"]))
        self.assertTrue(os.path.isdir(os.path.join(root, "newparent", "child")))
        self.assertEqual(m.select("newparent/child")[0], "OK")

    def test_subscriptions_and_list(self):
        c = self.raw()
        c.login("lena@%s" % DOMAIN)

        def names(reply, word="LIST"):
            self.assertRegex(reply[-1], rb"^\S+ OK %s completed successfully\r\n$" % word.encode())
            return sorted(reply[:-1])

        def line(name, word="LIST"):
            return b'* %s () "/" "%s"\r\n' % (word.encode(), name.encode())

        # Every account has its standard folders besides its own.
        standard = ["Deleted Items", "INBOX", "Items Sent", "SPAM"]
        every = standard + ["INBOX/Kept", "Plain", "Work", "Work/Deep", "Work/Deep/Er", "Work?", "Workshop"]
        for tag, ref, pattern, expected in [
                ("t1", '""', "*", every),
                ("t2", '""', "%", standard + ["Plain", "Work", "Work?", "Workshop"]),
                ("t3", '""', "work/%", ["Work/Deep"]),
                ("t4", '"Work/"', "%", ["Work/Deep"]),
                ("t5", '""', "Work*", ["Work", "Work/Deep", "Work/Deep/Er", "Work?", "Workshop"]),
                ("t6", '""', "Work%", ["Work", "Work?", "Workshop"]),
                ("t7", '""', '"Work?"', ["Work?"]),
                ("t8", '""', "inbox", ["INBOX"]),
                ("t9", '""', "*/Er", ["Work/Deep/Er"]),
                ("u1", '""', "Nothing", []),
                ("u2", '""', '"Work//x"', [])]:
            with self.subTest(pattern=pattern, ref=ref):
                self.assertEqual(names(c.cmd(tag, "LIST %s %s" % (ref, pattern))), sorted(line(n) for n in expected))
        self.assertEqual(c.cmd("v1", 'LIST "" ""'), [b'* LIST (\\Noselect) "/" ""\r\n',
                                                      b"v1 OK LIST completed successfully\r\n"])
        self.assertEqual(c.cmd("v2", 'LIST "" "a@b"'),
                         [b"v2 NO LIST failed, illegal character(s) found in reference or mailbox name\r\n"])
        self.assertEqual(c.cmd("v3", 'LSUB "" "x,y"'),
                         [b"v3 NO LSUB failed, illegal character(s) found in reference or mailbox name\r\n"])

        # The unsubscribed marker hides the folder itself from LSUB only (its
        # subscribed subfolders stay listed), and moves with the folder.
        self.assertEqual(c.cmd("w1", "UNSUBSCRIBE work"), [b"w1 OK UNSUBSCRIBE completed\r\n"])
        self.assertEqual(c.cmd("w2", "SUBSCRIBE Nowhere"), [b"w2 OK SUBSCRIBE completed\r\n"])
        subscribed = [n for n in every if n != "Work"]
        self.assertEqual(names(c.cmd("w3", 'LSUB "" "*"'), "LSUB"), sorted(line(n, "LSUB") for n in subscribed))
        self.assertEqual(names(c.cmd("w4", 'LIST "" "*"')), sorted(line(n) for n in every))
        self.assertEqual(c.cmd("w5", "RENAME Work Job"), [b"w5 OK RENAME completed\r\n"])
        self.assertNotIn(line("Job", "LSUB"), c.cmd("w6", 'LSUB "" "*"'))
        self.assertEqual(c.cmd("w7", "SUBSCRIBE job"), [b"w7 OK SUBSCRIBE completed\r\n"])
        self.assertIn(line("Job/Deep/Er", "LSUB"), c.cmd("w8", 'LSUB "" "*"'))

        # Names outside ASCII in modified UTF-7, or as UTF-8 once enabled.
        c.cmd("x1", "CREATE &AOQ-rger")
        self.assertIn(line("&AOQ-rger"), c.cmd("x2", 'LIST "" "%"'))
        # imaplib lists the same folders.
        m = self.imap()
        m.login("lena@%s" % DOMAIN, PASSWORD)
        typ, data = m.list('""', "%")
        self.assertEqual(typ, "OK")
        self.assertIn(b'() "/" "INBOX"', data)

    # ---- filter rules on the folder event --------------------------------------

    def test_filter_rule_runs_on_append_and_copy(self):
        rules = os.path.join(self.svc.root, "CONFIGS", "FILTER")
        os.makedirs(rules, exist_ok=True)
        # APPEND and COPY run the rules with loop counter 1.
        keys = {"ACTION1": "ACT_COPY_MSG", "ACTION1_P1": "Filed", "TARGET_NAME": "filer",
                "CONDITION1_ON": "MSG_MV_SPECIFIC", "CONDITION1_IF": "Z-FOLDER-NAME", "CONDITION1_HAS": "EQUAL",
                "CONDITION1_KEY": "Incoming", "CONDITION2_ON": "MSG_MV_SPECIFIC", "CONDITION2_IF": "Z-LOOP-COUNTER",
                "CONDITION2_HAS": "EQUAL", "CONDITION2_KEY": "1", "CONDITION_SELECTOR": "AND",
                "RULEENABLED": "YES", "RULECONTINUE": "YES"}
        text = RULE_HEADER + "".join("%s=%s\r\n" % (k, keys[k]) for k in sorted(keys))
        path = os.path.join(rules, "Folder-Event.ini")
        with open(path + ".part", "w", encoding="utf-8", newline="") as f:
            f.write(text)
        os.rename(path + ".part", path)
        m = self.imap()
        m.login("filer@%s" % DOMAIN, PASSWORD)
        m.create("Incoming")
        filed = self.folder("filer", "Filed")
        # The rule list is reloaded by the service's watcher: append until it
        # has been picked up (bounded).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not eml(filed):
            self.assertEqual(m.append("Incoming", None, None, b"Subject: filed\r\n\r\nx\r\n")[0], "OK")
            wait_for(lambda: eml(filed), 1)
        self.assertTrue(eml(filed))
        count = len(eml(filed))
        m.select("Incoming")
        m.create("Elsewhere")
        self.assertEqual(m.copy("1", "Elsewhere")[0], "OK")  # another folder: no rule fires
        self.assertEqual(len(eml(filed)), count)
        m.select("Elsewhere")
        self.assertEqual(m.copy("1", "Incoming")[0], "OK")
        self.assertEqual(len(eml(filed)), count + 1)


if __name__ == "__main__":
    unittest.main()
