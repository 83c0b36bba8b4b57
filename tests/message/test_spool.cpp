// The spool writer: header rewrite, added fields, chunked storage.
//
// Golden files hold the byte-exact stored form of two fixture messages; the
// same message fed in chunks cut at every offset (and at pairs of offsets
// around the end of the header block) must give the same file. Set
// QOR_UPDATE_GOLDEN=1 to rewrite the golden files after a reviewed change.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/AppState.h"
#include "message/SpoolWriter.h"

namespace {

namespace fs = std::filesystem;

// Built from the path the compiler saw, so the fixtures are read from, and golden files written
// to, the source tree whatever the working directory is.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures";
// The trace line put in front of a message. The text after its ";" matters too: a message without
// a Date field gets its date from there.
const std::string kPrefix =
    "Received: from 192.0.2.7 by mx.example.com with QOR Mail Server(1.0); "
    "Mon, 1 Jan 2024 10:00:00 +0000\r\n";
// The SMTP end marker, 5 bytes long. That is why calls whose data ends in it pass an adjustment of
// -5: the marker is received but not stored.
const std::string kEnd = "\r\n.\r\n";

// Binary mode keeps CR LF pairs and 8-bit bytes intact. A file that can't be opened reads as an
// empty string, which check_golden turns into a failure.
std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// How one message is received: the writer's inputs and the outputs asked for.
using IoSetup = std::function<void(SpoolHeaderIo&)>;

// The usual SMTP case. The emplace calls create empty values that ask the writer for those
// outputs; spam_code and tag_text are inputs which the writer may also change.
void smtp_setup(SpoolHeaderIo& io)
{
    io.sender = "alice@example.com";
    io.recipient = "bob@example.net";
    io.spam_code = 0;
    io.tag_text = "";
    // The second value is the one the tests vary: 1 marks a client that is exempt from the 8-bit
    // header check.
    io.session = SpoolSessionFields{168, 0};
    io.subject.emplace();
    io.dkim_header.emplace();
    io.non_rfc822_charset.emplace();
    io.not_before.emplace();
    io.not_after.emplace();
}

// Provides a private directory and an empty configuration for each test, along with the helpers
// that feed a message to a writer in pieces and compare the stored bytes.
class SpoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running at the same time out of
        // each other's directories.
        dir_ = fs::temp_directory_path() /
               ("qor_spool_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that died early may have left a directory of the same name, and a leftover spool
        // file would change how the writer behaves.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // The configuration is shared by the whole process, so it is emptied before and after each
        // test.
        cmap_config.clear();
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        cmap_config.clear();
    }

    // Stores `data` cut at `cuts` (ascending offsets) with a fresh writer; the
    // last piece gets the adjustment. Returns the file's bytes; `result` gets
    // the first call's result and `io_out` the writer's io afterwards.
    std::string spool(const std::string& prefix, const std::string& data,
                      const std::vector<std::size_t>& cuts, int adjustment, const IoSetup& setup,
                      SpoolHeaderIo* io_out = nullptr, int* first_result = nullptr)
    {
        const std::string path = (dir_ / "spool.eml").string();
        // A writer that finds bytes in the file appends its data without any header rewriting, so
        // every run has to start without one.
        fs::remove(path);
        SpoolWriter w;
        setup(w.io);
        std::size_t from = 0;
        // The end of the data closes the last piece. For 30 bytes and a cut at 10 the ends are 10
        // and 30, giving the pieces 0 to 10 and 10 to 30; with no cuts there is one piece.
        std::vector<std::size_t> ends = cuts;
        ends.push_back(data.size());
        for (std::size_t i = 0; i < ends.size(); ++i) {
            bool last = i + 1 == ends.size();
            // Only the first call carries the prefix and only the last one the adjustment, because
            // the end marker sits in the last piece.
            int r = UTL_email_write_spool_data(i == 0 ? prefix : std::string(),
                                               std::string_view(data).substr(from, ends[i] - from),
                                               path, last ? adjustment : 0, w);
            if (i == 0 && first_result) *first_result = r;
            // Returning a text that no stored message equals makes an unexpected refusal show up
            // as a mismatch in the callers. Only the first piece may be refused; any later one has
            // to succeed.
            if (i == 0 && r == 0) return "<refused>";
            EXPECT_EQ(r, 1) << "piece " << i;
            from = ends[i];
        }
        // The writer is finished before the file is read back, so that the comparison sees the
        // complete result.
        EXPECT_EQ(UTL_email_finish_spool_data(w), 1);
        if (io_out) *io_out = w.io;
        return read_file(path);
    }

