// Header block parsing, the multipart boundary, the stored-message reader and
// the MIME part cutter.

#include "message/Headers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/AppState.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Trace.h"
#include "message/Charset.h"
#include "message/MimeParams.h"

namespace {

// A field longer than this (1 MiB unfolded) keeps its first bytes only: a
// bound on memory, far above any real header (RFC 5322 limits lines, not
// fields, and long lines are kept).
constexpr std::size_t kMaxFieldBytes = 1 << 20;
constexpr const char* kCharsetField = "X-QOR-NON-RFC822-HEADER-CHARSET";

// Names whose line may stand with nothing after the colon and still start the
// field (with the empty value).
constexpr std::array<std::string_view, 10> kBareLineNames = {
    "SUBJECT",      "RECEIVED",   "FROM",       "DATE",
    "TO",           "MIME-VERSION", "CONTENT-TYPE", "CONTENT-ID",
    "CONTENT-TRANSFER-ENCODING", "MESSAGE-ID",
};

// RFC 5504 downgrade pairs, applied in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kDowngradePairs = {{
    {"DOWNGRADED-FROM", "FROM"},
    {"DOWNGRADED-SENDER", "SENDER"},
    {"DOWNGRADED-TO", "TO"},
    {"DOWNGRADED-CC", "CC"},
    {"DOWNGRADED-BCC", "BCC"},
    {"DOWNGRADED-REPLY-TO", "REPLY-TO"},
    {"DOWNGRADED-RESENT-FROM", "RESENT-FROM"},
    {"DOWNGRADED-RESENT-SENDER", "RESENT-SENDER"},
    {"DOWNGRADED-RESENT-TO", "RESENT-TO"},
    {"DOWNGRADED-RESENT-CC", "RESENT-CC"},
    {"DOWNGRADED-RESENT-BCC", "RESENT-BCC"},
    {"DOWNGRADED-RESENT-REPLY-TO", "RESENT-REPLY-TO"},
    {"DOWNGRADED-RETURN-PATH", "RETURN-PATH"},
    {"DOWNGRADED-DISPOSITION-NOTIFICATION-TO", "DISPOSITION-NOTIFICATION-TO"},
}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string upper_ascii(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_wide(std::string_view bytes)
{
    std::string out;
    UTL_str_utf8_to_wide(bytes, out);
    return out;
}

bool is_bare_line_name(std::string_view name)
{
    for (auto n : kBareLineNames)
        if (n == name) return true;
    return false;
}

// The code page of the charset that an earlier "X-QOR-NON-RFC822-HEADER-CHARSET"
// field of this block names, when raw 8-bit values are to be converted from it;
// 0 when they keep their bytes.
int raw_value_codepage(const EmailHeaders& headers)
{
    auto it = headers.find(kCharsetField);
    if (it == headers.end()) return 0;
    int cp = UTL_email_get_codepage_from_charset(it->second);
    if (cp <= 0 || cp == 65001) return 0;
    return cp;
}

// A raw 8-bit text converted from the block's charset when it names one;
// otherwise the bytes as they are (made valid UTF-8 by the caller).
std::string convert_raw(const EmailHeaders& headers, const std::string& value)
{
    int cp = raw_value_codepage(headers);
    if (cp == 0) return value;
    std::string out;
    if (UTL_str_codepage_to_utf8(cp, value, out) == 1) return out;
    return value;
}

bool is_text_header(const std::string& name)
{
    return cmap_text_headers.contains(name);
}

// One field being collected: its name and its raw value, unfolded (the line
// breaks taken out, the white space that began each folded line kept).
struct PendingField {
    std::string key;
    std::string raw;
    bool active = false;
};

// Stores a collected field: trimmed, raw 8-bit text converted from the
// block's charset, or (decode 1, text-header field) its encoded words
// decoded. Decoding runs on the whole unfolded value, so two encoded words
// on either side of a fold join as RFC 2047 says.
// With `all` given, the field is also added to that list of every field read.
void store_field(PendingField& field, EmailHeaders& headers, int decode, std::vector<EmailHeaderField>* all)
{
    if (!field.active) return;
    field.active = false;
    std::string value = UTL_str_trim_a(field.raw);
    if (UTL_str_has_8bit_chars(value)) {
        value = convert_raw(headers, value);
    } else if (decode == 1 && is_text_header(field.key)) {
        UTL_email_decode_encoded_words(&value);
    }
    value = to_wide(value);
    if (all != nullptr) all->push_back({field.key, value});
    headers[field.key] = std::move(value);
}

// The one reader of a header block's lines: fills the map (a later field of a
// name replacing the earlier one) and, with `all` given, lists every field in
// the order read.
void parse_lines(std::string_view text, EmailHeaders& headers, int decode, std::vector<EmailHeaderField>* all)
{
    PendingField field;
    bool carry = false;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;

        // Name: before the first colon, leading colons skipped.
        std::size_t start = line.find_first_not_of(':');
        if (start == std::string_view::npos) start = line.size();
        std::size_t colon = line.find(':', start);
        std::string_view raw_name = line.substr(start, colon == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : colon - start);
        std::string_view raw_value = colon == std::string_view::npos
                                         ? std::string_view()
                                         : line.substr(colon + 1);

        bool folded = is_blank(line.front());
        bool field_start = !folded && colon != std::string_view::npos && !raw_value.empty();
        std::string name;
        if (!folded) {
            name = UTL_str_has_8bit_chars(raw_name) ? std::string(raw_name) : upper_ascii(raw_name);
            if (!field_start && is_bare_line_name(name)) field_start = true;
        }

        if (field_start) {
            carry = false;
            store_field(field, headers, decode, all);
            field.key = to_wide(UTL_str_trim_a(name));
            field.raw.assign(raw_value.substr(0, kMaxFieldBytes));
            field.active = true;
            continue;
        }

        if (!folded && !carry) continue;  // neither a field nor a folded line

        carry = false;
        if (!field.active) continue;
        // Unfolding takes out the line break only; the blank or tab that
        // begins the folded line stays part of the value.
        if (field.raw.size() < kMaxFieldBytes)
            field.raw.append(line.substr(0, kMaxFieldBytes - field.raw.size()));
        // A sending program that breaks a boundary value onto a line of its
        // own without a leading blank: carry the next line onto the field.
        if (line.find("-TransparantSMTP:") != std::string_view::npos &&
            line.find("boundary=") != std::string_view::npos)
            carry = true;
    }
    store_field(field, headers, decode, all);
}

}  // namespace

