// The SMTP end-of-data state machine: the end marker wherever reads split it,
// dot-unstuffing at every line start, bytes kept as sent, the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/DataReader.h"

namespace {

struct Outcome {
    bool complete = false;
    std::size_t taken = 0;  // bytes of the input the reader took
    std::string content;    // everything take_piece() handed out
    bool oversize = false;
    std::int64_t size = 0;
};

// Feeds `input` cut at the given offsets, taking pieces after every read the
// way the spooler does.
Outcome run(const std::string& input, const std::vector<std::size_t>& cuts, std::int64_t max = 0)
{
    DataReader r(max);
    Outcome out;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(input.size());
    for (std::size_t end : ends) {
        if (end < from || r.complete()) continue;
        std::string_view part(input.data() + from, end - from);
        out.taken += r.feed(part);
        from = end;
        out.content += r.take_piece();
    }
    out.complete = r.complete();
    out.oversize = r.oversize();
    out.size = r.size();
    return out;
}

std::string nul_text() { return std::string("a\0b\r\n", 5); }

struct Case {
    const char* name;
    std::string input;
    bool complete;
    std::string content;
    std::size_t taken;  // npos: all of the input
};

const std::size_t kAll = std::string::npos;

std::vector<Case> cases()
{
    return {
        {"plain", "Subject: x\r\n\r\nbody\r\n.\r\n", true, "Subject: x\r\n\r\nbody\r\n", kAll},
        {"empty message", ".\r\n", true, "", kAll},
        {"empty line only", "\r\n.\r\n", true, "\r\n", kAll},
        {"stuffed first line", "..x\r\n.\r\n", true, ".x\r\n", kAll},
        {"stuffed later line", "a\r\n..\r\n...b\r\n.\r\n", true, "a\r\n.\r\n..b\r\n", kAll},
        {"single dot before text kept", "a\r\n.b\r\n.\r\n", true, "a\r\n.b\r\n", kAll},
        {"QUIT is a body line", "QUIT\r\n.\r\n", true, "QUIT\r\n", kAll},
        {"NUL bytes kept", nul_text() + ".\r\n", true, nul_text(), kAll},
        {"bare LF dot is data", "a\n.\nb\n.\r\nc\r\n.\r\n", true, "a\n.\nb\n.\r\nc\r\n", kAll},
        {"bare CR before dot is data", "a\r.\r\n.\r\n", true, "a\r.\r\n", kAll},
        {"dot CR CR", "a\r\n.\r\r\n.\r\n", true, "a\r\n.\r\r\n", kAll},
        {"bytes after the marker left", "a\r\n.\r\nQUIT\r\n", true, "a\r\n", 6},
        {"no marker yet", "a\r\n.\r", false, "a", kAll},
        {"marker not at line start", "a.\r\n", false, "a.", kAll},
        // The DATA line's LF read apart from its CR comes first.
        {"LF of the DATA line, empty message", "\n.\r\n", true, "", kAll},
        {"LF of the DATA line, stuffed first line", "\n..x\r\n.\r\n", true, ".x\r\n", kAll},
        {"LF later is data", "a\r\n\n.\r\n.\r\n", true, "a\r\n\n.\r\n", kAll},
    };
}

} // namespace

TEST(DataReader, CasesInOneRead)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.input, {});
        EXPECT_EQ(o.complete, c.complete);
        if (c.complete) {
            EXPECT_EQ(o.content, c.content);
        }
        EXPECT_EQ(o.taken, c.taken == kAll ? c.input.size() : c.taken);
    }
}

// Every case cut at every offset, and at every pair of offsets: the result
// never depends on where the reads end.
TEST(DataReader, CasesSplitAnywhere)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::size_t n = c.input.size();
        for (std::size_t a = 0; a <= n; ++a) {
            for (std::size_t b = a; b <= n; ++b) {
                Outcome o = run(c.input, {a, b});
                ASSERT_EQ(o.complete, c.complete) << "cuts " << a << "," << b;
                if (c.complete) {
                    ASSERT_EQ(o.content, c.content) << "cuts " << a << "," << b;
                }
                ASSERT_EQ(o.taken, c.taken == kAll ? n : c.taken) << "cuts " << a << "," << b;
            }
        }
    }
}

TEST(DataReader, ByteByByte)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> cuts;
        for (std::size_t i = 1; i < c.input.size(); ++i) cuts.push_back(i);
        Outcome o = run(c.input, cuts);
        EXPECT_EQ(o.complete, c.complete);
        if (c.complete) {
            EXPECT_EQ(o.content, c.content);
        }
    }
}

// Large data in many reads, with a ".." line starting each read.
TEST(DataReader, StuffingAtEveryReadStart)
{
    std::string input, expect;
    std::vector<std::size_t> cuts;
    for (int i = 0; i < 500; ++i) {
        cuts.push_back(input.size());
        input += "..line " + std::to_string(i) + "\r\n";
        expect += ".line " + std::to_string(i) + "\r\n";
    }
    input += ".\r\n";
    Outcome o = run(input, cuts);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(o.content, expect);
    EXPECT_EQ(o.size, static_cast<std::int64_t>(expect.size()));
}

TEST(DataReader, SizeLimit)
{
    struct Limit {
        const char* name;
        std::size_t content;  // content bytes: 'x' and the last line's CR LF
        std::int64_t max;
        bool oversize;
    };
    const Limit limits[] = {
        {"at the limit", 100, 100, false},
        {"one below", 99, 100, false},
        {"one over", 101, 100, true},
        {"far over", 5000, 100, true},
        {"no limit", 5000, 0, false},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        const std::string content = std::string(l.content - 2, 'x') + "\r\n";
        const std::string input = content + ".\r\nNOOP\r\n";
        // Read in pieces of 7 bytes, so the limit falls inside a read.
        std::vector<std::size_t> cuts;
        for (std::size_t i = 7; i < input.size(); i += 7) cuts.push_back(i);
        Outcome o = run(input, cuts, l.max);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(o.oversize, l.oversize);
        EXPECT_EQ(o.size, static_cast<std::int64_t>(l.content));
        // The rest of an oversized message is read up to its marker, not past it.
        EXPECT_EQ(o.taken, input.size() - 6);
        if (l.oversize) {
            // Nothing is handed out past the limit.
            EXPECT_LE(o.content.size(), static_cast<std::size_t>(l.max));
        } else {
            EXPECT_EQ(o.content, content);
        }
    }
}
