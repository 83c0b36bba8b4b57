// The MIME rewriter and its line buffer.
//
// One recursive walk serves four filter-rule uses: text inserted before or
// appended after every text part, attachments removed by extension or by
// name, and the listing of texts and attachment names. The walk cuts the
// message (or a multipart part) into entries of a LockedLineBuffer (entry 0
// the text before the first delimiter, then one entry per part), changes
// entries in place and joins them again with the untouched delimiters and
// tail, so whatever is not changed is written back byte for byte.

#include "message/MimeRewriter.h"

#include <new>

#include "core/Trace.h"
#include "core/FileSystem.h"
#include "message/Charset.h"
#include "message/HeaderRewrite.h"
#include "message/Headers.h"
#include "message/MimeParams.h"
#include "platform/CaseFold.h"
#include "platform/CodePage.h"
#include "platform/Utf16.h"

// ---- LockedLineBuffer -------------------------------------------------------

bool LockedLineBuffer::Add(std::string_view text)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (count_ >= kMaxEntries || text.size() > kMaxEntryBytes) return false;
    try {
        if (static_cast<int>(slots_.size()) <= count_) slots_.resize(count_ + 1);
        slots_[count_].assign(text);
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++count_;
    return true;
}

bool LockedLineBuffer::SetAt(int index, std::string_view text)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (index < 0 || index >= kMaxEntries || text.size() > kMaxEntryBytes) return false;
    if (index > count_ - 1 && index != 0) return false;
    try {
        if (slots_.empty()) slots_.resize(1);
        slots_[index].assign(text);
        slots_[index].shrink_to_fit();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

std::optional<std::string> LockedLineBuffer::GetAt(int index) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (index < 0 || index >= kMaxEntries) return std::nullopt;
    if (index > count_ - 1 && index != 0) return std::nullopt;
    try {
        if (index < static_cast<int>(slots_.size())) return slots_[index];
        return std::string();
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

int LockedLineBuffer::GetCount() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return count_;
}

void LockedLineBuffer::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string>().swap(slots_);
    count_ = 0;
}

// ---- Splitting --------------------------------------------------------------

