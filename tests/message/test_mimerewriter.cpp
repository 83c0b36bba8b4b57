// The MIME rewriter: body text inserted and appended, attachments removed by
// extension or name, texts and names listed; its buffer, splitter, limits and
// nesting bound.
//
// Golden files (fixtures/rewrite/*.golden) hold byte-exact results; set
// QOR_UPDATE_GOLDEN=1 to rewrite them after a reviewed change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "message/Charset.h"
#include "message/Headers.h"
#include "message/MimeRewriter.h"

namespace {

namespace fs = std::filesystem;

// Taken from the path the compiler was given, so the fixtures are read from, and golden files
// written to, the source tree, not the build directory.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "rewrite";

// Binary mode keeps each CRLF as it stands, which the byte-exact comparisons need. A file that
// cannot be opened reads as an empty string, so existence has to be checked apart.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

void expect_golden(const std::string& actual, const std::string& golden_name)
{
    const fs::path golden = kFixtures / golden_name;
    // The variable counts as set whatever its value, even "0". The file is then written before it
    // is read back, so the comparison passes in such a run.
    if (std::getenv("QOR_UPDATE_GOLDEN")) write_file(golden, actual);
    // A failed assertion leaves only this helper; the calling test goes on with its other checks.
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(actual, read_file(golden)) << golden_name;
}

// The decoded base64 body of MIME part `n` (1-based, at the top level, or of
// the single part when n is 0).
std::string decoded_part(const std::string& message, int n)
{
    std::string body, header;
    if (n == 0) {
        // Adding 4 steps over the blank line that ends the header, so the message must contain
        // one.
        body = message.substr(message.find("\r\n\r\n") + 4);
    } else {
        // The argument 1 asks for the part's body without its header, as base64 decoding needs.
        // EXPECT is used because this function returns a value.
        EXPECT_EQ(1, UTL_email_get_mime_part(message, n, &body, &header, 1, 0));
    }
    return UTL_email_base64_decode(body);
}

// Header and whole text of a message, as the wrappers read them.
struct Msg {
    std::string header, whole;
    explicit Msg(std::string text) : whole(std::move(text))
    {
        // Cut from whole because text has already been moved from. The header keeps its closing
        // blank line.
        header = whole.substr(0, whole.find("\r\n\r\n") + 4);
    }
};

// Across these tests mode 0 inserts text, 1 appends it, 2 removes attachments by extension, 3
// fills the lists and 4 removes by name. The text argument is the body text or the extensions or
// names to match. No lists are passed here, so listing tests call the function directly.
int patch(const Msg& m, const std::string& text, int mode, std::string* out)
{
    return UTL_email_patch_mime_parts(m.header, m.whole, out, text, mode, nullptr, nullptr, 0);
}

// Gives each test a directory of its own. The wrappers put their result beside the input file, so
// fixtures are copied there first and the source tree stays unchanged.
class MimeRewriterTest : public ::testing::Test {
protected:
    // Runs once before the first test of this class. The plain TEST cases in between do not get
    // this setup.
    static void SetUpTestSuite() { UTL_email_init_text_headers(); }

