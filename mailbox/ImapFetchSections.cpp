// FETCH body sections: BODY[section]<origin.length> and its PEEK form.
//
// The section names a piece of the stored message (RFC 3501 section 6.4.5):
//  - "" the whole message; "HEADER", "TEXT", "HEADER.FIELDS (...)",
//    "HEADER.FIELDS.NOT (...)" the header block, the body, or some of the
//    header lines of the message;
//  - part numbers "1.2.3" walk the MIME tree: the parts of a multipart, the
//    encapsulated message of a message/rfc822 part (whose own numbering goes
//    on from there), and part 1 of a message that is not multipart is its
//    body. A part number alone answers the part's body without its MIME
//    header; "n.MIME" answers that header; "n.HEADER", "n.TEXT" and
//    "n.HEADER.FIELDS ..." apply to the message inside a message/rfc822 part
//    (part 1 of a message whose own body is message/rfc822 is such a part).
// Header lines are answered as stored (folded lines kept, repeated fields
// all kept), followed by the empty line that ends a header block.
#include <string>
#include <vector>

#include "core/Text.h"
#include "mailbox/ImapMessageCommands.h"
#include "message/Headers.h"
#include "message/ImapArgs.h"
#include "message/ImapFetchViews.h"
#include "platform/CaseFold.h"

namespace {

// One entity of the message: a header block (with the empty line that ends
// it, when there is one) followed by a body.
struct Entity {
    std::string_view text;
    std::size_t body_at = 0;
    bool digest_child = false;  // a part of a multipart/digest: message/rfc822 by default
    std::string_view header() const { return text.substr(0, body_at); }
    std::string_view body() const { return text.substr(body_at); }
};

// A message (or encapsulated message) text as an entity: its header ends
// with the first empty line.
Entity message_entity(std::string_view text)
{
    Entity e;
    e.text = text;
    if (text.substr(0, 2) == "\r\n") {
        e.body_at = 2;
    } else {
        const std::size_t blank = text.find("\r\n\r\n");
        e.body_at = blank == std::string_view::npos ? text.size() : blank + 4;
    }
    return e;
}

// The media type of an entity in lower case ("text/plain"), "" when it has
// no Content-Type field.
std::string media_type(const Entity& e, std::string* boundary)
{
    EmailHeaders h;
    UTL_email_parse_email_headers(e.header(), &h, 0);
    if (boundary != nullptr) UTL_email_get_boundary_from_content_type(&h, boundary);
    auto it = h.find("CONTENT-TYPE");
    if (it == h.end()) return std::string();
    std::string type = it->second.substr(0, it->second.find(';'));
    return qor::ascii_lower(UTL_str_trim_a(type));
}

bool is_message_rfc822(const Entity& e)
{
    const std::string type = media_type(e, nullptr);
    return type == "message/rfc822" || (type.empty() && e.digest_child);
}

// Child n (from 1) of a multipart entity; false when the entity is not
// multipart or has fewer parts.
bool child_part(const Entity& parent, long n, Entity& out)
{
    std::string boundary;
    const std::string type = media_type(parent, &boundary);
    if (!qor::ascii_istarts_with(type, "multipart/") || boundary.empty()) return false;
    std::vector<MimePartRange> parts;
    if (!UTL_email_split_multipart(parent.text, parent.body_at, boundary, &parts)) return false;
    if (n < 1 || static_cast<std::size_t>(n) > parts.size()) return false;
    const MimePartRange& r = parts[static_cast<std::size_t>(n) - 1];
    out.text = parent.text.substr(r.begin, r.end - r.begin);
    out.body_at = r.body_begin - r.begin;
    out.digest_child = type == "multipart/digest";
    return true;
}

// The header lines of a header block whose field names are (or, with
// negate, are not) in `names` (upper case), each with its folded lines, and
// the empty line that ends a block.
std::string header_lines(std::string_view header, const std::vector<std::string>& names, bool negate)
{
    std::string out;
    bool keep = false;
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t eol = header.find('\n', pos);
        const std::size_t next = eol == std::string_view::npos ? header.size() : eol + 1;
        std::string_view line = header.substr(pos, next - pos);
        pos = next;
        std::string_view bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
        if (bare.empty()) break;  // the empty line that ends the block
        if (bare[0] == ' ' || bare[0] == '\t') {
            if (keep) out.append(line);
            continue;
        }
        const std::size_t colon = bare.find(':');
        if (colon == std::string_view::npos) {
            keep = false;
            continue;
        }
        const std::string name = qor::ascii_upper(UTL_str_trim_a(bare.substr(0, colon)));
        bool listed = false;
        for (const std::string& n : names)
            if (n == name) listed = true;
        keep = listed != negate;
        if (keep) {
            out.append(bare);
            out += "\r\n";
        }
    }
    // The empty line that ends a header block is always there, also when no
    // field was chosen.
    out += "\r\n";
    return out;
}

