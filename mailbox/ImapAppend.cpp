// IMAP APPEND in two steps. The parse step (host thread) reads the mailbox,
// the flag list, the date-time and the literal's size, refuses what it must
// before the client sends a byte, opens a temporary file beside the
// account's folders and invites the literal. The session's command reader
// streams exactly the announced bytes into that file as they come and takes
// the command to its end. The store step (the session's worker) then gives
// the message a UID and its place, the client's date, runs the filter rules
// and replies. Nothing of the message is held in memory, and a failure after
// the data leaves nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Validators.h"
#include "delivery/LocalDelivery.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapFolders.h"
#include "mailbox/ImapMessageCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapLiteral.h"
#include "message/ImapMailboxName.h"
#include "message/MailDate.h"
#include "message/MountMap.h"
#include "platform/CaseFold.h"
#include "server/CommandReader.h"
#include "server/SocketOptions.h"
#include "smtp/FilterRules.h"

namespace {

// Upload files left behind by a service that stopped mid-APPEND (a crash or
// a kill): none has been written for far longer than any upload may idle, so
// they are removed when the account's next APPEND begins.
constexpr std::time_t kStaleAppendSeconds = 600;
void remove_stale_append_files(const std::string& root)
{
    DIR* dir = ::opendir(root.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(dir)) {
        if (std::string_view(e->d_name).substr(0, 8) != ".append-") continue;
        const std::string path = root + "/" + e->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kStaleAppendSeconds)
            ::unlink(path.c_str());
    }
    ::closedir(dir);
}

// Sets the MessageFlags letters of the system flags named in a flag list
// "(\Seen \Draft ...)" (the backslash may be left out); keywords are ignored.
void apply_flag_list(std::string_view list, std::string& flags)
{
    std::string words = qor::ascii_lower(std::string(list));
    for (char& c : words)
        if (c == '(' || c == ')') c = ' ';
    static const struct {
        const char* word;
        std::size_t position;
        char letter;
    } table[] = {{"recent", 5, 'R'}, {"draft", 4, 'T'}, {"seen", 3, 'S'},
                 {"deleted", 2, 'D'}, {"flagged", 1, 'F'}, {"answered", 0, 'A'}};
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t end = words.find(' ', pos);
        if (end == std::string::npos) end = words.size();
        std::string_view w = std::string_view(words).substr(pos, end - pos);
        if (!w.empty() && w.front() == '\\') w.remove_prefix(1);
        for (const auto& row : table)
            if (w == row.word && row.position < flags.size()) flags[row.position] = row.letter;
        pos = end + 1;
    }
}

void sync_folder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

std::string_view without_trailing_slash(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// Before a message is stored into `folder`: when that is the selected
// folder, the session notes the folder as it is, so that the message can
// be added to its index afterwards rather than the folder listed again.
void begin_store(AppCmdProcessor& s, const std::string& folder, ImapOwnChanges& own)
{
    own = ImapOwnChanges{};
    std::lock_guard<std::recursive_mutex> g(s.cs_message_index);
    if (s.a_selected_paths.size() != 1 ||
        without_trailing_slash(s.a_selected_paths.front()) != without_trailing_slash(folder))
        return;
    // A change the folder monitor saw since the last command is looked at
    // first (most often the session's own, told by the names alone); its
    // lines go before the new message's.
    if (s.i_rescan_wanted.load() != 0) s.IMAP_ZZZZ_report_changes(1, s.s_change_lines);
    APP_imap_begin_own_changes(s, own);
}

// After the message at `path` was stored: when its store was the only
// change of the selected folder since the index was last up to date, the
// index takes the one file and the client's EXISTS and RECENT wait for the
// completion. false when the folder must be listed again (someone else
// changed it meanwhile, or the file is not as stored).
bool learn_stored_message(AppCmdProcessor& s, const ImapOwnChanges& own, const std::string& path)
{
    if (own.folder.empty()) return false;
    std::lock_guard<std::recursive_mutex> g(s.cs_message_index);
    const std::string seen = s.s_folder_seen_time;
    if (seen.empty() || s.i_expunge_deferred != 0 || !s.s_folder_time_now.empty()) return false;
    // Takes the folder's new time when the change counter moved by our
    // store alone.
    APP_imap_end_own_changes(s, own, 1);
    if (s.s_folder_seen_time == seen) return false;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (APP_index_add_message_file(s.MessageIndex, own.folder, s.s_current_path, name) != 1) {
        s.s_folder_seen_time = seen;
        return false;
    }
    APP_imap_take_recent(s);
    s.s_change_lines += "* " + std::to_string(s.MessageIndex.message_count) + " EXISTS\r\n* " +
                        std::to_string(s.MessageIndex.recent_count) + " RECENT\r\n";
    return true;
}

void finish(AppCmdProcessor& s, const std::string& reply)
{
    s.s_append_tag.clear();
    s.s_append_folder.clear();
    s.s_append_flags.clear();
    s.s_append_date.clear();
    s.n_append_size = 0;
    s.i_expecting_data = 0;
    if (!reply.empty()) s.SendDirectMsgThread(reply);
}

}  // namespace

