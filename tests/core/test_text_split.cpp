// Splitting, tokenising, numbers, strippers.
#include <gtest/gtest.h>

#include <climits>

#include "core/Text.h"

namespace {
const std::string kNbsp = "\xC2\xA0";
}

TEST(TextSplitFirst, Table) {
    // fn picks the routine: "a" trims narrow white space, "w" also trims U+00A0, "raw" trims
    // nothing. The cut is at the first separator, taken as a whole string. Without a match all the
    // text goes left; with an empty separator it all goes right.
    struct Case { const char* fn; std::string sep, text, left, right; } cases[] = {
        {"a", "=", "key = value=with=eq", "key", "value=with=eq"},
        {"a", "=", "  no separator  ", "no separator", ""},
        {"a", "=", "   =  value ", "", "value"},
        {"a", "", " whole ", "", "whole"},
        {"a", "::", "a::b::c", "a", "b::c"},
        {"a", "X", "axb", "axb", ""},  // case-sensitive
        {"raw", "=", " key = value ", " key ", " value "},
        {"w", ";", kNbsp + "text/plain ;" + kNbsp + "charset=x", "text/plain", "charset=x"},
        {"a", ";", kNbsp + "x", kNbsp + "x", ""},  // narrow trim keeps U+00A0
    };
    for (const auto& c : cases) {
        // Both outputs start filled, so a side that should be empty must really be cleared.
        std::string l = "old", r = "old";
        if (std::string(c.fn) == "a") UTL_str_split_first_a(c.sep, c.text, l, r);
        else if (std::string(c.fn) == "w") UTL_str_split_first_w(c.sep, c.text, l, r);
        else UTL_str_split_first_raw_a(c.sep, c.text, l, r);
        EXPECT_EQ(l, c.left) << c.fn << " [" << c.text << "]";
        EXPECT_EQ(r, c.right) << c.fn << " [" << c.text << "]";
    }
}

TEST(TextSplitFirst, OutputMayBeTheInput) {
    std::string line = "name = rest", name;
    // The input is also the right-hand output, so the routine must not overwrite it before both
    // parts have been taken from it.
    UTL_str_split_first_a("=", line, name, line);
    EXPECT_EQ(name, "name");
    EXPECT_EQ(line, "rest");
}

TEST(TextTokenize, WideTable) {
    // delims is a set of characters, not one string: "\r\n" splits at either one, and ", " cuts "a
    // b,c" into three. Empty tokens are dropped. Empty delims give 0, but blank text gives 1 with
    // no tokens.
    struct Case { std::string delims, text; StringArray tokens; int result; } cases[] = {
        {",", " ,, one,,,two ,, ", {"one", "two"}, 1},
        {"", "a,b", {}, 0},
        {"\r\n", "l1\r\n\r\nl2\nl3\r", {"l1", "l2", "l3"}, 1},
        {", ", "a b,c", {"a", "b", "c"}, 1},
        {",", "   ", {}, 1},
        {"\xE3\x80\x81", "\xE6\x9D\xB1\xE3\x80\x81\xE4\xBA\xAC", {"\xE6\x9D\xB1", "\xE4\xBA\xAC"}, 1},  // 東、京
        {",", "x," + kNbsp + ",y", {"x", "y"}, 1},  // a token of wide white space is dropped
    };
    for (const auto& c : cases) {
        StringArray arr;
        EXPECT_EQ(UTL_str_tokenize_w(c.delims, c.text, arr), c.result) << c.text;
        EXPECT_EQ(arr, c.tokens) << c.text;
    }
}

TEST(TextTokenize, CountIncludesEarlierEntries) {
    StringArray arr{"a", "b", "c"};
    // The result is the size of the whole array: three earlier entries plus "d" and "e" make 5.
    EXPECT_EQ(UTL_str_tokenize_count_w(";", "d; e", arr), 5);
    // Here 0 means refused, not an empty array: the five entries stay and "f" is not added.
    EXPECT_EQ(UTL_str_tokenize_count_w("", "f", arr), 0);
    EXPECT_EQ(arr.size(), 5u);
}

