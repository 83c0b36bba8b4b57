// IMAP strings, ENVELOPE, HEADER.FIELDS, section specifiers and FETCH
// literals. The body structure builder lives in ImapBodyStructure.cpp.
#include "message/ImapFetchViews.h"

#include <cstdio>
#include <vector>

#include "core/Text.h"
#include "message/Charset.h"
#include "message/ImapArgs.h"
#include "platform/CaseFold.h"

std::string UTL_imap_quote_string_a(std::string_view text, int utf8)
{
    if (text.empty()) return "\"\"";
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

std::string UTL_imap_nstring(const std::string* text, int utf8)
{
    return text ? UTL_imap_quote_string_a(*text, utf8) : std::string("NIL");
}

namespace {

// Copies the quoted string, comment or angle-bracketed address that begins at
// value[i] into out and moves i past it (to the end of the text when it is
// not closed).
void copy_bracketed(const std::string& v, std::size_t& i, std::string& out)
{
    const std::size_t n = v.size();
    const char open = v[i];
    out += v[i++];
    if (open == '<') {
        while (i < n) {
            const char c = v[i++];
            out += c;
            if (c == '>') return;
        }
        return;
    }
    int depth = 1;  // comments nest; quoted strings do not
    while (i < n) {
        const char c = v[i++];
        out += c;
        if (c == '\\' && i < n) {
            out += v[i++];
        } else if (open == '"' && c == '"') {
            return;
        } else if (open == '(' && c == '(') {
            ++depth;
        } else if (open == '(' && c == ')' && --depth == 0) {
            return;
        }
    }
}

// A phrase or local part as read: quoted strings without their quotes and
// escapes, comments left out, runs of white space as one blank, trimmed.
std::string phrase_text(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                out += text[i];
            }
        } else if (c == '(') {
            std::string skipped;
            copy_bracketed(text, i, skipped);
            --i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return UTL_str_trim_a(out);
}

// The text of the last comment of an address outside quoted strings and
// angle brackets ("user@host (Real Name)"), quoted pairs undone, runs of
// white space as one blank, trimmed; a comment nested in it keeps its
// parentheses. Empty when there is none.
std::string last_comment_text(const std::string& text)
{
    std::string found;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"' || c == '<') {
            std::string skipped;
            copy_bracketed(text, i, skipped);
        } else if (c == '(') {
            std::string comment;
            copy_bracketed(text, i, comment);
            // Without its outer parentheses (an unclosed one has no ")").
            comment.erase(0, 1);
            if (!comment.empty() && comment.back() == ')') comment.pop_back();
            std::string clean;
            for (std::size_t k = 0; k < comment.size(); ++k) {
                char d = comment[k];
                if (d == '\\' && k + 1 < comment.size()) d = comment[++k];
                if (d == ' ' || d == '\t' || d == '\r' || d == '\n') {
                    if (!clean.empty() && clean.back() != ' ') clean += ' ';
                } else {
                    clean += d;
                }
            }
            clean = UTL_str_trim_a(clean);
            if (!clean.empty()) found = std::move(clean);
        } else {
            ++i;
        }
    }
    return found;
}

// One item of an address list: a mailbox, or the start or end of a group.
struct AddressItem {
    enum Kind { Mailbox, GroupStart, GroupEnd } kind;
    std::string text;
};

// Splits an address list at its commas, honouring quoted strings, comments
// and angle brackets, and finds group syntax ("name: a, b;").
std::vector<AddressItem> address_items(const std::string& value)
{
    std::vector<AddressItem> items;
    std::string cur;
    bool in_group = false;
    // A piece of comments and blanks only ("group: (none) ;") is no address.
    auto emit = [&] {
        if (!phrase_text(cur).empty()) items.push_back({AddressItem::Mailbox, cur});
        cur.clear();
    };
    for (std::size_t i = 0; i < value.size();) {
        const char c = value[i];
        if (c == '"' || c == '(' || c == '<') {
            copy_bracketed(value, i, cur);
            continue;
        }
        if (c == ',') {
            emit();
        } else if (c == ':' && !in_group && cur.find('@') == std::string::npos) {
            items.push_back({AddressItem::GroupStart, cur});
            cur.clear();
            in_group = true;
        } else if (c == ';' && in_group) {
            emit();
            items.push_back({AddressItem::GroupEnd, std::string()});
            in_group = false;
        } else {
            cur += c;
        }
        ++i;
    }
    emit();
    if (in_group) items.push_back({AddressItem::GroupEnd, std::string()});
    return items;
}