int AppCmdProcessor::IMAP_ZZZZ_APPEND_parse(const std::string& tag, const std::string& args)
{
    s_append_tag.clear();
    s_append_folder.clear();
    s_append_flags.clear();
    s_append_date.clear();
    n_append_size = 0;
    const std::string argument_error = tag + " BAD APPEND failed, argument error\r\n";

    // The literal's size closes the line: "{n}", or "{n+}" from a client
    // that sends the message without waiting for the go-ahead (the receive
    // path skips it when the command is refused here).
    const std::string text = UTL_imap_trim_command_text(args);
    const LiteralAnnouncement announced = LiteralAnnouncement::Of(text);
    if (!announced.announced()) {
        SendDirectMsgThread(argument_error);
        return 0;
    }
    // A size of more than 18 digits' worth is no size a message can have.
    constexpr std::size_t kLargestSize = 999999999999999999ULL;
    if (announced.size() > kLargestSize) {
        SendDirectMsgThread(argument_error);
        return 0;
    }
    const std::size_t open = announced.start();
    const bool non_sync = announced.non_sync();
    const long long size = static_cast<long long>(announced.size());
    const std::string before = UTL_imap_trim_command_text(std::string_view(text).substr(0, open));
    std::string wire, rest;
    bool read = size >= 1 && !before.empty() && APP_imap_read_mailbox_arg(before, wire, rest);
    // A flag list written against the name ("Drafts(\Draft \Seen)") belongs
    // to the name's token, blanks and all.
    const std::size_t paren = before.find('(');
    if (read && before.front() != '"' && before.front() != '{' && paren != std::string::npos &&
        paren < before.find(' ')) {
        const std::size_t close = before.find(')', paren);
        if (close != std::string::npos) {
            wire = before.substr(0, close + 1);
            rest = UTL_str_trim_a(std::string_view(before).substr(close + 1));
        }
    }
    if (!read || wire.empty()) {
        SendDirectMsgThread(argument_error);
        return 0;
    }

    // The flag list and the date-time after the mailbox.
    std::string flag_part, date_part;
    if (!rest.empty() && rest.front() == '(') {
        const std::size_t close = rest.find(')');
        if (close == std::string::npos) {
            SendDirectMsgThread(argument_error);
            return 0;
        }
        flag_part = rest.substr(0, close + 1);
        date_part = UTL_str_trim_a(std::string_view(rest).substr(close + 1));
    } else {
        date_part = rest;
    }
    // A flag list written against the name: "Drafts(\Draft)".
    if (flag_part.empty() && !wire.empty() && wire.back() == ')') {
        const std::size_t paren = wire.find('(');
        if (paren != std::string::npos && paren > 0) {
            const std::string lower = qor::ascii_lower(wire.substr(paren));
            for (const char* f : {"\\recent", "\\draft", "\\seen", "\\deleted", "\\flagged", "\\answered"}) {
                if (lower.find(f) != std::string::npos) {
                    flag_part = wire.substr(paren);
                    wire.resize(paren);
                    break;
                }
            }
        }
    }
    if (date_part.size() >= 2 && date_part.front() == '"' && date_part.back() == '"')
        date_part = date_part.substr(1, date_part.size() - 2);
    date_part = UTL_str_trim_a(date_part);

    // The target: a name CREATE would accept, inside the account's tree.
    std::string name = APP_imap_wire_to_name(*this, wire);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    std::string resolved = name, virtual_path;
    StringArray reals;
    if (UTL_str_has_forbidden_chars(name, 4) || !APP_imap_new_name_acceptable(*this, name) ||
        !UTL_imap_resolve_mailbox_path(resolved, virtual_path, MountMap, reals, nullptr, i_wipe_mode) ||
        reals.empty()) {
        SendDirectMsgThread(argument_error);
        return 0;
    }
    // A folder that does not exist is not made by APPEND: the client is
    // told to create it, before it sends the message.
    bool exists = false;
    for (const std::string& real : reals)
        if (UTL_fs_folder_exists(real)) {
            exists = true;
            break;
        }
    if (!exists) {
        SendDirectMsgThread(tag + " NO [TRYCREATE] APPEND failed, no such mailbox\r\n");
        return 0;
    }
    // Read-only only where the target is: a read-only view of the account,
    // or the folder this session opened with EXAMINE.
    const bool target_selected_read_only =
        i_read_only != 0 && !a_selected_paths.empty() &&
        APP_folder_key(a_selected_paths.front()) == APP_folder_key(reals.front());
    if (APP_imap_view_read_only(*this) || target_selected_read_only) {
        SendDirectMsgThread(tag + " NO APEEND error: read-only\r\n");
        return 0;
    }
    const long long limit = 2LL * static_cast<long long>(i_conf_smtp_maxmailsize.load());
    if (limit > 0 && size > limit) {
        SendDirectMsgThread(tag + " NO [TOOBIG] APPEND failed, message is too large\r\n");
        return 0;
    }

    std::string folder = virtual_path;
    while (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    s_append_tag = tag;
    s_append_folder = folder;
    s_append_flags = s_flags_new.get();
    if (s_append_flags.size() != 8) s_append_flags = "afdstRxv";
    apply_flag_list(flag_part, s_append_flags);
    s_append_date = date_part;
    n_append_size = static_cast<std::int64_t>(size);
    // The temporary file lies in the account's folder tree (the same file
    // system as the target), under a name no listing takes for a message or
    // a folder. Without one the message is read all the same and refused.
    DropAppendFile();
    std::vector<std::string> roots;
    if (UTL_vfs_map_to_real_paths("/", MountMap, roots, i_wipe_mode) && !roots.empty()) {
        remove_stale_append_files(roots.front());
        std::string pattern = roots.front() + "/.append-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        h_append_file = ::mkostemp(buf.data(), O_CLOEXEC);
        if (h_append_file >= 0) {
            s_append_temp = buf.data();
            ::fchmod(h_append_file, 0640);
        }
    }
    i_append_write_failed = h_append_file < 0;
    i_expecting_data = 1;
    if (!non_sync) {
        SendDirectMsgThread("+ Ready for literal data\r\n");
        APP_socket_send_at_once(h_socket.load());
    }
    return 1;
}

int AppCmdProcessor::IMAP_APPEND()
{
    try {
        const std::string tag = s_append_tag;
        std::string reply = tag + " NO APPEND failed\r\n";
        int stored = 0;
        if (n_append_size >= 1 && !i_append_write_failed && h_append_file >= 0 && ::fsync(h_append_file) == 0 &&
            ::close(h_append_file) == 0) {
            h_append_file = -1;
            std::string flags = s_append_flags, path, uid;
            if (APP_prepare_local_delivery(std::string(), i_archive_view, &path, nullptr, nullptr, nullptr,
                                           s_user_name, s_host, s_append_folder, &flags, 0, &uid, 1) &&
                !path.empty()) {
                std::string folder;
                UTL_fs_get_parent_folder(path, folder);
                ImapOwnChanges own;
                begin_store(*this, folder, own);
                bool placed = UTL_fs_move_file(s_append_temp, path, "IMAP_APPEND") == 1;
                if (!placed && UTL_fs_copy_file(s_append_temp, path, "IMAP_APPEND") == 1) placed = true;
                if (placed) {
                    FileTime when;
                    if (!s_append_date.empty() && UTL_imap_parse_date_time(&when, s_append_date))
                        UTL_fs_set_creation_time(UTL_time_to_system(when), path);
                    sync_folder(folder);
                    APP_note_folder_change(folder);
                    std::string modified;
                    RunFilters(EVENT_ON_WRITE_TO_IMAP_FOLDER, path, std::string(), std::string(), std::string(),
                               s_append_folder, nullptr, &modified, nullptr, nullptr, std::string(), 1);
                    if (!modified.empty()) UTL_fs_delete_file(modified);
                    if (!learn_stored_message(*this, own, path)) i_rescan_wanted = 1;
                    // A message appended to the selected folder is told with
                    // EXISTS (and RECENT) before the completion.
                    reply = APP_imap_change_lines(*this) + tag + " OK [APPENDUID " + APP_imap_uidvalidity(*this) +
                            " " + uid + "] APPEND completed\r\n";
                    stored = 1;
                }
            }
        }
        DropAppendFile();
        finish(*this, i_stop.load() == 0 ? reply : std::string());
        return stored;
    } catch (...) {
        DropAppendFile();
        WriteCrashReport("AppCmdProcessor::IMAP_APPEND");
    }
    finish(*this, std::string());
    return 0;
}
