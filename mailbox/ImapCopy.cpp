// IMAP COPY and UID COPY: each chosen message of the selected folder becomes
// a new message of the target folder under a new UID of the account (taken
// under the account's lock), with the source's flags and \Recent, and the
// source's internal date. A target folder that does not exist is not made:
// the answer is NO [TRYCREATE]. All or nothing: a source expunged by another
// session, or a copy that fails, removes the copies made and answers NO; the
// filter rules run on each copy once every copy is in place; the answer
// carries COPYUID.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "delivery/LocalDelivery.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapFolders.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapLiteral.h"
#include "message/ImapMailboxName.h"
#include "message/ImapSequence.h"
#include "smtp/FilterRules.h"

namespace {

// The copy shares the stored file when it can (a hard link: the same bytes
// and the same internal date; every later change of either name writes a
// new file), and is a real copy otherwise. Both keep the source's time.
// `source` is the held-open name of the source (PinnedMessage::path), which
// is linked through to the file; a source removed meanwhile can no longer be
// linked but is still read whole.
bool place_copy(const std::string& source, const std::string& target)
{
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    return UTL_fs_copy_file(source, target, "IMAP_COPY") == 1;
}

enum class Target { unusable, missing, exists };

// Whether the target mailbox is there. INBOX always is (delivery makes its
// folder again when it is missing); a name CREATE would refuse, or one that
// resolves to no folder of the account, cannot be made at all.
Target find_target(AppCmdProcessor& s, const std::string& target)
{
    if (!UTL_imap_check_mailbox_name(target) || UTL_str_has_forbidden_chars(target, 4) ||
        !APP_imap_new_name_acceptable(s, target))
        return Target::unusable;
    if (target == "INBOX") return Target::exists;
    std::string name = target, virtual_path;
    StringArray reals;
    if (!UTL_imap_resolve_mailbox_path(name, virtual_path, s.MountMap, reals, nullptr, s.i_wipe_mode) ||
        reals.empty())
        return Target::unusable;
    for (const std::string& real : reals)
        if (UTL_fs_folder_exists(real)) return Target::exists;
    return Target::missing;
}

void sync_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

int AppCmdProcessor::IMAP_COPY(const std::string& tag, const std::string& args, int uid_mode)
{
    try {
        if (APP_imap_view_read_only(*this)) {
            SendControlMsg(-1, tag + " NO COPY read-only folder\r\n");
            return 0;
        }
        IMAP_ZZZZ_rescan_if_changed();

        const std::string text = UTL_imap_trim_command_text(args);
        const std::size_t blank = text.find(' ');
        const std::string set_text = blank == std::string::npos ? text : text.substr(0, blank);
        std::string wire, rest;
        if (set_text.empty() || blank == std::string::npos ||
            !APP_imap_read_mailbox_arg(std::string_view(text).substr(blank + 1), wire, rest) || wire.empty()) {
            SendDirectMsgThread(tag + " BAD COPY error: can't copy the mail\r\n");
            return 0;
        }
        std::string target = APP_imap_wire_to_name(*this, wire);
        while (!target.empty() && target.front() == '/') target.erase(0, 1);
        while (!target.empty() && target.back() == '/') target.pop_back();
        target = UTL_imap_canonical_mailbox_name(target);

        std::string source_list, target_list, held;
        int copies = 0;
        bool failure = false, expunge_issued = false;
        {
            std::lock_guard<std::recursive_mutex> g(cs_message_index);
            SequenceSet set;
            const std::int64_t highest = uid_mode ? static_cast<std::int64_t>(MessageIndex.highest_uid)
                                                  : static_cast<std::int64_t>(MessageIndex.message_count);
            if (UTL_imap_expand_sequence_set(set_text, &set, highest, nullptr) == -2 || IsStopping(2)) {
                SendDirectMsgThread(tag +
                                    " NO COPY error: can't copy the mail, argument error or server shutting down\r\n");
                return 0;
            }
            // In folder order (ascending UID), each message once.
            // COPY never creates its target: a missing one is answered with
            // TRYCREATE (a client then asks before it creates the folder, so a
            // mistyped name never becomes a folder).
            const Target where = find_target(*this, target);
            if (where == Target::missing) {
                held.swap(s_change_lines);
                SendDirectMsgThread(held + tag + " NO [TRYCREATE] COPY failed, no such mailbox\r\n");
                return 0;
            }
            std::vector<MessageIndexEntry*> picked;
            for (std::int32_t seq = 1; seq <= MessageIndex.message_count; ++seq) {
                MessageIndexEntry* e = MessageIndex.at(seq);
                if (e == nullptr || e->name_lower.empty()) continue;
                if (set.contains(uid_mode ? e->uid : static_cast<std::uint64_t>(seq))) picked.push_back(e);
            }
            // COPY copies all or nothing: every source must still be there
            // (found by UID when another session renamed it) before the first
            // copy is made, and the copies made are removed again when a
            // later one fails.
            MessageFileFinder finder;
            bool refound = false;  // a source renamed by another session: its flags changed
            for (MessageIndexEntry* e : picked) {
                const int located = APP_locate_message_file(*e, finder, &refound);
                if (located != 1) {
                    (located == 0 ? expunge_issued : failure) = true;
                    break;
                }
            }
            std::vector<std::string> made;  // the copies, in order
            bool stopped = false;
            if (!expunge_issued && !failure && where == Target::exists) {
                for (MessageIndexEntry* e : picked) {
                    if (IsStopping(2)) {
                        stopped = true;
                        break;
                    }
                    std::string flags = e->flags;
                    if (!UTL_mailbox_flags_valid(flags)) continue;
                    flags[5] = 'R';
                    std::string path, uid;
                    if (!APP_prepare_local_delivery(std::string(), i_archive_view, &path, nullptr, nullptr, nullptr,
                                                    s_user_name, s_host, target, &flags, 0, &uid, 0) ||
                        path.empty())
                        continue;
                    PinnedMessage source;
                    const int pinned = APP_pin_message_file(*e, finder, source, &refound);
                    if (pinned != 1) {
                        (pinned == 0 ? expunge_issued : failure) = true;
                        break;
                    }
                    if (!place_copy(source.path(), path)) {
                        failure = true;
                        break;
                    }
                    made.push_back(path);
                    std::string folder;
                    UTL_fs_get_parent_folder(path, folder);
                    sync_folder(folder);
                    APP_note_folder_change(folder);
                    if (!e->uid_text.empty() && !uid.empty()) {
                        source_list += (copies == 0 ? "" : ",") + std::to_string(e->uid);
                        target_list += (copies == 0 ? "" : ",") + uid;
                        ++copies;
                    }
                }
            }
            if (refound) APP_count_message_flags(MessageIndex);
            if (expunge_issued || failure || stopped) {
                for (const std::string& path : made) {
                    UTL_fs_delete_file(path);
                    std::string folder;
                    if (UTL_fs_get_parent_folder(path, folder)) APP_note_folder_change(folder);
                }
                copies = 0;
                if (stopped) return 0;
            } else {
                // The filter rules see each copy once every copy is in place.
                for (const std::string& path : made) {
                    std::string modified;
                    RunFilters(EVENT_ON_WRITE_TO_IMAP_FOLDER, path, std::string(), std::string(), std::string(), target,
                               nullptr, &modified, nullptr, nullptr, std::string(), 1);
                    if (!modified.empty()) UTL_fs_delete_file(modified);
                }
            }
            held.swap(s_change_lines);
        }
        if (IsStopping(2)) return 0;
        std::string reply;
        if (expunge_issued) {
            reply = tag + " NO [EXPUNGEISSUED] COPY error: some messages were expunged by another session\r\n";
        } else if (copies > 0 && !failure) {
            reply = tag + " OK [COPYUID " + APP_imap_uidvalidity(*this) + " " + source_list + " " + target_list +
                    "] COPY completed successfully\r\n";
        } else {
            reply = tag + " NO COPY failed\r\n";
        }
        SendDirectMsgThread(held + reply);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_COPY");
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO COPY failed\r\n");
    }
    return 0;
}
