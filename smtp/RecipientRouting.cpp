// Routing of one recipient of a received message (see smtp/RecipientRouting.h).

#include "smtp/RecipientRouting.h"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "config/AddonNotify.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "delivery/Archive.h"
#include "delivery/LocalDelivery.h"
#include "delivery/Notices.h"
#include "delivery/QueueFiles.h"
#include "delivery/FolderTimes.h"
#include "message/HeaderRewrite.h"
#include "server/AppCmdProcessor.h"
#include "smtp/DeliverMessage.h"
#include "smtp/FilterRules.h"

namespace {

constexpr const char* kStrictForwardNotice =
    "A reminder: since a more strict rule on group member forwarding/auto-reply/auto-cc is "
    "enabled, spam and virus mails will not be relayed to all members within the above three "
    "auto-forward listings";

std::string record_value(const AccountRecord& record, const char* key)
{
    auto it = record.find(key);
    return it == record.end() ? std::string() : it->second;
}

std::string lower_ascii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Appends the comma-separated addresses of `list` (trimmed, empty ones
// skipped) to `out`.
void append_address_list(const std::string& list, std::vector<std::string>& out)
{
    if (list.empty()) return;
    StringArray tokens;
    UTL_str_tokenize_w(",", list, tokens);
    for (const auto& t : tokens)
        if (!t.empty()) out.push_back(t);
}

void send_mail_sent_count()
{
    const int n = i_mail_sent.fetch_add(1) + 1;
    UTL_gui_send_record(3, 1, 8, "IDH_R_SMTP_MAIL_SENT",
                        "<span id=\"IDH_R_SMTP_MAIL_SENT_A\">" + std::to_string(n) + "</span>");
}

// 1 copied, 0 failed, -1 skipped on purpose (a second "Items Sent" copy of
// the same source).
enum class CopyResult { copied, failed, skipped };

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos && slash > 0 ? path.substr(0, slash) : std::string();
}

// Stores a message file into a mail folder (a further name of the same file
// where the file system allows, else a copy) and tells this process's message
// index that the folder changed, so a change within one tick of the folder's
// time stamp is never missed. With `durable` the new name is on disk before
// it returns; otherwise the caller makes it so (make_durable).
bool copy_message_file(const std::string& source, const std::string& target, const char* label,
                       bool durable = true)
{
    (void)label;
    if (!UTL_fs_link_or_copy(source, target, durable)) return false;
    const std::string folder = folder_of(target);
    if (!folder.empty()) APP_note_folder_change(folder);
    return true;
}

// The Return-Path field that copies stored for a local recipient begin with
// (the final delivery records the envelope sender). It is set while that
// recipient's receive-event rules run and its copies are stored, and empty
// everywhere else: queued, archive and "Items Sent" copies never carry it.
thread_local std::string t_return_path;

class ReturnPathScope {
public:
    explicit ReturnPathScope(std::string field) : saved_(std::move(t_return_path))
    {
        t_return_path = std::move(field);
    }
    ~ReturnPathScope() { t_return_path = std::move(saved_); }
    ReturnPathScope(const ReturnPathScope&) = delete;
    ReturnPathScope& operator=(const ReturnPathScope&) = delete;

private:
    std::string saved_;
};

std::string return_path_field(const std::string& sender)
{
    std::string address;
    for (char c : sender)
        if (c != '\r' && c != '\n') address += c;
    return "Return-Path: <" + address + ">\r\n";
}

// Writes `source` with `field` in front to `target` (a file of its own, with
// the source's time stamp, replaced whole). 1 written, 0 not (nothing left
// behind). `passing`: the file is only copied or linked into mailbox folders
// and then removed, so its own name is not flushed (those folders are).
bool write_with_field(const std::string& source, const std::string& field, const std::string& target,
                      bool passing = false)
{
    return UTL_fs_write_file_from(field, source, target, !passing) != 0;
}

// Makes a name copy_message_file stored without `durable` durable; on failure
// the name is removed again.
bool make_durable(const std::string& target)
{
    if (UTL_fs_sync_folder(folder_of(target))) return true;
    UTL_fs_delete_file(target);
    return false;
}

CopyResult copy_into_folder(const std::string& user, std::string domain, const std::string& folder,
                            const std::string& source, std::string* copied_to = nullptr)
{
    if (domain.empty()) domain = "default";
    if (folder == s_folder_sent.get()) {
        // Only the first request per source copies into "Items Sent".
        const bool first = cmap_sent_copied.with([&](qor::TextMap& m) {
            return m.emplace(source, std::string()).second;
        });
        if (!first) return CopyResult::skipped;
    }
    std::string target;
    if (!APP_prepare_folder_copy(&target, user, domain, folder) || target.empty()) return CopyResult::failed;
    if (!t_return_path.empty() && folder != s_folder_sent.get()) {
        // A copy a receive-event rule stores for the local recipient.
        if (!write_with_field(source, t_return_path, target)) return CopyResult::failed;
        APP_note_folder_change(folder_of(target));
    } else if (!copy_message_file(source, target, "AppCmdProcessor.cpp")) {
        return CopyResult::failed;
    }
    if (copied_to) *copied_to = target;
    return CopyResult::copied;
}

}  // namespace