TEST(TextTokenize, ByteForms) {
    StringArray arr;
    // Bytes of a multi-byte delimiter split on their own; ASCII delimiters
    // split UTF-8 text correctly and tokens come out well-formed.
    EXPECT_EQ(UTL_str_tokenize_utf8(",", " caf\xC3\xA9 ,x\xFF ", arr), 1);
    EXPECT_EQ(arr, (StringArray{"caf\xC3\xA9", "x\xEF\xBF\xBD"}));

    // This form also trims the caller's own string in place, so text changes as well as arr.
    std::string text = "  a;b  ";
    arr.clear();
    EXPECT_EQ(UTL_str_tokenize_utf8_ref(";", &text, arr), 1);
    EXPECT_EQ(text, "a;b");
    EXPECT_EQ(arr, (StringArray{"a", "b"}));

    // The raw form leaves the caller's string alone and trims no token, so the blank between the
    // commas survives as " ".
    std::string raw = "a, ,b";
    arr.clear();
    EXPECT_EQ(UTL_str_tokenize_utf8_ref_raw(",", &raw, arr), 1);
    EXPECT_EQ(raw, "a, ,b");
    EXPECT_EQ(arr, (StringArray{"a", " ", "b"}));

    // A null text or an empty delimiter set gives 0.
    EXPECT_EQ(UTL_str_tokenize_utf8_ref(",", nullptr, arr), 0);
    EXPECT_EQ(UTL_str_tokenize_utf8_ref_raw("", &raw, arr), 0);
    EXPECT_EQ(UTL_str_tokenize_utf8("", "a", arr), 0);
}

TEST(TextSplit, AddressList) {
    StringArray arr{"Boss@Example.com"};
    EXPECT_EQ(UTL_str_split_address_list(",", " anna, ANNA@example.org ,boss@example.com, bob@x.y, Anna ",
                                         "example.org", arr),
              1);
    EXPECT_EQ(arr, (StringArray{"Boss@Example.com", "anna@example.org", "bob@x.y"}));

    // An empty domain still adds the "@", leaving "carl@".
    StringArray empty_domain;
    UTL_str_split_address_list(",", "carl", "", empty_domain);
    EXPECT_EQ(empty_domain, (StringArray{"carl@"}));
    EXPECT_EQ(UTL_str_split_address_list("", "x", "d", empty_domain), 0);
}

TEST(TextSplit, Csv) {
    // The text is cut at every comma first, then each field is trimmed and loses one enclosing
    // pair of quotes. Unlike the tokenizers this keeps empty fields, even after a last comma, but
    // blank text gives no field at all.
    struct Case { std::string text; StringArray fields; } cases[] = {
        {"a, b ,c", {"a", "b", "c"}},
        {"\"x,y\",z", {"\"x", "y\"", "z"}},  // no quoting rules
        {"\",\"\",x", {"\"", "", "x"}},      // one quote stays, two quotes become empty
        {"a,", {"a", ""}},
        {"a,,b", {"a", "", "b"}},
        {"  ", {}},
        {" \"in \"\"side\" ", {"in \"\"side"}},  // one pair only
    };
    for (const auto& c : cases) {
        // One entry is there beforehand to show that fields are appended and that the result
        // counts it too, so blank text returns 1.
        StringArray arr{"first"};
        EXPECT_EQ(UTL_str_split_csv_w(c.text, arr), static_cast<int>(c.fields.size() + 1)) << c.text;
        arr.erase(arr.begin());
        EXPECT_EQ(arr, c.fields) << c.text;
    }
}

TEST(TextNumbers, ToInt) {
    // Parsing stops at the first character that can't belong to a decimal number, so "0x1A" gives
    // 0. Values out of range are clamped to the nearest limit, not wrapped.
    struct Case { std::string text; int32_t value; } cases[] = {
        {"42abc", 42}, {"", 0}, {"   ", 0}, {"-17", -17}, {" +8 ", 8}, {"abc", 0},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"2147483647", INT32_MAX},
        {"0x1A", 0}, {"12.9", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UTL_str_to_int_w(c.text), c.value) << c.text;
        EXPECT_EQ(UTL_str_to_int_a(c.text), c.value) << c.text;
    }
    // The wide form skips U+00A0 as leading space.
    EXPECT_EQ(UTL_str_to_int_w(kNbsp + "5"), 5);
    // Written as a subtraction because 2147483648 doesn't fit an int, so negating it would not
    // give an int constant.
    EXPECT_EQ(UTL_str_from_int_w(-2147483647 - 1), "-2147483648");
}

