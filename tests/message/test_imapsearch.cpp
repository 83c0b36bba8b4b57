// SEARCH: tokenizer, key arities, and the evaluator's logic tables on two
// stored messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/AppState.h"
#include "message/Headers.h"
#include "message/ImapFetchViews.h"
#include "message/ImapSearch.h"

namespace {

// Built from the source file's own path, so the fixtures are found whatever the working directory
// is, as long as the tree stays where it was compiled.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "imap";

// The splitter's return code is dropped. For an unclosed string or group the caller still gets the
// tokens read before it, so tests that care about the code call the splitter directly.
std::vector<std::string> tokens_of(std::string_view criteria, int codepage = -1)
{
    std::vector<std::string> t;
    UTL_imap_split_search_tokens(criteria, t, codepage);
    return t;
}

// search.eml: seen and flagged, 1,500 bytes, UID 7, sequence number 3, from
// Bob, encoded subject "Invoice März", sent 5 Mar 2024 (-0500).
ImapSearchMessage first_message()
{
    ImapSearchMessage m;
    m.path = (kFixtures / "search.eml").string();
    // A capital letter marks a flag as set and a small one as clear: here F for flagged and S for
    // seen, while A, D, T and R (answered, deleted, draft, recent) are clear.
    m.flags = "aFdStrxv";
    m.internal_date = "Thu, 7 Mar 2024 10:00:00 +0100";
    m.size = 1500;
    m.uid = 7;
    // "*" in a UID set stands for this value, while highest_sequence serves the same purpose for
    // sequence sets. The message's UID 7 is below it, so "UID *" does not match this message.
    m.highest_uid = 10;
    m.sequence_number = 3;
    m.highest_sequence = 5;
    return m;
}

// no_ct.eml: answered, deleted, unseen, draft, recent, 800 bytes, UID 10 (the
// highest), from ann, no Date field.
ImapSearchMessage second_message()
{
    ImapSearchMessage m;
    m.path = (kFixtures / "no_ct.eml").string();
    m.flags = "AfDsTRxv";
    m.internal_date = "Fri, 8 Mar 2024 23:59:00 -0800";
    m.size = 800;
    m.uid = 10;
    m.highest_uid = 10;
    m.sequence_number = 5;
    m.highest_sequence = 5;
    return m;
}

// The message is taken by value, so headers or text loaded during one evaluation stay in the copy
// and cannot influence the next. The tokens are split with the message's own code page.
int evaluate(std::string_view criteria, ImapSearchMessage m)
{
    return UTL_imap_match_search_tokens(tokens_of(criteria, m.codepage), m);
}

// Prepares the text header tables once, before the first test of the suite. The tokenizer tests
// need no message and use a separate suite name, since googletest does not allow TEST and TEST_F
// to share one.
class Search : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_email_init_text_headers(); }
};

}  // namespace

