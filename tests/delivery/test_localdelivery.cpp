// Local delivery: folder choice, stored-message names, UIDNEXT and its wrap,
// the spam folder, folder copies and the archive view.
#include "test_localdelivery_root.h"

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

// A new fixture object, and so a new data root, is built for each test. Bob's record starts at
// UIDNEXT 17 and UIDVALIDITY 5, and the expected names and Message-IDs below are computed from
// these two values.
struct LocalDelivery : ::testing::Test {
    DeliveryTestRoot t;
    void SetUp() override { t.add_account("bob", {{"UIDNEXT", "17"}, {"UIDVALIDITY", "5"}}); }

    // Delivery with the common arguments; returns the result.
    int deliver(const std::string& folder, int spam, std::string* imap, std::string* pop3 = nullptr,
                std::string* flags = nullptr, std::string* uid = nullptr, const std::string& stamp = "",
                std::string* id = nullptr, std::string* name = nullptr)
    {
        // The domain is passed as "Example.TEST" while the folders lie under example.test, so each
        // call through this helper also depends on the domain being matched without regard to
        // case. The helper's arguments are in a different order from the function's; strings left
        // as nullptr are outputs the caller doesn't want.
        return APP_prepare_local_delivery(stamp, 0, imap, pop3, name, id, "bob", "Example.TEST", folder, flags,
                                          spam, uid, 1);
    }
};

// Follows one plain delivery through all its outputs: both paths, the bare file name, the UID, the
// flags and the Message-ID must agree on the same UID.
TEST_F(LocalDelivery, NewMailNameUidAndMessageId)
{
    std::string imap, pop3, name, id, uid, flags;
    ASSERT_EQ(deliver("", 0, &imap, &pop3, &flags, &uid, "", &id, &name), 1);
    const std::string home = t.home("bob");
    EXPECT_EQ(imap, home + "/FOLDERS/INBOX/" + name);
    EXPECT_EQ(pop3, home + "/POP3/INBOX/" + name);
    // The name is eighteen digits, the UID, then eight flag letters, joined by hyphens. With
    // UIDNEXT at 17 the UID part must be 17 itself, the value before the counter moves.
    EXPECT_TRUE(DeliveryTestRoot::shape(name, "##################-17-afdstRxv.eml")) << name;
    MessageFileNameParts parts;
    ASSERT_TRUE(UTL_imap_parse_message_file_name(name, &parts));  // what the mailbox side reads
    EXPECT_EQ(parts.uid, 17u);
    EXPECT_EQ(parts.flags, "afdstRxv");
    EXPECT_EQ(uid, "17");
    EXPECT_EQ(flags, "afdstRxv");
    // The part before the @ is UIDVALIDITY directly followed by the UID, so 5 and 17 give 517. The
    // part after it is the host name that the data root sets.
    EXPECT_EQ(id, "517@mx.example.test");
    // The file's UIDNEXT lies beyond every UID handed out (a block ahead).
    EXPECT_GE(std::stoull(t.record_value("bob", "UIDNEXT")), 18u);
    // UIDVALIDITY may change only when the UIDs wrap; an ordinary delivery leaves it as it was.
    EXPECT_EQ(t.record_value("bob", "UIDVALIDITY"), "5");
    EXPECT_FALSE(fs::exists(imap));  // no data written here
}