TEST(TextNumbers, ToDouble) {
    // Only the point is a decimal separator: "3,5" stops at the comma and gives 3.
    struct Case { std::string text; double value; } cases[] = {
        {"", 0.0}, {" 2.5 ", 2.5}, {"-1e3x", -1000.0}, {"3,5", 3.0}, {"abc", 0.0}, {".5", 0.5},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(UTL_str_to_double_w(c.text), c.value) << c.text;
}

TEST(TextNumbers, ByteSize) {
    // The unit is chosen from the exact byte count before rounding, so one byte under 1 GB shows
    // as "1024.00 MB", not "1.00 GB". Below 1 MB, negatives included, plain bytes are shown. 5LL
    // keeps the product in 64 bits.
    struct Case { int64_t bytes; std::string text; } cases[] = {
        {0, "0 bytes"},
        {1048575, "1048575 bytes"},
        {-5, "-5 bytes"},
        {1048576, "1.00 MB"},
        {1073741823, "1024.00 MB"},
        {1073741824, "1.00 GB"},
        {5LL * 1073741824 + 536870912, "5.50 GB"},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(UTL_str_format_byte_size(c.bytes, out), 1);
        EXPECT_EQ(out, c.text) << c.bytes;
    }
}

TEST(TextTests, Has8bitChars) {
    EXPECT_EQ(UTL_str_has_8bit_chars(""), 0);
    // 7F is the highest 7-bit value and still counts as plain.
    EXPECT_EQ(UTL_str_has_8bit_chars("plain ASCII ~\x7F"), 0);
    EXPECT_EQ(UTL_str_has_8bit_chars("caf\xC3\xA9"), 1);
}

TEST(TextStrip, Table) {
    // Angle and square brackets are removed at each end on their own, so a lone "<" becomes empty.
    // Quotes go only as a pair and only one pair at a time, so a single quote character stays.
    struct Case { const char* fn; std::string in, out; } cases[] = {
        {"angle", "<a@b>", "a@b"}, {"angle", "<a@b", "a@b"}, {"angle", "a@b>", "a@b"},
        {"angle", "<", ""}, {"angle", ">", ""}, {"angle", "<>", ""}, {"angle", "", ""},
        {"angle", "a<b>c", "a<b>c"},
        {"square", "[1.2.3.4]", "1.2.3.4"}, {"square", "[x", "x"}, {"square", "[", ""},
        {"quotes", "\"x\"", "x"}, {"quotes", "\"\"", ""}, {"quotes", "\"", "\""},
        {"quotes", "\"x", "\"x"}, {"quotes", "x\"", "x\""}, {"quotes", "\"\"x\"\"", "\"x\""},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        const std::string fn = c.fn;
        if (fn == "angle") UTL_str_strip_angle_brackets_w(s);
        else if (fn == "square") UTL_str_strip_square_brackets_a(s);
        else UTL_str_strip_quotes_a(s);
        EXPECT_EQ(s, c.out) << fn << " [" << c.in << "]";
    }
}

TEST(TextTrim, NarrowAndWide) {
    EXPECT_EQ(UTL_str_trim_a(" \t\r\n\v\fx y\f "), "x y");
    // To the narrow trim U+00A0 is just two ordinary bytes, which it leaves in place.
    EXPECT_EQ(UTL_str_trim_a(kNbsp + "x"), kNbsp + "x");
    EXPECT_EQ(UTL_str_trim_w(kNbsp + "x\xE3\x80\x80"), "x");  // U+3000 ideographic space
    EXPECT_EQ(UTL_str_trim_w("\xFF "), "\xFF");               // a stray byte is not space
}
