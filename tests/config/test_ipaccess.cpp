// ipaccess.ini: default file, writer, loader, matchers and the policy test.
#include "config/IpAccess.h"

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/ConfigTestDir.h"
#include "core/Journal.h"
#include "core/Time.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace {

// The path starts from this source file's location as the compiler was given it, so the fixtures
// are found next to the tests and not in the temporary configuration folder.
std::string fixture(const std::string& name)
{
    return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "lists" / name).string();
}

// The loader and is_ip_allowed work on process-wide maps and settings, so each test starts from
// values set here. ConfigTestDir supplies the folders, and the constructor adds the state that the
// address checks and the journal need.
struct IpAccessTest : ::testing::Test {
    ConfigTestDir dir;
    std::string logs = dir.root + "/LOGS";

    IpAccessTest()
    {
        // Mode 0 means undecided, 1 allow all and 2 deny all. A load without a default-mode line
        // keeps the old mode, so a value left by an earlier test would otherwise leak into this
        // one.
        i_ip_access_default = 0;
        std::filesystem::create_directories(logs);
        s_log_dir = logs;
        UTL_time_refresh_today();
        // One served domain is enough to test the exemption from the black list: PolicyTable
        // expects Example.ORG to pass although BLACK=example is contained in it.
        cmap_domains.replace({{"example.org", dir.root + "/HOSTS/example.org"}});
        cmap_ip_private.replace({{"10.*.*.*", "1"}, {"172.16-31.*.*", "1"}, {"192.168.*.*", "1"}});
    }
    // This body runs before the member dir is destroyed, so the log folder setting is dropped
    // while the folder it names still exists.
    ~IpAccessTest() override
    {
        s_log_dir = "";
        cmap_domains.clear();
        cmap_pop_before_smtp_time.clear();
        i_conf_pop3_before_smtp = 0;
    }
    std::string path() const { return dir.conf + "/ipaccess.ini"; }
    // Writes a file of data lines (after the header) and loads it.
    int load(const std::string& body)
    {
        // The stream is a temporary that closes at the end of this statement. The text is
        // therefore flushed to disk before the loader opens the file.
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << ip_text(body);
        return APP_load_ip_access();
    }
    static std::string ip_text(const std::string& body) { return qor::ip_access_header() + body; }
    // Journal files are chosen by year and month, so the day is fetched only because the call
    // returns all three. The text covers everything logged so far, so tests search it for a
    // message and do not compare it whole.
    std::string journal() const
    {
        int y, m, d;
        UTL_time_get_today(&y, &m, &d);
        return dir.read(UTL_log_journal_file_path(kJournalSystem, y, m));
    }
};

TEST_F(IpAccessTest, MissingFileIsWrittenAsTheDefaultAndAllowsAll)
{
    EXPECT_EQ(APP_load_ip_access(), 1);
    // The loader itself creates the absent file, and the result must equal the fixture byte for
    // byte, header and line ends included.
    EXPECT_EQ(dir.read(path()), dir.read(fixture("ipaccess.ini")));
    EXPECT_EQ(i_ip_access_default.load(), 1);
    EXPECT_EQ(is_ip_allowed(1, "203.0.113.9"), 1);
}

TEST_F(IpAccessTest, WriterPutsTheHeaderFirstAndTrimsTheWhole)
{
    EXPECT_EQ(APP_write_ip_access("DENY=*.*.*.*\r\nALLOW=10.0.0.1 #office\r\n\r\n"), 1);
    // Only the ends of the text are trimmed: the CR LF between the two lines stays, while the
    // blank lines after #office go. The last line is thus left without a line end, and the load
    // below must still read it.
    EXPECT_EQ(dir.read(path()), qor::ip_access_header() + "DENY=*.*.*.*\r\nALLOW=10.0.0.1 #office");
    EXPECT_EQ(APP_load_ip_access(), 1);
    EXPECT_EQ(i_ip_access_default.load(), 2);
    EXPECT_EQ(cmap_ip_allow_comment.value("10.0.0.1"), "office");
}

TEST_F(IpAccessTest, NoConfigurationFolder)
{
    // Without a configured folder there is no place for the file, so both writer and loader must
    // return 0 instead of falling back to another path.
    cmap_folders.clear();
    EXPECT_EQ(APP_write_ip_access("ALLOW=*.*.*.*"), 0);
    EXPECT_EQ(APP_load_ip_access(), 0);
}

