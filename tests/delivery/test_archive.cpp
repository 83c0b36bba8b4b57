// Archive copies: the layouts by date and by domain, the archive UID counter
// with its wrap, refused names, and UIDs under concurrent copies.
#include "test_localdelivery_root.h"

#include "delivery/Archive.h"
#include "delivery/LocalDelivery.h"
#include "message/FolderListing.h"
#include "server/AppStartup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Folders are named after today's local date without leading zeros
// ("2024-3" and "5" on 5 March 2024).
struct Archive : ::testing::Test {
    DeliveryTestRoot t;
    int saved_layout = 0;
    std::string month, day;
    void SetUp() override
    {
        // The layout is a global setting that outlives the test, so it is saved here and put back
        // in TearDown. The UID counter is not restored; each SetUp sets it to 1 again.
        saved_layout = i_conf_smtp_archive_dir_structure.load();
        int y = 0, m = 0, d = 0;
        UTL_time_get_today(&y, &m, &d);
        month = std::to_string(y) + "-" + std::to_string(m);
        // The day value already contains the month folder, so the date layout compares two levels
        // while the domain layout uses the month alone.
        day = month + "/" + std::to_string(d);
        i_archive_uidnext = 1;
    }
    void TearDown() override { i_conf_smtp_archive_dir_structure = saved_layout; }
    std::string archive() const { return t.root + "/HOSTS/DEFAULT/ARCHIVE"; }
    static MessageFileNameParts parts_of(const std::string& path)
    {
        MessageFileNameParts p;
        // A non-fatal check is needed because ASSERT macros only work in functions returning void.
        // After a failed parse the caller still gets a parts object and its own comparisons run.
        EXPECT_TRUE(UTL_imap_parse_message_file_name(fs::path(path).filename().string(), &p)) << path;
        return p;
    }
};

TEST_F(Archive, DateLayout)
{
    i_conf_smtp_archive_dir_structure = 0;
    // Starting at 7 shows that the counter is really read: the inbound copy takes 7, the outbound
    // copy 8, and 9 is left as the next.
    i_archive_uidnext = 7;
    std::string in, out;
    ASSERT_EQ(APP_prepare_archive_copy(0, &in, "bob", "example.test"), 1);
    EXPECT_EQ(fs::path(in).parent_path(), archive() + "/INBOUND/" + day);
    EXPECT_TRUE(fs::is_directory(archive() + "/INBOUND/" + day));
    EXPECT_EQ(parts_of(in).uid, 7u);
    EXPECT_EQ(parts_of(in).flags, "afdstRxv");
    EXPECT_FALSE(fs::exists(in));  // the caller copies the message there

    // The date layout needs neither user nor domain, so empty names are accepted here.
    ASSERT_EQ(APP_prepare_archive_copy(1, &out, "", ""), 1);
    EXPECT_EQ(fs::path(out).parent_path(), archive() + "/OUTBOUND/" + day);
    EXPECT_EQ(parts_of(out).uid, 8u);
    EXPECT_EQ(i_archive_uidnext.load(), 9);
    EXPECT_EQ(cmap_archive_account.value("UIDNEXT"), "9");
    AccountRecord r;
    APP_load_user_ini(s_archive_account_ini.get(), &r, 0);
    EXPECT_GE(std::stoll(r["UIDNEXT"]), 9);  // the file is a block ahead

    // No date root in the folder map: no path and no UID taken.
    cmap_folders.update([](qor::ConfigMap& f) { f.erase("ARCHIVE-IN"); });
    // The old text must be cleared on refusal, so a caller can't go on with a path from an earlier
    // call.
    std::string none = "stale";
    EXPECT_EQ(APP_prepare_archive_copy(0, &none, "bob", "example.test"), 0);
    EXPECT_EQ(none, "");
    EXPECT_EQ(i_archive_uidnext.load(), 9);
    // The map entry is still erased here, so this covers a null path together with a missing root:
    // the call must return 0 without writing through the pointer.
    EXPECT_EQ(APP_prepare_archive_copy(0, nullptr, "bob", "example.test"), 0);
}

