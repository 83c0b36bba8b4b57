// The command reader: where each command ends, what it keeps, streams,
// skips or refuses, fed whole, cut at every offset, and one byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "server/CommandReader.h"

namespace {

using Event = CommandReader::Event;
using Outcome = CommandReader::Outcome;

struct Limits {
    std::size_t command = 8190;
    std::size_t literal = 4096;
    bool literals = true;
};

// Feeds `input` in the pieces `cuts` make, as a session does (an LF right
// after a CR that ended the bytes at hand belongs to that CR). `decisions`
// holds one letter per APPEND message (s stream, x skip). The log: "[n]" an
// invitation, "<n>" a message announced, then per command its outcome and
// text; the streamed bytes at the end.
std::string run(const Limits& limits, const std::string& input, const std::string& decisions,
                const std::vector<std::size_t>& cuts)
{
    CommandReader r(limits.command, limits.literal);
    r.set_literals(limits.literals);
    std::string log, streamed;
    std::size_t next = 0;
    bool skip_lf = false;
    auto complete = [&] {
        switch (r.outcome()) {
        case Outcome::run: log += "(" + r.text() + ")"; break;
        case Outcome::appended: log += r.extra() ? "(appended, extra)" : "(appended)"; break;
        case Outcome::answered: log += "(answered)"; break;
        case Outcome::too_long: log += "(too long: " + r.text().substr(0, r.text().find(' ')) + ")"; break;
        }
    };
    std::size_t at = 0;
    std::vector<std::size_t> edges = cuts;
    edges.push_back(input.size());
    for (std::size_t edge : edges) {
        std::string in = input.substr(at, edge - at);
        at = edge;
        if (skip_lf && !in.empty() && in[0] == '\n') in.erase(0, 1);
        if (!in.empty()) skip_lf = false;
        while (!in.empty()) {
            const Event e = r.Feed(in, &streamed);
            if (r.cr_at_end()) skip_lf = true;
            if (e == Event::invite) {
                log += "[" + std::to_string(r.need()) + "]";
            } else if (e == Event::message) {
                log += "<" + std::to_string(r.need()) + (r.non_sync() ? "+" : "") + ">";
                const char d = next < decisions.size() ? decisions[next++] : 's';
                if (d == 's') r.Stream();
                else r.Skip();
                if (!r.active()) complete();
            } else if (e == Event::complete) {
                complete();
            }
        }
    }
    return log + " {" + streamed + "}" + (r.active() ? " active" : "");
}

std::string lines_in(const std::string& body)
{
    // A literal's bytes that read as commands.
    std::string out;
    while (out.size() < body.size()) out += "x9 CREATE Bar\r\n";
    return out.substr(0, body.size());
}

TEST(CommandReader, EndsEachCommandAtTheSamePlaceWhateverTheReads)
{
    const Limits imap;
    Limits small;  // small limits, so that crossing them is short to write
    small.command = 60;
    small.literal = 40;
    Limits line_only;
    line_only.literals = false;
    line_only.command = 12;
    const std::string k5000 = lines_in(std::string(5000, ' '));
    const std::string d50(50, 'd');
    const std::string injected = "z1 CREATE Injected1\r\n\r\nz2 NOOP\r\n";  // a literal of 21 bytes, and more
    struct Case {
        const Limits& limits;
        std::string input, decisions, expect;
    } cases[] = {
        // A literal kept; what follows its line is the next command.
        {imap, "a1 LOGIN bob {5}\r\npass5\r\na2 NOOP\r\n", "",
         "[5](a1 LOGIN bob {5}\r\npass5)(a2 NOOP) {}"},
        // The rest of the line announces the next literal.
        {imap, "a1 LOGIN {3+}\r\nbob {4}\r\npass\r\nz\r\n", "", "[4](a1 LOGIN {3+}\r\nbob {4}\r\npass)(z) {}"},
        // Literal bytes that look like line ends and announcements are data.
        {imap, "a1 SELECT {6+}\r\n{1}\r\n\n\r\nb1 NOOP\r\n", "", "(a1 SELECT {6+}\r\n{1}\r\n\n)(b1 NOOP) {}"},
        // Zero-byte literals are literals: the command goes on with the rest
        // of the line, and "{0}" is invited.
        {imap, "a1 SEARCH SUBJECT {0+}\r\n z5 CREATE Zero5\r\n", "",
         "(a1 SEARCH SUBJECT {0+}\r\n z5 CREATE Zero5) {}"},
        {imap, "a1 SEARCH SUBJECT {0}\r\n z5 CREATE Zero5\r\nb\r\n", "",
         "[0](a1 SEARCH SUBJECT {0}\r\n z5 CREATE Zero5)(b) {}"},
        // One rule for line ends, after a literal too: CR LF, LF, or a lone CR.
        {imap, "t4 SEARCH SUBJECT {2}\r\nab\rt5 NOOP\r\nt6 NOOP\n", "",
         "[2](t4 SEARCH SUBJECT {2}\r\nab)(t5 NOOP)(t6 NOOP) {}"},
        {imap, "a1 NOOP\rb1 NOOP\nc1 NOOP\r\n\r\r\n", "", "(a1 NOOP)(b1 NOOP)(c1 NOOP)()() {}"},
        // APPEND's message streamed out; a second literal after it is
        // skipped and marks the command.
        {imap, "a1 APPEND INBOX {5+}\r\nabcde {16+}\r\nz1 DELETE Victim\r\nz2 NOOP\r\n", "s",
         "<5+>(appended, extra)(z2 NOOP) {abcde}"},
        {imap, "a1 APPEND INBOX {5}\r\nab\r\nd\r\nz2 NOOP\r\n", "s", "<5>(appended)(z2 NOOP) {ab\r\nd}"},
        // The mailbox as a literal, then the message.
        {imap, "a1 APPEND {4+}\r\nDrop {3+}\r\nabc\r\n", "s", "<3+>(appended) {abc}"},
        // A message the command refused: skipped (non-synchronising) or not
        // awaited (synchronising).
        {imap, "a1 APPEND INBOX {5+}\r\nx9 NO\r\nb1 NOOP\r\n", "x", "<5+>(answered)(b1 NOOP) {}"},
        {imap, "a1 APPEND INBOX {5}\r\nb1 NOOP\r\n", "x", "<5>(answered)(b1 NOOP) {}"},
        // A literal too large for its command: refused at its announcement,
        // skipped or not awaited, never run.
        {imap, "a1 SEARCH SUBJECT {5000}\r\nb1 NOOP\r\n", "", "(too long: a1)(b1 NOOP) {}"},
        {imap, "a1 CREATE Foo {5000+}\r\n" + k5000 + "\r\nb1 NOOP\r\n", "", "(too long: a1)(b1 NOOP) {}"},
        {imap, "a1 X {99999999999999999999999999}\r\nb1 NOOP\r\n", "", "(too long: a1)(b1 NOOP) {}"},
        // A command that crosses the limit with its literals: refused at the
        // announcement that would take it past, its literals skipped.
        {small, "a1 DELETE D {20+}\r\n" + std::string(20, 'x') + " {20+}\r\n" + lines_in(std::string(20, ' ')) +
                    " {20+}\r\n" + lines_in(std::string(20, ' ')) + "\r\nb1 NOOP\r\n",
         "", "(too long: a1)(b1 NOOP) {}"},
        // Grown past the limit in the rest of a line.
        {small, "a1 DELETE {2+}\r\nDx " + std::string(60, 'y') + "\r\nb1 NOOP\r\n", "", "(too long: a1)(b1 NOOP) {}"},
        // A line past the limit is followed to its end; the literal its tail
        // announces is skipped (non-synchronising) or not awaited.
        {small, "a1 SEARCH TEXT " + d50 + " BODY {21+}\r\nz1 CREATE Injected1\r\n\r\nz2 NOOP\r\n", "",
         "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 SEARCH TEXT " + d50 + " BODY {21}\r\nz2 NOOP\r\n", "", "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 APPEND INBOX " + d50 + " {5+}\r\nx9 NO\r\nz2 NOOP\r\n", "", "(too long: a1)(z2 NOOP) {}"},
        // Past the limit or not, a line announces the same literal when it
        // ends the same way: white space after the announcement, leading
        // zeros, an announcement longer than any tail of the line.
        {small, "a1 SEARCH TEXT " + d50 + " BODY {21+}" + std::string(70, ' ') + "\r\n" + injected, "",
         "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 SEARCH TEXT " + d50 + " BODY {21+} \t\v\f\t \r\n" + injected, "", "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 SEARCH TEXT " + d50 + " BODY {" + std::string(100, '0') + "21+}\r\n" + injected, "",
         "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 SEARCH BODY {21+}" + std::string(90, ' ') + "\r\n" + injected, "", "(too long: a1)(z2 NOOP) {}"},
        {small, "a1 SEARCH BODY {" + std::string(80, '0') + "21}\r\nz2 NOOP\r\n", "", "(too long: a1)(z2 NOOP) {}"},
        // The same ends on a line within the limit: the literal is taken.
        {small, "a1 X {2+} \t\v\f\r\nab\r\nb1 NOOP\r\n", "", "(a1 X {2+} \t\v\f\r\nab)(b1 NOOP) {}"},
        {small, "a1 X {0002}\r\nab\r\n", "", "[2](a1 X {0002}\r\nab) {}"},
        // At the limit a command runs; past it, it does not.
        {small, "a1 X " + std::string(55, 'y') + "\r\na2 X " + std::string(56, 'y') + "\r\n", "",
         "(a1 X " + std::string(55, 'y') + ")(too long: a2) {}"},
        // SMTP and POP3: a command is its line.
        {line_only, "NOOP {5}\r\nFOO\r\n", "", "(NOOP {5})(FOO) {}"},
        {line_only, "EXPN xxxxxxxxxxx\r\nNOOP\r\n", "", "(too long: EXPN)(NOOP) {}"},
    };
    for (const Case& c : cases) {
        const std::string whole = run(c.limits, c.input, c.decisions, {});
        EXPECT_EQ(whole, c.expect) << c.input;
        std::vector<std::size_t> every;
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            EXPECT_EQ(run(c.limits, c.input, c.decisions, {cut}), whole) << c.input << " cut at " << cut;
            every.push_back(cut);
        }
        EXPECT_EQ(run(c.limits, c.input, c.decisions, every), whole) << c.input << " byte by byte";
    }
}

