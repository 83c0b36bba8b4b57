// BODY and BODYSTRUCTURE lists of a message (UTL_imap_build_bodystructure).
//
// Layouts written, per part:
//   text/*          type subtype (params) id description encoding size lines
//                   [md5 disposition language location]
//   message/rfc822  type subtype (params) id filename encoding size envelope
//                   body lines [md5 disposition language location]
//   other           type subtype (params) id filename encoding size
//                   [md5 disposition language location]
//   multipart       (sub)(sub)... subtype (params) disposition language location
// The bracketed extension data is written for BODYSTRUCTURE only; a multipart
// always carries its own.
#include "message/ImapFetchViews.h"

#include <vector>

#include "core/Text.h"
#include "message/Charset.h"
#include "platform/CaseFold.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::size_t kNoBody = std::string_view::npos;
// What a part without a usable Content-Type is (RFC 2045 section 5.2).
constexpr const char* kDefaultContentType = "text/plain; charset=us-ascii";

// The ";"-separated pieces of a header value, trimmed, empty ones skipped.
// Quotes do not protect a ";".
std::vector<std::string> split_pieces(const std::string& value)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t semi = value.find(';', start);
        if (semi == std::string::npos) semi = value.size();
        std::string p = UTL_str_trim_a(std::string_view(value).substr(start, semi - start));
        if (!p.empty()) pieces.push_back(std::move(p));
        start = semi + 1;
    }
    return pieces;
}

// name=value, both trimmed, one pair of quotes taken off the value.
void split_param(const std::string& piece, std::string& name, std::string& value)
{
    UTL_str_split_first_a("=", piece, name, value);
    UTL_str_strip_quotes_a(value);
}

const std::string* find_field(const EmailHeaders& h, const char* name)
{
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
}

std::string quoted_or_nil(const EmailHeaders& h, const char* name, int utf8)
{
    const std::string* v = find_field(h, name);
    return v ? UTL_imap_quote_string_w(*v, utf8) : std::string("NIL");
}

// Lines holding at least one byte; CR and LF each end a line.
std::size_t count_lines(std::string_view text)
{
    std::size_t n = 0;
    bool in_line = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            in_line = false;
        } else if (!in_line) {
            in_line = true;
            ++n;
        }
    }
    return n;
}

// The disposition list ("type" (name value ...)) or NIL. decode_2231 decodes
// parameters whose name ends in "*". filename_desc, when given, receives the
// quoted "filename" parameter (else stays as it was).
std::string build_disposition(const EmailHeaders& h, int utf8, bool decode_2231, std::string* filename_desc)
{
    const std::string* v = find_field(h, "CONTENT-DISPOSITION");
    if (!v) return "NIL";
    const std::vector<std::string> pieces = split_pieces(*v);
    if (pieces.empty()) return "NIL";
    const std::string& type = pieces[0];
    std::string params;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string name, value;
        split_param(pieces[i], name, value);
        if (decode_2231 && !name.empty() && name.back() == '*') UTL_email_decode_rfc2231_value(&value, utf8);
        if (filename_desc && qor::ascii_iequal(name, "filename")) *filename_desc = UTL_imap_quote_string_a(value, utf8);
        if (name.empty()) continue;
        params += ' ';
        params += UTL_imap_quote_string_a(name, utf8);
        params += ' ';
        params += UTL_imap_quote_string_a(value, utf8);
    }
    if (type == "NIL") return "NIL";
    return "(" + UTL_imap_quote_string_a(type, utf8) + " (" + UTL_str_trim_a(params) + "))";
}

bool iequal_quoted(const std::string& quoted, std::string_view word)
{
    return quoted.size() == word.size() + 2 && quoted.front() == '"' && quoted.back() == '"' &&
           qor::ascii_iequal(std::string_view(quoted).substr(1, word.size()), word);
}

// Where the body of a part begins: after its first CR LF CR LF, or kNoBody.
std::size_t body_start_of(std::string_view part)
{
    const std::size_t blank = part.find(kBlankLine);
    return blank == std::string_view::npos ? kNoBody : blank + kBlankLine.size();
}

