// Delivery-status notices, automatic replies and their message files.
#include "delivery/Notices.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "delivery/LocalDelivery.h"
#include "delivery/QueueFiles.h"
#include "delivery/FolderTimes.h"
#include "message/Charset.h"
#include "message/MailDate.h"
#include "server/AppSrvListener.h"

std::atomic<int> i_mail_sent{0};

namespace {

constexpr const char* kDefaultSubject = "Notification of delivery status";

// Header values and control-file values hold no line break or NUL: a blank
// takes the place of each, so a subject or an address can never start a new
// header or a new control-file key.
std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return out;
}

bool ascii_ieq(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Length of the base64 text of `n` bytes broken into lines of 76 characters
// joined by CR LF: the measure the size limit of encoded subjects is set in.
std::size_t base64_lines_length(std::size_t n)
{
    std::size_t b64 = (n + 2) / 3 * 4;
    std::size_t lines = (b64 + 75) / 76;
    return b64 + (lines > 1 ? (lines - 1) * 2 : 0);
}

// An IMAP session or a POP3 scan compares folder times to see new mail; a
// file added within the file system's time-stamp granularity shows only in
// the folder's change counter.
void note_folder_of(const std::string& file)
{
    const std::size_t slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0) APP_note_folder_change(file.substr(0, slash));
}

