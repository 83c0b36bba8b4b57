// IMAP STORE and UID STORE: new flag letters for each message of the set,
// written by renaming the message file. With the account's auto-expunge a
// message given \Deleted is removed at once (after a copy into "Deleted
// Items" when the account keeps deleted mail); UID STORE tells the client
// with EXPUNGE lines after the FETCH lines, STORE leaves that to the next
// command that may renumber (the numbers the client holds stay until then).
#include <mutex>
#include <vector>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapArgs.h"
#include "message/ImapSequence.h"
#include "platform/CaseFold.h"

namespace {

struct Quit {};

bool ends_with_eml(const std::string& path)
{
    return path.size() >= 4 && qor::ascii_iequal(std::string_view(path).substr(path.size() - 4), ".eml");
}

// Letter position of a system flag name, -1 for any other name (keywords
// are not stored).
int flag_position(std::string_view name)
{
    static const char* const names[] = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft", "\\Recent"};
    for (int i = 0; i < 6; ++i)
        if (qor::ascii_iequal(name, names[i])) return i;
    return -1;
}

bool account_key_is_one(std::map<std::string, std::string>& account, const char* key)
{
    auto it = account.find(key);
    return it != account.end() && UTL_str_trim_a(it->second) == "1";
}

}  // namespace

