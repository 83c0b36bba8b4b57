// The action of a filter rule that fired: event permission, the actions,
// the run counter and the continuation (see smtp/FilterRules.h).

#include <cstdio>
#include <stdexcept>
#include <string>

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Validators.h"
#include "delivery/LocalDelivery.h"
#include "delivery/LoginBans.h"
#include "delivery/FolderTimes.h"
#include "message/HeaderRewrite.h"
#include "message/MimeRewriter.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"
#include "server/AppCmdProcessor.h"
#include "smtp/FilterRules.h"
#include "smtp/FilterRun.h"
#include "smtp/RecipientRouting.h"
#include "smtp/SmtpEnvelope.h"

namespace {

// A failure inside an action (the text names it for the crash report).
struct ActionFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A missing key reads the same as an empty value. That suits the callers: an absent ACTION1_P1
// fails parameter_fits, and an absent RULECONTINUE lets the later rules run.
std::string rule_value(const qor::TextMap& rule, const char* key)
{
    auto it = rule.find(key);
    return it == rule.end() ? std::string() : it->second;
}

// 1..limit characters (UTF-16 units, as the rule editor counts them).
bool parameter_fits(const std::string& p, std::size_t limit)
{
    // A character outside the basic plane counts as two units: with a limit of 64, 32 emoji (64
    // units) fit and 33 (66 units) do not. An empty parameter fails too, so callers need no
    // separate test for it.
    const std::size_t n = qor::utf16_length(p);
    return n >= 1 && n <= limit;
}

// True when the action may not run on this event. The lists name what is forbidden, so an action
// in none of them is allowed: ACT_DELE_MSG passes on receive and on send but is refused on the
// write-to-folder event. A new action is therefore permitted everywhere until it is listed here.
bool refused_on(int event, const std::string& action)
{
    static const char* const kReceive[] = {"ACT_MAIL_MSG", "ACT_DELAY_SEND", "ACT_SMTP_ROUTING"};
    static const char* const kSend[] = {"ACT_MAIL_MSG", "ACT_SPAM_MSG"};
    static const char* const kImap[] = {"ACT_DELE_MSG",   "ACT_MOVE_MSG",       "ACT_MOVE_MSG_TO_OTHER",
                                        "ACT_SPAM_MSG",   "ACT_TAGS_MSG",       "ACT_DELAY_SEND",
                                        "ACT_DISABLE_ARCHIVE", "ACT_SMTP_ROUTING", "ACT_INST_HEADER",
                                        "ACT_DESPAM_TAG", "ACT_SPAM_TAG"};
    auto in = [&](const auto& list) {
        for (const char* a : list)
            if (action == a) return true;
        return false;
    };
    switch (event) {
    case EVENT_ON_RECEIVE: return in(kReceive);
    case EVENT_ON_SEND: return in(kSend);
    case EVENT_ON_WRITE_TO_IMAP_FOLDER: return in(kImap);
    default: return false;
    }
}

// The actions whose failure is caught (result -1, crash report, and the run
// goes on); a failure in any other action ends the run.
bool failure_is_caught(const std::string& action)
{
    // Membership here decides what a throw does in APP_filter_fire_rule: a listed action fails
    // alone, an unlisted one such as ACT_COPY_MSG becomes FilterRunAbort. spam_message and the
    // body actions throw ActionFailure and rely on being listed.
    static const char* const kCaught[] = {"ACT_SPAM_MSG",      "ACT_MAIL_MSG",  "ACT_FORW_MSG",  "ACT_TAGS_MSG",
                                          "ACT_DENY_CLNT_IP",  "ACT_WHITE_CLNT_IP", "ACT_INST_BODY",
                                          "ACT_APPE_BODY",     "ACT_DEL_ATTEXT", "ACT_DEL_ATT",  "ACT_INST_HEADER"};
    for (const char* a : kCaught)
        if (action == a) return true;
    return false;
}

// The message file removed, on the events where the engine owns it.
void delete_message_on_folder_event(const FilterRun& run)
{
    // On receive and on send the file stays in place, and the caller learns of the deletion or
    // move only through the result code.
    if (run.event != EVENT_ON_RECEIVE && run.event != EVENT_ON_SEND) UTL_fs_delete_file(run.message_path);
}

void split_address_unicode(const std::string& address, std::string& user, std::string& domain)
{
    UTL_str_split_first_w("@", address, user, domain);
    UTL_str_idn_domain_to_unicode(&user);
    UTL_str_idn_domain_to_unicode(&domain);
}

// The comment of an IP list entry: the local time as fourteen digits and the rule.
std::string ip_entry_comment(const std::string& rule)
{
    std::string now;
    UTL_time_format_now_a(&now);
    std::string digits;
    // Only these three separators are dropped; any other character of the formatted time stays in
    // the comment.
    for (char c : now)
        if (c != ':' && c != '-' && c != '/') digits.push_back(c);
    return digits + " by " + rule;
}

// A modified copy of the message becomes the run's output.
void hand_back(FilterRun& run, const std::string& tmp)
{
    // keep_temp records the file for removal, while modified_copy names the one file the caller is
    // to use. When a second rule hands back a copy, the name is replaced but the first file is
    // still on record.
    run.keep_temp(tmp);
    *run.modified_copy = tmp;
}

// On the write-to-folder event a changed message takes the stored file's
// place: the new file is renamed over it, never written in place.
bool replace_stored_message(FilterRun& run, const std::string& tmp)
{
    // rename puts the new file in place in one step, so a reader finds either the old message or
    // the new one, never half of one. It works only within one file system; on failure the stored
    // message is left as it was.
    if (::rename(tmp.c_str(), run.message_path.c_str()) != 0) return false;
    // The folder is the path up to the last slash: "/a/b/msg" reports "/a/b". A path with no
    // slash, or only a leading one, has no folder to report.
    const std::size_t slash = run.message_path.rfind('/');
    if (slash != std::string::npos && slash > 0) APP_note_folder_change(run.message_path.substr(0, slash));
    return true;
}

// The self-forward test: the address is the session's own account in a
// served domain. Sends the refusal notice when it is.
bool is_self_forward(FilterRun& run, const std::string& name, const std::string& address)
{
    std::string user, domain;
    split_address_unicode(address, user, domain);
    // Both sides are compared case-folded, the domain as a key of cmap_domains and the user
    // against the session's name, so a different spelling of the own address is still recognised.
    domain = qor::casefold(domain);
    if (cmap_domains.contains(domain) && qor::casefold_equal(user, run.session.s_user_name)) {
        UTL_gui_send_server_activity(1, "Filter rule: " + name + " failed, self mail-forwarding not permitted", 0);
        return true;
    }
    return false;
}

// Sender and subject of a message that a rule mails again; false when the
// message has no From header.
bool mailing_sender(FilterRun& run, std::string& sender, std::string& subject)
{
    auto from = run.headers.find("FROM");
    if (from == run.headers.end() || from->second.empty()) return false;
    // A From header that holds no usable address still returns true, with an empty sender, and the
    // message is mailed with that. Only a missing or empty header stops the mailing.
    sender.clear();
    std::string address;
    if (UTL_smtp_parse_path(from->second, &address, nullptr, nullptr) && UTL_str_is_email_address_a(address))
        sender = address;
    subject = run.header("SUBJECT");
    return true;
}

// Routes the message to one address again; the routing of a re-sent or
// forwarded copy runs no rules.
void route_again(FilterRun& run, const std::string& address, int mode, int first, const std::string& sender,
                 const std::string& subject, int index, int count)
{
    // The 0 before the mode is the virus verdict. The 0 after it is what delivery also passes for
    // addresses that routing added, where accepted recipients get 1. The last argument is the call
    // number, fixed at 1 here because these calls are not part of delivery's own numbering.
    run.session.ESMTP_ZZZZ_Deliver_EML_sub(address, std::string(), 0, mode, 0, first, run.message_path, sender,
                                           subject, index, count, 1);
}

// ACT_MAIL_MSG: to the addresses in To and Cc. Returns whether an address was handled.
bool mail_message(FilterRun& run, const std::string& name, int& result)
{
    std::string sender, subject;
    if (!mailing_sender(run, sender, subject)) return false;
    StringArray list;
    // To and Cc are joined into one list before routing, so that index and count run over both
    // headers.
    for (const char* h : {"TO", "CC"}) {
        auto it = run.headers.find(h);
        if (it == run.headers.end()) continue;
        StringArray part;
        UTL_str_tokenize_w(",", it->second, part);
        for (auto& e : part)
            if (!e.empty()) list.push_back(e);
    }
    bool handled = false;
    // The count includes entries that are skipped later. With three entries of which the second
    // does not parse, the routing calls carry index 0 and 2 of 3.
    const int count = static_cast<int>(list.size());
    for (int i = 0; i < count; ++i) {
        std::string address;
        if (!UTL_smtp_parse_path(list[static_cast<std::size_t>(i)], &address, nullptr, nullptr)) continue;
        handled = true;
        // The own address is not routed, which would send the message back to the account it came
        // from. It still counts as handled, so the rule is counted as run. Each handled address
        // overwrites the result, so the last one decides it.
        if (is_self_forward(run, name, address)) {
            result = kFilterNothingFired;
            continue;
        }
        route_again(run, address, kRouteModeResend, i == 0 ? 1 : 0, sender, subject, i, count);
        result = kFilterMailedAgain;
    }
    return handled;
}

// ACT_FORW_MSG: to the addresses of P1.
bool forward_message(FilterRun& run, const std::string& name, const std::string& p1, int& result)
{
    StringArray list;
    UTL_str_tokenize_w(",", p1, list);
    bool handled = false;
    const int count = static_cast<int>(list.size());
    for (int i = 0; i < count; ++i) {
        const std::string& entry = list[static_cast<std::size_t>(i)];
        if (!UTL_str_is_email_address_w(entry)) continue;
        std::string sender, subject;
        // Without a From header every address is skipped and the function returns false. The
        // result then keeps the kFilterActionFailed that APP_filter_fire_rule set beforehand.
        if (!mailing_sender(run, sender, subject)) continue;
        handled = true;
        if (is_self_forward(run, name, entry)) {
            result = kFilterNothingFired;
            continue;
        }
        // Each address is routed with the first flag set, unlike mail_message, which sets it for
        // list entry 0 only.
        route_again(run, entry, kRouteModeForward, 1, sender, subject, i, count);
        result = kFilterMailedAgain;
    }
    return handled;
}

// ACT_SPAM_MSG on a served recipient domain: tagged copy into SPAM (and the
// POP3 drop), the message counted as garbage.
void spam_message(FilterRun& run, const std::string& user, const std::string& domain, int& result)
{
    AppCmdProcessor& s = run.session;
    // Set before any step that can throw, so the message stays marked as spam for the session even
    // when tagging or copying fails.
    s.i_spam_code = 3;
    std::string tagged;
    if (!UTL_email_tag_subject(run.message_path, "Spam-Mordanex", tagged)) {
        throw ActionFailure("email message subject tagging failure");
    }
    hand_back(run, tagged);
    result = kFilterModified;
    // Remembers which file reached SPAM, so that the POP3 drop gets the same content: the tagged
    // copy, or the untagged message when storing the tagged one failed.
    std::string copied_from = tagged;
    if (!s.IMAP_ZZZZ_copy_msg_to(user, domain, "SPAM", tagged)) {
        copied_from = run.message_path;
        if (!s.IMAP_ZZZZ_copy_msg_to(user, domain, "SPAM", run.message_path))
            throw ActionFailure("email message copy to folder failure");
    }
    // The drop is written only when the run has a path for it and at least one POP3 service is
    // running. It must come before the tagged file is deleted below, since that is usually its
    // source.
    if (!run.pop3_copy_path.empty() && (i_running_pop3.load() || i_running_pop3s.load())) {
        APP_store_received_copy(copied_from, run.pop3_copy_path);
    }
    result = kFilterCopied;
    UTL_fs_delete_file(tagged);
    // The file is gone, so its name must not remain as the run's output.
    run.modified_copy->clear();
    // fetch_add returns the value before the increment. Adding 1 gives this message's own number,
    // 42 when the counter stood at 41, even if other sessions count at the same moment.
    const int n = i_mail_garbage.fetch_add(1) + 1;
    UTL_gui_send_record(3, 1, 8, "IDH_GARBAGE_COUNT",
                        "<span class=infos id=IDH_GARBAGE_COUNT_A>" + std::to_string(n) +
                            "<span class=infos-r></span></span>");
    // The final result replaces the interim ones. kFilterMoved makes APP_filter_fire_rule stop the
    // run, as the message now lives in SPAM.
    result = kFilterMoved;
}

// Runs the action; `carried` tells whether it counts as carried out.
// Returns false for an ACTION1 that is no action.
bool run_action(FilterRun& run, const std::string& name, const std::string& action, const std::string& p1,
                const std::string& p2, const std::string& p3, int& result, bool& carried)
{
    AppCmdProcessor& s = run.session;
    // The result arrives as kFilterActionFailed. A branch that leaves both values alone therefore
    // reports a failed action that is not counted.
    carried = false;
    if (action == "ACT_DELE_MSG") {
        delete_message_on_folder_event(run);
        result = kFilterDeleted;
        carried = true;
    } else if (action == "ACT_SMTP_ROUTING") {
        *run.bind_address = p1;
        *run.ehlo_name = p2;
        result = kFilterRerouted;
        carried = true;
    } else if (action == "ACT_DISABLE_ARCHIVE") {
        result = kFilterNoArchive;
        carried = true;
    } else if (action == "ACT_COPY_MSG" || action == "ACT_MOVE_MSG") {
        std::string user, domain;
        // On the write-to-folder event the mailbox is that of the session's account; on the other
        // events it is the recipient's.
        if (run.event == EVENT_ON_WRITE_TO_IMAP_FOLDER) {
            user = s.s_user_name;
            domain = s.s_host;
        } else {
            split_address_unicode(run.recipient, user, domain);
        }
        // The copy has to succeed before the original is deleted, or a failed move would lose the
        // message. After a failed copy the result stays kFilterActionFailed, yet the rule is still
        // counted as run.
        if (s.IMAP_ZZZZ_copy_msg_to(user, domain, p1, run.message_path)) {
            result = kFilterCopied;
            if (action == "ACT_MOVE_MSG") {
                delete_message_on_folder_event(run);
                result = kFilterMoved;
            }
        }
        carried = true;
    } else if (action == "ACT_COPY_MSG_TO_OTHER" || action == "ACT_MOVE_MSG_TO_OTHER") {
        std::string user, domain;
        UTL_str_split_first_w("@", p1, user, domain);
        bool copied = false;
        std::string tagged;
        // The tag in P3 is optional. When it is empty, longer than 64 units or cannot be applied,
        // the message is copied untagged.
        if (parameter_fits(p3, 64) && UTL_email_tag_subject(run.message_path, p3, tagged)) {
            run.keep_temp(tagged);
            copied = s.IMAP_ZZZZ_copy_msg_to(user, domain, p2, tagged) != 0;
            // The tagged file served only this one copy. It goes at once, and the run continues
            // with the unchanged message.
            UTL_fs_delete_file(tagged);
            run.modified_copy->clear();
        } else {
            copied = s.IMAP_ZZZZ_copy_msg_to(user, domain, p2, run.message_path) != 0;
        }
        if (copied) {
            result = kFilterCopied;
            if (action == "ACT_MOVE_MSG_TO_OTHER") {
                delete_message_on_folder_event(run);
                result = kFilterMoved;
            }
        }
        carried = true;
    } else if (action == "ACT_SPAM_MSG") {
        std::string user, domain;
        split_address_unicode(run.recipient, user, domain);
        if (domain.empty()) domain = "default";
        // For a domain not served here nothing is done: the session is not marked as spam and the
        // result stays kFilterActionFailed.
        if (cmap_domains.contains(qor::casefold(domain))) {
            spam_message(run, user, domain, result);
            carried = true;
        }
    } else if (action == "ACT_MAIL_MSG") {
        carried = mail_message(run, name, result);
    } else if (action == "ACT_FORW_MSG") {
        carried = forward_message(run, name, p1, result);
    } else if (action == "ACT_TAGS_MSG") {
        std::string tagged;
        if (parameter_fits(p1, 64) && UTL_email_tag_subject(run.message_path, p1, tagged)) {
            hand_back(run, tagged);
            result = kFilterModified;
            carried = true;
        }
    } else if (action == "ACT_DENY_CLNT_IP" || action == "ACT_WHITE_CLNT_IP") {
        if (APP_add_ip_access_entry(action == "ACT_DENY_CLNT_IP" ? "DENY" : "WHITE", s.s_client_ip,
                                    ip_entry_comment(name))) {
            result = kFilterModified;
            carried = true;
        }
    } else if (action == "ACT_INST_BODY" || action == "ACT_APPE_BODY") {
        std::string patched;
        if (parameter_fits(p1, 4096) &&
            UTL_email_patch_body_text(run.message_path, p1, action == "ACT_INST_BODY" ? 0 : 1, patched)) {
            hand_back(run, patched);
            // A stored message has to change where it lies, so the patched file takes its place.
            // After the rename its temporary name no longer exists, hence modified_copy is
            // cleared. On the other events the patched copy stays the run's output.
            if (run.event == EVENT_ON_WRITE_TO_IMAP_FOLDER) {
                if (!replace_stored_message(run, patched)) throw ActionFailure("stored message not replaced");
                run.modified_copy->clear();
            }
            result = kFilterModified;
            carried = true;
        }
    } else if (action == "ACT_DEL_ATTEXT" || action == "ACT_DEL_ATT") {
        std::string changed;
        if (parameter_fits(p1, 256) &&
            UTL_email_remove_attachments(run.message_path, p1, changed, action == "ACT_DEL_ATTEXT" ? 2 : 4)) {
            hand_back(run, changed);
            result = kFilterModified;
            carried = true;
        }
    } else if (action == "ACT_INST_HEADER") {
        std::string changed;
        // The limit applies to P1 before trimming, so surrounding spaces count towards the 64
        // units. The CR LF ends the inserted header line.
        if (parameter_fits(p1, 64) &&
            UTL_email_insert_header(run.message_path, UTL_str_trim_w(p1) + "\r\n", changed)) {
            hand_back(run, changed);
            result = kFilterModified;
            carried = true;
        }
    } else if (action == "ACT_SPAM_TAG") {
        // Only the session's marks change, not the message file. The result is therefore
        // kFilterNothingFired although the action counts as carried out.
        s.s_spam_tag = kFilterSpamTag;
        s.i_spam_code = 3;
        result = kFilterNothingFired;
        carried = true;
    } else if (action == "ACT_DESPAM_TAG") {
        s.s_spam_tag.clear();
        s.i_spam_code = 0;
        std::string stripped;
        // The session's marks are already cleared at this point, whether or not the file has tags
        // to strip. Only a stripped copy makes the result kFilterModified.
        if (UTL_email_strip_spam_tags(run.message_path, stripped)) {
            hand_back(run, stripped);
            result = kFilterModified;
        } else {
            result = kFilterNothingFired;
        }
        carried = true;
    } else if (action == "ACT_DELAY_SEND") {
        result = kFilterDelaySending;
        carried = true;
    } else {
        // Tells the caller to report kFilterNothingFired instead of a failure.
        return false;
    }
    return true;
}

}  // namespace