int UTL_email_split_multipart_body(std::string delimiter, std::string* body,
                                   LockedLineBuffer* buffer, std::string* tail)
{
    if (body == nullptr || buffer == nullptr || tail == nullptr) return 0;
    if (delimiter.empty() || body->empty()) return 0;
    try {
        std::size_t close = body->find(delimiter + "--\r\n");
        if (close == std::string::npos) close = body->find(delimiter + "--");
        if (close == std::string::npos) return 0;
        tail->assign(*body, close, std::string::npos);
        body->resize(close);

        delimiter += "\r\n";
        const std::string_view text(*body);
        std::size_t pos = 0;
        for (;;) {
            const std::size_t next = text.find(delimiter, pos);
            if (next == std::string_view::npos) {
                if (!buffer->Add(text.substr(pos))) return 0;
                break;
            }
            if (!buffer->Add(text.substr(pos, next - pos))) return 0;
            pos = next + delimiter.size();
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// ---- HTML charset tag -------------------------------------------------------

int UTL_email_patch_body_text_helper_process_block_modify_charset_tag(std::string* html,
                                                                       const std::string& charset)
{
    try {
        if (html == nullptr) return 0;
        const std::string lower = qor::ascii_lower(*html);
        const std::size_t at = lower.find("charset=");
        if (at == std::string::npos) return 0;
        const std::string& text = *html;
        std::size_t start = at + 8;
        // A quoted value is replaced inside its quotes: an unquoted scan would
        // see an empty value and put the new name in front of the old one.
        char quote = 0;
        if (start < text.size() && (text[start] == '"' || text[start] == '\'')) quote = text[start++];
        // The last character of the text is never examined.
        const std::size_t limit = std::min(start + 16, text.empty() ? 0 : text.size() - 1);
        std::size_t end = std::string::npos;
        for (std::size_t i = start; i < limit; ++i) {
            const char c = text[i];
            if (quote ? c == quote : (c == '"' || c == ' ' || c == '>' || c == ';')) {
                end = i;
                break;
            }
        }
        if (end == std::string::npos) return 1;
        std::string out;
        out.reserve(text.size() + charset.size());
        out.append(text, 0, at);
        out += "charset=";
        if (quote) out += quote;
        out += charset;
        out.append(text, end, std::string::npos);
        *html = std::move(out);
        return 1;
    } catch (...) {
        UTL_log_trace("<TRACE> UTL_email_patch_body_text_helper_process_block_modify_charset_tag()");
        return 0;
    }
}

// ---- The rewriter -----------------------------------------------------------

namespace {

struct Quit {};  // a refusal: fails the whole (outermost) call

constexpr std::size_t kMaxPartBytes = UTL_EMAIL_MIME_WORK_BUFFER - 1;  // 167,999

struct Walk {
    const std::string& text;
    int mode;
    StringArray* texts;
    StringArray* names;
    int raw;
    StringArray list;  // modes 2 and 4: the list entries, trimmed, none empty
};

std::string header_value(const EmailHeaders& h, const char* key)
{
    auto it = h.find(key);
    return it == h.end() ? std::string() : it->second;
}

bool contains(std::string_view hay, std::string_view needle)
{
    return hay.find(needle) != std::string_view::npos;
}

bool starts_folded(std::string_view line)
{
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The field name of a header line: the text before its first colon, trimmed;
// empty for a line without a colon.
std::string field_name(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::string();
    return UTL_str_trim_a(line.substr(0, colon));
}

// Base64 as RFC 2045 writes bodies: lines of 76 characters joined by CR LF.
std::string base64_body(std::string_view bytes)
{
    const std::string flat = UTL_email_base64_encode(bytes);
    std::string out;
    out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
    for (std::size_t i = 0; i < flat.size(); i += 76) {
        if (i) out += "\r\n";
        out.append(flat, i, 76);
    }
    return out;
}

// The file name of an attachment: the "name" parameter of the Content-Type,
// else the "filename" of the Content-Disposition.
std::string attachment_name(const EmailHeaders& h)
{
    std::string name;
    UTL_email_get_filename_from_content_type(header_value(h, "CONTENT-TYPE"), &name);
    if (name.empty())
        UTL_email_get_filename_from_content_disposition(header_value(h, "CONTENT-DISPOSITION"), &name);
    return name;
}

bool list_matches(const Walk& w, const std::string& file_name)
{
    const std::string key =
        w.mode == UTL_MIME_REMOVE_BY_EXTENSION ? UTL_fs_get_file_extension(file_name) : file_name;
    if (key.empty()) return false;
    for (const std::string& entry : w.list)
        if (qor::casefold_equal(entry, key)) return true;
    return false;
}

// Puts the text argument into a text part's text (UTF-8). False when the
// part's type is neither text/plain nor text/html.
bool insert_text(const Walk& w, const std::string& content_type_lc, std::string& part_text)
{
    const bool plain = contains(content_type_lc, "text/plain");
    const bool html = !plain && contains(content_type_lc, "text/html");
    if (!plain && !html) return false;
    if (plain) {
        if (w.mode == UTL_MIME_INSERT_TEXT)
            part_text.insert(0, w.text + "\r\n");
        else
            part_text += "\r\n" + w.text;
        return true;
    }
    UTL_email_patch_body_text_helper_process_block_modify_charset_tag(&part_text, "utf-8");
    const std::string wrapped = "<p>" + w.text + "</p>";
    if (w.mode == UTL_MIME_INSERT_TEXT) {
        const std::size_t at = qor::ascii_ifind(part_text, "<body>");
        part_text.insert(at == std::string::npos ? 0 : at + 6, wrapped);
    } else {
        const std::size_t at = qor::ascii_ifind(part_text, "</body>");
        if (at == std::string::npos)
            part_text += wrapped;
        else
            part_text.insert(at, wrapped);
    }
    return true;
}

// A changed text part written back: its header lines with the transfer
// encoding set to base64 and the charset to utf-8, then the text in base64.
std::string rebuild_text_part(const std::string& part_header, const std::string& part_text)
{
    // By length: a NUL byte in the text is kept.
    const std::string encoded = base64_body(UTL_str_trim_w(qor::utf8_sanitize(part_text)));
    if (encoded.size() > kMaxPartBytes) throw Quit{};

    std::vector<std::string> lines;
    bool had_cte = false;
    bool in_cte = false;           // inside a Content-Transfer-Encoding field
    bool charset_pending = false;  // inside a Content-Type field not yet patched
    std::size_t content_type_last = std::string::npos;
    std::size_t start = 0;
    auto finish_content_type = [&]() {
        // A Content-Type without any charset parameter gets one: the body is
        // UTF-8 now, and the default (US-ASCII) would misread it.
        if (charset_pending && content_type_last != std::string::npos)
            lines[content_type_last] += "; charset=utf-8";
        charset_pending = false;
    };
    for (std::size_t i = 0; i <= part_header.size(); ++i) {
        if (i < part_header.size() && part_header[i] != '\r' && part_header[i] != '\n') continue;
        const std::string_view line(part_header.data() + start, i - start);
        start = i + 1;
        if (line.empty()) continue;
        if (starts_folded(line)) {
            if (in_cte) continue;  // the old encoding's folded rest goes with it
            if (charset_pending) {
                std::string patched;
                if (UTL_email_patch_charset_from_content_type(std::string(line), &patched, "utf-8")) {
                    lines.push_back(std::move(patched));
                    charset_pending = false;
                    continue;
                }
                content_type_last = lines.size();
            }
            lines.emplace_back(line);
            continue;
        }
        finish_content_type();
        in_cte = false;
        const std::string name = field_name(line);
        if (qor::ascii_iequal(name, "Content-Transfer-Encoding")) {
            lines.emplace_back("Content-Transfer-Encoding: base64");
            had_cte = true;
            in_cte = true;
        } else if (qor::ascii_iequal(name, "Content-Type")) {
            std::string patched;
            if (UTL_email_patch_charset_from_content_type(std::string(line), &patched, "utf-8")) {
                lines.push_back(std::move(patched));
            } else {
                content_type_last = lines.size();
                lines.emplace_back(line);
                charset_pending = true;
            }
        } else {
            lines.emplace_back(line);
        }
    }
    finish_content_type();

    std::string entry;
    entry.reserve(part_header.size() + encoded.size() + 64);
    if (part_header.compare(0, 2, "\r\n") == 0) entry += "\r\n";
    for (const std::string& l : lines) {
        entry += l;
        entry += "\r\n";
    }
    if (!had_cte) entry += "Content-Transfer-Encoding: base64\r\n";
    entry += "\r\n";
    entry += encoded;
    entry += "\r\n";
    return entry;
}

// One level of the walk. Appends the rebuilt text to `output` and returns true
// when a part was changed; throws Quit for a refusal.
bool rewrite(const std::string& header, const std::string& body, std::string* output, Walk& w,
             int depth)
{
    if (header.empty()) throw Quit{};
    if ((w.mode == UTL_MIME_INSERT_TEXT || w.mode == UTL_MIME_APPEND_TEXT) && w.text.empty())
        throw Quit{};

    EmailHeaders headers;
    UTL_email_parse_email_headers(header, &headers, 1);
    const std::string content_type = header_value(headers, "CONTENT-TYPE");

    LockedLineBuffer buffer;
    std::string delimiter, tail;
    bool single = false;     // a single text part: the whole message is entry 1
    bool converted = false;  // its body was converted to UTF-8 up front
    if (qor::ascii_istarts_with(content_type, "multipart/")) {
        std::string boundary;
        if (!UTL_email_get_boundary_from_content_type(&headers, &boundary)) throw Quit{};
        delimiter = "--" + boundary;
        std::string work = body;
        if (!UTL_email_split_multipart_body(delimiter, &work, &buffer, &tail)) return false;
    } else if (qor::ascii_istarts_with(content_type, "text/")) {
        single = true;
        if (!buffer.Add("")) return false;
        std::string entry = body;
        std::string charset;
        UTL_email_get_charset_from_content_type(content_type, &charset);
        const int cp = UTL_email_get_codepage_from_charset(charset);
        if (cp != -1 && cp != qor::kCodePageUtf8) {
            // Only the body is converted: the header is ASCII by rule, and
            // charsets that are not ASCII-compatible (UTF-7, EBCDIC) would
            // garble it.
            const std::size_t blank = entry.find("\r\n\r\n");
            const std::size_t from = blank == std::string::npos ? entry.size() : blank + 4;
            std::string utf8;
            if (qor::codepage_to_utf8(cp, std::string_view(entry).substr(from), utf8)) {
                entry.resize(from);
                entry += utf8;
                converted = true;
            }
        }
        if (!buffer.Add(entry)) return false;
    } else {
        return false;
    }

    bool changed = false;
    const int count = buffer.GetCount();
    for (int i = 1; i < count; ++i) {
        std::optional<std::string> got = buffer.GetAt(i);
        if (!got) throw Quit{};
        const std::string& entry = *got;

        const std::size_t blank = entry.find("\r\n\r\n");
        const std::string part_header = blank == std::string::npos ? entry : entry.substr(0, blank);
        const std::string part_body = blank == std::string::npos ? std::string() : entry.substr(blank + 4);
        if (part_header.empty()) throw Quit{};
        EmailHeaders ph;
        UTL_email_parse_email_headers(part_header, &ph, 1);
        if (part_body.empty()) continue;

        const std::string type_lc = qor::ascii_lower(header_value(ph, "CONTENT-TYPE"));
        const bool attachment =
            contains(qor::ascii_lower(header_value(ph, "CONTENT-DISPOSITION")), "attachment");
        const bool adds_text = w.mode == UTL_MIME_INSERT_TEXT || w.mode == UTL_MIME_APPEND_TEXT;
        if (adds_text && (attachment || !(contains(type_lc, "text/") || contains(type_lc, "multipart/"))))
            continue;

        // The body bytes, transfer-decoded unless raw. The work-buffer bound
        // is for parts that are written back; listing reads parts of any size
        // (the message itself is bounded when it is read).
        const std::size_t max_part = w.mode == UTL_MIME_LIST ? std::string::npos : kMaxPartBytes;
        std::optional<std::string> bytes;
        bool decoded = false;
        if (w.raw == 1) {
            if (part_body.size() > max_part) throw Quit{};
            bytes = part_body;
        } else {
            const std::string cte = qor::ascii_lower(UTL_str_trim_a(header_value(ph, "CONTENT-TRANSFER-ENCODING")));
            if (cte == "base64" || cte == "quoted-printable") {
                if (part_body.size() <= max_part) {
                    std::string out;
                    if (cte == "base64")
                        out = UTL_email_base64_decode(part_body);
                    else
                        UTL_email_decode_quoted_printable_body(part_body, &out);
                    if (!out.empty()) {
                        bytes = std::move(out);
                        decoded = true;
                    }
                }
            } else if (cte.empty() || cte == "7bit" || cte == "8bit") {
                if (part_body.size() > max_part) throw Quit{};
                bytes = part_body;
            }
            if (!bytes && adds_text) continue;
        }

        // The part's text in UTF-8; a charset outside the table skips the part.
        std::string charset;
        UTL_email_get_charset_from_content_type(header_value(ph, "CONTENT-TYPE"), &charset);
        const int cp = UTL_email_get_codepage_from_charset(charset);
        if (cp == -1) continue;
        std::optional<std::string> part_text;
        if (bytes) {
            std::string utf8;
            if (single && converted && !decoded)
                utf8 = qor::utf8_sanitize(*bytes);
            else if (!qor::codepage_to_utf8(cp, *bytes, utf8))
                continue;
            part_text = std::move(utf8);
        }

        if (attachment) {
            const std::string file_name = attachment_name(ph);
            if (w.mode == UTL_MIME_REMOVE_BY_EXTENSION || w.mode == UTL_MIME_REMOVE_BY_NAME) {
                if (list_matches(w, file_name)) {
                    if (!buffer.SetAt(i, UTL_EMAIL_ATTACHMENT_REMOVED_NOTICE)) throw Quit{};
                    changed = true;
                }
            } else if (w.mode == UTL_MIME_LIST && w.names && !file_name.empty()) {
                w.names->push_back(file_name);
            }
            continue;
        }

        if (!qor::ascii_istarts_with(type_lc, "text/")) {
            // Parts nested deeper than the bound are left alone.
            if (qor::ascii_istarts_with(type_lc, "multipart/") && depth + 1 <= UTL_EMAIL_MAX_MIME_DEPTH) {
                std::string nested;
                if (rewrite(part_header, entry, &nested, w, depth + 1)) {
                    if (!buffer.SetAt(i, nested)) throw Quit{};
                    changed = true;
                }
            }
            continue;
        }

        if (!part_text) continue;
        if (!adds_text) {
            if (w.texts) w.texts->push_back(*part_text);
            continue;
        }
        if (!insert_text(w, type_lc, *part_text)) continue;
        if (!buffer.SetAt(i, rebuild_text_part(part_header, *part_text))) throw Quit{};
        changed = true;
    }

    if (!changed || output == nullptr) return false;
    if (single) {
        std::optional<std::string> e = buffer.GetAt(1);
        if (!e) throw Quit{};
        *output += *e;
        return true;
    }
    std::string joined;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> e = buffer.GetAt(i);
        if (!e) throw Quit{};
        if (i > 0) {
            joined += delimiter;
            joined += "\r\n";
        }
        joined += *e;
    }
    joined += tail;
    *output += joined;
    return true;
}

Walk make_walk(const std::string& text, int mode, StringArray* texts, StringArray* names, int raw)
{
    Walk w{text, mode, texts, names, raw, {}};
    if (mode == UTL_MIME_REMOVE_BY_EXTENSION || mode == UTL_MIME_REMOVE_BY_NAME)
        UTL_str_tokenize_w(",", text, w.list);
    return w;
}

}  // namespace

int UTL_email_patch_mime_parts(const std::string& header, const std::string& body,
                               std::string* output, const std::string& text, int mode,
                               StringArray* texts, StringArray* names, int raw)
{
    try {
        Walk w = make_walk(text, mode, texts, names, raw);
        std::string out;
        if (!rewrite(header, body, &out, w, 0)) return 0;
        if (mode == UTL_MIME_LIST || output == nullptr) return 0;
        *output += out;
        return 1;
    } catch (...) {
        return 0;
    }
}

namespace {

// The wrappers' common path: read the message whole, rewrite, write
// "<path>.tmp".
int rewrite_stored_message(const std::string& path, const std::string& text, int mode,
                           std::string& tmp_path)
{
    std::string header, whole;
    if (!UTL_email_read_whole_message(path, header, whole) || header.empty()) return 0;
    std::string out;
    if (!UTL_email_patch_mime_parts(header, whole, &out, text, mode, nullptr, nullptr, 0)) return 0;
    const std::string tmp = path + ".tmp";
    if (!UTL_email_write_temporary_copy(out, tmp, path)) return 0;
    tmp_path = tmp;
    return 1;
}

}  // namespace

int UTL_email_patch_body_text(const std::string& path, const std::string& text, int mode,
                              std::string& tmp_path)
{
    try {
        if (text.empty() || (mode != UTL_MIME_INSERT_TEXT && mode != UTL_MIME_APPEND_TEXT)) return 0;
        return rewrite_stored_message(path, text, mode, tmp_path);
    } catch (...) {
        UTL_log_trace("<TRACE> UTL_email_patch_body_text()");
        return 0;
    }
}

int UTL_email_remove_attachments(const std::string& path, const std::string& list,
                                 std::string& tmp_path, int mode)
{
    try {
        if (mode != UTL_MIME_REMOVE_BY_EXTENSION && mode != UTL_MIME_REMOVE_BY_NAME) return 0;
        return rewrite_stored_message(path, list, mode, tmp_path);
    } catch (...) {
        return 0;
    }
}

int UTL_email_list_attachments(const std::string& path, StringArray* texts, StringArray* names,
                               int raw)
{
    try {
        if (texts == nullptr || names == nullptr) return 0;
        std::string header, whole;
        if (!UTL_email_read_whole_message(path, header, whole) || header.empty()) return 0;
        const std::string none;
        Walk w = make_walk(none, UTL_MIME_LIST, texts, names, raw);
        rewrite(header, whole, nullptr, w, 0);
        return 1;
    } catch (...) {
        return 0;
    }
}
