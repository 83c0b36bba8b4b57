#pragma once
// IMAP message sequence sets ("2:4,7,10:*") held as lists of ranges.
//
// A set is read once against the highest number of the folder (the message
// count for sequence numbers, the highest UID for UIDs) and then tested for
// membership or walked in the order the client wrote it. It is never expanded
// into one entry per number, so "1:4294967295" costs one range.
//
// "*" is the highest number, wherever it stands: "*" alone, "*" as an element
// of its own ("1,*") and "*" as a range end ("8:*", "*:3"). There is no
// "every message" answer: a client that means every message writes "1:*".

#include <cstdint>
#include <string_view>
#include <vector>

// One range of message numbers, first <= last, both inclusive.
struct SequenceRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

class SequenceSet {
public:
    // Ranges in the order the set wrote them; a reversed range "4:2" is kept
    // ascending (2..4). Repeats are kept here (walking order), never in
    // membership tests.
    const std::vector<SequenceRange>& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }
    void clear();

    // Adds the numbers a..b (either order).
    void add(std::uint64_t a, std::uint64_t b);

    // True when n is in the set. Not for concurrent use with add().
    bool contains(std::uint64_t n) const;

    // Number of distinct numbers in the set.
    std::uint64_t count() const;

    // Calls fn(n) for every number in the written order (each range upwards,
    // repeats kept). Stops when fn returns false or when *stop reads 1 (stop
    // may be null; it is read before every number). Returns false when it
    // stopped early.
    template <class Fn>
    bool for_each(Fn&& fn, const int* stop = nullptr) const
    {
        for (const SequenceRange& r : ranges_) {
            for (std::uint64_t n = r.first;; ++n) {
                if (stop && *stop == 1) return false;
                if (!fn(n)) return false;
                if (n == r.last) break;
            }
        }
        return true;
    }

private:
    void merge() const;

    std::vector<SequenceRange> ranges_;
    // Sorted, disjoint, non-adjacent copy of ranges_ for membership tests;
    // rebuilt on first use after a change.
    mutable std::vector<SequenceRange> merged_;
    mutable bool merged_valid_ = true;
};

// 1 when the text is not empty and holds only digits, ",", ":" and "*" (how
// SEARCH tells a bare sequence set from a search key).
int UTL_imap_is_sequence_set(std::string_view text);

// Reads the sequence set `set` against `highest` into `out` (emptied first;
// may be null to only check the set).
//  - Elements are separated by commas; empty elements are skipped.
//  - An element holding ":" is a range; its first two ":"-separated pieces are
//    its ends, each "*" (highest) or all digits; any further piece is ignored.
//    A range is kept from its smaller to its larger end, cut at highest; a
//    range lying wholly above highest adds nothing.
//  - An element without ":" is "*" (highest) or a number, added when it is
//    not above highest. An element that is not all digits is skipped.
//  - "0" is taken like any other number.
// Returns 1 when the set was read; -2 when highest is negative, a range end
// is neither "*" nor digits, or *stop read 1 before an element (stop may be
// null). What was read before a -2 stays in `out`.
int UTL_imap_expand_sequence_set(std::string_view set, SequenceSet* out, std::int64_t highest,
                                 const int* stop);