// Runs one rule that matched and returns whether the rules after it may run. What happened is
// passed back in result, and a changed message in modified_copy. Throws FilterRunAbort when an
// action outside failure_is_caught fails.
bool APP_filter_fire_rule(FilterRun& run, const std::string& name, const qor::TextMap& rule, int& result,
                          std::chrono::steady_clock::time_point started)
{
    // 1. Outputs.
    *run.rule_name = name;
    run.modified_copy->clear();  // an earlier rule's copy is removed at the end of the run
    // Failure is the starting value, so the early returns below and any action that does not
    // finish report it without setting it themselves.
    result = kFilterActionFailed;
    const std::string action = rule_value(rule, "ACTION1");
    const std::string p1 = rule_value(rule, "ACTION1_P1");
    const std::string p2 = rule_value(rule, "ACTION1_P2");
    const std::string p3 = rule_value(rule, "ACTION1_P3");

    // 2. Event permission.
    if (refused_on(run.event, action)) {
        UTL_gui_send_server_activity(1,
                                     "Filter rule: " + name + " aborted, specified action " + action +
                                         " not permitted upon " + APP_filter_event_name(run.event) + " event",
                                     0);
        // A refused rule does not stop the run, even if it has RULECONTINUE set to NO.
        return true;
    }
    // 3. Mailing again needs the headers.
    if ((action == "ACT_MAIL_MSG" || action == "ACT_FORW_MSG") && !run.ensure_headers()) return true;

    // 4. The action.
    bool carried = false;
    // Starts as true because a throw skips the assignment. Otherwise a failed action would be
    // taken for an unknown one and its failure overwritten with kFilterNothingFired.
    bool known = true;
    if (failure_is_caught(action)) {
        try {
            known = run_action(run, name, action, p1, p2, p3, result, carried);
        } catch (...) {
            // Reset on purpose: the action may have set an interim result before it threw, as
            // spam_message does with kFilterModified.
            result = kFilterActionFailed;
            carried = false;
            const std::string label = action == "ACT_DEL_ATT" ? "ACT_DEL_ATTEXT" : action;
            run.session.WriteCrashReport("AppCmdProcessor::RunFilters::" + label);
        }
    } else {
        try {
            known = run_action(run, name, action, p1, p2, p3, result, carried);
        } catch (...) {
            // Whatever was thrown is replaced by one type, so the code that runs the rules has a
            // single exception to handle for an ended run.
            throw FilterRunAbort{};
        }
    }
    if (!known) {
        result = kFilterNothingFired;
        return true;
    }
    // 5. Run counter.
    if (carried) {
        // Measured from the caller's start time, so it includes work done before this function was
        // entered.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              started);
        UTL_gui_update_run_counter(name, 1, static_cast<unsigned long>(ms.count()));
    }
    // 6. Continuation.
    if (result == kFilterDeleted || result == kFilterMoved || result == kFilterDelaySending) return false;
    // Only the exact text "NO" stops the run. A message that was deleted, moved or delayed has
    // already stopped it above, whatever the rule says here.
    return rule_value(rule, "RULECONTINUE") != "NO";
}
