// The console's account saves on a temporary data root: new accounts,
// read-modify-write changes, password history, renames and their refusals.
#include "config/AccountFolders.h"
#include "config/AccountRecord.h"
#include "config/PasswordCipher.h"
#include "config/test_accountlookup_root.h"
#include "console/AccountsTab.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace qor::console;

namespace {

struct SaveTest : ::testing::Test {
    // Each test gets a new data root, so folders made by one cannot collide with names used by
    // another.
    AccountsTestRoot root;

    void SetUp() override
    {
        // No service is installed on this root: renames are allowed.
        ::setenv("QOR_SERVICE_BACKEND", "supervisor", 1);
        ::setenv("QOR_COMMON_APPDATA", (root.root + "/common").c_str(), 1);
        // This map is global and outlives a test. An entry left behind would make a new account
        // look as if the console already listed it, and the save would be refused.
        cmap_gui_accounts.clear();
        ASSERT_EQ(APP_init_installation_secrets(root.root + "/CONFIGS"), 1);
        root.serve_fixture_domains();
    }

    // The key and the loaded name stay empty, which makes the save a new account. Tests that
    // change or rename one fill in those fields themselves.
    static AccountSave fresh(const std::string& name, const std::string& password)
    {
        AccountSave s;
        s.name = name;
        s.fields["PASSWORD"] = password;
        s.fields["GROUP"] = "STANDARD";
        return s;
    }

