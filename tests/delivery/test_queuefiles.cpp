// Queue names, Message-IDs, slot choice, control files and queue entries.
#include "test_localdelivery_root.h"

#include "delivery/OutboxSlots.h"
#include "delivery/QueueFiles.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Exercises the path of one outgoing message through the queue on a fresh test root. A name is
// formed and claimed by creating a file, a control file is written beside it as "<name>.cmd", and
// only then does the message appear under its own name. The name counter, the next-slot index and
// the slot table are globals that outlive a test, so each test sets those it depends on before its
// first call. The tests check the returned 1 or 0 and also what is left on disk, since other
// threads see a queue entry only through its folder.
struct QueueFiles : ::testing::Test {
    DeliveryTestRoot t;

    // Slot number of an OUTBOX path ("…/OUTBOX/07/…" gives 7).
    static int slot_of(const std::string& path)
    {
        // "/OUTBOX/" is 8 characters long, so the two digits sit at at + 8 and at + 9 and the
        // closing slash at at + 10. The size test comes before that index is read. 0 means "no
        // slot here" and cannot be mistaken for a real one, as slots start at 1.
        const auto at = path.find("/OUTBOX/");
        if (at == std::string::npos || path.size() < at + 11 || path[at + 10] != '/') return 0;
        const std::string two = path.substr(at + 8, 2);
        return DeliveryTestRoot::shape(two, "##") ? std::stoi(two) : 0;
    }
    // Builds the slot table and marks an inclusive range busy. make_slots(1, 0) is an empty range
    // and leaves every slot idle; make_slots(1, 90) fills all first-attempt slots and leaves the
    // retry slots 91 to 95 idle. SetBusy(-1) marks a slot busy without giving it a socket.
    void make_slots(int busy_from, int busy_to)
    {
        i_outbox_wait_stagger = 0;
        APP_create_outbox_slots(nullptr);
        for (int n = busy_from; n <= busy_to; ++n) p_outbox_slots.get(n)->SetBusy(-1);
    }
};

TEST_F(QueueFiles, IncomingNameCarriesTheNameCounterAndIsClaimed)
{
    // The counter is raised before it is used, so 41 gives a name ending in 00000042.
    i_message_name_counter = 41;
    std::string path, id = "unchanged";
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "INCOMING", 0), 1);
    const std::string name = fs::path(path).filename();
    EXPECT_TRUE(DeliveryTestRoot::shape(name, "##################-000000-00000042.eml")) << name;
    EXPECT_EQ(fs::path(path).parent_path(), t.root + "/HOSTS/DEFAULT/INCOMING");
    EXPECT_TRUE(fs::exists(path));  // claimed: created empty
    EXPECT_EQ(fs::file_size(path), 0u);

    // The counter runs up to 1,000,000 and then starts again at 0.
    i_message_name_counter = 999999;
    // 999999 + 1 = 1000000 is still used and fills the eight-digit field as 01000000; the call
    // after it yields 0, not 1000001. Asking for an id as well shows that it carries the same
    // counter value.
    ASSERT_EQ(APP_make_message_file_name(&path, &id, "INCOMING", 0), 1);
    EXPECT_NE(path.find("-01000000.eml"), std::string::npos) << path;
    EXPECT_TRUE(DeliveryTestRoot::shape(id, "##################-######-01000000@mx.example.test")) << id;
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "INCOMING", 0), 1);
    EXPECT_NE(path.find("-00000000.eml"), std::string::npos) << path;

    // An unknown folder key forms nothing and leaves both outputs.
    path = "keep";
    id = "keep";
    EXPECT_EQ(APP_make_message_file_name(&path, &id, "NO-SUCH-KEY", 0), 0);
    EXPECT_EQ(path, "keep");
    EXPECT_EQ(id, "keep");
}

