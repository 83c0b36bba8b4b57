// The configuration tab's writer without a browser: the form of config.ini,
// which keys the page may change, and the checks made again on the server.
#include "console/ConfigTab.h"

#include "config/ConfigKeys.h"

#include <gtest/gtest.h>

using namespace qor::console;
using json = nlohmann::json;

namespace {

qor::ConfigMap sample_map()
{
    return {
        {"SMTP_PORT", "25"},
        {"SMTP_PRIMARY_DOMAIN", "example.org"},
        {"SMTP_SUB_DOMAIN", ""},
        {"SMTP_EXTRELAY_USER", "relay"},
        {"SMTP_EXTRELAY_PASS", "clear relay"},
        {"SMTP_EXTRELAY_PASSWORDSHADOW", "old-relay-shadow"},
        {"LDAP_INTEGRATION_PASS", "clear ldap"},
        {"LDAP_INTEGRATION_PASSWORDSHADOW", "old-ldap-shadow"},
        {"DEBUG_LEVEL", "2"},
        {"SMTP2_X", "digit"},
        {"SMTPA", "letter"},
        {"SMTP", "prefix"},
        {"ANTIVIRUS_AVAST_PARAMETER", "/s"},
        {"RIZEZUV_DAV_PORT", "8008"},
        {"CFG_MODE", "SIMPLE"},
    };
}

}  // namespace

TEST(ConfigTabWriter, FormOfTheFile)
{
    // The first line a new file has; keys sorted with letters as lower case
    // ("_" after digits, before letters; a prefix first); the stored
    // passwords last; no clear password; a key without a page element keeps
    // its value.
    ConfigText out = CFG_build_config_text(sample_map(), json::object(), "", "R==");
    ASSERT_EQ(out.refused, "");
    EXPECT_EQ(out.text,
              "# THIS FILE IS STORED IN UTF8 NO BOM\r\n"
              "ANTIVIRUS_AVAST_PARAMETER=/s\r\n"
              "CFG_MODE=SIMPLE\r\n"
              "DEBUG_LEVEL=2\r\n"
              "RIZEZUV_DAV_PORT=8008\r\n"
              "SMTP=prefix\r\n"
              "SMTP2_X=digit\r\n"
              "SMTP_EXTRELAY_USER=relay\r\n"
              "SMTP_PORT=25\r\n"
              "SMTP_PRIMARY_DOMAIN=example.org\r\n"
              "SMTP_SUB_DOMAIN=\r\n"
              "SMTPA=letter\r\n"
              "LDAP_INTEGRATION_PASSWORDSHADOW=\r\n"
              "SMTP_EXTRELAY_PASSWORDSHADOW=R==\r\n");
    EXPECT_FALSE(out.changed || out.refresh_summary || out.reload_antivirus || out.refresh_tls || out.addon_changed);
}

TEST(ConfigTabWriter, RewritesANewFileInItsOwnOrder)
{
    // The tab's rewrite of a fresh installation's file with nothing changed
    // is the same file, byte for byte, its first line included.
    const std::string fresh = qor::config_new_file_text();
    const std::string header = "# THIS FILE IS STORED IN UTF8 NO BOM\r\n";
    ASSERT_EQ(fresh.rfind(header, 0), 0u);
    const std::string body = fresh.substr(header.size());
    qor::ConfigMap map;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = body.find("\r\n", at);
        const std::string line = body.substr(at, end - at);
        const std::size_t eq = line.find('=');
        map[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 2;
    }
    ConfigText out = CFG_build_config_text(map, json::object(), "", "");
    ASSERT_EQ(out.refused, "");
    EXPECT_EQ(out.text, fresh);
    EXPECT_FALSE(out.changed);
}

TEST(ConfigTabWriter, PageValuesAndTheirChecks)
{
    struct Case {
        const char* key;
        const char* sent;
        const char* written;  // the line's value
        bool kept;            // the check failed: the stored value stays
    };
    const Case cases[] = {
        {"SMTP_EXTRELAY_USER", "  a&b<c ", "a&b<c", false},  // trimmed, byte-exact otherwise
        {"SMTP_EXTRELAY_USER", "-", "", false},              // "-" is the empty value
        {"SMTP_EXTRELAY_USER", "", "", false},
        {"SMTP_PORT", "2525", "2525", false},
        {"SMTP_PORT", "65535", "65535", false},
        {"SMTP_PORT", "65536", "25", true},
        {"SMTP_PORT", "0", "25", true},
        {"SMTP_PORT", "25x", "25", true},
        {"SMTP_PORT", "-", "25", true},
        {"SMTP_PORT", "+25", "25", true},
        {"DEBUG_LEVEL", "9", "2", false},                    // no element: the page cannot change it
        {"SMTP_EXTRELAY_PASS", "new", "", false},            // never written in clear
    };
    for (const Case& c : cases) {
        ConfigText out = CFG_build_config_text(sample_map(), json{{c.key, c.sent}}, "", "");
        ASSERT_EQ(out.refused, "") << c.key << " " << c.sent;
        const std::string line = std::string("\r\n") + c.key + "=" + c.written + "\r\n";
        if (std::string(c.key) == "SMTP_EXTRELAY_PASS")
            EXPECT_EQ(out.text.find("SMTP_EXTRELAY_PASS="), std::string::npos);
        else
            EXPECT_NE(("\r\n" + out.text).find(line), std::string::npos) << c.key << " " << c.sent << "\n" << out.text;
        EXPECT_EQ(out.kept, c.kept ? std::vector<std::string>{c.key} : std::vector<std::string>{}) << c.sent;
    }
    // A page element whose key the map does not hold is not written.
    ConfigText absent = CFG_build_config_text(sample_map(), json{{"CONN_IDLE_TIMEOUT", "300"}}, "", "");
    EXPECT_EQ(absent.text.find("CONN_IDLE_TIMEOUT"), std::string::npos);
}