void UTL_email_init_text_headers()
{
    qor::ConfigMap set;
    for (const char* name : {"SUBJECT", "DATE", "COMMENTS", "KEYWORDS", "CONTENT-DESCRIPTION",
                             "TO", "FROM", "CC", "BCC"})
        set[name] = "1";
    cmap_text_headers.replace(std::move(set));
}

void UTL_email_apply_downgrade_pairs(EmailHeaders* headers)
{
    if (headers == nullptr) return;
    for (const auto& [source, target] : kDowngradePairs) {
        auto it = headers->find(std::string(source));
        if (it == headers->end() || it->second.empty()) continue;
        (*headers)[std::string(target)] = it->second;
    }
}

std::string_view UTL_email_downgrade_source(std::string_view base_name)
{
    for (const auto& [source, target] : kDowngradePairs)
        if (target == base_name) return source;
    return {};
}

void UTL_email_parse_email_headers(std::string_view text, EmailHeaders* headers, int decode)
{
    if (headers == nullptr) return;
    headers->clear();
    try {
        parse_lines(text, *headers, decode, nullptr);
        if (decode != 1) return;
        UTL_email_apply_downgrade_pairs(headers);
    } catch (const std::exception&) {
        // Entries made so far stay; the downgrade pairs are not applied.
        if (i_conf_debug_level.load() > 0)
            UTL_log_trace("<EXCEPTION> UTL_email_parse_email_headers");
    }
}

std::vector<EmailHeaderField> UTL_email_read_header_fields(std::string_view text)
{
    std::vector<EmailHeaderField> fields;
    try {
        EmailHeaders seen;
        parse_lines(text, seen, 0, &fields);
    } catch (const std::exception&) {
        // The fields read so far stay.
    }
    return fields;
}

