// The network diagnostics' texts and the reputation provider setting.
#include "console/NetworkDiagnostics.h"
#include "core/AppState.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace qor::console;

// The arguments are whether there is NAT, whether the loop back check worked, and the failed
// ports, each with a comma before it. The first comma is dropped, so ",25,587" reads "25,587".
// Without NAT the ports are ignored, and without a loop back nothing is said about them.
TEST(NetworkDiagnostics, NatAndThirdPartyFirewallTexts)
{
    EXPECT_EQ(APP_nat_result_text(false, true, ",25"), "no NAT, ");
    EXPECT_EQ(APP_nat_result_text(true, false, ""), "NAT in presence but cannot yet be verified, ");
    EXPECT_EQ(APP_nat_result_text(true, true, ""), "NAT in presence,loop back check successful, ports properly opened");
    EXPECT_EQ(APP_nat_result_text(true, true, ",25,587,993"),
              "NAT in presence,but the corresponding port 25,587,993 cannot be mapped to the mail server, ");
    EXPECT_EQ(APP_fw3_result_text(""), "no firewall or ports all properly opened");
    EXPECT_EQ(APP_fw3_result_text(",8008"),
              "third-party firewall in presence,but the corresponding port 8008 cannot be mapped to the mail server, ");
}

TEST(NetworkDiagnostics, ReputationProvidersSetting)
{
    EXPECT_TRUE(APP_reputation_providers("").empty());
    // Six entries come in and three remain: the name with a blank, the one with angle brackets and
    // the empty one are skipped without spoiling the rest. Names are trimmed and lower-cased, and
    // the suffix ":4" is taken off and sets accepts_4xx.
    const auto p = APP_reputation_providers(" Mail.Example.test , temp.test:4,bad name,<x>.test,,ok.test");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].domain, "mail.example.test");
    EXPECT_FALSE(p[0].accepts_4xx);
    EXPECT_EQ(p[1].domain, "temp.test");
    EXPECT_TRUE(p[1].accepts_4xx);
    EXPECT_EQ(p[2].domain, "ok.test");
}

TEST(NetworkDiagnostics, FirewallCheckPorts)
{
    const std::filesystem::path addon =
        std::filesystem::temp_directory_path() / ("qor-fw-addon-" + std::to_string(::getpid()));
    // The configuration is shared by the whole process, so it is kept here and put back at the
    // end.
    const auto saved = cmap_config.snapshot();
    // POP3_ENABLED is "yes" in lower case, so 110 is missing from every result, while 995 has its
    // own switch. The CALDAVS port of 0 is left out even when the add-on is in use.
    qor::ConfigMap m{{"SMTP_ENABLED", "YES"},      {"SMTP_PORT", "25"},         {"SMTP_SSL_ENABLED", "NO"},
                     {"SMTP_SSLPORT", "465"},      {"POP3_ENABLED", "yes"},     {"POP3_PORT", "110"},
                     {"POP3_SSL_ENABLED", "YES"},  {"POP3_SSLPORT", "995"},     {"IMAP_ENABLED", "YES"},
                     {"IMAP_PORT", "143"},         {"IMAP_SSL_ENABLED", "NO"},  {"IMAP_SSLPORT", "993"},
                     {"RIZEZUV_BASE_PATH", addon.string()}, {"RIZEZUV_DAV_PORT", "8008"},
                     {"RIZEZUV_CALDAVS_PORT", "0"}, {"RIZEZUV_CARDDAVS_PORT", "8443"}};
    // Only exactly "YES" enables a listener; no add-on folder, no port 80;
    // the add-on's own ports only while it is in use.
    const struct {
        const char* addon_in_use;
        bool addon_folder;
        std::vector<int> ports;
    } cases[] = {
        {"NO", false, {25, 995, 143}},
        {"", true, {25, 995, 143, 80}},
        {"YES", false, {25, 995, 143, 8008, 8443}},
        {"YES", true, {25, 995, 143, 80, 8008, 8443}},
    };
    for (const auto& c : cases) {
        m["RIZEZUV_INTEGRATION_ENABLED"] = c.addon_in_use;
        cmap_config.replace(m);
        if (c.addon_folder) std::filesystem::create_directories(addon);
        // Vectors are compared in order, so the order of the ports counts as well: 995 comes
        // before 143.
        EXPECT_EQ(APP_fw_ports_to_check(), c.ports) << c.addon_in_use << c.addon_folder;
        // The folder goes after each row, so the next one starts without it.
        std::filesystem::remove_all(addon);
    }
    cmap_config.replace(*saved);
}
