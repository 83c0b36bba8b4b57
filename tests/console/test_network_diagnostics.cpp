// The network diagnostics' texts and the reputation provider setting.
#include "console/NetworkDiagnostics.h"

#include <gtest/gtest.h>

using namespace qor::console;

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
    const auto p = APP_reputation_providers(" Mail.Example.test , temp.test:4,bad name,<x>.test,,ok.test");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].domain, "mail.example.test");
    EXPECT_FALSE(p[0].accepts_4xx);
    EXPECT_EQ(p[1].domain, "temp.test");
    EXPECT_TRUE(p[1].accepts_4xx);
    EXPECT_EQ(p[2].domain, "ok.test");
}
