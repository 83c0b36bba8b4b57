/*
 * Checks the text validators and the host:port parser against tables of literal inputs and exact
 * integer results. A loop in each test feeds its rows to one or more functions and prints the
 * input on a mismatch, so a failing row can be found without a debugger. Many rows pin down
 * lenient behaviour, such as octets above 255 or repeated @ signs, so a stricter validator fails
 * here even if its answer seems more sensible. The tests share no mutable state and can run in any
 * order.
 */
#include "core/Validators.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The result is compared as an exact integer, not as true or false, because the IP pattern test
// also expects 2.
struct Case {
    const char* text;
    int expected;
};

TEST(Validators, DomainName)
{
    // The rows fit a count of labels that are not blank, with two needed. ".a.b." splits into "",
    // "a", "b", "" and passes with two; "a. ." has only "a" and fails.
    const Case cases[] = {
        {"example.com", 1}, {"a.b", 1}, {"a..b", 1}, {".a.b.", 1}, {" a . b ", 1},
        {"localhost", 0},   {"a.", 0},  {".a", 0},   {"a. .", 0},  {"", 0},
        {"a. \t.b", 1},     // a blank label does not count, two others remain
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_str_is_domain_name(c.text), c.expected) << c.text;
}

TEST(Validators, ForbiddenCharacters)
{
    struct FCase {
        const char* text;
        int kind;
        int expected;
    };
    // The kind selects the forbidden set, so one text can change its result: "user@domain" is
    // refused under 0 but passes under 7, and "a..b" is refused under both yet passes under 4.
    // Kinds 9 and -1 let wildcards through.
    const FCase cases[] = {
        {"a..b", 0, 1},       {"a..b", 7, 1},          {"a.b", 0, 0},
        {"user@domain", 7, 0}, {"user@domain", 0, 1},  {"any*?<>", 3, 0},
        {"any*?<>", 9, 0},     {"any*?<>", -1, 0},     {"a*b", 1, 1},
        {"a?b", 1, 1},         {"a/b*", 2, 0},         {"a%b", 2, 1},
        {"Items Sent", 4, 0},  {"a/b", 4, 0},          {"a*b", 4, 1},
        {"a\"b", 4, 1},        {"john,doe", 5, 1},     {"john.doe", 5, 0},
        {"%*", 6, 0},          {"a|b", 6, 1},          {"o'brien", 0, 1},
        {"o'brien", 7, 1},     {"a..b", 4, 0},         {"m\xc3\xbcller", 0, 0},
    };
    // The kind is printed as well, since the same text appears in several rows and would not
    // identify the failing one.
    for (const auto& c : cases)
        EXPECT_EQ(UTL_str_has_forbidden_chars(c.text, c.kind), c.expected) << c.text << " kind " << c.kind;
    EXPECT_EQ(UTL_str_has_forbidden_chars_utf8("a:b", 0), 1);
}

