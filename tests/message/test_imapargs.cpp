/*
 * Runs the IMAP argument parsers over tables of inputs with exact expected results, so a new
 * parsing rule usually means a new row. The splitter, the command trimmer and the literal reader
 * share one reading of a "{n}" header with its line break: exactly n bytes follow and are taken as
 * they stand. Failure shows in two ways: the splitter throws std::invalid_argument, while the
 * literal and list readers return negative codes. The token test changes the global host name and
 * sets it to localhost at its end. A last test feeds random text to three of the parsers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "message/ImapArgs.h"
#include "message/ImapLiteral.h"

namespace {

// args is the raw text. first and second are the decoded values, but a rest of several words stays
// as written, quotes and parentheses included.
struct SplitCase {
    std::string args;
    std::string first;
    std::string second;
};

TEST(ImapArgs, SplitArgumentsTable)
{
    // In "user {5+}\r\np\r\nab" the five bytes are p, CR, LF, a and b, so a line break inside a
    // literal ends nothing.
    const SplitCase cases[] = {
        {"user pass", "user", "pass"},
        {"\"user\" \"pass word\"", "user", "pass word"},
        {"\"a\\\"b\" \"c\\\\d\"", "a\"b", "c\\d"},                 // RFC 3501 escapes
        {"\"x\\y\" z", "x\\y", "z"},                              // other backslashes kept
        {"{4}\r\nuser pass", "user", "pass"},
        {"user {5}\r\np a\"s", "user", "p a\"s"},
        {"{2}\r\nab {3}\r\ncde", "ab", "cde"},
        {"{0}\r\n \"\"", "", ""},
        // An empty literal that ends the arguments is the empty string, as
        // "" is.
        {"{0+}\r\n {0+}\r\n", "", ""},
        {"\"\" {0}\r\n", "", ""},
        {"{0}\r\n", "", ""},
        // A literal's bytes are its value, exactly; its size may have any
        // number of leading zeros, and white space may follow its "}".
        {"fuzz {11}\r\nFuzz-pass1 ", "fuzz", "Fuzz-pass1 "},
        {"{5+}\r\nl51  \t{4}\r\nr\r\n\t", "l51  ", "r\r\n\t"},
        {"{00000000003+}\r\nbob {000000000006+}\r\nsecret", "bob", "secret"},
        {"{3} \t\r\nbob x", "bob", "x"},
        {"abc \"new name\"", "abc", "new name"},
        {"\"\" *", "", "*"},
        {"\"INBOX\" (MESSAGES UNSEEN)", "INBOX", "(MESSAGES UNSEEN)"},
        {"INBOX (\\Seen) \"7-Mar-2024 10:00:00 +0100\"", "INBOX", "(\\Seen) \"7-Mar-2024 10:00:00 +0100\""},
        {"\"a\" \"b\" c", "a", "\"b\" c"},                          // quoted string not alone: kept
        {"  lone  ", "lone", ""},
        {"", "", ""},
        {"{x}\r\nfoo bar", "{x}\r\nfoo", "bar"},                 // not a literal header: an atom
        {"user {5+}\r\np\r\nab", "user", "p\r\nab"},              // non-synchronising
        {"{4+}\r\nuser {+}", "user", "{+}"},                      // "+" without digits: an atom
    };
    for (const SplitCase& c : cases) {
        // Both outputs start with old text, so a row that expects an empty string also proves that
        // the splitter clears what the caller passed in.
        std::string first = "old", second = "old";
        UTL_imap_split_arguments(' ', c.args, first, second);
        EXPECT_EQ(first, c.first) << c.args;
        EXPECT_EQ(second, c.second) << c.args;
    }
}

TEST(ImapArgs, SplitArgumentsRefusesShortLiteralsInEitherPlace)
{
    // "{10}" announces ten bytes where nine follow, and "{4}user" has no line break after the
    // brace. Both are errors, unlike "{x}", which has no digits and is read as an atom.
    const std::string bad[] = {"{10}\r\nuser pass", "user {9}\r\npass", "{4}user pass", "user {4}pass",
                               "\"unterminated pass", "{99999999999}\r\nx", "a \"b"};
    for (const std::string& args : bad) {
        std::string first, second;
        EXPECT_THROW(UTL_imap_split_arguments(' ', args, first, second), std::invalid_argument) << args;
    }
}

TEST(ImapArgs, CommandTextTrimStopsAtTheLastLiteral)
{
    // In the row with {7}, the seven bytes are "{1}", CR, LF and two blanks. Trimming therefore
    // starts after them and removes only the blank behind x.
    const std::pair<std::string, std::string> cases[] = {
        {" \t a b \t ", "a b"},
        {"a {3}\r\nab ", "a {3}\r\nab "},
        {"a {2+}\r\n\r\n", "a {2+}\r\n\r\n"},
        {"a {0}\r\n", "a {0}\r\n"},
        {"a {3}\r\nab  \t", "a {3}\r\nab "},                // the rest after the bytes is trimmed
        {"a {7}\r\n{1}\r\n  x ", "a {7}\r\n{1}\r\n  x"},  // bytes that look like a line are bytes
        {"a {2}\r\nb  {001}\r\n  ", "a {2}\r\nb  {001}\r\n "},
        {"APPEND x {10}\r\n", "APPEND x {10}"},               // a message's bytes are not in the text
        {"a {3}x\r\nab ", "a {3}x\r\nab"},                  // no announcement: no literal
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(UTL_imap_trim_command_text(text), trimmed) << text;
}

TEST(ImapArgs, ReadLiteralLeavesPositionOnFailure)
{
    std::size_t pos = 2;
    std::string out = "keep";
    // Three bytes are announced and two are there. The caller can retry from the same position
    // because neither pos nor out has changed.
    EXPECT_EQ(UTL_imap_read_literal("x {3}\r\nab", pos, out), -1);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(out, "keep");
    EXPECT_EQ(UTL_imap_read_literal("x {3}\r\nabcd", pos, out), 1);
    EXPECT_EQ(out, "abc");
    // The header starts at 2 and takes five bytes with its line break, and the data takes three: 2
    // + 5 + 3 = 10, the index of the d.
    EXPECT_EQ(pos, 10u);
}

// uid is the expected flag for a UID item in the list, matched in either case.
struct ListCase {
    std::string list;
    std::vector<std::string> items;
    int uid;
};

TEST(ImapArgs, SplitListTable)
{
    const ListCase cases[] = {
        {"(FLAGS BODY.PEEK[HEADER.FIELDS (FROM TO)] UID)", {"FLAGS", "BODY.PEEK[HEADER.FIELDS (FROM TO)]", "UID"}, 1},
        {"(BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100> FLAGS)", {"BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100>", "FLAGS"}, 0},
        {"BODY[TEXT]<10.20>", {"BODY[TEXT]<10.20>"}, 0},
        {"(uid  RFC822.SIZE)", {"uid", "RFC822.SIZE"}, 1},
        {"(\\Seen \\Deleted)", {"\\Seen", "\\Deleted"}, 0},
        {"(FLAGS (X Y))", {"FLAGS", "(X", "Y)"}, 0},                  // parentheses do not group
        {"BODY[HEADER.FIELDS (A B)", {"BODY[HEADER.FIELDS", "(A", "B)"}, 0},  // no "]": plain words
    };
    for (const ListCase& c : cases) {
        std::vector<std::string> items;
        int uid = 0;
        EXPECT_EQ(UTL_imap_split_list(c.list, items, nullptr, &uid), 1) << c.list;
        EXPECT_EQ(items, c.items) << c.list;
        EXPECT_EQ(uid, c.uid) << c.list;
    }
    std::vector<std::string> items;
    EXPECT_EQ(UTL_imap_split_list("", items, nullptr, nullptr), -2);
    EXPECT_EQ(UTL_imap_split_list("()", items, nullptr, nullptr), -2);
    // A nonzero stop value gives the same -2 as an empty list, and no items are left behind.
    int stop = 1;
    EXPECT_EQ(UTL_imap_split_list("(A B)", items, &stop, nullptr), -2);
    EXPECT_TRUE(items.empty());
}

TEST(ImapArgs, SelectArguments)
{
    struct Case {
        std::string args;
        int result;
        std::string mailbox;
        std::vector<std::string> keys;
    } cases[] = {
        {"INBOX (CONDSTORE utf8)", 1, "INBOX", {"CONDSTORE", "UTF8"}},
        {"\"My Box\" (UTF8)", 1, "My Box", {"UTF8"}},
        {"*\"Caf\xc3\xa9\" (UTF8)", 1, "Caf\xc3\xa9", {"UTF8"}},
        {"INBOX", 0, "INBOX", {}},
        {"\"Sent Items\"", 0, "Sent Items", {}},
        {"INBOX ()", 0, "INBOX ()", {}},
        {"ab", 0, "ab", {}},
    };
    for (const Case& c : cases) {
        std::string mailbox = c.args;
        qor::TextMap params;
        // Input and output are the same string here, so the result must hold even when writing the
        // mailbox overwrites the arguments.
        EXPECT_EQ(UTL_imap_parse_select_args(mailbox, mailbox, params), c.result) << c.args;
        EXPECT_EQ(mailbox, c.mailbox) << c.args;
        std::vector<std::string> keys;
        for (const auto& kv : params) keys.push_back(kv.first);
        std::vector<std::string> want = c.keys;
        // The keys are read in the map's own order, so sorting the expected ones makes the
        // comparison independent of how a row lists them.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want) << c.args;
    }
}

// "<digits.HHMMSS@host>"
bool token_shape(const std::string& t, const std::string& host)
{
    // For "<12.123456@host>" dot is 3 and at is 10, which leaves room for exactly six digits
    // between them. A missing dot is tested before dot + 7 is used, because npos + 7 wraps round
    // to 6.
    const std::size_t dot = t.find('.'), at = t.find('@');
    if (t.size() < 4 || t.front() != '<' || t.back() != '>' || dot == std::string::npos || at != dot + 7)
        return false;
    for (std::size_t i = 1; i < at; ++i)
        if (i != dot && (t[i] < '0' || t[i] > '9')) return false;
    return dot > 1 && t.substr(at + 1, t.size() - at - 2) == host;
}

TEST(ImapArgs, ChallengeTokenShapeAndHostRule)
{
    s_host_name.set("mail.example.org");
    std::string a, b;
    UTL_str_make_challenge_timestamp(a);
    UTL_str_make_challenge_timestamp(b);
    EXPECT_TRUE(token_shape(a, "mail.example.org")) << a;
    EXPECT_NE(a, b);  // 64 random bits: a repeat means the generator is not used

    s_host_name.set("abcdefghijklmnopqrstuvwxy");  // 25 characters
    UTL_str_make_challenge_timestamp(a);
    // A 25-character name is replaced by "host", while the 16-character one above is used
    // unchanged.
    EXPECT_TRUE(token_shape(a, "host")) << a;
    s_host_name.set("localhost");
}

// Random bytes drawn from the characters the parsers react to: no crash, no
// exception other than the documented one, bounded work.
TEST(ImapArgs, RandomInputSmoke)
{
    std::mt19937 rng(11);
    // The array also holds the closing NUL, which the "sizeof alphabet - 1" below keeps out of the
    // draw. The fixed seed makes a failure repeatable.
    const char alphabet[] = "ab \"\\{}0123\r\n()[]<>.*";
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int len = static_cast<int>(rng() % 32);
        for (int k = 0; k < len; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
        std::string first, second;
        try {
            UTL_imap_split_arguments(' ', text, first, second);
            // Splitting only takes away quotes, escapes, headers and blanks, so the two results
            // together can never be longer than the input.
            ASSERT_LE(first.size() + second.size(), text.size()) << text;
        } catch (const std::invalid_argument&) {
        }
        std::vector<std::string> items;
        // This call stands outside the try block: bad lists are reported by return code, and an
        // exception here fails the test.
        UTL_imap_split_list(text, items, nullptr, nullptr);
        std::size_t total = 0;
        for (const auto& item : items) total += item.size();
        ASSERT_LE(total, text.size());
        std::string mailbox = text;
        qor::TextMap params;
        UTL_imap_parse_select_args(text, mailbox, params);
    }
}

}  // namespace
