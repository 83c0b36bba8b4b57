// Shape tests; see Validators.h for what each accepts.

#include "core/Validators.h"

#include "core/Text.h"
#include "platform/PathResolver.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <memory>
#include <vector>

namespace {

// Parts of `text` between runs of `sep`; no empty parts.
std::vector<std::string_view> split_parts(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == sep) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != sep) ++i;
        if (i > start) parts.push_back(text.substr(start, i - start));
    }
    return parts;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s)
{
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Decimal value of an all-digits text, held at INT_MAX when it would pass it.
int decimal_value(std::string_view digits)
{
    long long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > INT_MAX) return INT_MAX;
    }
    return int(v);
}

struct ForbiddenSet {
    std::string_view chars;
    bool double_dot;
};

// Characters each kind of name may not hold (index = kind).
constexpr ForbiddenSet kForbidden[] = {
    {"@'%()<>:;\"/\\|*?", true},   // 0 account and domain names
    {"*?", false},                 // 1 no wildcards
    {"%<>:\"\\|", false},          // 2 folder-scanner pattern
    {"", false},                   // 3 none
    {"%<>:\"\\|*?", false},        // 4 mailbox folder names
    {"@()<>:;,", false},           // 5 local part of an address
    {"<>:\"\\|", false},           // 6 IMAP LIST/LSUB patterns
    {"'%()<>:;\"/\\|*?", true},    // 7 POP3 user names
};

} // namespace

int UTL_str_is_domain_name(std::string_view text)
{
    // The tokenizer trims the text and every label and drops empty labels.
    StringArray labels;
    UTL_str_tokenize_utf8(".", std::string(text), labels);
    if (labels.size() < 2) return 0;
    for (const std::string& label : labels)
        if (trim(label).empty()) return 0;
    return 1;
}

int UTL_str_has_forbidden_chars(std::string_view text, int kind)
{
    if (kind < 0 || kind >= int(std::size(kForbidden))) return 0;
    const ForbiddenSet& set = kForbidden[kind];
    if (text.find_first_of(set.chars) != std::string_view::npos) return 1;
    if (set.double_dot && text.find("..") != std::string_view::npos) return 1;
    return 0;
}

namespace {

// Control and format characters, the characters Unicode says to show as
// nothing (Default_Ignorable_Code_Point: U+034F, the Hangul fillers U+115F,
// U+1160, U+3164 and U+FFA0, variation selectors, ...), the line and
// paragraph separators (U+2028, U+2029) and the braille pattern blank
// U+2800, a symbol that draws no dot, by the Unicode data the regular
// expression library carries. Compiled once; matching only reads it.
const pcre2_code* control_or_format_pattern()
{
    static const std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> code(
        [] {
            static constexpr char kPattern[] =
                "[\\p{Cc}\\p{Cf}\\p{Default_Ignorable_Code_Point}\\p{Zl}\\p{Zp}\\x{2800}]";
            int error = 0;
            PCRE2_SIZE offset = 0;
            return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &error,
                                 &offset, nullptr);
        }(),
        pcre2_code_free);
    return code.get();
}

// True when the text holds a control, format or invisible character, or is not
// well-formed UTF-8 (the library checks that before matching).
bool has_control_or_format_char(std::string_view text)
{
    const pcre2_code* code = control_or_format_pattern();
    if (!code) return true;
    std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    if (!match) return true;
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(),
                               nullptr);
    return rc != PCRE2_ERROR_NOMATCH;
}

} // namespace

int UTL_str_is_acceptable_account_name(std::string_view name)
{
    if (name.empty() || UTL_str_has_forbidden_chars(name, 0) || !qor::path_component_is_safe(name)) return 0;
    if (has_control_or_format_char(name)) return 0;
    return UTL_str_trim_w(name).size() == name.size() ? 1 : 0;
}

int UTL_str_is_digits_a(std::string_view text) { return all_digits(text) ? 1 : 0; }

int UTL_str_is_numeric_a(std::string_view text)
{
    if (text.empty()) return 0;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return 0;
    return 1;
}

int UTL_str_is_email_address_a(std::string_view text)
{
    return split_parts(text, '@').size() >= 2 ? 1 : 0;
}

int UTL_net_is_ipv4_address(std::string_view text)
{
    auto parts = split_parts(text, '.');
    if (parts.size() != 4) return 0;
    for (std::string_view p : parts)
        if (!all_digits(p)) return 0;
    return 1;
}

int UTL_net_classify_ip_pattern(std::string_view text)
{
    auto parts = split_parts(text, '.');
    if (parts.size() != 4) return 0;
    bool pattern = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view p = parts[i];
        if (all_digits(p)) continue;
        if (p == "*") {
            pattern = true;
            continue;
        }
        auto range = split_parts(p, '-');
        if (range.size() >= 2 && all_digits(range[0]) && all_digits(range[1])) {
            pattern = true;  // a-b; a third piece is ignored
            continue;
        }
        if (i == 3 && p.find('/') != std::string_view::npos) {
            pattern = true;  // address block, checked when matching
            continue;
        }
        return 0;
    }
    return pattern ? 2 : 1;
}

int UTL_net_is_ipv6_group(std::string_view text)
{
    if (text.empty()) return 1;
    if (text.size() == 4) {
        for (char c : text)
            if (!is_hex_lower(ascii_lower(c))) return 0;
        return 1;
    }
    return UTL_net_is_ipv4_address(text);
}

int UTL_net_is_bracketed_ipv6(std::string_view text)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return 0;
    std::string inner(text.substr(1, text.size() - 2));
    for (char& c : inner) c = ascii_lower(c);
    for (std::string_view group : split_parts(inner, ':'))
        if (!UTL_net_is_ipv6_group(group)) return 0;
    return 1;
}

int UTL_net_parse_host_port(std::string_view text, std::string& host, int& port, int& kind)
{
    port = -1;
    host.clear();
    if (text.empty()) return 0;

    if (text.front() != '[') {
        std::size_t colon = text.rfind(':');
        if (colon != std::string_view::npos && colon > 0) {
            std::string_view left = text.substr(0, colon);
            std::string_view right = text.substr(colon + 1);
            if (!all_digits(right)) return 0;
            host.assign(left);
            port = decimal_value(right);
            kind = UTL_net_is_ipv4_address(left) ? 2 : 4;
            return 1;
        }
        host.assign(text);
        kind = UTL_net_is_ipv4_address(text) ? 1 : 3;
        return 1;
    }

    if (text.back() == ']') {
        if (!UTL_net_is_bracketed_ipv6(text)) return 0;
        host.assign(text);
        kind = 5;
        return 1;
    }
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon <= 1 || text[colon - 1] != ']') return 0;
    std::string_view left = text.substr(0, colon);
    std::string_view right = text.substr(colon + 1);
    if (!UTL_net_is_bracketed_ipv6(left) || !all_digits(right)) return 0;
    host.assign(left);
    port = decimal_value(right);
    kind = 6;
    return 1;
}