    // This looks under DEFAULT alone, so accounts of a served domain have to be loaded by their
    // path. A failed load is reported, and the record is returned as it is because a function with
    // a result cannot use ASSERT.
    AccountRecord load(const std::string& user)
    {
        AccountRecord r;
        EXPECT_EQ(APP_load_user_ini(root.users("DEFAULT") + "/" + user + "/info.ini", &r, 0), 1) << user;
        return r;
    }
};

TEST_F(SaveTest, NewAccountGetsFoldersRecordAndKeys)
{
    std::string message, path;
    // The outer spaces and the capital are there on purpose: the account ends up as "alice" in the
    // folder name and in both maps.
    AccountSave s = fresh("  Alice ", "first-pw");
    s.fields["FULLNAME"] = "Alice <b>";
    ASSERT_EQ(APP_gui_save_account(s, &message, &path), kAccountSaved) << message;
    const std::string home = root.users("DEFAULT") + "/alice";
    EXPECT_EQ(path, home + "/info.ini");
    for (const char* sub : {"/FOLDERS/INBOX", "/FOLDERS/SPAM", "/POP3/INBOX"})
        EXPECT_TRUE(std::filesystem::is_directory(home + sub)) << sub;
    // The raw file must not show the password, while the load below gives it back deciphered.
    EXPECT_EQ(AccountsTestRoot::read(path).find("first-pw"), std::string::npos);
    AccountRecord r = load("alice");
    EXPECT_EQ(r["PASSWORD"], "first-pw");
    EXPECT_EQ(r["FULLNAME"], "Alice <b>");
    // A save has to update two maps, the console's list and the account index, and both must lead
    // to the new record.
    EXPECT_EQ(cmap_gui_accounts["alice"], path);
    EXPECT_EQ(cmap_account_index.value("alice"), path);

    // The same name in any letter case is the same account.
    message.clear();
    EXPECT_EQ(APP_gui_save_account(fresh("ALICE", "other-pw"), &message), kAccountExists);
    EXPECT_EQ(message, "Unable to add account, this account name has already existed");
    // Even when the administrator agreed to overwrite: the console lists it.
    AccountSave again = fresh("alice", "other-pw");
    again.overwrite = true;
    EXPECT_EQ(APP_gui_save_account(again, &message), kAccountExists);
    EXPECT_EQ(load("alice")["PASSWORD"], "first-pw");
}

TEST_F(SaveTest, NewRecordOverStoredMailNumbersAboveIt)
{
    const std::string users = root.users("DEFAULT");
    // A folder left with mail but no record, and an overwritten record.
    AccountsTestRoot::write(users + "/hal/FOLDERS/INBOX/1700000000-120-1.eml", "Subject: old\r\n\r\n");
    ASSERT_EQ(APP_gui_save_account(fresh("hal", "hal-pw-1"), nullptr), kAccountSaved);
    // The middle number of a mail file name is the message's number. The new record starts five
    // above the highest one stored: 120 gives 125. Starting lower could give new mail a number
    // that a stored message already has.
    EXPECT_EQ(load("hal")["UIDNEXT"], "125");
    cmap_gui_accounts.clear();  // not listed: the overwrite goes ahead
    // This mail lies in the POP3 tree and not under FOLDERS, so both trees have to be searched for
    // the highest number; 130 gives 135.
    AccountsTestRoot::write(users + "/hal/POP3/INBOX/1700000001-130-1.eml", "Subject: old\r\n\r\n");
    AccountSave again = fresh("hal", "hal-pw-2");
    again.overwrite = true;
    ASSERT_EQ(APP_gui_save_account(again, nullptr), kAccountSaved);
    EXPECT_EQ(load("hal")["UIDNEXT"], "135");
    EXPECT_EQ(load("hal")["PASSWORD"], "hal-pw-2");
}

TEST_F(SaveTest, Refusals)
{
    struct Case {
        const char* name;
        const char* password;
        const char* group;
        const char* ldap;
        int result;
        const char* message;
    };
    // Password length is counted in characters: the second short one has six bytes but three
    // characters and is refused, while "fay-pw" with six characters is accepted in a later test. A
    // group account and one that comes from LDAP are saved without any password.
    const Case cases[] = {
        {"a(b", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"a..b", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"a\nb", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"  ", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"bob\xe2\x80\xaetxt", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"\xe2\x81\xa6" "bob", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"b\xef\xbb\xbfob", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"bob\xc2\x85x", "long-pw", "STANDARD", "0", kAccountRefused, "Illegal character found in user account"},
        {"bob", "abc", "STANDARD", "0", kAccountRefused, "Password length too short"},
        {"bob", "\xc3\xa4\xc3\xb6\xc3\xbc", "STANDARD", "0", kAccountRefused, "Password length too short"},
        {"grp", "", "group_account", "0", kAccountSaved, ""},
        {"dir", "", "STANDARD", "1", kAccountSaved, ""},
    };
    for (const Case& c : cases) {
        AccountSave s = fresh(c.name, c.password);
        s.fields["GROUP"] = c.group;
        s.fields["ACCOUNTFROMLDAP"] = c.ldap;
        std::string message;
        EXPECT_EQ(APP_gui_save_account(s, &message), c.result) << c.name;
        // The message is compared on success as well, where it must stay empty.
        EXPECT_EQ(message, c.message) << c.name;
    }
    AccountSave foreign = fresh("carl", "long-pw");
    foreign.domain = "not.served.test";
    std::string message;
    EXPECT_EQ(APP_gui_save_account(foreign, &message), kAccountRefused);
    // The domain is refused before anything is created, so no folder turns up under DEFAULT in its
    // place.
    EXPECT_FALSE(std::filesystem::exists(root.users("DEFAULT") + "/carl"));
}

TEST_F(SaveTest, ChangeKeepsWhatTheFormDoesNotHoldAndRecordsThePasswordOnce)
{
    ASSERT_EQ(APP_gui_save_account(fresh("dora", "old-pw-1"), nullptr), kAccountSaved);
    // Meanwhile on disk: an alias, an administrator key and UIDs taken by deliveries.
    const std::string path = root.users("DEFAULT") + "/dora/info.ini";
    ASSERT_EQ(APP_update_user_ini(path, "dora", [](AccountRecord& r) {
                  r["ALIAS"] = "d@example.org";
                  r["DOMAINADMIN"] = "1";
                  r["UIDNEXT"] = "77";
                  return true;
              }),
              1);
    AccountSave s;
    // The key names the listed account, and the loaded name is the one the form was filled with.
    // As it equals the new name, this is a change and not a rename.
    s.key = "dora";
    s.loaded_name = "dora";
    s.name = "dora";
    s.fields["PASSWORD"] = "new-pw-2";
    s.fields["FULLNAME"] = "Dora";
    // Entries that are no real values are cleaned up on saving: the unchanged date pattern and the
    // "12a" that is not a number become empty, and an empty way of signing in becomes PASSWORD.
    s.fields["EXPDATE"] = "yyyy-mm-dd";
    s.fields["QUOTA_MB"] = "12a";
    s.fields["AUTHENTICATEWITH"] = "";
    // An empty alias sent along must not wipe the stored one, which was added after the account
    // was first saved.
    s.fields["ALIAS"] = "";
    std::string message;
    ASSERT_EQ(APP_gui_save_account(s, &message), kAccountSaved) << message;
    AccountRecord r = load("dora");
    EXPECT_EQ(r["ALIAS"], "d@example.org");
    EXPECT_EQ(r["DOMAINADMIN"], "1");
    // Writing back an older number would give new mail the numbers already taken by the
    // deliveries.
    EXPECT_EQ(r["UIDNEXT"], "77");
    EXPECT_EQ(r["PASSWORD"], "new-pw-2");
    EXPECT_EQ(r["PASSWORD_LAST"], "old-pw-1");  // enciphered once, read back clear
    EXPECT_EQ(r["EXPDATE"], "");
    EXPECT_EQ(r["QUOTA_MB"], "");
    EXPECT_EQ(r["AUTHENTICATEWITH"], "PASSWORD");
    EXPECT_EQ(AccountsTestRoot::read(path).find("old-pw-1"), std::string::npos);
    const std::string changed_on = r["PASSWORD_LAST_UPDATED_ON"];
    EXPECT_FALSE(changed_on.empty());

    // An unchanged password leaves the history alone.
    s.fields.erase("ALIAS");
    s.fields["FULLNAME"] = "Dora D";
    ASSERT_EQ(APP_gui_save_account(s, &message), kAccountSaved) << message;
    r = load("dora");
    // The form still carries new-pw-2, the current password. Had this save counted as a change,
    // new-pw-2 would now stand here and the real previous password would be lost.
    EXPECT_EQ(r["PASSWORD_LAST"], "old-pw-1");
    EXPECT_EQ(r["FULLNAME"], "Dora D");

    // An account that is gone is an error, never a save.
    s.key = s.loaded_name = s.name = "nobody";
    EXPECT_EQ(APP_gui_save_account(s, &message), kAccountRefused);
    EXPECT_EQ(message, "Error: 0x8000EAF2");
}

TEST_F(SaveTest, RenameMovesTheFolderAndNeverOntoAnother)
{
    ASSERT_EQ(APP_gui_save_account(fresh("erik", "erik-pw"), nullptr), kAccountSaved);
    ASSERT_EQ(APP_gui_save_account(fresh("fay", "fay-pw"), nullptr), kAccountSaved);
    const std::string users = root.users("DEFAULT");
    // This mail marks the folder: it shows where the content is after each refused attempt and
    // after the rename that works.
    AccountsTestRoot::write(users + "/erik/FOLDERS/INBOX/kept.eml", "Subject: kept\r\n\r\n");

    // No password is among the fields, so the stored one has to survive: "gus" still has erik-pw
    // at the end.
    AccountSave s;
    s.key = "erik";
    s.loaded_name = "erik";
    s.fields["FULLNAME"] = "E";
    // Onto another account's folder, in any letter case: refused, nothing moves.
    s.name = "FAY";
    std::string message;
    EXPECT_EQ(APP_gui_save_account(s, &message), kAccountRefused);
    EXPECT_EQ(message, "The account is now being used so the user name cannot modified. Please try again later");
    EXPECT_TRUE(std::filesystem::exists(users + "/erik/FOLDERS/INBOX/kept.eml"));
    EXPECT_EQ(load("fay")["PASSWORD"], "fay-pw");

    // A change of case only is no rename.
    s.name = "Erik";
    // Names are compared without letter case, so the folder stays at "erik" and the FULLNAME
    // change is saved in place.
    ASSERT_EQ(APP_gui_save_account(s, &message), kAccountSaved) << message;
    EXPECT_TRUE(std::filesystem::exists(users + "/erik/info.ini"));

    // A new name with a bidirectional control is refused; nothing moves.
    s.name = "gus\xe2\x80\xae";
    EXPECT_EQ(APP_gui_save_account(s, &message), kAccountRefused);
    EXPECT_EQ(message, "Illegal character found in user account");
    EXPECT_TRUE(std::filesystem::exists(users + "/erik/info.ini"));

    // The entry is set explicitly, so that its absence after the rename shows that the old key was
    // removed.
    cmap_gui_accounts["erik"] = users + "/erik/info.ini";
    s.name = "gus";
    ASSERT_EQ(APP_gui_save_account(s, &message), kAccountSaved) << message;
    EXPECT_FALSE(std::filesystem::exists(users + "/erik"));
    EXPECT_TRUE(std::filesystem::exists(users + "/gus/FOLDERS/INBOX/kept.eml"));
    EXPECT_EQ(load("gus")["PASSWORD"], "erik-pw");
    EXPECT_EQ(load("gus")["FULLNAME"], "E");
    EXPECT_FALSE(cmap_gui_accounts.count("erik"));
    EXPECT_EQ(cmap_gui_accounts["gus"], users + "/gus/info.ini");
    EXPECT_EQ(cmap_account_index.value("gus"), users + "/gus/info.ini");
    // The second argument would come back for an absent key. The empty answer shows that the old
    // name stays in the index with an empty path, unlike in the console's list, where its entry is
    // gone.
    EXPECT_EQ(cmap_account_index.value("erik", "gone"), "");
}

TEST_F(SaveTest, ServedDomainAccountsAndAMoveBetweenDomains)
{
    AccountSave s = fresh("Ina", "ina-pw-1");
    // The domain is lowered like the name, so the folder and the key use example.org. An account
    // of a served domain is listed as name@domain, one under DEFAULT by its bare name.
    s.domain = "Example.ORG";
    std::string message, path;
    ASSERT_EQ(APP_gui_save_account(s, &message, &path), kAccountSaved) << message;
    EXPECT_EQ(path, root.users("example.org") + "/ina/info.ini");
    EXPECT_EQ(cmap_gui_accounts["ina@example.org"], path);

    AccountSave move;
    move.key = "ina@example.org";
    // The loaded name differs from the new one in letter case alone, so what moves the account
    // here is the change of domain.
    move.loaded_name = "Ina";
    move.loaded_domain = "example.org";
    move.name = "ina";
    move.domain = "b.net";
    ASSERT_EQ(APP_gui_save_account(move, &message, &path), kAccountSaved) << message;
    EXPECT_EQ(path, root.users("b.net") + "/ina/info.ini");
    // The folder is moved and not copied; if it stayed behind, the account would exist in both
    // domains.
    EXPECT_FALSE(std::filesystem::exists(root.users("example.org") + "/ina"));
    AccountRecord r;
    ASSERT_EQ(APP_load_user_ini(path, &r, 0), 1);
    EXPECT_EQ(r["DOMAIN"], "b.net");
    // The move sent no password, so this one was carried over with the record and can still be
    // deciphered in its new place.
    EXPECT_EQ(r["PASSWORD"], "ina-pw-1");
    EXPECT_EQ(cmap_gui_accounts.count("ina@example.org"), 0u);
    EXPECT_EQ(cmap_gui_accounts["ina@b.net"], path);
}

}  // namespace