    // The fixture against its golden file, whole and cut at every offset.
    void check_golden(const char* fixture, const char* golden, const IoSetup& setup,
                      std::size_t no_cuts_from = 0, std::size_t no_cuts_to = 0)
    {
        // The fixture is stored without the end marker, which is added here as a client would send
        // it. If the fixture is missing, data is just those 5 bytes and the next check fails.
        const std::string data = read_file(kFixtures / fixture) + kEnd;
        ASSERT_GT(data.size(), kEnd.size());
        const std::string whole = spool(kPrefix, data, {}, -5, setup);

        const fs::path golden_path = kFixtures / golden;
        // In update mode the comparison with the whole message can't fail, as the file was just
        // written from it. The cut loops below still test that chunking gives the same bytes.
        if (std::getenv("QOR_UPDATE_GOLDEN")) {
            std::ofstream(golden_path, std::ios::binary) << whole;
        }
        const std::string expected = read_file(golden_path);
        ASSERT_FALSE(expected.empty()) << golden;
        ASSERT_EQ(whole, expected) << golden;

        // Offset of the CR that ends the last header line; the blank line is complete 4 bytes
        // later.
        const std::size_t header_end = data.find("\r\n\r\n");
        // The forbidden range includes its start and excludes its end. With the default of 0 and 0
        // every cut is allowed.
        auto allowed = [&](std::size_t k) { return k < no_cuts_from || k >= no_cuts_to; };
        // One cut anywhere (the end marker stays whole in the last piece).
        for (std::size_t k = 1; k + kEnd.size() <= data.size(); ++k) {
            if (!allowed(k)) continue;
            ASSERT_EQ(spool(kPrefix, data, {k}, -5, setup), expected) << golden << " cut at " << k;
        }
        // Two cuts around the end of the header block.
        for (std::size_t k = header_end - 8; k <= header_end + 8; ++k) {
            if (!allowed(k)) continue;
            // Only k is held to the allowed range, since it alone decides what the first piece
            // contains. There are 17 values of k and up to 12 of m for each, so at most 204 runs.
            for (std::size_t m = k + 1; m <= k + 12 && m + kEnd.size() <= data.size(); ++m)
                ASSERT_EQ(spool(kPrefix, data, {k, m}, -5, setup), expected)
                    << golden << " cut at " << k << "," << m;
        }
    }

    fs::path dir_;
};

TEST_F(SpoolTest, PlainMessageMatchesGoldenAtEveryCut)
{
    cmap_config.set("SPAM_TAGLINE", "LEFT");
    auto setup = [](SpoolHeaderIo& io) {
        smtp_setup(io);
        // The subject tag and the spam result are separate inputs: subject_tag goes into the
        // Subject line, while spam_code and tag_text are expected to come back unchanged for this
        // message.
        io.subject_tag = "Spam-NO-EHLO-Name ";
        io.spam_code = 4;
        io.tag_text = "Spam-NO-EHLO-Name ";
    };
    check_golden("spool_plain.eml", "spool_plain.golden", setup);

    SpoolHeaderIo io;
    const std::string data = read_file(kFixtures / "spool_plain.eml") + kEnd;
    // check_golden looks only at the stored file, so one more run collects the values the writer
    // hands back.
    spool(kPrefix, data, {}, -5, setup, &io);
    // The returned subject is the original one, without the tag that LEFT puts into the stored
    // line.
    EXPECT_EQ(*io.subject, "Hello");
    // The date comes back as 14 digits, from the year down to the second. An output that was asked
    // for but has no field in the message, like not_after below, stays empty.
    EXPECT_EQ(*io.not_before, "20240102100000");
    EXPECT_EQ(*io.not_after, "");
    // The signature is returned as raw header text, with its folds and its final line end, and not
    // as one unfolded line.
    EXPECT_EQ(*io.dkim_header,
              "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=sel;\r\n"
              "\th=From:To:Subject;\r\n\tb=c2lnbmF0dXJl\r\n");
    EXPECT_EQ(*io.non_rfc822_charset, "");
    EXPECT_EQ(*io.spam_code, 4);
    EXPECT_EQ(*io.tag_text, "Spam-NO-EHLO-Name ");
}