int UTL_email_get_boundary_from_content_type(const EmailHeaders* headers, std::string* boundary)
{
    if (headers == nullptr || boundary == nullptr) return 0;
    boundary->clear();
    auto it = headers->find("CONTENT-TYPE");
    if (it == headers->end()) return 0;

    // Quotes are honoured: a boundary may hold ";" and blanks.
    const MimeParameters parsed = UTL_email_parse_mime_parameters(it->second);
    if (const MimeParameter* p = parsed.find("boundary"); p && (p->extended || p->joined)) *boundary = p->value;
    for (const MimeParameter& p : parsed.params) {
        if (!boundary->empty()) break;
        if (qor::ascii_iequals(p.name, "boundary")) *boundary = p.value;  // the first one not empty
    }
    return boundary->empty() ? 0 : 1;
}

int UTL_email_read_message(const std::string& path, std::string* header, std::string* text)
{
    if (header == nullptr || text == nullptr) return 0;
    auto fail = [&] {
        header->clear();
        text->clear();
        return 0;
    };
    try {
        if (header->empty() && text->empty()) {
            if (UTL_email_read_header(path, header, text) <= 0) return fail();
        } else if (header->empty()) {
            if (UTL_email_read_header(path, header, nullptr) <= 0) return fail();
        }
        if (text->empty()) {
            // Twice the largest message the server accepts.
            std::size_t cap = 2 * static_cast<std::size_t>(
                                      static_cast<std::uint32_t>(i_conf_smtp_maxmailsize.load()));
            if (UTL_fs_read_text_file(path, *text, cap) <= 0) return fail();
        }
    } catch (const std::exception&) {
        return fail();
    }
    return header->empty() ? 0 : 1;
}

int UTL_email_split_message(std::string bytes, std::string* header, std::string* text)
{
    if (header == nullptr || text == nullptr) return 0;
    *text = std::move(bytes);
    const std::size_t end = text->find("\r\n\r\n");
    *header = end == std::string::npos ? *text : text->substr(0, end + 4);
    if (!header->empty()) return 1;
    text->clear();
    return 0;
}

namespace {

// Where the line that begins at `at` ends (before its CR LF or LF) and where
// the next one begins.
void line_bounds(std::string_view text, std::size_t at, std::size_t* end, std::size_t* next)
{
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) {
        *end = *next = text.size();
        return;
    }
    *next = lf + 1;
    *end = (lf > at && text[lf - 1] == '\r') ? lf - 1 : lf;
}

// A line that can stand in a header block: a field ("name:" with a name of
// printable characters) or a folded line.
bool looks_like_header_line(std::string_view line)
{
    if (line.empty()) return false;
    if (is_blank(line.front())) return true;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= ' ' || c == 127) return false;
    }
    return true;
}

// Header and body of one part's content [begin, end) of text.
void split_part_header(std::string_view text, MimePartRange& part)
{
    std::string_view content = text.substr(part.begin, part.end - part.begin);
    if (content.starts_with("\r\n") || content.starts_with("\n")) {
        part.header_end = part.begin;
        part.body_begin = part.begin + (content[0] == '\r' ? 2 : 1);
        return;
    }
    std::size_t blank = content.find("\r\n\r\n");
    if (blank != std::string_view::npos) {
        part.header_end = part.begin + blank;
        part.body_begin = part.begin + blank + 4;
        return;
    }
    // No blank line: the header is the run of header-like lines at the top.
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t line_end, next;
        line_bounds(content, at, &line_end, &next);
        if (!looks_like_header_line(content.substr(at, line_end - at))) break;
        at = next;
    }
    if (at >= content.size()) {
        part.header_end = part.body_begin = part.end;
        return;
    }
    std::size_t header_end = at;
    if (header_end >= 2 && content.substr(header_end - 2, 2) == "\r\n")
        header_end -= 2;
    else if (header_end >= 1 && content[header_end - 1] == '\n')
        header_end -= 1;
    part.header_end = part.begin + header_end;
    part.body_begin = part.begin + at;
}

