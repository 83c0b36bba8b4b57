/*
 * Runs tables of inputs and expected outputs through the string functions that prepare text for
 * file names, HTML, the GUI and subject lines. Each row is a separate call and nothing carries
 * over, so rows can be added in any order. A mismatch prints the input that caused it.
 */
#include <gtest/gtest.h>

#include "core/Sanitize.h"

TEST(Sanitize, Replacements) {
    struct Case { std::string in, out; } names[] = {
        {"a@b: c\\d", "a_b__c_d"},
        {"../etc/passwd", ".._etc_passwd"},  // "/" would make it a path here
        {"..", "__"},
        {std::string("a\0b\n", 4), "a_b_"},
        {"J\xC3\xBCrgen M.", "J\xC3\xBCrgen_M."},
    };
    for (const auto& c : names) EXPECT_EQ(UTL_str_make_file_name_safe(c.in), c.out) << c.in;
    EXPECT_EQ(UTL_str_make_html_id_safe("a & b"), "a_&amp;_b");
    EXPECT_EQ(UTL_str_make_html_id_safe("it's \"x\" <y>"), "it&#039;s_&quot;x&quot;_<y>");
    // Carriage return and line feed each become one space. Entities already in the text are
    // escaped again, so "&amp;" turns into "&amp;amp;".
    EXPECT_EQ(UTL_str_html_escape(" a\r\nb "), " a  b ");
    EXPECT_EQ(UTL_str_html_escape("<a href='x'>&amp;</a>\""),
              "&lt;a href=&#039;x&#039;&gt;&amp;amp;&lt;/a&gt;&quot;");
}

TEST(Sanitize, GuiSafe) {
    struct Case { std::string in, out; } cases[] = {
        {" \t\r\n ", ""},
        {"  a<b>&'\"\r\nc  ", "a b      c"},
        {"x\ny", "x y"},
        {"\xC2\xA0x", "x"},  // wide white space trimmed by the _w form
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_str_make_gui_safe_w(c.in), c.out) << c.in;
    EXPECT_EQ(UTL_str_make_gui_safe_a("  a<b \xC2\xA0"), "a b \xC2\xA0");
}

TEST(Sanitize, ShortenSubject) {
    // Longer texts are cut at 24 UTF-16 units. The space after a removed "Re:" still counts: "
    // this remainder is longe" is 24 units, and 23 remain after trimming.
    struct Case { std::string in, out; } cases[] = {
        {"", "no subject(or unknown)"},
        {"  \r\n", "no subject(or unknown)"},
        {"exactly twenty-four char", "exactly twenty-four char"},
        {"a subject of thirty chars long", "a subject of thirty char.."},
        {"Re: Fwd: Meeting tomorrow at 10", "..Meeting tomorrow at 10"},
        {"Re: this remainder is longer than twenty-four", "..this remainder is longe.."},
        {"Re: Fwd: a: b: after the second colon", "..a: b: after the second.."},  // cut, then trimmed
        {"Subject with <html> & stuff inside it", "Subject with  html    st.."},
        // 23 ASCII characters then an emoji: the pair would straddle the cut
        {"abcdefghijklmnopqrstuvw\xF0\x9F\x98\x80xyz", "abcdefghijklmnopqrstuvw.."},
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_str_shorten_subject(c.in), c.out) << c.in;
}