// When several default-mode lines are present the last one decides: ALLOW followed by DENY gives
// 2, the reverse gives 1. A single * is accepted as well, the key may be in lower case, and text
// after the four stars is ignored.
TEST_F(IpAccessTest, DefaultModeLines)
{
    struct Case {
        const char* body;
        int mode;
    } cases[] = {
        {"ALLOW=*.*.*.*\r\nDENY=*.*.*.*\r\n", 2},
        {"DENY=*.*.*.*\r\nALLOW=*.*.*.*\r\n", 1},
        {"ALLOW=*\r\n", 1},
        {"deny=*.*.*.* and more\r\n", 2},
    };
    for (const Case& c : cases) {
        // Cleared for each case, since two neighbouring cases both expect mode 1 and the second
        // could otherwise pass on the value left by the first.
        i_ip_access_default = 0;
        EXPECT_EQ(load(c.body), 1);
        EXPECT_EQ(i_ip_access_default.load(), c.mode) << c.body;
    }
    // A file without a default-mode line keeps the last mode.
    load("ALLOW=10.0.0.1\r\n");
    EXPECT_EQ(i_ip_access_default.load(), 2);
}

TEST_F(IpAccessTest, UndecidedModeChecksNothingAndWarns)
{
    // The address is on the deny list, yet it passes below: while the mode is 0 the lists are not
    // consulted and only the warning is journalled.
    load("DENY=10.0.0.1\r\n");
    EXPECT_EQ(i_ip_access_default.load(), 0);
    EXPECT_EQ(is_ip_allowed(1, "10.0.0.1"), 1);
    EXPECT_NE(journal().find("please decide to ALLOW=*.*.*.* or DENY=*.*.*.* first, IP checking can not be "
                             "performed"),
              std::string::npos);
}

TEST_F(IpAccessTest, RefusedLinesAreReportedAndAddNothing)
{
    // The refused lines cover a prefix above 32, an empty one, one with letters, and text that is
    // no address. The all-stars pattern, valid as a default mode, is refused for the white and
    // relay lists, where it would admit everybody. One good block at the end shows that loading
    // goes on after a refusal.
    load("ALLOW=*.*.*.*\r\n"
         "DENY=1.2.3.0/33\r\n"
         "DENY=1.2.3.0/\r\n"
         "DENY=1.2.3.0/x1\r\n"
         "DENY=not-an-address\r\n"
         "WHITE=*.*.*.*\r\n"
         "ALLOW_SMTP_OPEN_RELAY=*\r\n"
         "DENY=5.6.7.0/24\r\n");
    EXPECT_EQ(cmap_ip_deny_pattern.size(), 1u);
    EXPECT_TRUE(cmap_ip_deny_pattern.contains("5.6.7.0/24"));
    EXPECT_TRUE(cmap_ip_white.empty() && cmap_ip_white_pattern.empty());
    EXPECT_TRUE(cmap_ip_relay.empty() && cmap_ip_relay_pattern.empty());
    std::string j = journal();
    // Each string holds the whole line, a comma and then the value alone, which is how the loader
    // words its message. The white list has a different wording and is checked separately.
    for (const char* line : {"DENY=1.2.3.0/33, 1.2.3.0/33", "DENY=1.2.3.0/, 1.2.3.0/", "DENY=1.2.3.0/x1, 1.2.3.0/x1",
                             "DENY=not-an-address, not-an-address", "ALLOW_SMTP_OPEN_RELAY=*, *"})
        EXPECT_NE(j.find(std::string("APP_load_ip_access() - error adding ") + line + " is not an IP address"),
                  std::string::npos)
            << line;
    EXPECT_NE(j.find("error adding WHITE=*.*.*.* to white list, *.*.*.* is not an IP address"), std::string::npos);
    EXPECT_NE(j.find("\"RESULT=warning\""), std::string::npos);
}

TEST_F(IpAccessTest, CommentsSurviveReloadsAndBlackKeysAreUpperCase)
{
    // The blanks around # belong to neither the address nor the comment. Black-list domains are
    // stored in upper case, so lookups in the map must use SPAM.EXAMPLE, and the comment is filed
    // under that same key.
    load("ALLOW=*.*.*.*\r\nDENY=9.9.9.9 # banned by hand\r\nBLACK=Spam.Example #junk\r\n");
    EXPECT_EQ(cmap_ip_deny_comment.value("9.9.9.9"), "banned by hand");
    EXPECT_TRUE(cmap_black_domains.contains("SPAM.EXAMPLE"));
    EXPECT_EQ(cmap_black_domains_comment.value("SPAM.EXAMPLE"), "junk");
    load("ALLOW=*.*.*.*\r\n");
    // A load replaces the address lists but leaves earlier comments in place, so the reason for a
    // ban outlives the removal of its line.
    EXPECT_TRUE(cmap_ip_deny.empty());
    EXPECT_EQ(cmap_ip_deny_comment.value("9.9.9.9"), "banned by hand");
}

