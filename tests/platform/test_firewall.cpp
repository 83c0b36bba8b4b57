// The read-only host firewall probe: judging an nft listing, the unreadable
// state, and the add helpers that refuse with their text.
#include "platform/Firewall.h"

#include <gtest/gtest.h>

namespace {

// Feeds rule listings to the parser, as plain text and through a replaced command runner, and asks
// the resulting profile about single ports, so the rules being judged never come from the host.
// This listing drops input by default, which leaves only the ports in its accept lines open. The
// runner is shared state: the second test installs two fakes in turn and clears the runner before
// it ends.
const char* kFiltering = R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		tcp dport 25 accept
		tcp dport { 110, 143, 993 } accept
		tcp dport 8000-8010 accept
		udp dport 53 accept
	}
	chain output {
		type filter hook output priority filter; policy accept;
	}
}
)";

}  // namespace

TEST(Firewall, JudgesAnNftListing)
{
    const FwProfile p = UTL_fw_parse_ruleset(kFiltering);
    EXPECT_TRUE(p.enabled);
    // 8008 lies inside 8000-8010, while 8011 is one past its end. 53 is accepted for udp only and
    // must come back closed here. 2 is in no rule, although 25 starts with it.
    struct Case {
        int port;
        int open;
    } cases[] = {{25, 1}, {110, 1}, {993, 1}, {8008, 1}, {8011, 0}, {53, 0}, {587, 0}, {2, 0}};
    for (const Case& c : cases) {
        // Starting at -1 exposes a call that returns 0 without writing its answer.
        int out = -1;
        EXPECT_EQ(UTL_fw_is_port_enabled(&p, c.port, 0, &out), 0);
        EXPECT_EQ(out, c.open) << c.port;
    }
    // The return value tells whether the question could be answered, -1 for a null profile; open
    // or closed comes back through the last argument.
    EXPECT_EQ(UTL_fw_is_port_enabled(nullptr, 25, 0, nullptr), -1);

    // An input chain that accepts everything does not filter; nor does no ruleset.
    EXPECT_FALSE(UTL_fw_parse_ruleset("table inet filter {\n\tchain input {\n\t\ttype filter hook input priority "
                                      "filter; policy accept;\n\t}\n}\n")
                     .enabled);
    EXPECT_FALSE(UTL_fw_parse_ruleset("").enabled);
    // One reject rule is enough to count as filtering, even under an accept policy.
    EXPECT_TRUE(UTL_fw_parse_ruleset("table ip t {\n chain c {\n  type filter hook input priority 0; policy accept;\n"
                                     "  tcp dport 22 reject\n }\n}\n")
                    .enabled);
}

TEST(Firewall, UnreadableAndReadOnly)
{
    FwProfile p;
    std::string why;
    // This fake fails like nft without privileges: a message as output and status 1. The caller
    // must get 0 and find that message in why.
    UTL_fw_set_command_runner([](const std::vector<std::string>& argv, std::string& out, std::chrono::milliseconds) {
        EXPECT_EQ(argv, (std::vector<std::string>{"nft", "list", "ruleset"}));
        out = "Operation not permitted (you must be root)";
        return 1;
    });
    EXPECT_EQ(UTL_fw_get_current_profile(p, &why), 0);
    EXPECT_NE(why.find("not permitted"), std::string::npos);
    UTL_fw_set_command_runner([](const std::vector<std::string>&, std::string& out, std::chrono::milliseconds) {
        out = kFiltering;
        return 0;
    });
    EXPECT_EQ(UTL_fw_get_current_profile(p, &why), 1);
    EXPECT_TRUE(p.enabled);
    UTL_fw_set_command_runner(nullptr);
    // Without a runner the rules count as unreadable, the same 0 as a failed command.
    EXPECT_EQ(UTL_fw_get_current_profile(p, &why), 0);

    // Emptying why first proves that the text comes from the call below and not from an earlier
    // one.
    why.clear();
    EXPECT_EQ(UTL_fw_add_port(&p, 25, 0, "SMTP for Mail Server", &why), -1);
    EXPECT_EQ(why, kFwReadOnlyText);
    why.clear();
    EXPECT_EQ(UTL_fw_add_app(&p, "/usr/bin/QorMailServer", "QorMailServer", &why), -1);
    EXPECT_EQ(why, kFwReadOnlyText);
    int out = -1;
    // The query itself succeeds, and the refused add has left the program not enabled.
    EXPECT_EQ(UTL_fw_is_app_enabled(&p, "/usr/bin/QorMailServer", &out), 0);
    EXPECT_EQ(out, 0);
}