TEST_F(SpoolTest, EightBitMessageMatchesGoldenAtEveryCut)
{
    const std::string data = read_file(kFixtures / "spool_8bit.eml") + kEnd;
    // A first piece that holds an 8-bit byte but not the end of the header
    // is refused as not a mail message; cuts there are checked below.
    const std::size_t first_8bit = data.find_first_of(std::string("\x80\xA4", 2));
    const std::size_t header_end = data.find("\r\n\r\n");
    // A cut at first_8bit leaves that byte to the second piece, so it is still allowed; the first
    // forbidden cut is one further on. From header_end + 4 the first piece holds the whole blank
    // line and is accepted again.
    check_golden("spool_8bit.eml", "spool_8bit.golden", smtp_setup, first_8bit + 1, header_end + 4);

    // Starts at -1 so that the 0 expected below can only come from the call. The cut at header_end
    // puts the 8-bit byte, but no complete blank line, into the first piece.
    int first = -1;
    EXPECT_EQ(spool(kPrefix, data, {header_end}, -5, smtp_setup, nullptr, &first), "<refused>");
    EXPECT_EQ(first, 0);

    SpoolHeaderIo io;
    spool(kPrefix, data, {}, -5, smtp_setup, &io);
    EXPECT_EQ(*io.subject, "中文\t主旨");  // unfolded: the tab of the folded line stays
    // smtp_setup passes in 0 and an empty tag, so both values were set by the writer on finding
    // 8-bit header bytes.
    EXPECT_EQ(*io.spam_code, 1);
    EXPECT_EQ(*io.tag_text, "Spam-Non-RFC822-Header ");
    EXPECT_EQ(*io.non_rfc822_charset, "big5");
}

// Whole-message rewrites: one table row per rule, checked on the stored text.
struct RewriteCase {
    // Printed when the row fails, so it states the rule being tested.
    const char* what;
    // An empty key means the row runs with no configuration at all.
    std::string config_key, config_value;
    std::string header;  // header block without its blank line
    IoSetup setup;
    // Both lists are searched in the whole stored text, trace line and body included. Many
    // patterns start with a line end to pin the match to the start of a line.
    std::vector<std::string> contains, lacks;
};

