// Account look-up over the fixture tree, through the index and by walking
// the users folders while the index is rebuilt; INIPATH and HOMEPATH.
#include "test_accountlookup_root.h"

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The fixture: primary example.org, sub-domain b.net; computer name testbox;
// accounts DEFAULT/{bob, alice, Zed, ldapuser}, example.org/{bob, dave, erin
// (DOMAIN Example.ORG)}, b.net/{frank, ghost (DOMAIN unserved.com)}, and
// DEFAULT/norec without a record.
struct Case {
    const char* domain;
    const char* user;
    int answer;
    const char* home;  // relative to <ROOT>/HOSTS when the answer is 1
};

const Case kCases[] = {
    {"example.org", "bob", 1, "example.org/USERS/bob"},
    {"Example.ORG", "Bob", 1, "example.org/USERS/bob"},
    {"", "bob", 1, "DEFAULT/USERS/bob"},          // two bobs: the default domain's
    {"default", "bob", 1, "DEFAULT/USERS/bob"},
    {"b.net", "bob", 1, "DEFAULT/USERS/bob"},     // no bob@b.net: the default domain's
    {"", "dave", 1, "example.org/USERS/dave"},    // unique name, any domain fits "default"
    {"b.net", "dave", -1, nullptr},               // unique, but of another domain
    {"example.org", "alice", 1, "DEFAULT/USERS/alice"},
    {"localhost", "alice", 1, "DEFAULT/USERS/alice"},
    {"10.9.9.9", "alice", 1, "DEFAULT/USERS/alice"},
    {"example.org", "erin", 1, "example.org/USERS/erin"},
    {"", "ZED", 1, "DEFAULT/USERS/Zed"},          // folder in another letter case
    {"b.net", "ghost", -1, nullptr},              // record names an unserved domain
    {"", "norec", -1, nullptr},
    {"example.org", "nobody", -1, nullptr},
    {"example.org", "a..b", -1, nullptr},
    {"example.org", "a:b", -1, nullptr},
    {"example.org", "../bob", -1, nullptr},
    {"unserved.com", "bob", 0, nullptr},
    {"unserved.com", "a..b", 0, nullptr},
};

struct Lookup : ::testing::Test {
    AccountsTestRoot t{true};
    void SetUp() override
    {
        t.serve_fixture_domains();
        i_service_mode = 0;
        ASSERT_EQ(APP_rebuild_account_index(0), 1);
    }
    void check_table(const char* mode)
    {
        for (const auto& c : kCases) {
            AccountRecord r;
            const int got = APP_is_user_present(c.domain, c.user, &r, 0);
            EXPECT_EQ(got, c.answer) << mode << ": " << c.user << " at '" << c.domain << "'";
            EXPECT_EQ(APP_is_user_present(c.domain, c.user, nullptr, 0), c.answer) << mode << " (no record)";
            // Nothing of a candidate that did not match reaches the caller.
            if (got != 1) {
                EXPECT_TRUE(r.empty()) << mode << ": " << c.user;
            }
            if (got != 1 || !c.home) continue;
            const std::string home = t.root + "/HOSTS/" + c.home;
            EXPECT_EQ(r["HOMEPATH"], home) << mode << ": " << c.user;
            EXPECT_EQ(r["INIPATH"], home + "/info.ini") << mode << ": " << c.user;
            AccountRecord own;
            ASSERT_TRUE(APP_load_user_ini(home + "/info.ini", &own, 0));
            own["HOMEPATH"] = r["HOMEPATH"];
            own["INIPATH"] = r["INIPATH"];
            EXPECT_EQ(r, own) << mode << ": " << c.user << " at '" << c.domain << "'";
        }
    }
};

TEST_F(Lookup, ThroughTheIndex) { check_table("index"); }

TEST_F(Lookup, ByWalkingWhileTheIndexIsRebuilt)
{
    i_account_scan_busy = 1;
    check_table("walk");
    i_account_scan_busy = 0;
}

