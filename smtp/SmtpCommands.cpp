// SMTP transaction reset and the simple commands.
#include "smtp/SmtpCommands.h"

#include <cstdio>

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "config/HostDns.h"
#include "core/Journal.h"
#include "core/TextFile.h"
#include "core/Text.h"
#include "config/Tls.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "delivery/MailingList.h"
#include "server/AppCmdProcessor.h"
#include "smtp/SmtpEnvelope.h"

#include <openssl/ssl.h>

namespace {

// Costs nothing but the level test while i_conf_debug_level is zero or below. The text is copied
// into a local string because the trace call takes a pointer to a std::string.
void quit_trace(AppCmdProcessor& s, const char* what)
{
    if (i_conf_debug_level.load() <= 0) return;
    std::string line = what;
    UTL_log_write_trace(&line, 0, s.s_client_ip, s.i_session_id);
}

// Splits "word params" at the first space; the parameters are parsed into
// *params. Returns the word.
std::string word_and_parameters(const std::string& arguments, SmtpParameters* params)
{
    std::string word, rest;
    UTL_str_split_first_a(" ", arguments, word, rest);
    UTL_smtp_parse_parameters(rest, params);
    return word;
}

}  // namespace

// Clears what belongs to one message: sender, recipients, counters, spool path and pending reply.
// The login, s_ehlo_name, i_ehlo_checked, i_spam_code and i_utf8_smtp are left alone, so a second
// message in the same session keeps them. EHLO, HELO and RSET run it, and it is registered as the
// transaction reset as well.
int AppCmdProcessor::ESMTP_ZZZZ_ResetSMTPtransaction()
{
    try {
        s_reverse_path.clear();
        s_reverse_path_wide.clear();
        s_reverse_path_alt.clear();
        s_alt_address_wide.clear();
        i_alt_address_given = 0;
        i_spf_result = -1;
        s_spf_text.clear();
        i_send_as_violation = 0;
        a_recipients.clear();
        a_recipient_alts.clear();
        a_extra_recipients.clear();
        s_forward_path.clear();
        n_rcpt_refused = 0;
        n_rcpt_external = 0;
        i_rcpt_locked = 0;
        i_expecting_data = 0;
        s_data_buffer.clear();
        n_data_size = 0;
        s_data_tail.clear();
        s_spool_path.clear();
        s_subject.clear();
        s_dkim_header.clear();
        s_non_rfc822_charset.clear();
        s_not_before.clear();
        s_not_after.clear();
        // Abandons a half-finished AUTH exchange. With a step left above zero, ESMTP_AUTH would
        // read a line without arguments as the client's Base64 answer. s_auth_mechanism stays as
        // it is; ESMTP_AUTH empties it when a LOGIN or PLAIN exchange begins.
        i_sasl_step = 0;
        s_pending_reply.clear();
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_ZZZZ_ResetSMTPtransaction");
    }
    return 0;
}

// Tests whether the greeting name resolves to the client's own address. The verdict is left in
// i_spam_code and s_spam_tag; the return value is 0 either way, so a failed test does not make
// EHLO or HELO refuse the greeting.
int AppCmdProcessor::ESMTP_ZZZZ_CheckEHLOName(const std::string& name)
{
    try {
        // A session that already has a spam code is not tested, so the earlier code is not
        // overwritten by the 4 set below. Passing here also sets i_ehlo_checked, which rules out a
        // test on a later greeting.
        if (i_logged_in.load() != 0 || i_trusted != 0 || i_spam_code != 0 ||
            APP_config_value("SPAM_EHLO_TEST_ENABLED") != "YES") {
            s_ehlo_name = name;
            i_ehlo_checked = 1;
            return 0;
        }
        if (i_ehlo_checked == 1) return 0;  // tested once per session
        bool passed = false;
        // An empty name or one with 8-bit characters fails without a look-up, and s_ehlo_name is
        // not set from it.
        if (!name.empty() && !UTL_str_has_8bit_chars(name)) {
            s_ehlo_name = name;
            StringArray addresses;
            if (UTL_net_is_ipv4_address(name)) {
                addresses.push_back(name);  // a dotted address stands for itself
            } else {
                try {
                    qor::host_dns()->a_records(name, addresses);
                } catch (...) {
                    addresses.clear();  // a failed look-up finds nothing
                }
            }
            for (const std::string& a : addresses)
                if (a == s_client_ip) passed = true;
        }
        if (!passed) {
            i_spam_code = 4;
            s_spam_tag = "Spam-Invalid-EHLO-Name ";
        }
        i_ehlo_checked = 1;
    } catch (...) {
    }
    return 0;
}