TEST(ConfigTabWriter, LineBreaksAndOtherFormsAreRefused)
{
    const json refused[] = {
        json{{"SMTP_EXTRELAY_USER", "x\r\nSMTP_EXTRELAY_ENABLED=ALWAYS"}},
        json{{"SMTP_EXTRELAY_USER", "x\nSMTP_EXTRELAY_ENABLED=ALWAYS"}},
        json{{"SMTP_EXTRELAY_USER", "x\rY"}},
        json{{"SMTP_EXTRELAY_USER", std::string("x\0y", 3)}},
        json{{"SMTP_PORT", 25}},
        json::array(),
        json("text"),
    };
    for (const json& page : refused) {
        ConfigText out = CFG_build_config_text(sample_map(), page, "", "");
        EXPECT_NE(out.refused, "") << page.dump();
        EXPECT_EQ(out.text, "") << page.dump();
    }
    // The whole file must stay within what the loader reads.
    ConfigText big = CFG_build_config_text(sample_map(), json{{"SMTP_EXTRELAY_USER", std::string(70000, 'a')}}, "", "");
    EXPECT_NE(big.refused, "");
    // A line break in a key without element (a map entry made in memory) is
    // refused too, never written as two lines.
    // Whatever a line's value comes from is checked: a stored value written
    // back (a key without element, or a page value that failed its range
    // check) and the stored forms of the passwords.
    struct Stored {
        const char* key;
        const char* stored;
        json page;
        const char* ldap_shadow;
    };
    const Stored stored[] = {
        {"QOR_OTHER", "a\nSMTP_EXTRELAY_ENABLED=ALWAYS", json::object(), ""},
        {"SMTP_PORT", "25\r\nDEBUG_LEVEL=9", json{{"SMTP_PORT", "70000"}}, ""},
        {"SMTP_PORT", "25\nDEBUG_LEVEL=9", json{{"SMTP_PORT", "x"}}, ""},
        {"SMTP_PORT", "25\rX", json{{"SMTP_PORT", ""}}, ""},
        {"SMTP_PORT", "25", json::object(), "c2hhZG93\r\nDEBUG_LEVEL=9"},
    };
    for (const Stored& c : stored) {
        qor::ConfigMap map = sample_map();
        map[c.key] = c.stored;
        ConfigText out = CFG_build_config_text(map, c.page, c.ldap_shadow, "");
        EXPECT_NE(out.refused, "") << c.key << " " << c.page.dump();
        EXPECT_EQ(out.text, "") << c.key << " " << c.page.dump();
    }
    qor::ConfigMap nul_key = sample_map();
    nul_key[std::string("A\0B", 3)] = "1";
    EXPECT_NE(CFG_build_config_text(nul_key, json::object(), "", "").refused, "");
}

TEST(ConfigTabWriter, RefreshFlagsFollowChangedKeys)
{
    struct Case {
        const char* key;
        const char* sent;
        bool summary, antivirus, tls, addon;
        bool changed = true;
    };
    const Case cases[] = {
        {"SMTP_PORT", "2525", true, false, false, false},
        {"SMTP_PORT", "25", false, false, false, false, false},  // unchanged
        {"SMTP_PORT", " 25 ", false, false, false, false, false},
        {"SMTP_PORT", "99999", false, false, false, false, false},  // refused: the stored value stays
        {"SMTP_PRIMARY_DOMAIN", "example.net", true, false, true, false},
        {"SMTP_SUB_DOMAIN", "b.example", true, false, true, false},
        {"SMTP_SUB_DOMAIN", "-", false, false, false, false, false},  // "-" is the empty value it has
        {"ANTIVIRUS_AVAST_PARAMETER", "/x", false, true, false, false},
        {"RIZEZUV_DAV_PORT", "8009", true, false, false, true},
        {"SMTP_EXTRELAY_USER", "other", false, false, false, false},
        {"CFG_MODE", "SIMPLE", false, false, false, false, false},
        {"CFG_MODE", "ADVANCED", false, false, false, false},
    };
    for (const Case& c : cases) {
        ConfigText out = CFG_build_config_text(sample_map(), json{{c.key, c.sent}}, "", "");
        EXPECT_EQ(out.changed, c.changed) << c.key << "=" << c.sent;
        EXPECT_EQ(out.refresh_summary, c.summary) << c.key << "=" << c.sent;
        EXPECT_EQ(out.reload_antivirus, c.antivirus) << c.key << "=" << c.sent;
        EXPECT_EQ(out.refresh_tls, c.tls) << c.key << "=" << c.sent;
        EXPECT_EQ(out.addon_changed, c.addon) << c.key << "=" << c.sent;
    }
}

TEST(ConfigTabWriter, PageKeysAndSwitches)
{
    EXPECT_TRUE(CFG_page_has_element("SMTP_PORT"));
    EXPECT_TRUE(CFG_page_has_element("smtp_port"));
    EXPECT_TRUE(CFG_page_has_element("CFG_MODE"));
    EXPECT_FALSE(CFG_page_has_element("DEBUG_LEVEL"));
    EXPECT_FALSE(CFG_page_has_element("DEBUG_PIPE"));
    EXPECT_FALSE(CFG_page_has_element("SMTP_EXTRELAY_PASS"));
    EXPECT_TRUE(CFG_is_switch_key("SMTP_SSL_ENABLED"));
    EXPECT_FALSE(CFG_is_switch_key("SMTP_EXTRELAY_ENABLED"));  // a choice of three
    EXPECT_FALSE(CFG_is_switch_key("ANTIVIRUS_ENABLED"));
}
