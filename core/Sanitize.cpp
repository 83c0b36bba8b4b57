#include "core/Sanitize.h"

#include "core/Text.h"
#include "platform/Utf16.h"

namespace {

// The characters a single-line console or journal text must not hold.
bool is_gui_unsafe(char c) {
    return c == '\r' || c == '\n' || c == '&' || c == '\'' || c == '"' || c == '<' || c == '>';
}

std::string blank_gui_unsafe(std::string text) {
    for (char& c : text)
        if (is_gui_unsafe(c)) c = ' ';
    return text;
}

constexpr std::size_t kSubjectShown = 24;

}  // namespace

std::string UTL_str_make_file_name_safe(std::string text) {
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '@' || c == ' ' || c == '\\' || c == ':' || c == '/' || u < 0x20 || u == 0x7F) c = '_';
    }
    if (text == "." || text == "..") text.assign(text.size(), '_');
    return text;
}

// One pass gives the same result as the ordered replacements, because "&" is
// escaped before anything inserts an entity and the entities hold no blank or
// quote.
std::string UTL_str_make_html_id_safe(std::string text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&#039;"; break;
        case '"': out += "&quot;"; break;
        case ' ': out += '_'; break;
        default: out += c;
        }
    }
    return out;
}

std::string UTL_str_html_escape(std::string text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
        case '\r':
        case '\n': out += ' '; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&#039;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string UTL_str_make_gui_safe_w(std::string text) { return blank_gui_unsafe(UTL_str_trim_w(text)); }

std::string UTL_str_make_gui_safe_a(std::string text) { return blank_gui_unsafe(UTL_str_trim_a(text)); }

std::string UTL_str_shorten_subject(std::string subject) {
    const std::string s = UTL_str_make_gui_safe_w(std::move(subject));
    if (s.empty()) return "no subject(or unknown)";
    if (qor::utf16_length(s) <= kSubjectShown) return s;

    // Skip reply and forward prefixes: show what follows the second ":", or
    // else the first one.
    std::size_t start = std::string::npos;
    const std::size_t first = s.find(':');
    if (first != std::string::npos) {
        const std::size_t second = s.find(':', first + 1);
        start = (second != std::string::npos ? second : first) + 1;
    }
    if (start == std::string::npos) return UTL_str_trim_w(qor::utf16_truncate(s, kSubjectShown)) + "..";

    const std::string rest = s.substr(start);
    if (qor::utf16_length(rest) > kSubjectShown)
        return ".." + UTL_str_trim_w(qor::utf16_truncate(rest, kSubjectShown)) + "..";
    return ".." + UTL_str_trim_w(rest);
}