TEST_F(QueueFiles, OutboxNameAndMessageIdShareSlotTimeAndCounter)
{
    make_slots(1, 0);
    i_outbox_next_slot = 7;
    std::string path, id;
    // The folder key is given in lower case here and in upper case elsewhere; both must reach the
    // same folder.
    ASSERT_EQ(APP_make_message_file_name(&path, &id, "outbox", 0), 1);
    const std::string name = fs::path(path).filename();
    ASSERT_TRUE(DeliveryTestRoot::shape(name, "##################-######.eml")) << name;
    EXPECT_EQ(slot_of(path), 7);
    EXPECT_EQ(id, "07" + name.substr(0, 25) + "@mx.example.test");
    // The control-file name is claimed, the message name is still free.
    EXPECT_TRUE(fs::exists(path + ".cmd"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(i_outbox_next_slot.load(), 8);
}

TEST_F(QueueFiles, SlotChoice)
{
    std::string path;
    // Idle slots: one after another, and after 90 back to 1.
    make_slots(1, 0);
    i_outbox_next_slot = 1;
    for (int expect : {1, 2, 3}) {
        ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
        EXPECT_EQ(slot_of(path), expect);
    }
    // The rotation covers slots 1 to 90 only. Slots 91 to 95 are idle here as well, yet the index
    // must go from 90 to 1 and not to 91.
    i_outbox_next_slot = 90;
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
    EXPECT_EQ(slot_of(path), 90);
    EXPECT_EQ(i_outbox_next_slot.load(), 1);

    // The current slot busy: the first idle one, and the index follows it.
    make_slots(5, 5);
    // With 1 and 5 busy and the index at 5, the search begins again at slot 1 instead of going on
    // to 6. It skips 1, takes 2 and leaves the index at 3.
    p_outbox_slots.get(1)->SetBusy(-1);
    i_outbox_next_slot = 5;
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
    EXPECT_EQ(slot_of(path), 2);
    EXPECT_EQ(i_outbox_next_slot.load(), 3);

    // All first-attempt slots busy: the bulk flag keeps the current index.
    make_slots(1, 90);
    // The last argument is the bulk flag. With it set, a full table costs no folder comparison:
    // slot 40 is taken although it is busy.
    i_outbox_next_slot = 40;
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 1), 1);
    EXPECT_EQ(slot_of(path), 40);
}

TEST_F(QueueFiles, AllSlotsBusyChoosesTheLightestSlotFolder)
{
    make_slots(1, 90);
    // Slot 1 is made heavy so that the lowest number does not win by default. The others hold 100
    // + n bytes, and the extra files then shift the order: slot 2 would win with 102 bytes if its
    // second file were not added to the sum.
    DeliveryTestRoot::write(t.slot(1) + "/a.eml", std::string(2048, 'x'));
    for (int n = 2; n <= 90; ++n) DeliveryTestRoot::write(t.slot(n) + "/a.eml", std::string(100 + n, 'x'));
    DeliveryTestRoot::write(t.slot(2) + "/b.eml", std::string(10, 'x'));  // 2: 112 bytes
    DeliveryTestRoot::write(t.slot(3) + "/b.cmd", std::string(1, 'x'));   // 3: 104 bytes, the least
    // The index points at 60 to show that it has no say once every slot is busy. Slot 4 also holds
    // 104 bytes (100 + 4), so the answer 3 also settles a tie: the lower number wins.
    i_outbox_next_slot = 60;
    std::string path;
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
    EXPECT_EQ(slot_of(path), 3);

    // An empty slot folder wins at once.
    fs::remove(t.slot(2) + "/a.eml");
    fs::remove(t.slot(2) + "/b.eml");
    ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
    EXPECT_EQ(slot_of(path), 2);
}

TEST_F(QueueFiles, ConcurrentCallersNeverShareAName)
{
    make_slots(1, 0);
    std::mutex m;
    std::set<std::string> names;
    // Atomic because the threads count failures outside the mutex, which guards only the set of
    // names.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        // k is captured by value, because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 150; ++i) {
                std::string path;
                // The three ways to get a name run against each other: threads 0, 3 and 6 ask for
                // INCOMING, 1, 4 and 7 for OUTBOX with the bulk flag, 2 and 5 for retry slot 91.
                // The calls are made before the lock is taken, so they really overlap.
                int ok = k % 3 == 0   ? APP_make_message_file_name(&path, nullptr, "INCOMING", 0)
                         : k % 3 == 1 ? APP_make_message_file_name(&path, nullptr, "OUTBOX", 1)
                                      : APP_make_outbox_slot_file_name(91, &path);
                if (!ok) {
                    ++failures;
                    continue;
                }
                std::lock_guard<std::mutex> g(m);
                names.insert(path);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The set drops duplicates, so 8 * 150 = 1200 entries means that no two calls returned the
    // same path.
    EXPECT_EQ(names.size(), 8u * 150u);
    // Names asked in the same millisecond for one slot differ in the
    // collision counter.
    int collided = 0;
    for (const auto& n : names) collided += n.find("-000000.eml") == std::string::npos ? 1 : 0;
    EXPECT_GT(collided, 0);
}

