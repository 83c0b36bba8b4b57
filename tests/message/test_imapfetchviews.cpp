// FETCH views: IMAP strings, ENVELOPE and BODY/BODYSTRUCTURE goldens from
// small fixtures, header fields, section specifiers and literals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/Text.h"
#include "message/Headers.h"
#include "message/ImapFetchViews.h"

namespace {

// The path comes from where this source file was compiled, so the fixtures must still be there at
// run time. If the compiler was given a relative path, the working directory matters too.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "imap";

std::string read_fixture(const char* name)
{
    // Binary mode keeps each CR LF as two bytes. The expected part sizes count them, and text mode
    // would change them on Windows.
    std::ifstream f(kFixtures / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // An ASSERT cannot be used in a function that returns a value, so a missing file is recorded
    // as a failure and the test goes on with an empty string.
    EXPECT_FALSE(s.str().empty()) << name;
    return s.str();
}

// Keeps the blank line that ends the header: for "A: b\r\n\r\nx" the blank is found at 4 and the
// first 8 bytes are returned. Without a blank line the whole message counts as header.
std::string header_of(const std::string& msg)
{
    const std::size_t blank = msg.find("\r\n\r\n");
    return blank == std::string::npos ? msg : msg.substr(0, blank + 4);
}

// The third argument, 1, asks for the " ENVELOPE " label in front of the list. The expected
// strings therefore start with a blank.
std::string envelope_of(const std::string& msg, int utf8)
{
    std::string out;
    EXPECT_EQ(UTL_imap_build_envelope(header_of(msg), &out, 1, utf8), 1);
    return out;
}

// BODY (extended 0) or BODYSTRUCTURE (extended 1), trimmed as FETCH does.
std::string structure_of(const std::string& msg, int extended, int utf8)
{
    // The builder takes the top-level fields from this map and the parts from the message text, so
    // both must come from the same message and be read with the same utf8 flag.
    EmailHeaders h;
    UTL_email_parse_email_headers(header_of(msg), &h, utf8);
    std::string out;
    EXPECT_EQ(UTL_imap_build_bodystructure(&h, msg, &out, extended, utf8), 1);
    return UTL_str_trim_a(out);
}

class FetchViews : public ::testing::Test {
protected:
    // Runs once, before the first FetchViews test. The suites declared with plain TEST do not call
    // it, so a new test that needs the header setup belongs in this fixture.
    static void SetUpTestSuite() { UTL_email_init_text_headers(); }
};

}  // namespace

TEST(ImapQuote, Rule)
{
    // The utf8 flag changes only text with non-ASCII bytes, which then gets the *"..." form; plain
    // ASCII looks the same in both modes. In the rows with \x9F the literal is broken before "e",
    // since "e" is a hex digit and would otherwise be read as part of the escape.
    struct Case {
        const char* in;
        int utf8;
        const char* out;
    } cases[] = {
        {"", 0, "\"\""},
        // Text that reads NIL is a string; only an absent value is the atom.
        {"NIL", 0, "\"NIL\""},
        {"nil", 0, "\"nil\""},
        {"plain", 1, "\"plain\""},
        {"say \"hi\" \\o/", 0, "\"say \\\"hi\\\" \\\\o/\""},
        {"\"quoted\"", 0, "\"\\\"quoted\\\"\""},
        {"Gr\xC3\xBC\xC3\x9F" "e", 0, "\"Gr\xC3\xBC\xC3\x9F" "e\""},
        {"Gr\xC3\xBC\xC3\x9F" "e", 1, "*\"Gr\xC3\xBC\xC3\x9F" "e\""},
        // A line break cannot stand in a quoted string: it goes as a literal.
        {"a\r\nb", 0, "{4}\r\na\r\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(UTL_imap_quote_string_a(c.in, c.utf8), c.out) << c.in;
    // The lengths are given by hand because a C string would end at the NUL. The result has 8
    // bytes: three for "{3}", two for the line break and three of data.
    EXPECT_EQ(UTL_imap_quote_string_w(std::string("x\0y", 3), 0), std::string("{3}\r\nx\0y", 8));
    const std::string nil = "NIL";
    // Absence is told by the null pointer, not by the text: null gives the bare atom, and a string
    // that holds NIL gets quotes.
    EXPECT_EQ(UTL_imap_nstring(nullptr, 0), "NIL");
    EXPECT_EQ(UTL_imap_nstring(&nil, 0), "\"NIL\"");
}

TEST(ImapAddressList, Pieces)
{
    struct Case {
        const char* value;
        const char* list;
    } cases[] = {
        {"\"Ann Example\" <ann@example.org>", "((\"Ann Example\" NIL \"ann\" \"example.org\"))"},
        {"a@x.org, b@y.org", "((NIL NIL \"a\" \"x.org\")(NIL NIL \"b\" \"y.org\"))"},
        {"<bare@x.org>", "((NIL NIL \"bare\" \"x.org\"))"},
        {"", "NIL"},
        {" , ,", "NIL"},
        {"Smith, John <j@x.org>", "((NIL NIL \"Smith\" \"\")(\"John\" NIL \"j\" \"x.org\"))"},
        {"undisclosed", "((NIL NIL \"undisclosed\" \"\"))"},
        // Commas inside a quoted name or a comment do not split the list.
        {"\"Doe, John\" <john@example.com>", "((\"Doe, John\" NIL \"john\" \"example.com\"))"},
        {"john@example.com (Doe, John), x@y", "((\"Doe, John\" NIL \"john\" \"example.com\")(NIL NIL \"x\" \"y\"))"},
        // Without a display name the comment names the person; a display
        // name wins over a comment, a comment inside <> names no one.
        {"user@domain (Real Name)", "((\"Real Name\" NIL \"user\" \"domain\"))"},
        {"(Real\r\n  Name) user@domain", "((\"Real Name\" NIL \"user\" \"domain\"))"},
        {"<u@h> (Real (Nick) \\) Name)", "((\"Real (Nick) ) Name\" NIL \"u\" \"h\"))"},
        {"\"Shown\" <u@h> (not this)", "((\"Shown\" NIL \"u\" \"h\"))"},
        {"<u (inside) @h>", "((NIL NIL \"u\" \"h\"))"},
        {"u@h ()", "((NIL NIL \"u\" \"h\"))"},
        {"u@h (mail me at a@b)", "((\"mail me at a@b\" NIL \"u\" \"h\"))"},
        {"\"a\\\"b\" <q@x>, \"<not@this>\" <r@x>",
         "((\"a\\\"b\" NIL \"q\" \"x\")(\"<not@this>\" NIL \"r\" \"x\"))"},
        {"John \"J\" Doe <j@x>", "((\"John J Doe\" NIL \"j\" \"x\"))"},
        // A source route is kept as the route (adl).
        {"<@relay.example,@other.example:u@h>", "((NIL \"@relay.example,@other.example\" \"u\" \"h\"))"},
        {"Route <@relay.example:u@h>", "((\"Route\" \"@relay.example\" \"u\" \"h\"))"},
        {"\"odd@local\"@h", "((NIL NIL \"odd@local\" \"h\"))"},
        // Groups give the start and end markers of RFC 3501.
        {"undisclosed-recipients:;", "((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL))"},
        {"Team: a@x, \"B, b\" <b@y>; c@z",
         "((NIL NIL \"Team\" NIL)(NIL NIL \"a\" \"x\")(\"B, b\" NIL \"b\" \"y\")(NIL NIL NIL NIL)"
         "(NIL NIL \"c\" \"z\"))"},
        {"Open: a@x", "((NIL NIL \"Open\" NIL)(NIL NIL \"a\" \"x\")(NIL NIL NIL NIL))"},
        // Comments alone are no member and no address.
        {"group:;, group2: (foo) ;",
         "((NIL NIL \"group\" NIL)(NIL NIL NIL NIL)(NIL NIL \"group2\" NIL)(NIL NIL NIL NIL))"},
        {"(nobody)", "NIL"},
        // Parts that read NIL are strings: no lost mailbox, no group start.
        {"NIL@example.com, x@NIL", "((NIL NIL \"NIL\" \"example.com\")(NIL NIL \"x\" \"NIL\"))"},
        {"NIL <n@x>, NIL: a@b;", "((\"NIL\" NIL \"n\" \"x\")(NIL NIL \"NIL\" NIL)(NIL NIL \"a\" \"b\")(NIL NIL NIL NIL))"},
    };
    for (const auto& c : cases) {
        // The list replaces the field's value in the map, under the same upper-case key. A second
        // call on the same map would therefore parse the finished list as if it were a header.
        EmailHeaders h{{"TO", c.value}};
        UTL_imap_make_address_list("TO", &h, 0);
        EXPECT_EQ(h["TO"], c.list) << c.value;
    }
    EmailHeaders none;
    UTL_imap_make_address_list("CC", &none, 0);
    // An absent field stays absent: the call must not create an empty entry on looking it up.
    EXPECT_TRUE(none.empty());
}

TEST_F(FetchViews, SinglePart)
{
    const std::string msg = read_fixture("single.eml");
    const std::string from = "((\"Ann Example\" NIL \"ann\" \"example.org\"))";
    // After date and subject come from, sender, reply-to, to, cc, bcc, in-reply-to and message-id.
    // The From list thus stands three times, and the three NILs after the To list are cc, bcc and
    // in-reply-to.
    EXPECT_EQ(envelope_of(msg, 0),
              " ENVELOPE (\"Tue,  1 Oct 2024 10:00:00 +0000 (UTC)\" \"Re: the \\\"plan\\\" \\\\ notes\" " + from +
                  " " + from + " " + from +
                  " ((NIL NIL \"bob\" \"example.net\")(NIL NIL \"carol\" \"example.com\")) NIL NIL NIL "
                  "\"<m1@example.org>\")");
    // The two numbers are the size in bytes and the line count. The extended form below adds four
    // fields: MD5, disposition, language and location.
    EXPECT_EQ(structure_of(msg, 0, 0), "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 2)");
    EXPECT_EQ(structure_of(msg, 1, 0), "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 2 NIL NIL NIL NIL)");

    std::string nested;
    ASSERT_EQ(UTL_imap_build_envelope(header_of(msg), &nested, 0, 0), 1);
    // With the third argument 0 the label is left out and the list starts at once. This is the
    // form that stands inside a message/rfc822 part.
    EXPECT_EQ(nested.rfind("(\"Tue,", 0), 0u);
}

TEST_F(FetchViews, AlternativeInsideMixed)
{
    // Sizes leave out the line break before each delimiter line; BODY carries
    // no extension data for a multipart, BODYSTRUCTURE does.
    const std::string msg = read_fixture("alt_in_mixed.eml");
    // Parts stand next to each other with no blank between them, and the subtype of the multipart
    // follows its last part. The text parts carry a line count after the size; the pdf and the
    // image carry the size alone.
    EXPECT_EQ(structure_of(msg, 0, 0),
              "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 10 1)"
              "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 13 1) \"alternative\")"
              "(\"application\" \"pdf\" (\"name\" \"r.pdf\") NIL \"r.pdf\" \"base64\" 8)"
              "(\"image\" \"png\" NIL NIL NIL \"base64\" 8) \"mixed\")");
    // Extension data: the attachment's disposition, the INLINE default of a
    // png without one; in UTF-8 mode the name parameter is left out.
    EXPECT_EQ(structure_of(msg, 1, 1),
              "(((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 10 1 NIL NIL NIL NIL)"
              "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"quoted-printable\" 13 1 NIL NIL NIL NIL)"
              " \"alternative\" (\"boundary\" \"inner\") NIL NIL NIL)"
              "(\"application\" \"pdf\" NIL NIL \"r.pdf\" \"base64\" 8 NIL"
              " (\"attachment\" (\"filename\" \"r.pdf\")) NIL NIL)"
              "(\"image\" \"png\" NIL NIL NIL \"base64\" 8 NIL (\"INLINE\" NIL) NIL NIL)"
              " \"mixed\" (\"boundary\" \"outer\") NIL NIL NIL)");
}

TEST_F(FetchViews, MessageRfc822Attachment)
{
    const std::string msg = read_fixture("rfc822.eml");
    const std::string bob = "((\"Bob\" NIL \"bob\" \"example.net\"))";
    // The embedded message's line count includes its blank line.
    EXPECT_EQ(structure_of(msg, 1, 0),
              "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 1 NIL NIL NIL NIL)"
              "(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 118"
              " (\"Mon, 2 Sep 2024 08:00:00 +0200\" \"inner\" " + bob + " " + bob + " " + bob +
                  " ((NIL NIL \"ann\" \"example.org\")) NIL NIL NIL NIL)"
                  " (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 12 1 NIL NIL NIL NIL)"
                  " 6 NIL NIL NIL NIL)"
                  " \"mixed\" (\"boundary\" \"b1\") NIL NIL NIL)");
}

TEST_F(FetchViews, MissingContentTypeGetsTheDefault)
{
    // The us-ascii charset is supplied only where the Content-Type field itself is missing. A
    // text/plain field that names no charset gives NIL parameters, as PartsAgreeWithBodySections
    // shows.
    EXPECT_EQ(structure_of(read_fixture("no_ct.eml"), 0, 0),
              "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 10 1)");
    // A part without a header block of its own is still listed, so the part
    // numbers stay those of BODY[n].
    EXPECT_EQ(structure_of(read_fixture("headerless_part.eml"), 1, 0),
              "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 14 1 NIL NIL NIL NIL)"
              "(\"text\" \"html\" NIL NIL NIL \"7BIT\" 8 1 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"zz\") NIL NIL NIL)");
    EmailHeaders h;
    std::string out = "kept";
    // An empty message has no structure: the call returns 0 and leaves the caller's string alone,
    // so the result code must be checked before the output is used.
    EXPECT_EQ(UTL_imap_build_bodystructure(&h, "", &out, 1, 0), 0);
    EXPECT_EQ(out, "kept");
}

TEST_F(FetchViews, EncodedWordSubject)
{
    const std::string msg = read_fixture("encoded_subject.eml");
    // Without UTF-8 mode encoded words pass through undecoded. They are plain ASCII, so ordinary
    // quotes are enough.
    EXPECT_EQ(envelope_of(msg, 0),
              " ENVELOPE (\"Wed, 3 Jul 2024 12:00:00 +0200\" \"=?UTF-8?B?R3LDvMOfZQ==?=\""
              " ((\"=?UTF-8?Q?J=C3=BCrgen?=\" NIL \"j\" \"example.de\"))"
              " ((\"=?UTF-8?Q?J=C3=BCrgen?=\" NIL \"j\" \"example.de\"))"
              " ((\"=?UTF-8?Q?J=C3=BCrgen?=\" NIL \"j\" \"example.de\"))"
              " ((NIL NIL \"ann\" \"example.org\")) NIL NIL NIL NIL)");
    // In UTF-8 mode =C3=BC becomes the two bytes of one letter, and the non-ASCII name then needs
    // the "*" form. Ann's address has no such bytes and stays as it was.
    const std::string j = "((*\"J\xC3\xBCrgen\" NIL \"j\" \"example.de\"))";
    EXPECT_EQ(envelope_of(msg, 1), " ENVELOPE (\"Wed, 3 Jul 2024 12:00:00 +0200\" *\"Gr\xC3\xBC\xC3\x9F" "e\" " + j +
                                       " " + j + " " + j + " ((NIL NIL \"ann\" \"example.org\")) NIL NIL NIL NIL)");
}

TEST_F(FetchViews, EmptySenderAndReplyToAreTheFromList)
{
    const std::string from = "((\"A\" NIL \"a\" \"x.org\"))";
    // A field that is missing, one that is blank and one that holds only a comment all count as
    // having no address, and each gives way to the From list. An empty To has no such fallback and
    // becomes NIL.
    for (const char* fields : {"", "Sender:\r\nReply-To:\r\n", "Sender: (none)\r\nReply-To:  \r\n"}) {
        const std::string msg = std::string("From: A <a@x.org>\r\n") + fields + "To:\r\nSubject: s\r\n\r\nbody\r\n";
        EXPECT_EQ(envelope_of(msg, 0),
                  " ENVELOPE (NIL \"s\" " + from + " " + from + " " + from + " NIL NIL NIL NIL NIL)")
            << fields;
    }
}

TEST_F(FetchViews, EnvelopeTextThatReadsNilIsAString)
{
    const std::string msg = "Date: NIL\r\nSubject: NIL\r\nFrom: NIL@example.com\r\nTo: x@NIL\r\n"
                            "In-Reply-To: NIL\r\nMessage-ID: NIL\r\n\r\nbody\r\n";
    const std::string from = "((NIL NIL \"NIL\" \"example.com\"))";
    // The bare NILs here are the absent cc and bcc. The quoted ones are text that the message
    // really contains, and a client must be able to tell the two apart.
    EXPECT_EQ(envelope_of(msg, 0), " ENVELOPE (\"NIL\" \"NIL\" " + from + " " + from + " " + from +
                                       " ((NIL NIL \"x\" \"NIL\")) NIL NIL \"NIL\" \"NIL\")");
}

TEST_F(FetchViews, EnvelopeDecodesNamesAfterSplitting)
{
    // A name whose encoded word decodes to a comma stays one address.
    const std::string msg = "From: =?utf-8?Q?Doe=2C_J=C3=BCrgen?= <j@example.de>\r\n"
                            "To: undisclosed-recipients:;\r\nSubject: s\r\n\r\nbody\r\n";
    // In the encoded word =2C is a comma and "_" a blank. If decoding came first, the list would
    // be cut at that comma, as "Smith, John" is in the address table, and one sender would become
    // two.
    const std::string j = "((*\"Doe, J\xC3\xBCrgen\" NIL \"j\" \"example.de\"))";
    EXPECT_EQ(envelope_of(msg, 1), " ENVELOPE (NIL \"s\" " + j + " " + j + " " + j +
                                       " ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL)");
    const std::string raw = "((\"=?utf-8?Q?Doe=2C_J=C3=BCrgen?=\" NIL \"j\" \"example.de\"))";
    EXPECT_EQ(envelope_of(msg, 0), " ENVELOPE (NIL \"s\" " + raw + " " + raw + " " + raw +
                                       " ((NIL NIL \"undisclosed-recipients\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL)");
}

TEST_F(FetchViews, ParametersAndFileNames)
{
    // The name after the two NILs is the description, which takes the file name because these
    // messages have no Content-Description. With both filename forms present and UTF-8 mode off,
    // the description uses the plain "old.pdf" while the disposition shows the extended value as
    // "filename*". In UTF-8 mode both show the decoded name. Piece *1 is given before *0 on
    // purpose: the join must go by number, not by position.
    struct Case {
        const char* header;
        int utf8;
        const char* bodystructure;
    } cases[] = {
        // A ";" inside quotes is text.
        {"Content-Type: application/pdf; name=\"a;b.pdf\"\r\nContent-Disposition: attachment; filename=\"a;b.pdf\"\r\n",
         0,
         "(\"application\" \"pdf\" (\"name\" \"a;b.pdf\") NIL \"a;b.pdf\" \"7BIT\" 4 NIL"
         " (\"attachment\" (\"filename\" \"a;b.pdf\")) NIL NIL)"},
        // RFC 2231 pieces joined in numeric order; the extended form wins over
        // the plain one. Without UTF-8 mode the joined value keeps its RFC 2231
        // form and the description gets an encoded word.
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"old.pdf\";\r\n"
         " filename*1*=%20pr%C3%BCfung.pdf; filename*0*=utf-8''%E2%82%AC\r\n",
         0,
         "(\"application\" \"pdf\" NIL NIL \"old.pdf\" \"7BIT\" 4 NIL"
         " (\"attachment\" (\"filename*\" \"utf-8''%E2%82%AC%20pr%C3%BCfung.pdf\")) NIL NIL)"},
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n"
         " filename*1*=%20pr%C3%BCfung.pdf; filename*0*=utf-8''%E2%82%AC\r\n",
         0,
         "(\"application\" \"pdf\" NIL NIL \"=?UTF-8?B?4oKsIHByw7xmdW5nLnBkZg==?=\" \"7BIT\" 4 NIL"
         " (\"attachment\" (\"filename*\" \"utf-8''%E2%82%AC%20pr%C3%BCfung.pdf\")) NIL NIL)"},
        {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"old.pdf\";\r\n"
         " filename*1*=%20pr%C3%BCfung.pdf; filename*0*=utf-8''%E2%82%AC\r\n",
         1,
         "(\"application\" \"pdf\" NIL NIL *\"\xE2\x82\xAC pr\xC3\xBC" "fung.pdf\" \"7BIT\" 4 NIL"
         " (\"attachment\" (\"filename\" *\"\xE2\x82\xAC pr\xC3\xBC" "fung.pdf\")) NIL NIL)"},
        // Plain continuation pieces join without decoding.
        {"Content-Type: text/plain; name*0=\"long \"; name*1=name.txt; charset=us-ascii\r\n", 0,
         "(\"text\" \"plain\" (\"name\" \"long name.txt\" \"charset\" \"us-ascii\") NIL NIL \"7BIT\" 4 2 NIL NIL"
         " NIL NIL)"},
        // A comment after a value is not part of it.
        {"Content-Type: text/plain; charset=\"us-ascii\" (Plain text)\r\n", 0,
         "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7BIT\" 4 2 NIL NIL NIL NIL)"},
    };
    for (const auto& c : cases) {
        // The added line break makes the blank line after the header, and the body is four bytes:
        // x, CR, LF and y. The last line counts although nothing ends it, so text parts show 4 2.
        const std::string msg = std::string(c.header) + "\r\nx\r\ny";
        EXPECT_EQ(structure_of(msg, 1, c.utf8), c.bodystructure) << c.header;
    }
}

TEST_F(FetchViews, PartsAgreeWithBodySections)
{
    // Delimiters only at line starts, blanks after them, a missing closing
    // delimiter, blank lines counted: each part's size and text are those
    // BODY[n] gives.
    const std::string msg =
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\npreamble\r\n"
        "--b  \r\nContent-Type: text/plain\r\n\r\none\r\n\r\nthree --b\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nlast\r\n";
    // The first part is "one", two line breaks and "three --b": 3 + 4 + 9 = 16 bytes on three
    // lines, the empty one included. The "--b" at the end of the text is no delimiter because it
    // does not start a line. The second part runs to the end of the message, less its final line
    // break.
    EXPECT_EQ(structure_of(msg, 0, 0),
              "((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 16 3)(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 4 1) \"mixed\")");
    std::string body;
    ASSERT_EQ(UTL_email_get_mime_part(msg, 1, &body, nullptr, 1, 0), 1);
    EXPECT_EQ(body, "one\r\n\r\nthree --b");
    ASSERT_EQ(UTL_email_get_mime_part(msg, 2, &body, nullptr, 1, 0), 1);
    EXPECT_EQ(body, "last");
    // There are two parts, so asking for the third returns 0. The preamble before the first
    // delimiter is not numbered.
    EXPECT_EQ(UTL_email_get_mime_part(msg, 3, &body, nullptr, 1, 0), 0);
}

TEST_F(FetchViews, SinglePartForms)
{
    // Both strings are built in UTF-8 mode from the same message. A type without "/" gets an empty
    // subtype but still counts as text, so its line count stays. A multipart that cannot be
    // divided is listed like a single part, with its boundary among the parameters.
    struct Case {
        const char* header;
        const char* body;  // BODY (not extended)
        const char* bodystructure;
    } cases[] = {
        // image/PNG (upper case) gets no INLINE default.
        {"Content-Type: image/PNG\r\n", "(\"image\" \"PNG\" NIL NIL NIL \"7BIT\" 4)",
         "(\"image\" \"PNG\" NIL NIL NIL \"7BIT\" 4 NIL NIL NIL NIL)"},
        // The disposition type and file name go through the quoting rule.
        // (A quoted value's backslash escape is undone first: the name is a"b.)
        {"Content-Type: application/octet-stream\r\nContent-Disposition: att\"x; filename=\"a\\\"b\"\r\n",
         "(\"application\" \"octet-stream\" NIL NIL \"a\\\"b\" \"7BIT\" 4)",
         "(\"application\" \"octet-stream\" NIL NIL \"a\\\"b\" \"7BIT\" 4 NIL"
         " (\"att\\\"x\" (\"filename\" \"a\\\"b\")) NIL NIL)"},
        {"Content-Type: application/pdf\r\nContent-Disposition: inline\r\n",
         "(\"application\" \"pdf\" NIL NIL NIL \"7BIT\" 4)",
         "(\"application\" \"pdf\" NIL NIL NIL \"7BIT\" 4 NIL (\"inline\" NIL) NIL NIL)"},
        // A multipart whose delimiter never occurs: seven fields whatever the flag.
        {"Content-Type: multipart/mixed; boundary=nowhere\r\n",
         "(\"multipart\" \"mixed\" (\"boundary\" \"nowhere\") NIL NIL \"7BIT\" 4)",
         "(\"multipart\" \"mixed\" (\"boundary\" \"nowhere\") NIL NIL \"7BIT\" 4)"},
        // Type without "/", RFC 2231 parameter, other MIME fields.
        {"Content-Type: text; title*=utf-8''a%20b\r\nContent-ID: <c1>\r\nContent-Description: d\r\n"
         "Content-Transfer-Encoding: 8bit\r\nContent-Language: en\r\n",
         "(\"text\" \"\" (\"title\" \"a b\") \"<c1>\" \"d\" \"8bit\" 4 2)",
         "(\"text\" \"\" (\"title\" \"a b\") \"<c1>\" \"d\" \"8bit\" 4 2 NIL NIL \"en\" NIL)"},
        // Fields that read NIL are strings, not absent (an encoding NIL is no 7BIT).
        {"Content-Type: text/NIL; charset=NIL\r\nContent-ID: NIL\r\nContent-Description: NIL\r\n"
         "Content-Transfer-Encoding: NIL\r\nContent-MD5: NIL\r\nContent-Language: NIL\r\nContent-Location: NIL\r\n",
         "(\"text\" \"NIL\" (\"charset\" \"NIL\") \"NIL\" \"NIL\" \"NIL\" 4 2)",
         "(\"text\" \"NIL\" (\"charset\" \"NIL\") \"NIL\" \"NIL\" \"NIL\" 4 2 \"NIL\" NIL \"NIL\" \"NIL\")"},
        {"Content-Type: NIL/NIL\r\nContent-Disposition: attachment; filename=NIL\r\n",
         "(\"NIL\" \"NIL\" NIL NIL \"NIL\" \"7BIT\" 4)",
         "(\"NIL\" \"NIL\" NIL NIL \"NIL\" \"7BIT\" 4 NIL (\"attachment\" (\"filename\" \"NIL\")) NIL NIL)"},
    };
    for (const auto& c : cases) {
        const std::string msg = std::string(c.header) + "\r\nx\r\ny";
        // Only x CR LF y counts: 4 bytes, 2 lines.
        EXPECT_EQ(structure_of(msg, 0, 1), c.body) << c.header;
        EXPECT_EQ(structure_of(msg, 1, 1), c.bodystructure) << c.header;
    }
}

TEST_F(FetchViews, DeepNestingIsBounded)
{
    // 40 multiparts inside each other, then 40 embedded messages.
    std::string msg = "Content-Type: text/plain\r\n\r\nleaf\r\n";
    // Counting down puts b0 on the outside and b39 next to the leaf, so the number in a boundary
    // name is also its nesting depth.
    for (int i = 39; i >= 0; --i) {
        const std::string b = "b" + std::to_string(i);
        msg = "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n" + msg + "\r\n--" + b +
              "--\r\n";
    }
    std::string s = structure_of(msg, 1, 0);
    // The multipart at the limit is expected in the flat single-part form, with its size and no
    // parts listed. The quote after the number keeps b1 from matching b10. The depth limit must
    // stay below 40, or no such level exists and both loops need more rounds.
    const std::string at_limit = "(\"multipart\" \"mixed\" (\"boundary\" \"b" +
                                 std::to_string(UTL_EMAIL_MAX_MIME_DEPTH) + "\") NIL NIL \"7BIT\" ";
    EXPECT_NE(s.find(at_limit), std::string::npos) << s;
    EXPECT_EQ(s.find("\"leaf\""), std::string::npos);
    // The next level down would show its own boundary parameter if it had been opened, so its
    // absence proves that the descent stopped at the limit.
    EXPECT_EQ(s.find("(\"boundary\" \"b" + std::to_string(UTL_EMAIL_MAX_MIME_DEPTH + 1) + "\")"),
              std::string::npos);

    std::string chain = "Subject: leaf\r\n\r\nleaf\r\n";
    // Each round puts the chain so far inside a new message, so s39 ends up outermost. The
    // innermost subject would show up as "leaf" in an envelope if the builder ever got that far.
    for (int i = 0; i < 40; ++i) chain = "Subject: s" + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n" + chain;
    s = structure_of(chain, 1, 0);
    EXPECT_EQ(s.find("\"leaf\""), std::string::npos);
    // This makes sure that a structure was written at all; an empty result would also contain no
    // "leaf".
    EXPECT_NE(s.find("(\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" "), std::string::npos);
}

TEST_F(FetchViews, RandomInputSmoke)
{
    // Random fragments of MIME syntax: every call returns and stays inside its
    // input (the sanitizers watch the rest).
    const char* pieces[] = {"--b\r\n", "--b--", "\r\n", "\r\n\r\n", "Content-Type: multipart/mixed; boundary=b",
                            "Content-Type: message/rfc822", "Content-Disposition: a; filename=", "\"", ";",
                            "=", "x", "From: a@b, <c", "\xFF"};
    // The fixed seed gives the same 400 messages on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        std::string msg;
        const int n = static_cast<int>(rng() % 40);
        // Fragments are joined without separators, so headers, delimiters and quotes are cut short
        // or run into each other. The \xFF byte can never occur in valid UTF-8.
        for (int i = 0; i < n; ++i) msg += pieces[rng() % std::size(pieces)];
        EmailHeaders h;
        UTL_email_parse_email_headers(header_of(msg), &h, static_cast<int>(round & 1));
        std::string out, env;
        // Return codes are ignored here because an empty message, which the loop can produce,
        // rightly gives 0. The lowest bit of round switches UTF-8 mode on for every second
        // message.
        UTL_imap_build_bodystructure(&h, msg, &out, 1, round & 1);
        // Unlike envelope_of, this passes the whole message, so the header parser also has to cope
        // with body text.
        UTL_imap_build_envelope(msg, &env, 1, round & 1);
        // A line break reaches the structure only inside a literal.
        EXPECT_TRUE(out.find("\r\n") == std::string::npos || out.find('{') != std::string::npos) << out;
    }
}

TEST(ImapHeaderFields, FieldsAndNot)
{
    EmailHeaders h{{"SUBJECT", "Hi"},
                   {"DATE", "Tue,  1 Oct 2024 10:00:00 +0000 (UTC)"},
                   {"FROM", "a@x.org"},
                   {"X-EXTRA", "1"}};
    std::string out;
    // Fields come out in the order and spelling of the request, while the lookup ignores case.
    // X-Missing is skipped without an error, and the date loses its double blank and its "(UTC)".
    ASSERT_EQ(UTL_imap_build_header_fields("(subject date X-Missing)", &out, &h, 0, nullptr), 1);
    EXPECT_EQ(out, "subject: Hi\r\ndate: Tue, 1 Oct 2024 10:00:00 +0000\r\n\r\n");

    // With the fourth argument 1 the list names the fields to leave out. The remaining ones have
    // no requested spelling, so they are written with the upper-case keys of the map.
    ASSERT_EQ(UTL_imap_build_header_fields("(Subject DATE)", &out, &h, 1, nullptr), 1);
    EXPECT_EQ(out, "FROM: a@x.org\r\nX-EXTRA: 1\r\n\r\n");

    ASSERT_EQ(UTL_imap_build_header_fields("(X-None)", &out, &h, 0, nullptr), 1);
    EXPECT_EQ(out, "\r\n");  // no field: the empty line that ends a block

    const int stop = 1;
    // A nonzero stop value still returns 1 but clears the output. Not even the closing empty line
    // is written, which sets this apart from a request that matched nothing.
    ASSERT_EQ(UTL_imap_build_header_fields("(SUBJECT)", &out, &h, 0, &stop), 1);
    EXPECT_EQ(out, "");

    // Date tidying: pairs of blanks once, a zone comment of three letters only.
    EmailHeaders d{{"DATE", "Tue,   1 Oct 2024 10:00:00 +0000 (Central)"}};
    ASSERT_EQ(UTL_imap_build_header_fields("(DATE)", &out, &d, 0, nullptr), 1);
    // Three blanks become two, because one pair is reduced to a single blank and the third is left
    // over. "(Central)" has seven letters and therefore stays.
    EXPECT_EQ(out, "DATE: Tue,  1 Oct 2024 10:00:00 +0000 (Central)\r\n\r\n");
}

TEST(ImapSection, Spec)
{
    // The text between the brackets is returned without them, and a partial range such as <0.10>
    // is dropped. An empty section or a missing bracket gives 0.
    struct Case {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"[HEADER]", 1, "HEADER"},
        {"[1.2.MIME]<0.10>", 1, "1.2.MIME"},
        {"[HEADER.FIELDS (FROM TO)]", 1, "HEADER.FIELDS (FROM TO)"},
        {"[]", 0, "unchanged"},
        {"[]x", 0, "unchanged"},
        {"HEADER]", 0, "unchanged"},
        {"[TEXT", 0, "unchanged"},
    };
    for (const auto& c : cases) {
        // The start value shows that a refused specifier leaves the output as it was.
        std::string out = "unchanged";
        EXPECT_EQ(UTL_imap_get_section_spec(c.in, &out), c.rc) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(ImapLiteral, WholeAndPartial)
{
    // All rows cut from these 100 bytes. At origin 95 a request for 10 gets the 5 that remain, and
    // an origin at or past the end gives an empty literal, not an error. Origin 5 with INT64_MAX
    // must give 95: the sum of the two would overflow, so the length has to be limited by what
    // remains. A negative origin is moved to 0 and keeps its full length, so -3 with 4 gives four
    // bytes.
    const std::string data(100, 'd');
    struct Case {
        int partial;
        std::int64_t origin, length;
        const char* head;
        std::size_t bytes;
    } cases[] = {
        {0, 0, 0, " BODY[] {100}\r\n", 100},
        {1, 0, 10, " BODY[]<0> {10}\r\n", 10},
        {1, 95, 10, " BODY[]<95> {5}\r\n", 5},
        {1, 90, 10, " BODY[]<90> {10}\r\n", 10},
        {1, 200, 10, " BODY[]<200> {0}\r\n", 0},
        {1, 100, 0, " BODY[]<100> {0}\r\n", 0},
        {1, 5, INT64_MAX, " BODY[]<5> {95}\r\n", 95},
        {1, -3, 4, " BODY[]<0> {4}\r\n", 4},
    };
    for (const auto& c : cases) {
        // The "*" already in the string shows that the literal is appended, so earlier items of a
        // response are kept.
        std::string out = "*";
        ASSERT_EQ(UTL_imap_append_fetch_literal(data, &out, "BODY[]", c.partial, c.origin, c.length), 1);
        EXPECT_EQ(out, "*" + std::string(c.head) + std::string(c.bytes, 'd')) << c.origin << "." << c.length;
    }
}