TEST_F(SpoolTest, HeaderRewriteRules)
{
    // Builds a setup that differs from smtp_setup only in the subject tag. The lambda keeps just
    // the pointer, which is fine for the string literals passed here.
    auto tag = [](const char* t) {
        return [t](SpoolHeaderIo& io) {
            smtp_setup(io);
            io.subject_tag = t;
        };
    };
    const std::vector<RewriteCase> cases = {
        {"LEFT puts the tag before the subject", "SPAM_TAGLINE", "LEFT",
         "Subject: Hello\r\nTo: bob@example.net", tag("Spam-NO-EHLO-Name "),
         {"\r\nSubject: Spam-NO-EHLO-Name Hello\r\n"}, {}},
        {"RIGHT puts it after a blank", "SPAM_TAGLINE", "RIGHT",
         "Subject: Hello\r\nTo: bob@example.net", tag("Spam-NO-EHLO-Name "),
         {"\r\nSubject: Hello Spam-NO-EHLO-Name \r\n"}, {}},
        {"lower-case left leaves the subject", "SPAM_TAGLINE", "left",
         "Subject: Hello\r\nTo: bob@example.net", tag("Spam-NO-EHLO-Name "),
         {"\r\nSubject: Hello\r\n"}, {"Spam-NO-EHLO"}},
        {"no From: Apparently-From and From with the sender", "", "",
         "Subject: s\r\nTo: bob@example.net", smtp_setup,
         {"\r\nApparently-From: <alice@example.com>\r\nFrom: <alice@example.com>\r\n"}, {}},
        {"no To, Cc or Bcc: To and Apparently-To in front", "", "", "From: a@b\r\nSubject: s",
         smtp_setup,
         {"; Mon, 1 Jan 2024 10:00:00 +0000\r\nTo: <bob@example.net>\r\n"
          "Apparently-To: <bob@example.net>\r\nFrom: a@b\r\n"},
         {}},
        {"a To naming the recipient suppresses both", "", "", "From: a@b\r\nTo: Bob <bob@example.net>",
         smtp_setup, {}, {"Apparently-To", "To: <bob"}},
        {"a To naming someone else suppresses both", "", "", "From: a@b\r\nTo: list@example.org",
         smtp_setup, {}, {"Apparently-To", "To: <bob"}},
        {"a Bcc alone keeps the recipient hidden", "", "", "From: a@b\r\nBcc: x@example.org",
         smtp_setup, {}, {"bob@example.net"}},
        {"Apparently lines switched off: only To is added", "SMTP_APPARENTLY_TO_ENABLED", "NO",
         "Subject: s", smtp_setup, {"\r\nTo: <bob@example.net>\r\nSubject: s\r\n"},
         {"Apparently", "From: <alice"}},
        {"a Date field is kept and none is added", "", "", "From: a@b\r\nDate: Tue, 2 Jan 2024 1:00:00 +0000",
         smtp_setup, {"Date: Tue, 2 Jan 2024 1:00:00 +0000\r\n"}, {"Date: Mon"}},
        {"no Date: the trace line's date", "", "", "From: a@b\r\nTo: t@b", smtp_setup,
         {"To: t@b\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody"}, {}},
        {"charset labels renamed", "", "", "Subject: =?CP950?B?YQ==?=\r\nContent-Type: text/plain; charset=cp936",
         smtp_setup, {"Subject: =?big5?B?YQ==?=\r\n", "charset=gb2312\r\n"}, {"CP950", "charset=cp936"}},
        {"delayed-sending fields taken out", "", "", "X-QOR-NOT-SEND-AFTER: 1\r\nx-qor-not-send-before: 2",
         smtp_setup, {}, {"NOT-SEND"}},
        {"trailing blanks cut, blank-only lines dropped", "", "", "X-A: v  \r\n   \r\nX-B: w\t",
         smtp_setup, {"X-A: v\r\nX-B: w\r\n"}, {}},
        {"a folded line never names a field", "SPAM_TAGLINE", "LEFT",
         "X-Note: a\r\n Subject: not a subject\r\n To: no-one", tag("T "),
         {"X-Note: a\r\n Subject: not a subject\r\n To: no-one\r\n", "To: <bob"}, {"T not"}},
        {"spam code 0 adds no spam field", "", "", "Subject: s", smtp_setup, {}, {"X-QOR-SPAM"}},
        {"a lone CR or LF inside a field leaves a folded line", "", "",
         "Subject: a\rb\r\nX-A: c\nd\nX-B: e", smtp_setup,
         {"\r\nSubject: a\r\n b\r\nX-A: c\r\n d\r\nX-B: e\r\n"}, {}},
    };
    for (const auto& c : cases) {
        // Without this a row would still see the setting of the row before it.
        cmap_config.clear();
        if (!c.config_key.empty()) cmap_config.set(c.config_key, c.config_value);
        const std::string stored = spool(kPrefix, c.header + "\r\n\r\nbody" + kEnd, {}, -5, c.setup);
        for (const auto& s : c.contains) EXPECT_NE(stored.find(s), std::string::npos) << c.what << "\n" << stored;
        for (const auto& s : c.lacks) EXPECT_EQ(stored.find(s), std::string::npos) << c.what << "\n" << stored;
        // Holds for every row: the trace line stays first and untouched, and the body follows one
        // blank line with the end marker cut off.
        EXPECT_TRUE(stored.starts_with(kPrefix)) << c.what;
        EXPECT_TRUE(stored.ends_with("\r\n\r\nbody")) << c.what;
    }
}