TEST_F(QueueFiles, SlotFileNameRefusesSlotsOutsideTheQueue)
{
    std::string path = "keep";
    EXPECT_EQ(APP_make_outbox_slot_file_name(0, &path), 0);
    EXPECT_EQ(APP_make_outbox_slot_file_name(96, &path), 0);
    EXPECT_EQ(path, "keep");
    // A direct request may name any slot from 1 to 95, including the retry slots that the rotation
    // leaves out.
    ASSERT_EQ(APP_make_outbox_slot_file_name(95, &path), 1);
    EXPECT_EQ(slot_of(path), 95);
    // A missing slot folder is made rather than failing the entry.
    fs::remove_all(t.slot(11));
    ASSERT_EQ(APP_make_outbox_slot_file_name(11, &path), 1);
    EXPECT_TRUE(fs::exists(path + ".cmd"));
}

// A filled control record shared by the tests below. The fields not set here must still be
// written, as keys with an empty value. The subject holds " = " on purpose, so that a reader
// splitting at any but the first equals sign is caught.
OutboxCmdFile routing_cmd()
{
    OutboxCmdFile c;
    c.rtry = "6";
    c.mail = "alice@example.test";
    c.rcpt = "bob@remote.test";
    c.acct = "alice";
    c.domn = "example.test";
    c.iadr = "127.0.0.1";
    c.size = "1234";
    c.spam = "0";
    c.viru = "0";
    c.noti = "1";
    c.ccto = "0";
    c.subj = "Hello = world";
    c.arch = "1";
    return c;
}

TEST_F(QueueFiles, ControlFileTextHasEveryKeyInItsOrder)
{
    EXPECT_EQ(APP_format_queue_cmd_text(routing_cmd()),
              "RTRY=6\r\nMAIL=alice@example.test\r\nMALT=\r\nRCPT=bob@remote.test\r\nRALT=\r\n"
              "ACCT=alice\r\nDOMN=example.test\r\nIADR=127.0.0.1\r\nSIZE=1234\r\nSPAM=0\r\nVIRU=0\r\n"
              "NOTI=1\r\nCCTO=0\r\nSUBJ=Hello = world\r\nEMSG=\r\nARCH=1\r\nBIND=\r\nEHLO=\r\n"
              "NOBF=\r\nNOAF=\r\n");
    OutboxCmdFile notice = routing_cmd();
    // The notice form stops after EHLO: 18 keys instead of 20. "EHLO=\r\n" is 7 characters, hence
    // the substr below.
    notice.notice_form = true;
    const std::string text = APP_format_queue_cmd_text(notice);
    EXPECT_EQ(text.substr(text.size() - 7), "EHLO=\r\n");
    EXPECT_EQ(text.find("NOBF"), std::string::npos);
}

TEST_F(QueueFiles, ControlValuesCannotAddLinesAndTheFirstKeyCounts)
{
    OutboxCmdFile c = routing_cmd();
    // The explicit length is needed because a plain literal would end at the embedded NUL. 32
    // counts the 31 characters and the literal's own closing NUL. CR, LF and NUL each become one
    // space, which gives the two spaces after "line"; the space from the last NUL is trimmed by
    // the time the value is read back.
    c.subj = std::string("line\r\nRCPT=evil@attacker.test\0x", 32);
    c.mail = "a\nb";
    c.noaf = "2026-01-01\r";
    const std::string path = t.slot(5) + "/entry.eml.cmd";
    ASSERT_EQ(APP_write_queue_cmd_file(path, c), 1);
    const std::string text = DeliveryTestRoot::read(path);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    qor::TextMap m;
    ASSERT_EQ(APP_read_queue_cmd_file(path, m), 1);
    EXPECT_EQ(m["RCPT"], "bob@remote.test");
    EXPECT_EQ(m["SUBJ"], "line  RCPT=evil@attacker.test x");
    EXPECT_EQ(m["MAIL"], "a b");
    EXPECT_EQ(m["NOAF"], "2026-01-01");
    // Exactly the 20 keys of the format: the line break inside the subject has added no entry.
    EXPECT_EQ(m.size(), 20u);

    // A hand-made file with a repeated key: the first line counts.
    DeliveryTestRoot::write(path, "RCPT=first@x.test\r\nRCPT=second@x.test\r\n");
    qor::TextMap d;
    ASSERT_EQ(APP_read_queue_cmd_file(path, d), 1);
    EXPECT_EQ(d["RCPT"], "first@x.test");
}