// Folder names are cleaned at the edges and checked as a whole: one leading and one trailing slash
// are dropped, as in "/Work/", while empty parts, dot parts, control characters and reserved
// characters refuse the delivery.
TEST_F(LocalDelivery, FolderChoiceAndRefusals)
{
    struct Case {
        std::string folder;
        const char* stored;  // below FOLDERS; nullptr: refused
    };
    const Case cases[] = {
        {"/", "INBOX"},
        {"/Work/", "Work"},
        {"Projects/2024", "Projects/2024"},
        {"inbox", "INBOX"},  // the existing folder in its own case
        {"a:b", nullptr},
        {"a\\b", nullptr},
        {"what?", nullptr},
        {"..", nullptr},
        {"/../bob", nullptr},
        {"Work/../../x", nullptr},
        {"a//b", nullptr},
        {"./x", nullptr},
        {"x/.", nullptr},
        {"bad\x01name", nullptr},
        {"///", nullptr},
    };
    for (const auto& c : cases) {
        // Read before each case, because the accepted cases move the counter. A refused folder
        // must leave the stored UIDNEXT exactly as it was.
        const std::string before = t.record_value("bob", "UIDNEXT");
        // Both outputs start with text in them. An empty string afterwards therefore proves that a
        // refusal clears them, so a caller can't go on with a path from an earlier message.
        std::string imap = "stale", pop3 = "stale";
        const int r = deliver(c.folder, 0, &imap, &pop3);
        if (!c.stored) {
            EXPECT_EQ(r, 0) << c.folder;
            EXPECT_EQ(imap, "") << c.folder;
            EXPECT_EQ(pop3, "") << c.folder;
            EXPECT_EQ(t.record_value("bob", "UIDNEXT"), before) << c.folder;
            continue;
        }
        ASSERT_EQ(r, 1) << c.folder;
        EXPECT_EQ(fs::path(imap).parent_path(), t.home("bob") + "/FOLDERS/" + c.stored) << c.folder;
        // Work and Projects/2024 are not among the folders made with the account, so finding them
        // as directories shows that delivery creates a missing folder, nested ones included.
        EXPECT_TRUE(fs::is_directory(fs::path(imap).parent_path())) << c.folder;
    }
    // The "inbox" case must land in the existing INBOX. On a case-sensitive file system a second
    // folder in small letters would split the mailbox in two.
    EXPECT_FALSE(fs::exists(t.home("bob") + "/FOLDERS/inbox"));
}

TEST_F(LocalDelivery, SpamScoreChoosesSpamAndMarksTheFlags)
{
    // The counter belongs to the whole process and other tests may have moved it, so only the
    // difference from this starting value is checked.
    const int garbage = i_mail_garbage.load();
    std::string imap, flags;
    ASSERT_EQ(deliver("", 3, &imap, nullptr, &flags), 1);
    EXPECT_EQ(fs::path(imap).parent_path(), t.home("bob") + "/FOLDERS/SPAM");
    // The spam mark is the seventh letter, x turned into X; the other seven letters stay as in the
    // default afdstRxv.
    EXPECT_EQ(flags, "afdstRXv");
    EXPECT_NE(imap.find("-afdstRXv.eml"), std::string::npos);
    EXPECT_EQ(i_mail_garbage.load(), garbage + 1);

    // A named folder stays; only the mark is set.
    flags.clear();
    // The flags string is both input and output, so it is emptied first; otherwise the letters
    // returned by the previous call would count as given flags.
    ASSERT_EQ(deliver("Junk", 3, &imap, nullptr, &flags), 1);
    EXPECT_EQ(fs::path(imap).parent_path(), t.home("bob") + "/FOLDERS/Junk");
    EXPECT_EQ(flags, "afdstRXv");
    // The garbage counter stands still here: it moves when the score sends a message to SPAM, not
    // when a message in a named folder is merely marked.
    EXPECT_EQ(i_mail_garbage.load(), garbage + 1);

    // Given flags keep their letters; too short with a spam score, or not
    // letters at all, is refused.
    flags = "AFdStrxv";
    // A score of 0 leaves given flags alone, so the capitals A, F and S must turn up unchanged in
    // the file name.
    ASSERT_EQ(deliver("", 0, &imap, nullptr, &flags), 1);
    EXPECT_NE(imap.find("-AFdStrxv.eml"), std::string::npos);
    // "afd" has no seventh letter to mark. The other two have the full eight characters, so their
    // refusal comes from the slash or dot, which would otherwise end up inside the file name.
    for (std::string bad : {std::string("afd"), std::string("afd/tRxv"), std::string("afd.tRxv")}) {
        flags = bad;
        EXPECT_EQ(deliver("", 3, &imap, nullptr, &flags), 0) << bad;
        EXPECT_EQ(imap, "");
    }
}

