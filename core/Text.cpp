// Trimming, splitting, tokenising, numbers and strippers.
#include "core/Text.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <locale.h>

#include "platform/CaseFold.h"
#include "platform/Utf16.h"

namespace {

enum class Trim { none, narrow, wide };

std::string trimmed(std::string_view text, Trim mode) {
    if (mode == Trim::narrow) return UTL_str_trim_a(text);
    if (mode == Trim::wide) return UTL_str_trim_w(text);
    return std::string(text);
}

void split_first(const std::string& sep, const std::string& text, std::string& left,
                 std::string& right, Trim mode) {
    const std::size_t p = text.find(sep);  // an empty separator is found at 0
    std::string l, r;
    if (p == std::string::npos) {
        l = text;
    } else {
        // With "=" and "a = b=c", p is 2, so l is "a " and r is " b=c"; trimming gives "a" and
        // "b=c". Later separators stay in the right part.
        l = text.substr(0, p);
        r = text.substr(p + sep.size());
    }
    left = trimmed(l, mode);
    right = trimmed(r, mode);
}

// Splits `text` into runs of code points not in `delims`, calling `emit` with
// each run. Wide form: delimiters are whole characters.
template <typename Emit>
void for_each_token_wide(std::string_view delims, std::string_view text, Emit emit) {
    std::u32string set;
    for (std::size_t pos = 0; pos < delims.size();) {
        std::size_t len;
        bool valid;
        const char32_t cp = qor::utf8_decode(delims, pos, len, valid);
        // Ill-formed bytes in the delimiter set are dropped and never delimit.
        if (valid) set += cp;
        pos += len;
    }
    // Byte offset where the current run began, or npos between runs. For "a;;b" with ";", the
    // first ";" emits "a" and resets it, the second finds npos and emits nothing, and "b" is
    // emitted after the loop.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len;
        bool valid;
        const char32_t cp = qor::utf8_decode(text, pos, len, valid);
        // An ill-formed sequence in the text counts as token content, whatever code point the
        // decoder returns for it.
        const bool is_delim = valid && set.find(cp) != std::u32string::npos;
        if (is_delim) {
            if (start != std::string_view::npos) emit(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) emit(text.substr(start));
}

// Byte form: every byte of `delims` delimits.
template <typename Emit>
void for_each_token_bytes(std::string_view delims, std::string_view text, Emit emit) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Skipping leading delimiters means no emitted run is empty. For ",a,,b" with ",", pos
        // moves to 1 and "a" is emitted, then pos moves from 2 to 4 and "b" runs to the end.
        pos = text.find_first_not_of(delims, pos);
        if (pos == std::string_view::npos) break;
        const std::size_t end = text.find_first_of(delims, pos);
        emit(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) break;
        pos = end;
    }
}

int tokenize_bytes(const std::string& delims, std::string_view text, StringArray& array, bool trim) {
    if (delims.empty()) return 0;
    for_each_token_bytes(delims, text, [&](std::string_view tok) {
        std::string t = trim ? UTL_str_trim_a(tok) : std::string(tok);
        // The emptiness test follows the trimming, so a token of spaces is dropped when trim is
        // set and kept otherwise. The conversion comes last and ends the token at a NUL.
        if (!t.empty()) array.push_back(UTL_str_from_utf8(std::move(t)));
    });
    return 1;
}

