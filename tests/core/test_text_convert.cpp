// Conversions and IDN host names.
#include <gtest/gtest.h>

#include "core/Text.h"

namespace {
// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";
}

TEST(TextConvert, IllFormedInputIsReplacedNotRefused) {
    // The number of replacements matters. A cut-off but valid start such as E2 82 gives one, while
    // C0 AF and ED B0 80 give one for each byte, since no valid sequence begins with C0 or with ED
    // B0.
    struct Case { std::string in, out; } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xC0\xAF", kFffd + kFffd},             // overlong "/"
        {"\xED\xB0\x80", kFffd + kFffd + kFffd}, // lone low surrogate
        {"end\xE2\x82", "end" + kFffd},
        {std::string("ab\0cd", 5), "ab"},        // text ends at its NUL
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(UTL_str_utf8_to_wide(c.in, out), 1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(UTL_str_wide_to_utf8(c.in, out), 1);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(UTL_str_from_utf8(c.in), c.out);
        EXPECT_EQ(UTL_str_to_utf8(c.in), c.out);
        EXPECT_EQ(UTL_str_utf8_to_ansi(c.in, out), 1);  // the ANSI code page is UTF-8
        EXPECT_EQ(out, c.out);
    }
}

TEST(TextConvert, CodePages) {
    std::string out = "unchanged";
    // An unknown code page is refused with 0 and the output keeps its old value, which the check
    // below relies on.
    EXPECT_EQ(UTL_str_codepage_to_wide(-1, "x", out), 0);
    EXPECT_EQ(UTL_str_codepage_to_wide(99999, "x", out), 0);
    EXPECT_EQ(out, "unchanged");

    // The literals are split before "e" because a hex escape takes in every hex digit that follows
    // it.
    EXPECT_EQ(UTL_str_codepage_to_wide(1252, "\x93Gr\xFC\xDF" "e\x94", out), 1);
    EXPECT_EQ(out, "\xE2\x80\x9cGr\xC3\xBC\xC3\x9F" "e\xE2\x80\x9d");
    // D6 D0 is one two-byte character, so three input bytes become one character and one
    // replacement.
    EXPECT_EQ(UTL_str_codepage_to_utf8(936, "\xD6\xD0\xFF", out), 1);  // 中 then a bad byte
    EXPECT_EQ(out, "\xE4\xB8\xAD" + kFffd);
    EXPECT_EQ(UTL_str_codepage_to_utf8(28605, "\xA4", out), 1);        // ISO-8859-15 euro
    EXPECT_EQ(out, "\xE2\x82\xAC");
    EXPECT_EQ(UTL_str_codepage_to_utf8(65001, "ok\x80", out), 1);
    EXPECT_EQ(out, "ok" + kFffd);
}

TEST(TextIdn, RoundTrips) {
    struct Case { std::string unicode, ascii; } cases[] = {
        {"b\xC3\xBC" "cher.de", "xn--bcher-kva.de"},
        {"m\xC3\xBCnchen.example", "xn--mnchen-3ya.example"},
        {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
        {"mail.example.com", "mail.example.com"},
    };
    // The decoder is fed the encoder's own output, so both directions must agree. The plain ASCII
    // name passes through unchanged.
    for (const auto& c : cases) {
        std::string ascii, unicode;
        EXPECT_EQ(UTL_str_idn_to_ascii(c.unicode, ascii), 1) << c.unicode;
        EXPECT_EQ(ascii, c.ascii);
        EXPECT_EQ(UTL_str_idn_to_unicode(ascii, unicode), 1) << ascii;
        EXPECT_EQ(unicode, c.unicode);
    }
    // Kept out of the table because it can't round-trip: the capital is lost in mapping, and
    // decoding would give the lower-case name.
    std::string ascii;
    EXPECT_EQ(UTL_str_idn_to_ascii("B\xC3\x9C" "CHER.de", ascii), 1);  // mapped to lower case
    EXPECT_EQ(ascii, "xn--bcher-kva.de");
}

TEST(TextIdn, RefusedNamesLeaveOutputAlone) {
    std::string label(60, 'a');
    // Encoding adds at least "xn--", a hyphen and one digit to the 60 letters, so nine labels with
    // their dots come to at least 9 * 67 = 603 characters.
    std::string long_name;  // 9 labels of 60 characters: the ASCII form passes 511
    for (int i = 0; i < 9; ++i) long_name += label + "\xC3\xA4.";
    long_name += "de";
    const std::string refused[] = {long_name, "xn--zz.de", "bad\xEF\xBF\xBDname.de",
                                   std::string(600, 'b') + ".de"};
    for (const auto& name : refused) {
        // Reset for each name, so that a write by one refused call can't hide behind another.
        std::string out = "unchanged";
        EXPECT_EQ(UTL_str_idn_to_ascii(name, out), 0) << name;
        EXPECT_EQ(out, "unchanged");
    }
    std::string out = "unchanged";
    EXPECT_EQ(UTL_str_idn_to_unicode("xn--zz.de", out), 0);
    EXPECT_EQ(out, "unchanged");
}
