/*
 * Reads IMAP sequence sets into inclusive ranges and answers membership and size questions about
 * them. The parser resolves "*" and cuts ranges against the caller's highest number, then passes
 * what survives to add(), which keeps the written order and marks the merged copy stale.
 * contains() and count() rebuild that sorted copy when it is stale, so a run of adds costs one
 * sort. These const calls can therefore write to the set.
 */
#include "message/ImapSequence.h"

#include <algorithm>
#include <limits>

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool all_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Decimal value of an all-digit text; values past 64 bits saturate, which
// is above every possible highest number.
std::uint64_t digits_value(std::string_view s)
{
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying so that v * 10 + d cannot wrap. For d = 5 the limit is
        // 1844674407370955161, which still gives exactly kMax; for d = 6 it is one lower.
        if (v > (kMax - d) / 10) return kMax;
        v = v * 10 + d;
    }
    return v;
}

// A range end: "*" gives highest; digits give their value; anything else is
// refused.
bool read_end(std::string_view s, std::uint64_t highest, std::uint64_t* out)
{
    if (s == "*") {
        *out = highest;
        return true;
    }
    if (!all_digits(s)) return false;
    *out = digits_value(s);
    return true;
}

}  // namespace

void SequenceSet::clear()
{
    ranges_.clear();
    merged_.clear();
    // Two empty lists agree, so no rebuild is due.
    merged_valid_ = true;
}

void SequenceSet::add(std::uint64_t a, std::uint64_t b)
{
    if (a > b) std::swap(a, b);
    ranges_.push_back({a, b});
    merged_valid_ = false;
}

void SequenceSet::merge() const
{
    merged_ = ranges_;
    std::sort(merged_.begin(), merged_.end(),
              [](const SequenceRange& x, const SequenceRange& y) { return x.first < y.first; });
    std::size_t w = 0;
    for (std::size_t i = 0; i < merged_.size(); ++i) {
        // kMax is tested first because last + 1 would wrap to 0. The + 1 also joins neighbours:
        // 2..4 and 5..7 become 2..7.
        if (w > 0 && (merged_[w - 1].last == kMax || merged_[i].first <= merged_[w - 1].last + 1)) {
            // max keeps a nested range from shortening the result: 1..10 then 2..3 stays 1..10.
            merged_[w - 1].last = std::max(merged_[w - 1].last, merged_[i].last);
        } else {
            merged_[w++] = merged_[i];
        }
    }
    merged_.resize(w);
    merged_valid_ = true;
}

bool SequenceSet::contains(std::uint64_t n) const
{
    if (!merged_valid_) merge();
    // Finds the first range starting above n, so only the one before it can hold n. With 2..4 and
    // 10..12, n = 7 steps back to 2..4 and fails.
    auto it = std::upper_bound(merged_.begin(), merged_.end(), n,
                               [](std::uint64_t v, const SequenceRange& r) { return v < r.first; });
    if (it == merged_.begin()) return false;
    --it;
    return n <= it->last;
}

std::uint64_t SequenceSet::count() const
{
    if (!merged_valid_) merge();
    std::uint64_t total = 0;
    for (const SequenceRange& r : merged_) {
        const std::uint64_t span = r.last - r.first;
        // span is one less than the size, so 0..kMax would wrap; the total saturates instead.
        total = (span == kMax || total > kMax - span - 1) ? kMax : total + span + 1;
    }
    return total;
}

int UTL_imap_is_sequence_set(std::string_view text)
{
    if (text.empty()) return 0;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == ',' || c == ':' || c == '*')) return 0;
    return 1;
}

int UTL_imap_expand_sequence_set(std::string_view set, SequenceSet* out, std::int64_t highest,
                                 const int* stop)
{
    if (out) out->clear();
    if (highest < 0) return -2;
    const std::uint64_t top = static_cast<std::uint64_t>(highest);

    std::size_t pos = 0;
    while (pos <= set.size()) {
        std::size_t comma = set.find(',', pos);
        if (comma == std::string_view::npos) comma = set.size();
        const std::string_view element = set.substr(pos, comma - pos);
        pos = comma + 1;
        if (element.empty()) continue;
        if (stop && *stop == 1) return -2;

        const std::size_t colon = element.find(':');
        if (colon != std::string_view::npos) {
            std::string_view rest = element.substr(colon + 1);
            const std::size_t colon2 = rest.find(':');
            if (colon2 != std::string_view::npos) rest = rest.substr(0, colon2);  // "1:2:3" reads 1:2
            std::uint64_t a = 0, b = 0;
            if (!read_end(element.substr(0, colon), top, &a) || !read_end(rest, top, &b)) return -2;
            if (a > b) std::swap(a, b);
            // "8:*" with highest 5 is swapped to 5..8 and cut to 5..5.
            if (a <= top && out) out->add(a, std::min(b, top));
            continue;
        }
        std::uint64_t n = 0;
        if (!read_end(element, top, &n)) continue;  // not a number: skipped
        if (n <= top && out) out->add(n, n);
    }
    return 1;
}
