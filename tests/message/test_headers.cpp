// Header block parsing, boundary finding, the stored-message reader and the
// MIME part cutter.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

#include "core/AppState.h"
#include "message/Headers.h"

namespace {

// Found from the source path known at compile time, so the fixtures are read from the source tree.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures";

// A missing fixture gives an empty string instead of an error, so a test should check for that
// before it relies on the content.
std::string read_fixture(const char* name)
{
    std::ifstream in(kFixtures / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HeadersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_email_init_text_headers(); }

    // Starts from an empty map on each call, so no field of one case can show up in the next.
    // Decoding is on unless a test turns it off.
    EmailHeaders parse(const std::string& text, int decode = 1)
    {
        EmailHeaders h;
        UTL_email_parse_email_headers(text, &h, decode);
        return h;
    }
};

// Each case: a header block, decode flag, the entries expected (name, value);
// an expected value of "<absent>" means the name must not be in the map.
struct ParseCase {
    const char* what;
    std::string text;
    // 1 decodes encoded words in text fields and lets Downgraded- fields replace their originals;
    // 0 leaves both as received.
    int decode;
    // Names are given as the parser stores them, with ASCII names in upper case. Only the listed
    // names are checked; the map may hold others.
    std::vector<std::pair<std::string, std::string>> expect;
};

// Unfolding removes just the line break: "a \r\n b" becomes "a  b" with both blanks. A folded line
// belongs to the last field that was accepted, so after the ignored "X-Foo:" it is added to FROM.
TEST_F(HeadersTest, ParsesFoldingBareLinesAndLimits)
{
    // The two lengths lie on either side of 998, the longest line that the mail format allows
    // without its CR LF. Both must be kept whole.
    const std::string line998 = "X-Long: " + std::string(990, 'a');  // 998 bytes
    const std::string line999 = "X-Long: " + std::string(991, 'a');  // 999 bytes
    // Adjacent encoded words are joined as bytes before they are read as text: one word ends in
    // C3, the next holds BC, and together they make "ü". A value that ends in "boundary=" takes in
    // the next line even though it is not folded, but only that one, so "next" is left out.
    const std::vector<ParseCase> cases = {
        {"unfolding keeps the blank after the line break", "Subject: Meeting about\r\n the budget\r\n", 1,
         {{"SUBJECT", "Meeting about the budget"}}},
        {"unfolding keeps a tab", "Subject: Hello\r\n\tWorld\r\n", 1, {{"SUBJECT", "Hello\tWorld"}}},
        {"blanks before the fold stay", "Subject: a \r\n b\r\n", 1, {{"SUBJECT", "a  b"}}},
        {"encoded words across a fold join", "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n =?utf-8?B?V2VsdA==?=\r\n", 1,
         {{"SUBJECT", "Grüße" "Welt"}}},
        {"a blank inside a word survives the join", "Subject: =?utf-8?Q?Hello_?=\r\n =?utf-8?Q?World?=\r\n", 1,
         {{"SUBJECT", "Hello World"}}},
        {"a character split across two words", "Subject: =?utf-8?B?w6Q=?= =?utf-8?B?w7Y=?= =?utf-8?Q?=C3?= =?utf-8?Q?=BC?=\r\n", 1,
         {{"SUBJECT", "äöü"}}},
        {"encoded words kept without decode", "Subject: =?utf-8?Q?a?=\r\n =?utf-8?Q?b?=\r\n", 0,
         {{"SUBJECT", "=?utf-8?Q?a?= =?utf-8?Q?b?="}}},
        {"encoded words of a non-text field kept", "X-Note: =?utf-8?Q?a?=\r\n", 1,
         {{"X-NOTE", "=?utf-8?Q?a?="}}},
        {"bare To gives the empty value", "From: a@b\r\nTo:\r\n", 1, {{"TO", ""}, {"FROM", "a@b"}}},
        {"bare unknown name ignored, folded line goes to the field before",
         "From: a@b\r\nX-Foo:\r\n\tmore\r\n", 1, {{"FROM", "a@b\tmore"}, {"X-FOO", "<absent>"}}},
        {"name trimmed and upper-cased, value trimmed", "subject :  Hi \r\n", 1, {{"SUBJECT", "Hi"}}},
        {"998-byte line kept", line998 + "\r\n", 1, {{"X-LONG", std::string(990, 'a')}}},
        {"999-byte line kept with its folded line",
         "To: x@y\r\n" + line999 + "\r\n\tz\r\n", 1, {{"TO", "x@y"}, {"X-LONG", std::string(991, 'a') + "\tz"}}},
        {"a 5000-byte line is parsed", "Subject: " + std::string(5000, 's') + "\r\nTo: t\r\n", 1,
         {{"SUBJECT", std::string(5000, 's')}, {"TO", "t"}}},
        {"later field of the same name wins", "Received: one\r\nReceived: two\r\n", 1,
         {{"RECEIVED", "two"}}},
        {"bare LF and lone CR end lines", "Subject: a\nFrom: b\rTo: c\n\n\nCc: d", 1,
         {{"SUBJECT", "a"}, {"FROM", "b"}, {"TO", "c"}, {"CC", "d"}}},
        {"blank lines do not stop the scan", "Subject: a\r\n\r\nX-After: b\r\n", 1,
         {{"X-AFTER", "b"}}},
        {"line without colon in column 1 ignored", "From: a\r\ngarbage\r\n", 1,
         {{"FROM", "a"}, {"GARBAGE", "<absent>"}}},
        {"bare-line name without colon starts an empty field", "Subject\r\n", 1, {{"SUBJECT", ""}}},
        {"leading colons skipped", "::X-Odd: v\r\n", 1, {{"X-ODD", "v"}}},
        {"folded line before any field ignored", "\tstray\r\nFrom: a\r\n", 1, {{"FROM", "a"}}},
        {"8-bit name keeps its case", "X-\xC3\xA4h: v\r\n", 1, {{"X-\xC3\xA4h", "v"}}},
        {"boundary carried over one line",
         "Content-Type: multipart/mixed;\r\n\tX-TransparantSMTP: boundary=\r\n\"b1\"\r\nnext\r\n", 1,
         {{"CONTENT-TYPE", "multipart/mixed;\tX-TransparantSMTP: boundary=\"b1\""}}},
    };
    for (const auto& c : cases) {
        EmailHeaders h = parse(c.text, c.decode);
        for (const auto& [name, value] : c.expect) {
            if (value == "<absent>") {
                EXPECT_EQ(h.count(name), 0u) << c.what;
            } else {
                // The count is checked before the value is read, because operator[] on a map adds
                // a missing name with an empty value, which would pass where "" is expected. The
                // assertion also ends the whole test, so later cases do not run.
                ASSERT_EQ(h.count(name), 1u) << c.what << ": " << name;
                EXPECT_EQ(h[name], value) << c.what;
            }
        }
    }
}

TEST_F(HeadersTest, EightBitValuesFollowTheCharsetField)
{
    const std::string big5_subject = "Subject: \xA4\xA4\xA4\xE5\r\n";  // 中文 in big5
    // The charset field applies to the fields after it, so it has to come first. In big5, A4 A4 is
    // the first character and A4 E5 the second.
    EmailHeaders after = parse("X-QOR-NON-RFC822-HEADER-CHARSET: big5\r\n" + big5_subject);
    EXPECT_EQ(after["SUBJECT"], "\xE4\xB8\xAD\xE6\x96\x87");

    // Before the charset field, with utf-8 or with an unknown charset the bytes
    // are kept (ill-formed UTF-8 shows as U+FFFD).
    const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    // Here the charset field comes too late. None of the four bytes forms valid UTF-8, so each one
    // turns into a U+FFFD of its own.
    EXPECT_EQ(parse(big5_subject + "X-QOR-NON-RFC822-HEADER-CHARSET: big5\r\n")["SUBJECT"], replaced);
    EXPECT_EQ(parse("X-QOR-NON-RFC822-HEADER-CHARSET: x-unknown\r\n" + big5_subject)["SUBJECT"], replaced);
    EXPECT_EQ(parse("X-QOR-NON-RFC822-HEADER-CHARSET: utf-8\r\nSubject: \xC3\xA4\r\n")["SUBJECT"],
              "\xC3\xA4");

    // A folded line of a converted value is in the same charset.
    EmailHeaders folded = parse("X-QOR-NON-RFC822-HEADER-CHARSET: big5\r\nSubject: \xA4\xA4\r\n\t\xA4\xE5\r\n");
    // Each line holds one complete big5 character, and the tab of the fold stays between them.
    EXPECT_EQ(folded["SUBJECT"], "\xE4\xB8\xAD\t\xE6\x96\x87");

    // No encoded-word decoding on a raw 8-bit value.
    EXPECT_EQ(parse("X-QOR-NON-RFC822-HEADER-CHARSET: utf-8\r\nSubject: \xC3\xA4 =?utf-8?Q?a?=\r\n")["SUBJECT"],
              "\xC3\xA4 =?utf-8?Q?a?=");
}

TEST_F(HeadersTest, DowngradePairsOnlyWhenDecoding)
{
    const std::string text =
        "From: a@b\r\nDOWNGRADED-FROM: =?utf-8?Q?x?= <x@y>\r\nTo: t@b\r\nDowngraded-To:\r\n"
        "Return-Path: <r@b>\r\nDowngraded-Return-Path: <rr@b>\r\n";
    // Each Downgraded- field overwrites the field it is named after, whatever the case of its
    // name: FROM changes from "a@b" to the downgraded value.
    EmailHeaders h = parse(text, 1);
    EXPECT_EQ(h["FROM"], "=?utf-8?Q?x?= <x@y>");  // copied as it stands, not decoded
    EXPECT_EQ(h["TO"], "t@b");                    // an empty source leaves the field
    EXPECT_EQ(h["RETURN-PATH"], "<rr@b>");

    // The same text without decoding keeps the original values, so the replacement belongs to the
    // decode step and not to parsing as such.
    EmailHeaders raw = parse(text, 0);
    EXPECT_EQ(raw["FROM"], "a@b");
    EXPECT_EQ(raw["RETURN-PATH"], "<r@b>");
}

TEST_F(HeadersTest, BoundaryFromContentType)
{
    // The parameter name matches in any case, and blanks around "=" are allowed. An empty value is
    // passed over, so "boundary=; boundary=second" gives "second". Inside quotes a ";" does not
    // end the value, and a backslash keeps the quote that follows: x\"y becomes x"y.
    struct {
        const char* content_type;
        int result;
        const char* boundary;
    } cases[] = {
        {"multipart/mixed; BOUNDARY=\"b1\"", 1, "b1"},
        {"multipart/mixed;boundary=plain;charset=x", 1, "plain"},
        {"multipart/mixed; charset=x; name=y", 0, ""},
        {"multipart/mixed; boundary=; boundary=second", 1, "second"},
        {"multipart/mixed; boundary = \"q\" ", 1, "q"},
        {"multipart/mixed; boundary=\"a;b c\"", 1, "a;b c"},
        {"multipart/mixed; boundary=\"x\\\"y\" (comment)", 1, "x\"y"},
    };
    for (const auto& c : cases) {
        // The map is filled by hand, so the key must be in upper case, as the parser would have
        // stored it.
        EmailHeaders h{{"CONTENT-TYPE", c.content_type}};
        // The old value must not survive: without a boundary the result is 0 and the string is
        // emptied.
        std::string b = "stale";
        EXPECT_EQ(UTL_email_get_boundary_from_content_type(&h, &b), c.result) << c.content_type;
        EXPECT_EQ(b, c.boundary) << c.content_type;
    }
    EmailHeaders none;
    std::string b = "stale";
    EXPECT_EQ(UTL_email_get_boundary_from_content_type(&none, &b), 0);
    EXPECT_EQ(b, "");
    EXPECT_EQ(UTL_email_get_boundary_from_content_type(nullptr, &b), 0);
}

TEST_F(HeadersTest, CutsPartsOfNestedMultipart)
{
    const std::string msg = read_fixture("nested.eml");
    // Stops here if the fixture could not be read; the checks below would otherwise fail for a
    // misleading reason.
    ASSERT_FALSE(msg.empty());
    std::string body, header;

    // Level 1, whole part: the alternative part with its MIME header.
    ASSERT_EQ(UTL_email_get_mime_part(msg, 1, &body, &header, 0, 1), 1);
    EXPECT_EQ(header, "Content-Type: multipart/alternative;\r\n\tboundary=\"inner\"");
    EXPECT_TRUE(body.starts_with("Content-Type: multipart/alternative;"));
    EXPECT_TRUE(body.ends_with("--inner--\r\n"));  // the line break before "--outer" is not the part's

    // Level 2 inside it: the HTML alternative without its header.
    const std::string alternative = body;
    // The level 1 result was copied because body is about to be overwritten. Part 2 is taken
    // before part 1, which shows that calls need not follow the order of the parts.
    ASSERT_EQ(UTL_email_get_mime_part(alternative, 2, &body, &header, 1, 1), 1);
    EXPECT_EQ(header, "Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(body, "<p>HTML body.</p>");
    ASSERT_EQ(UTL_email_get_mime_part(alternative, 1, &body, &header, 1, 1), 1);
    EXPECT_EQ(body, "Plain text body.");

    // The last part ends at the closing delimiter.
    ASSERT_EQ(UTL_email_get_mime_part(msg, 2, &body, &header, 1, 1), 1);
    // The base64 text comes out as stored: the cutter does not undo the transfer encoding.
    EXPECT_EQ(body, "AAECAw==");
    EXPECT_EQ(header,
              "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
              "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
              "Content-Transfer-Encoding: base64");

    // Parts that are not there.
    for (int n : {0, -1, 3}) {
        EXPECT_EQ(UTL_email_get_mime_part(msg, n, &body, &header, 1, 1), 0) << n;
        EXPECT_EQ(body, "") << n;
    }
    // The body output is required; without it the call fails even for a part that exists.
    EXPECT_EQ(UTL_email_get_mime_part(msg, 1, nullptr, &header, 1, 1), 0);
}

TEST_F(HeadersTest, CutsSinglePartAndEdgeParts)
{
    std::string body, header;
    // Part 1 of a single-part message is its body, whatever n is.
    const std::string single = "Subject: s\r\nContent-Type: text/plain\r\n\r\nline 1\r\nline 2\r\n";
    ASSERT_EQ(UTL_email_get_mime_part(single, 1, &body, &header, 1, 1), 1);
    EXPECT_EQ(header, "Subject: s\r\nContent-Type: text/plain");
    EXPECT_EQ(body, "line 1\r\nline 2\r\n");
    // Without a multipart type there are no parts to count, so 7 gives the body too. body_only 0
    // does not add the header here, unlike for a part of a multipart message. The header output
    // may be null.
    EXPECT_EQ(UTL_email_get_mime_part(single, 7, &body, nullptr, 0, 1), 1);
    EXPECT_EQ(body, "line 1\r\nline 2\r\n");

    // No blank line at all.
    EXPECT_EQ(UTL_email_get_mime_part("Subject: s\r\nno body", 1, &body, &header, 1, 1), 0);
    EXPECT_EQ(body, "");
    EXPECT_EQ(header, "");

    // Shared start of the cases below: a multipart header with the one-letter boundary "b", so the
    // delimiters are "--b" and "--b--".
    const std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    struct PartCase {
        const char* what;
        std::string message;
        // Arguments and return value of the call: the part number from 1, whether the part's
        // header is left out of the body, and 1 or 0 for found or not.
        int n, body_only, result;
        std::string body, header;
    };
    // A part without a blank line is split by the look of its lines: "Content-Type: text/plain"
    // goes to the header, and "hello" starts the body. "--bb" begins like a delimiter but has more
    // than blanks after "--b", so it stays text. The closing "--b--" ends the count, so the "--b"
    // in the epilogue does not make a part 2.
    const std::vector<PartCase> parts = {
        {"a part without a blank line and no header lines is all body",
         head + "--b\r\nA: 1\r\n\r\nx\r\n--b\r\njust text\r\n--b--\r\n", 2, 1, 1, "just text", ""},
        {"a part of header lines only has an empty body",
         head + "--b\r\nContent-Type: text/plain\r\n--b\r\nA: 1\r\n\r\nx\r\n--b--\r\n", 1, 1, 1, "",
         "Content-Type: text/plain"},
        {"header lines, then text without a blank line",
         head + "--b\r\nContent-Type: text/plain\r\nhello\r\n--b--\r\n", 1, 1, 1, "hello", "Content-Type: text/plain"},
        {"the whole part, without the line break before the delimiter",
         head + "--b\r\njust text\r\n--b\r\nA: 1\r\n\r\nx\r\n--b--\r\n", 1, 0, 1, "just text", ""},
        {"a part that starts with its blank line has an empty header",
         head + "--b\r\n\r\nbody only\r\n--b--\r\n", 1, 1, 1, "body only", ""},
        {"no closing delimiter: the last part runs to the end",
         head + "--b\r\nA: 1\r\n\r\nx\r\n--b\r\nA: 2\r\n\r\nlast\r\n", 2, 1, 1, "last", "A: 2"},
        {"a delimiter only at the start of a line",
         head + "--b\r\nA: 1\r\n\r\nsee --b\r\nhere\r\n--b--\r\n", 1, 1, 1, "see --b\r\nhere", "A: 1"},
        {"blanks after a delimiter are allowed",
         head + "--b \t\r\nA: 1\r\n\r\nx\r\n--b  \r\nA: 2\r\n\r\ny\r\n--b-- \r\n", 2, 1, 1, "y", "A: 2"},
        {"a longer boundary is not this one",
         head + "--b\r\nA: 1\r\n\r\nx\r\n--bb\r\ny\r\n--b--\r\n", 1, 1, 1, "x\r\n--bb\r\ny", "A: 1"},
        {"preamble and epilogue are not parts",
         head + "preamble --b\r\n--b\r\nA: 1\r\n\r\nx\r\n--b--\r\nepilogue\r\n--b\r\nB: 2\r\n\r\ny\r\n", 2, 1, 0, "", ""},
        {"a quoted boundary with a \";\"",
         "Content-Type: multipart/mixed; boundary=\"p;q\"\r\n\r\n--p;q\r\nA: 1\r\n\r\nx\r\n--p;q--\r\n", 1, 1, 1, "x", "A: 1"},
    };
    for (const auto& c : parts) {
        // The output strings are shared by all cases and still hold the last result, so an
        // expected "" also shows that they were cleared.
        EXPECT_EQ(UTL_email_get_mime_part(c.message, c.n, &body, &header, c.body_only, 1), c.result) << c.what;
        EXPECT_EQ(body, c.body) << c.what;
        EXPECT_EQ(header, c.header) << c.what;
    }

    // Bytes are bytes: a NUL inside a part is kept.
    const std::string with_nul = head + "--b\r\nA: 1\r\n\r\nx" + std::string(1, '\0') + "y\r\n--b--\r\n";
    // The NUL is added as a one-character string, and the expected text is given its length of 3,
    // because a plain literal would end at the NUL.
    ASSERT_EQ(UTL_email_get_mime_part(with_nul, 1, &body, &header, 1, 1), 1);
    EXPECT_EQ(body, std::string("x\0y", 3));
}

TEST_F(HeadersTest, ReadsStoredMessage)
{
    auto path = (std::filesystem::temp_directory_path() /
                 ("qor_read_message_" + std::to_string(::getpid()) + ".eml")).string();
    const std::string msg = read_fixture("nested.eml");
    {
        // The inner block closes the stream, so the file is complete before it is read.
        std::ofstream out(path, std::ios::binary);
        out << msg;
    }
    // The header block runs through the blank line: the 4 added bytes are its CR LF CR LF.
    const std::string head = msg.substr(0, msg.find("\r\n\r\n") + 4);

    std::string header, text;
    EXPECT_EQ(UTL_email_read_message(path, &header, &text), 1);
    EXPECT_EQ(header, head);
    EXPECT_EQ(text, msg);

    // An output that already holds text is left alone and only the empty one is filled. Callers
    // that reuse their strings must therefore clear them first, or they keep the previous message.
    header.clear();
    text = "kept";
    EXPECT_EQ(UTL_email_read_message(path, &header, &text), 1);
    EXPECT_EQ(header, head);
    EXPECT_EQ(text, "kept");

    // The same rule the other way round: a given header is kept while the text is read.
    header = "given";
    text.clear();
    EXPECT_EQ(UTL_email_read_message(path, &header, &text), 1);
    EXPECT_EQ(header, "given");
    EXPECT_EQ(text, msg);

    std::filesystem::remove(path);
    header.clear();
    text.clear();
    EXPECT_EQ(UTL_email_read_message(path, &header, &text), 0);
    EXPECT_EQ(UTL_email_read_message(path, nullptr, &text), 0);
}

}  // namespace