TEST(CommandReader, HoldsAnUnfinishedCommand)
{
    const Limits imap;
    EXPECT_EQ(run(imap, "a1 NO", "", {}), " {} active");
    EXPECT_EQ(run(imap, "a1 LOGIN {3}\r\nab", "", {}), "[3] {} active");
    EXPECT_EQ(run(imap, "a1 NOOP\r\n", "", {}), "(a1 NOOP) {}");
}

TEST(LiteralAnnouncement, SizesAndForms)
{
    const std::size_t huge = static_cast<std::size_t>(-1);
    const std::string zeros(300, '0');
    struct Case {
        std::string line;
        bool announced;
        std::size_t size;
        bool non_sync;
        std::size_t start;
    } cases[] = {
        {"a1 LOGIN {12}", true, 12, false, 9},
        {" x {7+} \t\v\f", true, 7, true, 3},
        {"a1 X {0}", true, 0, false, 5},
        {"a1 X {0+}", true, 0, true, 5},
        {"{" + zeros + "29+}", true, 29, true, 0},
        {"a {99999999999999999999999999+}", true, huge, true, 2},
        {"a {" + zeros + "99999999999999999999999999}", true, huge, false, 2},
        {"a {{5}", true, 5, false, 3},
        {"a \"{5}\" {6}", true, 6, false, 8},
        {"a1 NOOP", false, 0, false, 0},
        {"a1 X {}", false, 0, false, 0},
        {"a1 X {+}", false, 0, false, 0},
        {"a1 X {1a}", false, 0, false, 0},
        {"a1 X {-1}", false, 0, false, 0},
        {"a1 X {1++}", false, 0, false, 0},
        {"a1 X {1+ }", false, 0, false, 0},
        {"a1 X {5}}", false, 0, false, 0},
        {"a1 X {5} x", false, 0, false, 0},
        {"a1 X \"{5}\"", false, 0, false, 0},
        {"}", false, 0, false, 0},
    };
    for (const Case& c : cases) {
        const LiteralAnnouncement a = LiteralAnnouncement::Of(c.line);
        EXPECT_EQ(a.announced(), c.announced) << c.line;
        if (!c.announced) continue;
        EXPECT_EQ(a.size(), c.size) << c.line;
        EXPECT_EQ(a.non_sync(), c.non_sync) << c.line;
        EXPECT_EQ(a.start(), c.start) << c.line;
    }
}

