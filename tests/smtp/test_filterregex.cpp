// The filter-rule expression dialect: how expressions match (table), the
// parse errors that input can produce, and bounded matching of expressions
// that backtrack without end.
#include "smtp/FilterRegex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// Checks a rule-expression dialect from three sides: what its expressions match, with which text a
// malformed one is refused, and whether costly searches stop. The tables are plain data. The tests
// pass expressions to RuleRegex::compile, which reports a refusal through its error argument, and
// call match on what comes back. match answers 1 for found, 0 for not found and -1 when a limit
// ended the search undecided.
struct MatchCase {
    const char* expression;
    const char* value;
    int expected;  // 1 matches, 0 does not
    const char* note;
};

// Matching is a search, so a row without ^ may match inside the value: (ab)+c finds ababc in
// xababc from offset 1. An empty match counts only before the end of the value: x* on abc succeeds
// at offset 0, while $ on abc could only match at offset 3, the end, and gives 0.
const MatchCase kMatches[] = {
    // Alternation binds tighter than concatenation.
    {"abc|def", "abdef", 1, "ab(c|d)ef"},
    {"abc|def", "abcef", 1, "ab(c|d)ef"},
    {"abc|def", "abc", 0, "not the alternative abc"},
    {"abc|def", "def", 0, "not the alternative def"},
    {"T|the", "The", 1, "(t|t)he"},
    {"T|the", "the", 1, "(t|t)he"},
    {"T|the", "T", 0, "a lone T"},
    {"a|b|c", "xcx", 1, "longer chains"},
    {"a||b", "xy", 1, "an empty alternative matches empty"},
    // Grouping, match groups and references to them.
    {"(ab)+c", "xababc", 1, "parentheses group"},
    {"{ab}\\0", "xabab", 1, "group 0 repeated"},
    {"{ab}\\0", "xabax", 0, "group 0 not repeated"},
    {"{a}{b}\\1", "abb", 1, "groups count from 0"},
    {"{a}{b}\\1", "aba", 0, "\\1 is the second group"},
    {"{a|b}\\0", "xbb", 1, "the text the group took"},
    // Anchors.
    {"^abc", "ABCdef", 1, "at the start, any case"},
    {"^abc", "xabc", 0, "only at the start"},
    {"^a|b", "bcd", 1, "^ anchors the alternatives"},
    {"^a|b", "xb", 0, "^ anchors every alternative"},
    {"a^b", "a^b", 1, "^ elsewhere is literal"},
    {"abc$", "xxabc", 1, "$ at the end"},
    {"abc$", "abcx", 0, "$ anchors at the end"},
    {"a$b", "a$b", 1, "$ elsewhere is literal"},
    {"^$", "", 0, "an empty value matches nothing"},
    // Abbreviations.
    {"a\\bb", "a b", 1, "\\b a blank"},
    {"a\\bb", "a\tb", 1, "\\b a tab"},
    {"\\bfoo", "foo", 0, "\\b is no word boundary"},
    {"^\\w$", "Hello", 1, "\\w a run of letters"},
    {"^\\w$", "hello1", 0, "\\w letters only"},
    {"^\\z$", "12345", 1, "\\z a run of digits"},
    {"a\\z", "a", 0, "\\z is not the end"},
    {"a\\z", "a1", 1, "\\z digits"},
    {"a\\nb", "a\r\nb", 1, "\\n CR LF"},
    {"a\\nb", "a\nb", 1, "\\n LF"},
    {"a\\nb", "a\rb", 1, "\\n CR"},
    {"a\\nb", "ab", 0, "\\n needs a line break"},
    {"\\q", "say \"hi\" now", 1, "\\q double quotes"},
    {"\\q", "say 'hi'", 1, "\\q single quotes"},
    {"\\q", "say \"hi", 0, "\\q needs both quotes"},
    {"^\\a\\a$", "A1", 1, "\\a letter or digit"},
    {"\\d", "x5", 1, "\\d a digit"},
    {"^\\h\\h$", "fF", 1, "\\h hex digits"},
    {"\\h", "zz", 0, "\\h no hex digit"},
    {"\\c", "12", 0, "\\c letters only"},
    {"^\\w+@\\w+$", "mail@host", 1, "a repeated run"},
    {"^\\w*x$", "abcx", 1, "a run under *"},
    // Escapes and literal characters.
    {"a\\.b", "axb", 0, "\\. is a dot"},
    {"a.b", "a\nb", 1, ". is any character, line breaks too"},
    {"\\*", "a*b", 1, "\\* is a star"},
    {"\\y", "y", 1, "any other escaped character is itself"},
    // Sets.
    {"[\\]]", "]", 1, "\\ escapes inside brackets"},
    {"[a\\-z]", "-", 1, "escaped dash"},
    {"[a\\-z]", "b", 0, "escaped dash is no range"},
    {"[\\d]", "d", 1, "no abbreviations inside brackets"},
    {"[\\d]", "5", 0, "no abbreviations inside brackets"},
    {"[A-Z]", "q", 1, "capital range, small letter"},
    {"[A-Z]", "Q", 1, "capital range, capital letter"},
    {"[^a]", "a", 0, "complement"},
    {"[^a]", "ab", 1, "complement"},
    {"[a-]", "-", 1, "trailing dash is literal"},
    // Repeats.
    {"*a", "*a", 1, "a repeat with nothing before it is literal"},
    {"*a", "a", 0, "a repeat with nothing before it is literal"},
    {"a**", "aa*", 1, "a second star is literal"},
    {"a**", "aa", 0, "a second star is literal"},
    {"(a*)?b", "b", 1, "? on something that can be empty"},
    {"<.+?>", "<a><b>", 1, "lazy repeat"},
    {"ab?c", "ac", 1, "optional"},
    {"ab??c", "abc", 1, "lazy optional"},
    // Negation.
    {"a!b", "ab", 0, "! over the next element"},
    {"a!b", "ac", 1, "! over the next element"},
    {"a![0-9]", "a5 a6", 0, "! over a set"},
    {"!a", "a", 0, "no match at the end of the value"},
    {"!a", "ba", 1, "! at the start"},
    // Where a match may start.
    {"x*", "abc", 1, "an empty match at the start counts"},
    {"x*", "", 0, "nothing matches an empty value"},
    {"$", "abc", 0, "an empty match at the end does not count"},
    // Stray closing brackets at the top level end the expression.
    {"ab)cd", "ab", 1, "the rest after ) is ignored"},
    {"ab}x", "abz", 1, "the rest after } is ignored"},
    {"a]", "a]", 1, "] at the top level is literal"},
    // Case and non-ASCII text.
    {"HELLO", "say hello", 1, "case ignored"},
    {"ÄRGER", "kein ärger", 1, "case ignored beyond ASCII"},
    {"gr[ü]ße", "GRÜßE", 1, "sets beyond ASCII"},
};