int APP_store_received_copy(const std::string& source, const std::string& target)
{
    const bool ok = t_return_path.empty() ? UTL_fs_copy_file(source, target, "AppCmdProcessor.cpp") != 0
                                          : write_with_field(source, t_return_path, target);
    if (ok) APP_note_folder_change(folder_of(target));
    return ok ? 1 : 0;
}

const char* APP_routing_mode_word(int mode)
{
    switch (mode) {
    case kRouteModeCopy: return "ccto";
    case kRouteModeResend: return "resend";
    case kRouteModeForward: return "forward";
    default: return "send";
    }
}

std::string APP_routing_refusal_text(const std::string& recipient, const std::string& reason)
{
    return "Delivery to " + recipient + " failed with the following reason:\r\n" + reason;
}

int AppCmdProcessor::IMAP_ZZZZ_copy_msg_to(std::string user, std::string domain, std::string folder,
                                           std::string source_path)
{
    try {
        return copy_into_folder(user, domain, folder, source_path) == CopyResult::copied ? 1 : 0;
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_ZZZZ_copy_msg_to");
        return 0;
    }
}

int AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML_sub(std::string recipient, std::string recipient_alt, int virus,
                                                int mode, int filter_pass, int first_recipient,
                                                std::string message_path, std::string sender,
                                                std::string subject, int index, int count, int loop_counter)
{
    UTL_log_trace_enter("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML_sub");
    RoutedRecipient routed;
    routed.address = recipient;
    routed.mode = mode;
    std::string send_modified;  // the copy the sending-event rules made
    std::string recv_modified;  // the copy the receiving-event rules made
    ReturnPathScope no_return_path{std::string()};  // set only for a local recipient's copies
    try {
        const std::string word = APP_routing_mode_word(mode);
        const int logged_in = i_logged_in.load();

        // 1. user and domain; an address literal loses its brackets.
        std::string user, domain;
        UTL_str_split_first_w("@", recipient, user, domain);
        if (domain.find('[') != std::string::npos && domain.find(']') != std::string::npos) {
            if (!domain.empty() && domain.front() == '[') domain.erase(0, 1);
            if (!domain.empty() && domain.back() == ']') domain.pop_back();
            recipient = user + "@" + domain;
        }
        routed.address = recipient;

        // Journal line of this call; the outcome fills in the rest.
        JournalEvent ev;
        ev.type = kJournalSmtp;
        ev.ip = s_client_ip;
        ev.account = s_user_name;
        ev.domain = s_host;
        ev.logged_in = logged_in;
        ev.from = sender;
        ev.to = recipient;
        ev.size = n_data_size;
        ev.number1 = i_spam_code;
        ev.number2 = virus;
        ev.subject = subject;
        auto journal = [&](int notify, const std::string& action, const std::string& result,
                           const std::string& info, const std::string& path) {
            JournalEvent e = ev;
            e.number1 = i_spam_code;  // as it stands now: a rule may have changed it
            e.action = action;
            e.result = result;
            e.info = info;
            e.eml_path = path;
            UTL_log_write_journal(notify, e);
        };
        auto sender_value = [this](const char* key) { return record_value(cmap_account, key); };

        // The "Items Sent" copy of an authenticated sender; a failed copy is
        // journalled as a failure.
        auto sent_items_copy = [&](const std::string& path) {
            std::string target;
            const CopyResult r = copy_into_folder(s_user_name, s_host, s_folder_sent.get(), path, &target);
            if (r == CopyResult::failed)
                journal(1, word + "/local", "fail", "copy to " + s_folder_sent.get() + " failed", path);
            else if (r == CopyResult::copied)
                a_side_copies.push_back(target);
        };
        auto archive_copy = [&](int direction, const std::string& a_user, const std::string& a_domain,
                                const std::string& path) -> std::string {
            std::string target;
            if (!APP_prepare_archive_copy(direction, &target, a_user, a_domain) || target.empty()) return {};
            if (copy_message_file(path, target, "AppCmdProcessor")) {
                a_side_copies.push_back(target);
                return target;
            }
            journal(1, word + (direction == 0 ? "/local" : "/external"), "fail", "archive copy failed", path);
            return {};
        };

        // 2. Sending event.
        std::string action;
        std::string result;
        std::string info;
        std::string rule_name;
        std::string bind_address;
        std::string ehlo_name;
        int archive_flag = 1;
        int delay_flag = 0;
        if (logged_in) {
            action = "send/unknown";
            if (filter_pass == 1) {
                const int fr = RunFilters(EVENT_ON_SEND, message_path, std::string(), std::string(), recipient,
                                          std::string(), &rule_name, &send_modified, &bind_address, &ehlo_name,
                                          std::string(), loop_counter);
                if (fr == kFilterModified) {
                    result = "pre-modified";
                    info = rule_name;
                    if (!send_modified.empty()) {
                        message_path = send_modified;
                        journal(1, "send/unknown", "pre-modified", rule_name, send_modified);
                    }
                } else if (fr == kFilterDeleted || fr == kFilterMoved) {
                    info = rule_name;
                    result = fr == kFilterDeleted ? "deleted" : "moved";
                    if (i_conf_smtp_archive_enabled.load()) archive_copy(1, s_user_name, s_host, message_path);
                    if (first_recipient == 1 && sender_value("BACKUPSENTENABLED") == "1" && !s_user_name.empty() &&
                        !s_host.empty())
                        sent_items_copy(message_path);
                    journal(1, "send/unknown", result, info, message_path);
                    i_mail_fail_local.fetch_add(1);
                    APP_send_mail_fail_count();
                    routed.outcome = kRouteDropped;
                    a_routed.push_back(routed);
                    return 1;
                } else if (fr == kFilterDelaySending) {
                    delay_flag = 1;
                } else if (fr == kFilterNoArchive) {
                    archive_flag = 0;
                }
            }
        }

        // Refusal (expired, internal-only, no such user): notice, journal, counter.
        auto refuse = [&](const std::string& reason, const std::string& short_info, bool send_notice) {
            if (send_notice && i_conf_smtp_deliver_dsn.load())
                APP_send_delivery_notice(sender, APP_routing_refusal_text(recipient, reason), std::string());
            journal(1, word + "/local", "fail", short_info, message_path);
            i_mail_fail_local.fetch_add(1);
            APP_send_mail_fail_count();
            routed.outcome = kRouteRefused;
        };

        // 3. Who is the recipient?
        AccountRecord account;
        int rc = APP_is_user_present(domain, user, &account, 1);
        bool postmaster_box = false;
        if (rc == -1 && qor::ascii_iequals(user, "postmaster")) {
            // Mail to postmaster@<served domain> is always taken (RFC 5321
            // 4.5.1): the local account SMTP_POSTMASTER names, else the
            // postmaster mailbox of the default host; never an outside
            // address, so it cannot loop out and back.
            std::string pm_user, pm_domain;
            UTL_str_split_first_w("@", s_conf_smtp_postmaster.get(), pm_user, pm_domain);
            AccountRecord pm_account;
            if (!pm_user.empty() && !pm_domain.empty() &&
                APP_is_user_present(pm_domain, pm_user, &pm_account, 1) >= 1) {
                user = pm_user;
                domain = pm_domain;
                account = pm_account;
                rc = 1;
            } else {
                postmaster_box = true;
            }
        }
        if (postmaster_box) {
            std::string stored;
            const std::string local_copy = message_path + ".local";
            const bool written = write_with_field(message_path, return_path_field(sender), local_copy, true);
            const bool kept = APP_store_in_postmaster_mailbox(written ? local_copy : message_path, &stored) != 0;
            if (written) UTL_fs_delete_file(local_copy);
            if (kept) {
                routed.outcome = kRouteStored;
                journal(1, word + "/local", "success", "mail is locally stored", stored);
                send_mail_sent_count();
            } else {
                routed.outcome = kRouteFailed;
                routed.reason = "the postmaster mailbox could not take the message";
                journal(1, word + "/local", "fail", routed.reason, message_path);
                i_mail_fail_local.fetch_add(1);
                APP_send_mail_fail_count();
            }
        } else if (rc >= 1) {
            // 4. Local recipient.
            if (UTL_time_is_before_today(record_value(account, "EXPDATE"))) {
                refuse("failed to deliver message because recipient's mail account expired.",
                       "recipient's mail account expired", true);
            } else if (!logged_in && record_value(account, "INTERNALONLYENABLED") == "1") {
                refuse("message delivery failed because recipient is allowed to accept internal email messages "
                       "only.",
                       "recipient's mail account is internal only", true);
            } else {
                ReturnPathScope return_path(return_path_field(sender));
                std::string imap_path;
                std::string pop3_path;
                std::string flags;
                bool prepared = APP_prepare_local_delivery("", 0, &imap_path, &pop3_path, nullptr, nullptr, user,
                                                           domain, "", &flags, i_spam_code, nullptr, 1) == 1;

                int store = 1;
                int fr = kFilterNothingFired;
                int local_archive = 1;
                std::string recv_rule;
                if (filter_pass == 1) {
                    fr = RunFilters(EVENT_ON_RECEIVE, message_path, std::string(), std::string(), recipient,
                                    std::string(), &recv_rule, &recv_modified, nullptr, nullptr, pop3_path,
                                    loop_counter);
                    if (fr == kFilterDeleted || fr == kFilterMoved) {
                        store = 0;
                    } else if (!recv_rule.empty()) {
                        // A rule fired and may have changed the spam mark
                        // (ACT_SPAM_TAG fires with result 0): the stored copies
                        // take a fresh UID in the folder it now calls for. (When
                        // no rule fired the names prepared above stand, which
                        // spares the account record a second rewrite.)
                        std::string imap2;
                        std::string pop2;
                        std::string flags2;
                        prepared = APP_prepare_local_delivery("", 0, &imap2, &pop2, nullptr, nullptr, user, domain,
                                                              "", &flags2, i_spam_code, nullptr, 1) == 1;
                        imap_path = imap2;
                        pop3_path = pop2;
                    }
                }

                std::string stored_path = message_path;
                info = "mail is locally stored";
                result = "success";
                action = word + "/local";
                if (store == 0) {
                    result = fr == kFilterDeleted ? "deleted" : "moved";
                    info = recv_rule;
                } else if (fr == kFilterModified) {
                    result = "modified";
                    info = recv_rule;
                    if (!recv_modified.empty()) stored_path = recv_modified;
                } else if (fr == kFilterCopied) {
                    result = "copied";
                    info = recv_rule;
                } else if (fr == kFilterActionFailed) {
                    result = "success/filter-failure";
                    info = recv_rule;
                } else if (fr == kFilterNoArchive) {
                    local_archive = 0;
                    result = s_result_archive_skipped.get();
                    info = recv_rule;
                }

                routed.outcome = store == 0 ? kRouteDropped : kRouteStored;
                if (store == 1) {
                    append_address_list(record_value(account, "CC_TO"), a_extra_recipients);
                    if (record_value(account, "GROUP") == "GROUP_ACCOUNT") {
                        UTL_str_split_address_list(",", record_value(account, "MEMBERS"), domain, a_extra_recipients);
                        routed.outcome = kRouteExpanded;
                    } else if (!prepared) {
                        // No mailbox name could be had: nothing was stored.
                        result = "fail";
                        info = "mailbox of the recipient could not be prepared";
                        routed.outcome = kRouteFailed;
                        routed.reason = info;
                    } else {
                        // The copies the account takes; the recipient has the
                        // message once one of them is stored, and a copy that
                        // failed beside a stored one is told to the sender.
                        const bool want_pop3 = (i_running_pop3.load() || i_running_pop3s.load()) &&
                                               record_value(account, "POP3ENABLED") != "0";
                        const bool want_imap = (i_running_imap.load() || i_running_imaps.load()) &&
                                               record_value(account, "IMAPENABLED") != "0";
                        std::string failed;
                        int stored = 0;
                        // The stored copies begin with Return-Path: one file
                        // written beside the message, stored under both names.
                        const std::string local_copy = stored_path + ".local";
                        const bool written = (want_pop3 || want_imap) &&
                                             write_with_field(stored_path, t_return_path, local_copy, true);
                        // (Should that file fail, the message is stored as it came.)
                        const std::string& copy_source = written ? local_copy : stored_path;
                        // Both names first, then both folders made durable,
                        // so concurrent deliveries share the folder fsyncs.
                        const bool pop3_placed = want_pop3 && !pop3_path.empty() &&
                                                 copy_message_file(copy_source, pop3_path, "AppCmdProcessor", false);
                        const bool imap_placed = want_imap && !imap_path.empty() &&
                                                 copy_message_file(copy_source, imap_path, "AppCmdProcessor", false);
                        if (written) UTL_fs_delete_file(local_copy);
                        if (want_pop3) {
                            if (pop3_placed && make_durable(pop3_path))
                                ++stored;
                            else
                                failed = "POP3";
                        }
                        if (want_imap) {
                            if (imap_placed && make_durable(imap_path))
                                ++stored;
                            else
                                failed += failed.empty() ? "IMAP" : " and IMAP";
                        }
                        if (!failed.empty()) {
                            routed.reason = "the " + failed + " copy could not be stored";
                            info = routed.reason;
                            if (stored == 0) {
                                result = "fail";
                                routed.outcome = kRouteFailed;
                            } else {
                                routed.outcome = kRouteStoredPartly;
                            }
                        }
                        if (stored > 0) APP_notify_addon_mail_update(recipient);
                    }
                }

                // The automatic reply answers a message the account has (or
                // that its rules dealt with), never one that failed, so a
                // client sending again does not cause a second reply.
                if (routed.outcome != kRouteFailed && record_value(account, "AUTOREPLYENABLED") == "1") {
                    if ((virus > 0 || i_spam_code > 0) && record_value(account, "STRICT_FORWARD_ENABLED") == "1") {
                        UTL_gui_send_server_activity_if_changed(1, kStrictForwardNotice, "0083");
                    } else {
                        const std::string reply = record_value(account, "AUTOREPLY");
                        if (!reply.empty())
                            APP_send_auto_reply(recipient, sender, reply,
                                                "Out of office auto responder for " + recipient, message_path);
                    }
                }

                // 8. Archive copy of incoming mail.
                std::string archived;
                if (i_conf_smtp_archive_enabled.load() && local_archive && routed.outcome != kRouteFailed) {
                    std::string a_domain = record_value(account, "DOMAIN");
                    if (a_domain.empty()) a_domain = "DEFAULT";
                    if (i_spam_code == 0 || (i_spam_code > 0 && i_conf_smtp_archive_keep_spam.load()))
                        archived = archive_copy(0, user, a_domain, stored_path);
                }

                // 9. Journal and counters.
                journal(1, action, result, info, archived.empty() ? stored_path : archived);
                if (routed.outcome == kRouteFailed) {
                    i_mail_fail_local.fetch_add(1);
                    APP_send_mail_fail_count();
                } else {
                    send_mail_sent_count();
                }
                if (fr == kFilterModified && !recv_modified.empty()) {
                    UTL_fs_delete_file(recv_modified);
                    recv_modified.clear();
                }
            }
        } else if (rc == -1) {
            // 5. A served domain without such an account.
            refuse("No such user in this mail server.", "no such user in local domains", i_spam_code == 0);
        } else {
            // 6. Another host.
            bool allowed = false;
            const bool internal_only = logged_in && sender_value("INTERNALONLYENABLED") == "1";
            if (internal_only) {
                const std::string include = sender_value("INTERNALONLY_INCLUDE_DOMAINS");
                if (!include.empty()) {
                    std::string rdomain;
                    const auto at = recipient.find('@');
                    if (at != std::string::npos) rdomain = lower_ascii(recipient.substr(at + 1));
                    StringArray entries;
                    UTL_str_tokenize_w(",", include, entries);
                    for (const auto& e : entries)
                        if (qor::ascii_iequals(e, rdomain)) allowed = true;
                    if (!allowed && cmap_domains.contains(rdomain)) allowed = true;
                }
            }
            if (internal_only && !allowed) {
                refuse("message delivery failed because sender is allowed to send internal email messages only.",
                       "sender's mail account is internal only", true);
            } else {
                int rtry = i_conf_smtp_resend_max_retry.load();
                std::string queue_path;
                std::string message_id;
                int named = 0;
                const bool postponed = logged_in && (sender_value("DELAYSENDENABLED") == "1" || delay_flag == 1);
                if (postponed) {
                    rtry = 5;
                    named = APP_make_outbox_slot_file_name(kOutboxDelayedSlot, &queue_path);
                } else {
                    named = APP_make_message_file_name(&queue_path, &message_id, "OUTBOX",
                                                       UTL_str_to_int_w(sender_value("BULKMODEENABLED")));
                }
                std::string domn = sender_value("DOMAIN");
                if (domn.empty()) domn = s_host;

                OutboxCmdFile cmd;
                cmd.rtry = std::to_string(rtry);
                cmd.mail = sender;
                cmd.malt = s_reverse_path_alt;
                cmd.rcpt = recipient;
                cmd.ralt = recipient_alt;
                cmd.acct = s_user_name;
                cmd.domn = domn;
                cmd.iadr = s_client_ip;
                cmd.size = std::to_string(n_data_size);
                cmd.spam = std::to_string(i_spam_code);
                cmd.viru = std::to_string(virus);
                cmd.noti = "1";
                cmd.ccto = std::to_string(mode);
                cmd.subj = subject;
                cmd.emsg = "";
                cmd.arch = std::to_string(archive_flag);
                cmd.bind = bind_address;
                cmd.ehlo = ehlo_name;
                cmd.nobf = s_not_before;
                cmd.noaf = s_not_after;

                action = word + "/external";
                if (!named || queue_path.empty() || !APP_write_queue_entry(queue_path, cmd, message_path,
                                                                            postponed ? QueueWake::next_scan
                                                                                      : QueueWake::now)) {
                    // The entry writer leaves nothing of a failed entry behind.
                    if (named && !queue_path.empty()) UTL_fs_delete_file(queue_path + ".cmd");
                    const std::string where =
                        "AppCmdProcessor:AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML_sub:4517";
                    JournalEvent sys;
                    sys.type = kJournalSystem;
                    sys.action = "system";
                    sys.result = "warning";
                    sys.info = where;
                    UTL_log_write_journal(1, sys);
                    WriteCrashReport(where);
                    journal(1, action, "fail", "mail could not be queued", message_path);
                    routed.outcome = kRouteFailed;
                    routed.reason = "mail could not be queued";
                } else {
                    routed.outcome = kRouteQueued;
                    if (count <= 50) {
                        journal(1, action, "queued", "mail is queued", queue_path);
                    } else if (index == 0) {
                        journal(0, action, "queued", "mail is queued", queue_path);
                        JournalEvent e = ev;
                        e.number1 = i_spam_code;
                        e.action = action;
                        e.result = "queued";
                        e.info = "mail is queued";
                        e.eml_path = queue_path;
                        e.to = " " + std::to_string(count) + " mail boxes ";
                        UTL_log_write_journal(1, e);
                    } else {
                        journal(0, action, "queued", "mail is queued", queue_path);
                    }
                }
            }
        }

        // 7. Tail: the sender's "Items Sent" copy and CC_TO_OUT, once per message.
        if (logged_in && first_recipient == 1) {
            if (sender_value("BACKUPSENTENABLED") == "1" && !s_user_name.empty() && !s_host.empty() &&
                sender_value("IMAPENABLED") != "0")
                sent_items_copy(message_path);
            append_address_list(sender_value("CC_TO_OUT"), a_extra_recipients);
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ESMTP_ZZZZ_Deliver_EML_sub");
    }
    if (!send_modified.empty()) UTL_fs_delete_file(send_modified);
    if (!recv_modified.empty()) UTL_fs_delete_file(recv_modified);
    a_routed.push_back(routed);
    return 1;
}