// Random lines (0 to 20,000 bytes) that end in announcements with up to 300
// leading zeros and up to 9,000 bytes of white space, in partial ones, in
// "{" inside quoted strings and in huge sizes: fed in random pieces the
// recognizer answers as fed whole; and the reader, whose command limit the
// line is within or past, takes the same literal either way.
TEST(LiteralAnnouncement, AnyCutAnswersAsTheWholeLine)
{
    std::mt19937 rng(4807);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::string blanks = " \t\v\f";
    const std::string atoms[] = {"a1 SEARCH TEXT ", "\"x{5}\" ", "{", "}", "+", "{12", "{3+", "7}", " ", "d"};
    auto random_line = [&] {
        std::string line;
        const std::size_t body = pick(4) == 0 ? pick(20000) : pick(200);
        while (line.size() < body) line += atoms[pick(std::size(atoms))];
        switch (pick(5)) {
        case 0: break;  // whatever the atoms ended with
        case 1:
            line += "{" + std::string(pick(301), '0') + std::to_string(rng() % 100000) + (pick(2) ? "+}" : "}");
            break;
        case 2: line += "{" + std::string(pick(40), '9') + "}"; break;
        case 3: line += std::string("{12+").substr(0, 1 + pick(4)); break;
        default: line += "{" + std::to_string(pick(50)) + "+} \"{3}\""; break;
        }
        const std::size_t trail = pick(3) == 0 ? pick(9001) : pick(8);
        for (std::size_t i = 0; i < trail; ++i) line += blanks[pick(blanks.size())];
        return line;
    };
    for (int round = 0; round < 400; ++round) {
        const std::string line = random_line();
        const LiteralAnnouncement whole = LiteralAnnouncement::Of(line);
        LiteralAnnouncement cut;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t n = std::min(line.size() - at, 1 + (pick(3) == 0 ? pick(4) : pick(3000)));
            cut.Feed(std::string_view(line).substr(at, n));
            at += n;
        }
        ASSERT_EQ(cut.announced(), whole.announced()) << line.substr(0, 200);
        if (whole.announced()) {
            ASSERT_EQ(cut.size(), whole.size()) << line.substr(0, 200);
            ASSERT_EQ(cut.non_sync(), whole.non_sync()) << line.substr(0, 200);
            ASSERT_EQ(cut.start(), whole.start()) << line.substr(0, 200);
        }
        // The reader: a limit above the line keeps it, one below refuses it;
        // a non-synchronising literal of a few bytes after it is taken (kept
        // or skipped) in both, and the command after it runs in both.
        if (!whole.announced() || !whole.non_sync() || whole.size() > 64) continue;
        const std::string input = "a1 " + line + "\r\n" + std::string(whole.size(), 'L') + "\r\nb1 NOOP\r\n";
        Limits kept, refused;
        kept.command = kept.literal = input.size() + 10;
        refused.command = 8;
        refused.literal = 4096;
        const std::string taken = run(kept, input, "", {});
        ASSERT_EQ(taken.substr(taken.size() - 12), "(b1 NOOP) {}") << line.substr(0, 200);
        ASSERT_EQ(run(refused, input, "", {}), "(too long: a1)(b1 NOOP) {}") << line.substr(0, 200);
    }
}

}  // namespace