TEST_F(SpoolTest, EightBitSubjectWithoutCharsetAndExemptClients)
{
    // The message has 8-bit bytes in its Subject and no Content-Type that would name a charset for
    // them.
    const std::string msg = "Subject: \xA4\xA4\r\nTo: t@b\r\n\r\nbody" + kEnd;
    SpoolHeaderIo io;
    const std::string stored = spool(kPrefix, msg, {}, -5, smtp_setup, &io);
    // With no charset to decode the bytes, the caller gets a fixed notice in place of the subject.
    EXPECT_EQ(*io.subject, "Failed to follow rfc 822, email subject can not be displayed");
    // The rewritten Subject, now carrying the tag, moves behind the other fields. Its 8-bit bytes
    // are stored as they came.
    EXPECT_NE(stored.find("To: t@b\r\nSubject: Spam-Non-RFC822-Header \xA4\xA4\r\n"), std::string::npos);
    EXPECT_EQ(stored.find("X-QOR-NON-RFC822"), std::string::npos);
    EXPECT_NE(stored.find("X-QOR-SPAM: 1\r\n"), std::string::npos);

    // A live session of a white-listed client keeps its 8-bit Subject in place.
    auto exempt = [](SpoolHeaderIo& io) {
        smtp_setup(io);
        // Only the second value differs from smtp_setup, so the changed outcome below comes from
        // the exemption alone.
        io.session = SpoolSessionFields{168, 1};
    };
    const std::string kept = spool(kPrefix, msg, {}, -5, exempt, &io);
    EXPECT_NE(kept.find("\r\nSubject: \xA4\xA4\r\nTo: t@b\r\n"), std::string::npos);
    EXPECT_EQ(*io.spam_code, 0);
    EXPECT_EQ(kept.find("X-QOR-SPAM"), std::string::npos);
}

TEST_F(SpoolTest, AppendStyleCall)
{
    // IMAP APPEND: empty prefix, no subject output, only spam code and tag.
    auto append = [](SpoolHeaderIo& io) {
        io.spam_code = 0;
        io.tag_text = "";
    };
    const std::string msg = "Subject: \xC3\xA4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n";
    // An adjustment of 0 keeps the final line end, as there is no end marker to cut. The exact
    // comparison also shows that no To, From or Date line is added when there is no sender,
    // recipient or trace line.
    const std::string stored = spool("", msg, {}, 0, append);
    EXPECT_EQ(stored,
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Subject: Spam-Non-RFC822-Header \xC3\xA4\r\nX-QOR-SPAM: 1\r\n\r\nbody\r\n");
}

TEST_F(SpoolTest, HeaderWithoutBlankLine)
{
    // A last piece without a blank line is all header.
    EXPECT_EQ(spool("", "Subject: only" + kEnd, {}, -5, smtp_setup),
              "To: <bob@example.net>\r\nApparently-To: <bob@example.net>\r\n"
              "Apparently-From: <alice@example.com>\r\nFrom: <alice@example.com>\r\n"
              "Subject: only\r\n\r\n");

    // A first piece without a blank line and with an 8-bit byte is refused;
    // the prefix stays written for the caller to delete.
    const std::string path = (dir_ / "bin.eml").string();
    {
        // The inner scope destroys the writer before the file is read.
        SpoolWriter w;
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, "\x89PNG\r\n\x1a\n", path, 0, w), 0);
    }
    EXPECT_EQ(read_file(path), kPrefix);

    // A header block longer than the hold limit is written as it stands and
    // the rest follows as body.
    const std::string line = "X-Pad: " + std::string(990, 'p') + "\r\n";
    std::string big;
    while (big.size() <= UTL_SPOOL_MAX_HEADER_BYTES) big += line;
    // The cut falls exactly behind the oversized header, so the first call holds nothing but
    // header lines. The empty setup gives no addresses, so any added field would show in the
    // comparison.
    const std::string stored = spool("", big + "tail" + kEnd, {big.size()}, -5,
                                     [](SpoolHeaderIo&) {});
    // A blank line is put between the header and the rest, so that "tail" is read as body and not
    // as another header line.
    EXPECT_EQ(stored, big + "\r\ntail");
}

