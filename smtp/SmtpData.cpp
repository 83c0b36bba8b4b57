// SMTP DATA: the reception on the session worker, the spooler shared with
// the receive routine's path, the refusals, and the delivery thread.
#include "smtp/SmtpData.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "delivery/Notices.h"
#include "delivery/QueueFiles.h"
#include "message/MailDate.h"
#include "server/AppCmdProcessor.h"
#include "server/ServiceHost.h"
#include "smtp/DeliverMessage.h"

namespace {

void trace(AppCmdProcessor& s, std::string line)
{
    UTL_log_write_trace(&line, 0, s.s_client_ip, s.i_session_id);
}

void reset_transaction(AppCmdProcessor& s)
{
    s.ESMTP_ZZZZ_ResetSMTPtransaction();
}

// An SMTP journal line about a message that was not taken.
void journal_failure(AppCmdProcessor& s, const std::string& info, std::int64_t size)
{
    JournalEvent e;
    e.type = kJournalSmtp;
    e.ip = s.s_client_ip;
    e.account = s.s_user_name;
    e.domain = s.s_host;
    e.action = "send/unknown";
    e.number1 = s.i_spam_code;
    e.size = size;
    e.logged_in = s.i_logged_in.load();
    e.from = s.s_reverse_path;
    e.to = s.s_forward_path;
    e.result = "fail";
    e.info = info;
    e.subject = s.s_subject;
    UTL_log_write_journal(1, e);
}

void delete_spool_file(AppCmdProcessor& s)
{
    if (!s.s_spool_path.empty()) UTL_fs_delete_file(s.s_spool_path);
    s.s_spool_path.clear();
}

// The notices about an oversized message: to the first recipient when that
// is a local account, and then, with `notify_sender`, to the sender (delivery
// notices on, and the session carries no spam mark or is trusted).
void send_size_notices(AppCmdProcessor& s, bool notify_sender)
{
    std::string first = s.s_forward_path;
    std::size_t at = first.find('@');
    if (at == std::string::npos) return;
    std::string user = first.substr(0, at);
    std::string domain = first.substr(at + 1);
    UTL_str_strip_square_brackets_a(domain);
    AccountRecord record;
    if (APP_is_user_present_utf8(domain, user, &record) != 1) return;
    const std::string body = "Mail with subject of " + s.s_subject + " from " + s.s_reverse_path +
                             " to local account: " + s.s_forward_path +
                             " is over size-limit and is rejected. You may want to notify the sender to resend "
                             "through other methods.";
    const std::string subject = "Notice for failure on receiving over size-limit email message";
    APP_send_delivery_notice(s.s_forward_path, body, subject);
    if (notify_sender && i_conf_smtp_deliver_dsn.load() && (s.i_spam_code == 0 || s.i_trusted) &&
        !s.s_reverse_path.empty())
        APP_send_delivery_notice(s.s_reverse_path, body, subject);
}

// CR and LF of a text written as \r and \n.
std::string escape_line_ends(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// After a TLS read on this thread failed for good: true when the failure
// only says that the peer ended the connection (closed without a TLS
// close, or reset it) rather than that its TLS does not work. Such a client
// must not lose STARTTLS for its later connections.
bool tls_peer_ended()
{
    const unsigned long err = ERR_peek_last_error();
    return err == 0 || ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Hands the socket back to the host thread, which sends `reply`.
void hand_back(AppCmdProcessor& s, const std::string& reply)
{
    s.i_data_worker = 0;
    if (!reply.empty()) s.s_pending_reply = reply;
    std::shared_ptr<AppCmdProcessor> self = s.shared_from_this();
    APP_hand_back_to_loop(self, WM_SESSION_DATA_DONE);
}

} // namespace

// ---- the spooler ------------------------------------------------------------

SmtpSpooler::SmtpSpooler(AppCmdProcessor& session)
    : s_(session),
      reader_(session.n_max_message_size > 0 ? session.n_max_message_size : i_conf_smtp_maxmailsize.load())
{
}

std::size_t SmtpSpooler::Feed(std::string_view bytes)
{
    std::size_t used = reader_.feed(bytes);
    std::string_view taken = bytes.substr(0, used);
    if (taken.size() >= 10) {
        last_bytes_.assign(taken.substr(taken.size() - 10));
    } else {
        last_bytes_.append(taken);
        if (last_bytes_.size() > 10) last_bytes_.erase(0, last_bytes_.size() - 10);
    }
    if (!reader_.complete() && reader_.buffered() >= kSpoolPieceSize) {
        reader_.take_piece(piece_);
        WritePiece(piece_, false);
    }
    return used;
}

bool SmtpSpooler::HeaderComplete() const
{
    return header_seen_ || reader_.peek().find("\r\n\r\n") != std::string::npos;
}

std::string SmtpSpooler::MakePrefix() const
{
    // Without a date the Received line is left out; the bulk mark is not.
    std::string prefix;
    std::string date;
    if (UTL_email_format_date(nullptr, &date) == 1)
        prefix = "Received: from " + s_.s_client_ip + " by " + s_host_name.get() + " with " + s_product_name.get() +
                 "(" + s_product_version.get() + "); " + date + "\r\n";
    if (s_.i_logged_in.load() == 1) {
        auto it = s_.cmap_account.find("BULKMODEENABLED");
        if (it != s_.cmap_account.end() && it->second == "1") prefix += "Precedence: bulk\r\n";
    }
    return prefix;
}

void SmtpSpooler::WritePiece(std::string& piece, bool last)
{
    if (refused_ || failed_ || reader_.oversize()) return;
    if (!last && piece.empty()) return;
    std::string prefix;
    if (!started_) {
        if (s_.s_spool_path.empty()) {
            std::string path;
            if (APP_make_message_file_name(&path, nullptr, "INCOMING", 0) != 1 || path.empty()) {
                failed_ = true;
                return;
            }
            s_.s_spool_path = path;
        }
        prefix = MakePrefix();
        SpoolHeaderIo& io = writer_.io;
        io.subject_tag = s_.s_spam_tag;
        io.sender = s_.s_reverse_path;
        io.recipient = s_.s_forward_path;
        io.session = SpoolSessionFields{s_.i_object_tag.load(), s_.i_trusted};
        io.spam_code = s_.i_spam_code;
        io.tag_text = s_.s_spam_tag;
        io.subject.emplace();
        io.dkim_header.emplace();
        io.non_rfc822_charset.emplace();
        io.not_before.emplace();
        io.not_after.emplace();
    }
    int adjustment = 0;
    if (last) {
        // The writer's last call ends with the end marker, which it cuts off
        // again (this also writes out a header still held). The content's
        // own last line end serves as the marker's first CR LF, so no blank
        // line is made up where the message has none.
        if (piece.empty() || piece.ends_with("\r\n")) {
            piece += ".\r\n";
            adjustment = -3;
        } else {
            piece += "\r\n.\r\n";
            adjustment = -5;
        }
    }
    if (piece.size() >= 2) s_.s_data_tail.assign(piece, piece.size() - 2, 2);
    int result = UTL_email_write_spool_data(prefix, piece, s_.s_spool_path, adjustment, writer_);
    if (!started_) {
        started_ = true;
        if (result != 1) {
            // A spool file that cannot be written is a local failure, not a
            // refusal of the content.
            if (writer_.io_failed()) failed_ = true;
            else refused_ = true;
            return;
        }
    } else if (result != 1) {
        failed_ = true;
    }
    if (writer_.header_written()) header_seen_ = true;
    if (writer_.header_written() && !outputs_taken_) {
        outputs_taken_ = true;
        const SpoolHeaderIo& io = writer_.io;
        s_.s_subject = io.subject.value_or("");
        s_.s_dkim_header = io.dkim_header.value_or("");
        s_.s_non_rfc822_charset = io.non_rfc822_charset.value_or("");
        s_.s_not_before = io.not_before.value_or("");
        s_.s_not_after = io.not_after.value_or("");
        if (io.spam_code) s_.i_spam_code = *io.spam_code;
        if (io.tag_text) s_.s_spam_tag = *io.tag_text;
    }
}

SmtpSpooler::Outcome SmtpSpooler::Finish()
{
    reader_.take_piece(piece_);
    if (!refused_ && !reader_.oversize()) WritePiece(piece_, true);
    s_.n_data_size = static_cast<int>(std::min<std::int64_t>(reader_.size(), INT_MAX));
    if (refused_) return Outcome::not_mail;
    if (reader_.oversize()) return Outcome::oversize;
    if (failed_ || UTL_email_finish_spool_data(writer_) != 1) return Outcome::failed;
    return Outcome::stored;
}

// ---- refusals ---------------------------------------------------------------

std::string APP_smtp_refuse_data(AppCmdProcessor& s, SmtpSpooler::Outcome outcome, bool notify_sender)
{
    std::string reply;
    switch (outcome) {
    case SmtpSpooler::Outcome::oversize:
        // Nothing of an oversized message is kept.
        delete_spool_file(s);
        send_size_notices(s, notify_sender);
        reply = kDataTooLargeReply;
        break;
    case SmtpSpooler::Outcome::not_mail:
        delete_spool_file(s);
        journal_failure(s, "not an email", s.n_data_size);
        reply = kDataNotMailReply;
        break;
    case SmtpSpooler::Outcome::failed:
        delete_spool_file(s);
        journal_failure(s, "spool file not written", s.n_data_size);
        reply = kDataWriteFailedReply;
        break;
    case SmtpSpooler::Outcome::stored:
        return {};
    }
    reset_transaction(s);
    return reply;
}

// ---- DATA on the worker -----------------------------------------------------

int AppCmdProcessor::ESMTP_DATA()
{
    if (i_data_worker.load() == 1 || !IsDetached()) return 0;
    i_data_worker = 1;
    const bool debug = i_conf_debug_level.load() > 1;
    try {
        // Replies the host thread could not write at once wait in the
        // output queue (over TLS every reply a worker gave, MAIL's after its
        // SPF check, and what followed it): they leave before the message
        // is awaited, since a pipelining client waits for them, 354 above
        // all, before it sends the message.
        if (QueuedOutputBytes() > 0)
            WriteDetached(nullptr, 0, std::chrono::steady_clock::now() + std::chrono::seconds(30));
        SmtpSpooler spool(*this);
        // Message data come in reads larger than a command line's.
        constexpr std::size_t kDataReadSize = 65536;
        const std::unique_ptr<char[]> data_buffer = std::make_unique_for_overwrite<char[]>(kDataReadSize);
        char* const buffer = data_buffer.get();
        int last_read = 1;
        bool complete = false;
        constexpr int64_t kIdleLimitMs = 60000;
        for (;;) {
            if (i_stop.load() || IsStopping(2)) {
                last_read = -1;
                break;
            }
            int64_t idle = APP_tick_ms() - t_last_activity.load();
            if (idle > kIdleLimitMs) {
                last_read = -1;
                break;
            }
            const int64_t wait_ms = std::clamp<int64_t>(kIdleLimitMs - idle, 1, 1000);
            const int tls_before = i_tls_on.load();
            const int64_t started = APP_tick_ms();
            int n = ReadDetached(buffer, static_cast<int>(kDataReadSize), std::chrono::milliseconds(wait_ms));
            last_read = n;
            if (n > static_cast<int>(kDataReadSize)) {
                last_read = -1;
                break;
            }
            if (n > 0) {
                t_last_activity = APP_tick_ms();
                if (debug)
                    trace(*this, "<SMTP> " + std::string(buffer, static_cast<std::size_t>(n)) +
                                     " (SSL:" + std::to_string(i_tls_on.load()) + ")");
                std::size_t used = spool.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                if (spool.Complete()) {
                    // A command pipelined after the message runs once the
                    // socket is back with the host.
                    if (used < static_cast<std::size_t>(n))
                        UnreadDetached(std::string_view(buffer + used, static_cast<std::size_t>(n) - used));
                    complete = true;
                    break;
                }
                continue;
            }
            if (n == 0) break;  // the peer closed
            if (tls_before && !i_tls_on.load() && tls_peer_ended()) {
                last_read = 0;  // a peer that ended the connection is a cut-off, not a TLS failure
                break;
            }
            if (tls_before && !i_tls_on.load()) {
                // TLS reads failed for good: this client is offered no
                // STARTTLS from now on.
                if (i_conf_smtp_tls_auto_fallback.load()) {
                    cmap_smtp_notls.set(s_client_ip, "1");
                    trace(*this, "<SMTP> Adding " + s_client_ip + " to cmap_smtp_notls");
                }
                i_expire_now = 1;
                break;
            }
            if (i_stop.load() || IsStopping(2)) break;
            // A failure before the wait was over is a socket error; a wait
            // that ran out goes round to the idle check.
            if (APP_tick_ms() - started + 50 < wait_ms) break;
        }
        if (!complete && debug) trace(*this, "<SMTP> EXCEPTION 1");

        std::string reply;
        if (complete) {
            i_expecting_data = 0;
            SmtpSpooler::Outcome outcome = spool.Finish();
            if (outcome == SmtpSpooler::Outcome::stored) {
                ESMTP_ZZZZ_Deliver_EML();
                reply = APP_delivery_reply(*this);
            } else {
                reply = APP_smtp_refuse_data(*this, outcome);
            }
            // Stopped while it was delivered: no reply, and the host thread
            // closes the connection when it gets the socket back.
            hand_back(*this, i_stop.load() == 0 ? reply : std::string());
            return 0;
        }

        // Cut off before the end of the data.
        const std::string text = "connection closed during mail transfer (" + std::to_string(last_read) + "/" +
                                 std::to_string(i_stop.load()) + "/" + escape_line_ends(spool.LastBytes()) + "/" +
                                 std::to_string(spool.Size()) + ")";
        if (debug) WriteCrashReport("AppCmdProcessor::ESMTP_DATA#2 (connection closed during mail transfer)");
        if (APP_config_value("SMTP_ACCEPT_CORRUPT_MAILS") == "YES" && spool.HeaderComplete()) {
            // What arrived after a complete header is delivered as it is.
            i_expecting_data = 0;
            SmtpSpooler::Outcome outcome = spool.Finish();
            if (outcome == SmtpSpooler::Outcome::stored) {
                ESMTP_ZZZZ_Deliver_EML();
            } else {
                APP_smtp_refuse_data(*this, outcome);
            }
            KillMySelf();
            hand_back(*this, std::string());  // the host thread closes the connection
            return 0;
        }
        delete_spool_file(*this);
        journal_failure(*this, text, spool.Size());
        i_mail_fail_local.fetch_add(1);
        APP_send_mail_fail_count();
        // The connection is over: the host thread closes it once it has the
        // socket back.
        i_expire_now = 1;
        KillMySelf();
        hand_back(*this, std::string());
        return 0;
    } catch (...) {
        if (i_conf_debug_level.load() > 1) trace(*this, "<SMTP> EXCEPTION 2");
        WriteCrashReport("AppCmdProcessor::ESMTP_DATA");
        if (i_delivering.load() == 0) delete_spool_file(*this);
    }
    KillMySelf();
    try {
        hand_back(*this, std::string());
    } catch (...) {
        i_data_worker = 0;  // the socket stays out; the session's end closes it
    }
    return 0;
}

// ---- the delivery thread ----------------------------------------------------

void APP_SMTP_DELIVER_MAILS(std::shared_ptr<AppCmdProcessor> session)
{
    // Counted in i_threads_workers by its starter; i_running and i_threads
    // were raised there too.
    if (!session) return;
    try {
        if (session->i_object_tag.load() == kTagLiveSession) {
            session->i_worker_busy = 1;
            if (session->i_destructed.load() == 0) session->ESMTP_ZZZZ_Deliver_EML();
            if (session->i_object_tag.load() == kTagLiveSession && session->i_unregistered.load() == 0)
                session->SendDirectMsgThread(APP_delivery_reply(*session));
        }
    } catch (...) {
        session->WriteCrashReport("APP_SMTP_DELIVER_MAILS");
    }
    session->i_threads.fetch_sub(1);
    session->i_running.fetch_sub(1);
    session->i_worker_busy = 0;
    // Commands that came after the message run once it is answered.
    APP_session_work_ended(session);
}

// ---- registration -----------------------------------------------------------

int APP_remove_stale_spool_files()
{
    const std::string folder = APP_folder("INCOMING");
    if (folder.empty()) return 0;
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        if (UTL_fs_delete_file(it->path().string())) ++removed;
    }
    if (removed > 0) {
        JournalEvent ev;
        ev.type = kJournalSystem;
        ev.action = "system";
        ev.result = "success";
        ev.info = std::to_string(removed) + " spool file(s) of unfinished transfers removed from " + folder;
        UTL_log_write_journal(1, ev);
    }
    return removed;
}

void APP_register_data_handlers()
{
    APP_register_smtp_data_taker(
        [](AppCmdProcessor& session, std::string& chunk) { session.TakeSmtpMessageData(chunk); });
    // Before the listeners of the service open, no transfer owns a spool file.
    APP_service_host_register_services([](qor::ServiceHostServices& s) {
        auto start = s.start_listeners;
        s.start_listeners = [start] {
            APP_remove_stale_spool_files();
            if (start) start();
        };
    });
    if (CommandRow* row = APP_find_command_row(kProtocolSmtp, "DATA"))
        row->handler = [](AppCmdProcessor& session, const SessionCommand&) { return session.ESMTP_DATA(); };
}
