/*
 * Offers two ways to ignore letter case: a byte-wise one that pairs just the ASCII letters, and
 * one for UTF-8 text that folds code point by code point. The UTF-8 side rests on casefold_char,
 * which searches a constant sorted table; casefold builds a folded string with it, while
 * casefold_compare folds both inputs as it walks them and stores nothing. Each hash folds its
 * input the same way as the comparison it is paired with, so a change to one side must be made to
 * the other, or equal keys stop meeting in a hash map.
 */
#include "platform/CaseFold.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "platform/Utf16.h"

namespace qor {

namespace {

// Simple case folding (statuses C and S of the Unicode case-folding data,
// Unicode 14) packed into runs: members are first, first + step, ... (count of
// them), and each folds to itself plus the offset.
struct FoldRun {
    char32_t first;
    int count;
    // Signed, because some folds lie below the original: U+0178 with -121 gives U+00FF.
    int offset;
    // A step of 2 serves blocks where capital and small letters alternate; the code points in
    // between are not members and stay as they are.
    int step;
};

// Must stay sorted by first, with no two runs overlapping: the lookup is a binary search that
// examines a single run, so a misplaced entry would silently go unfolded or hide its neighbours.
constexpr FoldRun kFoldRuns[] = {
    {0x0041, 26, 32, 1}, {0x00B5, 1, 775, 1}, {0x00C0, 23, 32, 1}, {0x00D8, 7, 32, 1},
    {0x0100, 24, 1, 2}, {0x0132, 3, 1, 2}, {0x0139, 8, 1, 2}, {0x014A, 23, 1, 2},
    {0x0178, 1, -121, 1}, {0x0179, 3, 1, 2}, {0x017F, 1, -268, 1}, {0x0181, 1, 210, 1},
    {0x0182, 2, 1, 2}, {0x0186, 1, 206, 1}, {0x0187, 1, 1, 1}, {0x0189, 2, 205, 1},
    {0x018B, 1, 1, 1}, {0x018E, 1, 79, 1}, {0x018F, 1, 202, 1}, {0x0190, 1, 203, 1},
    {0x0191, 1, 1, 1}, {0x0193, 1, 205, 1}, {0x0194, 1, 207, 1}, {0x0196, 1, 211, 1},
    {0x0197, 1, 209, 1}, {0x0198, 1, 1, 1}, {0x019C, 1, 211, 1}, {0x019D, 1, 213, 1},
    {0x019F, 1, 214, 1}, {0x01A0, 3, 1, 2}, {0x01A6, 1, 218, 1}, {0x01A7, 1, 1, 1},
    {0x01A9, 1, 218, 1}, {0x01AC, 1, 1, 1}, {0x01AE, 1, 218, 1}, {0x01AF, 1, 1, 1},
    {0x01B1, 2, 217, 1}, {0x01B3, 2, 1, 2}, {0x01B7, 1, 219, 1}, {0x01B8, 1, 1, 1},
    {0x01BC, 1, 1, 1}, {0x01C4, 1, 2, 1}, {0x01C5, 1, 1, 1}, {0x01C7, 1, 2, 1},
    {0x01C8, 1, 1, 1}, {0x01CA, 1, 2, 1}, {0x01CB, 9, 1, 2}, {0x01DE, 9, 1, 2},
    {0x01F1, 1, 2, 1}, {0x01F2, 2, 1, 2}, {0x01F6, 1, -97, 1}, {0x01F7, 1, -56, 1},
    {0x01F8, 20, 1, 2}, {0x0220, 1, -130, 1}, {0x0222, 9, 1, 2}, {0x023A, 1, 10795, 1},
    {0x023B, 1, 1, 1}, {0x023D, 1, -163, 1}, {0x023E, 1, 10792, 1}, {0x0241, 1, 1, 1},
    {0x0243, 1, -195, 1}, {0x0244, 1, 69, 1}, {0x0245, 1, 71, 1}, {0x0246, 5, 1, 2},
    {0x0345, 1, 116, 1}, {0x0370, 2, 1, 2}, {0x0376, 1, 1, 1}, {0x037F, 1, 116, 1},
    {0x0386, 1, 38, 1}, {0x0388, 3, 37, 1}, {0x038C, 1, 64, 1}, {0x038E, 2, 63, 1},
    {0x0391, 17, 32, 1}, {0x03A3, 9, 32, 1}, {0x03C2, 1, 1, 1}, {0x03CF, 1, 8, 1},
    {0x03D0, 1, -30, 1}, {0x03D1, 1, -25, 1}, {0x03D5, 1, -15, 1}, {0x03D6, 1, -22, 1},
    {0x03D8, 12, 1, 2}, {0x03F0, 1, -54, 1}, {0x03F1, 1, -48, 1}, {0x03F4, 1, -60, 1},
    {0x03F5, 1, -64, 1}, {0x03F7, 1, 1, 1}, {0x03F9, 1, -7, 1}, {0x03FA, 1, 1, 1},
    {0x03FD, 3, -130, 1}, {0x0400, 16, 80, 1}, {0x0410, 32, 32, 1}, {0x0460, 17, 1, 2},
    {0x048A, 27, 1, 2}, {0x04C0, 1, 15, 1}, {0x04C1, 7, 1, 2}, {0x04D0, 48, 1, 2},
    {0x0531, 38, 48, 1}, {0x10A0, 38, 7264, 1}, {0x10C7, 1, 7264, 1}, {0x10CD, 1, 7264, 1},
    {0x13F8, 6, -8, 1}, {0x1C80, 1, -6222, 1}, {0x1C81, 1, -6221, 1}, {0x1C82, 1, -6212, 1},
    {0x1C83, 2, -6210, 1}, {0x1C85, 1, -6211, 1}, {0x1C86, 1, -6204, 1}, {0x1C87, 1, -6180, 1},
    {0x1C88, 1, 35267, 1}, {0x1C90, 43, -3008, 1}, {0x1CBD, 3, -3008, 1}, {0x1E00, 75, 1, 2},
    {0x1E9B, 1, -58, 1}, {0x1E9E, 1, -7615, 1}, {0x1EA0, 48, 1, 2}, {0x1F08, 8, -8, 1},
    {0x1F18, 6, -8, 1}, {0x1F28, 8, -8, 1}, {0x1F38, 8, -8, 1}, {0x1F48, 6, -8, 1},
    {0x1F59, 4, -8, 2}, {0x1F68, 8, -8, 1}, {0x1F88, 8, -8, 1}, {0x1F98, 8, -8, 1},
    {0x1FA8, 8, -8, 1}, {0x1FB8, 2, -8, 1}, {0x1FBA, 2, -74, 1}, {0x1FBC, 1, -9, 1},
    {0x1FBE, 1, -7173, 1}, {0x1FC8, 4, -86, 1}, {0x1FCC, 1, -9, 1}, {0x1FD8, 2, -8, 1},
    {0x1FDA, 2, -100, 1}, {0x1FE8, 2, -8, 1}, {0x1FEA, 2, -112, 1}, {0x1FEC, 1, -7, 1},
    {0x1FF8, 2, -128, 1}, {0x1FFA, 2, -126, 1}, {0x1FFC, 1, -9, 1}, {0x2126, 1, -7517, 1},
    {0x212A, 1, -8383, 1}, {0x212B, 1, -8262, 1}, {0x2132, 1, 28, 1}, {0x2160, 16, 16, 1},
    {0x2183, 1, 1, 1}, {0x24B6, 26, 26, 1}, {0x2C00, 48, 48, 1}, {0x2C60, 1, 1, 1},
    {0x2C62, 1, -10743, 1}, {0x2C63, 1, -3814, 1}, {0x2C64, 1, -10727, 1}, {0x2C67, 3, 1, 2},
    {0x2C6D, 1, -10780, 1}, {0x2C6E, 1, -10749, 1}, {0x2C6F, 1, -10783, 1}, {0x2C70, 1, -10782, 1},
    {0x2C72, 1, 1, 1}, {0x2C75, 1, 1, 1}, {0x2C7E, 2, -10815, 1}, {0x2C80, 50, 1, 2},
    {0x2CEB, 2, 1, 2}, {0x2CF2, 1, 1, 1}, {0xA640, 23, 1, 2}, {0xA680, 14, 1, 2},
    {0xA722, 7, 1, 2}, {0xA732, 31, 1, 2}, {0xA779, 2, 1, 2}, {0xA77D, 1, -35332, 1},
    {0xA77E, 5, 1, 2}, {0xA78B, 1, 1, 1}, {0xA78D, 1, -42280, 1}, {0xA790, 2, 1, 2},
    {0xA796, 10, 1, 2}, {0xA7AA, 1, -42308, 1}, {0xA7AB, 1, -42319, 1}, {0xA7AC, 1, -42315, 1},
    {0xA7AD, 1, -42305, 1}, {0xA7AE, 1, -42308, 1}, {0xA7B0, 1, -42258, 1}, {0xA7B1, 1, -42282, 1},
    {0xA7B2, 1, -42261, 1}, {0xA7B3, 1, 928, 1}, {0xA7B4, 8, 1, 2}, {0xA7C4, 1, -48, 1},
    {0xA7C5, 1, -42307, 1}, {0xA7C6, 1, -35384, 1}, {0xA7C7, 2, 1, 2}, {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 1, 2}, {0xA7F5, 1, 1, 1}, {0xAB70, 80, -38864, 1}, {0xFF21, 26, 32, 1},
    {0x10400, 40, 40, 1}, {0x104B0, 36, 40, 1}, {0x10570, 11, 39, 1}, {0x1057C, 15, 39, 1},
    {0x1058C, 7, 39, 1}, {0x10594, 2, 39, 1}, {0x10C80, 51, 64, 1}, {0x118A0, 32, 32, 1},
    {0x16E40, 32, 32, 1}, {0x1E900, 34, 34, 1},
};

}  // namespace

// ASCII is answered without the table. Any other code point is looked up by finding the one run
// that could hold it and then checking that it really is a member.
char32_t casefold_char(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    // Last run that starts at or before cp.
    const auto it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), cp,
                                     [](char32_t c, const FoldRun& r) { return c < r.first; });
    // std::prev must not be applied to the first element, so a code point below the whole table
    // leaves here.
    if (it == std::begin(kFoldRuns)) return cp;
    const FoldRun& r = *std::prev(it);
    const char32_t span = static_cast<char32_t>((r.count - 1) * r.step);
    // The nearest run may end before cp or step over it. For the run at U+0100 (24 members, step
    // 2) the span is 46, so U+0130 lies past the last member U+012E, and U+0101 is at odd distance
    // 1; both return unchanged. U+0102 passes and becomes U+0103.
    if (cp > r.first + span || (cp - r.first) % static_cast<char32_t>(r.step) != 0) return cp;
    return static_cast<char32_t>(static_cast<int>(cp) + r.offset);
}

