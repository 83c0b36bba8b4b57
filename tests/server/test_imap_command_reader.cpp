// The IMAP command reader: where a command that announced a literal ends,
// what it keeps, streams or skips, fed whole, cut at every offset, and one
// byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/ImapCommandReader.h"

namespace {

const char* mode_name(ImapCommandReader::Mode m)
{
    switch (m) {
    case ImapCommandReader::Mode::keep: return "keep";
    case ImapCommandReader::Mode::stream: return "stream";
    default: return "skip";
    }
}

// Runs the command that `first` (a line announcing a literal) begins over
// `input` written in the pieces `cuts` make; `decisions` holds one letter per
// announcement (k keep, s stream, x skip). The log of what the reader
// reported, the bytes it streamed out, and the bytes after the command.
std::string run(std::size_t limit, const std::string& first, const std::string& input, const std::string& decisions,
                const std::vector<std::size_t>& cuts)
{
    ImapCommandReader r(limit);
    std::string log, streamed, after;
    std::size_t next = 0;
    bool done = false;
    auto decide = [&] {
        log += "[" + std::to_string(r.need()) + (r.non_sync() ? "+" : "") + "]";
        const char d = next < decisions.size() ? decisions[next++] : 'k';
        if (d == 'k') r.Keep();
        else if (d == 's') r.Stream();
        else r.Skip();
    };
    auto complete = [&] {
        done = true;
        log += std::string("(") + mode_name(r.mode()) + (r.streamed() ? " streamed" : "") +
               (r.extra() ? " extra" : "") + (r.too_long() ? " too long" : "") + ")";
        if (r.mode() == ImapCommandReader::Mode::keep) log += r.text();
    };
    r.Begin(first);
    decide();
    if (!r.active()) complete();
    std::size_t at = 0;
    std::vector<std::size_t> edges = cuts;
    edges.push_back(input.size());
    for (std::size_t edge : edges) {
        std::string in = input.substr(at, edge - at);
        at = edge;
        while (!in.empty()) {
            if (done) {
                after += in;
                break;
            }
            const ImapCommandReader::Event e = r.Feed(in, &streamed);
            if (e == ImapCommandReader::Event::announced) {
                decide();
                if (!r.active()) complete();
            } else if (e == ImapCommandReader::Event::complete) {
                complete();
            }
        }
    }
    return log + " {" + streamed + "} <" + after + ">";
}

TEST(ImapCommandReader, EndsTheCommandAtTheSamePlaceWhateverTheReads)
{
    struct Case {
        std::size_t limit;
        std::string first, input, decisions, expect;
    } cases[] = {
        // A literal kept; what follows its line is the next command.
        {8192, "a1 LOGIN bob {5}", "pass5\r\na2 NOOP\r\n", "k",
         "[5](keep)a1 LOGIN bob {5}\r\npass5\r\n {} <a2 NOOP\r\n>"},
        // The rest of the line announces the next literal.
        {8192, "a1 LOGIN {3+}", "bob {4}\r\npass\r\nz\r\n", "kk",
         "[3+][4](keep)a1 LOGIN {3+}\r\nbob {4}\r\npass\r\n {} <z\r\n>"},
        // Literal bytes that look like line ends and announcements are data.
        {8192, "a1 SELECT {6+}", "{1}\r\n\n\r\nb1 NOOP\r\n", "k",
         "[6+](keep)a1 SELECT {6+}\r\n{1}\r\n\n\r\n {} <b1 NOOP\r\n>"},
        // A message streamed out; a second literal after it is skipped and
        // makes the command one to refuse.
        {8192, "a1 APPEND INBOX {5+}", "abcde {16+}\r\nz1 DELETE Victim\r\nz2 NOOP\r\n", "sx",
         "[5+][16+](skip streamed extra) {abcde} <z2 NOOP\r\n>"},
        {8192, "a1 APPEND INBOX {5}", "ab\r\nd\r\nz2 NOOP\r\n", "s", "[5](stream streamed) {ab\r\nd} <z2 NOOP\r\n>"},
        // Refused: non-synchronising literals are skipped, as far as the
        // line that ends without one or with a synchronising one (which the
        // client waits to be invited for).
        {8192, "a1 X {3+}", "abc {2+}\r\nde {4}\r\nb1 NOOP\r\n", "x", "[3+](skip) {} <b1 NOOP\r\n>"},
        {8192, "a1 X {3}", "b1 NOOP\r\n", "x", "[3](skip) {} <b1 NOOP\r\n>"},
        // Past the limit of a command: the rest is skipped through its end.
        {40, "a1 LOGIN {10+}", "0123456789 yyyyyyyyyyyyyyyyyyyyyyyy {2+}\r\nzz\r\nb1\r\n", "k",
         "[10+](skip too long) {} <b1\r\n>"},
    };
    for (const Case& c : cases) {
        const std::string whole = run(c.limit, c.first, c.input, c.decisions, {});
        EXPECT_EQ(whole, c.expect) << c.first;
        std::vector<std::size_t> every;
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            EXPECT_EQ(run(c.limit, c.first, c.input, c.decisions, {cut}), whole) << c.first << " cut at " << cut;
            every.push_back(cut);
        }
        EXPECT_EQ(run(c.limit, c.first, c.input, c.decisions, every), whole) << c.first << " byte by byte";
    }
}

TEST(ImapCommandReader, AnnouncedSizes)
{
    bool non_sync = false;
    EXPECT_EQ(ImapCommandReader::Announced("a1 LOGIN {12}", &non_sync), 12u);
    EXPECT_FALSE(non_sync);
    EXPECT_EQ(ImapCommandReader::Announced(" x {7+} \r\n", &non_sync), 7u);
    EXPECT_TRUE(non_sync);
    for (const char* none : {"a1 NOOP", "a1 X {}", "a1 X {+}", "a1 X {0}", "a1 X {0+}", "a1 X {1a}", "}"}) {
        EXPECT_EQ(ImapCommandReader::Announced(none, &non_sync), 0u) << none;
        EXPECT_FALSE(non_sync) << none;
    }
    EXPECT_EQ(ImapCommandReader::Announced("a {99999999999999999999999999+}", &non_sync), static_cast<std::size_t>(-1));
}

}  // namespace