bool build(const EmailHeaders& h, std::string_view part, std::size_t body_start, std::string& out, int extended,
           int utf8, int depth);

// The sub-structures of a multipart, back to back. False when the delimiter
// line never occurs or no part follows it.
bool build_multipart_children(std::string_view part, const std::string& boundary, std::string& subs,
                              int extended, int utf8, int depth)
{
    const std::string delim = "--" + boundary + "\r\n";
    const std::string close = "--" + boundary + "--";
    std::size_t pos = part.find(delim);
    if (pos == std::string_view::npos) return false;
    pos += delim.size();
    bool closing = false;
    bool any = false;
    for (;;) {
        std::size_t found = std::string_view::npos;
        std::size_t dlen = 0;
        if (!closing) {
            found = part.find(delim, pos);
            dlen = delim.size();
            if (found == std::string_view::npos) closing = true;
        }
        if (closing) {
            found = part.find(close, pos);
            dlen = close.size();
        }
        if (found == std::string_view::npos) break;
        const std::string_view sub = part.substr(pos, found - pos);
        pos = found + dlen;

        // Every part is described, also one without a header block of its own
        // ("--b" CR LF CR LF body) or without a body: leaving one out would shift
        // the numbers by which the client then fetches BODY[n].
        std::string_view header;
        std::size_t sub_body;
        if (sub.substr(0, 2) == "\r\n") {
            sub_body = 2;
        } else {
            sub_body = body_start_of(sub);
            header = sub_body == kNoBody ? sub : sub.substr(0, sub_body - kBlankLine.size());
        }
        EmailHeaders sub_headers;
        UTL_email_parse_email_headers(header, &sub_headers, utf8);
        if (build(sub_headers, sub, sub_body, subs, extended, utf8, depth + 1)) any = true;
    }
    if (any) subs = UTL_str_trim_a(subs);
    return any;
}