// The body with CR LF line ends: a lone CR or a lone LF (an automatic reply
// typed with bare line breaks) becomes CR LF, so the message file never
// carries a bare line break.
std::string crlf_lines(std::string_view body)
{
    std::string out;
    out.reserve(body.size() + 16);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

bool listener_running(int kind)
{
    auto l = APP_listener(kind);
    return l && l->i_listening.load() != 0;
}

// The common road's address checks and normalisation. false: skip.
bool settle_recipient(std::string& recipient, std::string& local, std::string& domain)
{
    if (cmap_undeliverable.contains(recipient)) return false;
    if (qor::notice_recipient_skipped(recipient)) return false;
    UTL_str_split_first_a("@", recipient, local, domain);
    if (local.empty() || domain.empty()) return false;
    if (local == s_white_list_name.get()) return false;
    if (domain.find('[') != std::string::npos && domain.find(']') != std::string::npos) {
        UTL_str_strip_square_brackets_a(domain);
    }
    recipient = local + "@" + domain;
    std::string utf8;
    if (!UTL_str_wide_to_utf8(recipient, utf8)) return false;
    recipient = utf8;
    return true;
}

// Local storage into the account's INBOX: the POP3 and the IMAP copy.
int store_locally(const std::string& sender, const std::string& recipient, const std::string& local,
                  const std::string& domain, const AccountRecord& account, const std::string& subject_header,
                  const std::string& subject_plain, const std::string& body, int kind)
{
    std::string imap_path, pop3_path, message_id;
    APP_prepare_local_delivery("", 0, &imap_path, &pop3_path, nullptr, &message_id, local, domain, "", nullptr, 0,
                               nullptr, 0);

    auto value = [&](const char* key) {
        auto it = account.find(key);
        return it == account.end() ? std::string() : it->second;
    };
    const bool pop3_on = listener_running(6) || listener_running(7);
    const bool imap_on = listener_running(4) || listener_running(5);
    const bool pop3_allowed = value("POP3ENABLED") != "0";
    const bool imap_allowed = value("IMAPENABLED") != "0";

    // The copies the account should get (its listener runs and the account
    // allows it). The notice is delivered once one of them is stored; it
    // fails only when every wanted copy failed (no mailbox name, or a failed
    // write).
    int wanted = 0, stored = 0;
    int pop3_size = 0, imap_size = 0;
    // The second copy is the first one's bytes: the notice is made once (its
    // Date line is the time it was made, not the time of each copy).
    std::string first_copy;
    int first_size = 0;
    auto store_copy = [&](bool want, const std::string& folder_path, int& stored_size) {
        if (!want) return false;
        ++wanted;
        std::string error;
        if (!folder_path.empty() && !first_copy.empty()) {
            stored_size = UTL_fs_copy_file(first_copy, folder_path, "notice copy") ? first_size : 0;
            note_folder_of(folder_path);
        } else if (!folder_path.empty()) {
            stored_size = UTL_email_write_notice_file("", sender, recipient, subject_header, body, message_id, &error,
                                                      folder_path, kind, true);
            note_folder_of(folder_path);
            if (stored_size > 0 && error.empty()) first_copy = folder_path, first_size = stored_size;
        }
        if (folder_path.empty() || stored_size <= 0 || !error.empty()) return false;
        ++stored;
        return true;
    };
    const bool pop3_stored = store_copy(pop3_on && pop3_allowed, pop3_path, pop3_size);
    const bool imap_stored = store_copy(imap_on && imap_allowed, imap_path, imap_size);
    const bool failed = wanted > 0 && stored == 0;

    std::string path;
    int size = 0;
    bool journal = false;
    if (pop3_on && imap_on) {
        journal = true, path = imap_path, size = imap_size;
    } else if (pop3_on) {
        journal = pop3_allowed, path = pop3_path, size = pop3_size;
    } else if (imap_on) {
        journal = imap_allowed, path = imap_path, size = imap_size;
    }
    // The journal names a copy that is there.
    if (!failed && path == imap_path && !imap_stored && pop3_stored) path = pop3_path, size = pop3_size;
    if (journal) {
        UTL_log_write_journal(1, kJournalSmtp, s_host_name.get(), "postmaster", "default", "send/local", 0, 0,
                              size, 1, sender, recipient, failed ? "fail" : "success",
                              failed ? "delivery status notification could not be saved locally"
                                     : "delivery status notification saved locally",
                              path, "", "", subject_plain);
    }
    // Nothing that should have been stored counts as sent when it was not.
    if (failed) return 0;
    int sent = i_mail_sent.fetch_add(1) + 1;
    UTL_gui_send_record(3, 1, 8, "IDH_R_SMTP_MAIL_SENT",
                        "<span id=\"IDH_R_SMTP_MAIL_SENT_A\">" + std::to_string(sent) + "</span>");
    return 1;
}

// The queue road: an OUTBOX entry whose control file is visible before its
// message file, both on disk before the call returns.
int queue_entry(const std::string& sender, const std::string& recipient, const std::string& subject_header,
                const std::string& subject_plain, const std::string& body, int kind)
{
    std::string path, message_id;
    APP_make_message_file_name(&path, &message_id, "OUTBOX", 0);
    if (path.empty()) return 0;

    // The message is made in memory first: the control file carries its size,
    // and the control file must be in place before the message appears.
    const std::string staging = path + ".notice-tmp";
    std::string error;
    int size = UTL_email_write_notice_file("", sender, recipient, subject_header, body, message_id, &error,
                                           staging, kind);
    if (size <= 0 || !UTL_fs_file_exists(staging)) {
        UTL_fs_delete_file(staging);
        UTL_fs_delete_file(path + ".cmd");  // gives the claimed name up
        return 0;
    }

    OutboxCmdFile cmd;
    cmd.rtry = "1";
    cmd.mail = sender;
    cmd.rcpt = recipient;
    cmd.acct = "postmaster";
    cmd.domn = "default";
    cmd.iadr = s_host_name.get();
    cmd.size = std::to_string(size);
    cmd.spam = "0";
    cmd.viru = "0";
    cmd.noti = "0";
    cmd.ccto = "0";
    cmd.subj = subject_plain;
    cmd.arch = "1";
    cmd.notice_form = true;
    if (!APP_publish_queue_entry(staging, path, cmd)) {
        UTL_fs_delete_file(staging);
        UTL_fs_delete_file(path + ".cmd");
        return 0;
    }
    return 1;
}

enum class Sender { notice, auto_reply };

int send_generated(Sender which, const std::string& from, std::string recipient, const std::string& body,
                   const std::string& subject)
{
    try {
        std::string local, domain;
        if (!settle_recipient(recipient, local, domain)) return 0;
        const int kind = which == Sender::notice ? kNoticeKindNotice : kNoticeKindAutoReply;
        const std::string plain = qor::notice_subject_plain(subject);
        const std::string header =
            qor::notice_subject_header(subject, which == Sender::notice ? std::size_t{512} : std::size_t{1024});

        AccountRecord account;
        int t = APP_is_user_present(domain, local, &account, 0);
        if (t == 1) return store_locally(from, recipient, local, domain, account, header, plain, body, kind);
        if (t != 0) return 0;
        if (which == Sender::notice) {
            bool allowed = cmap_notice_count.with([&](qor::TextMap& m) {
                auto it = m.find(recipient);
                if (it == m.end()) {
                    m[recipient] = "1";
                    return true;
                }
                if (it->second == "1") {
                    it->second = "2";
                    return true;
                }
                if (it->second == "2") {
                    it->second = "3";
                    return true;
                }
                return false;
            });
            if (!allowed) return 0;
        }
        return queue_entry(from, recipient, header, plain, body, kind);
    } catch (...) {
        return 0;
    }
}

// The header block of a stored message: at most 64 KiB, up to the first
// empty line.
std::string read_header_block(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(65536, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace

namespace qor {

int notice_recipient_skipped(std::string_view recipient)
{
    static const char* const kWords[] = {"do-not-reply", "dontreply", "noreply",  "postmaster",
                                         "newsletter",   "webmaster", "no-reply"};
    for (const char* w : kWords) {
        if (recipient.find(w) != std::string_view::npos) return 1;
    }
    return 0;
}

std::string notice_subject_plain(const std::string& subject)
{
    return one_line(subject.empty() ? std::string(kDefaultSubject) : subject);
}

std::string notice_subject_header(const std::string& subject, std::size_t limit)
{
    std::string plain = notice_subject_plain(subject);
    if (!UTL_str_has_8bit_chars(plain)) return plain;
    if (base64_lines_length(plain.size()) >= limit) return plain;

    // The encoder takes at most 256 bytes at a time and folds what it takes
    // into encoded words of at most 75 characters; longer subjects go in
    // pieces of whole UTF-8 sequences, the pieces' words folded the same way.
    std::string out;
    std::size_t pos = 0;
    while (pos < plain.size()) {
        std::size_t end = std::min(plain.size(), pos + 240);
        while (end < plain.size() && end > pos && (static_cast<unsigned char>(plain[end]) & 0xC0) == 0x80) --end;
        if (end == pos) end = std::min(plain.size(), pos + 240);
        std::string words;
        if (!UTL_email_encode_subject(plain.substr(pos, end - pos), &words)) return plain;
        if (!out.empty()) out += "\r\n ";
        out += words;
        pos = end;
    }
    return out;
}

int message_is_automatic(std::string_view header_block)
{
    // Unfolded header lines up to the first empty line.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < header_block.size()) {
        std::size_t eol = header_block.find('\n', pos);
        std::string_view line =
            header_block.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? header_block.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
            lines.back() += " ";
            lines.back() += UTL_str_trim_a(line);
        } else {
            lines.emplace_back(line);
        }
    }
    for (const std::string& l : lines) {
        std::size_t colon = l.find(':');
        if (colon == std::string::npos) continue;
        std::string name = UTL_str_trim_a(std::string_view(l).substr(0, colon));
        std::string value = UTL_str_trim_a(std::string_view(l).substr(colon + 1));
        // A parameter or comment after the keyword does not change it.
        std::size_t cut = value.find_first_of(";( \t");
        std::string word = cut == std::string::npos ? value : value.substr(0, cut);
        if (ascii_ieq(name, "Auto-Submitted")) {
            if (!word.empty() && !ascii_ieq(word, "no")) return 1;
        } else if (ascii_ieq(name, "Precedence")) {
            if (ascii_ieq(word, "bulk") || ascii_ieq(word, "list") || ascii_ieq(word, "junk")) return 1;
        }
    }
    return 0;
}

}  // namespace qor

int UTL_email_write_notice_file(std::string sender_name, std::string sender_address,
                                std::string recipient_address, std::string subject, std::string body,
                                std::string message_id, std::string* error, const std::string& path, int kind,
                                bool local_copy)
{
    try {
        if (sender_address.empty() || recipient_address.empty()) {
            if (error) *error = "From or To is empty.";
            return 0;
        }
        std::string name;
        for (char c : sender_name) {
            if (c != '"') name += c;
        }
        std::string text;
        text.reserve(body.size() + 512);
        if (local_copy) text += "Return-Path: <" + one_line(sender_address) + ">\r\n";
        if (!message_id.empty()) text += "Message-ID: <" + one_line(message_id) + ">\r\n";
        if (!name.empty()) {
            text += "From: \"" + one_line(name) + "\" <" + one_line(sender_address) + ">\r\n";
        } else {
            text += "From: <" + one_line(sender_address) + ">\r\n";
        }
        text += "To: <" + one_line(recipient_address) + ">\r\n";
        // The subject may be folded already (CR LF SP between encoded words);
        // any other line break is made a blank.
        std::string folded;
        for (std::size_t i = 0; i < subject.size(); ++i) {
            if (subject.compare(i, 3, "\r\n ") == 0) {
                folded += "\r\n ";
                i += 2;
            } else {
                char c = subject[i];
                folded += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
            }
        }
        text += "Subject: " + folded + "\r\n";
        std::string date;
        if (UTL_email_format_date(nullptr, &date)) text += "Date: " + date + "\r\n";
        text += kind == kNoticeKindAutoReply ? "Auto-Submitted: auto-replied\r\n" : "Auto-Submitted: auto-generated\r\n";
        text +=
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain;\r\n"
            "\tformat=flowed;\r\n"
            "\tcharset=\"utf-8\";\r\n"
            "\treply-type=response\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n";
        text += crlf_lines(body);
        if (!UTL_fs_write_to_file(text, path)) {
            if (error) *error = "The message file could not be written.";
        }
        return static_cast<int>(text.size());
    } catch (...) {
        return 0;
    }
}

int APP_send_delivery_notice(std::string recipient, std::string body, std::string subject)
{
    return send_generated(Sender::notice, s_conf_smtp_postmaster.get(), std::move(recipient), body, subject);
}

int APP_send_auto_reply(std::string sender, std::string recipient, std::string body, std::string subject,
                        const std::string& answered_message)
{
    try {
        if (UTL_str_trim_a(recipient).empty()) return 0;
        if (!answered_message.empty() && qor::message_is_automatic(read_header_block(answered_message))) return 0;
    } catch (...) {
        return 0;
    }
    return send_generated(Sender::auto_reply, sender, std::move(recipient), body, subject);
}