int AppCmdProcessor::IMAP_STORE(const std::string& tag, const std::string& args, int uid_mode)
{
    try {
        if (i_read_only != 0 || i_archive_view == 1 || i_read_only_view != 0) {
            SendDirectMsgThread(tag + " NO STORE error: read-only\r\n");
            return 0;
        }
        std::string set_text, rest, item, flag_text;
        UTL_str_split_first_a(" ", UTL_str_trim_a(args), set_text, rest);
        set_text = UTL_str_trim_a(set_text);
        rest = UTL_str_trim_a(rest);
        UTL_str_split_first_a(" ", rest, item, flag_text);
        item = UTL_str_trim_a(item);
        flag_text = UTL_str_trim_a(flag_text);
        // The data item: FLAGS, +FLAGS or -FLAGS, each with or without .SILENT.
        const char mode = !item.empty() && (item[0] == '+' || item[0] == '-') ? item[0] : '=';
        const std::string base = mode == '=' ? item : item.substr(1);
        const bool silent = qor::ascii_iequal(base, "FLAGS.SILENT");
        if (set_text.empty() || rest.empty() || !(silent || qor::ascii_iequal(base, "FLAGS"))) {
            SendDirectMsgThread(tag + " BAD STORE error: can't store the data\r\n");
            return 0;
        }
        std::vector<std::string> names;
        if (!flag_text.empty()) UTL_imap_split_list(flag_text, names, nullptr, nullptr);

        std::lock_guard<std::recursive_mutex> g(cs_message_index);
        IMAP_ZZZZ_rescan_if_changed();

        SequenceSet numbers;
        const std::int64_t highest = uid_mode ? static_cast<std::int64_t>(MessageIndex.highest_uid)
                                              : static_cast<std::int64_t>(MessageIndex.message_count);
        if (UTL_imap_expand_sequence_set(set_text, &numbers, highest, nullptr) != 1) {
            SendDirectMsgThread(tag + " NO STORE error: can't store the data, argument error or server shutting down\r\n");
            return 0;
        }

        const bool auto_expunge = account_key_is_one(cmap_account, "AUTOEXPUNGEENABLED");
        const std::string folder_lc = qor::casefold(s_current_path);
        const bool keep_copy = account_key_is_one(cmap_account, "BACKUPDELETEDENABLED") &&
                               folder_lc.find("deleted") == std::string::npos &&
                               folder_lc.find("trash") == std::string::npos;

        // Changes made behind the session's back come first, in the numbers
        // the client knows before this command removes anything.
        std::string out;
        out.swap(s_change_lines);
        bool failed = false;
        std::uint64_t own_changes = 0;
        ImapOwnChanges own;
        APP_imap_begin_own_changes(*this, own);
        std::vector<bool> removed(MessageIndex.entries.size(), false);
        std::size_t removed_count = 0;
        std::string removed_folder;
        MessageFileFinder finder;
        bool expunge_issued = false;
        numbers.for_each([&](std::uint64_t number) {
            if (IsStopping(2)) throw Quit{};
            const std::int32_t seq = uid_mode ? MessageIndex.find_uid(number)
                                              : (number <= static_cast<std::uint64_t>(MessageIndex.message_count)
                                                     ? static_cast<std::int32_t>(number)
                                                     : 0);
            MessageIndexEntry* e = seq > 0 ? MessageIndex.at(seq) : nullptr;
            if (e == nullptr || e->name_lower.empty() || removed[static_cast<std::size_t>(seq) - 1]) return true;
            MessageFlagsWatch watch(MessageIndex, seq);
            if (e->flags.size() < 8 || !ends_with_eml(e->path)) return true;

            // Another session may have renamed the file (a flag change) or
            // removed it since the index was made: the message is found by
            // its UID, and one that is gone is left out and told at the end.
            bool others_changed = false;
            const int located = APP_locate_message_file(*e, finder, &others_changed);
            if (located != 1) {
                (located == 0 ? expunge_issued : failed) = true;
                return true;
            }
            if (e->flags.size() < 8 || !ends_with_eml(e->path)) return true;

            bool deleted_given = false;
            auto new_flags = [&](const std::string& current) {
                // \Recent is the server's: no STORE sets or clears it, and
                // the file keeps its recent letter.
                std::string flags = current;
                if (flags.size() < 8) return flags;
                if (mode == '=')
                    for (std::size_t i = 0; i < flags.size(); ++i)
                        if (i != 5 && flags[i] >= 'A' && flags[i] <= 'Z')
                            flags[i] = static_cast<char>(flags[i] + ('a' - 'A'));
                for (const std::string& name : names) {
                    const int pos = flag_position(name);
                    if (pos < 0 || pos == 5) continue;
                    const char letter = "AFDSTR"[pos];
                    flags[static_cast<std::size_t>(pos)] =
                        mode == '-' ? static_cast<char>(letter + ('a' - 'A')) : letter;
                    if (pos == 2 && mode != '-') deleted_given = true;
                }
                return flags;
            };
            const std::string flags = new_flags(e->flags);

            if (deleted_given && auto_expunge) {
                bool deleted = false, kept = false;
                for (int tries = 0; tries < 16 && !deleted; ++tries) {
                    // A failed copy does not stop the deletion.
                    if (keep_copy && !kept)
                        kept = IMAP_ZZZZ_copy_msg_to(s_user_name, s_host, s_folder_trash.get(), e->path) != 0;
                    deleted = UTL_fs_delete_file(e->path) != 0;
                    if (!deleted && APP_locate_message_file(*e, finder) != 1) break;
                }
                if (deleted) {
                    if (removed_folder.empty()) UTL_fs_get_parent_folder(e->path, removed_folder);
                    removed[static_cast<std::size_t>(seq) - 1] = true;
                    ++removed_count;
                } else if (APP_locate_message_file(*e, finder) == 0) {
                    expunge_issued = true;  // removed by another session meanwhile
                } else {
                    failed = true;
                }
                return true;
            }
            if (flags != e->flags || others_changed) {
                const std::string before = e->flags;
                const int done = APP_change_message_flags(*e, finder, new_flags, &others_changed);
                if (done != 1) {
                    // The message keeps its flags and gets no line.
                    (done == -1 ? expunge_issued : failed) = true;
                    return true;
                }
                if (e->flags != before) ++own_changes;
            }
            // Flags another session changed are told even by a silent STORE.
            if (!silent || others_changed) {
                out += "* " + std::to_string(seq) + " FETCH (FLAGS (" + APP_imap_flag_list(APP_message_session_flags(*e)) + ")";
                if (uid_mode) out += " UID " + std::to_string(e->uid);
                out += ")\r\n";
            }
            return true;
        });

        // Messages removed by auto-expunge: UID STORE tells the client at
        // once, each EXPUNGE line counting the ones before it as gone. A
        // STORE by sequence numbers must not change the numbers the client
        // holds: the messages stay in the index until the next command that
        // may report an expunge (NOOP, CHECK, IDLE, EXPUNGE) finds them gone.
        if (removed_count > 0 && !uid_mode) {
            i_expunge_deferred = 1;
            removed_count = 0;
            if (!removed_folder.empty()) {
                APP_note_folder_change(removed_folder);
                ++own_changes;
            }
        }
        if (removed_count > 0) {
            std::vector<MessageIndexEntry> kept;
            kept.reserve(MessageIndex.entries.size() - removed_count);
            std::int32_t gone = 0;
            for (std::size_t i = 0; i < MessageIndex.entries.size(); ++i) {
                if (removed[i]) {
                    out += "* " + std::to_string(static_cast<std::int32_t>(i) + 1 - gone) + " EXPUNGE\r\n";
                    ++gone;
                } else {
                    kept.push_back(std::move(MessageIndex.entries[i]));
                }
            }
            MessageIndex.entries = std::move(kept);
            if (!removed_folder.empty()) {
                APP_note_folder_change(removed_folder);
                ++own_changes;
            }
        }
        if (removed_count > 0) APP_recount_message_index(MessageIndex);
        APP_imap_end_own_changes(*this, own, own_changes);

        if (failed)
            out += tag + " NO STORE error: can't store the data, argument error or server shutting down\r\n";
        else if (expunge_issued)
            out += tag + " NO [EXPUNGEISSUED] STORE error: some messages were expunged by another session\r\n";
        else
            out += tag + " OK STORE ok\r\n";
        if (!IsStopping(2)) SendDirectMsgThread(out);
    } catch (const Quit&) {
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_STORE()");
        if (!IsStopping(2)) SendDirectMsgThread(tag + " NO STORE failed\r\n");
    }
    return 0;
}
