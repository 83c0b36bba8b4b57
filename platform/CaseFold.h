#pragma once
// Case-insensitive comparison, two kinds:
//
// - ASCII only, for protocol words, header field names and settings keys:
//   only A-Z and a-z are paired, every other byte compares as itself.
// - Unicode simple case folding, for names a person types (folders, accounts,
//   domains): each code point is replaced by its one-code-point fold (the C and
//   S mappings of the Unicode case-folding data), so "STRASSE" and "straße" stay
//   different but "ÄRGER" equals "ärger" and "ΣΊΣΥΦΟΣ" equals "σίσυφος".
//   Ill-formed UTF-8 bytes are kept as they are and compare bytewise.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor {

// ---- ASCII ---------------------------------------------------------------

inline char ascii_tolower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_toupper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// <0, 0, >0 like strcmp, letters compared in lower case.
int ascii_casecmp(std::string_view a, std::string_view b);
inline bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_casecmp(a, b) == 0;
}
// True when `s` begins with `prefix`, ASCII letters compared without case.
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
// Position of the first occurrence of `needle` in `hay` (ASCII case-insensitive),
// or npos.
std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Hash and equality for unordered maps keyed ASCII case-insensitively (the
// ordered comparator, qor::AsciiCaseLess, lives in core/AppState.h with the
// configuration map that uses it).
struct AsciiCaseHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
};
struct AsciiCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return ascii_iequal(a, b); }
};

// ---- Unicode simple case fold -------------------------------------------

// The simple case fold of one code point (itself when it has none).
char32_t casefold_char(char32_t cp);

// The folded form of a UTF-8 name; use it as a map key or to compare.
std::string casefold(std::string_view utf8);

// <0, 0, >0 comparing the folded forms code point by code point.
int casefold_compare(std::string_view a, std::string_view b);
inline bool casefold_equal(std::string_view a, std::string_view b) { return casefold_compare(a, b) == 0; }

struct CaseFoldLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return casefold_compare(a, b) < 0; }
};
struct CaseFoldHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
};
struct CaseFoldEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return casefold_equal(a, b); }
};

}  // namespace qor
