// The account index over the fixture tree, hostdump.ini, and relocation of
// misplaced account folders (never replacing anything).
#include "test_accountlookup_root.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

struct Index : ::testing::Test {
    AccountsTestRoot t{true};
    void SetUp() override { t.serve_fixture_domains(); }
};

TEST_F(Index, MapsCountsAndHostdump)
{
    i_service_mode = 1;
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    const std::string d = t.users("DEFAULT"), e = t.users("example.org"), b = t.users("b.net");
    EXPECT_EQ(cmap_account_index.value("bob"), d + "/bob/info.ini");
    EXPECT_EQ(cmap_account_index.value("bob@example.org"), e + "/bob/info.ini");
    EXPECT_EQ(cmap_account_index.value("erin@example.org"), e + "/erin/info.ini");
    EXPECT_EQ(cmap_account_index.value("zed"), d + "/Zed/info.ini");
    EXPECT_FALSE(cmap_account_index.contains("ghost@unserved.com"));
    EXPECT_FALSE(cmap_account_index.contains("norec"));
    EXPECT_EQ(cmap_user_count.value("bob"), "2");
    EXPECT_EQ(cmap_user_count.value("dave"), "1");
    EXPECT_EQ(cmap_ldap_accounts.size(), 1u);
    EXPECT_EQ(cmap_ldap_accounts.value("ldapuser"), d + "/ldapuser/info.ini");
    const std::string last_bob = cmap_user_path.value("bob");
    EXPECT_TRUE(last_bob == d + "/bob/info.ini" || last_bob == e + "/bob/info.ini");

    const std::string dump = AccountsTestRoot::read(t.root + "/TEMP/hostdump.ini");
    EXPECT_NE(dump.find("USERS=frank@b.net*" + b + "/frank/info.ini\r\n"), std::string::npos);
    EXPECT_NE(dump.find("UNIQU=alice*" + d + "/alice/info.ini\r\n"), std::string::npos);
    EXPECT_EQ(dump.find("UNIQU=bob*"), std::string::npos);
    EXPECT_NE(dump.find("AHOST=localhost*" + t.root + "/HOSTS/DEFAULT\r\n"), std::string::npos);
    EXPECT_NE(dump.find("OHOST=example.org*"), std::string::npos);
    for (const char* k : {"OHOST=localhost*", "OHOST=testbox*", "OHOST=10.9.9.9*"})
        EXPECT_EQ(dump.find(k), std::string::npos) << k;
    EXPECT_NE(dump.find("AIPV4=10.9.9.9\r\n"), std::string::npos);
    EXPECT_NE(dump.find("AIPV4=127.0.0.1\r\n"), std::string::npos);
    // Each users folder once: the default one is reached by "default" only
    // (localhost, addresses and the computer name are skipped).
    std::size_t n = 0;
    for (auto p = dump.find("USERS=alice*"); p != std::string::npos; p = dump.find("USERS=alice*", p + 1)) ++n;
    EXPECT_EQ(n, 1u);
}

TEST_F(Index, RemovedAccountKeepsAnEmptyKeyAndConsoleWritesNoDump)
{
    i_service_mode = 0;
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    fs::remove_all(t.users("example.org") + "/dave");
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    EXPECT_EQ(cmap_account_index.get("dave@example.org"), std::optional<std::string>(""));
    EXPECT_FALSE(cmap_user_count.contains("dave"));
    EXPECT_FALSE(fs::exists(t.root + "/TEMP/hostdump.ini"));
}

TEST_F(Index, SecondRebuildWhileOneRunsReturnsAtOnce)
{
    i_account_scan_busy = 1;
    EXPECT_EQ(APP_rebuild_account_index(0), 1);
    EXPECT_TRUE(cmap_account_index.empty());
    i_account_scan_busy = 0;
}

TEST_F(Index, RelocationMovesMisplacedAccountsAndNeverReplaces)
{
    const std::string d = t.users("DEFAULT"), e = t.users("example.org"), b = t.users("b.net");
    // Record says example.org but lies in the default domain: moved.
    AccountsTestRoot::write_record(d + "/Mover", "DOMAIN=Example.org\r\n");
    AccountsTestRoot::write(d + "/Mover/FOLDERS/INBOX/1.eml", "x");
    // Directory-made account in another domain: moved to the default domain.
    AccountsTestRoot::write_record(b + "/dirmade", "DOMAIN=b.net\r\nACCOUNTFROMLDAP=1\r\n");
    // Destination occupied (in another letter case): nothing moves, result 0.
    AccountsTestRoot::write_record(d + "/frank", "DOMAIN=b.net\r\nFULLNAME=second\r\n");
    fs::rename(b + "/frank", b + "/Frank");

    EXPECT_EQ(APP_rebuild_account_index(1), 0);
    EXPECT_TRUE(fs::exists(e + "/mover/info.ini"));
    EXPECT_TRUE(fs::exists(e + "/mover/FOLDERS/INBOX/1.eml"));
    EXPECT_FALSE(fs::exists(d + "/Mover"));
    EXPECT_TRUE(fs::exists(d + "/dirmade/info.ini"));
    EXPECT_FALSE(fs::exists(b + "/dirmade"));
    EXPECT_NE(AccountsTestRoot::read(d + "/frank/info.ini").find("FULLNAME=second"), std::string::npos);
    EXPECT_EQ(AccountsTestRoot::read(b + "/Frank/info.ini").find("FULLNAME=second"), std::string::npos);
    // A relocation run leaves the per-name maps empty.
    EXPECT_TRUE(cmap_user_count.empty());
    EXPECT_TRUE(cmap_user_path.empty());

    fs::remove_all(d + "/frank");
    EXPECT_EQ(APP_rebuild_account_index(1), 1);
}

TEST_F(Index, DefaultAccountsReachedThroughALocalMxKeyStayPut)
{
    // A local MX host that sorts before "default" reaches the default users
    // folder first; its accounts are where they belong.
    cmap_domains.set("a-mx.example.org", t.root + "/HOSTS/DEFAULT");
    EXPECT_EQ(APP_rebuild_account_index(1), 1);
    EXPECT_TRUE(fs::exists(t.users("DEFAULT") + "/bob/info.ini"));
}

}  // namespace