TEST_F(Archive, DomainLayout)
{
    i_conf_smtp_archive_dir_structure = 1;
    struct Case {
        int direction;
        const char* user;
        const char* domain;
        const char* folder;  // below ARCHIVE, the month folder added; nullptr: refused
    };
    // The direction picks INBOX or OUTBOX, and an empty user or domain becomes "unknown". Names
    // that are only dots or contain a slash are refused, since they would change the folder level.
    const Case cases[] = {
        {0, "alice", "example.test", "example.test/alice/INBOX"},
        {1, "alice", "example.test", "example.test/alice/OUTBOX"},
        {0, "carol", "", "unknown/carol/INBOX"},
        {1, "", "example.test", "example.test/unknown/OUTBOX"},
        {0, "../x", "example.test", nullptr},
        {0, "..", "example.test", nullptr},
        {1, "alice", "a/b", nullptr},
        {1, "alice", ".", nullptr},
    };
    // This advances only on accepted rows. The four accepted ones take 1 to 4 and leave 5. The
    // refused rows come last, so a UID spent on a refusal shows up only in the counter check after
    // the loop.
    std::uint64_t expect_uid = 1;
    for (const auto& c : cases) {
        std::string path = "stale";
        const int r = APP_prepare_archive_copy(c.direction, &path, c.user, c.domain);
        if (!c.folder) {
            EXPECT_EQ(r, 0) << c.user << "@" << c.domain;
            EXPECT_EQ(path, "");
            continue;
        }
        ASSERT_EQ(r, 1) << c.folder;
        EXPECT_EQ(fs::path(path).parent_path(), archive() + "/" + c.folder + "/" + month);
        EXPECT_EQ(parts_of(path).uid, expect_uid++);
        EXPECT_EQ(parts_of(path).flags, "afdstRxv");
    }
    // Both month folders of an account exist after its first copy.
    EXPECT_TRUE(fs::is_directory(archive() + "/unknown/carol/OUTBOX/" + month));
    EXPECT_EQ(i_archive_uidnext.load(), static_cast<std::int64_t>(expect_uid));
    // A refused name created nothing outside the archive.
    EXPECT_FALSE(fs::exists(archive() + "/x"));
    // One level up from the domain folder, "../x" would land in ARCHIVE; this checks the level
    // above that too.
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/DEFAULT/x"));

    // The same domain in another letter case lands in the existing folder.
    std::string again;
    // On a case-sensitive file system a plain path join would create a second folder,
    // EXAMPLE.TEST, and split the account's archive.
    ASSERT_EQ(APP_prepare_archive_copy(0, &again, "alice", "EXAMPLE.TEST"), 1);
    EXPECT_EQ(fs::path(again).parent_path(), archive() + "/example.test/alice/INBOX/" + month);
}

TEST_F(Archive, UidWrapsAfterTheTop)
{
    i_conf_smtp_archive_dir_structure = 0;
    // This is the largest 32-bit value, the limit for an IMAP UID. The next one must be 1, not 0,
    // because IMAP UIDs are nonzero; the second copy uses it and leaves 2.
    i_archive_uidnext = 4294967295LL;
    std::string a, b;
    ASSERT_EQ(APP_prepare_archive_copy(0, &a, "bob", "example.test"), 1);
    ASSERT_EQ(APP_prepare_archive_copy(0, &b, "bob", "example.test"), 1);
    EXPECT_EQ(parts_of(a).uid_text, "4294967295");
    EXPECT_EQ(parts_of(b).uid_text, "1");
    EXPECT_EQ(cmap_archive_account.value("UIDNEXT"), "2");
}

TEST_F(Archive, ConcurrentCopiesAndArchiveViewNeverRepeatAUid)
{
    i_conf_smtp_archive_dir_structure = 1;
    t.add_account("bob");
    i_archive_uidnext = 100;
    std::mutex mu;
    std::set<std::string> uids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads make 40 copies each, 320 in all, so a counter starting at 100 must end at
    // exactly 420. Threads 3 and 7 go through the delivery call, the other six through the archive
    // copy.
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            // Copies from this point may use either layout depending on timing. UIDs must stay
            // unique across the switch, so the counter can't be kept per layout.
            if (k == 4) i_conf_smtp_archive_dir_structure = 0;  // a layout change while copies run
            for (int i = 0; i < 40; ++i) {
                std::string path, uid;
                int ok;
                if (k % 4 == 3) {
                    // IMAP APPEND into the archive view: the same counter.
                    ok = APP_prepare_local_delivery("", 2, &path, nullptr, nullptr, nullptr, "bob", "example.test",
                                                    "example.test/bob/INBOX", nullptr, 0, &uid, k % 2);
                } else {
                    ok = APP_prepare_archive_copy(k % 2, &path, "bob", "example.test");
                    // The delivery call returns its UID through a parameter, but the archive copy
                    // gives only a path, so the UID is read back from the file name.
                    if (ok) uid = parts_of(path).uid_text;
                }
                if (!ok) {
                    ++failures;
                    continue;
                }
                // The lock covers only the set. Holding it around the calls above would run them
                // one at a time and hide a race in the counter.
                std::lock_guard<std::mutex> g(mu);
                uids.insert(uid);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The set drops duplicates, so any repeated UID makes it smaller than 320. The zero failure
    // count rules out a shortfall from refused copies.
    EXPECT_EQ(uids.size(), 320u);
    EXPECT_EQ(i_archive_uidnext.load(), 420);
    AccountRecord r;
    APP_load_user_ini(s_archive_account_ini.get(), &r, 0);
    // The stored value may run ahead of the live counter but never behind it, or UIDs already
    // given out could be issued again after a reload.
    EXPECT_GE(std::stoll(r["UIDNEXT"]), 420);
}

}  // namespace
