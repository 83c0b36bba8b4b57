// Who may use the console's page server: the posted click's bounds, the
// token exchange and the stream tickets, the Sec-Fetch-Site rule.
#include "console/ConsoleLoop.h"
#include "console/PageAccess.h"

#include <gtest/gtest.h>

using namespace qor::console;

TEST(PageClickBody, IdsAreExactNonNegativeIntegersAndNestingIsBounded)
{
    // Builds a body whose values hold the given number of objects inside one another, each brace
    // closed again, so that only the depth can be the reason for a refusal.
    auto nested = [](int depth) {
        std::string body = R"({"document":1,"id":"IDOK","values":)";
        for (int i = 0; i < depth; ++i) body += R"({"a":)";
        return body + "1" + std::string(depth, '}') + "}";
    };
    struct Case {
        std::string body;
        bool ok;
        std::uint64_t document;
        std::uint64_t modal;
    };
    // The ids must be written as integers: 2.0 and "3" are refused although their value would fit.
    // The largest 64-bit number is accepted unchanged, while 1e300 and negative numbers are
    // refused rather than wrapped or converted. An id of the wrong type, an array at the top and a
    // body cut short fail as well.
    const Case cases[] = {
        {R"({"document":7,"modal":2,"id":"IDOK","data":"d","values":{"a":"b"}})", true, 7, 2},
        {R"({"id":"IDOK"})", true, 0, 0},  // ids absent: 0
        {R"({"document":18446744073709551615,"id":"IDOK"})", true, UINT64_MAX, 0},
        {R"({"document":1e300,"id":"IDOK"})", false, 0, 0},
        {R"({"document":-1e19,"id":"IDOK"})", false, 0, 0},
        {R"({"document":-1,"id":"IDOK"})", false, 0, 0},
        {R"({"document":1.5,"id":"IDOK"})", false, 0, 0},
        {R"({"document":2.0,"id":"IDOK"})", false, 0, 0},
        {R"({"document":"3","id":"IDOK"})", false, 0, 0},
        {R"({"modal":1e300,"id":"IDOK"})", false, 0, 0},
        {R"({"document":1,"id":5})", false, 0, 0},
        {R"([1,2])", false, 0, 0},
        {R"({"document":1,)", false, 0, 0},
        {nested(5), true, 1, 0},
        {nested(20000), false, 0, 0},
        {R"({"document":1,"values":[)" + std::string(15000, '[') + "]}", false, 0, 0},
    };
    for (const Case& c : cases) {
        PageClick click;
        // The message shows only the first 80 characters, as some of these bodies run to many
        // thousands.
        EXPECT_EQ(parse_page_click(c.body, click), c.ok) << c.body.substr(0, 80);
        if (c.ok) {
            EXPECT_EQ(click.document, c.document) << c.body;
            EXPECT_EQ(click.modal, c.modal) << c.body;
        }
    }
    PageClick click;
    ASSERT_TRUE(parse_page_click(R"({"document":3,"id":"IDH_X","data":"one","values":{"in":"v"}})", click));
    EXPECT_EQ(click.id, "IDH_X");
    EXPECT_EQ(click.data, "one");
    EXPECT_EQ(click.value("in"), "v");
    // This is well-formed, but the data alone fills the limit, so the rest of the body takes it
    // over.
    std::string big = R"({"id":"IDOK","data":")" + std::string(kMaxClickBytes, 'x') + "\"}";
    EXPECT_FALSE(parse_page_click(big, click));
}

