// Header block parsing, the multipart boundary, the stored-message reader and
// the MIME part cutter.

#include "message/Headers.h"

#include <array>
#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "config/AppState.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "core/Trace.h"
#include "message/Charset.h"

namespace {

constexpr std::size_t kMaxLineBytes = 998;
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

void parse_lines(std::string_view text, EmailHeaders& headers, int decode)
{
    std::string current;   // the field that folded lines belong to; empty for none
    bool have_current = false;
    bool carry = false;

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        if (line.size() > kMaxLineBytes) continue;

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
        std::string name = UTL_str_has_8bit_chars(raw_name) ? std::string(raw_name)
                                                            : upper_ascii(raw_name);

        bool folded = is_blank(line.front());
        bool field_start = !folded && colon != std::string_view::npos && !raw_value.empty();
        if (!field_start && is_bare_line_name(name)) field_start = true;

        if (field_start) {
            carry = false;
            std::string key = to_wide(UTL_str_trim_a(name));
            std::string value = UTL_str_trim_a(raw_value);
            if (UTL_str_has_8bit_chars(value)) {
                value = convert_raw(headers, value);
            } else if (decode == 1 && is_text_header(key)) {
                UTL_email_decode_encoded_words(&value);
            }
            headers[key] = to_wide(value);
            current = key;
            have_current = true;
            continue;
        }

        if (!folded && !carry) continue;  // neither a field nor a folded line

        carry = false;
        if (!have_current) continue;
        auto it = headers.find(current);
        if (it == headers.end()) continue;
        std::string piece = UTL_str_trim_a(line);
        if (UTL_str_has_8bit_chars(piece)) {
            // A folded line of a raw 8-bit value is in the same charset as the
            // value's first line.
            piece = convert_raw(headers, piece);
        } else if (decode == 1 && is_text_header(current)) {
            UTL_email_decode_encoded_words(&piece);
        }
        it->second += to_wide(piece);
        // A sending program that breaks a boundary value onto a line of its
        // own without a leading blank: carry the next line onto the field.
        if (piece.find("-TransparantSMTP:") != std::string::npos &&
            piece.find("boundary=") != std::string::npos)
            carry = true;
    }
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

void UTL_email_parse_email_headers(std::string_view text, EmailHeaders* headers, int decode)
{
    if (headers == nullptr) return;
    headers->clear();
    try {
        parse_lines(text, *headers, decode);
        if (decode != 1) return;
        for (const auto& [source, target] : kDowngradePairs) {
            auto it = headers->find(std::string(source));
            if (it == headers->end() || it->second.empty()) continue;
            (*headers)[std::string(target)] = it->second;
        }
    } catch (const std::exception&) {
        // Entries made so far stay; the downgrade pairs are not applied.
        if (i_conf_debug_level.load() > 0)
            UTL_log_trace("<EXCEPTION> UTL_email_parse_email_headers");
    }
}

int UTL_email_get_boundary_from_content_type(const EmailHeaders* headers, std::string* boundary)
{
    if (headers == nullptr || boundary == nullptr) return 0;
    boundary->clear();
    auto it = headers->find("CONTENT-TYPE");
    if (it == headers->end()) return 0;

    const std::string& value = it->second;
    std::size_t pos = 0;
    while (pos <= value.size()) {
        std::size_t semi = value.find(';', pos);
        if (semi == std::string::npos) semi = value.size();
        std::string param = UTL_str_trim_a(std::string_view(value).substr(pos, semi - pos));
        pos = semi + 1;
        if (param.empty()) continue;

        std::size_t start = param.find_first_not_of('=');
        if (start == std::string::npos) continue;
        std::size_t eq = param.find('=', start);
        if (eq == std::string::npos) continue;
        std::string name = UTL_str_trim_a(std::string_view(param).substr(start, eq - start));
        std::string val = UTL_str_trim_a(std::string_view(param).substr(eq + 1));
        if (val.empty()) continue;
        UTL_str_strip_quotes_a(val);
        if (qor::ascii_iequals(name, "boundary")) {
            *boundary = val;
            break;
        }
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

        if (n <= 0) return 0;  // boundry not found
        const std::string delimiter = "--" + boundary + "\r\n";
        const std::string closing = "--" + boundary + "--";

        std::size_t begin = 0;
        for (int i = 0; i < n; ++i) {
            std::size_t at = message.find(delimiter, begin);
            if (at == std::string_view::npos) return 0;  // boundry not found
            begin = at + delimiter.size();
        }
        std::size_t end = message.find(delimiter, begin);
        if (end == std::string_view::npos) end = message.find(closing, begin);
        if (end == std::string_view::npos) return 0;  // boundry not found

        // The part's own header. A part that starts with its blank line has an
        // empty header; a blank line found only beyond the part's end does not
        // make the next part's text this part's header.
        std::size_t part_blank = message.substr(begin, end - begin).starts_with("\r\n")
                                     ? begin - 2
                                     : message.find("\r\n\r\n", begin);
        bool blank_inside = part_blank != std::string_view::npos && part_blank + 4 <= end;
        if (blank_inside) {
            if (header != nullptr && part_blank > begin)
                header->assign(message.substr(begin, part_blank - begin));
            if (body_only == 1) begin = part_blank + 4;
        } else if (body_only == 1 && part_blank != std::string_view::npos) {
            return 0;  // out of bound
        }
        body->assign(message.substr(begin, end - begin));
        return 1;
    } catch (const std::exception&) {
        body->clear();
        return 0;
    }
}
