// Header rewrites of stored messages: header insertion, subject tagging and
// spam-tag removal, each into a temporary file beside the message.
//
// Golden files (fixtures/rewrite/*.golden) hold byte-exact results; set
// QOR_UPDATE_GOLDEN=1 to rewrite them after a reviewed change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "message/Charset.h"
#include "message/HeaderRewrite.h"
#include "message/Headers.h"
#include "platform/Utf16.h"

namespace {

namespace fs = std::filesystem;

// Taken from the source path known at compile time, so the source tree must be present when the
// tests run, and writable when golden files are updated.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "rewrite";

// Binary mode keeps CR LF and NUL bytes as stored. A file that cannot be opened gives an empty
// string.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data)
{
    // The stream is closed when the function returns, so the data can be read back by the next
    // call.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
}

void expect_golden(const std::string& actual, const std::string& golden_name)
{
    const fs::path golden = kFixtures / golden_name;
    // Being set is enough: even QOR_UPDATE_GOLDEN=0 rewrites the file. The comparison below then
    // reads back what was just written, so it proves nothing in that mode.
    if (std::getenv("QOR_UPDATE_GOLDEN")) write_file(golden, actual);
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(actual, read_file(golden)) << golden_name;
}

// The Subject line and its folded lines of a header, as written.
std::string subject_field(const std::string& message)
{
    // The match is case-sensitive and needs a line break in front, so a Subject on the very first
    // line is not found.
    std::size_t at = message.find("\r\nSubject: ");
    if (at == std::string::npos) return "";
    at += 2;
    std::size_t end = at;
    do {
        // Each pass moves past one line end and goes on while the next line starts with a blank or
        // tab. The field must end in CR LF. If it ends the message, message[end] is the
        // terminating NUL and the loop stops.
        end = message.find("\r\n", end) + 2;
    } while (message[end] == ' ' || message[end] == '\t');
    return message.substr(at, end - at);
}

// Gives each test its own directory, so the temporary files written beside a message can be
// checked for and removed without touching other tests.
class HeaderRewriteTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UTL_email_init_text_headers(); }

    void SetUp() override
    {
        // The process id and test name keep parallel runs apart. The directory is removed first in
        // case an earlier run with the same id left files behind.
        dir_ = fs::temp_directory_path() /
               ("qor_hdrrw_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Returns the path of the written file. A second call with the same name overwrites the first
    // message, so tests that need two at once pass different names.
    std::string message(const std::string& text, const std::string& name = "1.eml")
    {
        const fs::path p = dir_ / name;
        write_file(p, text);
        return p.string();
    }
    // Works on a copy, so the rewritten file lands in the test directory and not among the
    // fixtures.
    std::string fixture(const std::string& name)
    {
        return message(read_file(kFixtures / name), name);
    }

    fs::path dir_;
};

// ---- Header insertion -------------------------------------------------------

TEST_F(HeaderRewriteTest, InsertHeaderPutsLineFirstIntoBackquoteTemporary)
{
    // A NUL byte in the body is data: the copy is read by length.
    const std::string original = std::string("Subject: Hi\r\n\r\nbody\0rest\r\n", 25);
    const std::string path = message(original);
    std::string tmp;
    // The header line brings its own CR LF and is put in front of the message unchanged.
    ASSERT_EQ(1, UTL_email_insert_header(path, "X-Rule: yes\r\n", tmp));
    EXPECT_EQ(path + "`.tmp", tmp);
    EXPECT_EQ("X-Rule: yes\r\n" + original, read_file(tmp));
    EXPECT_EQ(original, read_file(path));

    // The temporary copy carries the message's time (its creation time).
    struct stat a {}, b {};
    ASSERT_EQ(0, ::stat(path.c_str(), &a));
    ASSERT_EQ(0, ::stat(tmp.c_str(), &b));
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
}

TEST_F(HeaderRewriteTest, InsertHeaderRefusals)
{
    const std::string path = message("Subject: Hi\r\n\r\nbody\r\n");
    std::string tmp;
    // Three refusals: a header line with 8-bit bytes, an empty one, and a message that does not
    // exist. Each leaves the output path unset.
    EXPECT_EQ(0, UTL_email_insert_header(path, "X-Rule: gr\xc3\xbc\xc3\x9f\r\n", tmp));
    EXPECT_EQ(0, UTL_email_insert_header(path, "", tmp));
    EXPECT_EQ(0, UTL_email_insert_header((dir_ / "missing.eml").string(), "X-Rule: yes\r\n", tmp));
    EXPECT_TRUE(tmp.empty());
    EXPECT_FALSE(fs::exists(path + "`.tmp"));
}

TEST_F(HeaderRewriteTest, InsertHeaderRefusesMessageItCannotCopyWhole)
{
    // One byte over the copy limit (a sparse file): a truncated copy would
    // lose the end of the message, so nothing is written.
    const std::string path = message("Subject: Hi\r\n\r\nbody\r\n");
    // truncate also lengthens a file; the added range reads as zero bytes.
    ASSERT_EQ(0, ::truncate(path.c_str(), static_cast<off_t>(UTL_EMAIL_INSERT_HEADER_MAX_BYTES + 1)));
    std::string tmp;
    EXPECT_EQ(0, UTL_email_insert_header(path, "X-Rule: yes\r\n", tmp));
    EXPECT_FALSE(fs::exists(path + "`.tmp"));
}

TEST_F(HeaderRewriteTest, WholeReadRefusesWhatItCannotReadCompletely)
{
    const std::string text = "Subject: Hi\r\n\r\nbody\r\n";
    const std::string path = message(text);
    std::string header, whole;
    EXPECT_EQ(1, UTL_email_read_whole_message(path, header, whole));
    EXPECT_EQ("Subject: Hi\r\n\r\n", header);
    EXPECT_EQ(text, whole);
    // The text has 21 bytes and the limit is 20. The outputs still hold the previous result, so
    // finding them empty shows that a refusal clears them.
    EXPECT_EQ(0, UTL_email_read_whole_message(path, header, whole, text.size() - 1));
    EXPECT_TRUE(header.empty());
    EXPECT_TRUE(whole.empty());
    EXPECT_EQ(0, UTL_email_read_whole_message(dir_.string(), header, whole));  // a folder
}

// ---- Subject tagging --------------------------------------------------------

std::string b64w(const std::string& utf8) { return "=?UTF-8?B?" + UTL_email_base64_encode(utf8) + "?="; }

// The tag goes into an encoded word of its own, with its trailing blank inside. Decoders drop the
// white space between adjacent encoded words, so a blank outside would be lost and the tag would
// run into the subject.
TEST_F(HeaderRewriteTest, TagSubjectCases)
{
    const std::string cjk20 =
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7\xe3\x81\x99"
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7\xe3\x81\x99"
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae";  // 20 characters, 60 bytes
    const std::string emoji = "\xf0\x9f\x98\x80";  // one code point, two UTF-16 units
    // Old text is cut into pieces of at most 20 UTF-16 units, or 10 for the CJK text: 25 letters
    // give 20 and 5. With 19 letters and an emoji of two units, a cut at 20 would split the pair,
    // so the first piece ends at 19.
    struct Case {
        const char* what;
        std::string subject_lines;  // as stored, with CR LF
        std::string expected;       // the Subject field written
    } cases[] = {
        {"hello", "Subject: Hello\r\n", "Subject: " + b64w("SPAM ") + "\r\n " + b64w("Hello") + "\r\n"},
        {"25 characters", "Subject: abcdefghijklmnopqrstuvwxy\r\n",
         "Subject: " + b64w("SPAM ") + "\r\n " + b64w("abcdefghijklmnopqrst") + "\r\n " + b64w("uvwxy") + "\r\n"},
        {"21 characters", "subject: abcdefghijklmnopqrstu\r\n",
         "subject: " + b64w("SPAM ") + "\r\n " + b64w("abcdefghijklmnopqrst") + "\r\n " + b64w("u") + "\r\n"},
        {"20 CJK characters in pieces of 10", "Subject: " + b64w(cjk20) + "\r\n",
         "Subject: " + b64w("SPAM ") + "\r\n " + b64w(cjk20.substr(0, 30)) + "\r\n " + b64w(cjk20.substr(30)) +
             "\r\n"},
        {"surrogate pair not cut", "Subject: abcdefghijklmnopqrs" + b64w(emoji) + "\r\n",
         "Subject: " + b64w("SPAM ") + "\r\n " + b64w("abcdefghijklmnopqrs") + "\r\n " + b64w(emoji) + "\r\n"},
        {"folded subject replaced whole", "Subject: Hello\r\n World\r\n\tagain\r\n",
         "Subject: " + b64w("SPAM ") + "\r\n " + b64w("Hello World\tagain") + "\r\n"},
        {"raw 8-bit subject keeps its bytes and folds", "Subject: Gr\xfc\xdf\r\n e\r\n",
         "Subject: " + b64w("SPAM ") + "\r\n Gr\xfc\xdf\r\n e\r\n"},
        {"empty subject adds no blank line", "Subject:\r\n", "Subject: " + b64w("SPAM ") + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rest = "To: b@example.net\r\n\r\nBody\r\n";
        // The lines around the subject must come out unchanged, which shows that just the Subject
        // field is replaced.
        const std::string path = message("From: a@example.org\r\n" + c.subject_lines + rest);
        std::string tmp;
        ASSERT_EQ(1, UTL_email_tag_subject(path, "SPAM", tmp));
        EXPECT_EQ(path + ".tmp", tmp);
        EXPECT_EQ("From: a@example.org\r\n" + c.expected + rest, read_file(tmp));
        // All cases share one path, so a leftover file could pass for the output of the next case.
        fs::remove(tmp);
    }
}

TEST_F(HeaderRewriteTest, TagSubjectWithNonAsciiTextGolden)
{
    const std::string path = fixture("subject_plain.eml");
    std::string tmp;
    // The literal is split because a hex escape takes in all hex digits that follow: "\xbcf" would
    // be read as one escape.
    ASSERT_EQ(1, UTL_email_tag_subject(path, "[Gepr\xc3\xbc" "ft]", tmp));
    const std::string out = read_file(tmp);
    expect_golden(out, "subject_plain.tagged.golden");

    // The encoded words, decoded one by one, are the tag word followed by the
    // whole old text.
    const std::string field = subject_field(out);
    std::string joined;
    for (std::size_t at = field.find("=?UTF-8?B?"); at != std::string::npos; at = field.find("=?UTF-8?B?", at)) {
        // Skips the 10 characters of "=?UTF-8?B?". Base64 text contains no "?", so the next "?="
        // is the end of this word. The words are joined without the folds between them, as a mail
        // reader does.
        at += 10;
        joined += UTL_email_base64_decode(field.substr(at, field.find("?=", at) - at));
    }
    EXPECT_EQ("[Gepr\xc3\xbc" "ft] Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln und "
              "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7\xe3\x81\x99",
              joined);
}

TEST_F(HeaderRewriteTest, TagSubjectRefusals)
{
    const std::string text = "From: a@example.org\r\nSubject: Hello\r\n\r\nBody\r\n";
    const std::string path = message(text);
    std::string tmp;
    // The tag is counted with its added blank: 63 letters make 64 bytes and are refused, 62 make
    // 63 and pass.
    EXPECT_EQ(0, UTL_email_tag_subject(path, std::string(63, 'T'), tmp));  // 64 bytes with the blank
    EXPECT_EQ(1, UTL_email_tag_subject(path, std::string(62, 'T'), tmp));
    // The successful call left a file and a path. Both are cleared so that the later checks speak
    // only for the refusals.
    fs::remove(tmp);
    tmp.clear();

    const std::string no_subject = message("From: a@example.org\r\n\r\nBody\r\n", "2.eml");
    // A file already under the temporary name makes the check below meaningful: without it,
    // absence could also mean that nothing was ever created.
    write_file(no_subject + ".tmp", "stale");
    EXPECT_EQ(0, UTL_email_tag_subject(no_subject, "SPAM", tmp));
    EXPECT_FALSE(fs::exists(no_subject + ".tmp"));  // the temporary file is removed
    EXPECT_EQ(0, UTL_email_tag_subject((dir_ / "missing.eml").string(), "SPAM", tmp));
    // Bare LF line ends: no header block can be told from the body.
    EXPECT_EQ(0, UTL_email_tag_subject(message("Subject: Hi\n\nBody\n\nmore\n", "3.eml"), "SPAM", tmp));
    EXPECT_TRUE(tmp.empty());
    EXPECT_EQ(text, read_file(path));
}

// ---- Spam-tag removal -------------------------------------------------------

TEST_F(HeaderRewriteTest, StripSpamTagsGolden)
{
    const std::string path = fixture("spam_tagged.eml");
    std::string tmp;
    // Returns 1 because the subject holds tags that can be cleared; the golden file then covers
    // the rest of the message.
    ASSERT_EQ(1, UTL_email_strip_spam_tags(path, tmp));
    EXPECT_EQ(path + ".tmp", tmp);
    const std::string out = read_file(tmp);
    // The blanks after removed tags stay; tags the rule does not clear stay;
    // folded Subject lines are written as they stand.
    EXPECT_EQ("Subject:   Spam-Blacklist Hello\r\n Spam-NO-EHLO-Name folded stays\r\n", subject_field(out));
    expect_golden(out, "spam_tagged.stripped.golden");
}

TEST_F(HeaderRewriteTest, StripSpamTagsRefusals)
{
    std::string tmp;
    const std::string no_subject = message("From: a@example.org\r\n\r\nBody\r\n", "1.eml");
    EXPECT_EQ(0, UTL_email_strip_spam_tags(no_subject, tmp));
    // The subject has a tag, but nothing follows the blank line. A message without a body is
    // refused and leaves no temporary file.
    const std::string no_body = message("Subject: Spam-NO-EHLO-Name Hi\r\n\r\n", "2.eml");
    EXPECT_EQ(0, UTL_email_strip_spam_tags(no_body, tmp));
    EXPECT_FALSE(fs::exists(no_subject + ".tmp"));
    EXPECT_FALSE(fs::exists(no_body + ".tmp"));
    EXPECT_TRUE(tmp.empty());
}

}  // namespace