TEST_F(QueueFiles, ReaderTakesLfLinesCommentsAndValuesHoldingEquals)
{
    const std::string path = t.slot(5) + "/lf.eml.cmd";
    // One case per line: a comment, spaces around key and value, a blank line, a value with
    // further equals signs, a key without any, an empty key, and a last line without a line end.
    DeliveryTestRoot::write(path,
                            "# written by hand\nRTRY = 1 \n\nSUBJ=a=b = c\nNOVALUE\n=orphan\nMAIL=x@y.test");
    // The map is filled before the read to show that reading merges. A key found in the file
    // replaces the old value, others stay. The rule that the first line counts therefore holds
    // within one file, not against what the map already had.
    qor::TextMap m{{"RTRY", "old"}, {"OTHER", "kept"}};
    ASSERT_EQ(APP_read_queue_cmd_file(path, m), 1);
    EXPECT_EQ(m["RTRY"], "1");
    EXPECT_EQ(m["SUBJ"], "a=b = c");
    EXPECT_EQ(m["NOVALUE"], "");
    EXPECT_EQ(m["MAIL"], "x@y.test");
    EXPECT_EQ(m["OTHER"], "kept");
    EXPECT_EQ(m.count(""), 0u);
    EXPECT_EQ(m.count("NOBF"), 0u);  // absent stays absent

    // Round trip through the map form keeps every value.
    qor::TextMap full;
    ASSERT_EQ(APP_write_queue_cmd_file(path, routing_cmd()), 1);
    ASSERT_EQ(APP_read_queue_cmd_file(path, full), 1);
    // Comparing the formatted texts checks all keys at once, including the empty ones.
    EXPECT_EQ(APP_format_queue_cmd_text(APP_queue_cmd_from_map(full)), APP_format_queue_cmd_text(routing_cmd()));

    qor::TextMap none{{"A", "1"}};
    // A missing file gives 0 and leaves the caller's map as it was.
    EXPECT_EQ(APP_read_queue_cmd_file(t.slot(5) + "/missing.eml.cmd", none), 0);
    EXPECT_EQ(none.size(), 1u);
}

