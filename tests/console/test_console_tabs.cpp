// The server-side checks of the lists and rules tabs: the file texts built
// from what the page sends (the writers trim the end), the rule names accepted, and the address of a
// published rule file.
#include "console/ListsTab.h"
#include "console/RuleEditor.h"
#include "console/RulesTab.h"

#include <gtest/gtest.h>

using namespace qor::console;

TEST(ListsTab, IpAccessTextFromThePage)
{
    struct Case {
        const char* sent;
        bool ok;
        const char* body_or_error;
    };
    const Case cases[] = {
        {"ALLOW_SMTP_OPEN_RELAY=10.0.0.1<br>white=192.168.*.* #office<br>BLACK=spam<br>DENY=*.*.*.*<br>"
         "ALLOW=127.0.0.1<br>",
         true,
         "ALLOW_SMTP_OPEN_RELAY=10.0.0.1\r\nWHITE=192.168.*.* #OFFICE\r\nBLACK=SPAM\r\nDENY=*.*.*.*\r\nALLOW=127.0.0.1\r\n"},
        {"  ALLOW=*.*.*.*<Br>DENY=10.0.0.0/8<br>  ", true, "ALLOW=*.*.*.*\r\nDENY=10.0.0.0/8\r\n"},
        {"ALLOW=*.*.*.*<br>DENY=10.0.0<br>", false, "Illegal IP address or IP range"},
        {"ALLOW=*.*.*.*<br>DENY=1.2.3.4\r\nWHITE=5.6.7.8<br>", false, "Incorrect syntax"},
        {"ALLOW=*.*.*.*<br>SMTP_ENABLED=NO<br>", false, "Incorrect syntax"},
        {"BLACK= #only a comment<br>ALLOW=*.*.*.*", false, "Keyword must not be blank"},
        {"ALLOW=*.*.*.*<br>junk", false, "Incorrect syntax"},
    };
    for (const Case& c : cases) {
        std::string body, error;
        EXPECT_EQ(lists_ip_body(c.sent, body, error), c.ok) << c.sent;
        EXPECT_EQ(c.ok ? body : error, c.body_or_error) << c.sent;
    }
}

TEST(ListsTab, AliasAndLimitTextFromThePage)
{
    struct Case {
        const char* sent;
        bool ok;
        const char* body;
    };
    const Case cases[] = {
        {"Sales@Example.test=Bob@example.test<br>*@old.test=*@new.test<br>", true,
         "sales@example.test=bob@example.test\r\n*@old.test=*@new.test\r\n"},
        {"", true, ""},
        {"foo<br>", false, ""},
        {"a=b=c<br>", false, ""},
        {"=b<br>", false, ""},
        {"a= <br>", false, ""},
        {"a=b<br>c=d\ne=f<br>", false, ""},
        {"a=b<br>c<BR>d=e", false, ""},  // "c" alone, after the tag in either case
    };
    for (const Case& c : cases) {
        std::string body, error;
        EXPECT_EQ(lists_pair_body(c.sent, body, error), c.ok) << c.sent;
        EXPECT_EQ(c.ok ? body : error, c.ok ? c.body : "Incorrect syntax") << c.sent;
    }
}

TEST(RulesTab, RuleNames)
{
    for (const char* good : {"Spam", "Default SPAM Filter", "Untitled 20240305070809", "règle-1", "a.b",
                             "12345678901234567890123456789012"})
        EXPECT_TRUE(rule_name_is_valid(good)) << good;
    for (const char* bad : {"", "a/b", "a\\b", "..", "a..b", "a:b", "a;b", "a=b", "a|b", "a*b", "a?b", "a\"b",
                            "a'b", "a%b", "a<b", "a>b", "tab\there", "123456789012345678901234567890123"})
        EXPECT_FALSE(rule_name_is_valid(bad)) << bad;
    EXPECT_FALSE(rule_name_is_valid(std::string("a\0b", 3)));
    EXPECT_TRUE(rule_file_name_is_valid("Spam.INI"));
    EXPECT_FALSE(rule_file_name_is_valid("Spam.txt"));
    EXPECT_FALSE(rule_file_name_is_valid(".ini"));
    EXPECT_FALSE(rule_file_name_is_valid("../config.ini"));
}

TEST(RulesTab, DownloadAddress)
{
    EXPECT_EQ(rule_download_address("rules.example.test", 443, "Default SPAM Filter.ini"),
              "https://rules.example.test/download/Default%20SPAM%20Filter.ini");
    EXPECT_EQ(rule_download_address("localhost", 8443, "a#b&c+d.ini"), "https://localhost:8443/download/a%23b%26c%2Bd.ini");
}
