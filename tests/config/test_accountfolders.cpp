// Account folder creation and deletion, and mailbox statistics.
#include "test_accountlookup_root.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs account folder creation and deletion against a private copy of the fixture tree, and mail
// counting against made-up names and a small tree built on the spot. The fixture serves the
// domains before it rebuilds the index, because the deletion tests reach their accounts through
// index entries. The counting tests need no index: one passes single file names to the counter,
// the other lets the folder walk feed the same kinds of totals from real files.
struct Folders : ::testing::Test {
    AccountsTestRoot t{true};
    void SetUp() override
    {
        t.serve_fixture_domains();
        // Replaces the 1 set by the root's constructor; with 0 the rebuild writes no hostdump.ini.
        i_service_mode = 0;
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
    }
};

TEST_F(Folders, CreateMakesTheAccountTreeInLowerCase)
{
    ASSERT_EQ(APP_create_mailbox_folders("NewUser", "Example.ORG"), 1);
    const std::string home = t.users("example.org") + "/newuser";
    for (const char* sub : {"FOLDERS/INBOX", "FOLDERS/SPAM", "FOLDERS/Items Sent", "FOLDERS/Deleted Items",
                            "POP3/INBOX"})
        EXPECT_TRUE(fs::is_directory(home + "/" + sub)) << sub;
    // An existing folder in another letter case is reused.
    ASSERT_EQ(APP_create_mailbox_folders("zed", ""), 1);
    // The request for "zed" must add its subfolders to the fixture's Zed. On a case-sensitive file
    // system a second folder would split one account in two.
    EXPECT_TRUE(fs::is_directory(t.users("DEFAULT") + "/Zed/POP3/INBOX"));
    EXPECT_FALSE(fs::exists(t.users("DEFAULT") + "/zed"));
    // Names that are no folder name create nothing.
    for (const char* bad : {"../evil", "..", "", "a/b", "a:b"}) EXPECT_EQ(APP_create_mailbox_folders(bad, ""), 0) << bad;
    // From HOSTS/DEFAULT/USERS, "../evil" would resolve to exactly this path.
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/DEFAULT/evil"));
}

TEST_F(Folders, DeleteRemovesRecordAndTree)
{
    // A bare name means the default domain's account, so the bob of example.org has to survive.
    EXPECT_EQ(APP_delete_account("bob"), 1);
    EXPECT_FALSE(fs::exists(t.users("DEFAULT") + "/bob"));
    EXPECT_TRUE(fs::exists(t.users("example.org") + "/bob"));
    // Blanks around the name, the at sign and the domain are ignored.
    EXPECT_EQ(APP_delete_account(" dave @ example.org "), 1);
    EXPECT_FALSE(fs::exists(t.users("example.org") + "/dave"));
    i_service_mode = 1;  // not found: no box in the service
    // An unknown account also gives 1, so the result does not tell whether anything was removed.
    EXPECT_EQ(APP_delete_account("nobody@example.org"), 1);
}

TEST_F(Folders, DeleteRefusesFoldersOutsideAUsersFolder)
{
    // An index entry naming a record outside HOSTS/<domain>/USERS.
    const std::string outside = t.root + "/CONFIGS/victim";
    AccountsTestRoot::write_record(outside, "DOMAIN=\r\n");
    cmap_account_index.set("victim", outside + "/info.ini");
    EXPECT_EQ(APP_delete_account("victim"), 1);
    EXPECT_TRUE(fs::exists(outside + "/info.ini"));

    // An account folder that is a link to a folder outside.
    fs::create_directory_symlink(outside, t.users("DEFAULT") + "/linked");
    cmap_account_index.set("linked", t.users("DEFAULT") + "/linked/info.ini");
    // Shows that the look-up accepts the linked account. The record surviving the next call is
    // therefore due to the refusal to delete, not to a name that was not found.
    ASSERT_EQ(APP_is_user_present("", "linked", nullptr, 0), 1);
    EXPECT_EQ(APP_delete_account("linked"), 1);
    EXPECT_TRUE(fs::exists(outside + "/info.ini"));

    // The USERS folder itself does not count as inside; only something below it does. Otherwise
    // one deletion could take a whole domain's accounts.
    EXPECT_FALSE(APP_is_inside_users_folder(t.users("DEFAULT")));
    EXPECT_FALSE(APP_is_inside_users_folder(t.root + "/HOSTS/DEFAULT"));
    EXPECT_TRUE(APP_is_inside_users_folder(t.users("DEFAULT") + "/alice"));
}

