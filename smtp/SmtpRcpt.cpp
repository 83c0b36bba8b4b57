// RCPT TO (see smtp/SmtpRcpt.h for the order of the checks).
#include "smtp/SmtpRcpt.h"

#include <map>
#include <string>
#include <vector>

#include "config/AccountLookup.h"
#include "config/Aliases.h"
#include "core/AppState.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "delivery/Notices.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"
#include "smtp/GreyList.h"
#include "smtp/SmtpEnvelope.h"

namespace {

constexpr const char* kStartText = "Recipient address is not accepted";
constexpr const char* kParseText = ", unable to parse RCPT command, try to check your recipient email address";
constexpr const char* kRelayText =
    "Sorry, SMTP Authentication required for Mail RELAY, please enable it in your email client software or "
    "this error may also indicate that a SMTP server is on an IP-address of a forward-path's domain part but "
    "this SMTP server is not handling mail messages of that particular domain.";
constexpr const char* kNoSuchUser = "no such user in local domains";
constexpr const char* kLogonBeforeSmtpText =
    "The SMTP relay service enabled by POP3/IMAP logon before SMTP is not available for this session since "
    "the local-part in MAIL envelope FROM is different from the logon username by this IP address.";
constexpr const char* kSendAsText = "The SMTP service to send as other account parties is not valid for Your account ";

std::string value_of(const AccountRecord& record, const char* key)
{
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

// Comma-separated list: trimmed pieces, empty ones dropped.
std::vector<std::string> comma_list(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string piece =
            UTL_str_trim_w(std::string_view(text).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (!piece.empty()) out.push_back(piece);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

bool has_control_chars(std::string_view text)
{
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

void split_at_first_at(const std::string& address, std::string& local, std::string& domain)
{
    std::size_t at = address.find('@');
    if (at == std::string::npos) {
        local = address;
        domain.clear();
    } else {
        local = address.substr(0, at);
        domain = address.substr(at + 1);
    }
}

// The SMTP journal line of this handler.
void journal(AppCmdProcessor& s, const std::string& action, const std::string& address, const std::string& result,
             const std::string& info)
{
    UTL_log_write_journal(1, kJournalSmtp, s.s_client_ip, s.s_user_name, s.s_host, action, s.i_spam_code, 0, 0,
                          s.i_logged_in.load(), s.s_reverse_path, address, result, info, "", "", "", s.s_subject);
}

// Logon-before-SMTP: whether the sender may take the identity of the account
// that logged in from this address. `login` is the recorded account name.
bool sender_matches_login(const std::string& login, const std::string& sender_local,
                          const std::string& sender_domain)
{
    if (login.find('@') != std::string::npos) {
        // The full address of the login: the sender must be exactly it.
        std::string login_local, login_domain;
        split_at_first_at(login, login_local, login_domain);
        return qor::casefold_equal(login_local, sender_local) && qor::casefold_equal(login_domain, sender_domain);
    }
    if (!qor::casefold_equal(login, sender_local)) return false;
    // A bare name: the sender's address must name the very account that name
    // logs in to, not merely another account with the same local part.
    AccountRecord by_login, by_sender;
    if (APP_is_user_present("", login, &by_login, 0) != 1) return false;
    if (APP_is_user_present(sender_domain, sender_local, &by_sender, 0) != 1) return false;
    std::string a = value_of(by_login, "HOMEPATH"), b = value_of(by_sender, "HOMEPATH");
    return !a.empty() && a == b;
}

// Mail this server takes from any client: an account, the postmaster of a
// served domain (RFC 5321 4.5.1; routing finds its mailbox) and domains it is
// backup MX for. `t` is the account look-up of local part and domain.
bool taken_from_anyone(int t, const std::string& local, const std::string& domain)
{
    if (t == 1) return true;
    if (t == -1 && qor::ascii_iequals(local, "postmaster")) return true;
    return cmap_backupmx_domains.contains(UTL_str_has_8bit_chars(domain) ? domain : qor::ascii_lower(domain));
}

// Whether an address (an alias target) is itself taken from anyone.
bool address_taken_from_anyone(const std::string& address)
{
    std::string local, domain;
    split_at_first_at(address, local, domain);
    AccountRecord record;
    return taken_from_anyone(APP_is_user_present(domain, local, &record, 0), local, domain);
}

// Whether a recipient is delivered here rather than relayed: taken from
// anyone itself, or an alias whose target is. `recipient` is already the
// alias target when the local checks applied one.
bool delivered_here(int t, const std::string& local, const std::string& domain, const std::string& recipient,
                    bool alias_applied)
{
    if (alias_applied) return address_taken_from_anyone(recipient);
    if (taken_from_anyone(t, local, domain)) return true;
    std::string target;
    return !cmap_aliases.empty() && APP_resolve_alias(recipient, target) == 1 && address_taken_from_anyone(target);
}

int rcpt_handler(AppCmdProcessor& session, const SessionCommand& cmd)
{
    session.s_arguments = cmd.arguments;
    return session.ESMTP_RCPT();
}

}  // namespace

int AppCmdProcessor::ESMTP_RCPT()
{
    try {
        // 1. Start values; the command form.
        i_reply_code = 550;
        s_reply_text = kStartText;
        if (s_reverse_path.empty()) {
            // RCPT before MAIL (RFC 5321 4.1.4): the client learns the order
            // and the session goes on.
            i_reply_code = 503;
            s_reply_text = "Bad sequence of commands";
            return 1;
        }
        if (i_rcpt_locked.load() || s_arguments.size() < 3 || !qor::ascii_iequal(s_arguments.substr(0, 3), "TO:")) {
            if (i_reply_code > 500) i_rcpt_refused = 1;
            return 1;
        }

        // 2. The path and its parameters.
        std::string address, rest;
        SmtpParameters params;
        if (!UTL_smtp_parse_path(s_arguments.substr(3), &address, &rest, &params) || address.empty() ||
            has_control_chars(address)) {
            s_reply_text += kParseText;
            i_rcpt_refused = 1;
            return 1;
        }

        // 3. Local part and domain; a domain literal is matched bare.
        std::string local, domain;
        split_at_first_at(address, local, domain);
        if (domain.find('[') != std::string::npos && domain.find(']') != std::string::npos) {
            UTL_str_strip_square_brackets_a(domain);
            address = local + "@" + domain;
        }
        std::string recipient = qor::casefold(address);

        // 4. The account.
        AccountRecord account;
        const int t = APP_is_user_present(domain, local, &account, 0);

        // 5. The account's own sender list.
        if (t == 1) {
            std::string only_from = value_of(account, "ACCEPT_ONLY_FROM_MAILS");
            if (!only_from.empty()) {
                bool listed = false;
                for (const std::string& piece : comma_list(only_from)) {
                    if (qor::casefold_equal(piece, s_reverse_path_wide)) listed = true;
                }
                if (!listed) {
                    i_reply_code = 553;
                    s_reply_text = "Your email address is not allowed to send to this mail box.";
                    i_rcpt_refused = 1;
                    return 1;
                }
            }
        }

        // 6. Accounts that take mail from served domains only.
        if (t == 1 && value_of(account, "INTERNALONLYENABLED") == "1") {
            std::string ignore, sender_domain;
            split_at_first_at(s_reverse_path_wide, ignore, sender_domain);
            sender_domain = qor::casefold(sender_domain);
            bool allowed = false;
            if (!sender_domain.empty()) {
                for (const std::string& piece : comma_list(value_of(account, "INTERNALONLY_INCLUDE_DOMAINS"))) {
                    if (qor::casefold_equal(piece, sender_domain)) allowed = true;
                }
                if (cmap_domains.contains(sender_domain)) allowed = true;
            }
            if (!allowed) {
                i_reply_code = 553;
                s_reply_text =
                    "Message delivery failed because recipient is allowed to accept internal email messages only.";
                i_rcpt_refused = 1;
                return 1;
            }
        }

        // 7. Unauthenticated sessions: spam policy, local or relayed.
        bool alias_applied = false;
        if (!i_logged_in.load()) {
            if (!UTL_str_has_8bit_chars(domain)) domain = qor::ascii_lower(domain);
            if (i_spam_code > 0 && !i_conf_spamhaus_accept_spam.load()) {
                s_reply_text = "Mail transaction is not accepted, violating system SPAM policy " +
                               std::to_string(i_spam_code) + ".";
                journal(*this, t != 0 ? "send/local" : "send/external", address, "fail", s_reply_text);
                i_rcpt_refused = 1;
                return 1;
            }
            if (!taken_from_anyone(t, local, domain)) {
                std::string target;
                if (!cmap_aliases.empty() && APP_resolve_alias(recipient, target) == 1) {
                    recipient = target;
                    alias_applied = true;
                } else if (t == -1) {
                    ++n_rcpt_refused;
                    journal(*this, "send/local", address, "fail", kNoSuchUser);
                    if ((i_spam_code == 0 || i_trusted) && i_conf_smtp_deliver_dsn.load()) {
                        APP_send_delivery_notice(
                            s_reverse_path_wide,
                            "Delivery to " + address + " failed with the following reason:\r\n" + kNoSuchUser, "");
                    }
                    s_reply_text = kNoSuchUser;
                    i_rcpt_refused = 1;
                    return 1;
                } else {
                    ++n_rcpt_refused;
                    journal(*this, "relay/external", address, "fail", "relaying is denied");
                    s_reply_text = kRelayText;
                    i_rcpt_refused = 1;
                    return 1;
                }
            }
        }

        // 8. Characters of the local part.
        if (UTL_str_has_forbidden_chars(local, 5)) {
            s_reply_text = std::string(kStartText) +
                           ", username (local-part) may include invalid character(s), try to correct them";
            i_rcpt_refused = 1;
            return 1;
        }

        // 9. Recipient limit.
        const int limit = i_conf_smtp_maxrecipients.load();
        if (static_cast<long long>(a_recipients.size()) + 1 > limit) {
            s_reply_text = "Sorry, too many recipients, this system only allows " + std::to_string(limit) + " recipients.";
            i_rcpt_refused = 1;
            return 1;
        }

        // 10. Logon before SMTP: the client relays by a POP3/IMAP login from
        // its address; it may relay only as that account. Mail for what is
        // taken from anyone (directly or through an alias) is no relay and
        // passes with any sender.
        // The map locks itself: the check runs even while another thread
        // holds the busy flag, so that a relay is never let through unchecked.
        if (i_relay_by_address) {
            int expected = 0;
            const bool owned = i_pop_before_smtp_busy.compare_exchange_strong(expected, 1);
            std::string login;
            try {
                login = cmap_pop_before_smtp_user.value(s_client_ip);
            } catch (...) {
                if (owned) i_pop_before_smtp_busy = 0;
                throw;
            }
            if (owned) i_pop_before_smtp_busy = 0;
            if (!login.empty()) {
                std::string sender_local, sender_domain;
                split_at_first_at(s_reverse_path_wide, sender_local, sender_domain);
                if (sender_matches_login(login, sender_local, sender_domain)) {
                    AccountRecord record;
                    if (APP_is_user_present(sender_domain, sender_local, &record, 0) == 1) {
                        cmap_account = record;
                        s_user_name = sender_local;
                        s_host = sender_domain;
                    }
                } else if (!delivered_here(t, local, domain, recipient, alias_applied)) {
                    s_reply_text = kLogonBeforeSmtpText;
                    i_rcpt_refused = 1;
                    return 1;
                }
            }
        }

        // 11. Send-as.
        if (i_send_as_violation) {
            s_reply_text = kSendAsText;
            i_rcpt_refused = 1;
            return 1;
        }

        // 12. Grey listing: the first attempt of a new pair is deferred.
        if (cmap_config.value("SPAM_GREY_LISTING_ENABLED") == "YES" && !i_logged_in.load() && !i_trusted &&
            i_spf_result != 1) {
            if (APP_grey_list().touch(s_reverse_path_wide + "/" + recipient) == 0) {
                i_reply_code = 421;
                s_reply_text = "Message from (" + s_client_ip +
                               ") temporarily deferred (grey listing), please try again later";
                SendDirectMsgThread(std::to_string(i_reply_code) + " " + s_reply_text + "\r\n");
                return 0;
            }
        }

        // 13. A local sender's mail out makes the answer welcome.
        if (i_logged_in.load() && t == 0) APP_grey_list().touch(recipient + "/" + s_reverse_path_wide);

        // 14. A local sender mailing its own domain without logging in.
        if (!i_logged_in.load() && t == 1) {
            std::string sender_local, sender_domain;
            split_at_first_at(s_reverse_path_wide, sender_local, sender_domain);
            if (qor::casefold_equal(sender_domain, domain) && sender_local.find_first_of("*?") == std::string::npos) {
                UTL_gui_send_server_activity_if_changed(
                    2,
                    "Warning: " + sender_local +
                        "'s email client software has not enabled \"My outgoing server (SMTP) requires "
                        "authentication\", please confirm with the user for proper setting",
                    "150-" + sender_local);
            }
        }

        // 15. Accepted.
        i_reply_code = 250;
        s_reply_text = "Ok";
        if (t != 1) {
            std::string target;
            if (!alias_applied && !cmap_aliases.empty() && APP_resolve_alias(recipient, target) == 1) {
                recipient = target;
            }
            ++n_rcpt_external;
        }
        a_recipients.push_back(recipient);
        if (a_recipients.size() == 1) {
            std::string utf8;
            s_forward_path = UTL_str_wide_to_utf8(recipient, utf8) ? utf8 : recipient;
        }
        std::string alt;
        if (i_utf8_smtp == 1) {
            auto it = params.find("ALT-ADDRESS");
            if (it != params.end()) alt = it->second;
        }
        a_recipient_alts.push_back(alt);
    } catch (...) {
        i_reply_code = 550;
        s_reply_text += kParseText;
        WriteCrashReport("AppCmdProcessor::ESMTP_RCPT");
    }
    // 16. A refusal marks the session for good.
    if (i_reply_code > 500) i_rcpt_refused = 1;
    return 1;
}

void APP_register_smtp_rcpt_handlers()
{
    if (CommandRow* row = APP_find_command_row(kProtocolSmtp, "RCPT")) row->handler = &rcpt_handler;
}
