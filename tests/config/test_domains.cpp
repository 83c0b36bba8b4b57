// The domain table: which names are local, their host folders, the backup-MX
// table, users folders and the rebuild on a configuration reload.
#include "test_accountlookup_root.h"

#include "config/ConfigKeys.h"
#include "platform/CaseFold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// DNS answers from two tables.
struct FakeDns : qor::HostDns {
    // Lookups need the exact spelling, so a host that an MX answer gives in capitals needs its
    // address entry in capitals too.
    std::map<std::string, StringArray> mx, a;
    // An unknown domain gives -1, a failed lookup, which differs from an answer with 0 hosts. The
    // list is cleared first, so a failure leaves no old hosts behind.
    int mx_hosts(const std::string& domain, StringArray& hosts) override
    {
        hosts.clear();
        auto it = mx.find(domain);
        if (it == mx.end()) return -1;
        hosts = it->second;
        return static_cast<int>(hosts.size());
    }
    // The result says whether there are addresses, not how many: two addresses still give 1.
    int a_records(const std::string& host, StringArray& addresses) override
    {
        addresses.clear();
        auto it = a.find(host);
        if (it != a.end()) addresses = it->second;
        return addresses.empty() ? 0 : 1;
    }
};

struct DomainTable : ::testing::Test {
    AccountsTestRoot t;
    // The folder for names without a host folder of their own. It is built from t, so it must stay
    // declared after it.
    std::string d = t.root + "/HOSTS/DEFAULT";

    // Replaces the whole configuration and builds the table directly, without a file or change
    // actions. Nothing set by an earlier build call in the same test remains in the configuration.
    void build(qor::ConfigMap config)
    {
        cmap_config.replace(std::move(config));
        APP_build_domain_table();
    }
    // The marker tells a missing key from a key with an empty value.
    std::string at(const std::string& key) { return cmap_domains.value(key, "<absent>"); }
};

TEST_F(DomainTable, SubDomainListIsLowerCasedTrimmedAndSkipsEmptyPieces)
{
    // The list splits into seven pieces, of which only Example.ORG and b.net hold text. The
    // primary domain is trimmed and lower-cased in the same way.
    build({{"SMTP_PRIMARY_DOMAIN", " Main.Example "}, {"SMTP_SUB_DOMAIN", " ,Example.ORG, , ,b.net,"}});
    EXPECT_EQ(at("main.example"), t.root + "/HOSTS/main.example");
    EXPECT_EQ(at("example.org"), t.root + "/HOSTS/example.org");
    EXPECT_EQ(at("b.net"), t.root + "/HOSTS/b.net");
    for (const char* f : {"main.example", "example.org", "b.net"})
        EXPECT_TRUE(fs::is_directory(t.root + "/HOSTS/" + f + "/USERS")) << f;
    // Fixed names: addresses, computer name, localhost, default.
    for (const char* k : {"127.0.0.1", "10.9.9.9", "localhost", "default"}) EXPECT_EQ(at(k), d) << k;
    // Host name equal to the computer name: the later entry wins, no folder.
    EXPECT_EQ(at("testbox"), t.root + "/HOSTS/testbox");
    // The table entry alone is made; the folder is not created for a host name that is just the
    // computer name.
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/testbox"));
    // Three configured domains, four fixed names and testbox make 8, so the empty pieces added no
    // key.
    EXPECT_EQ(cmap_domains.size(), 8u);
}

TEST_F(DomainTable, NonAsciiDomainHasItsAsciiFormOnTheSameFolder)
{
    // Both settings name the same domain once lower-cased, so they must share one folder.
    build({{"SMTP_PRIMARY_DOMAIN", "Bücher.Example"}, {"SMTP_SUB_DOMAIN", "bücher.example"}});
    const std::string folder = t.root + "/HOSTS/bücher.example";
    EXPECT_EQ(at("bücher.example"), folder);
    // Mail may arrive under either spelling. Both keys lead to the same folder, so the mailboxes
    // are not split in two.
    EXPECT_EQ(at("xn--bcher-kva.example"), folder);
    EXPECT_TRUE(fs::is_directory(folder + "/USERS"));
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/xn--bcher-kva.example"));
}

