// The config.ini key table: the new file, defaults, typed rules and clamps.
#include "ConfigTestDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <vector>

namespace {

std::string golden_path()
{
    return (std::filesystem::path(__FILE__).parent_path() / "golden" / "new-config.ini").string();
}

// The registered function writes through this object's address, so the object must stay in place
// and alive during each load that may log.
struct JournalCapture {
    std::vector<std::string> lines;
    JournalCapture()
    {
        APP_config_register_services(
            [this](qor::ConfigServices& s) { s.journal_information = [this](const std::string& l) { lines.push_back(l); }; });
    }
};

} // namespace

TEST(ConfigKeys, NewFileMatchesGolden)
{
    ConfigTestDir dir;
    // Fixed values are set before the load, so that text taken from process state can match a file
    // written in advance.
    s_host_name = "localhost";
    s_conf_smtp_postmaster = "";
    s_av_nod32_cmdline = "/opt/av/nod32";
    s_av_avast_cmdline = "/opt/av/avast";
    EXPECT_EQ(APP_load_config_ini(), 1);
    EXPECT_EQ(dir.read_config(), dir.read(golden_path()));
}

TEST(ConfigKeys, NewFileNamesEveryKeyOfTheTableButTheClearPasswords)
{
    // Every setting the loader knows is in a fresh file with its default,
    // so an administrator finds it there; the clear passwords never are.
    ConfigTestDir dir;
    // The added line break lets the search treat the first line like the others. Searching for a
    // line break, the key and "=" keeps a key from matching inside a longer one.
    const std::string text = "\r\n" + qor::config_new_file_text();
    for (const auto& row : qor::config_key_table()) {
        const std::string key = row.key;
        const bool clear_password = key == "SMTP_EXTRELAY_PASS" || key == "LDAP_INTEGRATION_PASS";
        // Comparing the two conditions checks both directions: a clear password must be missing,
        // and every other key must be present.
        EXPECT_EQ(text.find("\r\n" + key + "=") == std::string::npos, clear_password) << key;
    }
}

TEST(ConfigKeys, NewFileCarriesCurrentTypedValues)
{
    ConfigTestDir dir;
    // The new file takes the value in use, not the default of 120.
    i_conf_conn_idle_timeout = 300;
    std::string text = qor::config_new_file_text();
    EXPECT_NE(text.find("\r\nCONN_IDLE_TIMEOUT=300\r\n"), std::string::npos);
    // The setting is process-wide, so it is put back for the tests that follow.
    qor::config_reset_typed_settings();
}

TEST(ConfigKeys, TypedStartValuesAgreeWithProcessState)
{
    // A fresh process: the table's start values are the ones AppState
    // declares (config_reset_typed_settings has just run in a new fixture,
    // so compare the table with the documented start values instead).
    ConfigTestDir dir;
    EXPECT_EQ(i_conf_smtp_max_connections.load(), 1000);
    // Start values are not the defaults for absent keys: a load without these two keys gives 20
    // attempts and 180000, as AbsentKeyTypedValueFollowsTheFilledDefault shows.
    EXPECT_EQ(i_conf_security_lpc_attempts.load(), 10);
    EXPECT_EQ(i_conf_security_lpc_duration.load(), 120000);
    EXPECT_EQ(i_conf_account_capture.load(), 591);
    EXPECT_EQ(i_conf_imap_connection_timeout.load(), 1800);
    for (const auto& row : qor::config_key_table()) {
        // A row that takes part in default filling must have a text to fill in.
        if (row.default_pos > 0) {
            EXPECT_NE(row.absent, nullptr) << row.key;
        }
    }
    // Adding or removing a key with a default changes this count.
    EXPECT_EQ(qor::config_default_rows().size(), 58u);
}

