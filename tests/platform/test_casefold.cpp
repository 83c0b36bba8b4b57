/*
 * Checks two families of comparisons that ignore case. The casefold functions fold UTF-8 text one
 * character at a time and are meant for names; the ascii functions fold only A to Z and leave
 * other bytes distinct. The container functors have to agree with the plain functions, since a map
 * finds a key only if order, hash and equality follow the same rule.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "platform/CaseFold.h"

using namespace qor;

TEST(CaseFold, EqualNames) {
    struct Case { const char* a; const char* b; bool equal; } cases[] = {
        {"Sales", "sALES", true},
        {"\xC3\x84RGER", "\xC3\xA4rger", true},                       // ÄRGER / ärger
        {"\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",  // ΣΊΣΥΦΟΣ
         "\xCF\x83\xCE\xAF\xCF\x83\xCF\x85\xCF\x86\xCE\xBF\xCF\x82", true},  // σίσυφος (final sigma)
        {"\xD0\x9F\xD0\x9E\xD0\xA7\xD0\xA2\xD0\x90", "\xD0\xBF\xD0\xBE\xD1\x87\xD1\x82\xD0\xB0", true},
        {"\xE2\x84\xAA", "k", true},                                   // Kelvin sign
        {"\xE1\xBA\x9E", "\xC3\x9F", true},                            // capital sharp s
        {"STRASSE", "stra\xC3\x9F" "e", false},                        // no full folding
        {"\xC4\xB0", "i", false},                                      // dotted capital I: no simple fold
        {"\xE9", "\xC3\xA9", false},                                   // a stray byte is not é
        {"abc", "abcd", false},
    };
    // Each pair is tested directly and through its folded strings, so the two ways can't drift
    // apart.
    for (const auto& c : cases) {
        EXPECT_EQ(casefold_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(casefold(c.a) == casefold(c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(CaseFold, OrderAndContainers) {
    // In plain byte order "BANANA" would come first, because "B" is 0x42 and "a" is 0x61. When one
    // string is the start of the other, the longer one sorts last.
    EXPECT_LT(casefold_compare("apple", "BANANA"), 0);
    EXPECT_GT(casefold_compare("abcd", "ABC"), 0);

    std::map<std::string, int, CaseFoldLess> folders{{"\xC3\x84rger", 1}};
    EXPECT_EQ(folders.count("\xC3\xA4RGER"), 1u);
    // The lookup succeeds only if both spellings hash alike and also compare equal.
    std::unordered_map<std::string, int, CaseFoldHash, CaseFoldEqual> accounts{{"J\xC3\xBCrgen", 1}};
    EXPECT_EQ(accounts.count("j\xC3\x9CRGEN"), 1u);
}

TEST(CaseFold, AsciiOnlyForProtocolWords) {
    EXPECT_TRUE(ascii_iequal("Content-Type", "CONTENT-TYPE"));
    EXPECT_FALSE(ascii_iequal("\xC3\x84", "\xC3\xA4"));  // non-ASCII letters stay distinct
    EXPECT_EQ(ascii_casecmp("MAIL", "mail"), 0);
    EXPECT_LT(ascii_casecmp("a", "B"), 0);
    EXPECT_TRUE(ascii_istarts_with("STARTTLS now", "starttls"));
    // The result is a byte offset: "SPAM" begins behind the two characters "x-".
    EXPECT_EQ(ascii_ifind("x-Spam: yes", "SPAM"), 2u);
    EXPECT_EQ(ascii_upper("ehlo \xC3\xA4"), "EHLO \xC3\xA4");
    EXPECT_EQ(AsciiCaseHash{}("Subject"), AsciiCaseHash{}("SUBJECT"));
}
