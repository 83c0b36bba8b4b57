// The account generator, the CSV import, the account report and the
// capture switch.
#include "delivery/test_localdelivery_root.h"

#include "config/KeyValueFile.h"
#include "config/PasswordCipher.h"
#include "console/AccountTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using namespace qor::console;

namespace {

struct AccountTools : ::testing::Test {
    DeliveryTestRoot t;
    // The secrets must exist before an account is made, because the passwords in the records are
    // stored enciphered.
    void SetUp() override { ASSERT_EQ(APP_init_installation_secrets(t.root + "/CONFIGS"), 1); }
};

TEST_F(AccountTools, GeneratorNamesWidthsAndExistingAccounts)
{
    // The number of digits follows the span of the range and not the size of its last number: 1 to
    // 10 gives two digits, 1 to 12 three and 100 to 201 four, while 9 to 12 further down gets two
    // again. Both ends are included, so 100 to 201 makes 102 accounts.
    const struct {
        long long start, end;
        const char* first;
        const char* last;
        int count;
    } cases[] = {{1, 10, "qor01", "qor10", 10}, {1, 12, "abc001", "abc012", 12}, {100, 201, "m0100", "m0201", 102}};
    for (const auto& c : cases) {
        BulkAccountsOutcome out;
        // The prefix is cut from the expected first name at its first digit, so "qor01" gives
        // "qor" and the table need not repeat it.
        const std::string ident = std::string(c.first).substr(0, std::string(c.first).find_first_of("0123456789"));
        ASSERT_TRUE(APP_generate_accounts(ident, c.start, c.end, "example.test", "Lab", out));
        EXPECT_EQ(out.imported, c.count);
        EXPECT_EQ(out.skipped, 0);
        EXPECT_TRUE(fs::exists(t.home(c.first) + "/info.ini")) << c.first;
        EXPECT_TRUE(fs::exists(t.home(c.last) + "/FOLDERS/INBOX")) << c.last;
    }
    EXPECT_EQ(APP_bulk_number_width(1000 - 1), 4);
    // A value that is exactly a power of ten does not get the extra digit: 10000 gives 5 and 10001
    // gives 6.
    EXPECT_EQ(APP_bulk_number_width(10000), 5);
    EXPECT_EQ(APP_bulk_number_width(10001), 6);

    // The record: department, domain, and a password never stored in clear.
    EXPECT_EQ(t.record_value("qor05", "DEPARTMENT"), "Lab");
    const std::string file = DeliveryTestRoot::read(t.home("qor05") + "/info.ini");
    // record_value gives the password in clear, while the text read above is the raw file;
    // comparing the two shows that the clear form is not on disk.
    const std::string clear = t.record_value("qor05", "PASSWORD");
    EXPECT_TRUE(std::regex_match(clear, std::regex("[0-9a-f]{8}"))) << clear;
    EXPECT_EQ(file.find(clear), std::string::npos);
    EXPECT_EQ(file.find("PASSWORD="), std::string::npos);
    for (int i = 0; i < 20; ++i) {
        const std::string p = APP_new_initial_password();
        EXPECT_TRUE(std::regex_match(p, std::regex("[0-9a-f]{8}"))) << p;
    }

    BulkAccountsOutcome again;
    // This short range gets two digits, so its names are qor09 to qor12. The first two exist from
    // the first case above and are skipped, the other two are new.
    ASSERT_TRUE(APP_generate_accounts("qor", 9, 12, "example.test", "", again));
    EXPECT_EQ(again.Summary(),
              "line 1: Unable to import account(s) that already exist\n"
              "line 2: Unable to import account(s) that already exist\n"
              "Total account(s) imported: 2, skipped: 2");
    BulkAccountsOutcome none;
    // A start above the end is the case that returns false, with nothing counted. The illegal
    // prefix below returns true with its line skipped, so true means that the run took place and
    // not that an account was made.
    EXPECT_FALSE(APP_generate_accounts("qor", 5, 4, "example.test", "", none));
    EXPECT_EQ(none.imported + none.skipped, 0);
    BulkAccountsOutcome bad;
    ASSERT_TRUE(APP_generate_accounts("a(b", 1, 1, "", "", bad));
    EXPECT_EQ(bad.Summary(), "line 1: Unable to import illegal naming account(s)\nTotal account(s) imported: 0, skipped: 1");
}

TEST_F(AccountTools, ImportedNamesRefuseFormatCharactersAndEdgeSpaces)
{
    const std::string csv =
        "\"bob\xe2\x80\xaetxt\",pw,example.test,,,,,,0,0,0\n"
        "\" cy\",pw,example.test,,,,,,0,0,0\n"
        "\"dee\xc2\xa0\",pw,example.test,,,,,,0,0,0\n"
        "e\xe2\x80\x8bve,pw,example.test,,,,,,0,0,0\n"
        "m\xc3\xbcller,pw,example.test,,,,,,0,0,0\n";
    const BulkAccountsOutcome out = APP_import_accounts_csv(csv);
    EXPECT_EQ(out.Summary(),
              "line 1: Unable to import illegal naming account(s)\n"
              "line 2: Unable to import illegal naming account(s)\n"
              "line 3: Unable to import illegal naming account(s)\n"
              "line 4: Unable to import illegal naming account(s)\n"
              "Total account(s) imported: 1, skipped: 4");
    EXPECT_EQ(t.record_value("m\xc3\xbcller", "PASSWORD"), "pw");
}

TEST_F(AccountTools, CsvImportLinesAndFields)
{
    const std::string csv =
        "ann,pw1,example.test,Boss,Ann Lee,Sales,123,456,1,0,1\r\n"
        "\r\n"
        "ten,fields,only,1,2,3,4,5,6,7\n"
        "\"quoted\", \"pw2\" , example.test ,,,,,,0,0,0\n"
        "ann,pw1,example.test,Boss,Ann Lee,Sales,123,456,1,0,1\n"
        "bad:name,pw,example.test,,,,,,0,0,0\n"
        "twelve,a,b,c,d,e,f,g,h,i,j,k\n"
        "nopw,,example.test,,,,,,0,0,0\n";
    const BulkAccountsOutcome out = APP_import_accounts_csv(csv);
    EXPECT_EQ(out.Summary(),
              "line 2: Unable to import account(s) with parameter counts less or greater than 11\n"
              "line 4: Unable to import account(s) that already exist\n"
              "line 5: Unable to import illegal naming account(s)\n"
              "line 6: Unable to import account(s) with parameter counts less or greater than 11\n"
              "line 7: Unable to import account(s) without a password\n"
              "Total account(s) imported: 2, skipped: 5");
    // The refused line left nothing behind: no folder without its record.
    EXPECT_FALSE(fs::exists(t.home("nopw")));
    EXPECT_EQ(t.record_value("ann", "FULLNAME"), "Ann Lee");
    // The cell phone is the eighth field. The last two fields are 0 and 1, so mixing up the two
    // switches checked below would show.
    EXPECT_EQ(t.record_value("ann", "CELLPHONE"), "456");
    EXPECT_EQ(t.record_value("ann", "BACKUPDELETEDENABLED"), "0");
    EXPECT_EQ(t.record_value("ann", "AUTOEXPUNGEENABLED"), "1");
    // Spaces outside the quotes are dropped, as are those around the unquoted domain, so the
    // stored values are clean of both.
    EXPECT_EQ(t.record_value("quoted", "PASSWORD"), "pw2");
    EXPECT_EQ(t.record_value("quoted", "DOMAIN"), "example.test");
    EXPECT_EQ(APP_import_accounts_csv("").Summary(), "Total account(s) imported: 0, skipped: 0");
}

TEST_F(AccountTools, ReportLayout)
{
    t.add_account("ann", {{"DOMAIN", "example.test"}, {"PASSWORD", "secret"}, {"FULLNAME", "Ann"},
                          {"DEPARTMENT", "A department name longer than sixteen"}});
    t.add_account("bob", {{"DOMAIN", ""}}, "example.test");
    // Five bytes above 3 MB are reported as 3: the disk usage is given in whole megabytes, rounded
    // down.
    DeliveryTestRoot::write(t.home("ann") + "/FOLDERS/INBOX/202601010000000000-1-afdstRxv.eml",
                            std::string(3 * 1048576 + 5, 'x'));
    // The second entry has neither folder nor record and is left out of the report without an
    // error; the expected text goes straight from ann to bob.
    const std::vector<std::pair<std::string, std::string>> listed = {
        {"ann@example.test", t.home("ann") + "/info.ini"},
        {"gone@example.test", t.home("gone") + "/info.ini"},
        {"bob", t.home("bob") + "/info.ini"}};
    // The 236 dashes, the bar and the line break make 239 characters, the length of the header
    // line, so the frame lines up with the columns.
    const std::string rule = std::string(236, '-') + "|\r\n";
    const std::string header =
        "|Account         |Password        |Group           |Domain           |Department      |Full Name       "
        "|Telephone No.|Expiration|SMTP|POP3|IMAP|Auto Items Sent|Auto Deleted Items|Auto Expunge|CardDAV scope"
        "|Internal Only|Disk Usage (MB) |\r\n";
    ASSERT_EQ(header.size(), 239u);
    // Neither account sets these fields, so both rows end in the same default values.
    const std::string ann_tail = "|1   |1   |1   |1              |0                 |0           |DOMAIN       |0            |";
    const std::string without = APP_format_user_report(listed, false);
    // The password column stays blank although ann has one, because the report was asked for
    // without passwords. The long department name is written in full and pushes its row out of
    // line instead of being cut.
    const std::string ann_row = "|ann             |                |STANDARD        |example.test     |"
                                "A department name longer than sixteen|Ann             |             |          " +
                                ann_tail + "3               |\r\n";
    const std::string bob_row = "|bob             |                |STANDARD        |All Local Domains|                "
                                "|                |             |          " +
                                ann_tail + "0               |\r\n";
    EXPECT_EQ(without, rule + header + rule + ann_row + bob_row + rule);
    const std::string with = APP_format_user_report(listed, true);
    EXPECT_NE(with.find("|ann             |secret          |"), std::string::npos);
}

TEST_F(AccountTools, CaptureSwitchWritesOnlyChanges)
{
    DeliveryTestRoot::write(t.root + "/CONFIGS/config.ini", "ACCOUNT_CAPTURE=NO\r\n");
    // The value in memory is set to agree with the NO in the file, so the first STOP finds nothing
    // to change and returns 0.
    i_conf_account_capture = 591;
    EXPECT_EQ(APP_capture_switch("STOP"), 0);
    EXPECT_EQ(APP_capture_switch("START"), 1);
    EXPECT_EQ(i_conf_account_capture.load(), 104);
    EXPECT_NE(DeliveryTestRoot::read(t.root + "/CONFIGS/config.ini").find("ACCOUNT_CAPTURE=YES"), std::string::npos);
    EXPECT_EQ(APP_capture_switch("START"), 0);
    // The command is matched with its letter case. This returns 0 while capture is on, and the
    // STOP after it still finds something to change and returns 1. A result of 0 therefore covers
    // both an unknown word and a state already reached.
    EXPECT_EQ(APP_capture_switch("stop"), 0);
    EXPECT_EQ(APP_capture_switch("STOP"), 1);
    EXPECT_NE(DeliveryTestRoot::read(t.root + "/CONFIGS/config.ini").find("ACCOUNT_CAPTURE=NO"), std::string::npos);
    EXPECT_EQ(i_conf_account_capture.load(), 591);
}

}  // namespace
