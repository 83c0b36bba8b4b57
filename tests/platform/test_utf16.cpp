#include <gtest/gtest.h>

#include "platform/Utf16.h"

using namespace qor;

namespace {
const std::string kEuro = "\xE2\x82\xAC";        // U+20AC, one unit
const std::string kGrin = "\xF0\x9F\x98\x80";    // U+1F600, a surrogate pair
const std::string kFffd = "\xEF\xBF\xBD";
}  // namespace

TEST(Utf16, CountsUnits) {
    struct Case { std::string text; std::size_t units; } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a" + kEuro, 2},
        {kGrin, 2},
        {"a" + kGrin + "b", 4},
        {"\xC3", 1},                 // truncated sequence: one U+FFFD
        {"\xE2\x82", 1},             // maximal subpart of a 3-byte sequence
        {"\xED\xA0\x80", 3},         // encoded surrogate: three bad bytes
        {"\xC0\x80", 2},             // overlong NUL
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

TEST(Utf16, CutNeverSplitsAPairOrASequence) {
    const std::string s = "ab" + kGrin + kEuro;
    struct Case { std::size_t max; std::string expect; } cases[] = {
        {0, ""}, {2, "ab"}, {3, "ab"},  // 3 would split the pair: left out whole
        {4, "ab" + kGrin}, {5, s}, {99, s},
    };
    for (const auto& c : cases) EXPECT_EQ(utf16_truncate(s, c.max), c.expect) << c.max;
    EXPECT_EQ(utf16_substr(s, 2, 2), kGrin);
    EXPECT_EQ(utf16_substr(s, 4), kEuro);
    EXPECT_EQ(utf16_substr(s, 3, 2), kGrin);  // inside a pair: moved back to its start
    EXPECT_EQ(utf16_substr(s, 2, 1), "");     // half a pair is never taken
}

TEST(Utf16, SanitizeReplacesMaximalSubparts) {
    struct Case { std::string in, out; } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xE2\x82" "x", kFffd + "x"},
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // past U+10FFFF
        {"\xF0\x9F\x98", kFffd},
        {kGrin, kGrin},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_sanitize(c.in), c.out) << c.in;
        EXPECT_EQ(utf8_is_valid(c.in), c.in == c.out) << c.in;
    }
}

TEST(Utf16, AppendEncodesAndRejectsSurrogates) {
    std::string out;
    utf8_append(out, 0x1F600);
    utf8_append(out, 0xD800);
    utf8_append(out, 0x110000);
    EXPECT_EQ(out, kGrin + kFffd + kFffd);
}