TEST(Validators, AccountNamesRefuseFormatControlInvisibleAndEdgeSpaces)
{
    // Some literals are split, as in "\xbf" "bob", because a hex escape takes in every hex digit
    // after it and b is one. Joined, the escape would no longer be the intended byte.
    const Case cases[] = {
        {"ann", 1},
        {"m\xc3\xbcller", 1},                 // müller
        {"\xe7\x8e\x8b\xe5\xb0\x8f\xe6\x98\x8e", 1},  // 王小明
        {"ann lee", 1},                        // a space inside is a name's own
        {"\xd9\x85\xd8\xad\xd9\x85\xd8\xaf", 1},  // right-to-left letters are letters
        {"", 0},
        {"bob\xe2\x80\xaetxt.exe", 0},       // U+202E right-to-left override
        {"bob\xe2\x80\xaa", 0},              // U+202A
        {"bob\xe2\x80\x8e", 0},              // U+200E left-to-right mark
        {"bob\xe2\x80\x8f", 0},              // U+200F
        {"bob\xe2\x81\xa6x", 0},             // U+2066 isolate
        {"bob\xe2\x81\xa9", 0},              // U+2069
        {"b\xe2\x80\x8bob", 0},              // U+200B zero-width space
        {"\xef\xbb\xbf" "bob", 0},           // U+FEFF
        {"bob\xc2\xad", 0},                   // U+00AD soft hyphen
        {"bob\xe3\x85\xa4", 0},              // U+3164 Hangul filler: shows as "bob"
        {"bob\xe1\x85\x9f", 0},              // U+115F Hangul choseong filler
        {"bo\xcd\x8f" "b", 0},               // U+034F combining grapheme joiner
        {"bob\xef\xbe\xa0", 0},              // U+FFA0 halfwidth Hangul filler
        {"bob\xef\xb8\x8f", 0},              // U+FE0F variation selector
        {"bob\xe2\xa0\x80", 0},              // U+2800 braille pattern blank: shows as "bob"
        {"\xe2\xa0\x80" "bob", 0},
        {"bo\xe2\x80\xa8" "b", 0},            // U+2028 line separator
        {"bob\xe2\x80\xa9x", 0},             // U+2029 paragraph separator
        {"\xe2\xa0\x81", 1},                 // U+2801, a braille pattern with a dot, is seen
        {"\xe3\x84\xb1", 1},                 // U+3131, a Hangul letter, is seen
        {"bo\xcc\x81" "b", 1},               // a combining accent is seen
        {"bob\x01", 0},                        // C0 control
        {"bob\x7f", 0},
        {"bob\xc2\x85", 0},                   // U+0085, a C1 control
        {" bob", 0},
        {"bob ", 0},
        {"bob\t", 0},
        {"\xc2\xa0" "bob", 0},                // U+00A0 at the start
        {"bob\xe3\x80\x80", 0},              // U+3000 at the end
        {"bob\xff", 0},                        // not UTF-8
        {"bo@b", 0},
        {"a..b", 0},
        {"..", 0},
        {"a/b", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UTL_str_is_acceptable_account_name(c.text), c.expected) << c.text;
}

TEST(Validators, DigitsAndNumbers)
{
    // The last row is a digit in Unicode but not in ASCII, so a check built on Unicode digit
    // classes would fail here.
    const Case digits[] = {{"0", 1}, {"0123456789", 1}, {"", 0}, {"-1", 0}, {"1 ", 0},
                           {"\xd9\xa3", 0} /* Arabic-Indic three */};
    for (const auto& c : digits) {
        EXPECT_EQ(UTL_str_is_digits_a(c.text), c.expected) << c.text;
        // Both variants get the same narrow text and must agree on every row.
        EXPECT_EQ(UTL_str_is_digits_w(c.text), c.expected) << c.text;
    }
    // Passing means only that the characters are digits, signs or dots: "+" and "+-." pass though
    // neither is a number. A caller can't take 1 as proof that a conversion will succeed.
    const Case numeric[] = {{"", 0}, {"-1.5", 1}, {"+", 1}, {"+-.", 1}, {"1e5", 0}, {"12", 1}, {" 1", 0}};
    for (const auto& c : numeric) EXPECT_EQ(UTL_str_is_numeric_a(c.text), c.expected) << c.text;
}

TEST(Validators, EmailAddressShape)
{
    // The rows fit a test of the last @, which needs text on both sides. In "@@a@b" that is the
    // one before b, so it passes; in "a@@" nothing follows it, so it fails.
    const Case cases[] = {{"a@b", 1},  {"@@a@b", 1}, {"a@@b", 1}, {"a@b@c", 1},
                          {"a@", 0},   {"@a", 0},    {"ab", 0},   {"", 0},
                          {"user@", 0}, {"@domain", 0}, {"a@@", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(UTL_str_is_email_address_a(c.text), c.expected) << c.text;
        EXPECT_EQ(UTL_str_is_email_address_w(c.text), c.expected) << c.text;
    }
}

TEST(Validators, Ipv4ShapeHasNoRangeTest)
{
    // Four groups of digits are needed, and empty groups are not counted: "1..2.3.4" and
    // "1.2.3.4." still have four.
    const Case cases[] = {{"1.2.3.4", 1},  {"999.1.1.1", 1}, {"1.2.3.4.", 1}, {"1..2.3.4", 1},
                          {"1.2.3", 0},    {"1.2.3.4.5", 0}, {"1.2.3.x", 0},  {"", 0},
                          {" 1.2.3.4", 0}, {"1.2.3.-4", 0}};
    for (const auto& c : cases) EXPECT_EQ(UTL_net_is_ipv4_address(c.text), c.expected) << c.text;
}

TEST(Validators, IpAccessPatterns)
{
    // Here 1 is a plain address, 2 a pattern with a wildcard, range or prefix, and 0 a refusal. A
    // slash passes after the last part but not inside "10.0.0/8.1", and a range may have more than
    // two numbers, as in "10.1-2-3.1.1".
    const Case cases[] = {
        {"10.1.2.3", 1},      {"10.*.*.*", 2},   {"10.0-255.1.1", 2}, {"192.168.0.0/16", 2},
        {"*.*.*.*", 2},       {"10.0.0/8.1", 0}, {"10.1.2", 0},       {"10.a.1.1", 0},
        {"10.1-2-3.1.1", 2},  {"10.1-x.1.1", 0}, {"1.2.3.4.5", 0},    {"172.16-31.*.*", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_net_classify_ip_pattern(c.text), c.expected) << c.text;
}

TEST(Validators, Ipv6GroupsAndLiterals)
{
    // A group has exactly four hex digits, is empty, or is a dotted IPv4 address. The empty one is
    // what lets "::" through in the literals below.
    const Case groups[] = {{"", 1}, {"0db8", 1}, {"ABCD", 1}, {"db8", 0}, {"12345", 0},
                           {"1.2.3.4", 1}, {"ghij", 0}};
    for (const auto& c : groups) EXPECT_EQ(UTL_net_is_ipv6_group(c.text), c.expected) << c.text;

    // Neither the number of groups nor a lone empty one is checked, so "[]" passes.
    // "[2001:db8::1]" fails because db8 and 1 are shorter than four digits.
    const Case literals[] = {
        {"[2001:0db8:0000:0000:0000:0000:0000:0001]", 1},
        {"[::]", 1},
        {"[]", 1},
        {"[::ffff:192.0.2.1]", 1},
        {"[2001:db8::1]", 0},
        {"2001:0db8::0001", 0},
        {"[0001", 0},
        {"]", 0},
    };
    for (const auto& c : literals) EXPECT_EQ(UTL_net_is_bracketed_ipv6(c.text), c.expected) << c.text;
}

TEST(Validators, HostAndPort)
{
    struct HCase {
        const char* text;
        int result;
        const char* host;
        int port;
        int kind;  // -7: left unwritten
    };
    // Kinds come in pairs, without and with a port: 1 and 2 for IPv4, 3 and 4 for names, 5 and 6
    // for bracketed IPv6. ":25" has no host before the colon, so the whole text becomes a name.
    // The port has no upper limit at 65535, as 99999 shows.
    const HCase cases[] = {
        {"192.0.2.7", 1, "192.0.2.7", -1, 1},
        {"192.0.2.7:25", 1, "192.0.2.7", 25, 2},
        {"mail", 1, "mail", -1, 3},
        {"mail:587", 1, "mail", 587, 4},
        {"[2001:0db8:0000:0000:0000:0000:0000:0001]", 1, "[2001:0db8:0000:0000:0000:0000:0000:0001]", -1, 5},
        {"[0000:0000:0000:0000:0000:0000:0000:0001]:143", 1, "[0000:0000:0000:0000:0000:0000:0000:0001]", 143, 6},
        {":25", 1, ":25", -1, 3},
        {"mail:smtp", 0, "", -1, -7},
        {"mail:", 0, "", -1, -7},
        {"", 0, "", -1, -7},
        {"[2001:db8::1]", 0, "", -1, -7},
        {"[::1]:x", 0, "", -1, -7},
        {"[::1", 0, "", -1, -7},
        {"999.1.1.1:99999", 1, "999.1.1.1", 99999, 2},
    };
    for (const auto& c : cases) {
        // The outputs start with values no row expects, so the checks prove what was written. On
        // failure the host must be emptied and the port set to -1, while the kind keeps its old
        // value.
        std::string host = "stale";
        int port = 42;
        int kind = -7;
        EXPECT_EQ(UTL_net_parse_host_port(c.text, host, port, kind), c.result) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
        EXPECT_EQ(kind, c.kind) << c.text;
    }
}

} // namespace