// The position of the "@" that separates local part and domain (the last one
// outside quotes and comments), or npos.
std::size_t domain_at(const std::string& addr)
{
    std::size_t at = std::string::npos;
    bool quoted = false;
    int depth = 0;
    for (std::size_t i = 0; i < addr.size(); ++i) {
        if (addr[i] == '\\' && (quoted || depth > 0)) {
            ++i;
        } else if (addr[i] == '"' && depth == 0) {
            quoted = !quoted;
        } else if (!quoted && addr[i] == '(') {
            ++depth;
        } else if (!quoted && addr[i] == ')' && depth > 0) {
            --depth;
        } else if (addr[i] == '@' && !quoted && depth == 0) {
            at = i;
        }
    }
    return at;
}

// One mailbox of an address list taken apart: display name, source route,
// local part and domain.
ImapAddress one_address(const std::string& piece, bool decode_names)
{
    // Angle address: the phrase before "<" is the display name.
    std::string phrase, addr;
    bool angle = false;
    {
        bool quoted = false;
        int depth = 0;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            const char c = piece[i];
            if (c == '\\' && (quoted || depth > 0)) {
                ++i;
            } else if (c == '"' && depth == 0) {
                quoted = !quoted;
            } else if (!quoted && c == '(') {
                ++depth;
            } else if (!quoted && c == ')' && depth > 0) {
                --depth;
            } else if (!quoted && depth == 0 && c == '<') {
                phrase = piece.substr(0, i);
                const std::size_t close = piece.find('>', i + 1);
                addr = piece.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
                angle = true;
                break;
            }
        }
    }
    if (!angle) addr = piece;
    ImapAddress a;
    // A source route ("@a,@b:user@host") is kept apart as the route.
    addr = UTL_str_trim_a(addr);
    if (!addr.empty() && addr[0] == '@') {
        const std::size_t colon = addr.find(':');
        if (colon != std::string::npos) {
            a.adl = phrase_text(addr.substr(0, colon));
            addr = addr.substr(colon + 1);
        }
    }
    const std::size_t at = domain_at(addr);
    if (at == std::string::npos) {
        a.mailbox = phrase_text(addr);
    } else {
        a.mailbox = phrase_text(addr.substr(0, at));
        a.host = phrase_text(addr.substr(at + 1));
    }
    a.name = phrase_text(phrase);
    // Without a display name, the comment names the person:
    // "user@host (Real Name)".
    if (a.name.empty()) a.name = last_comment_text(piece);
    if (decode_names && a.name.find("=?") != std::string::npos) UTL_email_decode_encoded_words(&a.name);
    return a;
}

// A display name or source route: NIL when the address has none.
std::string nil_or_quoted(const std::string& text, int utf8)
{
    return UTL_imap_nstring(text.empty() ? nullptr : &text, utf8);
}

// The IMAP address list of a header value (RFC 3501 ENVELOPE): one address
// structure per mailbox, and around the members of a group the start marker
// (NIL NIL "name" NIL) and the end marker (NIL NIL NIL NIL). decode_names
// decodes the encoded words of display names after the list was taken apart,
// so a decoded comma or quote cannot split an address.
std::string address_list(const std::string& value, int utf8, bool decode_names)
{
    // RFC 3501 writes the addresses of a list one after the other, without
    // blanks, and a list without any address as NIL.
    std::string joined;
    for (const ImapAddress& a : UTL_imap_parse_addresses(value, decode_names)) {
        if (a.kind == ImapAddress::GroupStart) {
            joined += "(NIL NIL " + UTL_imap_quote_string_w(a.name, utf8) + " NIL)";
        } else if (a.kind == ImapAddress::GroupEnd) {
            joined += "(NIL NIL NIL NIL)";
        } else {
            joined += "(" + nil_or_quoted(a.name, utf8) + " " + nil_or_quoted(a.adl, utf8) + " " +
                      UTL_imap_quote_string_w(a.mailbox, utf8) + " " + UTL_imap_quote_string_w(a.host, utf8) + ")";
        }
    }
    return joined.empty() ? std::string("NIL") : "(" + joined + ")";
}

}  // namespace