TEST_F(Lookup, StaleIndexEntryIsEmptiedAndNameRulesAnswer)
{
    std::filesystem::remove(t.root + "/HOSTS/DEFAULT/USERS/alice/info.ini");
    EXPECT_EQ(APP_is_user_present("", "alice", nullptr, 0), -1);
    EXPECT_EQ(cmap_account_index.get("alice"), std::optional<std::string>(""));

    // bob@example.org gone: the default domain's bob answers in its place.
    std::filesystem::remove(t.root + "/HOSTS/example.org/USERS/bob/info.ini");
    AccountRecord r;
    EXPECT_EQ(APP_is_user_present("example.org", "bob", &r, 0), 1);
    EXPECT_EQ(r["HOMEPATH"], t.root + "/HOSTS/DEFAULT/USERS/bob");
    EXPECT_EQ(cmap_account_index.value("bob@example.org", "<absent>"), "");
}

TEST_F(Lookup, AnAccountTheIndexDoesNotKnowYetIsFoundInItsDomainsFolder)
{
    // Made by hand after the last rebuild: found where its record says.
    AccountsTestRoot::write_record(t.root + "/HOSTS/example.org/USERS/newbie", "DOMAIN=example.org\r\n");
    AccountRecord r;
    EXPECT_EQ(APP_is_user_present("example.org", "NewBie", &r, 0), 1);
    EXPECT_EQ(r["HOMEPATH"], t.root + "/HOSTS/example.org/USERS/newbie");
    EXPECT_EQ(cmap_account_index.value("newbie@example.org"), t.root + "/HOSTS/example.org/USERS/newbie/info.ini");
    // A record naming another domain, or none, does not answer for this one.
    AccountsTestRoot::write_record(t.root + "/HOSTS/example.org/USERS/stray", "DOMAIN=other.test\r\n");
    AccountsTestRoot::write_record(t.root + "/HOSTS/example.org/USERS/plain", "DOMAIN=\r\n");
    EXPECT_EQ(APP_is_user_present("example.org", "stray", nullptr, 0), -1);
    EXPECT_EQ(APP_is_user_present("example.org", "plain", nullptr, 0), -1);

    // An account of every local domain (its record names none) answers for
    // each of them by its full address, as the index will once it knows it.
    AccountsTestRoot::write_record(t.root + "/HOSTS/DEFAULT/USERS/allhosts", "DOMAIN=\r\n");
    for (const char* domain : {"example.org", "b.net", "default", ""}) {
        r.clear();
        EXPECT_EQ(APP_is_user_present(domain, "allhosts", &r, 0), 1) << domain;
        EXPECT_EQ(r["HOMEPATH"], t.root + "/HOSTS/DEFAULT/USERS/allhosts") << domain;
    }
    // One of the default domain's that names a domain stays that domain's.
    AccountsTestRoot::write_record(t.root + "/HOSTS/DEFAULT/USERS/onlyb", "DOMAIN=b.net\r\n");
    EXPECT_EQ(APP_is_user_present("example.org", "onlyb", nullptr, 0), -1);
    EXPECT_EQ(APP_rebuild_account_index(0), 1);
    EXPECT_EQ(APP_is_user_present("example.org", "allhosts", nullptr, 0), 1);
}

TEST_F(Lookup, Utf8FormAndXnUserNames)
{
    AccountRecord r;
    EXPECT_EQ(APP_is_user_present_utf8("example.org", "dave", &r), 1);
    EXPECT_EQ(r["FULLNAME"], "");
    AccountsTestRoot::write_record(t.root + "/HOSTS/DEFAULT/USERS/bücher", "DOMAIN=\r\n");
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    EXPECT_EQ(APP_is_user_present("", "xn--bcher-kva", nullptr, 0), 1);
}

TEST(ParentPath, Table)
{
    struct {
        const char* path;
        const char* parent;
    } cases[] = {{"/a/b/info.ini", "/a/b"}, {"info.ini", ""}, {"/x", ""}, {"a/b", "a"}};
    for (const auto& c : cases) {
        std::string out = "junk";
        EXPECT_EQ(UTL_fs_get_parent_path(&out, c.path), &out);
        EXPECT_EQ(out, c.parent) << c.path;
    }
}

}  // namespace
