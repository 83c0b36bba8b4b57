// Header rewrites of stored messages: header insertion, subject tagging and
// removal of the server's spam tags, each through a temporary file.

#include "message/HeaderRewrite.h"

#include <chrono>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/TextFile.h"
#include "message/Charset.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"

namespace {

struct Quit {};  // internal failure token, caught at each routine's end

// The seven tags the server itself puts into Subjects for reasons that a
// filter rule may clear.
constexpr std::string_view kSpamTags[] = {
    "Spam-Non-RFC822-Header", "Spamhaus-PBL",           "Spamhaus-XBL",      "Spamhaus-CSS",
    "Spamhaus-SBL",           "Spam-Invalid-EHLO-Name", "Spam-NO-EHLO-Name",
};

bool starts_folded(std::string_view line)
{
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// Header lines: the block split at CR and at LF with empty pieces dropped;
// a block that ends with its blank line gets one final empty line, so writing
// every line with CR LF reproduces the blank line before the body.
std::vector<std::string_view> split_header_lines(std::string_view header)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= header.size(); ++i) {
        if (i == header.size() || header[i] == '\r' || header[i] == '\n') {
            if (i > start) lines.push_back(header.substr(start, i - start));
            start = i + 1;
        }
    }
    if (header.size() >= 4 && header.substr(header.size() - 4) == "\r\n\r\n") lines.emplace_back();
    return lines;
}

// The field name of a raw header line as it stands: the text before the first
// colon, leading colons skipped. False for a line without such a colon.
bool line_name(std::string_view line, std::string_view& name, std::string_view& value)
{
    std::size_t start = line.find_first_not_of(':');
    if (start == std::string_view::npos) return false;
    std::size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) return false;
    name = line.substr(start, colon - start);
    value = line.substr(colon + 1);
    return true;
}

bool is_subject_line(std::string_view line, std::string_view& name, std::string_view& value)
{
    return line_name(line, name, value) && qor::ascii_iequal(name, "SUBJECT");
}

void remove_temporary(const std::string& tmp)
{
    if (UTL_fs_file_exists(tmp)) UTL_fs_delete_file(tmp);
}

// The Subject text as one UTF-8 string cut into folded encoded words: pieces
// of 20 UTF-16 units, or 10 from the first piece whose base64 would pass 60
// characters on. Cuts fall on code-point boundaries.
void append_folded_words(std::string text, std::string& out)
{
    text = qor::utf8_sanitize(text);
    std::string_view rest(text);
    std::size_t units = 20;
    while (!rest.empty()) {
        std::size_t n = qor::utf16_prefix_bytes(rest, units);
        if (n == 0) throw Quit{};
        std::string b64 = UTL_email_base64_encode(rest.substr(0, n));
        if (b64.size() > 60) {
            if (units == 20) {
                units = 10;
                continue;
            }
            throw Quit{};
        }
        out += " =?UTF-8?B?";
        out += b64;
        out += "?=\r\n";
        rest.remove_prefix(n);
    }
}

}  // namespace

int UTL_email_write_temporary_copy(std::string_view data, const std::string& tmp_path,
                                   const std::string& message_path)
{
    if (!UTL_fs_write_to_file(data, tmp_path)) return 0;
    struct stat st {};
    if (::stat(message_path.c_str(), &st) == 0) {
        auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
        UTL_fs_set_creation_time(
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
            tmp_path);
    }
    return 1;
}

// Puts the untouched body after the rewritten header `out` and writes the
// result beside the message; on failure no temporary file is left behind.
static int write_rewritten_message(std::string& out, std::string_view body, const std::string& tmp,
                                   const std::string& path, std::string& tmp_path)
{
    out.append(body);
    if (!UTL_email_write_temporary_copy(out, tmp, path)) {
        remove_temporary(tmp);
        return 0;
    }
    tmp_path = tmp;
    return 1;
}

int UTL_email_read_whole_message(const std::string& path, std::string& header, std::string& whole,
                                 std::uint64_t limit)
{
    header.clear();
    whole.clear();
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return 0;
    const auto size = static_cast<std::uint64_t>(before.st_size);
    if (size > limit) return 0;
    if (size == 0) return 1;
    if (UTL_email_read_header(path, &header, &whole) <= 0) {
        header.clear();
        whole.clear();
        return 0;
    }
    // A file that changed size while it was read was not read whole.
    struct stat after {};
    if (::stat(path.c_str(), &after) != 0 || static_cast<std::uint64_t>(after.st_size) != size ||
        whole.size() != size) {
        header.clear();
        whole.clear();
        return 0;
    }
    return 1;
}