TEST(Tally, FileNamesAndExtensions)
{
    struct {
        const char* name;
        const char* ext;
        int counted;
        std::int64_t uid;
    } cases[] = {
        {"202401021030450123-457-afdstRxv.eml", "eml", 1, 457},
        {"202401021030450123-457-afdstRxv.eml", "EML", 1, 457},
        {"202401021030450123-12-afdstRxv.eml", "eml", 1, 100},  // lower: stays
        {"202401021030450123-x-afdstRxv.eml", "eml", 1, 100},
        {"readme", "eml", 0, 100},
        {"notes.txt", "txt", 1, 100},  // not eml: UID untouched
        {"202401021030450123-999-afdstRxv.eml.bak", "eml", 0, 100},
    };
    for (const auto& c : cases) {
        int count = 0, fc = 0, pc = 0;
        // Starting at 100 shows that the highest UID is kept: 457 replaces it, 12 does not, and a
        // middle part that is no number leaves it alone.
        std::int64_t uid = 100;
        StringArray list;
        // The path lies under FOLDERS, so fc rises with count while pc stays 0.
        APP_tally_mail_file(std::string("/r/FOLDERS/INBOX/") + c.name, c.name, &count, c.ext, &list, &fc, &pc, &uid);
        EXPECT_EQ(count, c.counted) << c.name;
        EXPECT_EQ(fc, c.counted) << c.name;
        EXPECT_EQ(pc, 0) << c.name;
        EXPECT_EQ(list.size(), static_cast<std::size_t>(c.counted)) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name << " " << c.ext;
    }
    // Each output pointer may be null when the caller does not want that figure.
    APP_tally_mail_file("/r/POP3/INBOX/a.eml", "a.eml", nullptr, "eml", nullptr, nullptr, nullptr, nullptr);
}

TEST(FolderStats, WalkAddsToTheCallersTotals)
{
    AccountsTestRoot t;
    const std::string home = t.users("DEFAULT") + "/bob";
    AccountsTestRoot::write(home + "/FOLDERS/INBOX/202401010000000000-5-afdstRxv.eml", "12345");
    AccountsTestRoot::write(home + "/FOLDERS/Work/Sub/202401010000000000-9-afdstRxv.eml", "123");
    AccountsTestRoot::write(home + "/POP3/INBOX/202401010000000000-7-afdstRxv.eml", "1");
    AccountsTestRoot::write(home + "/info.ini", "xx");
    // A large sparse file counts with its full 64-bit size.
    {
        int fd = ::open((home + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // Sets the length without writing data: 5 * 1024^3 bytes, too large for a 32-bit sum.
        ASSERT_EQ(::ftruncate(fd, 5368709120LL), 0);
        ::close(fd);
    }
    // Non-zero starting values reveal a walk that resets the totals instead of adding to them.
    std::int64_t total = 10, uid = 0;
    int count = 1, fc = 0, pc = 0;
    StringArray list;
    EXPECT_EQ(APP_get_folder_stats(home, &total, &count, "eml", &list, &fc, &pc, &uid), 1);
    // Bytes are summed for files of every extension: 10 at the start, mails of 5, 3 and 1,
    // info.ini with 2, then the sparse file.
    EXPECT_EQ(total, 10 + 5 + 3 + 1 + 2 + 5368709120LL);
    // Only the three eml files count here, on top of the initial 1.
    EXPECT_EQ(count, 4);
    EXPECT_EQ(fc, 2);
    EXPECT_EQ(pc, 1);
    // The highest of the UIDs 5, 9 and 7, found in a nested folder.
    EXPECT_EQ(uid, 9);
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(i_disk_scan_busy.load(), 0);

    // A missing folder gives 0 and leaves the caller's count as it was.
    EXPECT_EQ(APP_get_folder_stats(home + "/missing", &total, &count, "eml", &list, &fc, &pc, &uid), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(APP_get_folder_stats(home + "/", nullptr, nullptr, "eml", nullptr, nullptr, nullptr, nullptr), 1);
}

}  // namespace
