// The session message index: name reading, the folder scan and build, UID
// repair choices, and the folder-time change test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/AppState.h"
#include "mailbox/MessageIndex.h"
#include "server/AppCmdProcessor.h"

namespace fs = std::filesystem;

namespace {

class TempFolder {
public:
    TempFolder()
    {
        char tmpl[] = "/tmp/qor-index-XXXXXX";
        root = ::mkdtemp(tmpl);
        inbox = root + "/INBOX";
        fs::create_directories(inbox);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void add(const std::string& name, const std::string& body) const
    {
        std::ofstream(inbox + "/" + name, std::ios::binary) << body;
    }
    std::string root, inbox;
};

// A session whose root is the temporary folder, in its INBOX.
void open_inbox(AppCmdProcessor& s, const TempFolder& t)
{
    s.MountMap.clear();
    ASSERT_EQ(s.MountPath("/", t.root), 1);
    s.s_current_path = "/INBOX";
}

struct Repairs {
    std::vector<std::string> names;
    MessageScanHooks hooks()
    {
        MessageScanHooks h;
        h.repair = [this](const std::string& path, const std::string&) {
            names.push_back(fs::path(path).filename().string());
            return true;
        };
        return h;
    }
};

SessionMessageIndex build(const TempFolder& t, Repairs& r)
{
    MessageScanMaps scan;
    MessageScanHooks h = r.hooks();
    EXPECT_EQ(APP_list_message_folder(t.inbox, "/INBOX", "*.eml", scan, h, false), 1);
    SessionMessageIndex index;
    APP_build_message_index(index, scan, h);
    return index;
}

} // namespace

TEST(MessageIndex, ReadsNameFields)
{
    struct Case {
        const char* name;
        bool message;
        const char* uid;
        const char* flags;
    } cases[] = {
        {"202403071005000420-17-aFdSTrxv.eml", true, "17", "aFdSTrxv"},
        {"202403071005000420--17---afdstRxv.eml", true, "17", "afdstRxv"},  // runs of "-" are one separator
        {"202403071005000420-17.eml", true, "17", ""},
        {"nodash.eml", true, "", ""},
        {"stamp--.eml", true, "", ""},
        {"202403071005000420-17-afdstRxv.EML", false, "", ""},
        {"notes.txt", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string uid, flags;
        EXPECT_EQ(UTL_mailbox_split_message_name(c.name, uid, flags), c.message) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
    }
    std::uint64_t v = 0;
    EXPECT_TRUE(UTL_mailbox_uid_value("007", &v));
    EXPECT_EQ(v, 7u);
    EXPECT_FALSE(UTL_mailbox_uid_value("0", nullptr));
    EXPECT_FALSE(UTL_mailbox_uid_value("12abc", nullptr));
    EXPECT_FALSE(UTL_mailbox_uid_value("99999999999999999999", nullptr));  // past 64 bits
}

TEST(MessageIndex, EmptyFolder)
{
    TempFolder t;
    Repairs r;
    SessionMessageIndex index = build(t, r);
    EXPECT_EQ(index.message_count, 0);
    EXPECT_EQ(index.first_unseen, 0);
    EXPECT_EQ(index.highest_uid, 0u);
    EXPECT_EQ(index.lowest_uid, 1u);
}

TEST(MessageIndex, NumbersByUidWithCountsAndSizes)
{
    TempFolder t;
    t.add("202401010000000000-3-afdstRxv.eml", "ccc");
    t.add("202401010000000000-1-afdSTrxv.eml", "a");
    t.add("202401010000000000-2-afDsTRxv.eml", "bb");    // deleted: neither recent nor unseen
    t.add("202401010000000000-10-afdst.eml", "dddd");     // flags not eight letters: never counted
    t.add("202401010000000000-11-afdstRxv.EML", "e");     // capitals: listed but not indexed
    t.add("notes.txt", "x");
    fs::create_directories(t.inbox + "/202401010000000000-12-afdstRxv.eml");  // a folder is no message
    ::symlink("/etc/hostname", (t.inbox + "/202401010000000000-13-afdstRxv.eml").c_str());
    Repairs r;
    SessionMessageIndex index = build(t, r);
    ASSERT_EQ(index.message_count, 4);
    EXPECT_EQ(index.at(1)->uid, 1u);
    EXPECT_EQ(index.at(2)->uid, 2u);
    EXPECT_EQ(index.at(3)->uid, 3u);
    EXPECT_EQ(index.at(4)->uid_text, "10");
    EXPECT_EQ(index.at(3)->size_text, "3");
    EXPECT_EQ(index.total_size, 10);
    EXPECT_EQ(index.recent_count, 1);   // only UID 3
    EXPECT_EQ(index.first_unseen, 3);
    EXPECT_EQ(index.lowest_uid, 1u);
    EXPECT_EQ(index.highest_uid, 10u);
    EXPECT_EQ(index.find_uid(2), 2);
    EXPECT_EQ(index.find_seq_text("2"), 2);
    EXPECT_EQ(index.find_seq_text("02"), 0);  // numbers are looked up as written
    EXPECT_EQ(index.find_seq_text("5"), 0);
    EXPECT_EQ(index.at(1)->path, t.inbox + "/202401010000000000-1-afdSTrxv.eml");
    EXPECT_TRUE(r.names.empty());
}

TEST(MessageIndex, RepairsMissingEmptyOddAndRepeatedUids)
{
    TempFolder t;
    t.add("202401010000000000-5-afdstRxv.eml", "first of 5");
    t.add("202401010000000001-5-afdstRxv.eml", "second of 5");
    t.add("202401010000000002-005-afdSTrxv.eml", "third of 5, leading zeros");
    t.add("202401010000000000--afdstRxv.eml", "empty UID field");
    t.add("nodash.eml", "no UID field");
    t.add("202401010000000000-12abc-afdstRxv.eml", "not a number");
    t.add("202401010000000000-0-afdstRxv.eml", "zero");
    t.add("202401010000000000-7-afdstRxv.eml", "seven");
    Repairs r;
    SessionMessageIndex index = build(t, r);
    ASSERT_EQ(index.message_count, 2);  // numbers without gaps
    EXPECT_EQ(index.at(1)->name, "202401010000000000-5-afdstRxv.eml");
    EXPECT_EQ(index.at(2)->uid, 7u);
    std::sort(r.names.begin(), r.names.end());
    EXPECT_EQ(r.names, (std::vector<std::string>{"202401010000000000--afdstRxv.eml",
                                                 "202401010000000000-0-afdstRxv.eml",
                                                 "202401010000000000-12abc-afdstRxv.eml",
                                                 "202401010000000001-5-afdstRxv.eml",
                                                 "202401010000000002-005-afdSTrxv.eml", "nodash.eml"}));
}

TEST(MessageIndex, StopFlagEndsTheBuildKeepingWhatWasIndexed)
{
    TempFolder t;
    for (int i = 1; i <= 900; ++i) t.add("202401010000000000-" + std::to_string(i) + "-afdstRxv.eml", "x");
    MessageScanMaps scan;
    MessageScanHooks h;
    ASSERT_EQ(APP_list_message_folder(t.inbox, "/INBOX", "*.eml", scan, h, false), 1);
    EXPECT_EQ(scan.full_paths.size(), 900u);
    int asked = 0;
    h.stopping = [&] { return ++asked >= 2; };  // stops at the second test (name 800)
    SessionMessageIndex index;
    APP_build_message_index(index, scan, h);
    EXPECT_EQ(index.message_count, 799);
}

TEST(MessageIndex, SessionScanUsesTheMountAndRefusesReentry)
{
    TempFolder t;
    t.add("202401010000000000-1-afdstRxv.eml", "one");
    t.add("202401010000000000-2-afdstRxv.eml", "two");
    AppCmdProcessor s(kProtocolPop3, nullptr);
    open_inbox(s, t);
    s.i_scan_running = 1;
    EXPECT_EQ(s.CMD_LIST(0, "*.eml"), 0);  // another scan of the session runs
    EXPECT_EQ(s.MessageIndex.message_count, 0);
    s.i_scan_running = 0;
    EXPECT_EQ(s.CMD_LIST(0, "*.eml"), 1);
    EXPECT_EQ(s.MessageIndex.message_count, 2);
    EXPECT_EQ(s.i_scan_running.load(), 0);
    EXPECT_EQ(s.MessageIndex.at(2)->size, 3);

    s.s_current_path = "/NOWHERE";
    s.CMD_ZZZ_ClearMessageIndex();
    EXPECT_EQ(s.CMD_LIST(0, "*.eml"), 1);  // a folder that does not map lists nothing
    EXPECT_EQ(s.MessageIndex.message_count, 0);
}

TEST(MessageIndex, FolderChangeWithinOneSecondIsSeen)
{
    TempFolder t;
    AppCmdProcessor s(kProtocolImap, nullptr);
    open_inbox(s, t);
    const std::string key = APP_folder_key(t.inbox);
    EXPECT_EQ(key, APP_folder_key(t.inbox + "/"));

    // No entry yet: nothing is reported and nothing is created.
    EXPECT_EQ(s.IMAP_ZZZZ_update_folder_time(), 0);
    EXPECT_FALSE(cmap_folder_time.contains(key));

    cmap_folder_time.set(key, APP_folder_time_text(t.inbox));
    EXPECT_EQ(s.IMAP_ZZZZ_update_folder_time(), 0);
    // A writer of this process notes its change: seen whatever the clock.
    APP_note_folder_change(t.inbox);
    EXPECT_EQ(s.IMAP_ZZZZ_update_folder_time(), 1);
    EXPECT_EQ(s.IMAP_ZZZZ_update_folder_time(), 0);
    // A file added by anyone a few milliseconds later: the nanosecond time moves.
    usleep(20000);
    t.add("202401010000000000-1-afdstRxv.eml", "x");
    EXPECT_EQ(s.IMAP_ZZZZ_update_folder_time(), 1);

    // The rescan follows the change and takes the new message in.
    usleep(20000);
    t.add("202401010000000000-2-afdstRxv.eml", "y");
    s.IMAP_ZZZZ_rescan_if_changed();
    EXPECT_EQ(s.MessageIndex.message_count, 2);
    EXPECT_EQ(cmap_folder_time.value(key), APP_folder_time_text(t.inbox));
    cmap_folder_time.erase(key);
}

TEST(MessageIndex, RescanReloadsTheAccountRecordOnlyWhenFound)
{
    TempFolder t;
    AppCmdProcessor s(kProtocolImap, nullptr);
    open_inbox(s, t);
    s.s_user_name = "bob";
    s.s_host = "example.test";
    s.cmap_account = {{"DOMAIN", "example.test"}, {"UIDVALIDITY", "7"}, {"INIPATH", t.root + "/bob/info.ini"}};
    fs::create_directories(t.root + "/bob");
    fs::create_directories(t.root + "/other");
    std::ofstream(t.root + "/other/info.ini", std::ios::binary) << "DOMAIN=other.test\r\nUIDVALIDITY=999\r\n";
    cmap_domains.set("example.test", t.root);
    // The only "bob" left is another domain's: the look-up fails after
    // reading that record, and the session keeps its own.
    cmap_user_count.set("bob", "1");
    cmap_user_path.set("bob", t.root + "/other/info.ini");
    s.i_rescan_wanted = 1;
    s.IMAP_ZZZZ_rescan_if_changed();
    EXPECT_EQ(s.cmap_account["UIDVALIDITY"], "7");
    EXPECT_EQ(s.cmap_account["DOMAIN"], "example.test");
    // Found again: the record is read anew.
    std::ofstream(t.root + "/bob/info.ini", std::ios::binary) << "DOMAIN=example.test\r\nUIDVALIDITY=8\r\n";
    cmap_account_index.set("bob@example.test", t.root + "/bob/info.ini");
    s.IMAP_ZZZZ_rescan_if_changed();
    EXPECT_EQ(s.cmap_account["UIDVALIDITY"], "8");
    // Changed again at once, to the same size and maybe the same time
    // stamps: too fresh to judge by its times, the bytes tell.
    s.IMAP_ZZZZ_rescan_if_changed();
    std::ofstream(t.root + "/bob/info.ini", std::ios::binary) << "DOMAIN=example.test\r\nUIDVALIDITY=9\r\n";
    s.IMAP_ZZZZ_rescan_if_changed();
    EXPECT_EQ(s.cmap_account["UIDVALIDITY"], "9");
    s.cmap_account["FULLNAME"] = "kept while the file stays as read";
    s.IMAP_ZZZZ_rescan_if_changed();
    EXPECT_EQ(s.cmap_account["FULLNAME"], "kept while the file stays as read");
    cmap_account_index.erase("bob@example.test");
    cmap_user_count.erase("bob");
    cmap_user_path.erase("bob");
    cmap_domains.erase("example.test");
}

namespace {

SessionMessageIndex index_of(const std::vector<std::pair<std::uint64_t, std::string>>& messages)
{
    SessionMessageIndex index;
    for (const auto& [uid, flags] : messages) {
        MessageIndexEntry e;
        e.uid = uid;
        e.uid_text = std::to_string(uid);
        e.flags = flags;
        e.recent = UTL_mailbox_flags_recent(flags);
        e.name = "202401010000000000-" + e.uid_text + "-" + flags + ".eml";
        e.path = "/f/" + e.name;
        index.entries.push_back(e);
    }
    APP_recount_message_index(index);
    return index;
}

} // namespace

TEST(MessageIndex, MergeMatchesByUidAndKeepsNumbersWhenAsked)
{
    const auto old = index_of({{1, "afdstrxv"}, {2, "afdstrxv"}, {3, "afdstRxv"}, {4, "afDstrxv"}});
    // Message 1 was read elsewhere (renamed), 2 and 4 are gone, 5 arrived.
    const auto fresh = index_of({{1, "afdStrxv"}, {3, "afdstRxv"}, {5, "afdstRxv"}});

    SessionMessageIndex a = old;
    MessageIndexChanges ca;
    APP_merge_message_index(a, fresh, true, ca);
    EXPECT_EQ(ca.expunged, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(ca.flags_changed, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(ca.added, 1);
    EXPECT_FALSE(ca.deferred);
    ASSERT_EQ(a.message_count, 3);
    EXPECT_EQ(a.at(1)->path, "/f/202401010000000000-1-afdStrxv.eml");
    EXPECT_EQ(a.find_uid(5), 3);
    EXPECT_EQ(a.recent_count, 2);
    EXPECT_EQ(a.first_unseen, 2);
    EXPECT_EQ(a.highest_uid, 5u);

    SessionMessageIndex b = old;
    MessageIndexChanges cb;
    APP_merge_message_index(b, fresh, false, cb);
    EXPECT_TRUE(cb.expunged.empty());
    EXPECT_TRUE(cb.deferred);
    EXPECT_EQ(cb.flags_changed, (std::vector<std::int32_t>{1}));
    ASSERT_EQ(b.message_count, 5);  // 2 and 4 keep their numbers until they may be reported
    EXPECT_EQ(b.find_uid(4), 4);
    EXPECT_EQ(b.find_uid(5), 5);

    // Nothing changed: nothing to say.
    SessionMessageIndex c = fresh;
    MessageIndexChanges cc;
    APP_merge_message_index(c, fresh, true, cc);
    EXPECT_TRUE(cc.expunged.empty() && cc.flags_changed.empty() && cc.added == 0);
}

TEST(MessageIndex, NameWithFlags)
{
    const struct {
        const char* name;
        const char* flags;
        const char* want;
    } cases[] = {
        {"202401010000000000-7-afdstRxv.eml", "afdStrxv", "202401010000000000-7-afdStrxv.eml"},
        {"202401010000000000--7--afdstRxv.eml", "AfdStrxv", "202401010000000000--7--AfdStrxv.eml"},
        {"202401010000000000-7.eml", "afdStrxv", ""},
        {"202401010000000000-7-afdstRxv.eml", "short", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(APP_message_name_with_flags(c.name, c.flags), c.want) << c.name;
}

TEST(MessageIndex, FinderFollowsRenamedMessagesAndTellsGoneOnes)
{
    TempFolder t;
    t.add("202401010000000000-1-afdstrxv.eml", "one");
    t.add("202401010000000000-2-afdstrxv.eml", "two");
    t.add("202401010000000000-3-afdstrxv.eml", "three");
    Repairs r;
    SessionMessageIndex index = build(t, r);
    ASSERT_EQ(index.message_count, 3);
    MessageFileFinder finder;
    auto rename = [&](const std::string& from, const std::string& to) {
        ASSERT_EQ(::rename((t.inbox + "/" + from).c_str(), (t.inbox + "/" + to).c_str()), 0);
    };
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Another session flagged message 1: it is found by UID with its flags,
    // and stays readable through the pin whatever happens to its name.
    rename("202401010000000000-1-afdstrxv.eml", "202401010000000000-1-aFdstrxv.eml");
    bool changed = false;
    PinnedMessage pin;
    ASSERT_EQ(APP_pin_message_file(*index.at(1), finder, pin, &changed), 1);
    EXPECT_TRUE(changed);
    EXPECT_EQ(index.at(1)->flags, "aFdstrxv");
    EXPECT_EQ(index.at(1)->path, t.inbox + "/202401010000000000-1-aFdstrxv.eml");
    EXPECT_EQ(index.at(1)->name_lower, "202401010000000000-1-afdstrxv.eml");
    rename("202401010000000000-1-aFdstrxv.eml", "202401010000000000-1-afdstrxv.eml");
    EXPECT_EQ(read(pin.path()), "one");
    EXPECT_EQ(index.message_count, 3);  // the index is never rebuilt

    // A name from the finder's earlier listing that is gone too: listed again.
    rename("202401010000000000-3-afdstrxv.eml", "202401010000000000-3-Afdstrxv.eml");
    rename("202401010000000000-3-Afdstrxv.eml", "202401010000000000-3-AfdStrxv.eml");
    changed = false;
    EXPECT_EQ(APP_locate_message_file(*index.at(3), finder, &changed), 1);
    EXPECT_EQ(index.at(3)->flags, "AfdStrxv");
    // A change applies to the flags the file carries now: nothing is lost.
    rename("202401010000000000-3-AfdStrxv.eml", "202401010000000000-3-AFdStrxv.eml");
    auto add_draft = [](const std::string& f) { return f.substr(0, 4) + "T" + f.substr(5); };
    EXPECT_EQ(APP_change_message_flags(*index.at(3), finder, add_draft), 1);
    EXPECT_EQ(index.at(3)->flags, "AFdSTrxv");
    EXPECT_TRUE(fs::exists(t.inbox + "/202401010000000000-3-AFdSTrxv.eml"));

    // Removed by another session: gone, for every way in.
    fs::remove(t.inbox + "/202401010000000000-2-afdstrxv.eml");
    EXPECT_EQ(APP_pin_message_file(*index.at(2), finder, pin), 0);
    EXPECT_FALSE(pin.pinned());
    EXPECT_EQ(APP_locate_message_file(*index.at(2), finder), 0);
    EXPECT_EQ(APP_change_message_flags(*index.at(2), finder, add_draft), -1);

    // A folder under the UID is never taken for the message.
    fs::create_directories(t.inbox + "/202401010000000000-2-afdStrxv.eml");
    EXPECT_EQ(APP_pin_message_file(*index.at(2), finder, pin), 0);
}

TEST(MessageIndex, RecentIsTakenByOneSessionAndKeptAcrossMerges)
{
    TempFolder t;
    t.add("202401010000000000-1-afdstRxv.eml", "a");
    t.add("202401010000000000-2-afdStrxv.eml", "b");
    Repairs r;
    SessionMessageIndex first = build(t, r);
    SessionMessageIndex second = build(t, r);
    ASSERT_EQ(first.recent_count, 1);  // as found on disk, before taking

    EXPECT_EQ(APP_take_recent_messages(first), 1);
    EXPECT_EQ(first.recent_count, 1);
    EXPECT_TRUE(first.at(1)->recent);
    EXPECT_EQ(first.at(1)->name, "202401010000000000-1-afdstrxv.eml");  // the letter is off the disk
    EXPECT_EQ(APP_message_session_flags(*first.at(1)), "afdstRxv");
    // The other session built its index before: its rename finds the file gone.
    EXPECT_EQ(APP_take_recent_messages(second), 0);
    EXPECT_EQ(second.recent_count, 0);
    EXPECT_EQ(APP_message_session_flags(*second.at(1)), "afdstrxv");

    // A merge keeps the session's \Recent and reports no flag change for
    // the letter it took.
    SessionMessageIndex fresh = build(t, r);
    MessageIndexChanges c;
    APP_merge_message_index(first, fresh, true, c);
    EXPECT_TRUE(c.flags_changed.empty());
    EXPECT_TRUE(first.at(1)->recent);
    EXPECT_EQ(first.recent_count, 1);
}

// Flag changes move the counts one message at a time; after each change of
// the table they equal a whole count of the index.
TEST(MessageIndex, CountsFollowEachFlagChangeAsAWholeCountWould)
{
    SessionMessageIndex index;
    for (const char* flags : {"afdstrxv", "afdstRxv", "afDstrxv", "afdSTrxv", "afdst", "afdstrxv"}) {
        MessageIndexEntry e;
        e.flags = flags;
        e.recent = UTL_mailbox_flags_recent(flags);
        e.uid = index.entries.size() + 1;
        e.name_lower = "m" + std::to_string(e.uid);
        index.entries.push_back(e);
    }
    APP_recount_message_index(index);
    EXPECT_EQ(index.first_unseen, 1);
    EXPECT_EQ(index.status_messages, 5);  // the five-letter flags count nowhere
    EXPECT_EQ(index.status_unseen, 3);    // 1, 2 and 6; the deleted one is left out
    EXPECT_EQ(index.status_recent, 1);

    struct Change {
        std::int32_t seq;
        const char* flags;
        int recent;  // -1: as it was
    };
    const Change changes[] = {
        {1, "afdStrxv", -1},  // the first unseen is seen: the next one is found
        {2, "afdSTrxv", -1},  // and again, past the seen ones, to 6
        {6, "afdStrxv", -1},  // none unseen is left
        {4, "afdsTrxv", -1},  // unseen again before nothing
        {3, "afdstrxv", -1},  // undeleted: counted unseen, first again
        {3, "afDstrxv", 1},   // deleted while recent for the session: neither
        {5, "afdstrxv", 0},   // a flags text that can be counted now
        {2, "afdsTrxv", 0},   // unseen and no longer recent
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(std::to_string(c.seq) + " " + c.flags);
        {
            MessageFlagsWatch watch(index, c.seq);
            index.at(c.seq)->flags = c.flags;
            if (c.recent >= 0) index.at(c.seq)->recent = c.recent == 1;
        }
        SessionMessageIndex whole = index;
        APP_count_message_flags(whole);
        EXPECT_EQ(index.first_unseen, whole.first_unseen);
        EXPECT_EQ(index.recent_count, whole.recent_count);
        EXPECT_EQ(index.status_messages, whole.status_messages);
        EXPECT_EQ(index.status_recent, whole.status_recent);
        EXPECT_EQ(index.status_unseen, whole.status_unseen);
    }
    EXPECT_EQ(index.first_unseen, 2);
}

// The names alone tell whether a folder is still what the index holds; each
// change of the table makes them differ.
TEST(MessageIndex, FolderNamesMatchTheIndexUntilAMessageComesGoesOrIsRenamed)
{
    struct Case {
        const char* what;
        void (*change)(const TempFolder&);
    };
    const Case cases[] = {
        {"a new message", [](const TempFolder& t) { t.add("202401010000000000-3-afdstRxv.eml", "c"); }},
        {"a message gone", [](const TempFolder& t) { fs::remove(t.inbox + "/202401010000000000-2-afdstrxv.eml"); }},
        {"flags renamed",
         [](const TempFolder& t) {
             fs::rename(t.inbox + "/202401010000000000-2-afdstrxv.eml", t.inbox + "/202401010000000000-2-afdStrxv.eml");
         }},
        {"a link named as a message",
         [](const TempFolder& t) {
             ASSERT_EQ(::symlink("/etc/hostname", (t.inbox + "/202401010000000000-4-afdstrxv.eml").c_str()), 0);
         }},
        {"a capital extension", [](const TempFolder& t) { t.add("202401010000000000-5-afdstrxv.EML", "e"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder t;
        t.add("202401010000000000-1-afdSTrxv.eml", "a");
        t.add("202401010000000000-2-afdstrxv.eml", "bb");
        t.add("notes.txt", "not a message");
        Repairs r;
        SessionMessageIndex index = build(t, r);
        EXPECT_TRUE(APP_folder_names_match_index(t.inbox, index));
        EXPECT_TRUE(APP_folder_names_match_index(t.inbox + "/", index));
        c.change(t);
        EXPECT_FALSE(APP_folder_names_match_index(t.inbox, index));
    }
}
