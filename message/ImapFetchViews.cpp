// IMAP strings, ENVELOPE, HEADER.FIELDS, section specifiers and FETCH
// literals. The body structure builder lives in ImapBodyStructure.cpp.
#include "message/ImapFetchViews.h"

#include <cstdio>
#include <vector>

#include "core/Text.h"
#include "message/ImapArgs.h"
#include "platform/CaseFold.h"

std::string UTL_imap_quote_string_a(std::string_view text, int utf8)
{
    if (text.empty()) return "\"\"";
    if (text == "NIL") return "NIL";
    if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        std::string lit = "{" + std::to_string(text.size()) + "}\r\n";
        lit.append(text);
        return lit;
    }
    std::string out;
    out.reserve(text.size() + 3);
    if (utf8 == 1 && UTL_str_has_8bit_chars(text)) out += '*';
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

void UTL_imap_make_address_list(std::string_view field, EmailHeaders* headers, int utf8)
{
    if (!headers) return;
    auto it = headers->find(std::string(field));
    if (it == headers->end()) return;

    std::string joined;
    const std::string value = it->second;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = value.substr(start, comma - start);
        start = comma + 1;
        if (UTL_str_trim_w(piece).empty()) continue;

        std::string name, addr, mailbox, host;
        UTL_str_split_first_w("<", piece, name, addr);
        if (!addr.empty()) {
            UTL_str_strip_angle_brackets_w(addr);
            UTL_str_split_first_w("@", addr, mailbox, host);
            UTL_str_strip_quotes_a(name);
            joined += " (";
            joined += name.empty() ? std::string("NIL") : UTL_imap_quote_string_w(name, utf8);
        } else {
            std::string bare = piece;
            UTL_str_strip_angle_brackets_w(bare);
            UTL_str_split_first_w("@", bare, mailbox, host);
            joined += " (NIL";
        }
        joined += " NIL ";
        joined += UTL_imap_quote_string_w(mailbox, utf8);
        joined += ' ';
        joined += UTL_imap_quote_string_w(host, utf8);
        joined += ')';
    }
    it->second = "(" + UTL_str_trim_a(joined) + ")";
}

int UTL_imap_build_envelope(std::string_view header_text, std::string* out, int keyword, int utf8)
{
    if (!out) return 0;
    try {
        EmailHeaders h;
        UTL_email_parse_email_headers(header_text, &h, utf8);
        for (const char* f : {"FROM", "SENDER", "REPLY-TO", "TO", "CC", "BCC"})
            UTL_imap_make_address_list(f, &h, utf8);

        auto field = [&h](const char* name) -> const std::string* {
            auto it = h.find(name);
            return it == h.end() ? nullptr : &it->second;
        };
        auto quoted_or_nil = [&](const char* name) {
            const std::string* v = field(name);
            return v ? UTL_imap_quote_string_w(*v, utf8) : std::string("NIL");
        };

        std::string env = keyword == 1 ? " ENVELOPE (" : "(";
        env += quoted_or_nil("DATE");
        env += ' ';
        env += quoted_or_nil("SUBJECT");
        const std::string* from = field("FROM");
        const std::string from_value = from ? *from : std::string("NIL");
        env += ' ';
        env += from_value;
        for (const char* f : {"SENDER", "REPLY-TO"}) {
            const std::string* v = field(f);
            env += ' ';
            env += v ? *v : from_value;
        }
        for (const char* f : {"TO", "CC", "BCC"}) {
            const std::string* v = field(f);
            env += ' ';
            env += v ? *v : std::string("NIL");
        }
        env += ' ';
        env += quoted_or_nil("IN-REPLY-TO");
        env += ' ';
        env += quoted_or_nil("MESSAGE-ID");
        env += ')';
        *out = std::move(env);
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

// "Tue,  1 Oct 2024 10:00:00 +0000 (UTC)" -> "Tue, 1 Oct 2024 10:00:00 +0000".
std::string tidy_date(const std::string& value)
{
    std::string v;
    v.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        v += value[i];
        if (value[i] == ' ' && i + 1 < value.size() && value[i + 1] == ' ') ++i;  // pair -> one blank
    }
    const std::size_t paren = v.find('(');
    if (paren != std::string::npos && UTL_str_trim_a(std::string_view(v).substr(paren + 1)).size() == 4)
        v = UTL_str_trim_a(std::string_view(v).substr(0, paren));
    return v;
}

}  // namespace

int UTL_imap_build_header_fields(std::string_view field_list, std::string* out, const EmailHeaders* headers,
                                 int not_flag, const int* cancel)
{
    if (!out) return 0;
    out->clear();
    if (!headers) return 1;
    try {
        std::vector<std::string> names;
        UTL_imap_split_list(UTL_str_trim_a(field_list), names, cancel, nullptr);
        std::string text;
        if (not_flag != 1) {
            for (const std::string& name : names) {
                if (cancel && *cancel == 1) break;
                auto it = headers->find(qor::ascii_upper(name));
                if (it == headers->end()) continue;
                text += name;
                text += ": ";
                text += qor::ascii_iequal(name, "date") ? tidy_date(it->second) : it->second;
                text += "\r\n";
            }
        } else {
            for (const auto& [name, value] : *headers) {
                if (cancel && *cancel == 1) break;
                bool requested = false;
                for (const std::string& n : names)
                    if (qor::ascii_iequal(n, name)) requested = true;
                if (requested) continue;
                text += qor::ascii_upper(name);
                text += ": ";
                text += value;
                text += "\r\n";
            }
        }
        if (!text.empty()) text += "\r\n";
        *out = std::move(text);
    } catch (...) {
        // Keep what was written before the failure.
    }
    return 1;
}

int UTL_imap_get_section_spec(std::string_view text, std::string* out)
{
    if (!out || text.size() <= 2 || text[0] != '[') return 0;
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close < 2) return 0;
    *out = std::string(text.substr(1, close - 1));
    return 1;
}

int UTL_imap_append_fetch_literal(std::string_view data, std::string* out, std::string_view name, int partial,
                                  std::int64_t origin, std::int64_t length)
{
    if (!out) return 0;
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    std::string head = " ";
    head.append(name);
    if (partial != 1) {
        head += " {" + std::to_string(size) + "}\r\n";
        out->append(head);
        out->append(data);
        return 1;
    }
    if (origin < 0) origin = 0;
    if (length < 0) length = 0;
    if (origin > size || length > size - origin) {  // origin + length beyond the data, without overflow
        const std::int64_t n = origin >= size ? 0 : size - origin;
        head += "<" + std::to_string(origin) + "> {" + std::to_string(n) + "}\r\n";
        out->append(head);
        if (n > 0) out->append(data.substr(static_cast<std::size_t>(origin)));
        return 1;
    }
    head += "<" + std::to_string(origin) + "." + std::to_string(length) + "> {" + std::to_string(length) + "}\r\n";
    out->append(head);
    out->append(data.substr(static_cast<std::size_t>(origin), static_cast<std::size_t>(length)));
    return 1;
}