TEST(FilterRegex, DialectMatchesAsDescribed)
{
    for (const MatchCase& c : kMatches) {
        RuleRegexError error = RuleRegexError::none;
        auto rx = RuleRegex::compile(c.expression, &error);
        // ASSERT leaves the test at the first row that does not compile, because the next
        // statement dereferences rx.
        ASSERT_TRUE(rx) << c.expression << ": " << APP_rule_regex_error_text(error);
        // The comparison is with the exact number, so an undecided match, -1, fails a row that
        // expects 0.
        EXPECT_EQ(rx->match(c.value), c.expected)
            << "expression \"" << c.expression << "\" value \"" << c.value << "\" (" << c.note
            << "), pattern " << rx->pattern();
    }
}

struct ErrorCase {
    const char* expression;
    const char* text;
};

// Groups count from 0 and only braces make them, so {a}\1 asks for a second group that is not
// there, and (ab)\0 for a first. [Z-a] is refused although Z is 90 and a is 97 in ASCII, so the
// ends are not compared by their raw codes; with case ignored, z at 122 lies after a.
const ErrorCase kErrors[] = {
    {"{abc", "A closing brace was expected"},
    {"{a)", "A closing brace was expected"},
    {"(abc", "A closing parenthesis was expected"},
    {"(a}", "A closing parenthesis was expected"},
    {"[abc", "A closing bracket was expected"},
    {"[a\\", "A closing bracket was expected"},
    {"[]", "A range expression was empty"},
    {"[^]", "A range expression was empty"},
    {"\\0{a}", "A back reference was made to a group that did not exist"},
    {"(ab)\\0", "A back reference was made to a group that did not exist"},
    {"{a}\\1", "A back reference was made to a group that did not exist"},
    {"[Z-a]", "An invalid range was specified"},
    {"[9-0]", "An invalid range was specified"},
    {"(a*)*", "A repeat operator (* or +) was applied to an expression that could be empty"},
    {"(a?)+", "A repeat operator (* or +) was applied to an expression that could be empty"},
    {"!a*", "A repeat operator (* or +) was applied to an expression that could be empty"},
    {"()+", "A repeat operator (* or +) was applied to an expression that could be empty"},
    {"a\\", "The input string was invalid"},
    {"", "The input string was invalid"},
    {"a!", "The input string was invalid"},
};