TEST_F(DomainTable, HostNameFolderOnlyWhenItDiffersFromTheComputerName)
{
    // The names differ in case alone. The table keeps both as keys, since its keys are
    // case-sensitive, but for the creation of a folder they count as equal.
    s_host_name.set("MAILHOST");
    s_default_domain.set("mailhost");
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
    EXPECT_EQ(at("mailhost"), d);
    // Folder names on disk are lower case.
    EXPECT_EQ(at("MAILHOST"), t.root + "/HOSTS/mailhost");
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/mailhost"));

    // Now the host name really differs from the computer name, so it gets a folder with USERS in
    // it.
    s_host_name.set("relay.example.net");
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
    EXPECT_EQ(at("relay.example.net"), t.root + "/HOSTS/relay.example.net");
    EXPECT_TRUE(fs::is_directory(t.root + "/HOSTS/relay.example.net/USERS"));
}

// A configured domain that equals localhost, default or the computer name, in any of these letter
// cases, must stay on the default folder. Otherwise its users would move to a new, empty folder.
TEST_F(DomainTable, NamesOfTheDefaultFolderGetNoHostFolder)
{
    s_default_domain.set("mailhost");
    for (const char* name : {"localhost", "Default", "MailHost"}) {
        build({{"SMTP_PRIMARY_DOMAIN", name}, {"SMTP_SUB_DOMAIN", "localhost,ok.net"}});
        EXPECT_EQ(at(qor::casefold(name)), d) << name;
        EXPECT_EQ(at("ok.net"), t.root + "/HOSTS/ok.net");
        for (const char* folder : {"localhost", "default", "mailhost"})
            EXPECT_FALSE(fs::exists(t.root + "/HOSTS/" + folder)) << name;
    }
}

TEST_F(DomainTable, ExistingFolderInAnotherLetterCaseIsUsed)
{
    // Made before the build, so the table has to find this folder and not create a second one in
    // lower case.
    fs::create_directories(t.root + "/HOSTS/Example.ORG/USERS");
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
    EXPECT_EQ(at("example.org"), t.root + "/HOSTS/Example.ORG");
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/example.org"));
}

TEST_F(DomainTable, UnsafeNamesAndEmptyPrimaryAreSkipped)
{
    // Joined to the path unchecked, "../escape" would land beside HOSTS, and the empty name would
    // put USERS straight into HOSTS. The checks below look in both places, and ok.net shows that
    // the rest of the list is still used.
    build({{"SMTP_PRIMARY_DOMAIN", ""}, {"SMTP_SUB_DOMAIN", "../escape,ok.net"}});
    EXPECT_EQ(at(""), "<absent>");
    EXPECT_EQ(at("../escape"), "<absent>");
    EXPECT_FALSE(fs::exists(t.root + "/escape"));
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/USERS"));
    EXPECT_EQ(at("ok.net"), t.root + "/HOSTS/ok.net");
}

TEST_F(DomainTable, LocalMxHostsJoinTheDefaultFolderUnlessAlreadyKeys)
{
    auto dns = std::make_shared<FakeDns>();
    dns->mx["example.org"] = {"mx.example.org", "mx2.other.net"};
    dns->mx["b.net"] = {"example.org", "MX.B.NET"};
    dns->a["mx.example.org"] = {"192.0.2.7", "10.9.9.9"};
    dns->a["mx2.other.net"] = {"192.0.2.8"};
    // example.org is also a mail host of b.net and resolves to this machine. It is already a key,
    // so it must keep its own folder and not be moved to the default one.
    dns->a["example.org"] = {"10.9.9.9"};
    dns->a["MX.B.NET"] = {"127.0.0.1"};
    // Has to come before the build, which asks for the mail hosts.
    qor::set_host_dns(dns);
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"}, {"SMTP_SUB_DOMAIN", "b.net,nx.example"}});
    EXPECT_EQ(at("mx.example.org"), d);
    EXPECT_EQ(at("mx2.other.net"), "<absent>");
    EXPECT_EQ(at("example.org"), t.root + "/HOSTS/example.org");
    EXPECT_EQ(at("MX.B.NET"), d);  // as DNS spells it
    EXPECT_EQ(at("nx.example"), t.root + "/HOSTS/nx.example");  // DNS failure keeps the domain
}