// Builds the whole multi-line answer and sends it itself, hence the return value 0. The reset
// comes first, as a new greeting ends any open transaction.
int AppCmdProcessor::ESMTP_EHLO()
{
    try {
        ESMTP_ZZZZ_ResetSMTPtransaction();
        ESMTP_ZZZZ_CheckEHLOName(s_arguments);

        std::string auth = "AUTH LOGIN PLAIN";
        // CRAM-MD5 is offered only where ESMTP_AUTH would treat the answer as a digest: with
        // i_conf_account_capture at 104 it reads that answer as a PLAIN response instead.
        if (i_conf_account_capture.load() != 104 && APP_config_value("LDAP_INTEGRATION_ENABLED") != "YES" &&
            APP_config_value("SECURITY_CRAM_MD5_ENABLED") != "NO")
            auth = "AUTH LOGIN PLAIN CRAM-MD5";

        // The first line names this server (RFC 5321 4.1.1.1); the greeting
        // words follow it.
        const std::string own_name = ::s_host_name.get();
        std::vector<std::string> items;
        if (APP_config_value("SMTP_SINGLE_LINE_EHLO") == "YES") {
            // The short form offers neither STARTTLS, SIZE nor UTF8SMTPbis, and it does not set
            // i_utf8_smtp.
            items = {own_name + " QORMS", auth, "8BITMIME"};
        } else {
            items.push_back(own_name + " " + (s_host.empty() ? std::string("127.0.0.1") : s_host));
            items.push_back(auth);
            // STARTTLS only where a handshake can succeed: TLS switched on, a
            // certificate to offer, not yet encrypted, and the client not
            // remembered as one that failed its handshake.
            if (APP_config_value("SMTP_TLS_ENABLED") == "YES" &&
                (i_conf_smtp_tls_auto_fallback.load() == 0 || !cmap_smtp_notls.contains(s_client_ip)) &&
                i_tls_on.load() == 0 && APP_tls_can_offer() == 1)
                items.push_back("STARTTLS");
            if (APP_config_value("SMTP_UTF8_ENABLED") == "YES") {
                items.push_back("UTF8SMTPbis");
                // Remembers that the extension was offered. VRFY and EXPN honour a UTF8SMTPbis
                // parameter only when this is 1.
                i_utf8_smtp = 1;
            }
            items.push_back("SIZE " + std::to_string(n_max_message_size));
            items.push_back("8BITMIME");
        }
        s_reply.clear();
        // A hyphen after the code announces another line and a space marks the last one. Three
        // items give "250-", "250-" and "250 "; a client would keep waiting if the last line had a
        // hyphen.
        for (std::size_t i = 0; i < items.size(); ++i)
            s_reply += "250" + std::string(i + 1 == items.size() ? " " : "-") + items[i] + "\r\n";
        SendControlMsg(-1, s_reply);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_EHLO");
    }
    return 0;
}

int AppCmdProcessor::ESMTP_HELO()
{
    try {
        i_reply_code = 250;
        ESMTP_ZZZZ_ResetSMTPtransaction();
        ESMTP_ZZZZ_CheckEHLOName(s_arguments);
        SendControlMsg(250, "nice to meet you");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_HELO");
    }
    return 0;
}

// Sets the reply fields without sending, and returns 1; the handlers here that send their own
// answer return 0.
int AppCmdProcessor::ESMTP_RSET()
{
    try {
        ESMTP_ZZZZ_ResetSMTPtransaction();
        i_reply_code = 250;
        s_reply_text = "Ok";
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_RSET");
    }
    return 1;
}

// The order matters: the 221 goes out first, the journal line is written while i_logged_in still
// holds the session's state, and only then are TLS and the registration given up. i_quit_state is
// 1 during this work and 2 once it is done.
int AppCmdProcessor::ESMTP_QUIT()
{
    try {
        i_quit_state = 1;
        quit_trace(*this, "<ESMTP_QUIT> INIT");
        i_reply_code = 221;
        s_reply_text = "Bye";
        SendControlMsg(221, "Bye");
        UTL_log_write_journal(1, kJournalAudit, s_client_ip, s_user_name, s_host, "logout/SMTP", i_spam_code,
                              i_tls_on.load(), 0, i_logged_in.load(), "", "", "success", "", "", "", "", "");
        if (i_close_state.load() == 0) {
            // The close notification goes out now only when the 221 has left
            // already; otherwise it would overtake the queued reply, and the
            // session's destroy step sends it after the queue is flushed.
            if (p_tls != nullptr && QueuedOutputBytes() == 0 && !IsDetached() &&
                i_tls_shutdown_sent.exchange(1) == 0) {
                // SSL_shutdown is valid only after a completed handshake. The exchange on
                // i_tls_shutdown_sent is the last condition tested, so when output is still queued
                // the flag stays 0 and the notification can still be sent later.
                if (i_tls_handshake_done.load() == 1) SSL_shutdown(p_tls);
                i_tls_on = 0;
            }
        }
        i_logged_in = 0;
        if (i_close_state.load() == 0) Unregister();
        quit_trace(*this, "<ESMTP_QUIT> DONE");
        i_quit_state = 2;
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_QUIT");
    }
    return 0;
}