// Bytes of 0x80 and above pass through, so UTF-8 sequences survive intact and the length never
// changes.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_tolower(c);
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_toupper(c);
    return out;
}

// Compares the common length first; if that is equal, the shorter string sorts first.
int ascii_casecmp(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The unsigned cast makes bytes of 0x80 and above sort after ASCII even where plain char
        // is signed.
        const auto ca = static_cast<unsigned char>(ascii_tolower(a[i]));
        const auto cb = static_cast<unsigned char>(ascii_tolower(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
    // The size test comes first so that both sides have equal length; an empty prefix matches any
    // string.
    return s.size() >= prefix.size() && ascii_casecmp(s.substr(0, prefix.size()), prefix) == 0;
}

// Tries each position in turn, so the cost can grow with the product of both lengths. An empty
// needle is found at `from` itself, provided that is not past the end of hay.
std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (ascii_casecmp(hay.substr(i, needle.size()), needle) == 0) return i;
    return std::string_view::npos;
}

// Must lower-case exactly as ascii_iequal does, since keys that AsciiCaseEqual treats as equal
// need the same hash.
std::size_t AsciiCaseHash::operator()(std::string_view s) const {
    // FNV-1a over the lower-cased bytes.
    std::size_t h = 1469598103934665603ull;
    for (char c : s) {
        // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and flip all
        // the upper bits of h.
        h ^= static_cast<unsigned char>(ascii_tolower(c));
        h *= 1099511628211ull;
    }
    return h;
}

std::string casefold(std::string_view utf8) {
    std::string out;
    // Only an estimate, as folding can change the encoded length: U+212A takes three bytes and
    // folds to the one-byte "k", while U+023A grows from two bytes to three.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t len;
        bool valid;
        const char32_t cp = utf8_decode(utf8, pos, len, valid);
        if (valid) utf8_append(out, casefold_char(cp));
        else out.append(utf8.substr(pos, len));  // keep foreign bytes as they are
        pos += len;
    }
    return out;
}