TEST(PageCredentials, EachTokenOpensOnePageAndTicketsServeOnce)
{
    const std::string token = page_random_secret();
    ASSERT_EQ(token.size(), 64u);
    PageCredentials creds(token);
    for (std::string_view wrong : {std::string_view(), std::string_view(std::string(64, '0')),
                                   std::string_view(token).substr(0, 63)})
        EXPECT_EQ(creds.exchange(wrong).use, PageTokenUse::unknown);
    // token_open only looks: the exchange right after it still finds the token unspent.
    EXPECT_TRUE(creds.token_open(token));
    const PageExchange first = creds.exchange(token);
    ASSERT_EQ(first.use, PageTokenUse::accepted);
    EXPECT_FALSE(first.launcher);
    ASSERT_EQ(first.secret.size(), 64u);
    // The token stands in an address that may be kept or shown, so the page goes on with a
    // different secret.
    EXPECT_NE(first.secret, token);
    // The address file's address opened again: spent, and said so.
    const PageExchange again = creds.exchange(token);
    EXPECT_EQ(again.use, PageTokenUse::spent);
    EXPECT_TRUE(again.secret.empty());
    EXPECT_FALSE(creds.token_open(token));

    // The launcher's token: one page, then a new one replaces it.
    const std::string l1 = creds.new_launcher_token();
    ASSERT_EQ(l1.size(), 64u);
    EXPECT_TRUE(creds.token_open(l1));
    const PageExchange second = creds.exchange(l1);
    ASSERT_EQ(second.use, PageTokenUse::accepted);
    EXPECT_TRUE(second.launcher);
    EXPECT_EQ(creds.exchange(l1).use, PageTokenUse::spent);
    // A launcher token replaced before use answers unknown, whereas one that was exchanged, like
    // l1 above, answers spent. Only the newest can still open a page.
    const std::string l2 = creds.new_launcher_token();
    const std::string l3 = creds.new_launcher_token();  // an unused one is replaced too
    EXPECT_FALSE(creds.token_open(l2));
    EXPECT_EQ(creds.exchange(l2).use, PageTokenUse::unknown);
    EXPECT_EQ(creds.exchange(l3).use, PageTokenUse::accepted);

    // Opening a second page does not end the first; both secrets are valid side by side.
    EXPECT_TRUE(creds.session_valid(first.secret));  // the older tab still reloads
    EXPECT_TRUE(creds.session_valid(second.secret));
    EXPECT_FALSE(creds.session_valid(token));  // a token is no session
    EXPECT_FALSE(creds.session_valid(""));
    // A ticket is a third kind of credential: a session secret does not pass for one, and taking
    // it uses it up.
    const std::string ticket = creds.new_ticket();
    EXPECT_FALSE(creds.take_ticket(first.secret));
    EXPECT_TRUE(creds.take_ticket(ticket));
    EXPECT_FALSE(creds.take_ticket(ticket));
    EXPECT_FALSE(creds.take_ticket(""));
    // Many tabs: the secret in use survives, the least used goes.
    for (int i = 0; i < 100; ++i) {
        // Each round adds one more session, and the number kept is bounded. Checking the second
        // secret every time counts as use and keeps it alive, while the first, not touched since
        // before the loop, is dropped in the end.
        ASSERT_EQ(creds.exchange(creds.new_launcher_token()).use, PageTokenUse::accepted);
        EXPECT_TRUE(creds.session_valid(second.secret));
    }
    EXPECT_FALSE(creds.session_valid(first.secret));
}

// The flags tell whether the header was sent at all and whether the request is for the page
// itself. "none" is what a browser sends when the user opens an address directly, so it is good
// for the page but not for other requests. A missing header passes, but one that is present and
// empty does not.
TEST(PageFetchSite, OnlySameOriginOrTheUserOpeningThePage)
{
    struct Case {
        const char* site;
        bool sent;
        bool page;
        bool ok;
    };
    const Case cases[] = {
        {"", false, false, true},  // not a browser
        {"same-origin", true, false, true},
        {"same-site", true, false, false},  // another port of this host
        {"cross-site", true, false, false},
        {"none", true, false, false},
        {"none", true, true, true},  // typed, bookmarked or reloaded
        {"same-site", true, true, false},
        {"", true, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_fetch_site_allowed(c.site, c.sent, c.page), c.ok) << c.site << c.page;
}
