// IMAP EXPUNGE (and UID EXPUNGE, and the silent expunge of CLOSE): removes
// the selected folder's messages marked \Deleted, each first copied into the
// account's "Deleted Items" when the account keeps deleted mail, and tells
// the client each removal in the numbering it knows.
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapSequence.h"
#include "platform/CaseFold.h"

namespace {

// Compares the last four characters without regard to case, so "12.EML" passes and a path shorter
// than four characters fails.
bool ends_with_eml(const std::string& path)
{
    if (path.size() < 4) return false;
    return qor::ascii_iequal(std::string_view(path).substr(path.size() - 4), ".eml");
}

} // namespace

// Works in two passes under the index lock: the first deletes files and marks their positions in
// `gone`, the second rebuilds the entries without them. The reply is gathered in `out` and sent
// once at the end.
int AppCmdProcessor::IMAP_EXPUNGE(const std::string& tag, const std::string& args, int silent, int keep_stopped,
                                  int uid_mode)
{
    (void)keep_stopped;  // the folder monitor keeps watching the selected folder
    if (i_conf_debug_level.load() > 0) {
        std::string line = "<IMAP_EXPUNGE> INIT";
        UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
    }
    const bool tell = silent == 0 && !tag.empty();
    if (s_current_path.empty() || s_current_path == "/" || i_read_only != 0 || i_archive_view == 1 ||
        i_read_only_view != 0) {
        if (tell && !IsStopping(2)) SendDirectMsgThread(tag + " NO EXPUNGE failure, not applicable at this moment\r\n");
        return 0;
    }
    // Declared outside the try block, so removals already noted still reach the client if a later
    // step throws.
    std::string out;
    try {
        // Held from the catch-up through the rebuild, so sequence numbers and entries stay in
        // step; this guard ends with the try block, before the reply is sent.
        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        // Changes made by others first: the numbers below are then the
        // client's own, and every path is the file's present one.
        std::string others;
        IMAP_ZZZZ_report_changes(1, others);
        if (silent == 0) out += others;

        SequenceSet uids;
        if (uid_mode) {
            UTL_imap_expand_sequence_set(UTL_str_trim_a(args), &uids,
                                         static_cast<std::int64_t>(MessageIndex.highest_uid), nullptr);
        }
        const std::uint64_t wanted = uid_mode ? uids.count() : 0;
        const std::string folder = qor::casefold(s_current_path);
        // The folder name is case-folded first, so a folder such as "Deleted Items" or "Trash"
        // matches whatever its case, and expunging there makes no further copy.
        const bool keep_copy = cmap_account.count("BACKUPDELETEDENABLED") &&
                               UTL_str_trim_a(cmap_account["BACKUPDELETEDENABLED"]) == "1" &&
                               folder.find("deleted") == std::string::npos &&
                               folder.find("trash") == std::string::npos;
        // Entries stay in place during the loop, so position s - 1 keeps meaning message s until
        // the rebuild.
        std::vector<bool> gone(MessageIndex.entries.size(), false);
        std::int32_t removed = 0;
        std::string changed_folder;
        for (std::int32_t s = 1; s <= MessageIndex.message_count; ++s) {
            const MessageIndexEntry* e = MessageIndex.at(s);
            if (e == nullptr) continue;
            if (uid_mode && !uids.contains(e->uid)) continue;
            // The third flag character is the \Deleted mark; a shorter flag text counts as not
            // deleted.
            if (e->flags.size() < 3 || e->flags[2] != 'D') continue;
            if (!ends_with_eml(e->path)) continue;
            if (keep_copy) IMAP_ZZZZ_copy_msg_to(s_user_name, s_host, s_folder_trash.get(), e->path);
            // A file that can't be deleted keeps its entry and gets no EXPUNGE line.
            if (!UTL_fs_delete_file(e->path)) continue;
            if (changed_folder.empty()) UTL_fs_get_parent_folder(e->path, changed_folder);
            // Each removal moves later messages down by one. With 2, 3 and 5 deleted, the client
            // is told 2, 2, 3: 2 - 0, 3 - 1, 5 - 2. So `removed` must grow only after this line.
            if (silent == 0 && !IsStopping(2)) out += "* " + std::to_string(s - removed) + " EXPUNGE\r\n";
            gone[static_cast<std::size_t>(s) - 1] = true;
            ++removed;
            // Once as many messages are gone as the set has UIDs, no later entry can match.
            if (uid_mode && static_cast<std::uint64_t>(removed) == wanted) break;
        }
        if (removed > 0) {
            std::vector<MessageIndexEntry> kept;
            kept.reserve(MessageIndex.entries.size() - static_cast<std::size_t>(removed));
            for (std::size_t i = 0; i < MessageIndex.entries.size(); ++i)
                if (!gone[i]) kept.push_back(std::move(MessageIndex.entries[i]));
            MessageIndex.entries = std::move(kept);
            // Must follow the swap of the entries, since the counts have to describe the shortened
            // list.
            APP_recount_message_index(MessageIndex);
            if (!changed_folder.empty()) APP_note_folder_change(changed_folder);
        }
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_EXPUNGE()");
    }
    if (tell) out += tag + " OK EXPUNGE completed successfully\r\n";
    if (!out.empty()) SendDirectMsgThread(out);
    if (i_conf_debug_level.load() > 0) {
        std::string line = "<IMAP_EXPUNGE> END";
        UTL_log_write_trace(&line, 0, s_client_ip, i_session_id);
    }
    return 0;
}