TEST(FilterRegex, ParseErrorsHaveTheirTexts)
{
    for (const ErrorCase& c : kErrors) {
        // Starting from none in each row keeps the code of an earlier row from passing for this
        // one's.
        RuleRegexError error = RuleRegexError::none;
        auto rx = RuleRegex::compile(c.expression, &error);
        EXPECT_FALSE(rx) << c.expression;
        EXPECT_STREQ(APP_rule_regex_error_text(error), c.text) << c.expression;
    }
    // Deep nesting is refused, never a stack overflow.
    std::string deep(5000, '(');
    RuleRegexError error = RuleRegexError::none;
    // The parentheses balance, 5000 on each side of one a, so depth is the only reason to refuse
    // these 10,001 characters.
    EXPECT_FALSE(RuleRegex::compile(deep + "a" + std::string(5000, ')'), &error));
    EXPECT_EQ(error, RuleRegexError::invalid_input);
}

TEST(FilterRegex, RunawayBacktrackingIsBounded)
{
    RuleRegexError error = RuleRegexError::none;
    // Exponential on a run of "a" of odd length ("(a|aa)" is "a(|a)a").
    auto rx = RuleRegex::compile("^(a|aa)+$", &error);
    ASSERT_TRUE(rx);
    // Alternation binds tighter than concatenation, so (a|aa) reads as (a|a)a: each pass takes
    // exactly two letters and can do so in two ways. 65,537 is odd, so no number of passes ends at
    // $, and each further pair doubles the paths to try: 20 pairs already give 1,048,576, more
    // than the limit set below.
    const std::string value(64u * 1024u + 1u, 'a');
    RuleRegexLimits limits;
    limits.match_limit = 1'000'000;
    EXPECT_EQ(rx->match(value, limits), -1);

    // Work spread over many start positions, each under the match limit,
    // ends at the deadline.
    auto slow = RuleRegex::compile("\\w\\w\\d", &error);
    ASSERT_TRUE(slow);
    // Each turn adds 4001 characters, so the loop stops after 263 turns with 1,052,263. There is
    // no digit among them, so an unlimited search could only answer 0, and a -1 has to come from a
    // limit.
    std::string words;
    while (words.size() < 1024u * 1024u) words += std::string(4000, 'x') + " ";
    RuleRegexLimits short_deadline;
    short_deadline.deadline = std::chrono::milliseconds(100);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(slow->match(words, short_deadline), -1);
    // The allowance is 300 times the deadline, which leaves room for a slow machine but still
    // catches a search that runs on regardless.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

    // A plain expression over a large body is decided.
    auto plain = RuleRegex::compile("needle\\z", &error);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->match(std::string(1024u * 1024u, 'x') + "NEEDLE42"), 1);
    // No limits are passed here, so the defaults must leave room to scan all 1,048,576 characters;
    // -1 would mean that the scan was cut off.
    EXPECT_EQ(plain->match(std::string(1024u * 1024u, 'x')), 0);
}

TEST(FilterRegex, InvalidUtf8InTheValueIsMatchedNotRefused)
{
    RuleRegexError error = RuleRegexError::none;
    auto rx = RuleRegex::compile("caf.", &error);
    ASSERT_TRUE(rx);
    // In UTF-8 the byte E9 opens a three-byte sequence and a blank cannot continue it, so the dot
    // finds no character after caf.
    EXPECT_EQ(rx->match(std::string("le caf\xE9 noir")), 0);  // a lone byte is no character
    // The blank after \xFE also ends the escape: c, a and f are hex digits and would otherwise be
    // read into it. The stray bytes in front do not keep the search from reaching C3 A9, which is
    // one character for the dot.
    EXPECT_EQ(rx->match(std::string("\xFF\xFE caf\xC3\xA9")), 1);
}

}  // namespace
