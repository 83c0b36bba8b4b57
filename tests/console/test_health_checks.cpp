// The health checks' texts from their inputs: the free-space figure of the
// data volume and the reverse-name verdict.
#include "console/HealthChecks.h"

#include <gtest/gtest.h>

using namespace qor::console;

// The limit is 4.0 itself, which is no longer red. The figure is printed with one decimal, so
// 123.46 shows as 123.5, and the leading space is part of the text.
TEST(HealthChecks, FreeSpaceIsRedBelowFourGigabytes)
{
    struct Case {
        float gib;
        const char* want;
    } cases[] = {
        {3.9f, "<span class=rface> (3.9 GB free)</span>"},
        {0.0f, "<span class=rface> (0.0 GB free)</span>"},
        {3.99f, "<span class=rface> (4.0 GB free)</span>"},  // shown rounded, judged on the figure
        {4.0f, " (4.0 GB free)"},
        {123.46f, " (123.5 GB free)"},
    };
    for (const Case& c : cases) EXPECT_EQ(APP_health_free_space_text(c.gib), c.want) << c.gib;
}

// Host and domain are compared without regard to case, and either may contain the other. An MX
// passes when it equals the host, but a list of two names does not match as a whole. An empty host
// fails, although an empty string is contained in any domain. A name such as one with "pppoe" in
// it adds the dynamic address remark, and the host is escaped for HTML.
TEST(HealthChecks, ReverseNameVerdicts)
{
    struct Case {
        const char* host;
        const char* domain;
        const char* mx;
        bool passed;
        const char* want;
    } cases[] = {
        {"Mail.Example.test", "example.test", "", true, "passed"},
        {"example", "example.test", "", true, "passed"},  // the domain holds the host name
        {"mx1.other.test", "example.test", "MX1.other.test", true, "passed"},
        {"mx1.other.test", "example.test", "mx1.other.test, mx2.other.test", false,
         "mx1.other.test differs from Primary Domain or MX"},
        {"", "example.test", "", false, " differs from Primary Domain or MX"},
        {"host-9.pppoe.isp.test", "example.test", "", false,
         "<span class=yface>host-9.pppoe.isp.test differs from Primary Domain or MX, using dynamic IP "
         "address</span>"},
        {"a<b>.test", "example.test", "", false, "a&lt;b&gt;.test differs from Primary Domain or MX"},
    };
    for (const Case& c : cases) {
        // The flag starts as the opposite of the expected value, so a verdict that forgets to set
        // it fails the test.
        bool passed = !c.passed;
        EXPECT_EQ(APP_health_ptr_verdict(c.host, c.domain, c.mx, passed), c.want) << c.host;
        EXPECT_EQ(passed, c.passed) << c.host;
    }
}