// 4294967295 is the largest 32-bit UID. It is still handed out, and then UIDNEXT goes back to 1.
// UIDVALIDITY has to change in the same step, because IMAP clients would otherwise take the reused
// UIDs for messages they already know.
TEST_F(LocalDelivery, UidWrapRaisesUidValidity)
{
    t.add_account("max", {{"UIDNEXT", "4294967295"}, {"UIDVALIDITY", "4294967295"}});
    std::string imap, uid;
    ASSERT_EQ(APP_prepare_local_delivery("", 0, &imap, nullptr, nullptr, nullptr, "max", "example.test", "", nullptr,
                                         0, &uid, 0),
              1);
    EXPECT_EQ(uid, "4294967295");
    EXPECT_NE(imap.find("-4294967295-afdstRxv.eml"), std::string::npos);
    EXPECT_EQ(t.record_value("max", "UIDNEXT"), "1");
    EXPECT_EQ(t.record_value("max", "UIDVALIDITY"), "1");  // past the top it starts again at 1

    t.add_account("wrap", {{"UIDNEXT", "4294967295"}, {"UIDVALIDITY", "9"}});
    std::string out;
    // Folder copies draw on the same counter and wrap it in the same way. Here UIDVALIDITY has
    // room left, so it simply goes from 9 to 10.
    ASSERT_EQ(APP_prepare_folder_copy(&out, "wrap", "example.test", "Items Sent"), 1);
    EXPECT_NE(out.find("-4294967295-afdStrxv.eml"), std::string::npos);
    EXPECT_EQ(t.record_value("wrap", "UIDNEXT"), "1");
    EXPECT_EQ(t.record_value("wrap", "UIDVALIDITY"), "10");
}

TEST_F(LocalDelivery, StampArgumentIsUsedOnlyWhenItIsEighteenDigits)
{
    // Eighteen digits in the form delivery accepts. The refused stamps below are one digit short,
    // one too long, and two of the right length that contain other characters, one of them a path.
    const std::string s18 = "202403071005000420";
    for (const std::string& stamp : {s18.substr(0, 17), s18 + "1", std::string("20240307100500042x"),
                                     std::string("../../../../etc/xx")}) {
        std::string name;
        // A stamp that isn't accepted is no error: the call still returns 1 and builds the name
        // with a stamp of its own.
        ASSERT_EQ(deliver("", 0, nullptr, nullptr, nullptr, nullptr, stamp, nullptr, &name), 1);
        EXPECT_NE(name.substr(0, 18), stamp.substr(0, 18)) << stamp;
        MessageFileNameParts parts;
        // Parsing the name shows that nothing of the refused stamp, such as its slashes, has found
        // its way into the stored name.
        EXPECT_TRUE(UTL_imap_parse_message_file_name(name, &parts)) << name;
        EXPECT_EQ(parts.flags, "afdstRxv");
    }
    std::string name;
    ASSERT_EQ(deliver("", 0, nullptr, nullptr, nullptr, nullptr, s18, nullptr, &name), 1);
    // The accepted stamp must be followed directly by the hyphen, so it is used whole and nothing
    // is added to it.
    EXPECT_EQ(name.substr(0, 19), s18 + "-");
}

TEST_F(LocalDelivery, UnknownAccountAndUnservedDomainGiveNothing)
{
    std::string imap = "x";
    EXPECT_EQ(APP_prepare_local_delivery("", 0, &imap, nullptr, nullptr, nullptr, "nobody", "example.test", "",
                                         nullptr, 0, nullptr, 1),
              0);
    EXPECT_EQ(imap, "");
    // The user name becomes part of a path, so "../bob" must fail as an unknown account and not
    // lead out of the USERS folder.
    EXPECT_EQ(APP_prepare_local_delivery("", 0, &imap, nullptr, nullptr, nullptr, "../bob", "example.test", "",
                                         nullptr, 0, nullptr, 1),
              0);
    // Folder copies keep the same rule as deliveries: on failure the output is emptied, not left
    // with its old text.
    std::string out = "x";
    EXPECT_EQ(APP_prepare_folder_copy(&out, "nobody", "example.test", "Items Sent"), 0);
    EXPECT_EQ(out, "");
}

