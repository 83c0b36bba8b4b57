// The spool writer: chunked storage of a received message with the rewrite of
// its header block.

#include "message/SpoolWriter.h"

#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "message/Charset.h"

namespace {

constexpr const char* kSpamNonRfc822 = "Spam-Non-RFC822-Header ";
constexpr const char* kSubjectNotShown =
    "Failed to follow rfc 822, email subject can not be displayed";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool has_line_break_or_nul(const std::string& s)
{
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string lower_ascii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string rtrim(std::string_view s)
{
    std::size_t n = s.size();
    while (n > 0 && UTL_str_is_space_a(s[n - 1])) --n;
    return std::string(s.substr(0, n));
}

void replace_all(std::string& s, std::string_view from, std::string_view to)
{
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The Chinese code-page labels that mail readers do not know, renamed.
void relabel_encoded_words(std::string& line)
{
    if (line.find("=?CP936?") != std::string::npos)
        replace_all(line, "=?CP936?", "=?gb2312?");
    else
        replace_all(line, "=?CP950?", "=?big5?");
}

void relabel_parameters(std::string& line)
{
    if (line.find("charset=cp936") != std::string::npos)
        replace_all(line, "charset=cp936", "charset=gb2312");
    else
        replace_all(line, "charset=cp950", "charset=big5");
}

std::string unquote_lower(std::string v)
{
    v = lower_ascii(UTL_str_trim_a(v));
    UTL_str_strip_quotes_a(v);
    return v;
}

// Which field the following folded lines belong to.
enum class Continuation { none, subject, content_type, dkim, held };

// The rewrite of one header block. `whole` is all data received so far (for
// the charset fall-back search); `date` the date of the receiver's trace line.
class HeaderRewrite {
public:
    HeaderRewrite(SpoolHeaderIo& io, std::string_view whole, std::string date)
        : io_(io), whole_(whole), date_(std::move(date))
    {
        apparently_enabled_ = APP_config_value("SMTP_APPARENTLY_TO_ENABLED") != "NO";
        tagline_ = APP_config_value("SPAM_TAGLINE");
        if (io_.subject) io_.subject->clear();
        if (io_.dkim_header) io_.dkim_header->clear();
        if (io_.non_rfc822_charset) io_.non_rfc822_charset->clear();
    }

    void line(std::string_view raw);
    std::string finish();

private:
    void write(const std::string& l) { kept_ += l + "\r\n"; }
    bool exempt() const
    {
        return io_.session && io_.session->object_tag == 168 && io_.session->trusted_client == 1;
    }
    bool mentions_recipient(const std::string& value) const
    {
        return io_.recipient && !io_.recipient->empty() &&
               value.find(*io_.recipient) != std::string::npos;
    }
    void hold(std::string* slot, const std::string& value)
    {
        *slot = value;
        held_slot_ = slot;
        cont_ = Continuation::held;
    }
    std::string held_address(const char* name, const std::string& raw, int codepage);

    SpoolHeaderIo& io_;
    std::string_view whole_;
    std::string date_;
    bool apparently_enabled_ = true;
    std::string tagline_;

    std::string kept_;  // the rewritten lines in order
    Continuation cont_ = Continuation::none;
    bool from_seen_ = false, to_seen_ = false, cc_seen_ = false, bcc_seen_ = false,
         date_seen_ = false;
    bool subject_8bit_ = false;
    std::string held_subject_;  // the whole held-back Subject field, CR LF ended
    std::string subject_raw_;   // the Subject value as written, unfolded
    std::string held_from_, held_reply_to_, held_to_;  // raw values, folded lines kept
    std::string* held_slot_ = nullptr;
    std::string body_charset_;
    std::string subject_charset_;
    bool charset_header_due_ = false;
    bool field_seen_ = false;
};

void HeaderRewrite::line(std::string_view raw)
{
    std::string l = rtrim(raw);
    if (l.empty()) return;

    // A line that is neither a field nor folded (what a lone CR or LF inside
    // a field leaves behind) continues the field before it as a folded line:
    // the header stays well formed, its signature can verify, and nothing of
    // it is lost.
    if (field_seen_ && !is_blank(l.front()) && l.find(':') == std::string::npos) l.insert(0, " ");
    const bool folded = is_blank(l.front());
    if (folded) {
        // A folded line belongs to the field before it; its text never names a
        // field of its own.
        switch (cont_) {
        case Continuation::subject: {
            if (io_.subject) {
                // Unfolding takes out the line break only; the encoded words
                // are decoded on the whole unfolded value.
                relabel_encoded_words(l);
                subject_raw_ += l;
                std::string decoded = UTL_str_trim_a(subject_raw_);
                UTL_email_decode_encoded_words(&decoded);
                *io_.subject = decoded;
            }
            if (subject_8bit_) {
                held_subject_ += l + "\r\n";
            } else {
                write(l);
            }
            return;
        }
        case Continuation::dkim:
            write(l);
            if (io_.dkim_header) *io_.dkim_header += l + "\r\n";
            return;
        case Continuation::held:
            // A held-back field moves with its folded lines.
            *held_slot_ += "\r\n" + l;
            return;
        default:
            cont_ = Continuation::none;
            relabel_parameters(l);
            write(l);
            return;
        }
    }

    field_seen_ = true;
    std::string name, value;
    UTL_str_split_first_raw_a(":", l, name, value);
    if (l.find(':') == std::string::npos) {
        name = l;
        value.clear();
    }
    name = UTL_str_trim_a(name);
    value = UTL_str_trim_a(value);
    const bool raw8 = UTL_str_has_8bit_chars(value) == 1;
    auto is = [&](const char* n) { return qor::ascii_iequals(name, n); };

    if (is("Subject")) {
        cont_ = Continuation::subject;
        if (raw8 && !exempt()) {
            subject_8bit_ = true;
            if (io_.tag_text) *io_.tag_text += kSpamNonRfc822;
            if (io_.spam_code) *io_.spam_code = 1;
        }
        std::string relabelled = l;
        relabel_encoded_words(relabelled);
        if (subject_8bit_ && raw8) {
            held_subject_ = "Subject: Spam-Non-RFC822-Header " + value + "\r\n";
        } else if (io_.subject_tag.empty()) {
            write(relabelled);
        } else if (tagline_ == "LEFT") {
            write("Subject: " + io_.subject_tag + value);
        } else if (tagline_ == "RIGHT") {
            write("Subject: " + value + " " + io_.subject_tag);
        } else {
            write(relabelled);
        }
        if (io_.subject) {
            subject_raw_ = value;
            std::string decoded = value;
            UTL_email_decode_encoded_words(&decoded, &subject_charset_);
            *io_.subject = decoded;
        }
        return;
    }
    if (is("From")) {
        from_seen_ = true;
        cont_ = Continuation::none;
        if (raw8) return hold(&held_from_, value);
        relabel_encoded_words(l);
        return write(l);
    }
    if (is("To")) {
        to_seen_ = true;
        cont_ = Continuation::none;
        if (raw8) return hold(&held_to_, value);
        relabel_encoded_words(l);
        return write(l);
    }
    if (is("Reply-To")) {
        cont_ = Continuation::none;
        if (raw8) return hold(&held_reply_to_, value);
        return write(l);
    }
    if (is("X-QOR-NOT-SEND-BEFORE")) {
        cont_ = Continuation::none;
        if (io_.not_before) *io_.not_before = value;
        return;
    }
    if (is("X-QOR-NOT-SEND-AFTER")) {
        cont_ = Continuation::none;
        if (io_.not_after) *io_.not_after = value;
        return;
    }
    if (is("Content-type")) {
        cont_ = Continuation::content_type;
        relabel_parameters(l);
        write(l);
        std::string type, params;
        UTL_str_split_first_a(";", value, type, params);
        std::size_t pos = 0;
        while (pos <= params.size()) {
            std::size_t semi = params.find(';', pos);
            if (semi == std::string::npos) semi = params.size();
            std::string pname, pvalue;
            UTL_str_split_first_a("=", params.substr(pos, semi - pos), pname, pvalue);
            pos = semi + 1;
            if (qor::ascii_iequals(pname, "charset")) body_charset_ = unquote_lower(pvalue);
        }
        return;
    }
    if (is("DKIM-Signature")) {
        cont_ = Continuation::dkim;
        write(l);
        if (io_.dkim_header) *io_.dkim_header = l + "\r\n";
        return;
    }

    cont_ = Continuation::none;
    if (is("Date")) date_seen_ = true;
    if (is("Cc")) cc_seen_ = true;
    if (is("Bcc")) bcc_seen_ = true;
    relabel_parameters(l);
    write(l);
}

// A held-back From, Reply-To or To line. With a body charset of a known code
// page other than UTF-8 the value is converted and its display name encoded;
// when either step fails the raw value (folded lines kept) is written.
std::string HeaderRewrite::held_address(const char* name, const std::string& raw, int codepage)
{
    if (codepage > 0 && codepage != 65001) {
        std::string unfolded = raw;
        replace_all(unfolded, "\r\n", "");
        std::string converted;
        if (UTL_str_codepage_to_utf8(codepage, unfolded, converted) == 1 &&
            UTL_email_encode_display_name(&converted) == 1)
            return std::string(name) + ": " + converted + "\r\n";
    }
    return std::string(name) + ": " + raw + "\r\n";
}

std::string HeaderRewrite::finish()
{
    // 1. The Subject once more, and the charset of an 8-bit Subject's text.
    if (io_.subject) {
        if (io_.subject->find("=?") != std::string::npos)
            UTL_email_decode_encoded_words(&*io_.subject);
        if (subject_8bit_ && body_charset_.empty()) {
            std::size_t at = whole_.find("charset=");
            if (at != std::string_view::npos) {
                std::size_t eol = whole_.find_first_of("\r\n", at);
                std::string rest(whole_.substr(at, eol == std::string_view::npos ? eol : eol - at));
                std::string left, right;
                UTL_str_split_first_a("=", rest, left, right);
                // A parameter list may follow on the same line.
                right = right.substr(0, right.find(';'));
                body_charset_ = unquote_lower(right);
            }
        }
    }
    // 2. The body charset's code page.
    int codepage = body_charset_.empty() ? -1 : UTL_email_get_codepage_from_charset(body_charset_);
    const bool known = codepage > 0;

    // 3. The 8-bit Subject re-encoded.
    if (io_.subject && subject_8bit_) {
        if (body_charset_.empty()) {
            *io_.subject = kSubjectNotShown;
        } else if (known && codepage != 65001) {
            std::string utf8, word;
            if (UTL_str_codepage_to_utf8(codepage, *io_.subject, utf8) == 1) {
                *io_.subject = utf8;
                if (UTL_email_encode_subject(utf8, &word) == 1) {
                    // The encoded word carries the folded lines too.
                    held_subject_ = "Subject: Spam-Non-RFC822-Header " + word + "\r\n";
                }
            }
        }
        if (known) charset_header_due_ = true;
    }

    std::string after;
    // 4. The held-back Subject.
    after += held_subject_;
    // 5. The held-back From, Reply-To and To.
    if (!held_from_.empty()) after += held_address("From", held_from_, codepage);
    if (!held_reply_to_.empty()) after += held_address("Reply-To", held_reply_to_, codepage);
    if (!held_to_.empty()) after += held_address("To", held_to_, codepage);

    std::string front;
    // 6. Apparently-From and From for a message without From.
    if (!from_seen_ && io_.sender && apparently_enabled_)
        front = "Apparently-From: <" + *io_.sender + ">\r\nFrom: <" + *io_.sender + ">\r\n" + front;
    // 7. Apparently-To and To only for a message with no To, Cc or Bcc at all:
    // naming the envelope recipient beside existing address fields would
    // show a Bcc recipient to everyone.
    if (io_.recipient && !to_seen_ && !cc_seen_ && !bcc_seen_) {
        if (apparently_enabled_) front = "Apparently-To: <" + *io_.recipient + ">\r\n" + front;
        front = "To: <" + *io_.recipient + ">\r\n" + front;
    }
    // 8. The charset of raw 8-bit header text, first of all: header parsing
    // reads it before the fields it applies to.
    if (!subject_charset_.empty()) {
        charset_header_due_ = true;
        if (body_charset_.empty()) body_charset_ = subject_charset_;
    }
    if (!body_charset_.empty() && charset_header_due_) {
        front = "X-QOR-NON-RFC822-HEADER-CHARSET: " + body_charset_ + "\r\n" + front;
        if (io_.non_rfc822_charset) *io_.non_rfc822_charset = body_charset_;
    }
    // 9. The date of the receiver's trace line.
    if (!date_seen_ && !date_.empty()) after += "Date: " + date_ + "\r\n";
    // 10. The spam code.
    if (io_.spam_code && *io_.spam_code > 0) after += "X-QOR-SPAM: " + std::to_string(*io_.spam_code) + "\r\n";

    return front + kept_ + after + "\r\n";
}

// The date of the receiver's trace line: the text after the first ";" of the
// prefix's first line.
std::string trace_line_date(const std::string& prefix)
{
    std::string first = prefix.substr(0, prefix.find_first_of("\r\n"));
    std::size_t semi = first.find(';');
    if (semi == std::string::npos) return {};
    return UTL_str_trim_a(std::string_view(first).substr(semi + 1));
}

}  // namespace

SpoolWriter::~SpoolWriter()
{
    if (phase_ == Phase::header && fd_ >= 0) {
        try {
            emit_header(pending_.size(), pending_.size(), 0);
        } catch (const std::exception&) {
        }
    }
    close_fd();
}

void SpoolWriter::close_fd()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool SpoolWriter::open(const std::string& path)
{
    if (fd_ >= 0 && path == path_) return true;
    if (fd_ >= 0) {
        // Another file: this writer starts over.
        close_fd();
        phase_ = Phase::start;
        pending_.clear();
    }
    // The name is usually reserved already: opening it without O_CREAT
    // spares the folder's exclusive lock, which every transfer shares.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        io_failed_ = true;
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        io_failed_ = true;
        return false;
    }
    fd_ = fd;
    path_ = path;
    if (phase_ == Phase::start && st.st_size > 0) phase_ = Phase::body;  // a later chunk
    return true;
}

bool SpoolWriter::write_all(std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            io_failed_ = true;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the rewritten header made of pending_[0, header_len) and after it
// the held data from body_from on, less the adjustment.
bool SpoolWriter::emit_header(std::size_t header_len, std::size_t body_from, int adjustment)
{
    HeaderRewrite rewrite(io, pending_, trace_line_date(prefix_));
    std::string_view header(pending_.data(), header_len);
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = header.size();
        if (end > pos) rewrite.line(header.substr(pos, end - pos));
        pos = end + 1;
    }
    std::string out = rewrite.finish();
    phase_ = Phase::body;

    bool ok = write_all(out);
    if (body_from < pending_.size()) {
        long long keep = static_cast<long long>(pending_.size() - body_from) + adjustment;
        if (keep > 0 && ok)
            ok = write_all(std::string_view(pending_).substr(body_from, static_cast<std::size_t>(keep)));
    }
    pending_.clear();
    pending_.shrink_to_fit();
    return ok;
}

int UTL_email_write_spool_data(const std::string& prefix, std::string_view chunk,
                               const std::string& path, int adjustment, SpoolWriter& writer)
{
    if (chunk.empty()) return 0;
    try {
        if (writer.phase_ == SpoolWriter::Phase::start) {
            const auto& io = writer.io;
            // These land in header lines of their own.
            if ((io.sender && has_line_break_or_nul(*io.sender)) ||
                (io.recipient && has_line_break_or_nul(*io.recipient)))
                return 0;
        }
        if (!writer.open(path)) return 0;

        if (writer.phase_ == SpoolWriter::Phase::body) {
            long long keep = static_cast<long long>(chunk.size()) + adjustment;
            if (keep <= 0) return 1;
            return writer.write_all(chunk.substr(0, static_cast<std::size_t>(keep))) ? 1 : 0;
        }

        std::size_t search_from = 0;
        if (writer.phase_ == SpoolWriter::Phase::start) {
            if (!prefix.empty() && !writer.write_all(prefix)) return 0;
            writer.prefix_ = prefix;
            // A first chunk with no end of header and 8-bit bytes is not a
            // mail message.
            if (chunk.find("\r\n\r\n") == std::string_view::npos && UTL_str_has_8bit_chars(chunk))
                return 0;
            writer.phase_ = SpoolWriter::Phase::header;
        } else {
            // The blank line may straddle the previous chunk's end.
            search_from = writer.pending_.size() >= 3 ? writer.pending_.size() - 3 : 0;
        }
        writer.pending_.append(chunk);

        std::size_t blank = writer.pending_.find("\r\n\r\n", search_from);
        if (blank != std::string::npos)
            return writer.emit_header(blank + 4, blank + 4, adjustment) ? 1 : 0;
        if (adjustment < 0) {
            // The last chunk: all of it is header, less the end-of-data bytes.
            long long len = static_cast<long long>(writer.pending_.size()) + adjustment;
            std::size_t header_len = len > 0 ? static_cast<std::size_t>(len) : 0;
            return writer.emit_header(header_len, writer.pending_.size(), 0) ? 1 : 0;
        }
        if (writer.pending_.size() > UTL_SPOOL_MAX_HEADER_BYTES)
            return writer.emit_header(writer.pending_.size(), writer.pending_.size(), 0) ? 1 : 0;
        return 1;  // held until the header block ends
    } catch (const std::exception&) {
        return 0;
    }
}

int UTL_email_finish_spool_data(SpoolWriter& writer)
{
    if (writer.fd_ < 0) return 0;
    bool ok = true;
    try {
        if (writer.phase_ == SpoolWriter::Phase::header)
            ok = writer.emit_header(writer.pending_.size(), writer.pending_.size(), 0);
    } catch (const std::exception&) {
        ok = false;
    }
    if (::fsync(writer.fd_) != 0) ok = false;
    else if (ok) UTL_fs_note_durable(writer.fd_, writer.path_);
    writer.close_fd();
    return ok ? 1 : 0;
}

int UTL_email_encode_display_name(std::string* value)
{
    if (value == nullptr) return 0;
    std::size_t lt = value->find('<');
    if (lt == std::string::npos) return 0;
    std::string name = UTL_str_trim_a(std::string_view(*value).substr(0, lt));
    std::string rest = UTL_str_trim_a(std::string_view(*value).substr(lt + 1));
    if (name.empty() || rest.empty()) return 0;
    UTL_str_strip_quotes_a(name);
    if (name.size() > 256) return 0;
    std::string word;
    if (UTL_email_encode_subject(name, &word) != 1) return 0;
    *value = "\"" + word + "\" <" + rest;
    return 1;
}
