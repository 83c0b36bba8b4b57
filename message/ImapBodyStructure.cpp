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
#include "message/MimeParams.h"
#include "platform/CaseFold.h"

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::size_t kNoBody = std::string_view::npos;
// What a part without a usable Content-Type is (RFC 2045 section 5.2).
constexpr const char* kDefaultContentType = "text/plain; charset=us-ascii";

// The parameter list of a Content-Type or Content-Disposition value, each
// name and value quoted. Numbered RFC 2231 pieces are joined in numeric
// order, and an RFC 2231 form wins over the plain form of the same name. In
// UTF-8 mode an extended value is shown decoded under its base name; otherwise
// it keeps its RFC 2231 form under the name with "*". skip_names (UTF-8 mode
// only) are left out.
std::string parameter_list(const MimeParameters& parsed, int utf8, bool skip_name_params)
{
    std::string out;
    for (const MimeParameter& p : parsed.params) {
        if (parsed.find(p.name) != &p) continue;  // a plain form that an RFC 2231 form replaces
        if (utf8 == 1 && skip_name_params && qor::ascii_iequal(p.name, "name")) continue;
        std::string name = p.name, value = p.value;
        if (p.extended) {
            if (utf8 == 1)
                value = UTL_email_mime_parameter_text(p);
            else
                name += '*';
        }
        out += ' ';
        out += UTL_imap_quote_string_a(name, utf8);
        out += ' ';
        out += UTL_imap_quote_string_a(value, utf8);
    }
    return UTL_str_trim_a(out);
}

// A file name for the description field: readable text in UTF-8 mode;
// otherwise ASCII as it stands, the plain form when there is one, or an
// encoded word.
std::string filename_text(const MimeParameters& parsed, int utf8)
{
    const MimeParameter* p = parsed.find("filename");
    if (p == nullptr) return std::string();
    if (!p->extended) return p->value;
    std::string text = UTL_email_mime_parameter_text(*p);
    if (utf8 == 1 || !UTL_str_has_8bit_chars(text)) return text;
    for (const MimeParameter& q : parsed.params)
        if (!q.extended && !q.joined && qor::ascii_iequal(q.name, "filename")) return q.value;
    return "=?UTF-8?B?" + UTL_email_base64_encode(text) + "?=";
}

const std::string* find_field(const EmailHeaders& h, const char* name)
{
    auto it = h.find(name);
    return it == h.end() ? nullptr : &it->second;
}

std::string quoted_or_nil(const EmailHeaders& h, const char* name, int utf8)
{
    return UTL_imap_nstring(find_field(h, name), utf8);
}

// Lines of a body (RFC 3501: every line, blank ones included): each CR LF,
// LF or lone CR ends one, and text after the last line end is one more.
std::size_t count_lines(std::string_view text)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
    }
    if (!text.empty() && text.back() != '\n' && text.back() != '\r') ++n;
    return n;
}

// The disposition list ("type" (name value ...)) or NIL. filename_desc, when
// given, receives the quoted file name (else stays as it was).
std::string build_disposition(const EmailHeaders& h, int utf8, std::string* filename_desc)
{
    const std::string* v = find_field(h, "CONTENT-DISPOSITION");
    if (!v) return "NIL";
    const MimeParameters parsed = UTL_email_parse_mime_parameters(UTL_str_to_utf8(*v));
    const std::string& type = parsed.type;
    if (type.empty() && parsed.params.empty()) return "NIL";
    if (filename_desc && parsed.find("filename")) *filename_desc = UTL_imap_quote_string_a(filename_text(parsed, utf8), utf8);
    if (type == "NIL") return "NIL";
    const std::string params = parameter_list(parsed, utf8, false);
    return "(" + UTL_imap_quote_string_a(type, utf8) + " " + (params.empty() ? std::string("NIL") : "(" + params + ")") + ")";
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

// The sub-structures of a multipart, back to back, one for every part that
// UTL_email_split_multipart finds (the parts BODY[n] cuts out). False when no
// delimiter line occurs in the body.
bool build_multipart_children(std::string_view part, std::size_t body_start, const std::string& boundary,
                              std::string& subs, int extended, int utf8, int depth)
{
    if (body_start == kNoBody || body_start > part.size()) return false;
    std::vector<MimePartRange> ranges;
    if (!UTL_email_split_multipart(part, body_start, boundary, &ranges)) return false;
    bool any = false;
    for (const MimePartRange& r : ranges) {
        const std::string_view sub = part.substr(r.begin, r.end - r.begin);
        EmailHeaders sub_headers;
        UTL_email_parse_email_headers(part.substr(r.begin, r.header_end - r.begin), &sub_headers, utf8);
        if (build(sub_headers, sub, r.body_begin - r.begin, subs, extended, utf8, depth + 1)) any = true;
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
    const MimeParameters parsed = UTL_email_parse_mime_parameters(content_type);
    std::string type, subtype;
    UTL_str_split_first_a("/", parsed.type, type, subtype);
    const std::string qtype = UTL_imap_quote_string_a(type, utf8);
    const std::string qsubtype = UTL_imap_quote_string_a(subtype, utf8);
    const bool multipart = qor::ascii_iequal(type, "multipart");

    std::string boundary;
    if (const MimeParameter* b = parsed.find("boundary")) boundary = b->value;
    // RFC 3501 writes a parameter list without parameters as NIL.
    const std::string param_text = parameter_list(parsed, utf8, true);
    const std::string params = param_text.empty() ? std::string("NIL") : "(" + param_text + ")";

    const bool descend = depth < UTL_EMAIL_MAX_MIME_DEPTH;

    // 4: multipart.
    if (multipart && descend && !boundary.empty()) {
        std::string subs;
        if (build_multipart_children(part, body_start, boundary, subs, extended, utf8, depth)) {
            out += " (";
            out += subs;
            out += ' ';
            out += qsubtype;
            if (extended != 1) {
                // BODY: no extension data (RFC 3501 body-type-mpart).
                out += ')';
                return true;
            }
            out += ' ';
            out += params;
            out += ' ';
            out += build_disposition(h, utf8, nullptr);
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
    std::string disposition = build_disposition(h, utf8, &filename_desc);

    // 7: size and lines.
    const std::string size = std::to_string(body.size());
    const bool text = iequal_quoted(qtype, "text");

    // 8: the other MIME fields.
    // Without the field the encoding is 7BIT.
    const std::string* cte = find_field(h, "CONTENT-TRANSFER-ENCODING");
    const std::string encoding = cte ? UTL_imap_quote_string_w(*cte, utf8) : std::string("\"7BIT\"");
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
