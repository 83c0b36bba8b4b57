#pragma once
// UTF-8 decoding and UTF-16 code-unit counting.
//
// All text in this program is UTF-8 held in std::string. Limits that were
// defined in characters of wide (UTF-16) text -- record texts, subject
// shortening, host names -- are counted with these helpers: a code point above
// U+FFFF counts two units, every other code point one. Ill-formed bytes are
// treated as U+FFFD (one unit per maximal ill-formed subpart), the same way the
// converters replace them, so counting and converting always agree.
//
// Cuts never split a UTF-8 sequence and therefore never split a surrogate pair.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point starting at byte `pos` of `s` (pos < s.size()).
// Returns the code point and sets `len` to the bytes it took (at least 1).
// An ill-formed sequence gives U+FFFD covering its maximal subpart (the
// longest prefix of a well-formed sequence, or one byte), as Unicode's
// "substitution of maximal subparts" practice says. Overlong forms, surrogate
// code points (ED A0..BF) and values above U+10FFFF are ill-formed. `valid` is
// set to false for a replaced subpart.
char32_t utf8_decode(std::string_view s, std::size_t pos, std::size_t& len, bool& valid);
inline char32_t utf8_decode(std::string_view s, std::size_t pos, std::size_t& len) {
    bool valid;
    return utf8_decode(s, pos, len, valid);
}

// Appends the UTF-8 form of `cp` (a value above U+10FFFF or a surrogate
// appends U+FFFD).
void utf8_append(std::string& out, char32_t cp);

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past
// U+10FFFF).
bool utf8_is_valid(std::string_view s);

// `s` with every ill-formed subpart replaced by U+FFFD; well-formed input is
// returned unchanged.
std::string utf8_sanitize(std::string_view s);

// Number of UTF-16 code units the text takes.
std::size_t utf16_length(std::string_view utf8);

// Byte length of the longest prefix of `utf8` that takes at most `max_units`
// UTF-16 units and ends on a code-point boundary. A code point above U+FFFF
// that would need one unit more than is left is left out whole.
std::size_t utf16_prefix_bytes(std::string_view utf8, std::size_t max_units);

// Byte offset where UTF-16 unit index `units` begins (the text's length when it
// lies at or past the end). An index that falls between the two halves of a
// surrogate pair is moved back to the pair's start.
inline std::size_t utf16_offset(std::string_view utf8, std::size_t units) {
    return utf16_prefix_bytes(utf8, units);
}

// The first `max_units` UTF-16 units of the text, cut on a code-point boundary.
inline std::string utf16_truncate(std::string_view utf8, std::size_t max_units) {
    return std::string(utf8.substr(0, utf16_prefix_bytes(utf8, max_units)));
}

// Substring by UTF-16 positions, like a wide-string Mid(start, count).
std::string utf16_substr(std::string_view utf8, std::size_t start_units,
                         std::size_t count_units = std::string_view::npos);

}  // namespace qor