TEST_F(QueueFiles, EntriesBecomeVisibleControlFileFirst)
{
    make_slots(1, 0);
    const std::string spool = t.root + "/HOSTS/DEFAULT/INCOMING/spool.eml";
    // A large spool file makes the copy take longer, which gives the scanner more chance to look
    // in the middle of it.
    DeliveryTestRoot::write(spool, std::string(200000, 'm'));

    // A scanner that looks at the slot folders the way the queue workers do:
    // every message file it finds must already have its control file.
    std::atomic<bool> done{false};
    std::atomic<int> orphans{0}, seen{0};
    std::thread scanner([&] {
        while (!done.load()) {
            for (int n = 1; n <= 4; ++n) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(t.slot(n), ec)) {
                    const std::string p = e.path();
                    if (p.size() < 4 || p.substr(p.size() - 4) != ".eml") continue;
                    ++seen;
                    // The order of the two looks matters: the message is seen first and its
                    // control file checked afterwards. Nothing in this test removes a control
                    // file, so a missing one can only mean that the message became visible too
                    // early.
                    if (!fs::exists(p + ".cmd")) ++orphans;
                }
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        std::string path;
        // Keeps the entries in slots 1 to 4, the only folders the scanner reads. Odd rounds copy
        // the spool file, even rounds write text from memory, so both writers are held to the same
        // order.
        i_outbox_next_slot = 1 + i % 4;
        ASSERT_EQ(APP_make_message_file_name(&path, nullptr, "OUTBOX", 0), 1);
        OutboxCmdFile c = routing_cmd();
        int ok = i % 2 ? APP_write_queue_entry(path, c, spool)
                       : APP_write_queue_entry_data(path, c, "Subject: x\r\n\r\nbody\r\n");
        ASSERT_EQ(ok, 1);
        EXPECT_TRUE(fs::exists(path));
        qor::TextMap m;
        ASSERT_EQ(APP_read_queue_cmd_file(path + ".cmd", m), 1);
        EXPECT_EQ(m["RCPT"], "bob@remote.test");
    }
    // Must be set before the join, as the scanner loops until it sees it.
    done = true;
    scanner.join();
    EXPECT_EQ(orphans.load(), 0);
    // Without this the orphan check would also pass if the scanner had never met a message.
    EXPECT_GT(seen.load(), 0);
}

// A complete entry in a first-attempt slot wakes that slot's worker; a
// postponed entry and the retry slots wait for their timed scans. A sent
// entry loses its control file at once, so no later scan can send it again.
TEST_F(QueueFiles, CompleteEntriesWakeTheirSlotAndSentEntriesLoseTheirControlFile)
{
    make_slots(1, 0);
    struct Case {
        int slot;
        QueueWake wake;
        bool woken;
    } cases[] = {
        {3, QueueWake::now, true},
        {11, QueueWake::next_scan, false},
        {91, QueueWake::now, false},
    };
    for (const Case& c : cases) {
        // A wake from the previous case would still be set, so all three events are cleared before
        // each case.
        for (int n : {3, 11, 91}) p_outbox_slots.get(n)->wake_event.reset();
        std::string path;
        ASSERT_EQ(APP_make_outbox_slot_file_name(c.slot, &path), 1);
        ASSERT_EQ(APP_write_queue_entry_data(path, routing_cmd(), "Subject: x\r\n\r\nbody\r\n", c.wake), 1);
        EXPECT_EQ(p_outbox_slots.get(c.slot)->wake_event.is_set(), c.woken) << c.slot;
        for (int n : {3, 11, 91}) {
            if (n == c.slot) continue;
            EXPECT_FALSE(p_outbox_slots.get(n)->wake_event.is_set()) << c.slot << " woke " << n;
        }

        EXPECT_EQ(APP_mark_queue_entry_sent(path), 1);
        EXPECT_FALSE(fs::exists(path + ".cmd"));
        EXPECT_TRUE(fs::exists(path));  // the worker finishes with it after QUIT
    }
}

TEST_F(QueueFiles, FailedEntriesLeaveNothingVisible)
{
    std::string path;
    ASSERT_EQ(APP_make_outbox_slot_file_name(3, &path), 1);
    // The source cannot be read: the control file goes again.
    EXPECT_EQ(APP_write_queue_entry(path, routing_cmd(), t.root + "/no-such-spool.eml"), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".cmd"));

    // An existing message is never replaced, and its control file stays.
    ASSERT_EQ(APP_write_queue_entry_data(path, routing_cmd(), "original"), 1);
    // This failure must not clean up like the one above: the .cmd file now belongs to the entry
    // already in place, and removing it would stop that message from being sent.
    EXPECT_EQ(APP_write_queue_entry_data(path, routing_cmd(), "other"), 0);
    EXPECT_EQ(DeliveryTestRoot::read(path), "original");
    EXPECT_TRUE(fs::exists(path + ".cmd"));

    // A staged file moves into place behind its control file.
    std::string second;
    ASSERT_EQ(APP_make_outbox_slot_file_name(3, &second), 1);
    // The staged name ends in ".tmp", so a scan for ".eml" files passes over it until it is moved.
    const std::string staged = second + ".tmp";
    DeliveryTestRoot::write(staged, "notice text");
    ASSERT_EQ(APP_publish_queue_entry(staged, second, routing_cmd()), 1);
    EXPECT_EQ(DeliveryTestRoot::read(second), "notice text");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(fs::exists(second + ".cmd"));
    // Nothing staged: nothing written.
    std::string third;
    ASSERT_EQ(APP_make_outbox_slot_file_name(3, &third), 1);
    EXPECT_EQ(APP_publish_queue_entry(third + ".tmp", third, routing_cmd()), 0);
    EXPECT_FALSE(fs::exists(third));
}

