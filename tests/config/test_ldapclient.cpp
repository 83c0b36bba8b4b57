// The directory client's pieces that need no directory: filter escaping,
// the codes it prints, what it refuses before asking anyone, and when a
// synchronisation does not run. The directory itself is tested end to end
// against slapd (tests/e2e/test_ldap.py).
#include "test_accountlookup_root.h"

#include "core/AppState.h"
#include "config/LdapClient.h"
#include "config/LdapSync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ldap.h>

namespace {

TEST(LdapClient, FilterValuesAreEscaped)
{
    EXPECT_EQ(UTL_ldap_escape_filter_value("jsmith"), "jsmith");
    EXPECT_EQ(UTL_ldap_escape_filter_value("*)(uid=*"), "\\2a\\29\\28uid=\\2a");
    EXPECT_EQ(UTL_ldap_escape_filter_value(std::string("a\\b\0c", 5)), "a\\5cb\\00c");
}

TEST(LdapClient, ClientSideCodesPrintAsTheClassicOnes)
{
    EXPECT_EQ(UTL_ldap_error_code(LDAP_SERVER_DOWN), 0x51u);
    EXPECT_EQ(UTL_ldap_error_code(LDAP_TIMEOUT), 0x55u);
    EXPECT_EQ(UTL_ldap_error_code(LDAP_CONNECT_ERROR), 0x5bu);
    EXPECT_EQ(UTL_ldap_error_code(LDAP_INVALID_CREDENTIALS), 0x31u);
    EXPECT_EQ(UTL_ldap_error_code(LDAP_SIZELIMIT_EXCEEDED), 0x4u);
}

TEST(LdapClient, SkipListIsExact)
{
    for (const char* name : {"Administrator", "krbtgt", "postmaster", "Domain Users", "Users", "guest", "Guest"})
        EXPECT_TRUE(CLDAPclient::IsSkipped(name)) << name;
    for (const char* name : {"administrator", "users", "alice", ""})
        EXPECT_FALSE(CLDAPclient::IsSkipped(name)) << name;
}

TEST(LdapClient, ParametersNeedHostAndBase)
{
    CLDAPclient c;
    EXPECT_EQ(c.SetParameters("127.0.0.1", 389, "dc%3Dexample,dc%3Dorg", "u", "p", "Users"), 1);
    EXPECT_EQ(c.SetParameters("", 389, "dc=example", "u", "p", "Users"), 0);
    EXPECT_EQ(c.SetParameters("127.0.0.1", 389, "", "u", "p", "Users"), 0);
}

// A bind that proves nothing is refused before any connection: the host
// here would not answer (-1) if it were asked.
TEST(LdapClient, EmptyPasswordOrNameIsRefusedWithoutAsking)
{
    cmap_config.replace({{"LDAP_INTEGRATION_TYPE", "LINUX"}});
    CLDAPclient c;
    c.SetParameters("127.0.0.1", 1, "dc=example,dc=org", "uid=alice,dc=example,dc=org", "", "");
    EXPECT_EQ(c.Authenticate(), 0);
    c.SetParameters("127.0.0.1", 1, "dc=example,dc=org", "", "secret", "");
    EXPECT_EQ(c.Authenticate(), 0);
    // With both, the closed port is an unreachable directory, not a refusal.
    c.SetParameters("127.0.0.1", 1, "dc=example,dc=org", "uid=alice,dc=example,dc=org", "secret", "");
    EXPECT_EQ(c.Authenticate(), -1);
    EXPECT_EQ(c.LastError(), "CLDAPclient: ldap_connect failed with 0x51");
    // A host that is no host name is not put into a URL.
    c.SetParameters("evil/?x", 389, "dc=example,dc=org", "uid=alice,dc=example,dc=org", "secret", "");
    EXPECT_EQ(c.Authenticate(), -1);
    EXPECT_EQ(c.LastError(), "CLDAPclient: ldap_init failed with 0x59");
    cmap_config.clear();
}

// Under DELETE, an account the directory no longer lists goes with its
// mail, but only while its record says it is enabled: one disabled since
// the list of enabled directory accounts was made (an earlier read under
// DISABLE) is left alone.
TEST(LdapClient, DeleteRemovesOnlyAnAccountItsRecordSaysIsEnabled)
{
    AccountsTestRoot t{true};
    t.serve_fixture_domains();
    ASSERT_EQ(APP_rebuild_account_index(0), 1);
    ASSERT_TRUE(cmap_ldap_accounts.contains("ldapuser"));
    const std::string home = t.users("DEFAULT") + "/ldapuser";
    AccountsTestRoot::write_record(home, "DOMAIN=\r\nACCOUNTFROMLDAP=1\r\nACCOUNTENABLED=0\r\n");
    cmap_config.replace({{"LDAP_INTEGRATION_ACCT_REMOVAL_OPTION", "DELETE"}});
    CLDAPclient c;
    c.RemoveAccount("ldapuser");
    EXPECT_TRUE(std::filesystem::exists(home + "/info.ini"));
    // A local account of a name the directory does not list is never its to remove.
    c.RemoveAccount("bob");
    EXPECT_TRUE(std::filesystem::exists(t.users("DEFAULT") + "/bob/info.ini"));
    AccountsTestRoot::write_record(home, "DOMAIN=\r\nACCOUNTFROMLDAP=1\r\nACCOUNTENABLED=1\r\n");
    c.RemoveAccount("ldapuser");
    EXPECT_FALSE(std::filesystem::exists(home));
}

TEST(LdapSync, RunsOnlyWhenSwitchedOnExactly)
{
    for (const char* value : {"NO", "yes", ""}) {
        cmap_config.replace({{"LDAP_INTEGRATION_ENABLED", value}, {"LDAP_INTEGRATION_HOST", "127.0.0.1"}});
        EXPECT_EQ(APP_sync_ldap_accounts(), kLdapSyncNothing) << value;
    }
    cmap_config.clear();
}

TEST(LdapSync, FilterByDirectoryType)
{
    EXPECT_EQ(APP_ldap_search_filter("LINUX"), "(objectClass=*)");
    EXPECT_EQ(APP_ldap_search_filter("WINDOWS"), "(&(objectCategory=person)(objectClass=user))");
    EXPECT_EQ(APP_ldap_search_filter("linux"), "(&(objectCategory=person)(objectClass=user))");
}

}  // namespace