    void SetUp() override
    {
        // The process id and the test name keep apart tests that run at the same time in several
        // processes.
        dir_ = fs::temp_directory_path() /
               ("qor_mimerw_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run with the same process id may have left; copy_file would fail
        // on a file already there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string stored(const std::string& fixture_name)
    {
        const fs::path p = dir_ / fixture_name;
        // Throws if the target exists, so a fixture can be stored only once in a test.
        fs::copy_file(kFixtures / fixture_name, p);
        return p.string();
    }
    std::string stored_text(const std::string& text, const std::string& name = "m.eml")
    {
        const fs::path p = dir_ / name;
        write_file(p, text);
        return p.string();
    }

    fs::path dir_;
};

// ---- Buffer and splitter ----------------------------------------------------

TEST(LockedLineBufferTest, BoundsAndRefusals)
{
    LockedLineBuffer b;
    EXPECT_EQ(0, b.GetCount());
    ASSERT_TRUE(b.GetAt(0));            // index 0 always answers
    EXPECT_TRUE(b.SetAt(0, "zero"));    // and is accepted while empty
    EXPECT_EQ("zero", *b.GetAt(0));
    EXPECT_FALSE(b.SetAt(1, "x"));
    EXPECT_FALSE(b.SetAt(-1, "x"));
    EXPECT_FALSE(b.GetAt(-1));
    EXPECT_FALSE(b.GetAt(1));

    // All 1024 additions succeed although index 0 was set before, so setting it on an empty buffer
    // does not use up an entry.
    for (int i = 0; i < LockedLineBuffer::kMaxEntries; ++i) ASSERT_TRUE(b.Add(std::to_string(i)));
    EXPECT_FALSE(b.Add("one too many"));  // the 1025th entry
    EXPECT_EQ(1024, b.GetCount());
    EXPECT_TRUE(b.SetAt(1023, "last"));
    EXPECT_EQ("last", *b.GetAt(1023));
    EXPECT_FALSE(b.SetAt(1024, "x"));
    EXPECT_FALSE(b.GetAt(1024));
    b.Clear();
    EXPECT_EQ(0, b.GetCount());
    EXPECT_FALSE(b.GetAt(5));
}

TEST(SplitMultipartTest, Cases)
{
    // Entry 0 is the text before the first delimiter, even when empty, so part n is entry n.
    // Entries keep their line end, delimiter lines between them are dropped, and the tail starts
    // with the closing delimiter. Without a closing delimiter the result is 0 and both buffer and
    // tail stay empty.
    struct Case {
        const char* what;
        std::string body;
        int result;
        std::vector<std::string> entries;
        std::string tail;
    } cases[] = {
        {"two parts, preamble and epilogue", "pre\r\n--b\r\nA\r\n--b\r\nB\r\n--b--\r\nepi", 1,
         {"pre\r\n", "A\r\n", "B\r\n"}, "--b--\r\nepi"},
        {"closing delimiter without line end", "--b\r\nA\r\n--b--", 1, {"", "A\r\n"}, "--b--"},
        {"no closing delimiter", "--b\r\nA\r\n", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LockedLineBuffer buf;
        std::string body = c.body, tail;
        EXPECT_EQ(c.result, UTL_email_split_multipart_body("--b", &body, &buf, &tail));
        // Must stop the test on a mismatch, since GetAt gives null for a missing index and the
        // loop dereferences it.
        ASSERT_EQ(static_cast<int>(c.entries.size()), buf.GetCount());
        for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(c.entries[i], *buf.GetAt(static_cast<int>(i)));
        EXPECT_EQ(c.tail, tail);
    }
    LockedLineBuffer buf;
    std::string body = "x", tail;
    EXPECT_EQ(0, UTL_email_split_multipart_body("", &body, &buf, &tail));
    EXPECT_EQ(0, UTL_email_split_multipart_body("--b", nullptr, &buf, &tail));
}

TEST(HtmlCharsetTagTest, Cases)
{
    // A result of 1 means that a charset setting was found, not that the text changed: two rows
    // return 1 with the text as it was. A replaced keyword is written in lower case, so
    // CHARSET=windows-1252 becomes charset=utf-8.
    struct Case {
        std::string in;
        int result;
        std::string out;
    } cases[] = {
        {"<meta content=\"text/html; charset=iso-8859-1\">x", 1, "<meta content=\"text/html; charset=utf-8\">x"},
        {"<META CHARSET=windows-1252>x", 1, "<META charset=utf-8>x"},
        {"<meta charset=\"iso-8859-1\">x", 1, "<meta charset=\"utf-8\">x"},  // quoted value replaced inside
        {"<meta charset=averyveryverylongname-1>", 1, "<meta charset=averyveryverylongname-1>"},  // no end found
        {"charset=abc", 1, "charset=abc"},  // the last character is never examined
        {"<p>no tag</p>", 0, "<p>no tag</p>"},
    };
    for (const Case& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(c.result, UTL_email_patch_body_text_helper_process_block_modify_charset_tag(&text, "utf-8"))
            << c.in;
        EXPECT_EQ(c.out, text) << c.in;
    }
}

// ---- Body text --------------------------------------------------------------

TEST_F(MimeRewriterTest, InsertAndAppendThroughNestedAlternativeGolden)
{
    const std::string path = stored("mixed_alt.eml");
    const std::string original = read_file(path);
    struct Case {
        int mode;
        const char* golden;
        // The text's final line break is dropped in the rewrite; inserted text is followed by one
        // line break, appended text comes after two. The literals are split after \x9f because a
        // hex escape would also take the following "e" as a digit.
        std::string plain;
    } cases[] = {
        {0, "mixed_alt.insert.golden",
         "Checked\r\nGr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \r\ndies ist eine sehr lange Zeile, die weich umbrochen wurde."},
        {1, "mixed_alt.append.golden",
         "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \r\ndies ist eine sehr lange Zeile, die weich umbrochen wurde.\r\n"
         "\r\nChecked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        std::string tmp;
        ASSERT_EQ(1, UTL_email_patch_body_text(path, "Checked", c.mode, tmp));
        EXPECT_EQ(path + ".tmp", tmp);
        const std::string out = read_file(tmp);
        expect_golden(out, c.golden);
        // The input file must be left as it was; the change exists only in the .tmp file.
        EXPECT_EQ(original, read_file(path));

        std::string alternative, header;
        // With the argument 0 the part comes with its own header, so it can be passed on as a
        // message whose parts are numbered from 1 again.
        ASSERT_EQ(1, UTL_email_get_mime_part(out, 1, &alternative, &header, 0, 0));
        EXPECT_EQ(c.plain, decoded_part(alternative, 1));
        const std::string html = decoded_part(alternative, 2);
        // The charset named inside the HTML must follow the new encoding of the part, or a reader
        // that trusts the tag would misread the text.
        EXPECT_NE(std::string::npos, html.find("charset=utf-8\">"));
        EXPECT_NE(std::string::npos,
                  html.find(c.mode == 0 ? "<BODY><p>Checked</p>" : "</p>\r\n<p>Checked</p></BODY>"));
    }
}

TEST_F(MimeRewriterTest, QuotedPrintableTextGolden)
{
    // Hard line breaks survive the decoding; an invalid escape is copied.
    const std::string path = stored("qp_plain.eml");
    // What the fixture decodes to: the soft line break is gone, while "=ZZ" is no valid escape and
    // stays.
    const std::string text = "Line one \xc3\xa4\r\nLine two keeps =ZZ as it stands\r\nsoft joined; euro \xe2\x82\xac";
    struct Case {
        int mode;
        const char* golden;
        std::string decoded;
    } cases[] = {
        {0, "qp_plain.insert.golden", "Gepr\xc3\xbc" "ft\r\n" + text},
        {1, "qp_plain.append.golden", text + "\r\n\r\nGepr\xc3\xbc" "ft"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        std::string tmp;
        ASSERT_EQ(1, UTL_email_patch_body_text(path, "Gepr\xc3\xbc" "ft", c.mode, tmp));
        const std::string out = read_file(tmp);
        expect_golden(out, c.golden);
        EXPECT_NE(std::string::npos, out.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
        // The search text ends with the blank line, so this must be the last header field.
        EXPECT_NE(std::string::npos, out.find("\r\nContent-Transfer-Encoding: base64\r\n\r\n"));
        EXPECT_EQ(c.decoded, decoded_part(out, 0));
    }
}

TEST_F(MimeRewriterTest, TextPartCases)
{
    // In plain text T gets a line of its own, in HTML it is wrapped as <p>T</p>. Inserting looks
    // for a body tag without attributes and otherwise falls back to the start of the text;
    // appending goes before the closing tag. Tags match in either case. A part whose charset or
    // transfer encoding is unknown cannot be converted to UTF-8 and base64, so it is skipped.
    struct Case {
        const char* what;
        std::string message;
        int mode;
        int result;
        std::string decoded;  // of the single part, when result is 1
    } cases[] = {
        {"no Content-Type is left alone", "Subject: x\r\n\r\nbody\r\n", 0, 0, ""},
        {"plain without charset gets one", "Content-Type: text/plain\r\n\r\nbody\r\n", 0, 1, "T\r\nbody"},
        {"upper-case body tag", "Content-Type: text/html\r\n\r\n<html><BODY>x</BODY></html>", 0, 1,
         "<html><BODY><p>T</p>x</BODY></html>"},
        {"body tag with attributes: at the beginning", "Content-Type: text/html\r\n\r\n<body class=a>x</body>", 0, 1,
         "<p>T</p><body class=a>x</body>"},
        {"closing body tag", "Content-Type: text/html\r\n\r\n<body>x</Body>\r\n", 1, 1, "<body>x<p>T</p></Body>"},
        {"other text types alone", "Content-Type: text/calendar\r\n\r\nBEGIN\r\n", 0, 0, ""},
        {"unknown charset skipped", "Content-Type: text/plain; charset=x-none\r\n\r\nbody\r\n", 0, 0, ""},
        {"unknown transfer encoding skipped",
         "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\nbody\r\n", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        ASSERT_EQ(c.result, patch(Msg(c.message), "T", c.mode, &out));
        if (c.result) {
            EXPECT_EQ(c.decoded, decoded_part(out, 0));
            EXPECT_NE(std::string::npos, out.find("charset=utf-8\r\n"));
        }
    }
    // Without a Content-Type no mode finds anything to change, whether "exe" is taken as text,
    // extension or name.
    for (int mode : {0, 1, 2, 3, 4}) {
        std::string out;
        EXPECT_EQ(0, patch(Msg("Subject: x\r\n\r\nbody\r\n"), "exe", mode, &out)) << mode;
    }
    std::string out;
    EXPECT_EQ(0, patch(Msg("Content-Type: text/plain\r\n\r\nbody\r\n"), "", 0, &out));  // empty text
}

// ---- Attachments ------------------------------------------------------------

TEST_F(MimeRewriterTest, RemoveExeAttachmentGolden)
{
    const std::string path = stored("mixed_alt.eml");
    std::string tmp;
    // The list is split at commas, the blank after one is ignored, and "exe" matches the
    // attachment a.EXE whatever its case.
    ASSERT_EQ(1, UTL_email_remove_attachments(path, "exe, bat", tmp, 2));
    EXPECT_EQ(path + ".tmp", tmp);
    const std::string out = read_file(tmp);
    expect_golden(out, "mixed_alt.noexe.golden");
    std::string part, header;
    // The notice takes the place of the whole part, so the parts after it keep their numbers.
    ASSERT_EQ(1, UTL_email_get_mime_part(out, 2, &part, &header, 0, 0));
    // The line break before the next delimiter is not part of the part.
    EXPECT_EQ(std::string(UTL_EMAIL_ATTACHMENT_REMOVED_NOTICE), part + "\r\n");
}

TEST_F(MimeRewriterTest, RemoveByNameIgnoresCaseAndKeepsEveryOtherByte)
{
    // A NUL byte in the epilogue is data: the message is handled by length.
    std::string text = read_file(kFixtures / "mixed_alt.eml");
    // The length 7 is needed because a string built from the bare literal would end at its first
    // byte, the NUL.
    text += std::string("\0tail\r\n", 7);
    const std::string path = stored_text(text);
    std::string tmp;
    ASSERT_EQ(1, UTL_email_remove_attachments(path, "NOTES.TXT", tmp, 4));
    const std::string out = read_file(tmp);
    // The replaced range runs from the part's first header line up to the closing outer delimiter,
    // so the notice stands for header, body and line break together. This works because notes.txt
    // is the last part.
    const std::size_t at = text.find("Content-Type: text/plain; name=\"notes.txt\"");
    const std::size_t end = text.find("--outer-b1--");
    EXPECT_EQ(text.substr(0, at) + std::string(UTL_EMAIL_ATTACHMENT_REMOVED_NOTICE) + text.substr(end), out);

    EXPECT_EQ(0, UTL_email_remove_attachments(path, "notes", tmp, 4));  // whole names only
    EXPECT_EQ(0, UTL_email_remove_attachments(path, "txt", tmp, 3));    // not a removal mode
}

TEST_F(MimeRewriterTest, ListTextsAndNames)
{
    const std::string path = stored("mixed_alt.eml");
    StringArray texts, names;
    // The last argument 0 asks for decoded UTF-8 text. The part notes.txt is text/plain as well
    // but has a name, so it appears among the names and not the texts.
    EXPECT_EQ(1, UTL_email_list_attachments(path, &texts, &names, 0));
    ASSERT_EQ(2u, texts.size());
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, \r\ndies ist eine sehr lange Zeile, die weich umbrochen wurde.\r\n",
              texts[0]);
    EXPECT_NE(std::string::npos, texts[1].find("<p>Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln</p>"));
    EXPECT_EQ((StringArray{"a.EXE", "notes.txt"}), names);

    StringArray raw_texts, raw_names;
    EXPECT_EQ(1, UTL_email_list_attachments(path, &raw_texts, &raw_names, 1));
    ASSERT_EQ(2u, raw_texts.size());
    // With 1 the text is still in its transfer encoding and charset, so the umlaut reads =FC.
    // Finding it at position 0 means that the text starts with it.
    EXPECT_EQ(0u, raw_texts[0].find("Gr=FC=DFe aus K=F6ln,=20\r\n"));

    EXPECT_EQ(0, UTL_email_list_attachments(path, nullptr, &names, 0));
    EXPECT_EQ(0, UTL_email_patch_mime_parts(Msg(read_file(path)).header, read_file(path), nullptr, "", 3,
                                            &texts, &names, 0));  // mode 3 gives its lists, not 1
}

// ---- Limits -----------------------------------------------------------------

std::string two_part_message(const std::string& second_part)
{
    // The line break before each delimiter is supplied here, so second_part is given without one.
    // The first part is small plain text, which a call that succeeds can change.
    return "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nsmall\r\n"
           "--b\r\n" + second_part + "\r\n--b--\r\n";
}

TEST_F(MimeRewriterTest, SizeLimitsAndMalformedParts)
{
    const std::string big(200'000, 'q');
    // Result 1 means that the small part was changed and the second left alone. Result 0 means
    // that the whole call failed, even though the small part alone could have been changed.
    struct Case {
        const char* what;
        std::string message;
        int result;
    } cases[] = {
        {"quoted-printable part over the work buffer is skipped",
         two_part_message("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" + big), 1},
        {"7bit text part over the work buffer fails the call",
         two_part_message("Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + big), 0},
        {"nested multipart over the work buffer fails the call",
         two_part_message("Content-Type: multipart/alternative; boundary=\"n\"\r\n\r\n--n\r\n"
                          "Content-Type: text/plain\r\n\r\n" + big + "\r\n--n--"), 0},
        {"empty part header fails the call", two_part_message("\r\n\r\nbody"), 0},
        {"part without blank line is left alone", two_part_message("Content-Type: text/plain"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(c.result, patch(Msg(c.message), "T", 1, &out));
        if (c.result) {
            EXPECT_EQ("small\r\n\r\nT", decoded_part(out, 1));
            // The outer header takes 47 characters, so the first delimiter is at offset 47;
            // searching from 60 skips it and finds the second, at 87.
            const std::string second = c.message.substr(c.message.find("--b\r\n", 60));
            // Compared from the end, because the rewritten first part has a new length and shifts
            // what follows.
            EXPECT_EQ(second, out.substr(out.size() - second.size()));  // unchanged
        }
    }

    // More parts than the buffer holds: the message is left unchanged.
    std::string many = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    // The preamble takes entry 0 even though it is empty, so 1024 parts need 1025 entries, one
    // more than the buffer holds.
    for (int i = 0; i < 1024; ++i) many += "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    many += "--b--\r\n";
    std::string out;
    EXPECT_EQ(0, patch(Msg(many), "T", 1, &out));
}

TEST_F(MimeRewriterTest, NestingIsBounded)
{
    // A text part at level 1 and one 40 levels down: the deep one is left
    // alone, the shallow one is changed.
    const int levels = 40;
    std::string inner = "Content-Type: text/plain\r\n\r\ndeep\r\n";
    // Built from the inside out: the first pass wraps the text in boundary n40 and the last in n1,
    // which the outer message then holds as its second part. Each level has its own boundary, so
    // that its delimiters can be told from those around it.
    for (int i = levels; i >= 1; --i) {
        const std::string b = "n" + std::to_string(i);
        inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner + "\r\n--" + b +
                "--\r\n";
    }
    const std::string message =
        "Content-Type: multipart/mixed; boundary=\"top\"\r\n\r\n--top\r\nContent-Type: text/plain\r\n\r\nshallow\r\n"
        "--top\r\n" + inner + "\r\n--top--\r\n";
    std::string out;
    // Reaching the bound does not fail the call; the change to the shallow part still counts.
    ASSERT_EQ(1, patch(Msg(message), "T", 1, &out));
    EXPECT_EQ("shallow\r\n\r\nT", decoded_part(out, 1));
    // The deep text still follows its blank line as plain characters, so it was not re-encoded as
    // base64.
    EXPECT_NE(std::string::npos, out.find("\r\n\r\ndeep\r\n"));
    const std::string second = message.substr(message.find("--top\r\nContent-Type: multipart"));
    EXPECT_EQ(second, out.substr(out.size() - second.size()));

    // Up to the bound the walk still reaches the text.
    StringArray texts, names;
    // Listing stops at the same bound: the deep text is missing, but what was found before stays
    // in the list. Mode 3 returns 0 here as well, so the lists are what to check.
    EXPECT_EQ(0, UTL_email_patch_mime_parts(Msg(message).header, message, nullptr, "", 3, &texts, &names, 0));
    EXPECT_EQ((StringArray{"shallow\r\n"}), texts);
}

TEST_F(MimeRewriterTest, WrapperRefusals)
{
    const std::string path = stored("qp_plain.eml");
    std::string tmp;
    EXPECT_EQ(0, UTL_email_patch_body_text(path, "", 0, tmp));
    EXPECT_EQ(0, UTL_email_patch_body_text(path, "T", 2, tmp));
    EXPECT_EQ(0, UTL_email_patch_body_text((dir_ / "missing.eml").string(), "T", 0, tmp));
    EXPECT_EQ(0, UTL_email_remove_attachments(path, "exe", tmp, 2));  // nothing to remove
    // The four calls share this string, so it being empty shows that none of them set an output
    // path. A caller can tell from it that there is no file to pick up.
    EXPECT_TRUE(tmp.empty());
    // A removal that matches nothing must leave no file behind beside the message.
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

}  // namespace
