/*
 * Walks UTF-8 text one code point at a time and builds validation, repair, UTF-16 unit counts and
 * cuts on that walk. utf8_decode decides what is well-formed, and the loops advance by the length
 * it reports, at least 1, so they end on ill-formed input too. Nothing is kept between calls, and
 * positions are byte offsets into the caller's view.
 */
#include "platform/Utf16.h"

namespace qor {

char32_t utf8_decode(std::string_view s, std::size_t pos, std::size_t& len, bool& valid) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    valid = true;
    len = 1;
    if (b0 < 0x80) return b0;

    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp;
    // C0 and C1 could only begin overlong forms, so they fall to the last branch with stray
    // continuation bytes and F5..FF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1; cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;        // no overlongs
        else if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;        // no overlongs
        else if (b0 == 0xF4) hi = 0x8F;   // nothing past U+10FFFF
    } else {
        valid = false;
        return kReplacementChar;
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (pos + i >= s.size()) { valid = false; len = i; return kReplacementChar; }
        const unsigned char b = byte(pos + i);
        const unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
        // The offending byte is not counted in len, so the caller decodes it afresh: E2 82 41
        // gives U+FFFD with len 2, then 'A'.
        if (b < l || b > h) { valid = false; len = i; return kReplacementChar; }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    len = need + 1;
    return cp;
}

void utf8_append(std::string& out, char32_t cp) {
    // Replaced before the length is chosen, so a bad value is written as the three bytes of
    // U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool utf8_is_valid(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        if (static_cast<unsigned char>(s[pos]) < 0x80) { ++pos; continue; }
        std::size_t len;
        bool valid;
        utf8_decode(s, pos, len, valid);
        if (!valid) return false;
        pos += len;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    if (utf8_is_valid(s)) return std::string(s);
    std::string out;
    // Only a first guess: one bad byte becomes three, so the string may still grow past it.
    out.reserve(s.size() + 8);
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t len;
        bool valid;
        const char32_t cp = utf8_decode(s, pos, len, valid);
        if (valid) out.append(s.substr(pos, len));
        else utf8_append(out, cp);
        pos += len;
    }
    return out;
}

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        std::size_t len;
        const char32_t cp = utf8_decode(utf8, pos, len);
        units += cp > 0xFFFF ? 2 : 1;
        pos += len;
    }
    return units;
}

std::size_t utf16_prefix_bytes(std::string_view utf8, std::size_t max_units) {
    std::size_t units = 0, pos = 0;
    while (pos < utf8.size()) {
        std::size_t len;
        const char32_t cp = utf8_decode(utf8, pos, len);
        const std::size_t u = cp > 0xFFFF ? 2 : 1;
        // With max_units 2, "a" followed by U+1F600 stops here at 1 + 2 > 2 and returns 1 byte.
        if (units + u > max_units) break;
        units += u;
        pos += len;
    }
    return pos;
}

std::string utf16_substr(std::string_view utf8, std::size_t start_units, std::size_t count_units) {
    // A start inside a surrogate pair moves back, and the whole pair then counts against
    // count_units: U+1F600 "b" with start 1, count 2 gives U+1F600 alone.
    const std::size_t begin = utf16_prefix_bytes(utf8, start_units);
    const std::string_view rest = utf8.substr(begin);
    if (count_units == std::string_view::npos) return std::string(rest);
    return std::string(rest.substr(0, utf16_prefix_bytes(rest, count_units)));
}

}  // namespace qor