TEST_F(QueueFiles, NameTimeIsTheStampOfANewName)
{
    // A name just made carries the time it was made.
    std::string path;
    // The stamp has whole milliseconds, so it can lie up to one millisecond before the clock
    // reading taken ahead of the call: 5.0007 s is stamped as 5.000 s. The margin allows for that.
    const auto before = std::chrono::system_clock::now() - std::chrono::milliseconds(1);
    ASSERT_EQ(APP_make_outbox_slot_file_name(91, &path), 1);
    const auto after = std::chrono::system_clock::now() + std::chrono::milliseconds(1);
    std::chrono::system_clock::time_point when;
    ASSERT_TRUE(APP_outbox_name_time(fs::path(path).filename().string(), &when));
    EXPECT_LE(before, when);
    EXPECT_LE(when, after);
    // The stamp: UTC date, time and four digits of milliseconds.
    ASSERT_TRUE(APP_outbox_name_time("202612161030050123-000001.eml", &when));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count(),
              1797417005123LL);
    // Names a hand placed there: no stamp, an impossible date or milliseconds.
    for (const char* name : {"", "x.eml", "20261216103005012-0.eml", "202613161030050123-000001.eml",
                             "202612161030051000-000001.eml", "2026121610300a0123-000001.eml"})
        EXPECT_FALSE(APP_outbox_name_time(name, &when)) << name;
}

TEST_F(QueueFiles, SlotWaitsAndStates)
{
    i_outbox_wait_stagger = 0;
    // The four values try a fraction, zero, an excessive number and text. 0.1 hour is kept as
    // 360000 ms, 500 hours is cut to 168, and both "0" and "junk" end as one hour. Slot 95 has no
    // key here and gets 36 hours.
    cmap_config.replace({{"SMTP_RESEND_1ST_WAIT_HR", "0.1"},
                         {"SMTP_RESEND_2ND_WAIT_HR", "0"},
                         {"SMTP_RESEND_3RD_WAIT_HR", "500"},
                         {"SMTP_RESEND_4TH_WAIT_HR", "junk"}});
    std::vector<int> started;
    APP_create_outbox_slots([&](std::shared_ptr<OutboxSlot> s) { started.push_back(s->number); });
    ASSERT_EQ(started.size(), 95u);
    EXPECT_EQ(started.front(), 1);
    EXPECT_EQ(started.back(), 95);

    struct Expect {
        int slot;
        int wait_ms;
        const char* text;
    };
    // First-attempt slots wait 25000 ms plus 100 ms per slot number, so slot 90 has 25000 + 9000 =
    // 34000. Their text shows only the common 25 seconds.
    for (const Expect& e : {Expect{1, 25100, "00h:00m:25s"}, Expect{2, 25200, "00h:00m:25s"},
                            Expect{90, 34000, "00h:00m:25s"}, Expect{91, 360000, "00h:06m:00s"},
                            Expect{92, 3600000, "01h:00m:00s"}, Expect{93, 604800000, "168h:00m:00s"},
                            Expect{94, 3600000, "01h:00m:00s"}, Expect{95, 129600000, "36h:00m:00s"}}) {
        auto s = p_outbox_slots.get(e.slot);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->number.load(), e.slot);
        EXPECT_EQ(s->wait_ms.load(), e.wait_ms) << e.slot;
        EXPECT_EQ(s->wait_text, e.text) << e.slot;
        EXPECT_EQ(s->tag.load(), kTagOutboxSlot);
        EXPECT_FALSE(s->wake_event.is_set());
    }

    // Busy and idle; the watchdog's break makes a blocked read return.
    auto s = p_outbox_slots.get(4);
    int sv[2];
    // The other end stays open and silent, so nothing but the break can end the read. The read
    // must return 0, end of stream. It does not matter whether the reader is already blocked when
    // the break comes, as a later read returns 0 too.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    s->SetBusy(sv[0]);
    EXPECT_EQ(s->busy.load(), 1);
    EXPECT_EQ(s->connection.load(), sv[0]);
    std::thread reader([&] {
        char c;
        EXPECT_EQ(::read(sv[0], &c, 1), 0);
    });
    EXPECT_EQ(s->BreakConnection(), 1);
    reader.join();
    s->SetIdle();
    EXPECT_EQ(s->busy.load(), 0);
    EXPECT_EQ(s->busy_since.load(), 0u);
    // An idle slot has no connection to break, so the call reports 0.
    EXPECT_EQ(s->BreakConnection(), 0);
    ::close(sv[0]);
    ::close(sv[1]);

    // Destroy takes the slot out of the table; holders keep a valid record.
    s->Destroy();
    EXPECT_FALSE(p_outbox_slots.get(4));
    EXPECT_EQ(s->tag.load(), 0);
    // The event is set so that a worker still waiting on it wakes, and the cleared tag tells a
    // holder that the slot is gone.
    EXPECT_TRUE(s->wake_event.is_set());
}

}  // namespace