// Answers 252 for a local account and 550 otherwise. A malformed address leaves 553 in the reply
// fields and returns 1 without sending.
int AppCmdProcessor::ESMTP_VRFY()
{
    try {
        SmtpParameters params;
        std::string address = word_and_parameters(s_arguments, &params);
        if (!UTL_str_is_email_address_a(address)) {
            i_reply_code = 553;
            s_reply_text = "User ambiguous";
            return 1;
        }
        std::string local, domain;
        UTL_str_split_first_raw_a("@", address, local, domain);
        if (APP_is_user_present_utf8(domain, local, nullptr) == 1) {
            i_reply_code = 252;
            s_reply_text = "<" + address + "> may be a valid email address";
            // The address is echoed with 8-bit characters only if the extension was offered at
            // EHLO and this command asks for it; otherwise a text without the address replaces it.
            bool utf8_asked = i_utf8_smtp == 1 && params.count("UTF8SMTPbis") != 0;
            if (!utf8_asked && UTL_str_has_8bit_chars(address)) s_reply_text = "May be a valid email address";
        } else {
            // No local account of that name.
            i_reply_code = 550;
            s_reply_text = "No such user here";
        }
        SendControlMsg(i_reply_code, s_reply_text);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_VRFY");
    }
    return 0;
}

int AppCmdProcessor::ESMTP_EXPN()
{
    try {
        // Set before any look-up, so both early returns below, for an unknown list and for a file
        // that yields no text, leave this refusal as the reply.
        i_reply_code = 550;
        s_reply_text = "No such mailing list or mailing list being disabled";
        SmtpParameters params;
        std::string name = word_and_parameters(s_arguments, &params);
        bool allow_8bit = i_utf8_smtp == 1 && params.count("UTF8SMTPbis") != 0;

        std::string path, text;
        if (!APP_find_mailing_list("", name, &path)) return 1;
        if (UTL_fs_read_text_file(path, text, 65536) <= 0) return 1;

        i_reply_code = 250;
        s_reply_text.clear();
        std::string first, lines;
        bool have_first = false;
        std::size_t pos = 0;
        // The position moves past the end after the last piece, which ends the loop. For "a\nb" it
        // runs 0, 2, 4. A file ending in a line feed yields one more, empty line, which is
        // skipped.
        while (pos <= text.size()) {
            std::size_t lf = text.find('\n', pos);
            std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
            pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();  // CRLF files
            if (line.empty() || line[0] == '#' || line.size() >= 512) continue;
            // Members with 8-bit characters are left out without notice when the client did not
            // ask for UTF8SMTPbis.
            if (!allow_8bit && UTL_str_has_8bit_chars(line)) continue;
            // The first member is held back to close the reply, because the last line needs "250 "
            // and it is not known in advance which member comes last. Members a, b, c are sent as
            // "250-b", "250-c", "250 a".
            if (!have_first) {
                first = UTL_str_trim_a(line);
                have_first = true;
            } else {
                lines += "250-" + line + "\r\n";
            }
        }
        lines += "250 " + first + "\r\n";
        SendDirectMsgThread(lines);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_EXPN");
    }
    return 0;
}

// ---- registration -------------------------------------------------------------

namespace {

// The row handlers: the session's fields hold the parsed command already
// (ParseCmd); the argument text is taken from the command the dispatcher
// passes, so a handler sees the command it was given.
template <int (AppCmdProcessor::*Member)()>
int run(AppCmdProcessor& session, const SessionCommand& cmd)
{
    session.s_command = cmd.command;
    session.s_arguments = cmd.arguments;
    return (session.*Member)();
}

// A word without a row in the SMTP command table is passed over silently, so the rows must exist
// before registration runs.
void install(const char* word, CommandHandler handler)
{
    if (CommandRow* row = APP_find_command_row(kProtocolSmtp, word)) row->handler = handler;
}

}  // namespace

void APP_register_smtp_handlers()
{
    // The lambda captures nothing and drops the reset's return value, which is always 0.
    APP_register_smtp_transaction_reset([](AppCmdProcessor& session) { session.ESMTP_ZZZZ_ResetSMTPtransaction(); });
    // Each run instance has its member function fixed at compile time, so a plain function can
    // stand in the table and the session arrives as an argument.
    install("EHLO", &run<&AppCmdProcessor::ESMTP_EHLO>);
    install("HELO", &run<&AppCmdProcessor::ESMTP_HELO>);
    install("RSET", &run<&AppCmdProcessor::ESMTP_RSET>);
    install("QUIT", &run<&AppCmdProcessor::ESMTP_QUIT>);
    install("VRFY", &run<&AppCmdProcessor::ESMTP_VRFY>);
    install("EXPN", &run<&AppCmdProcessor::ESMTP_EXPN>);
    install("AUTH", &run<&AppCmdProcessor::ESMTP_AUTH>);
    install("MAIL", &run<&AppCmdProcessor::ESMTP_MAIL>);
}