// A field name the client sent as a literal, as the answer names it: a
// quoted string, or a literal of the server's own form ("{n}", never the
// client's "{n+}") when a quoted string cannot carry it.
std::string shown_field_name(std::string_view name)
{
    if (UTL_str_has_8bit_chars(name) == 0) return UTL_imap_quote_string_a(name, 0);
    return "{" + std::to_string(name.size()) + "}\r\n" + std::string(name);
}

// The field names of a header list "(FROM "TO" {2}CC)", upper case, and in
// `shown` the list as the answer names it: as the client wrote it, its
// literals written as shown_field_name writes them.
bool read_field_names(std::string_view given, std::vector<std::string>& names, std::string& shown)
{
    std::size_t b = 0, e = given.size();
    while (b < e && UTL_str_is_space_a(given[b])) ++b;
    while (e > b && UTL_str_is_space_a(given[e - 1])) --e;
    const std::string_view list = given.substr(b, e - b);
    if (list.size() < 2 || list.front() != '(' || list.back() != ')') return false;
    const std::string_view inner = list.substr(1, list.size() - 2);
    shown.assign(given.substr(0, b + 1));
    std::size_t pos = 0;
    while (pos < inner.size()) {
        if (inner[pos] == ' ') {
            shown += ' ';
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        std::string name;
        if (inner[pos] == '"') {
            if (!UTL_imap_read_quoted(inner, pos, name)) return false;
            shown.append(inner.substr(start, pos - start));
        } else if (inner[pos] == '{') {
            if (UTL_imap_read_literal(inner, pos, name) != 1) return false;
            shown += shown_field_name(name);
        } else {
            const std::size_t end = inner.find(' ', pos);
            name = std::string(inner.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            pos = end == std::string_view::npos ? inner.size() : end;
            shown.append(inner.substr(start, pos - start));
        }
        if (!name.empty()) names.push_back(qor::ascii_upper(name));
    }
    shown.append(given.substr(b + list.size() - 1));
    return !names.empty();
}

bool all_digits(std::string_view t)
{
    if (t.empty() || t.size() > 9) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    return true;
}

// The data a section names. false when the section is not well formed;
// true with `data` (possibly empty) otherwise, and in `shown` the section as
// the answer names it (read_field_names).
bool section_data(std::string_view spec, std::string_view message, std::string& data, std::string& shown)
{
    data.clear();
    shown.assign(spec);
    if (spec.empty()) {
        data.assign(message);
        return true;
    }
    // The part numbers, then the text part of the specifier.
    std::vector<long> numbers;
    std::size_t pos = 0;
    std::string_view rest;
    while (true) {
        const std::size_t dot = spec.find('.', pos);
        const std::string_view token = spec.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (all_digits(token)) {
            const long n = std::stol(std::string(token));
            if (n == 0) return false;
            numbers.push_back(n);
            if (dot == std::string_view::npos) break;
            pos = dot + 1;
            continue;
        }
        rest = spec.substr(pos);
        break;
    }
    if (!numbers.empty() && rest.empty() && spec.back() == '.') return false;

    enum class Text { none, header, text, mime, fields, fields_not } what = Text::none;
    std::vector<std::string> names;
    if (!rest.empty()) {
        const std::size_t blank = rest.find(' ');
        const std::string word = qor::ascii_upper(rest.substr(0, blank));
        if (word == "HEADER") {
            what = Text::header;
        } else if (word == "TEXT") {
            what = Text::text;
        } else if (word == "MIME") {
            what = Text::mime;
        } else if (word == "HEADER.FIELDS" || word == "HEADER.FIELDS.NOT") {
            what = word == "HEADER.FIELDS" ? Text::fields : Text::fields_not;
            std::string list;
            if (blank == std::string_view::npos || !read_field_names(rest.substr(blank + 1), names, list))
                return false;
            shown.assign(spec.substr(0, spec.size() - rest.size() + blank + 1));
            shown += list;
        } else {
            return false;
        }
        if (what != Text::fields && what != Text::fields_not && blank != std::string_view::npos) return false;
        if (what == Text::mime && numbers.empty()) return false;
    }

    // Walk the part numbers. A message entity numbers its body's parts (or,
    // when not multipart, has the single part 1: its body); a message/rfc822
    // part numbers the parts of the message it carries.
    Entity e = message_entity(message);
    bool is_message = true;
    bool single_body = false;  // e is the body of a message that is not multipart
    for (long n : numbers) {
        if (!is_message && !single_body && is_message_rfc822(e)) {
            e = message_entity(e.body());
            is_message = true;
        }
        Entity child;
        if (child_part(e, n, child)) {
            e = child;
            is_message = false;
            single_body = false;
        } else if (is_message && n == 1 && !qor::ascii_istarts_with(media_type(e, nullptr), "multipart/")) {
            // Part 1 of a message that is not multipart has the message's
            // header and body; when that body is a message/rfc822, it is a
            // message part like any other, and the numbering goes on inside.
            is_message = false;
            single_body = !is_message_rfc822(e);
        } else {
            return true;  // no such part: empty data
        }
    }

    if (what == Text::none) {
        data.assign(e.body());
        return true;
    }
    if (what == Text::mime) {
        data.assign(e.header());
        return true;
    }
    // HEADER, TEXT and the field lists look into a message: the message
    // itself, or the one a message/rfc822 part carries.
    if (!is_message) {
        if (single_body || !is_message_rfc822(e)) return true;
        e = message_entity(e.body());
    }
    switch (what) {
    case Text::header: data.assign(e.header()); break;
    case Text::text: data.assign(e.body()); break;
    case Text::fields: data = header_lines(e.header(), names, false); break;
    case Text::fields_not: data = header_lines(e.header(), names, true); break;
    default: break;
    }
    return true;
}

}  // namespace

bool APP_imap_fetch_section(std::string_view item, std::string_view message, std::string& out, bool* marks)
{
    bool peek = false;
    std::size_t at = 0;
    if (qor::ascii_istarts_with(item, "BODY.PEEK[")) {
        peek = true;
        at = 9;
    } else if (qor::ascii_istarts_with(item, "BODY[")) {
        at = 4;
    } else {
        return false;
    }
    const std::size_t close = item.find(']', at);
    if (close == std::string_view::npos) return false;
    const std::string_view spec = item.substr(at + 1, close - at - 1);
    const std::string_view tail = item.substr(close + 1);

    // "<origin.length>" after the section.
    bool partial = false;
    std::int64_t origin = 0, length = 0;
    if (!tail.empty()) {
        if (tail.front() != '<' || tail.back() != '>') return false;
        const std::string_view range = tail.substr(1, tail.size() - 2);
        const std::size_t dot = range.find('.');
        if (dot == std::string_view::npos) return false;
        const std::string_view o = range.substr(0, dot), l = range.substr(dot + 1);
        auto number = [](std::string_view t, std::int64_t& v) {
            if (t.empty() || t.size() > 12) return false;
            v = 0;
            for (char c : t) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + (c - '0');
            }
            return true;
        };
        if (!number(o, origin) || !number(l, length) || length == 0) return false;
        partial = true;
    }

    std::string data, shown;
    if (!section_data(spec, message, data, shown)) return false;
    const std::string name = "BODY[" + shown + "]";
    UTL_imap_append_fetch_literal(data, &out, name, partial ? 1 : 0, origin, length);
    if (marks != nullptr) *marks = !peek;
    return true;
}

bool APP_imap_fetch_item_known(std::string_view item)
{
    for (const char* name : {"UID", "FLAGS", "INTERNALDATE", "ENVELOPE", "BODY", "BODYSTRUCTURE", "RFC822",
                             "RFC822.HEADER", "RFC822.SIZE", "RFC822.TEXT"})
        if (qor::ascii_iequal(item, name)) return true;
    // A section item is well formed when it can be answered for an empty
    // message.
    std::string scratch;
    return APP_imap_fetch_section(item, std::string_view(), scratch, nullptr);
}
