// IMAP SELECT and EXAMINE: leave the folder selected before (nothing is
// removed from it), resolve the new name under the account's mount, scan it
// into the index, repair a lagging UIDNEXT, answer the untagged lines and
// the completion (SELECT first takes the recent letters), and have the folder
// monitor watch it.
#include <cstdlib>
#include <stdexcept>

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "core/Text.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapArgs.h"
#include "message/ImapMailboxName.h"
#include "platform/CaseFold.h"
#include "delivery/LocalDelivery.h"
#include "message/MountMap.h"

namespace {

std::uint64_t number_of(const std::string& text)
{
    const std::string t = UTL_str_trim_a(text);
    if (t.empty() || t.size() > 20) return 0;
    for (char c : t)
        if (c < '0' || c > '9') return 0;
    return std::strtoull(t.c_str(), nullptr, 10);
}

std::string value_of(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : UTL_str_trim_a(it->second);
}

} // namespace

void AppCmdProcessor::IMAP_ZZZZ_deselect()
{
    std::lock_guard<std::recursive_mutex> g(cs_message_index);
    s_current_path = "/";
    s_selected_folder.clear();
    a_selected_paths.clear();
    s_folder_key.clear();
    s_folder_seen_time.clear();
    i_rescan_wanted = 0;
    i_expunge_deferred = 0;
    i_read_only = 0;
    MessageIndex.clear();
    ScanMaps.clear();
}

int AppCmdProcessor::IMAP_EXAMINE(const std::string& tag, const std::string& args)
{
    return IMAP_SELECT(tag, args, 1);
}