TEST_F(DomainTable, BackupMxTableHoldsEntriesAndAsciiFormsWithoutFolders)
{
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"},
           {"SMTP_SUB_DOMAIN", "both.net"},
           {"SMTP_BACKUPMX_FOR_DOMAIN", "Backup.COM, bücher.example,both.net"}});
    for (const char* k : {"backup.com", "bücher.example", "xn--bcher-kva.example", "both.net"})
        EXPECT_EQ(cmap_backupmx_domains.value(k), d) << k;
    // Three configured names plus the ASCII form of bücher.example. both.net is a local domain as
    // well and stands in both tables.
    EXPECT_EQ(cmap_backupmx_domains.size(), 4u);
    EXPECT_FALSE(fs::exists(t.root + "/HOSTS/backup.com"));
    EXPECT_TRUE(cmap_domains.contains("both.net"));
    EXPECT_FALSE(cmap_domains.contains("backup.com"));
}

TEST_F(DomainTable, UsersFolderOfServedAndUnservedDomains)
{
    build({{"SMTP_PRIMARY_DOMAIN", "example.org"}});
    const std::string user_folder = t.root + "/HOSTS/DEFAULT/USERS";
    struct Case {
        const char* domain;
        std::string expected;
    } cases[] = {
        {"Example.ORG", t.root + "/HOSTS/example.org/USERS"},
        {"", user_folder},
        {"default", user_folder},
        {"unserved.com", user_folder},
    };
    for (const auto& c : cases) {
        // The old text must be replaced, not added to. An empty, default or unknown domain still
        // succeeds and gives the default users folder.
        std::string out = "junk";
        EXPECT_EQ(APP_get_users_folder(c.domain, &out), 1);
        EXPECT_EQ(out, c.expected) << c.domain;
    }
    EXPECT_EQ(APP_get_users_folder("example.org", nullptr), 0);
}

TEST_F(DomainTable, ReloadOfADomainKeyRebuildsTheTable)
{
    i_service_mode = 1;
    // Connects the real rebuild to the configuration loader. Without it the second load would see
    // the changed key but leave the table as it was.
    APP_register_domain_table_actions();
    const std::string cfg = t.root + "/CONFIGS/config.ini";
    AccountsTestRoot::write(cfg, "SMTP_PRIMARY_DOMAIN=example.org\r\nSMTP_SUB_DOMAIN=first.net\r\n");
    ASSERT_EQ(APP_load_config_ini(), 1);
    APP_build_domain_table();  // start-up builds the first table itself
    EXPECT_TRUE(cmap_domains.contains("first.net"));

    AccountsTestRoot::write(cfg, "SMTP_PRIMARY_DOMAIN=example.org\r\nSMTP_SUB_DOMAIN=second.net\r\n");
    ASSERT_EQ(APP_load_config_ini(), 1);
    EXPECT_TRUE(cmap_domains.contains("second.net"));
    // The rebuild replaces the table and does not add to it, so a name taken out of the setting is
    // no longer local.
    EXPECT_FALSE(cmap_domains.contains("first.net"));
    EXPECT_TRUE(fs::is_directory(t.root + "/HOSTS/first.net"));  // folders stay
}

TEST(HostIdentity, LoopbackAndThisHostsNames)
{
    // Asks the real machine, so the checks cover the form of the names and not fixed values.
    APP_detect_host_identity();
    EXPECT_EQ(cmap_local_hosts.value("127.0.0.1"), "localhost");
    EXPECT_FALSE(s_host_name.empty());
    const std::string computer = s_default_domain.get();
    EXPECT_FALSE(computer.empty());
    // The computer name is the short form without a domain part and is already case-folded.
    EXPECT_EQ(computer.find('.'), std::string::npos);
    EXPECT_EQ(computer, qor::casefold(computer));
}

}  // namespace