int UTL_email_insert_header(const std::string& path, const std::string& header_line,
                            std::string& tmp_path)
{
    const std::string tmp = path + "`.tmp";
    try {
        if (header_line.empty() || UTL_str_has_8bit_chars(header_line)) return 0;
        if (!UTL_fs_file_exists(path)) return 0;
        std::string header, whole;
        if (!UTL_email_read_whole_message(path, header, whole, UTL_EMAIL_INSERT_HEADER_MAX_BYTES))
            return 0;
        std::string data;
        data.reserve(header_line.size() + whole.size());
        data += header_line;
        data += whole;
        if (!UTL_email_write_temporary_copy(data, tmp, path)) return 0;
        tmp_path = tmp;
        return 1;
    } catch (...) {
        return 0;
    }
}

int UTL_email_tag_subject(const std::string& path, const std::string& tag, std::string& tmp_path)
{
    const std::string tmp = path + ".tmp";
    try {
        std::string header, whole;
        if (!UTL_email_read_whole_message(path, header, whole) || header.empty()) throw Quit{};
        // Without a CR LF blank line the whole file counts as header; when it
        // still holds an empty line (bare LF line ends), the split below would
        // drop that line and run the body into the header.
        if (whole.size() == header.size() &&
            (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) &&
            (header.find("\n\n") != std::string::npos || header.find("\n\r\n") != std::string::npos ||
             header.find("\r\r") != std::string::npos))
            throw Quit{};
        const std::vector<std::string_view> lines = split_header_lines(header);

        // First pass: the old Subject text, encoded words decoded, folded
        // lines joined. A raw 8-bit Subject gives no text.
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string_view name, value;
            if (starts_folded(lines[i]) || !is_subject_line(lines[i], name, value)) continue;
            if (UTL_str_has_8bit_chars(value)) break;
            // Unfolded (line breaks out, the blank of each folded line kept),
            // then decoded as one value.
            std::string raw(value);
            for (std::size_t j = i + 1; j < lines.size() && starts_folded(lines[j]); ++j) raw += lines[j];
            text = UTL_str_trim_a(raw);
            UTL_email_decode_encoded_words(&text);
            break;
        }

        const std::string tag_word = tag + " ";
        if (tag_word.size() >= 64) throw Quit{};
        const std::string tag_encoded = "=?UTF-8?B?" + UTL_email_base64_encode(tag_word) + "?=";

        // Second pass: write the header with the tagged Subject.
        std::string out;
        out.reserve(header.size() + 256);
        bool found = false;
        bool in_subject = false;
        bool keep_old_folds = false;
        for (std::string_view line : lines) {
            std::string_view name, value;
            if (!starts_folded(line) && is_subject_line(line, name, value)) {
                found = true;
                in_subject = true;
                keep_old_folds = text.empty();
                out += UTL_str_trim_a(name);
                out += ": ";
                out += tag_encoded;
                out += "\r\n";
                if (!text.empty()) {
                    append_folded_words(text, out);
                } else {
                    // An 8-bit or empty Subject keeps its own value and its
                    // folded lines after the tag. An empty value adds no line:
                    // a line of blanks alone could end the header for a reader.
                    std::string own = UTL_str_trim_a(value);
                    if (!own.empty()) {
                        out += " ";
                        out += own;
                        out += "\r\n";
                    }
                }
                continue;
            }
            if (in_subject && starts_folded(line)) {
                if (keep_old_folds) {
                    out += line;
                    out += "\r\n";
                }
                continue;
            }
            in_subject = false;
            out += line;
            out += "\r\n";
        }
        if (!found) throw Quit{};

        return write_rewritten_message(out, std::string_view(whole).substr(header.size()), tmp, path, tmp_path);
    } catch (...) {
        try {
            remove_temporary(tmp);
        } catch (...) {
        }
        return 0;
    }
}

int UTL_email_strip_spam_tags(const std::string& path, std::string& tmp_path)
{
    const std::string tmp = path + ".tmp";
    try {
        std::string header, whole;
        if (!UTL_email_read_whole_message(path, header, whole) || header.empty()) throw Quit{};
        if (whole.size() <= header.size()) throw Quit{};  // no body

        std::string out;
        out.reserve(header.size());
        bool found = false;
        for (std::string_view line : split_header_lines(header)) {
            std::string_view name, value;
            if (!starts_folded(line) && is_subject_line(line, name, value)) {
                found = true;
                std::string v = UTL_str_trim_a(value);
                for (std::string_view t : kSpamTags) {
                    for (std::size_t p = v.find(t); p != std::string::npos; p = v.find(t, p))
                        v.erase(p, t.size());
                }
                out += UTL_str_trim_a(name);
                out += ": ";
                out += v;
                out += "\r\n";
                continue;
            }
            out += line;
            out += "\r\n";
        }
        if (!found) throw Quit{};

        return write_rewritten_message(out, std::string_view(whole).substr(header.size()), tmp, path, tmp_path);
    } catch (...) {
        try {
            remove_temporary(tmp);
        } catch (...) {
        }
        return 0;
    }
}
