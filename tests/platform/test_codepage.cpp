/*
 * Checks conversion between numbered code pages and UTF-8 in both directions. Bad input never
 * makes a conversion fail: decoding puts U+FFFD and encoding puts "?" where a character can't be
 * converted. Only an unknown code page returns false, and then the output is left as it was.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"

using namespace qor;

namespace {
// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";
}

TEST(CodePage, DecodesIntoUtf8AndReplacesBadBytes) {
    // A character cut off at the end counts as bad input too: in the fourth row the lone lead byte
    // 0xBA becomes a single U+FFFD.
    struct Case { int cp; std::string in, out; } cases[] = {
        {1252, "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {1252, "a\x81" "b", "a" + kFffd + "b"},                       // undefined in 1252
        {936, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},          // 你好
        {936, "\xC4\xE3\xBA", "\xE4\xBD\xA0" + kFffd},                  // ends inside a character
        {54936, "\x81\x30\x81\x30", "\xC2\x80"},
        {20866, "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {50220, "\x1B$B$3$s\x1B(B!", "\xE3\x81\x93\xE3\x82\x93!"},       // こん!
        {65001, "ok\xFF", "ok" + kFffd},
        {kCodePageAnsi, "\xC3\xA9\xC3", "\xC3\xA9" + kFffd},
        {950, "\xA4\xA4", "\xE4\xB8\xAD"},                               // 中
    };
    for (const auto& c : cases) {
        // The old text must be gone afterwards, so the result replaces the output and isn't
        // appended to it.
        std::string out = "old";
        EXPECT_TRUE(codepage_to_utf8(c.cp, c.in, out)) << c.cp;
        EXPECT_EQ(out, c.out) << c.cp;
    }
}

TEST(CodePage, UnknownCodePageLeavesOutput) {
    for (int cp : {-1, 12345, 29001}) {
        std::string out = "unchanged";
        EXPECT_FALSE(codepage_to_utf8(cp, "x", out)) << cp;
        EXPECT_FALSE(utf8_to_codepage(cp, "x", out)) << cp;
        EXPECT_EQ(out, "unchanged");
        EXPECT_FALSE(codepage_is_supported(cp));
    }
    EXPECT_TRUE(codepage_is_supported(1252));
    EXPECT_STREQ(codepage_iconv_name(20866), "KOI8-R");
}

TEST(CodePage, EncodesWithQuestionMarkForMissingCharacters) {
    struct Case { int cp; std::string in, out; } cases[] = {
        {1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {1252, "x\xE6\x97\xA5\xE6\x9C\xAC" "y", "x??y"},   // 日本 has no 1252 form
        {1252, "a\xFF" "b", "a?b"},                        // ill-formed UTF-8
        {37, "\xE6\x97\xA5", "\x6F"},                      // "?" as EBCDIC spells it
        {50220, "\xE3\x81\x93!", "\x1B$B$3\x1B(B!"},       // shift state closed
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_TRUE(utf8_to_codepage(c.cp, c.in, out)) << c.cp;
        EXPECT_EQ(out, c.out) << c.cp;
    }
}