TEST(IpMatchers, PatternAndBlockTable)
{
    struct Case {
        const char* pattern;
        const char* address;
        int want;
    } cases[] = {
        {"10.0-5.*.*", "10.3.200.1", 1},
        {"10.0-5.*.*", "10.6.0.1", 0},
        {"192.168.1.010", "192.168.1.10", 0},
        {"192.168.1.10", "192.168.1.10", 1},
        {"*.*.*.*", "8.8.8.8", 1},
        {"172.16-31.*.*", "172.31.0.1", 1},
        {"172.16-31.*.*", "172.32.0.1", 0},
        {"1.2.x-3.4", "1.2.3.4", 0},
        {"192.168.1.0/24", "192.168.1.255", 1},
        {"192.168.1.0/24", "192.168.2.0", 0},
        {"192.168.1.0/24", "192.168.0.255", 0},
        {"192.168.1.77/24", "192.168.1.3", 1},  // the base is masked
        {"10.0.0.0/8", "10.255.255.255", 1},
        {"10.0.0.0/8", "11.0.0.0", 0},
        {"10.1.2.3/32", "10.1.2.3", 1},
        {"10.1.2.3/32", "10.1.2.4", 0},
        {"0.0.0.0/0", "200.1.1.1", 1},
        {"0.0.0.0/0", "0.0.0.0", 1},
        {"255.255.255.255/31", "255.255.255.254", 1},
        {"1.2.3.0/33", "1.2.3.1", 0},
        {"1.2.3.0/", "1.2.3.1", 0},
        {"1.2.3.0/abc", "1.2.3.1", 0},
        {"1.2.3.0/-1", "1.2.3.1", 0},
        {"1.2/8", "1.2.3.4", 0},          // base lacks its third part
        {"1.2.3/24", "1.2.3.9", 1},       // a missing fourth part counts 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(UTL_net_match_ip_pattern(c.pattern, c.address), c.want) << c.pattern << " " << c.address;
    EXPECT_EQ(UTL_net_ip_in_cidr("1.2.3.4", "1.2.3.4"), 1);
    EXPECT_EQ(UTL_net_ip_in_cidr("1.2.3.4", "1.2.3.04"), 0);
}

// The kind selects the list: 1 connection, 2 relay, 3 private networks, 5 white list, 6
// black-listed domains. The meaning of the answer depends on it: for kind 1 a 1 lets the address
// in, while for kind 6 a 1 says the domain is black-listed.
TEST_F(IpAccessTest, PolicyTable)
{
    struct Case {
        const char* body;
        int kind;
        const char* text;
        int want;
    } cases[] = {
        // Connection access, allow-all mode: only DENY entries count.
        {"ALLOW=*.*.*.*\r\nDENY=9.9.9.9\r\nDENY=10.1.0.0/16\r\nALLOW=9.9.9.9\r\n", 1, "9.9.9.9", 0},
        {"ALLOW=*.*.*.*\r\nDENY=9.9.9.9\r\nDENY=10.1.0.0/16\r\n", 1, "10.1.255.1", 0},
        {"ALLOW=*.*.*.*\r\nDENY=9.9.9.9\r\nDENY=10.1.0.0/16\r\n", 1, "10.2.0.1", 1},
        {"ALLOW=*.*.*.*\r\nDENY=1.2.3.0/40\r\n", 1, "1.2.3.4", 1},  // refused block denies nobody
        // Deny-all mode: only ALLOW entries count.
        {"DENY=*.*.*.*\r\nALLOW=192.168.*.*\r\n", 1, "192.168.7.7", 1},
        {"DENY=*.*.*.*\r\nALLOW=192.168.*.*\r\n", 1, "10.0.0.1", 0},
        {"DENY=*.*.*.*\r\nALLOW=127.0.0.1\r\nDENY=127.0.0.1\r\n", 1, "127.0.0.1", 1},
        {"DENY=*.*.*.*\r\nALLOW=1.2.3.0/99\r\n", 1, "1.2.3.4", 0},  // refused block allows nobody
        // Relay list.
        {"ALLOW=*.*.*.*\r\nALLOW_SMTP_OPEN_RELAY=127.0.0.1\r\n", 2, "127.0.0.1", 1},
        {"ALLOW=*.*.*.*\r\nALLOW_SMTP_OPEN_RELAY=10.0.0.0/8\r\n", 2, "10.9.9.9", 1},
        {"ALLOW=*.*.*.*\r\nALLOW_SMTP_OPEN_RELAY=10.0.0.0/8\r\n", 2, "11.0.0.1", 0},
        {"ALLOW=*.*.*.*\r\nALLOW_SMTP_OPEN_RELAY=*.*.*.*\r\n", 2, "11.0.0.1", 0},
        // Private networks (seeded patterns, not the file).
        {"ALLOW=*.*.*.*\r\n", 3, "172.20.1.1", 1},
        {"ALLOW=*.*.*.*\r\n", 3, "8.8.8.8", 0},
        // White list.
        {"ALLOW=*.*.*.*\r\nWHITE=5.5.5.5\r\nWHITE=6.6.0-9.*\r\n", 5, "5.5.5.5", 1},
        {"ALLOW=*.*.*.*\r\nWHITE=5.5.5.5\r\nWHITE=6.6.0-9.*\r\n", 5, "6.6.9.200", 1},
        {"ALLOW=*.*.*.*\r\nWHITE=5.5.5.5\r\nWHITE=6.6.0-9.*\r\n", 5, "6.6.10.1", 0},
        // Black-listed sender domains: contained in any case, not when served.
        {"ALLOW=*.*.*.*\r\nBLACK=spam.example\r\n", 6, "mx.SPAM.example", 1},
        {"ALLOW=*.*.*.*\r\nBLACK=spam.example\r\n", 6, "spam.example.net", 1},
        {"ALLOW=*.*.*.*\r\nBLACK=spam.example\r\n", 6, "ham.example", 0},
        {"ALLOW=*.*.*.*\r\nBLACK=example\r\n", 6, "Example.ORG", 0},  // served here
        {"ALLOW=*.*.*.*\r\nBLACK=spam.example\r\n", 6, "", 0},
        {"ALLOW=*.*.*.*\r\n", 6, "spam.example", 0},
        // Unknown kinds pass.
        {"DENY=*.*.*.*\r\n", 4, "1.1.1.1", 1},
    };
    for (const Case& c : cases) {
        i_ip_access_default = 0;
        // A failed load stops the whole table, because the check after it would judge the lists of
        // the preceding case.
        ASSERT_EQ(load(c.body), 1);
        EXPECT_EQ(is_ip_allowed(c.kind, c.text), c.want) << c.body << " kind " << c.kind << " " << c.text;
    }
}

TEST_F(IpAccessTest, PopBeforeSmtpStampOpensRelayForTheHalfDay)
{
    // The stamp is month, day and year in digits plus one letter for the half day. The letter
    // changes at 13:00 and not at noon: 12:59 still gives A, 13:00 gives P.
    CivilTime t;
    t.year = 2024, t.month = 3, t.day = 5, t.hour = 12, t.minute = 59;
    EXPECT_EQ(APP_pop_before_smtp_stamp(t), "03052024A");
    t.hour = 13, t.minute = 0;
    EXPECT_EQ(APP_pop_before_smtp_stamp(t), "03052024P");

    load("ALLOW=*.*.*.*\r\n");
    // One address carries the current stamp and the other an old one. Neither is on the relay
    // list, so any 1 below can come only from the stamp.
    cmap_pop_before_smtp_time.set("10.0.0.8", APP_pop_before_smtp_stamp(UTL_time_local_now()));
    cmap_pop_before_smtp_time.set("10.0.0.9", "01011999A");
    EXPECT_EQ(is_ip_allowed(2, "10.0.0.8"), 0);  // POP-before-SMTP is off
    i_conf_pop3_before_smtp = 2;
    EXPECT_EQ(is_ip_allowed(2, "10.0.0.8"), 1);
    EXPECT_EQ(is_ip_allowed(2, "10.0.0.9"), 0);
    i_pop_before_smtp_busy = 1;  // a busy stamp map skips the stamp test
    EXPECT_EQ(is_ip_allowed(2, "10.0.0.8"), 0);
    // The flag is process-wide and the fixture's destructor does not reset it, so leaving it set
    // would disable the stamp test for later tests.
    i_pop_before_smtp_busy = 0;
}

TEST_F(IpAccessTest, InMemoryAdditionsAndReloadRegistration)
{
    load("ALLOW=*.*.*.*\r\n");
    // The entry takes effect at once, without writing or reloading the file.
    EXPECT_EQ(APP_ip_access_add_in_memory("DENY", "7.7.7.7", "2024-01-01/10:00:00 by SECURITY_LPC_BAN"), 1);
    EXPECT_EQ(is_ip_allowed(1, "7.7.7.7"), 0);
    EXPECT_EQ(cmap_ip_deny_comment.value("7.7.7.7"), "2024-01-01/10:00:00 by SECURITY_LPC_BAN");
    EXPECT_EQ(APP_ip_access_add_in_memory("WHITE", "8.8.4.4", ""), 1);
    EXPECT_EQ(is_ip_allowed(5, "8.8.4.4"), 1);
    // List names must be in upper case here, unlike keys in the file, where DefaultModeLines shows
    // deny= being accepted.
    EXPECT_EQ(APP_ip_access_add_in_memory("deny", "1.1.1.1", ""), 0);

    // Appended lines stay single lines and load back with their comments.
    EXPECT_EQ(APP_ip_access_append_line("DENY", "7.7.7.7", "2024-01-01/10:00:00 by SECURITY_LPC_BAN"), 1);
    EXPECT_EQ(APP_ip_access_append_line("WHITE", "8.8.4.4", ""), 1);
    // CR and LF each become a blank, which gives the two blanks expected below. Kept as they are,
    // they would end the line and turn the rest of the comment into a relay entry of its own.
    EXPECT_EQ(APP_ip_access_append_line("WHITE", "9.9.9.1", "x\r\nALLOW_SMTP_OPEN_RELAY=9.9.9.2"), 1);
    EXPECT_EQ(dir.read(path()), ip_text("ALLOW=*.*.*.*\r\n") +
                                    "DENY=7.7.7.7 #2024-01-01/10:00:00 by SECURITY_LPC_BAN\r\n"
                                    "WHITE=8.8.4.4\r\n"
                                    "WHITE=9.9.9.1 #x  ALLOW_SMTP_OPEN_RELAY=9.9.9.2\r\n");
    EXPECT_EQ(APP_load_ip_access(), 1);
    EXPECT_EQ(is_ip_allowed(1, "7.7.7.7"), 0);
    EXPECT_EQ(is_ip_allowed(2, "9.9.9.2"), 0);
    EXPECT_EQ(cmap_ip_white_comment.value("9.9.9.1"), "x  ALLOW_SMTP_OPEN_RELAY=9.9.9.2");

    // The configuration reload runs this loader.
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << ip_text("DENY=*.*.*.*\r\n");
    APP_register_list_loaders();
    // The config_ini step does nothing here, so the results below depend on ipaccess.ini alone.
    APP_register_reload_step(qor::ReloadStep::config_ini, [] {});
    APP_reload_all_settings();
    EXPECT_EQ(i_ip_access_default.load(), 2);
    EXPECT_TRUE(cmap_ip_deny.empty());
}

TEST_F(IpAccessTest, ChecksDuringReloadsSeeOneWholeSet)
{
    // Two files that give 10.0.0.1 the same answer with different modes; a
    // check pairing one file's mode with the other's lists would refuse it.
    const std::string a = ip_text("ALLOW=*.*.*.*\r\nDENY=9.9.9.9\r\n");
    const std::string b = ip_text("DENY=*.*.*.*\r\nALLOW=10.0.0.1\r\n");
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << a;
    // The first load comes before the reader starts, so the reader never sees an undecided mode or
    // lists left by another test.
    APP_load_ip_access();
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread reader([&] {
        while (!stop.load())
            if (is_ip_allowed(1, "10.0.0.1") != 1) ++refused;
    });
    // Writing and loading share this thread, so the loader cannot meet a half-written file; only
    // the checks run at the same time. Even rounds write b and odd ones a, so each load switches
    // the mode.
    for (int i = 0; i < 200; ++i) {
        std::ofstream(path(), std::ios::binary | std::ios::trunc) << (i % 2 ? a : b);
        APP_load_ip_access();
    }
    // The reader loops until this is set, so it must come before the join. The counter is compared
    // once the thread has ended and can no longer change it.
    stop = true;
    reader.join();
    EXPECT_EQ(refused.load(), 0);
}

}  // namespace