TEST(SearchTokens, Table)
{
    using V = std::vector<std::string>;
    // A group becomes a single token that keeps its opening bracket and loses the closing one.
    // Quotes and literals inside it stay raw, so that the group can be split again later and a ")"
    // within them does not end it. Outside a group they are unwrapped, and a literal that
    // announces more bytes than follow takes what is there.
    struct Case {
        std::string in;
        V out;
        int rc = 1;
    } cases[] = {
        {"UID 5", {"UID", "5"}},
        {"  SEEN   FROM  bob ", {"SEEN", "FROM", "bob"}},
        {"SUBJECT \"hello world\" SEEN", {"SUBJECT", "hello world", "SEEN"}},
        {"SUBJECT \"\"", {"SUBJECT", ""}},
        {"SUBJECT \"say \\\"hi\\\" \\\\\"", {"SUBJECT", "say \"hi\" \\"}},
        {"(OR SEEN FROM bob) ALL", {"(OR SEEN FROM bob", "ALL"}},
        {"((SEEN) DRAFT)", {"((SEEN) DRAFT"}},
        {"(SUBJECT \"a)b\") SEEN", {"(SUBJECT \"a)b\"", "SEEN"}},
        {"(SUBJECT {2}\r\n)x)", {"(SUBJECT {2}\r\n)x"}},
        {"SUBJECT {5}\r\nhello SEEN", {"SUBJECT", "hello", "SEEN"}},
        {"SUBJECT {10}\r\nabc", {"SUBJECT", "abc"}},
        {"abc\"def\" x", {"def", "x"}},
        {"a)b", {"a)b"}},
        // Unclosed strings and groups: what came before, and -1.
        {"SUBJECT \"unclosed", {"SUBJECT"}, -1},
        {"SEEN (FROM bob", {"SEEN"}, -1},
        {"FROM \xFF", {"FROM", "\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        V out;
        EXPECT_EQ(UTL_imap_split_search_tokens(c.in, out, -1), c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    V out;
    // Input with no tokens gives -2, which keeps it apart from the -1 for an unclosed string or
    // group.
    EXPECT_EQ(UTL_imap_split_search_tokens("", out, -1), -2);
    EXPECT_EQ(UTL_imap_split_search_tokens("   ", out, -1), -2);
    // A literal in the search's code page (1252: 0xE9 is é).
    EXPECT_EQ(tokens_of("SUBJECT {4}\r\ncaf\xE9", 1252), (V{"SUBJECT", "caf\xC3\xA9"}));
}

TEST(SearchTokens, KeyArity)
{
    // One token list serves all cases, each of which starts reading at its own index. HEADER at 2
    // takes two arguments, the second being the empty token at 4. UID at 8 is the last token, so
    // its count is 0 although the key normally takes an argument; index 9 is past the end and
    // gives an empty key.
    const std::vector<std::string> t = {"subject", "x", "HEADER", "X-A", "", "or", "SEEN", "seen", "UID"};
    struct Case {
        std::size_t index;
        const char* key;
        int count;
        const char* a1;
        const char* a2;
    } cases[] = {
        {0, "subject", 1, "x", ""}, {2, "HEADER", 2, "X-A", ""}, {5, "or", 2, "SEEN", "seen"},
        {6, "SEEN", 0, "", ""},     {8, "UID", 0, "", ""},       {9, "", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Starting values that no case expects, so an output the call failed to set would show up.
        std::string a1 = "junk", a2 = "junk";
        int count = 9;
        EXPECT_EQ(UTL_imap_get_search_key(c.index, t, &a1, &a2, &count), c.key) << c.index;
        EXPECT_EQ(count, c.count) << c.index;
        EXPECT_EQ(a1, c.a1) << c.index;
        EXPECT_EQ(a2, c.a2) << c.index;
    }
}

TEST_F(Search, LogicTable)
{
    // Sizes compare strictly: a message of 1500 bytes is not LARGER than 1500, so "NOT LARGER
    // 1500" matches it. Ranges work in either order: "UID 9:3" covers 3 to 9, which takes in UID 7
    // but not 10. An unreadable argument matches nothing even under NOT, so both "UID x:y" and
    // "NOT UID x:y" give 0.
    struct Case {
        const char* criteria;
        // 1 is a match, 0 is no match, and -1 means that no key in the criteria applied. An
        // unknown key is left out of its surroundings instead of counting as false: "OR FROOB
        // SEEN" comes down to SEEN, and "NOT FROOB" stays at -1.
        int first, second;
    } cases[] = {
        {"ALL", 1, 1},
        // Flags.
        {"SEEN", 1, 0}, {"UNSEEN", 0, 1}, {"NOT SEEN", 0, 1}, {"FLAGGED", 1, 0}, {"UNFLAGGED", 0, 1},
        {"ANSWERED", 0, 1}, {"DELETED", 0, 1}, {"UNDELETED", 1, 0}, {"DRAFT", 0, 1}, {"UNDRAFT", 1, 0},
        {"RECENT", 0, 1}, {"NEW", 0, 1}, {"OLD", 1, 0}, {"not new", 1, 0},
        // Sizes.
        {"LARGER 1000", 1, 0}, {"SMALLER 1000", 0, 1}, {"NOT LARGER 1500", 1, 1}, {"SMALLER 800", 0, 0},
        // UIDs: "*" is the highest UID.
        {"UID 7", 1, 0}, {"UID *", 0, 1}, {"UID 1:5", 0, 0}, {"NOT UID 1:5", 1, 1}, {"UID 8:*", 0, 1},
        {"UID 9:3", 1, 0}, {"UID 1,*", 0, 1}, {"UID 7:7,2", 1, 0}, {"UID x:y", 0, 0}, {"NOT UID x:y", 0, 0},
        // Sequence sets as keys.
        {"2:4", 1, 0}, {"*", 0, 1}, {"NOT 1:3", 0, 1},
        // Address and text fields, case-insensitive, encoded words decoded.
        {"FROM bob", 1, 0}, {"from BOB", 1, 0}, {"NOT FROM bob", 0, 1}, {"TO ann", 1, 0}, {"CC carol", 1, 0},
        {"BCC carol", 0, 0}, {"SUBJECT invoice", 1, 0}, {"SUBJECT M\xC3\x84RZ", 1, 0}, {"SUBJECT old", 0, 1},
        {"HEADER X-Priority \"\"", 1, 0}, {"HEADER x-priority 1", 1, 0}, {"HEADER X-Priority 2", 0, 0},
        // Bodies as stored.
        {"BODY quarterly", 1, 0}, {"BODY \"one line\"", 0, 1}, {"NOT BODY quarterly", 0, 1}, {"BODY bob", 0, 0},
        {"TEXT quarterly", 1, 0}, {"TEXT \"PLAIN OLD\"", 0, 1}, {"TEXT bob@", 1, 0},
        // No keywords are stored.
        {"KEYWORD $Junk", 0, 0}, {"UNKEYWORD $Junk", 1, 1}, {"NOT KEYWORD $Junk", 1, 1},
        {"CHARSET UTF-8 SEEN", 1, 0}, {"NOT CHARSET UTF-8", 1, 1},
        // Internal date (day only).
        {"BEFORE 7-Mar-2024", 0, 0}, {"BEFORE 8-Mar-2024", 1, 0}, {"ON 7-Mar-2024", 1, 0},
        {"SINCE 8-Mar-2024", 0, 1}, {"SINCE 7-Mar-2024", 1, 1}, {"ON 32-Mar-2024", 0, 0}, {"NOT ON x", 0, 0},
        // Date field, on the day as written; no Date field matches nothing.
        {"SENTON 5-Mar-2024", 1, 0}, {"SENTBEFORE 6-Mar-2024", 1, 0}, {"SENTSINCE 6-Mar-2024", 0, 0},
        {"SENTSINCE 5-Mar-2024", 1, 0}, {"NOT SENTON 5-Mar-2024", 0, 0},
        // OR, NOT and groups.
        {"OR SEEN FROM ann", 1, 1}, {"OR FLAGGED SUBJECT nothing", 1, 0}, {"OR NOT SEEN DRAFT", 0, 1},
        {"NOT OR SEEN DELETED", 0, 0}, {"OR OR DRAFT FLAGGED KEYWORD x", 1, 1}, {"(OR SEEN FROM bob)", 1, 0},
        {"(NOT FROM bob)", 0, 1}, {"(SEEN FLAGGED)", 1, 0}, {"NOT (SEEN FLAGGED)", 0, 1}, {"((SEEN))", 1, 0},
        {"SEEN (FROM ann)", 0, 0}, {"OR (SEEN FLAGGED) (DRAFT RECENT)", 1, 1},
        // Keys that do not apply take no part; nothing applying gives -1.
        {"FROOB", -1, -1}, {"()", -1, -1}, {"FROOB SEEN", 1, 0}, {"OR FROOB SEEN", 1, 0},
        {"NOT FROOB", -1, -1},
        // A key without its argument matches nothing.
        {"FROM", 0, 0}, {"NOT SUBJECT", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluate(c.criteria, first_message()), c.first) << c.criteria;
        EXPECT_EQ(evaluate(c.criteria, second_message()), c.second) << c.criteria;
        // Taken apart once, as SEARCH does for a whole folder.
        const ImapSearchProgram program = UTL_imap_compile_search(tokens_of(c.criteria), -1);
        // One compiled program is run on both messages in turn, so nothing learned from the first
        // may remain in it when the second is matched. The results must equal those of the token
        // route above.
        ImapSearchMessage first = first_message(), second = second_message();
        EXPECT_EQ(UTL_imap_match_search_program(program, first), c.first) << c.criteria;
        EXPECT_EQ(UTL_imap_match_search_program(program, second), c.second) << c.criteria;
    }
}

TEST_F(Search, LongGroupsAndNesting)
{
    // Groups of any length are evaluated.
    std::string g32 = "(", g33 = "(";
    // The first message is seen, so the group of UNSEEN keys must give 0 and the group of SEEN
    // keys 1. The opposite answers show that the contents are really evaluated at both lengths.
    for (int i = 0; i < 32; ++i) g32 += " UNSEEN";
    for (int i = 0; i < 33; ++i) g33 += " SEEN";
    EXPECT_EQ(evaluate(g32 + ")", first_message()), 0);
    EXPECT_EQ(evaluate(g33 + ")", first_message()), 1);
    // Keys side by side must all match, so the failing UNSEEN decides even though the group after
    // it is true.
    EXPECT_EQ(evaluate("UNSEEN " + g33 + ")", first_message()), 0);

    // Deep nesting ends in "does not apply", never in a crash.
    std::string nots, parens;
    // An even number of NOTs would cancel out and leave SEEN, which is 1 for this message. The
    // expected -1 therefore shows that the nesting bound was reached.
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    for (int i = 0; i < 5000; ++i) parens += "(";
    EXPECT_EQ(evaluate(nots + "SEEN", first_message()), -1);
    EXPECT_EQ(evaluate(parens + "SEEN" + std::string(5000, ')'), first_message()), -1);
    // A long OR chain of the kind clients write stays within the limit.
    std::string chain;
    // Each OR takes one UID key and the rest of the chain as its second operand, so the nesting is
    // 40 deep. UIDs 100 to 139 do not match the message, which leaves the answer to the key at the
    // very end.
    for (int i = 0; i < 40; ++i) chain += "OR UID " + std::to_string(100 + i) + " ";
    EXPECT_EQ(evaluate(chain + "UID 7", first_message()), 1);
    EXPECT_EQ(evaluate(chain + "UID 8", first_message()), 0);
}

TEST(SearchTokens, ValidProgramsOnly)
{
    // The check is stricter than evaluation. An unknown key beside SEEN or a FROM without its
    // argument still gets a result from the evaluator, but makes the program invalid here. Groups
    // are looked into, so "(SEEN) (BOGUS)" fails. In "SEEN)" the bracket stays part of the word,
    // which is then no known key.
    struct Case {
        const char* criteria;
        bool valid;
    } cases[] = {
        {"ALL", true}, {"seen unseen", true}, {"1:3,5 UNDELETED *", true}, {"UID 1:* NOT 4", true},
        {"OR (FROM a TO b) NOT (SEEN)", true}, {"HEADER X-A \"\"", true}, {"LARGER 100 SMALLER 5000", true},
        {"SINCE 1-Feb-2026 SENTBEFORE 07-Mar-2024", true}, {"KEYWORD $Junk UNKEYWORD x BODY y TEXT z", true},
        {"CHARSET UTF-8 SUBJECT x", true},
        {"XYZZY", false}, {"SEEN XYZZY", false}, {"FROM", false}, {"HEADER X-A", false}, {"OR SEEN", false},
        {"NOT", false}, {"()", false}, {"(SEEN) (BOGUS)", false}, {"LARGER many", false}, {"UID x", false},
        {"BEFORE 32-Mar-2024", false}, {"ON yesterday", false}, {"SEEN)", false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> t;
        UTL_imap_split_search_tokens(c.criteria, t, -1);
        EXPECT_EQ(UTL_imap_check_search_tokens(t), c.valid) << c.criteria;
    }
    // Nesting past the evaluator's bound is left to it.
    std::string nots;
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    std::vector<std::string> t;
    UTL_imap_split_search_tokens(nots + "SEEN", t, -1);
    // The same criteria evaluate to -1, so a true result here does not promise that a program can
    // be evaluated.
    EXPECT_TRUE(UTL_imap_check_search_tokens(t));
}

TEST_F(Search, AddressesAsEnvelopeShowsThemAndEveryHeaderOccurrence)
{
    ImapSearchMessage m = second_message();
    // With no path there is no file to read, so a match can come only from the header block below.
    m.path.clear();
    m.header_block =
        "From: <user-from (comment)@ (comment) domain.org>\r\n"
        "To: \"Doe, Jane\" <jane@example.org>, Route <@relay.example:user@domain.test>\r\n"
        "Cc: team: =?utf-8?q?J=C3=BCrgen?= <j@x.test>;\r\n"
        "Bcc: hidden@x.test (Real =?utf-8?q?B=C3=A9cc?=)\r\n"
        "X-Rep: one\r\nX-Rep: two\r\n  folded\r\nX-Empty:\r\n\r\n";
    // Comments inside an address are dropped and its pieces joined, while routes and group names
    // can be found. Each occurrence of a field is searched. Unfolding removes just the line break,
    // so "two" and "folded" keep two blanks between them and the search with one blank fails. The
    // Bcc literal is split after \xA9 because the following "cc" would be read as more hex digits.
    struct Case {
        const char* criteria;
        int result;
    } cases[] = {
        {"FROM user-from@domain.org", 1}, {"FROM comment", 0}, {"TO \"doe, jane\"", 1}, {"TO @relay.example", 1},
        {"TO user@domain.test", 1},       {"CC team", 1},      {"CC J\xC3\xBCrgen", 1},   {"CC j@x.test", 1},
        {"BCC \"real b\xC3\xA9" "cc\"", 1}, {"BCC zzz", 0},                     {"HEADER X-Rep one", 1}, {"HEADER x-rep \"two folded\"", 0},
        {"HEADER X-Rep \"two  folded\"", 1}, {"HEADER X-Empty \"\"", 1}, {"HEADER X-None \"\"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(evaluate(c.criteria, m), c.result) << c.criteria;
}

// In UTF-8 mode ENVELOPE shows a Downgraded- field's addresses in place of
// the field's own; the address searches look at the same addresses, and at
// the stored ones without that mode.
TEST_F(Search, AddressesFollowEnvelopeWithDowngradedFieldsInBothModes)
{
    // The cases vary the order of the two fields and the case of the name. In the last one both
    // modes show the same address, because the empty Downgraded-From comes last.
    struct Case {
        const char* block;
        const char* field;
        const char* stored;      // shown without UTF-8 mode
        const char* downgraded;  // shown in UTF-8 mode
    } cases[] = {
        {"From: a@b.c\r\nDowngraded-From: x@y.z\r\n\r\n", "FROM", "a@b.c", "x@y.z"},
        {"DOWNGRADED-TO: x@y.z\r\nTo: a@b.c\r\n\r\n", "TO", "a@b.c", "x@y.z"},
        {"Cc: a@b.c\r\nDowngraded-Cc: \"Xe\" <x@y.z>\r\n\r\n", "CC", "a@b.c", "x@y.z"},
        {"Bcc: a@b.c\r\nDowngraded-Bcc: x@y.z\r\n\r\n", "BCC", "a@b.c", "x@y.z"},
        // The last Downgraded- field decides; an empty one leaves the field.
        {"From: a@b.c\r\nDowngraded-From: x@y.z\r\nDowngraded-From: \r\n\r\n", "FROM", "a@b.c", "a@b.c"},
    };
    for (const Case& c : cases) {
        for (int utf8 : {0, 1}) {
            const std::string shown = utf8 ? c.downgraded : c.stored;
            const std::string hidden = utf8 ? c.stored : c.downgraded;
            // "x@y.z" as ENVELOPE lists it: "x" "y.z").
            auto listed = [](const std::string& a) {
                const std::size_t at = a.find('@');
                return "\"" + a.substr(0, at) + "\" \"" + a.substr(at + 1) + "\")";
            };
            std::string env;
            ASSERT_EQ(UTL_imap_build_envelope(c.block, &env, 1, utf8), 1);
            EXPECT_NE(env.find(listed(shown)), std::string::npos) << c.block << " utf8 " << utf8 << ": " << env;
            // Skipped when both modes show the same address, since it cannot be present and absent
            // at once.
            if (hidden != shown) EXPECT_EQ(env.find(listed(hidden)), std::string::npos) << env;

            ImapSearchMessage m = second_message();
            m.path.clear();
            m.header_block = c.block;
            // Uses the mode just given to the envelope builder, so search and ENVELOPE are
            // compared under equal conditions.
            m.utf8 = utf8;
            EXPECT_EQ(evaluate(std::string(c.field) + " " + shown, m), 1) << c.block << " utf8 " << utf8;
            if (hidden != shown)
                EXPECT_EQ(evaluate(std::string(c.field) + " " + hidden, m), 0) << c.block << " utf8 " << utf8;
        }
    }
}

TEST_F(Search, FileReadsOnlyWhenNeeded)
{
    ImapSearchMessage m = first_message();
    // SEEN settles the OR from the flags, so FROM is not needed, and size and UID come from the
    // structure. The two load markers can be read afterwards because this call works on m itself,
    // not on a copy as evaluate does.
    EXPECT_EQ(UTL_imap_match_search_tokens(tokens_of("(OR SEEN FROM bob) LARGER 10 UID 1:*"), m), 1);
    EXPECT_FALSE(m.header_loaded);
    EXPECT_FALSE(m.text_loaded);

    // A header the handler already holds is used instead of the file.
    ImapSearchMessage held = second_message();
    held.path.clear();
    held.header_block = "From: zed@example.org\r\n\r\n";
    EXPECT_EQ(UTL_imap_match_search_tokens(tokens_of("FROM zed"), held), 1);

    const int stop = 1;
    m.stop = &stop;
    // With the stop flag set, even ALL gives -1, so an interrupted search cannot be taken for a
    // match or a miss.
    EXPECT_EQ(UTL_imap_match_search_tokens(tokens_of("ALL"), m), -1);
    EXPECT_EQ(UTL_imap_match_search(m, "(SEEN", "", "", 0, 0), -1);
}

TEST_F(Search, TextAndBodyLookAtTheWholeMessageDecoded)
{
    // The process id keeps test runs going on at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qor-imapsearch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "big.eml";
    {
        // A text part far past any work buffer, and a base64 part whose
        // words appear only once decoded.
        std::ofstream f(path, std::ios::binary);
        // The word "needle" sits behind 200,000 filler bytes, so a search limited to the start of
        // the part would miss it. The base64 text decodes to "hidden wörd". The enclosing block
        // closes the stream, which writes everything out before the searches open the file.
        f << "Subject: big\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
          << "--b\r\nContent-Type: text/plain\r\n\r\n" << std::string(200000, 'x') << "\r\nneedle\r\n"
          << "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
          << "aGlkZGVuIHfDtnJk\r\n--b--\r\n";
    }
    ImapSearchMessage m = first_message();
    m.path = path.string();
    EXPECT_EQ(evaluate("TEXT needle", m), 1);
    EXPECT_EQ(evaluate("BODY NEEDLE", m), 1);
    EXPECT_EQ(evaluate("TEXT big", m), 1);
    // "big" stands only in the Subject field: TEXT covers the header and finds it, BODY does not.
    EXPECT_EQ(evaluate("BODY big", m), 0);
    EXPECT_EQ(evaluate("BODY \"HIDDEN W\xC3\xB6RD\"", m), 1);
    EXPECT_EQ(evaluate("TEXT nowhere", m), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(Search, SearchKeyTable)
{
    UTL_imap_init_search_keys();
    EXPECT_EQ(cmap_search_keys.size(), 36u);
    // Lookup ignores case, so mixed spellings find their keys. Sequence sets are recognised by
    // their form and have no entry in the table.
    for (const char* k : {"all", "SentSince", "UNKEYWORD", "uid"}) EXPECT_TRUE(cmap_search_keys.contains(k)) << k;
    EXPECT_FALSE(cmap_search_keys.contains("1:5"));
}

TEST_F(Search, RandomInputSmoke)
{
    // The fragments can leave quotes, groups and literals unclosed, keys without arguments and a
    // UTF-8 lead byte alone. One literal announces a length that does not fit in 32 bits.
    const char* pieces[] = {"(", ")", "\"", "\\", "{", "}", "{3}\r\n", "{99999999999}\r\n", " ", "NOT ", "OR ",
                            "SEEN ", "FROM ", "UID ", "*", ":", "1", "HEADER ", "\xC3", "BODY ", "x"};
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        std::string criteria;
        // Zero pieces are possible, so empty criteria are covered as well.
        const int n = static_cast<int>(rng() % 30);
        for (int i = 0; i < n; ++i) criteria += pieces[rng() % std::size(pieces)];
        const int r = evaluate(criteria, first_message());
        // Random criteria have no known answer, so just the range of results is checked.
        EXPECT_TRUE(r == -1 || r == 0 || r == 1) << criteria;
    }
}