TEST_F(SpoolTest, RefusesAndAppends)
{
    const std::string path = (dir_ / "m.eml").string();
    {
        SpoolWriter w;
        // An empty first chunk is refused before the file is created.
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, "", path, 0, w), 0);
        EXPECT_FALSE(fs::exists(path));
    }
    // The sender is written into header lines of its own, so a CR or LF in it would end that line
    // and start a new field. The next block checks the same rule for the recipient.
    for (const char* bad : {"a@b\r\nBcc: x@y", "a@b\n", "a@b\r"}) {
        SpoolWriter w;
        w.io.sender = std::string(bad);
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, "Subject: s\r\n\r\nb", path, 0, w), 0);
    }
    {
        SpoolWriter w;
        w.io.recipient = std::string("b@c\r\nX: 1");
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, "Subject: s\r\n\r\nb", path, 0, w), 0);
    }
    // The NUL is added as a character because a plain literal would end at it, and the string
    // would then be an ordinary address.
    std::string with_nul = std::string("a@b") + '\0';
    {
        SpoolWriter w;
        w.io.recipient = with_nul;
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, "Subject: s\r\n\r\nb", path, 0, w), 0);
    }
    // Checked once for all the refusals above: none of them may leave a file behind.
    EXPECT_FALSE(fs::exists(path));

    // A writer that finds the file not empty appends the chunk as it is.
    std::ofstream(path, std::ios::binary) << "existing";
    {
        SpoolWriter w;
        // The length 17 is needed because of the NUL inside: 10 bytes of Subject, 4 for the two
        // line ends, then "b", NUL and "c". Reading back gives 8 + 17 = 25 bytes, so the prefix is
        // not written in this case.
        EXPECT_EQ(UTL_email_write_spool_data(kPrefix, std::string("Subject: s\r\n\r\nb\0c", 17) + kEnd, path, -5, w), 1);
        EXPECT_EQ(UTL_email_finish_spool_data(w), 1);
    }
    EXPECT_EQ(read_file(path), std::string("existingSubject: s\r\n\r\nb\0c", 25));

    // Nothing opened: finishing reports it.
    SpoolWriter idle;
    EXPECT_EQ(UTL_email_finish_spool_data(idle), 0);
    // The writer doesn't create missing directories, so opening a file below "no" fails and the
    // call returns 0.
    EXPECT_EQ(UTL_email_write_spool_data("", "x", (dir_ / "no" / "such.eml").string(), 0, idle), 0);
}

// Rewrites the name in front of an address as a quoted Base64 encoded word. Quotes and surrounding
// blanks are removed first, so both spellings of Wang encode the same four bytes to "V2FuZw==".
// Without a name or a complete address in angle brackets the call returns 0 and the text stays as
// it was.
TEST(SpoolDisplayName, EncodesTheName)
{
    struct {
        const char* in;
        int result;
        const char* out;
    } cases[] = {
        {"\"Wang\" <w@example.com>", 1, "\"=?UTF-8?B?V2FuZw==?=\" <w@example.com>"},
        {"  Wang   <w@example.com>", 1, "\"=?UTF-8?B?V2FuZw==?=\" <w@example.com>"},
        {"<w@example.com>", 0, "<w@example.com>"},
        {"w@example.com", 0, "w@example.com"},
        {"Wang <", 0, "Wang <"},
    };
    for (const auto& c : cases) {
        std::string v = c.in;
        EXPECT_EQ(UTL_email_encode_display_name(&v), c.result) << c.in;
        EXPECT_EQ(v, c.out) << c.in;
    }
    // A name of 257 bytes is too long to be encoded, although the address itself is well formed.
    std::string longname = std::string(257, 'n') + " <a@b>";
    EXPECT_EQ(UTL_email_encode_display_name(&longname), 0);
}

}  // namespace
