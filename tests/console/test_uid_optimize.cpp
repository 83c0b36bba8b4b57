// Renumbering an account's IMAP UIDs and importing .eml files into it.
#include "delivery/test_localdelivery_root.h"

#include "console/UidOptimize.h"
#include "delivery/LocalDelivery.h"
#include "message/FolderListing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace qor::console;

namespace {

// A stored name is this 18-digit stamp, the UID, and eight flag letters whose case tells set from
// unset, joined by hyphens.
const std::string kStamp = "202601020304050000";

struct UidOptimize : ::testing::Test {
    DeliveryTestRoot t;
    std::string home;
    void SetUp() override
    {
        // Later expectations rest on these two values: new mail starts at UID 60, and a
        // renumbering raises UIDVALIDITY from 7 to 8.
        t.add_account("bob", {{"UIDNEXT", "60"}, {"UIDVALIDITY", "7"}});
        home = t.home("bob");
    }
    void put(const std::string& rel, const std::string& text = "Subject: x\r\n\r\nbody\r\n")
    {
        DeliveryTestRoot::write(home + "/" + rel, text);
    }
    // UID of every stored message below `folder` (relative to the home).
    std::vector<std::uint64_t> uids(const std::string& folder)
    {
        // Names that do not parse are skipped, subfolders are not entered, and duplicates stay in
        // the vector, so a UID given twice would fail a comparison. Sorting removes the
        // directory's arbitrary order.
        std::vector<std::uint64_t> out;
        for (const auto& name : DeliveryTestRoot::names_in(home + "/" + folder)) {
            MessageFileNameParts p;
            if (UTL_imap_parse_message_file_name(name, &p)) out.push_back(p.uid);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(UidOptimize, OtherFoldersFirstInboxAbovePop3AndRecordUpdated)
{
    put("FOLDERS/INBOX/" + kStamp + "-40-afdstRxv.eml");
    put("FOLDERS/INBOX/" + kStamp + "-41-afdStrxv.eml");
    put("FOLDERS/INBOX/" + kStamp + "-45-AfdStrxv.eml");
    put("FOLDERS/Items Sent/" + kStamp + "-10-afdStrxv.eml");
    put("FOLDERS/Items Sent/" + kStamp + "-12-afdStrxv.eml");
    put("FOLDERS/Work/Sub/" + kStamp + "-30-afdStrxv.eml");
    put("FOLDERS/Items Sent/junk.eml");  // not a stored name: kept, not counted
    put("POP3/INBOX/" + kStamp + "-50-afdstRxv.eml");

    const UidOptimizeResult r = APP_renumber_account_uids("example.test", "bob");
    EXPECT_EQ(r.status, 0);
    // Three in INBOX, two in Items Sent and one in Work/Sub; neither junk.eml nor the POP3 message
    // is counted.
    EXPECT_EQ(r.optimized, 6);
    EXPECT_EQ(r.failed_renames, 0);
    // The two folders are compared as one list, because which message gets 1, 2 or 3 is left open.
    std::vector<std::uint64_t> others = uids("FOLDERS/Items Sent");
    const auto sub = uids("FOLDERS/Work/Sub");
    others.insert(others.end(), sub.begin(), sub.end());
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::uint64_t>{1, 2, 3}));
    // INBOX starts one above the POP3 message's UID 50, not after the 3 used by the other folders.
    EXPECT_EQ(uids("FOLDERS/INBOX"), (std::vector<std::uint64_t>{51, 52, 53}));
    EXPECT_TRUE(fs::exists(home + "/FOLDERS/Items Sent/junk.eml"));
    // Flags and stamps travel with the message.
    EXPECT_EQ(fs::exists(home + "/FOLDERS/INBOX/" + kStamp + "-53-AfdStrxv.eml") ||
                  fs::exists(home + "/FOLDERS/INBOX/" + kStamp + "-52-AfdStrxv.eml") ||
                  fs::exists(home + "/FOLDERS/INBOX/" + kStamp + "-51-AfdStrxv.eml"),
              true);
    // The highest UID given is 53 and the record goes to 55, so 54 stays unused. The raised
    // UIDVALIDITY tells IMAP clients that UIDs they remember no longer hold.
    EXPECT_EQ(t.record_value("bob", "UIDNEXT"), "55");
    EXPECT_EQ(t.record_value("bob", "UIDVALIDITY"), "8");
    EXPECT_EQ(t.record_value("bob", "ACCOUNTENABLED"), "1");
}

TEST_F(UidOptimize, UidNextStaysAboveEveryUidFoundAfterwards)
{
    put("FOLDERS/INBOX/" + kStamp + "-3-afdstRxv.eml");
    // A file the renumbering does not rename (four name pieces) whose UID
    // field a listing still reads: UIDNEXT must stay above it.
    put("FOLDERS/INBOX/" + kStamp + "-900-afdstRxv-copy.eml");
    const UidOptimizeResult r = APP_renumber_account_uids("example.test", "bob");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.optimized, 1);
    // One above the 900 found. A value taken from the single renamed message would be far lower,
    // and deliveries counting up from it could reach 900 a second time.
    EXPECT_EQ(t.record_value("bob", "UIDNEXT"), "901");
}

TEST_F(UidOptimize, RefusalsLeaveTheRecordAlone)
{
    // The statuses differ by cause: 1 for an unknown account, 3 for an account with no messages, 2
    // for the backup account below.
    EXPECT_EQ(APP_renumber_account_uids("example.test", "nobody").status, 1);
    // Nothing stored: nothing suspended, nothing raised.
    EXPECT_EQ(APP_renumber_account_uids("example.test", "bob").status, 3);
    EXPECT_EQ(t.record_value("bob", "UIDVALIDITY"), "7");
    EXPECT_EQ(t.record_value("bob", "ACCOUNTENABLED"), "1");
    // A backup account type without an archive folder.
    t.add_account("audit", {{"GROUP", "BACKUP_MANAGER"}});
    // The replaced map holds only ROOT and USER, so no archive folder can be looked up. It stays
    // replaced for the rest of the case, which is why this check comes last.
    cmap_folders.replace({{"ROOT", t.root}, {"USER", t.root + "/HOSTS/DEFAULT/USERS"}});
    EXPECT_EQ(APP_renumber_account_uids("example.test", "audit").status, 2);
}

// A UID block the service took before the renumbering never hands out a UID
// of the old numbering afterwards.
TEST_F(UidOptimize, DeliveryAfterRenumberingUsesTheNewNumbering)
{
    put("FOLDERS/INBOX/" + kStamp + "-40-afdstRxv.eml");
    std::string uid, id;
    ASSERT_EQ(APP_prepare_local_delivery("", 0, nullptr, nullptr, nullptr, &id, "bob", "example.test", "", nullptr, 0,
                                         &uid, 1),
              1);
    EXPECT_EQ(uid, "60");  // a block of the old numbering stands now
    // The result tells whether a block was dropped: 0 for an account without one, 1 for bob, found
    // although the name is given in capitals.
    EXPECT_EQ(APP_drop_account_uid_blocks("nobody"), 0);
    EXPECT_EQ(APP_drop_account_uid_blocks("BOB"), 1);

    const UidOptimizeResult r = APP_renumber_account_uids("example.test", "bob");
    ASSERT_EQ(r.status, 0);
    // The message's UID goes from 40 to 1 and the next UID is 3, so the delivery below must get 3
    // and not 61, the next number of the old block.
    EXPECT_EQ(uids("FOLDERS/INBOX"), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(r.uidnext, 3u);
    ASSERT_EQ(APP_prepare_local_delivery("", 0, nullptr, nullptr, nullptr, &id, "bob", "example.test", "", nullptr, 0,
                                         &uid, 1),
              1);
    EXPECT_EQ(uid, "3");
    EXPECT_EQ(id.rfind("83@", 0), 0u) << id;  // UIDVALIDITY 8, UID 3
}

TEST(UidOptimizeImportNames, FolderNamesAndFlags)
{
    const std::map<std::string, std::string> folders = {
        {"/in/a.eml", "Imported"},
        {"/in/sub/b.eml", "Imported/sub"},
        {"/in/a/b/c.eml", "Imported/a/b"},
    };
    // The folder is the file's path below the picked one, without the file name, put under
    // "Imported": /in/a/b/c.eml gives Imported/a/b.
    for (const auto& [path, want] : folders) EXPECT_EQ(APP_import_folder_name("/in", path), want) << path;
    // The import below shows the same mapping from headers: "Status: U" clears the S, "X-Status:
    // A" sets the A. Lower-case values match nothing and give the same flags as "RO".
    EXPECT_EQ(APP_import_flags("RO", ""), "afdStrxv");
    EXPECT_EQ(APP_import_flags("U", ""), "afdstrxv");
    EXPECT_EQ(APP_import_flags("N", "A"), "AfdStRxv");
    EXPECT_EQ(APP_import_flags("u", "a"), "afdStrxv");  // case-sensitive tests
}

TEST_F(UidOptimize, ImportStoresFilesInImportedFolders)
{
    const std::string src = t.root + "/import";
    DeliveryTestRoot::write(src + "/one.eml", "Subject: one\r\nStatus: U\r\n\r\nbody\r\n");
    DeliveryTestRoot::write(src + "/sub/two.eml", "Subject: two\r\nX-Status: A\r\n\r\nbody\r\n");
    DeliveryTestRoot::write(src + "/sub/201903040506070000-5-AFdSTrxv.eml", "Subject: three\r\n\r\nbody\r\n");
    DeliveryTestRoot::write(src + "/empty.eml", "");
    DeliveryTestRoot::write(src + "/../escape/x.eml", "Subject: x\r\n\r\nb\r\n");  // not below the picked folder
    DeliveryTestRoot::write(src + "/bad*name/four.eml", "Subject: four\r\n\r\nbody\r\n");

    // The trailing slash must not change the folder names. Of the files written, one.eml and the
    // two in sub are stored, once for IMAP and once for POP3, hence 3 and 3.
    const MailImportResult r = APP_import_mail_folder(src + "/", "example.test", "bob", true, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.imap, 3);
    EXPECT_EQ(r.pop3, 3);
    // The empty file may be reported in either list, but in one of them only.
    EXPECT_EQ(r.unreadable.size() + r.headerless.size(), 1u);
    ASSERT_EQ(r.refused.size(), 1u);
    EXPECT_NE(r.refused[0].find("bad*name"), std::string::npos);

    auto names = [&](const std::string& rel) {
        std::set<std::string> out;
        for (const auto& n : DeliveryTestRoot::names_in(home + "/" + rel)) out.insert(n);
        return out;
    };
    const auto top = names("FOLDERS/Imported");
    ASSERT_EQ(top.size(), 2u);  // one message and the folder "sub"
    EXPECT_TRUE(top.count("sub"));
    for (const auto& n : top) {
        if (n != "sub") {
            // Import takes UIDs from the account's UIDNEXT of 60, so three files stay in the
            // sixties. The stamp is matched by shape only, and the small s comes from "Status: U".
            EXPECT_TRUE(DeliveryTestRoot::shape(n, "##################-6#-afdstrxv.eml")) << n;
        }
    }
    const auto sub = names("FOLDERS/Imported/sub");
    ASSERT_EQ(sub.size(), 2u);
    bool kept = false;
    for (const auto& n : sub) {
        // A file already named in the stored form keeps its stamp and flags but not its UID 5.
        // Which of the two files in sub comes first is left open, so 61 and 62 both pass.
        if (n == "201903040506070000-62-AFdSTrxv.eml" || n == "201903040506070000-61-AFdSTrxv.eml") {
            kept = true;
            struct stat st {};
            ASSERT_EQ(::stat((home + "/FOLDERS/Imported/sub/" + n).c_str(), &st), 0);
            // The file time comes from the first fourteen digits of the stamp, read as UTC.
            EXPECT_EQ(st.st_mtime, 1551675967);  // 2019-03-04 05:06:07 UTC
        } else {
            // two.eml has no Status header, so the S stays set, and its X-Status adds the A.
            EXPECT_TRUE(DeliveryTestRoot::shape(n, "##################-6#-AfdStrxv.eml")) << n;
        }
    }
    // Without this check, two names of the other shape would pass the loop.
    EXPECT_TRUE(kept);
    // POP3 has no folder tree here: the messages from the top folder and from sub all land in one
    // INBOX.
    EXPECT_EQ(names("POP3/INBOX").size(), 3u);

    // The codes are not those of the renumbering: here 2 is the unknown account and 1 the missing
    // source folder.
    EXPECT_EQ(APP_import_mail_folder(src, "example.test", "nobody", true, false).status, 2);
    EXPECT_EQ(APP_import_mail_folder(t.root + "/missing", "example.test", "bob", true, false).status, 1);
}

}  // namespace