// Value -> typed setting (and information line) for the clamped keys.
TEST(ConfigKeys, ClampsAndInformationLines)
{
    struct Case {
        const char* key;
        const char* value;
        // Null when the key has no integer setting to compare, in which case only the information
        // line and the map are checked.
        std::atomic<int>* typed;
        int expected;
        const char* line;  // nullptr: none
    };
    // Mail sizes are in units of 1048576 bytes: 2047 gives 2146435072, but 2048 would give
    // 2147483648, one more than INT_MAX, and falls back to 20. Numbers are read up to the first
    // other character, so "25MB" counts as 25. Durations are minutes turned into milliseconds, so
    // 3 gives 180000, and very large values stop at INT_MAX instead of wrapping. Some corrections
    // are silent, such as 9 retries becoming 6, so a missing line does not mean that the value was
    // taken as written.
    const Case cases[] = {
        {"SMTP_MAXMAILSIZE", "19", &i_conf_smtp_maxmailsize, 20971520,
         "APP_load_config_ini() - SMTP_MAXMAILSIZE is set to default: 20971520."},
        {"SMTP_MAXMAILSIZE", "2047", &i_conf_smtp_maxmailsize, 2146435072, nullptr},
        {"SMTP_MAXMAILSIZE", "2048", &i_conf_smtp_maxmailsize, 20971520,
         "APP_load_config_ini() - SMTP_MAXMAILSIZE is set to default: 20971520."},
        {"SMTP_MAXMAILSIZE", "25MB", &i_conf_smtp_maxmailsize, 25 * 1048576, nullptr},
        {"SMTP_RESEND_MAX_RETRY", "1", &i_conf_smtp_resend_max_retry, 2, nullptr},
        {"SMTP_RESEND_MAX_RETRY", "2", &i_conf_smtp_resend_max_retry, 2, nullptr},
        {"SMTP_RESEND_MAX_RETRY", "4", &i_conf_smtp_resend_max_retry, 4, nullptr},
        {"SMTP_RESEND_MAX_RETRY", "6", &i_conf_smtp_resend_max_retry, 6, nullptr},
        {"SMTP_RESEND_MAX_RETRY", "9", &i_conf_smtp_resend_max_retry, 6, nullptr},
        {"SMTP_MAX_CONNECTIONS", "-1", &i_conf_smtp_max_connections, 1000,
         "APP_load_config_ini() - SMTP_MAX_CONNECTIONS is set to default: 1000 connections."},
        {"SMTP_MAX_CONNECTIONS", "0", &i_conf_smtp_max_connections, 0, nullptr},
        {"IMAP_MAX_CONNECTIONS", "-5", &i_conf_imap_max_connections, 1000,
         "APP_load_config_ini() - IMAP_MAX_CONNECTIONS is set to default: 1000 connections."},
        {"POP3_MAX_CONNECTIONS", "-5", &i_conf_pop3_max_connections, 1000,
         "APP_load_config_ini() - POP3_MAX_CONNECTIONS is set to default: 1000 connections."},
        {"SMTP_MAXRECIPIENTS", "99", &i_conf_smtp_maxrecipients, 100,
         "APP_load_config_ini() - SMTP_MAXRECIPIENTS is set to default: 100 recipients."},
        {"SMTP_MAXRECIPIENTS", "500", &i_conf_smtp_maxrecipients, 500, nullptr},
        {"IMAP_CONNECTION_TIMEOUT", "1799", &i_conf_imap_connection_timeout, 1800,
         "APP_load_config_ini() - IMAP_CONNECTION_TIMEOUT is set to default: 1800 seconds."},
        {"POP3_CONNECTION_TIMEOUT", "60", &i_conf_pop3_connection_timeout, 120,
         "APP_load_config_ini() - POP3_CONNECTION_TIMEOUT is set to default: 120 seconds."},
        {"CONN_IDLE_TIMEOUT", "abc", &i_conf_conn_idle_timeout, 120,
         "APP_load_config_ini() - CONN_IDLE_TIMEOUT is set to default: 120 seconds."},
        {"CONN_IDLE_TIMEOUT", "99999999999", &i_conf_conn_idle_timeout, INT_MAX, nullptr},
        {"CONN_LOGIN_INCORRECT_RESPONSE_DELAY", "16", nullptr, 0,
         "APP_load_config_ini() - CONN_LOGIN_INCORRECT_RESPONSE_DELAY is set to default: 1 second."},
        {"SECURITY_LPC_ATTEMPTS", "5", &i_conf_security_lpc_attempts, 20, nullptr},
        {"SECURITY_LPC_DURATION", "2", &i_conf_security_lpc_duration, 180000, nullptr},
        {"SECURITY_LPC_DURATION", "3", &i_conf_security_lpc_duration, 180000, nullptr},
        {"SECURITY_LPC_DURATION", "10", &i_conf_security_lpc_duration, 600000, nullptr},
        {"SECURITY_LPC_DURATION", "99999999", &i_conf_security_lpc_duration, INT_MAX, nullptr},
        {"ACCOUNT_CAPTURE", "yes", &i_conf_account_capture, 591, nullptr},
        {"ACCOUNT_CAPTURE", "YES", &i_conf_account_capture, 104, nullptr},
        {"SMTP_EXTRELAY_ENABLED", "always", &i_conf_smtp_extrelay_enabled, 2, nullptr},
        {"SMTP_EXTRELAY_ENABLED", "Yes", &i_conf_smtp_extrelay_enabled, 1, nullptr},
        {"SMTP_ARCHIVE_DIR_STRUCTURE", "domain", &i_conf_smtp_archive_dir_structure, 1, nullptr},
        {"SMTP_DELIVER_DSN", "true", &i_conf_smtp_deliver_dsn, 1, nullptr},
        {"SMTP_DELIVER_DSN", "NO", &i_conf_smtp_deliver_dsn, 0, nullptr},
        {"DEBUG_LEVEL", "2", &i_conf_debug_level, 2, nullptr},
        {"SMTP_POSTMASTER", "nobody", nullptr, 0,
         "APP_load_config_ini() - SMTP_POSTMASTER is not loaded, postmaster is not a valid mail address."},
    };
    for (const Case& c : cases) {
        // A new folder and journal for each row keep the settings and lines of the row before from
        // counting.
        ConfigTestDir dir;
        JournalCapture journal;
        dir.write_config(std::string(c.key) + "=" + c.value + "\r\n");
        EXPECT_EQ(APP_load_config_ini(), 1);
        if (c.typed) {
            EXPECT_EQ(c.typed->load(), c.expected) << c.key << "=" << c.value;
        }
        if (c.line) {
            // The file holds a single key and the defaults filled in for the others log nothing,
            // so exactly one line is expected.
            ASSERT_EQ(journal.lines.size(), 1u) << c.key << "=" << c.value;
            EXPECT_EQ(journal.lines[0], c.line);
        } else {
            EXPECT_TRUE(journal.lines.empty()) << c.key << "=" << c.value;
        }
        EXPECT_EQ(cmap_config.value(c.key), c.value) << "the map keeps the file's text";
    }
    // The debug level is process-wide and one row raised it, so it is set back.
    i_conf_debug_level = 0;
}