int32_t to_int(const std::string& t) {
    if (t.empty()) return 0;
    errno = 0;
    // strtoll saturates at the 64-bit limits, so the two range tests also cover numbers too long
    // for 64 bits. "4294967296" gives INT32_MAX instead of wrapping to 0, and "12abc" gives 12.
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

// ---- Trimming --------------------------------------------------------------

bool UTL_str_is_space_a(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool UTL_str_is_space_w(char32_t c) {
    // The code point fits in a char here, so the cast loses nothing.
    if (c < 0x80) return UTL_str_is_space_a(static_cast<char>(c));
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string UTL_str_trim_a(std::string_view text) {
    // b and e close in on the text from both ends. When all of it is white space, b reaches e and
    // the result is empty.
    std::size_t b = 0, e = text.size();
    while (b < e && UTL_str_is_space_a(text[b])) ++b;
    while (e > b && UTL_str_is_space_a(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

std::string UTL_str_trim_w(std::string_view text) {
    // Leading: walk forward over space characters.
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t len;
        bool valid;
        const char32_t cp = qor::utf8_decode(text, b, len, valid);
        // An ill-formed sequence is never white space: it ends the leading run and stays in the
        // result.
        if (!valid || !UTL_str_is_space_w(cp)) break;
        b += len;
    }
    // Trailing: the last non-space character ends the text; find it walking
    // forward, since UTF-8 cannot be decoded backwards reliably when ill-formed.
    std::size_t e = b;
    for (std::size_t pos = b; pos < text.size();) {
        std::size_t len;
        bool valid;
        const char32_t cp = qor::utf8_decode(text, pos, len, valid);
        pos += len;
        // e moves past each non-space character, so inner spaces survive and only those after the
        // last such character are cut. For "a b " it goes to 1, then 3, and stays there.
        if (!valid || !UTL_str_is_space_w(cp)) e = pos;
    }
    return std::string(text.substr(b, e - b));
}

// ---- Splitting -------------------------------------------------------------

void UTL_str_split_first_a(std::string separator, std::string text, std::string& left,
                           std::string& right) {
    // separator and text are by-value copies, which is why left and right may refer to the
    // caller's originals.
    split_first(separator, text, left, right, Trim::narrow);
}

void UTL_str_split_first_w(std::string separator, std::string text, std::string& left,
                           std::string& right) {
    split_first(separator, text, left, right, Trim::wide);
}

void UTL_str_split_first_raw_a(std::string separator, std::string text, std::string& left,
                               std::string& right) {
    split_first(separator, text, left, right, Trim::none);
}

int UTL_str_tokenize_w(std::string delimiters, std::string text, StringArray& array) {
    if (delimiters.empty()) return 0;
    for_each_token_wide(delimiters, UTL_str_trim_w(text), [&](std::string_view tok) {
        std::string t = UTL_str_trim_w(tok);
        if (!t.empty()) array.push_back(std::move(t));
    });
    return 1;
}

int UTL_str_tokenize_count_w(std::string delimiters, std::string text, StringArray& array) {
    if (!UTL_str_tokenize_w(std::move(delimiters), std::move(text), array)) return 0;
    return static_cast<int>(array.size());
}

int UTL_str_tokenize_utf8(std::string delimiters, std::string text, StringArray& array) {
    return tokenize_bytes(delimiters, UTL_str_trim_a(text), array, true);
}

int UTL_str_tokenize_utf8_ref(const std::string& delimiters, std::string* text, StringArray& array) {
    // tokenize_bytes tests the delimiters too, but testing them here first keeps a refused call
    // from trimming the caller's text.
    if (delimiters.empty() || !text) return 0;
    *text = UTL_str_trim_a(*text);
    return tokenize_bytes(delimiters, *text, array, true);
}

int UTL_str_tokenize_utf8_ref_raw(const std::string& delimiters, std::string* text,
                                  StringArray& array) {
    if (delimiters.empty() || !text) return 0;
    return tokenize_bytes(delimiters, *text, array, false);
}

int UTL_str_split_address_list(std::string delimiters, std::string text,
                               std::string default_domain, StringArray& array) {
    if (delimiters.empty()) return 0;
    // Tokens are gathered apart from array so that the default domain is added only to new ones;
    // the caller's earlier entries are compared but not altered.
    StringArray tokens;
    UTL_str_tokenize_w(delimiters, text, tokens);
    for (std::string& tok : tokens) {
        // The domain must be added before the comparison, so that a bare "bob" and a "BOB" with
        // the default domain written out count as one address. The first spelling is kept.
        if (tok.find('@') == std::string::npos) tok += "@" + default_domain;
        bool present = false;
        // array already holds the tokens appended earlier in this loop, so repeats within the text
        // are dropped as well.
        for (const std::string& e : array)
            if (qor::casefold_equal(e, tok)) { present = true; break; }
        if (!present) array.push_back(std::move(tok));
    }
    return 1;
}

int UTL_str_split_csv_w(std::string text, StringArray& array) {
    const std::string t = UTL_str_trim_w(text);
    if (!t.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t comma = t.find(',', start);
            std::string field = UTL_str_trim_w(
                std::string_view(t).substr(start, comma == std::string::npos ? std::string::npos
                                                                             : comma - start));
            // Quotes come off after the split, so they do not protect a comma: "x,y" in quotes
            // gives two fields, each keeping its one quote. The size test stops a lone quote from
            // counting as both ends.
            if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
                field = field.substr(1, field.size() - 2);
            array.push_back(std::move(field));
            if (comma == std::string::npos) break;
            // After a trailing comma start equals t.size(), which substr accepts, so "a,b,"
            // appends "a", "b" and an empty field.
            start = comma + 1;
        }
    }
    return static_cast<int>(array.size());
}

// ---- Numbers ---------------------------------------------------------------

int32_t UTL_str_to_int_w(std::string text) { return to_int(UTL_str_trim_w(text)); }

int32_t UTL_str_to_int_a(std::string text) { return to_int(UTL_str_trim_a(text)); }

double UTL_str_to_double_w(std::string text) {
    const std::string t = UTL_str_trim_w(text);
    if (t.empty()) return 0.0;
    // The C locale keeps "." as the decimal point whatever the process locale.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
    // The locale object is created on the first call and kept for the life of the process, so it
    // must not be freed here.
    return strtod_l(t.c_str(), nullptr, c_locale);
}

std::string UTL_str_from_int_w(int32_t value) { return std::to_string(value); }

int UTL_str_format_byte_size(int64_t bytes, std::string& out) {
    constexpr int64_t kMiB = 1048576, kGiB = 1073741824;
    if (bytes < kMiB) {
        out = std::to_string(bytes) + " bytes";
        return 1;
    }
    // The unit is chosen before rounding, so 1073741823 bytes, one below the GB limit, give
    // "1024.00 MB".
    const bool gib = bytes >= kGiB;
    const double value = static_cast<double>(bytes) / static_cast<double>(gib ? kGiB : kMiB);
    char buf[64];
    // to_chars ignores the process locale, so the decimal point is a "." here too. 1572864 bytes
    // divide to 1.5 and give "1.50 MB". The largest count, about 8589934592.00 GB, fits buf with
    // room to spare.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    if (res.ec != std::errc()) return 0;
    out.assign(buf, res.ptr);
    out += gib ? " GB" : " MB";
    return 1;
}

// ---- Tests -----------------------------------------------------------------

int UTL_str_has_8bit_chars(std::string_view text) {
    // The cast matters where char is signed: a byte of 0x80 or above would be negative and fail
    // the comparison.
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return 1;
    return 0;
}

// ---- Strippers -------------------------------------------------------------

void UTL_str_strip_angle_brackets_w(std::string& text) {
    if (text.empty()) return;
    if (text.front() == '<') text.erase(0, 1);
    // Emptiness is tested again because removing "<" may have taken the only character, and back()
    // on an empty string is undefined.
    if (!text.empty() && text.back() == '>') text.pop_back();
}

void UTL_str_strip_square_brackets_a(std::string& text) {
    if (text.empty()) return;
    if (text.front() == '[') text.erase(0, 1);
    if (!text.empty() && text.back() == ']') text.pop_back();
}

void UTL_str_strip_quotes_a(std::string& text) {
    // Needing two characters keeps a lone quote from being taken as both the opening and the
    // closing one; a text of just two quotes becomes empty.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
}