bool build(const EmailHeaders& h, std::string_view part, std::size_t body_start, std::string& out, int extended,
           int utf8, int depth)
{
    const std::string_view body = body_start == kNoBody || body_start > part.size()
                                      ? std::string_view()
                                      : part.substr(body_start);

    // 1-3: media type and parameters.
    std::string content_type;
    if (const std::string* ct = find_field(h, "CONTENT-TYPE"); ct && !UTL_str_trim_a(*ct).empty())
        content_type = UTL_str_to_utf8(*ct);
    if (content_type.empty()) content_type = kDefaultContentType;
    const std::vector<std::string> pieces = split_pieces(content_type);
    std::string type, subtype;
    if (!pieces.empty()) UTL_str_split_first_a("/", pieces[0], type, subtype);
    const std::string qtype = UTL_imap_quote_string_a(type, utf8);
    const std::string qsubtype = UTL_imap_quote_string_a(subtype, utf8);
    const bool multipart = qor::ascii_iequal(type, "multipart");

    std::string boundary;
    std::string params;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string name, value;
        split_param(pieces[i], name, value);
        if (qor::ascii_iequal(name, "boundary")) boundary = value;
        if (name.empty()) continue;
        if (name.back() == '*') UTL_email_decode_rfc2231_value(&value, utf8);
        if (utf8 == 1 && (qor::ascii_iequal(name, "name") || qor::ascii_iequal(name, "name*"))) continue;
        params += ' ';
        params += UTL_imap_quote_string_a(name, utf8);
        params += ' ';
        params += UTL_imap_quote_string_a(value, utf8);
    }
    params = "(" + UTL_str_trim_a(params) + ")";

    const bool descend = depth < UTL_EMAIL_MAX_MIME_DEPTH;

    // 4: multipart.
    if (multipart && descend && !boundary.empty()) {
        std::string subs;
        if (build_multipart_children(part, boundary, subs, extended, utf8, depth)) {
            out += " (";
            out += subs;
            out += ' ';
            out += qsubtype;
            out += ' ';
            out += params;
            out += ' ';
            out += build_disposition(h, utf8, true, nullptr);
            out += ' ';
            out += quoted_or_nil(h, "CONTENT-LANGUAGE", utf8);
            out += ' ';
            out += quoted_or_nil(h, "CONTENT-LOCATION", utf8);
            out += ')';
            return true;
        }
    }

    // 6: disposition and file-name description of a single part.
    std::string filename_desc = "NIL";
    std::string disposition = build_disposition(h, utf8, false, &filename_desc);

    // 7: size and lines.
    const std::string size = std::to_string(body.size());
    const bool text = iequal_quoted(qtype, "text");

    // 8: the other MIME fields.
    std::string encoding = quoted_or_nil(h, "CONTENT-TRANSFER-ENCODING", utf8);
    if (encoding == "NIL") encoding = "\"7BIT\"";
    const std::string id = quoted_or_nil(h, "CONTENT-ID", utf8);
    const std::string extension = " " + quoted_or_nil(h, "CONTENT-MD5", utf8) + " " + disposition + " " +
                                  quoted_or_nil(h, "CONTENT-LANGUAGE", utf8) + " " +
                                  quoted_or_nil(h, "CONTENT-LOCATION", utf8);

    std::string s = qtype + " " + qsubtype + " " + params + " " + id + " ";
    if (multipart) {
        // No boundary, no delimiter line, or too deep: a plain part without
        // extension data.
        out += "(" + s + filename_desc + " " + encoding + " " + size + ")";
        return true;
    }
    if (text) {
        s += quoted_or_nil(h, "CONTENT-DESCRIPTION", utf8) + " " + encoding + " " + size + " " +
             std::to_string(count_lines(body));
        if (extended == 1) s += extension;
        out += "(" + s + ")";
        return true;
    }
    if (descend && iequal_quoted(qtype, "message") && iequal_quoted(qsubtype, "rfc822")) {
        // 5: the embedded message.
        std::string_view embedded_header, embedded_text;
        const std::size_t blank = body.find(kBlankLine);
        if (blank != std::string_view::npos && blank > 0) {
            embedded_header = body.substr(0, blank);
            embedded_text = body;
        }
        std::string envelope;
        if (!UTL_imap_build_envelope(embedded_header, &envelope, 0, utf8)) envelope = "NIL";
        std::string inner = "NIL";
        if (!embedded_text.empty()) {
            EmailHeaders eh;
            UTL_email_parse_email_headers(embedded_header, &eh, utf8);
            std::string built;
            if (build(eh, embedded_text, blank + kBlankLine.size(), built, extended, utf8, depth + 1))
                inner = UTL_str_trim_a(built);
        }
        s += filename_desc + " " + encoding + " " + size + " " + envelope + " " + inner + " " +
             std::to_string(count_lines(body));
        if (extended == 1) s += extension;
        out += "(" + s + ")";
        return true;
    }
    if (disposition == "NIL" && (qsubtype == "\"jpeg\"" || qsubtype == "\"png\"" || qsubtype == "\"bmp\"")) {
        disposition = "(\"INLINE\" NIL)";
        s += filename_desc + " " + encoding + " " + size;
        if (extended == 1)
            s += " " + quoted_or_nil(h, "CONTENT-MD5", utf8) + " " + disposition + " " +
                 quoted_or_nil(h, "CONTENT-LANGUAGE", utf8) + " " + quoted_or_nil(h, "CONTENT-LOCATION", utf8);
        out += "(" + s + ")";
        return true;
    }
    s += filename_desc + " " + encoding + " " + size;
    if (extended == 1) s += extension;
    out += "(" + s + ")";
    return true;
}

}  // namespace

int UTL_imap_build_bodystructure(const EmailHeaders* headers, std::string_view part, std::string* out,
                                 int extended, int utf8)
{
    if (!headers || !out || part.empty()) return 0;
    try {
        std::string built;
        if (!build(*headers, part, body_start_of(part), built, extended, utf8, 0)) return 0;
        out->append(built);
        return 1;
    } catch (...) {
        return 0;
    }
}