TEST(ConfigKeys, HoursAreStoredClamped)
{
    // Here the corrected text replaces the file's text in the map, unlike the clamped keys above.
    // The lower limit concerns zero and negative values, not fractions: "0.5" stays while "0"
    // becomes "1".
    const std::pair<const char*, const char*> cases[] = {{"0", "1"}, {"-3", "1"}, {"200", "168"}, {"0.5", "0.5"}, {"x", "1"}};
    for (auto [in, stored] : cases) {
        ConfigTestDir dir;
        dir.write_config(std::string("SMTP_RESEND_3RD_WAIT_HR=") + in + "\r\n");
        APP_load_config_ini();
        EXPECT_EQ(cmap_config.value("SMTP_RESEND_3RD_WAIT_HR"), stored) << in;
    }
}

TEST(ConfigKeys, Pop3BeforeSmtpMatchesKeyAndValueExactly)
{
    ConfigTestDir dir;
    dir.write_config("POP3_BEFORE_SMTP_ENABLED=YES(Lan Only)\r\n");
    APP_load_config_ini();
    // All loads in this test share one fixture, so the 1 set here shows whether a later load
    // changed the setting or left it alone.
    EXPECT_EQ(i_conf_pop3_before_smtp.load(), 1);
    dir.write_config("POP3_BEFORE_SMTP_ENABLED=yes\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_conf_pop3_before_smtp.load(), 1) << "lower-case value leaves the setting";
    dir.write_config("pop3_before_smtp_enabled=NO\r\n");
    APP_load_config_ini();
    // If the key counted as absent, the default YES would be filled in and give 2. Staying at 1
    // means that neither the value nor the default was applied.
    EXPECT_EQ(i_conf_pop3_before_smtp.load(), 1) << "lower-case key is not recognised";

    // An entry in each map makes the clearing visible: switching the feature off must also forget
    // the addresses already recorded.
    cmap_pop_before_smtp_user.set("10.0.0.1", "bob");
    cmap_pop_before_smtp_time.set("10.0.0.1", "1");
    dir.write_config("POP3_BEFORE_SMTP_ENABLED=NO\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_conf_pop3_before_smtp.load(), 0);
    EXPECT_TRUE(cmap_pop_before_smtp_user.empty());
    EXPECT_TRUE(cmap_pop_before_smtp_time.empty());
}

TEST(ConfigKeys, FreshFileAndAbsentKeysDiffer)
{
    ConfigTestDir dir;
    APP_load_config_ini();  // writes and loads a new file
    EXPECT_EQ(cmap_config.value("SPF_ENABLED"), "NO");
    EXPECT_EQ(cmap_config.value("SPAM_TAGLINE"), "NO");
    EXPECT_EQ(i_conf_smtp_archive_dir_structure.load(), 1);

    // The second folder takes over the process-wide configuration path while the first still
    // exists, so the next load reads the one-key file.
    ConfigTestDir other;
    other.write_config("SMTP_PORT=25\r\n");
    APP_load_config_ini();
    const std::pair<const char*, const char*> defaults[] = {
        {"SPF_ENABLED", "YES"}, {"SPAM_TAGLINE", "LEFT"}, {"SMTP_ARCHIVE_DIR_STRUCTURE", "DATE"},
        {"SMTP_RESEND_1ST_WAIT_HR", "1"}, {"SMTP_RESEND_2ND_WAIT_HR", "4"},
        {"LDAP_INTEGRATION_POLLING_INTERVAL", "30"}, {"CONN_PROTOCOL_MONITOR_ENABLED", "NO"},
        {"SMTP_EXTRELAY_PASS", ""}, {"SMTP_EXTRELAY_PASSWORDSHADOW", ""}, {"LDAP_INTEGRATION_PASS", ""},
        {"RIZEZUV_BASE_PATH", ""}};
    for (auto [k, v] : defaults) {
        // Presence is checked separately because value() also gives an empty text for a missing
        // key, so the rows with an empty default would pass without being filled in.
        EXPECT_TRUE(cmap_config.contains(k)) << k;
        EXPECT_EQ(cmap_config.value(k), v) << k;
    }
    EXPECT_FALSE(cmap_config.contains("SMTP_TLS_ENABLED")) << "no default: readers get the empty text";
    // DATE gives 0 and DOMAIN gives 1, so the fresh file and the file without the key lead to
    // different archive layouts.
    EXPECT_EQ(i_conf_smtp_archive_dir_structure.load(), 0);
}

// Absent keys: the typed setting follows the default that was filled in.
TEST(ConfigKeys, AbsentKeyTypedValueFollowsTheFilledDefault)
{
    ConfigTestDir dir;
    dir.write_config("SMTP_PORT=25\r\n");
    APP_load_config_ini();
    EXPECT_EQ(cmap_config.value("SECURITY_LPC_ATTEMPTS"), "20");
    // The filled default of 20 reaches the typed setting and replaces the start value of 10.
    EXPECT_EQ(i_conf_security_lpc_attempts.load(), 20);
    EXPECT_EQ(cmap_config.value("SECURITY_LPC_DURATION"), "3");
    EXPECT_EQ(i_conf_security_lpc_duration.load(), 180000);
    EXPECT_EQ(cmap_config.value("POP3_BEFORE_SMTP_ENABLED"), "YES");
    // A plain YES gives 2, while "YES(Lan Only)" gives 1.
    EXPECT_EQ(i_conf_pop3_before_smtp.load(), 2);
    EXPECT_EQ(i_conf_smtp_deliver_dsn.load(), 1);
}

TEST(ConfigKeys, DebugPipeRequests)
{
    ConfigTestDir dir;
    // The plain requests are matched without regard to case, unlike the KICKUSER: prefix at the
    // end of this test.
    dir.write_config("DEBUG_PIPE=smtp\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_smtp.load(), 1);
    dir.write_config("DEBUG_PIPE=IMAP\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_smtp.load(), 0) << "each value switches the others off";
    EXPECT_EQ(i_pipe_imap.load(), 1);

    // Cleared first, so that the 1 below can only come from this load.
    i_pipe_resend = 0;
    dir.write_config("DEBUG_PIPE=RESEND\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_resend.load(), 1);
    EXPECT_EQ(cmap_config.value("DEBUG_PIPE"), "") << "the request is emptied in memory";
    EXPECT_NE(dir.read_config().find("DEBUG_PIPE=RESEND"), std::string::npos) << "not in the file";
    // Clearing the flag alone does not end the request. Each load reads the file again, so the
    // request comes back until the line there is changed.
    i_pipe_resend = 0;
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_resend.load(), 1) << "raised again while the file holds it";
    i_pipe_resend = 0;

    dir.write_config("DEBUG_PIPE=KICKUSER:bob@example.com\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_kickuser.load(), 1);
    EXPECT_EQ(s_pipe_kickuser_name.get(), "bob@example.com");
    // A prefix without a name is no request, and it also clears the name left by the load before.
    dir.write_config("DEBUG_PIPE=KICKUSER:\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_kickuser.load(), 0);
    EXPECT_EQ(s_pipe_kickuser_name.get(), "");
    dir.write_config("DEBUG_PIPE=kickuser:bob\r\n");
    APP_load_config_ini();
    EXPECT_EQ(i_pipe_kickuser.load(), 0) << "KICKUSER: is case-sensitive";
}

TEST(ConfigKeys, PostmasterAndLdapTypeAndDebugAddress)
{
    ConfigTestDir dir;
    // An address is in use before the load so that the rejection can be seen: "@bad" has nothing
    // before the "@" and must not replace it.
    s_conf_smtp_postmaster = "postmaster@host";
    dir.write_config("SMTP_POSTMASTER=@bad\r\nLDAP_INTEGRATION_TYPE=linux\r\nDEBUG_IPADDR=10.1.2.3\r\n");
    APP_load_config_ini();
    EXPECT_EQ(s_conf_smtp_postmaster.get(), "postmaster@host") << "an invalid address keeps the one in use";
    // The type selects the directory attribute that holds the login name: "uid" for linux,
    // accepted in lower case, and "sAMAccountName" for WINDOWS.
    EXPECT_EQ(s_ldap_login_attr.get(), "uid");
    EXPECT_EQ(s_conf_debug_ipaddr.get(), "10.1.2.3");
    dir.write_config("SMTP_POSTMASTER=admin@example.com\r\nLDAP_INTEGRATION_TYPE=WINDOWS\r\nDEBUG_IPADDR=\r\n");
    APP_load_config_ini();
    EXPECT_EQ(s_conf_smtp_postmaster.get(), "admin@example.com");
    EXPECT_EQ(s_ldap_login_attr.get(), "sAMAccountName");
    // An empty debug address is a valid value and clears the setting, whereas an invalid
    // postmaster keeps the old one.
    EXPECT_EQ(s_conf_debug_ipaddr.get(), "");
}