// Folder copies are stricter about names than deliveries. An empty folder is refused here, where a
// delivery would take INBOX, and so is a trailing slash, which a delivery drops.
TEST_F(LocalDelivery, FolderCopyFlagsAndNames)
{
    struct Case {
        const char* folder;
        const char* stored;  // nullptr: refused
        const char* flags;
    };
    // Copies into Deleted Items and Items Sent get S and a small r in their flags; other folders
    // get the same letters as new mail. The stored spelling comes from the existing folder,
    // whatever case the caller used.
    const Case cases[] = {
        {"deleted items", "Deleted Items", "afdStrxv"},
        {"ITEMS SENT", "Items Sent", "afdStrxv"},
        {"Archive", "Archive", "afdstRxv"},
        {"/Projects/2024", "Projects/2024", "afdstRxv"},
        {"", nullptr, nullptr},
        {"a|b", nullptr, nullptr},
        {"../../x", nullptr, nullptr},
        {"Projects/", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        const int r = APP_prepare_folder_copy(&out, "bob", "EXAMPLE.test", c.folder);
        if (!c.stored) {
            EXPECT_EQ(r, 0) << c.folder;
            EXPECT_EQ(out, "") << c.folder;
            continue;
        }
        ASSERT_EQ(r, 1) << c.folder;
        EXPECT_EQ(fs::path(out).parent_path(), t.home("bob") + "/FOLDERS/" + c.stored) << c.folder;
        EXPECT_NE(out.find(std::string("-") + c.flags + ".eml"), std::string::npos) << out;
        EXPECT_TRUE(fs::is_directory(fs::path(out).parent_path()));
    }
    // Four copies are accepted, starting at 17, so UIDs 17 to 20 are used up and the stored
    // counter must be at least 21.
    EXPECT_GE(std::stoull(t.record_value("bob", "UIDNEXT")), 21u);
}

// The second argument 1 switches to the archive view: the folder is looked up below the archive
// root and the UID comes from the archive's own counter, although bob is still named as the
// account.
TEST_F(LocalDelivery, ArchiveViewUsesTheArchiveCounter)
{
    i_archive_uidnext = 41;
    // These outputs start with recognisable values, because the archive view treats them
    // differently: the POP3 path is emptied, while the Message-ID is left untouched.
    std::string imap, pop3 = "x", uid, id = "keep", flags = "AFDSTRXV";
    ASSERT_EQ(APP_prepare_local_delivery("202401010000000000", 1, &imap, &pop3, nullptr, &id, "bob", "example.test",
                                         "2024-3/5", &flags, 3, &uid, 1),
              1);
    EXPECT_EQ(fs::path(imap).parent_path(), t.root + "/HOSTS/DEFAULT/ARCHIVE/2024-3/5");
    // Neither the given capitals nor the spam score of 3 shows in the name; archive files carry
    // the default flags.
    EXPECT_TRUE(DeliveryTestRoot::shape(fs::path(imap).filename(), "##################-41-afdstRxv.eml")) << imap;
    // The stamp passed in has eighteen digits and would be accepted for an account's folder, but
    // the archive view makes its own.
    EXPECT_NE(fs::path(imap).filename().string().substr(0, 18), "202401010000000000");
    EXPECT_EQ(uid, "41");
    EXPECT_EQ(pop3, "");
    EXPECT_EQ(id, "keep");
    EXPECT_EQ(i_archive_uidnext.load(), 42);
    // The counter is kept in a number and also as text in the archive's record map. Both must move
    // together from 41 to 42.
    EXPECT_EQ(cmap_archive_account.value("UIDNEXT"), "42");
    AccountRecord r;
    APP_load_user_ini(s_archive_account_ini.get(), &r, 0);
    EXPECT_GE(std::stoull(r["UIDNEXT"]), 42u);  // the file is a block ahead
    EXPECT_EQ(t.record_value("bob", "UIDNEXT"), "17");  // the account's counter is not touched

    // The archive's folder names go through a path check too, so a name with ".." gives nothing.
    EXPECT_EQ(APP_prepare_local_delivery("", 1, &imap, nullptr, nullptr, nullptr, "bob", "example.test", "../x",
                                         nullptr, 0, &uid, 1),
              0);
}

// Six threads make forty calls each, 240 in all. By k % 3 they are deliveries with lock 0,
// deliveries with lock 1 and folder copies, so the three ways of taking a UID from bob's counter
// run against each other.
TEST_F(LocalDelivery, ConcurrentDeliveriesNeverShareAUid)
{
    std::mutex m;
    std::set<std::string> uids;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < 6; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 40; ++i) {
                std::string path, uid;
                int ok;
                if (k % 3 == 2) {
                    ok = APP_prepare_folder_copy(&path, "bob", "example.test", "Items Sent");
                    MessageFileNameParts parts;
                    // A folder copy doesn't return its UID separately, so it is read back from the
                    // file name.
                    if (ok && UTL_imap_parse_message_file_name(fs::path(path).filename().string(), &parts))
                        uid = parts.uid_text;
                } else {
                    // Lock 0 and lock 1 callers side by side.
                    ok = APP_prepare_local_delivery("", 0, &path, nullptr, nullptr, nullptr, "bob", "example.test",
                                                    "", nullptr, 0, &uid, k % 3);
                }
                if (!ok || uid.empty()) {
                    ++failures;
                    continue;
                }
                std::lock_guard<std::mutex> g(m);
                uids.insert(uid);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // A set keeps a repeated UID only once, so a single UID given out twice would make this less
    // than 240.
    EXPECT_EQ(uids.size(), 240u);
    const unsigned long long file_next = std::stoull(t.record_value("bob", "UIDNEXT"));
    // The stored counter has to lie above every UID in use; otherwise someone starting from the
    // record would hand out one of them again.
    for (const std::string& uid : uids) EXPECT_LT(std::stoull(uid), file_next) << uid;
}

// UIDs come from memory in blocks; whoever else writes the record never
// makes a UID come round twice, and IMAP's UIDNEXT moves only with a new
// message.
TEST_F(LocalDelivery, UidBlocksAndOtherWritersOfTheRecord)
{
    // Uses EXPECT because a failing ASSERT returns without a value, which doesn't compile in a
    // lambda that returns one.
    auto take = [&] {
        std::string uid;
        EXPECT_EQ(deliver("", 0, nullptr, nullptr, nullptr, &uid), 1);
        return std::stoull(uid);
    };
    const std::string ini = t.home("bob") + "/info.ini";
    std::set<unsigned long long> seen;
    const auto first = take();
    seen.insert(first);
    EXPECT_EQ(first, 17u);
    const auto file_next = std::stoull(t.record_value("bob", "UIDNEXT"));
    EXPECT_GT(file_next, 18u);
    // The stored value is already a block ahead, so APP_account_uidnext turns it into the UID that
    // really comes next. After UID 17 that is 18, whatever the file says.
    EXPECT_EQ(APP_account_uidnext(ini, t.record_value("bob", "UIDNEXT")), "18");
    EXPECT_EQ(APP_account_uidnext(ini, t.record_value("bob", "UIDNEXT")), "18");  // nothing added: unchanged

    // A whole-record write from a copy read before the block was taken (the
    // console's, say) keeps the file's larger UIDNEXT.
    AccountRecord stale;
    ASSERT_EQ(APP_load_user_ini(ini, &stale, 0), 1);
    // Putting 17 back makes this copy look as if it had been read before the first delivery.
    // Written as it stands, it would turn the counter back to a UID already used.
    stale["UIDNEXT"] = "17";
    stale["FULLNAME"] = "Bob";
    ASSERT_EQ(APP_write_user_ini(ini, &stale, "bob"), 1);
    EXPECT_EQ(std::stoull(t.record_value("bob", "UIDNEXT")), file_next);
    EXPECT_EQ(t.record_value("bob", "FULLNAME"), "Bob");
    EXPECT_EQ(take(), 18u);  // the record changed, but not the counter: the block stands

    // Another taker of the file's counter: the block is given up, nothing repeats.
    const std::uint32_t other = APP_take_next_uid(ini, "bob");
    // This taker gets the number at which the file stood, the first one beyond the block held in
    // memory.
    EXPECT_EQ(other, file_next);
    seen.insert(other);
    for (int i = 0; i < 70; ++i) {
        const auto uid = take();
        // The insert reports false for a number already in the set, so a UID that returns after
        // the block was given up fails at once.
        EXPECT_TRUE(seen.insert(uid).second) << uid;
        EXPECT_LT(uid, std::stoull(t.record_value("bob", "UIDNEXT")));
    }
}

}  // namespace