// When a delimiter line of `boundary` begins at `at` (which starts a line):
// true, with closing set for "--boundary--" and next at the line after it.
bool delimiter_at(std::string_view text, std::size_t at, std::string_view boundary, bool* closing,
                  std::size_t* next)
{
    if (text.size() - at < boundary.size() + 2 || text.compare(at, 2, "--") != 0 ||
        text.compare(at + 2, boundary.size(), boundary) != 0)
        return false;
    std::size_t p = at + 2 + boundary.size();
    *closing = text.compare(p, 2, "--") == 0;
    if (*closing) p += 2;
    while (p < text.size() && is_blank(text[p])) ++p;  // transport padding
    if (p == text.size()) {
        *next = p;
        return true;
    }
    if (text[p] == '\n') {
        *next = p + 1;
        return true;
    }
    if (text[p] == '\r' && (p + 1 == text.size() || text[p + 1] == '\n')) {
        *next = std::min(p + 2, text.size());
        return true;
    }
    return false;
}

}  // namespace

bool UTL_email_split_multipart(std::string_view text, std::size_t from, std::string_view boundary,
                               std::vector<MimePartRange>* parts)
{
    if (parts == nullptr || boundary.empty() || from > text.size()) return false;
    const std::size_t first_count = parts->size();
    bool open = false;  // a part has begun and waits for its end
    MimePartRange current;
    std::size_t at = from;
    while (at < text.size()) {
        bool closing = false;
        std::size_t next = 0;
        if (delimiter_at(text, at, boundary, &closing, &next)) {
            if (open) {
                // The line break before the delimiter belongs to the delimiter.
                std::size_t end = at;
                if (end >= current.begin + 2 && text.substr(end - 2, 2) == "\r\n")
                    end -= 2;
                else if (end >= current.begin + 1 && text[end - 1] == '\n')
                    end -= 1;
                current.end = end;
                split_part_header(text, current);
                parts->push_back(current);
                open = false;
            }
            if (closing) break;
            current = MimePartRange{};
            current.begin = next;
            open = true;
            at = next;
            continue;
        }
        std::size_t lf = text.find('\n', at);
        if (lf == std::string_view::npos) break;
        at = lf + 1;
    }
    if (open) {
        // No closing delimiter: the part ends with the text, less the line
        // break that ends the text (as one before a delimiter would be).
        current.end = text.size();
        if (current.end >= current.begin + 2 && text.substr(current.end - 2, 2) == "\r\n")
            current.end -= 2;
        else if (current.end >= current.begin + 1 && text[current.end - 1] == '\n')
            current.end -= 1;
        split_part_header(text, current);
        parts->push_back(current);
    }
    return parts->size() > first_count;
}

int UTL_email_get_mime_part(std::string_view message, int n, std::string* body,
                            std::string* header, int body_only, int decode)
{
    if (body == nullptr) return 0;
    body->clear();
    if (header != nullptr) header->clear();

    try {
        std::size_t blank = message.find("\r\n\r\n");
        std::string boundary;
        if (blank != std::string_view::npos) {
            EmailHeaders own;
            UTL_email_parse_email_headers(message.substr(0, blank), &own, decode);
            UTL_email_get_boundary_from_content_type(&own, &boundary);
        }

        if (boundary.empty()) {
            // Not multipart: the message's own header and body, whatever n is.
            if (blank != std::string_view::npos && blank > 0) {
                if (header != nullptr) header->assign(message.substr(0, blank));
                body->assign(message.substr(blank + 4));
            }
            return body->empty() ? 0 : 1;
        }

        std::vector<MimePartRange> parts;
        UTL_email_split_multipart(message, blank + 4, boundary, &parts);
        if (n <= 0 || static_cast<std::size_t>(n) > parts.size()) return 0;  // boundry not found
        const MimePartRange& part = parts[static_cast<std::size_t>(n - 1)];
        if (header != nullptr) header->assign(message.substr(part.begin, part.header_end - part.begin));
        std::size_t begin = body_only == 1 ? part.body_begin : part.begin;
        body->assign(message.substr(begin, part.end - begin));
        return 1;
    } catch (const std::exception&) {
        body->clear();
        return 0;
    }
}