// Walks both strings with separate positions, because equal folded characters may take a different
// number of bytes on each side.
int casefold_compare(std::string_view a, std::string_view b) {
    std::size_t pa = 0, pb = 0;
    while (pa < a.size() && pb < b.size()) {
        std::size_t la, lb;
        bool va, vb;
        char32_t ca = utf8_decode(a, pa, la, va);
        char32_t cb = utf8_decode(b, pb, lb, vb);
        // An ill-formed byte compares as itself, after every code point, so
        // it never equals a character whose value happens to match the byte.
        ca = va ? casefold_char(ca) : 0x110000 + static_cast<unsigned char>(a[pa]);
        cb = vb ? casefold_char(cb) : 0x110000 + static_cast<unsigned char>(b[pb]);
        // After an ill-formed byte, move on by that one byte whatever length the decoder reported,
        // since only that byte was compared.
        if (!va) la = 1;
        if (!vb) lb = 1;
        if (ca != cb) return ca < cb ? -1 : 1;
        pa += la;
        pb += lb;
    }
    // At least one string is used up here and all before was equal, so the one with text left
    // sorts after the other.
    if (pa < a.size()) return 1;
    if (pb < b.size()) return -1;
    return 0;
}

// Hashing the folded copy gives names that differ only in case the same value, at the cost of
// building a temporary string for each call.
std::size_t CaseFoldHash::operator()(std::string_view s) const {
    return std::hash<std::string>{}(casefold(s));
}

}  // namespace qor
