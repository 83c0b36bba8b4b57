/*
 * Checks how IMAP sequence sets such as "1:3,*" are read, stored and walked. Expansion turns the
 * text into ranges limited to a highest number; the tests then look at the result by walking it,
 * counting it or asking for single numbers. A caller-owned stop flag can end both reading and
 * walking. Random sets check that the stored ranges keep their order and limit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "message/ImapSequence.h"

namespace {

// The numbers of a set in walking order, as "a b c".
std::string walk(const SequenceSet& s)
{
    std::string out;
    // Returning true asks for the next number; the order is that of the set, not sorted.
    s.for_each([&](std::uint64_t n) {
        if (!out.empty()) out += ' ';
        out += std::to_string(n);
        return true;
    });
    return out;
}

struct SeqCase {
    const char* set;
    // Wide and signed, so that both the largest 32-bit number and the refused -1 fit.
    std::int64_t highest;
    int result;
    const char* numbers;
};

TEST(ImapSequence, TableAgainstHighest)
{
    // Ranges are put in order and then cut at the highest number. With 10 as highest, "20:*"
    // becomes 10 to 20 and leaves 10, while "12:15" has nothing left. A range with an unreadable
    // end gives -2, but elements read before it remain.
    const SeqCase cases[] = {
        {"2:4", 10, 1, "2 3 4"},
        {"4:2", 10, 1, "2 3 4"},
        {"8:*", 10, 1, "8 9 10"},
        {"*:8", 10, 1, "8 9 10"},
        {"1:20", 10, 1, "1 2 3 4 5 6 7 8 9 10"},
        {"*", 10, 1, "10"},                       // "*" is the highest number
        {"1,*", 10, 1, "1 10"},
        {"3,1,3", 10, 1, "3 1 3"},                // order kept, repeats kept
        {"12:15", 10, 1, ""},                     // wholly above highest
        {"20:*", 10, 1, "10"},                    // RFC 3501: 20:* on 10 is 10
        {"5,x,7", 10, 1, "5 7"},                  // a word element is skipped
        {"0", 10, 1, "0"},
        {",,2,,", 10, 1, "2"},
        {"1:2:9", 10, 1, "1 2"},                  // a third piece is ignored
        {"a:3", 10, -2, ""},
        {"1,3:", 10, -2, "1"},                    // what came before stays
        {":4", 10, -2, ""},
        {"1:4", -1, -2, ""},
        {"", 10, 1, ""},
        {"*", 0, 1, "0"},                         // empty folder: matches no message
        {"99999999999999999999999:*", 4294967295, 1, "4294967295"},
    };
    for (const SeqCase& c : cases) {
        SequenceSet s;
        EXPECT_EQ(UTL_imap_expand_sequence_set(c.set, &s, c.highest, nullptr), c.result) << c.set;
        EXPECT_EQ(walk(s), c.numbers) << c.set;
    }
}

TEST(ImapSequence, HugeRangeIsOneRangeAndMembershipIsExact)
{
    SequenceSet s;
    ASSERT_EQ(UTL_imap_expand_sequence_set("1:4294967295,7,4294967290:4294967295", &s, 4294967295, nullptr), 1);
    // Overlapping ranges are stored as given, without merging, yet count() below counts each
    // number once.
    EXPECT_EQ(s.ranges().size(), 3u);
    EXPECT_EQ(s.count(), 4294967295u);
    EXPECT_TRUE(s.contains(1));
    EXPECT_TRUE(s.contains(4294967295));
    EXPECT_FALSE(s.contains(0));

    SequenceSet t;
    // 5:6 and 6:8 share the 6, so the set has nine different numbers, not ten.
    ASSERT_EQ(UTL_imap_expand_sequence_set("10:12,3,5:6,6:8,20", &t, 100, nullptr), 1);
    const std::vector<std::uint64_t> in = {3, 5, 6, 7, 8, 10, 11, 12, 20};
    for (std::uint64_t n = 0; n <= 25; ++n) {
        const bool expect = std::find(in.begin(), in.end(), n) != in.end();
        EXPECT_EQ(t.contains(n), expect) << n;
    }
    EXPECT_EQ(t.count(), in.size());
}

TEST(ImapSequence, StopFlagEndsReadingAndWalking)
{
    int stop = 1;
    SequenceSet s;
    EXPECT_EQ(UTL_imap_expand_sequence_set("1:5", &s, 10, &stop), -2);
    EXPECT_TRUE(s.empty());

    stop = 0;
    ASSERT_EQ(UTL_imap_expand_sequence_set("1:4294967295", &s, 4294967295, &stop), 1);
    std::uint64_t seen = 0;
    const bool finished = s.for_each(
        [&](std::uint64_t) {
            // Raised during the 1000th call. The walk must notice it before the next number, so
            // seen stops at exactly 1000, and for_each reports false for an unfinished walk.
            if (++seen == 1000) stop = 1;
            return true;
        },
        &stop);
    EXPECT_FALSE(finished);
    EXPECT_EQ(seen, 1000u);
}

TEST(ImapSequence, IsSequenceSet)
{
    EXPECT_EQ(UTL_imap_is_sequence_set("1:*,4"), 1);
    EXPECT_EQ(UTL_imap_is_sequence_set(""), 0);
    EXPECT_EQ(UTL_imap_is_sequence_set("ALL"), 0);
    EXPECT_EQ(UTL_imap_is_sequence_set("1 2"), 0);
}

TEST(ImapSequence, RandomInputNeverBreaksInvariants)
{
    std::mt19937 rng(7);
    const char alphabet[] = "0123456789,:*a -";
    for (int i = 0; i < 5000; ++i) {
        std::string set;
        const int len = static_cast<int>(rng() % 24);
        for (int k = 0; k < len; ++k) set += alphabet[rng() % (sizeof alphabet - 1)];
        // Between 0 and 49, so never negative, and small enough for many random numbers to lie
        // above it.
        const std::int64_t highest = static_cast<std::int64_t>(rng() % 50);
        SequenceSet s;
        const int r = UTL_imap_expand_sequence_set(set, &s, highest, nullptr);
        ASSERT_TRUE(r == 1 || r == -2) << set;
        // Also checked after -2, because ranges read before the bad element stay in the set.
        for (const SequenceRange& range : s.ranges()) {
            ASSERT_LE(range.first, range.last) << set;
            ASSERT_LE(range.last, static_cast<std::uint64_t>(highest)) << set;
            ASSERT_TRUE(s.contains(range.first) && s.contains(range.last)) << set;
        }
    }
}

}  // namespace