int AppCmdProcessor::IMAP_SELECT(const std::string& tag, const std::string& args, int read_only)
{
    try {
        // Leaving the previous folder never removes anything from it.
        IMAP_ZZZZ_deselect();

        std::string name = args;
        qor::TextMap params;
        if (!args.empty() && args[0] == '{') {
            // A literal that does not read whole, or is followed by anything
            // but a parameter list, is an argument error, answered at once.
            std::string rest;
            try {
                UTL_imap_split_arguments(' ', args, name, rest);
                if (!rest.empty() && (rest.front() != '(' || rest.back() != ')'))
                    throw std::invalid_argument("more than a mailbox and its parameters");
            } catch (...) {
                SendDirectMsgThread(tag + (read_only ? " BAD EXAMINE" : " BAD SELECT") +
                                    " failed, argument error\r\n");
                return 0;
            }
        } else {
            UTL_imap_parse_select_args(args, name, params);
        }
        if (i_utf8_mode == 0) UTL_imap_decode_mutf7(name, name);

        // Archive accounts see only the mail of their own department.
        bool refused = false;
        const std::string group = value_of(cmap_account, "GROUP");
        if ((group == "BACKUP_MANAGER" || group == "BACKUP_VIEWER") && !value_of(cmap_account, "DOMAIN").empty() &&
            !value_of(cmap_account, "DEPARTMENT").empty()) {
            std::string first = name.substr(0, name.find('/'));
            first = qor::casefold(first);
            if (!first.empty() && first != "inbox" && first != "inbound" && first != "outbound") {
                AccountRecord other;
                if (APP_is_user_present(value_of(cmap_account, "DOMAIN"), first, &other, 0) == 1 &&
                    !qor::casefold_equal(value_of(other, "DEPARTMENT"), value_of(cmap_account, "DEPARTMENT")))
                    refused = true;
            }
        }
        std::string checked;
        if (MountMap.empty() || refused || !UTL_vfs_resolve_path("/", name, checked, 1)) {
            SendDirectMsgThread(tag + " NO no such mailbox (0)\r\n");
            return 0;
        }
        std::string resolved = name, virtual_path;
        StringArray reals;
        if (!UTL_imap_resolve_mailbox_path(resolved, virtual_path, MountMap, reals, nullptr, i_wipe_mode) ||
            reals.empty()) {
            SendDirectMsgThread(tag + " NO no such mailbox (1)\r\n");
            return 0;
        }
        if (i_archive_view == 0) {
            AccountRecord fresh = cmap_account;
            if (APP_is_user_present_utf8(s_host, s_user_name, &fresh) == 1) cmap_account = std::move(fresh);
        }

        // A mailbox is opened from its first real folder that exists.
        std::string real;
        for (const std::string& r : reals) {
            if (IsStopping(2)) return 0;
            if (UTL_fs_folder_exists(r)) {
                real = r;
                break;
            }
        }
        if (real.empty()) {
            SendDirectMsgThread(tag + " NO no such mailbox (3)\r\n");
            return 0;
        }

        std::string answer;
        {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            const std::string key = APP_folder_key(real);
            const std::string time_text = APP_folder_time_text(real);
            cmap_folder_time.set(key, time_text);
            i_read_only = read_only;
            s_selected_folder = name;
            s_current_path = virtual_path;
            a_selected_paths = {real};
            s_folder_key = key;
            s_folder_seen_time = time_text;
            CMD_LIST(0, "*.eml");
            if (IsStopping(2)) {
                IMAP_ZZZZ_deselect();
                return 0;
            }

            // UIDNEXT must lie above every UID of the folder; it only ever
            // moves up, under the account's lock.
            const std::uint64_t highest = MessageIndex.highest_uid;
            const std::uint64_t uidnext = number_of(value_of(cmap_account, "UIDNEXT"));
            const std::string ini = value_of(cmap_account, "INIPATH");
            if (uidnext <= highest && !ini.empty()) {
                std::string written;
                APP_update_user_ini(ini, s_user_name, [&](AccountRecord& r) {
                    if (number_of(value_of(r, "UIDNEXT")) > highest) {
                        written = value_of(r, "UIDNEXT");
                        return false;
                    }
                    written = std::to_string(highest + 5);
                    r["UIDNEXT"] = written;
                    return true;
                });
                if (!written.empty()) cmap_account["UIDNEXT"] = written;
                UTL_gui_send_server_activity(4,
                                             "UIDNEXT error fixed for " + s_user_name + ": " +
                                                 std::to_string(uidnext) + " to " + std::to_string(highest),
                                             0);
            }

            std::string validity_text, next_text;
            if (i_archive_view != 0) {
                auto snap = cmap_archive_account.snapshot();
                auto v = snap->find("UIDVALIDITY");
                auto n = snap->find("UIDNEXT");
                validity_text = v == snap->end() ? std::string() : UTL_str_trim_a(v->second);
                next_text = n == snap->end() ? std::string() : UTL_str_trim_a(n->second);
            } else {
                validity_text = value_of(cmap_account, "UIDVALIDITY");
                next_text = APP_account_uidnext(ini, value_of(cmap_account, "UIDNEXT"));
            }
            if (i_archive_view == 1) i_read_only = 1;

            // SELECT takes the recent letters of the folder's messages: they
            // are recent in this session only. EXAMINE changes nothing.
            if (!read_only && i_read_only == 0 && i_read_only_view == 0) {
                ImapOwnChanges own;
                APP_imap_begin_own_changes(*this, own);
                const std::int32_t taken = APP_take_recent_messages(MessageIndex);
                APP_imap_end_own_changes(*this, own, static_cast<std::uint64_t>(taken));
            }

            answer = "* " + std::to_string(MessageIndex.message_count) + " EXISTS\r\n";
            answer += "* " + std::to_string(MessageIndex.recent_count) + " RECENT\r\n";
            if (MessageIndex.first_unseen != 0)
                answer += "* OK [UNSEEN " + std::to_string(MessageIndex.first_unseen) + "] First unseen message\r\n";
            answer += "* OK [UIDVALIDITY " + validity_text + "] UIDs valid\r\n";
            answer += "* OK [UIDNEXT " + next_text + "] Predicted next UID\r\n";
            answer += "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
            if (i_archive_view == 1 || read_only)
                answer += "* OK [PERMANENTFLAGS ()] No permanent flags permitted\r\n";
            else
                answer += "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Flags permitted\r\n";
            if (i_archive_view == 1)
                answer += tag + " OK [READ-ONLY] SELECT completed\r\n";
            else if (read_only)
                answer += tag + " OK [READ-ONLY] EXAMINE completed\r\n";
            else
                answer += tag + " OK [READ-WRITE] SELECT completed\r\n";
        }
        SendDirectMsgThread(answer);
        IMAP_ZZZZ_create_folder_monitor(real);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_SELECT()");
        if (!IsStopping(2)) SendDirectMsgThread(tag + (read_only ? " NO EXAMINE" : " NO SELECT") + " failed\r\n");
    }
    return 0;
}
