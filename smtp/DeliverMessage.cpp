// Delivery of the spooled message of an SMTP transaction to its recipients.
// See smtp/DeliverMessage.h for what the client is told afterwards.

#include "smtp/DeliverMessage.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Trace.h"
#include "delivery/Antivirus.h"
#include "delivery/Dkim.h"
#include "delivery/Notices.h"
#include "server/AppCmdProcessor.h"
#include "smtp/RecipientRouting.h"


namespace {

constexpr const char* kStrictForwardNotice =
    "A reminder: since a more strict rule on group member forwarding/auto-reply/auto-cc is "
    "enabled, spam and virus mails will not be relayed to all members within the above three "
    "auto-forward listings";

// Thrown to the routine's catch: a named failure.
struct DeliveryAbort : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Thrown when the message could not be scanned: nothing is placed, the
// client is told to send again later.
struct NotScanned {};

// The SMTP journal line of a message held back because it was not scanned.
void journal_not_scanned(const AppCmdProcessor& s, const std::string& reason)
{
    JournalEvent e;
    e.type = kJournalSmtp;
    e.ip = s.s_client_ip;
    e.account = s.s_user_name;
    e.domain = s.s_host;
    e.action = "send/unknown";
    e.number1 = s.i_spam_code;
    e.size = s.n_data_size;
    e.logged_in = s.i_logged_in.load();
    e.from = s.s_reverse_path;
    e.to = s.s_forward_path;
    e.result = "fail";
    e.info = "not scanned (" + reason + "), the client is to send again";
    e.subject = s.s_subject;
    UTL_log_write_journal(1, e);
}

// Non-empty text before and after the first "@".
bool has_user_and_domain(const std::string& address)
{
    const auto at = address.find('@');
    return at != std::string::npos && at > 0 && at + 1 < address.size();
}

bool ascii_iequal(const std::string& a, const std::string& b)
{
    return qor::ascii_iequals(a, b);
}

}  // namespace

void APP_send_mail_fail_count()
{
    UTL_gui_send_record(3, 1, 8, "IDH_R_SMTP_MAIL_FAIL",
                        "<span id=\"IDH_R_SMTP_MAIL_FAIL_A\">" +
                            std::to_string(i_mail_fail_local.load() + i_mail_fail_remote.load()) +
                            "</span>");
}

int APP_delivery_accepted(const AppCmdProcessor& session)
{
    for (const auto& r : session.a_routed)
        if (r.outcome != kRouteFailed && r.outcome != kRouteNone && r.outcome != kRouteExpanded) return 1;
    return 0;
}

std::string APP_delivery_reply(const AppCmdProcessor& session)
{
    return APP_delivery_accepted(session) ? kDeliveryAcceptedReply : kDeliveryRetryReply;
}

namespace {

void delivery_warning(const std::string& info)
{
    JournalEvent ev;
    ev.type = kJournalSystem;
    ev.action = "system";
    ev.result = "warning";
    ev.info = info;
    UTL_log_write_journal(1, ev);
}

// The end of every delivery that had its spool file: the sender learns of
// each address that did not get the message although the client is told it
// was taken; when nothing was placed, the side copies go. The spool goes
// either way.
void finish_delivery(AppCmdProcessor& s, const std::string& spool, const std::string& sender)
{
    if (APP_delivery_accepted(s)) {
        auto notify = [&](const std::string& address, const std::string& reason) {
            if (i_conf_smtp_deliver_dsn.load() && !sender.empty())
                APP_send_delivery_notice(sender, APP_routing_refusal_text(address, reason), std::string());
        };
        for (const auto& r : s.a_routed) {
            if (r.outcome == kRouteFailed || r.outcome == kRouteStoredPartly)
                notify(r.address, r.reason.empty() ? std::string("the message could not be stored") : r.reason);
            else if (r.outcome == kRouteNone)
                notify(r.address, "delivery of the message failed");
        }
        if (!s.i_delivery_complete.load()) {
            // Accepted recipients that routing never reached.
            for (const auto& address : s.a_recipients) {
                bool routed = false;
                for (const auto& r : s.a_routed)
                    if (qor::ascii_iequals(r.address, address)) routed = true;
                if (!routed && has_user_and_domain(address))
                    notify(address, "delivery of the message was interrupted");
            }
        }
    } else {
        for (const auto& path : s.a_side_copies) UTL_fs_delete_file(path);
        if (!s.a_routed.empty() || !s.i_delivery_complete.load())
            delivery_warning("message from " + sender + " not delivered: nothing could be stored");
    }
    s.a_side_copies.clear();
    UTL_fs_delete_file(spool);
    if (s.s_spool_path == spool) s.s_spool_path.clear();
}

}  // namespace

int AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML()
{
    UTL_log_trace_enter("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML");
    i_rcpt_locked = 1;
    i_delivering = 1;
    i_running.fetch_add(1);
    a_extra_recipients.clear();
    a_routed.clear();
    a_side_copies.clear();
    i_delivery_complete = 0;

    bool throttle_set_here = false;
    std::string spool;
    bool held_back = false;
    const std::string sender = !s_reverse_path_wide.empty() ? s_reverse_path_wide : s_reverse_path;
    int result = 1;
    // A stop request ends delivery only while nothing is placed yet.
    auto stop_requested = [this] { return IsStopping(1) && !APP_delivery_accepted(*this); };
    try {
        if (a_recipients.empty()) {
            result = 0;
            throw DeliveryAbort("no recipient");
        }
        if (!s_spool_path.empty() && UTL_fs_file_exists(s_spool_path)) {
            spool = s_spool_path;
            std::string not_scanned;
            const int scan = UTL_is_infected_by_virus(spool, &not_scanned);
            // A message the scanner could not judge is never passed as clean.
            if (scan < 0 && !i_trusted) {
                journal_not_scanned(*this, not_scanned);
                throw NotScanned{};
            }
            int virus = scan == 1 ? 1 : 0;
            if (i_trusted) virus = 0;

            // Only an authenticated account's domain signs; without a login
            // the domain is empty and the message stays unsigned.
            UTL_dkim_sign_email(spool, s_dkim_selector.get(), i_logged_in.load() ? s_host : std::string());

            if (a_recipients.size() > 100) {
                int expected = 0;
                throttle_set_here = i_outbox_throttle.compare_exchange_strong(expected, 1);
            }

            int call = 1;

            // First pass: the accepted recipients.
            const int count = static_cast<int>(a_recipients.size());
            for (int i = 0; i < count; ++i) {
                t_last_activity = APP_tick_ms();
                const std::string recipient = a_recipients[static_cast<std::size_t>(i)];
                const std::string alt = static_cast<std::size_t>(i) < a_recipient_alts.size()
                                            ? a_recipient_alts[static_cast<std::size_t>(i)]
                                            : std::string();
                if (stop_requested()) throw DeliveryAbort("quit ESMTP_ZZZZ_Deliver_EML");
                if (has_user_and_domain(recipient))
                    result = ESMTP_ZZZZ_Deliver_EML_sub(recipient, alt, virus, 0, 1, i == 0 ? 1 : 0, spool, sender,
                                                        s_subject, i, count, call++);
            }

            // Second pass: copy-to addresses and group members that routing added.
            auto account_value = [this](const char* key) {
                auto it = cmap_account.find(key);
                return it == cmap_account.end() ? std::string() : it->second;
            };
            if ((virus == 1 || i_spam_code > 0) && account_value("STRICT_FORWARD_ENABLED") == "1") {
                UTL_gui_send_server_activity_if_changed(1, kStrictForwardNotice, "0083");
            } else {
                const int extra_count = static_cast<int>(a_extra_recipients.size());
                for (int j = 0; j < extra_count; ++j) {
                    t_last_activity = APP_tick_ms();
                    const std::string address = a_extra_recipients[static_cast<std::size_t>(j)];
                    bool accepted_already = false;
                    for (const auto& r : a_recipients)
                        if (ascii_iequal(r, address)) accepted_already = true;
                    if (accepted_already) continue;
                    if (stop_requested()) throw DeliveryAbort("quit ESMTP_ZZZZ_Deliver_EML");
                    if (has_user_and_domain(address))
                        result = ESMTP_ZZZZ_Deliver_EML_sub(address, std::string(), virus, 1, 0, 0, spool, sender,
                                                            s_subject, j, extra_count, call++);
                }
            }
            i_delivery_complete = 1;
        }
    } catch (const NotScanned&) {
        held_back = true;
    } catch (const std::exception& e) {
        if (i_conf_debug_level.load() > 1) UTL_log_tracef("<SMTP> delivery stopped: %s", e.what());
        WriteCrashReport("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML");
    }
    try {
        if (held_back) {
            // Nothing was placed: the spool goes and DATA answers 451.
            UTL_fs_delete_file(spool);
            if (s_spool_path == spool) s_spool_path.clear();
        } else if (!spool.empty()) {
            finish_delivery(*this, spool, sender);
        }
        a_extra_recipients.clear();
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML");
    }
    if (throttle_set_here) i_outbox_throttle = 0;
    i_delivering = 0;
    i_rcpt_locked = 0;
    i_running.fetch_sub(1);
    return result;
}