std::vector<ImapAddress> UTL_imap_parse_addresses(std::string_view value, bool decode_names)
{
    std::vector<ImapAddress> out;
    for (const AddressItem& item : address_items(std::string(value))) {
        if (item.kind == AddressItem::GroupStart) {
            ImapAddress g;
            g.kind = ImapAddress::GroupStart;
            g.name = phrase_text(item.text);
            if (decode_names && g.name.find("=?") != std::string::npos) UTL_email_decode_encoded_words(&g.name);
            out.push_back(std::move(g));
        } else if (item.kind == AddressItem::GroupEnd) {
            ImapAddress g;
            g.kind = ImapAddress::GroupEnd;
            out.push_back(std::move(g));
        } else {
            out.push_back(one_address(item.text, decode_names));
        }
    }
    return out;
}

void UTL_imap_make_address_list(std::string_view field, EmailHeaders* headers, int utf8)
{
    if (!headers) return;
    auto it = headers->find(std::string(field));
    if (it == headers->end()) return;
    it->second = address_list(it->second, utf8, false);
}

std::vector<std::string> UTL_imap_envelope_address_values(const std::vector<EmailHeaderField>& fields,
                                                         std::string_view name, int utf8)
{
    std::string_view shown = name;
    if (utf8 == 1) {
        const std::string_view source = UTL_email_downgrade_source(name);
        // The last occurrence decides, as in the parsed map.
        for (auto it = fields.rbegin(); !source.empty() && it != fields.rend(); ++it) {
            if (!qor::ascii_iequal(it->name, source)) continue;
            if (!it->value.empty()) shown = source;
            break;
        }
    }
    std::vector<std::string> values;
    for (const EmailHeaderField& f : fields)
        if (qor::ascii_iequal(f.name, shown)) values.push_back(f.value);
    return values;
}

int UTL_imap_build_envelope(std::string_view header_text, std::string* out, int keyword, int utf8)
{
    if (!out) return 0;
    try {
        EmailHeaders h;
        UTL_email_parse_email_headers(header_text, &h, utf8);
        // Address fields are taken apart before their display names are
        // decoded: a decoded name may hold a comma or a quote. Without UTF-8
        // mode the map holds the stored values already (nothing decoded,
        // nothing downgraded).
        std::vector<EmailHeaderField> fields;
        if (utf8 == 1) fields = UTL_email_read_header_fields(header_text);
        for (const char* f : {"FROM", "SENDER", "REPLY-TO", "TO", "CC", "BCC"}) {
            auto it = h.find(f);
            if (it == h.end()) continue;
            if (utf8 == 1) {
                const std::vector<std::string> stored = UTL_imap_envelope_address_values(fields, f, utf8);
                it->second = address_list(stored.empty() ? it->second : stored.back(), utf8, true);
            } else {
                it->second = address_list(it->second, utf8, false);
            }
        }

        auto field = [&h](const char* name) -> const std::string* {
            auto it = h.find(name);
            return it == h.end() ? nullptr : &it->second;
        };
        auto quoted_or_nil = [&](const char* name) { return UTL_imap_nstring(field(name), utf8); };

        std::string env = keyword == 1 ? " ENVELOPE (" : "(";
        env += quoted_or_nil("DATE");
        env += ' ';
        env += quoted_or_nil("SUBJECT");
        const std::string* from = field("FROM");
        const std::string from_value = from ? *from : std::string("NIL");
        env += ' ';
        env += from_value;
        // An absent or empty Sender or Reply-To is the From list.
        for (const char* f : {"SENDER", "REPLY-TO"}) {
            const std::string* v = field(f);
            env += ' ';
            env += v && *v != "NIL" ? *v : from_value;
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
        // A header block always ends with its empty line, also when no field
        // was chosen; a cancelled walk gives nothing.
        if (cancel && *cancel == 1) return 1;
        text += "\r\n";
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
    // The answer names the origin only (RFC 3501: "BODY[]<0>"); it carries
    // the bytes from the origin on, at most `length` of them.
    const std::int64_t left = origin >= size ? 0 : size - origin;
    const std::int64_t n = length < left ? length : left;
    head += "<" + std::to_string(origin) + "> {" + std::to_string(n) + "}\r\n";
    out->append(head);
    if (n > 0) out->append(data.substr(static_cast<std::size_t>(origin), static_cast<std::size_t>(n)));
    return 1;
}
