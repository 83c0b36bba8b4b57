// IMAP folder management: CREATE, DELETE (through the directory operation
// CMD_MULTI_1), RENAME, SUBSCRIBE and UNSUBSCRIBE, and the helpers the folder
// commands share (mailbox/ImapFolders.h).
#include "mailbox/ImapFolders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/MessageIndex.h"
#include "message/ImapArgs.h"
#include "message/ImapLiteral.h"
#include "message/ImapMailboxName.h"
#include "platform/CaseFold.h"
#include "platform/Utf16.h"

namespace {

// Uses lstat, so a symbolic link counts as an entry even when its target is gone. CREATE and
// RENAME then refuse that name instead of building on it.
bool entry_exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The size test wants at least one character before the extension: "a.eml" (5 characters) is a
// message, ".eml" alone (4) is not.
bool ends_with_eml(const std::string& name)
{
    return name.size() > 4 && qor::ascii_iequal(std::string_view(name).substr(name.size() - 4), ".eml");
}

// What a folder holds, as DELETE and the INBOX rename need to know it.
struct FolderContents {
    // Stays false when the folder cannot be opened, so that DELETE can tell "could not look" from
    // "empty".
    bool readable = false;
    std::vector<std::string> messages;  // regular "*.eml" files
    bool marker = false;                // the unsubscribed marker
    bool other = false;                 // subfolders or any other entry
};

// Looks at one level only. DELETE goes ahead only when nothing lands in `other`, so an entry of
// unknown kind has to end up there.
FolderContents folder_contents(const std::string& folder)
{
    FolderContents c;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return c;
    c.readable = true;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // A symbolic link, even one to a message file, is not regular here, and neither is an
        // entry whose lstat fails. Both count as `other` and keep the folder from being deleted.
        const bool regular = ::lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (regular && name == kImapUnsubscribedMarker) c.marker = true;
        else if (regular && ends_with_eml(name)) c.messages.push_back(name);
        else c.other = true;
    }
    ::closedir(d);
    return c;
}

// The virtual path's name without its leading "/", INBOX canonical.
std::string plain_name(const std::string& virtual_path)
{
    // A local copy loses all leading slashes, so "//Work" and "Work" give the same name.
    std::string n = virtual_path;
    while (!n.empty() && n.front() == '/') n.erase(0, 1);
    return UTL_imap_canonical_mailbox_name(n);
}

bool is_inbox(const std::string& virtual_path)
{
    // The whole name is compared, so "/INBOX" matches while a subfolder such as "INBOX/Old" does
    // not.
    return plain_name(virtual_path) == "INBOX";
}

// Puts the unsubscribed marker into a real folder (nothing when it is there).
void mark_unsubscribed(const std::string& real)
{
    const std::string marker = real + "/" + kImapUnsubscribedMarker;
    if (entry_exists(marker)) return;
    // O_EXCL makes the open fail when the marker appeared since the check, which leaves the same
    // result. Other failures are ignored too: the folder then just counts as subscribed.
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd >= 0) ::close(fd);
}

constexpr int kMaxNewLevels = 64;  // folder levels one command may create

// Removes folders made by make_mailbox_levels again, deepest first (each
// holds at most its marker).
void remove_new_levels(const std::vector<std::string>& made)
{
    // Reverse order, because rmdir takes only empty folders and each level holds the next one. A
    // level that has received something else in the meantime stays for the same reason.
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        ::unlink((*it + "/" + kImapUnsubscribedMarker).c_str());
        ::rmdir(it->c_str());
    }
}

// Creates the real folder `real` with every missing level above it, as
// CREATE does: each new level is a mailbox nobody has subscribed to yet, so
// it carries the unsubscribed marker. The levels made, top first, go to
// `made`. On failure nothing made stays.
bool make_mailbox_levels(const std::string& real, std::vector<std::string>& made)
{
    made.clear();
    std::vector<std::string> missing;  // deepest first
    std::string level = real;
    // Climbs until something exists. For /m/a/b with only /m present, `missing` becomes /m/a/b,
    // /m/a, and `made` later /m/a, /m/a/b. When `real` itself is an existing folder, the result is
    // true with `made` empty.
    while (!entry_exists(level)) {
        // Tested while still climbing, so a name that is too deep is refused before a folder has
        // been created.
        if (static_cast<int>(missing.size()) >= kMaxNewLevels) return false;
        missing.push_back(level);
        std::string parent;
        // At the root the parent may equal the level itself; without this test the climb would not
        // end.
        if (!UTL_fs_get_parent_folder(level, parent) || parent.empty() || parent == level) return false;
        level = parent;
    }
    // The climb stops at whatever exists, which may also be a file. No folder can be made below
    // that.
    if (!UTL_fs_folder_exists(level)) return false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Fails as well when another process made the level since the climb. Only the levels in
        // `made` are taken back, so a folder this call did not create is left alone.
        if (::mkdir(it->c_str(), 0777) != 0) {
            remove_new_levels(made);
            made.clear();
            return false;
        }
        made.push_back(*it);
        mark_unsubscribed(*it);
    }
    return true;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------

std::recursive_mutex& APP_imap_folder_lock()
{
    // CREATE, DELETE and RENAME hold this lock from their existence checks to their last change,
    // so two sessions cannot act on the same outdated check. It is recursive, so a thread that
    // holds it can take it again.
    static std::recursive_mutex lock;
    return lock;
}

// Reads one mailbox argument as a quoted string, a literal or a bare word, and leaves the
// remainder in `rest` for another call. With the arguments "Old Box" New, the quoted name gives
// Old Box and `rest` is New. False when there is no argument or it cannot be read.
bool APP_imap_read_mailbox_arg(std::string_view args, std::string& name, std::string& rest)
{
    name.clear();
    rest.clear();
    const std::string text = UTL_imap_trim_command_text(args);
    if (text.empty()) return false;
    try {
        std::size_t pos = 0;
        if (text[0] == '"') {
            if (!UTL_imap_read_quoted(text, pos, name)) return false;
        } else if (text[0] == '{') {
            if (UTL_imap_read_literal(text, pos, name) != 1) return false;
        } else {
            // A bare word runs to the next space or, without one, to the end of the text; `rest`
            // is then empty.
            pos = text.find(' ');
            if (pos == std::string::npos) pos = text.size();
            name = text.substr(0, pos);
        }
        // `pos` now stands behind the argument, closing quote or literal data included, whichever
        // of the three forms was read.
        rest = UTL_imap_trim_command_text(std::string_view(text).substr(pos));
        return true;
    } catch (...) {
        return false;
    }
}

std::string APP_imap_wire_to_name(const AppCmdProcessor& session, const std::string& wire)
{
    // In UTF-8 mode the bytes on the wire already are the name; otherwise it arrives in the
    // modified UTF-7 of IMAP. Callers decode before they check for forbidden characters, because
    // the encoded form would hide them.
    if (session.i_utf8_mode != 0) return wire;
    std::string out;
    UTL_imap_decode_mutf7(out, wire);
    return out;
}

bool APP_imap_view_read_only(const AppCmdProcessor& session)
{
    // Only the value 1 of i_archive_view makes the view read-only by itself, while
    // APP_imap_uidvalidity takes any value other than 0 as the archive.
    return session.i_archive_view == 1 || session.i_read_only_view != 0;
}

// The archive view answers from the shared archive account, other views from the user's own
// record. An account without the field gives an empty string.
std::string APP_imap_uidvalidity(AppCmdProcessor& s)
{
    if (s.i_archive_view != 0) {
        // `v` points into the snapshot, so `snap` has to stay in scope until the value has been
        // copied out.
        auto snap = cmap_archive_account.snapshot();
        auto v = snap->find("UIDVALIDITY");
        return v == snap->end() ? std::string() : UTL_str_trim_a(v->second);
    }
    // The lookup works on a copy, and the session's record is replaced only when it reports 1. A
    // failed lookup therefore leaves the session with the record it had.
    AccountRecord fresh = s.cmap_account;
    if (APP_is_user_present_utf8(s.s_host, s.s_user_name, &fresh) == 1) s.cmap_account = std::move(fresh);
    auto it = s.cmap_account.find("UIDVALIDITY");
    return it == s.cmap_account.end() ? std::string() : UTL_str_trim_a(it->second);
}

bool APP_imap_folder_unsubscribed(const std::string& real_folder)
{
    struct stat st {};
    // The marker counts only as a regular file; a folder or link of that name does not make the
    // mailbox unsubscribed.
    return ::lstat((real_folder + "/" + kImapUnsubscribedMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool APP_imap_new_name_acceptable(const AppCmdProcessor& session, const std::string& name)
{
    // In UTF-8 mode the client's bytes become the folder name without conversion, so they must be
    // valid UTF-8 here. CREATE and RENAME ask this for a new name; DELETE does not.
    return session.i_utf8_mode == 0 || qor::utf8_is_valid(name);
}

// ---- CREATE and DELETE ------------------------------------------------------------

int AppCmdProcessor::IMAP_CREATE(const std::string& tag, const std::string& args)
{
    try {
        // Tested before the arguments are read, so a read-only view gets this answer even for a
        // malformed command.
        if (APP_imap_view_read_only(*this)) {
            SendDirectMsgThread(tag + " NO read-only folder\r\n");
            return 0;
        }
        std::string wire, rest;
        if (!APP_imap_read_mailbox_arg(args, wire, rest)) {
            SendDirectMsgThread(tag + " NO create failure, can't create mailbox with that name\r\n");
            return 0;
        }
        std::string name = APP_imap_wire_to_name(*this, wire);
        // A trailing delimiter only says that inferior names will follow.
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (UTL_str_has_forbidden_chars(name, 4) || !APP_imap_new_name_acceptable(*this, name)) {
            SendDirectMsgThread(tag + " NO CREATE failed, folder name is not allowed\r\n");
            return 0;
        }
        // CMD_MULTI_1 sends the tagged answer itself, so nothing may be sent after this call.
        return CMD_MULTI_1(tag, "MKD", name);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_CREATE");
    }
    return 0;
}

int AppCmdProcessor::IMAP_DELETE(const std::string& tag, const std::string& args)
{
    try {
        if (APP_imap_view_read_only(*this)) {
            SendDirectMsgThread(tag + " NO DELETE failed, read-only folder\r\n");
            return 0;
        }
        std::string wire, rest;
        if (!APP_imap_read_mailbox_arg(args, wire, rest)) {
            SendDirectMsgThread(tag + " NO delete failed\r\n");
            return 0;
        }
        std::string name = APP_imap_wire_to_name(*this, wire);
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (UTL_str_has_forbidden_chars(name, 4)) {
            SendDirectMsgThread(tag + " NO DELETE failed, folder name is not allowed\r\n");
            return 0;
        }
        // Trailing slashes are gone by now, so "INBOX/" is caught here as well. Subfolders of
        // INBOX pass and can be deleted.
        if (is_inbox(name)) {
            SendDirectMsgThread(tag + " NO DELETE failed, INBOX cannot be deleted\r\n");
            return 0;
        }
        return CMD_MULTI_1(tag, "RMD", name);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_DELETE");
    }
    return 0;
}

// "MKD" creates, and any other operation word deletes. One mailbox name can stand for several real
// folders: creating stops at the first one that can be made, while deleting takes all that exist.
int AppCmdProcessor::CMD_MULTI_1(const std::string& tag, const std::string& operation, const std::string& name_in)
{
    const bool make = operation == "MKD";
    const std::string failed =
        make ? tag + " NO create failure, can't create mailbox with that name\r\n" : tag + " NO delete failed\r\n";
    std::string name = name_in, virtual_path;
    StringArray reals;
    if (!UTL_imap_resolve_mailbox_path(name, virtual_path, MountMap, reals, nullptr, i_wipe_mode) || reals.empty()) {
        SendControlMsg(-1, failed);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(APP_imap_folder_lock());
    if (make) {
        for (const std::string& real : reals) {
            if (IsStopping(2)) return 0;
            // An existing entry ends the command at once. The next real folder is tried only when
            // this one is absent and could not be made.
            if (entry_exists(real)) {
                SendControlMsg(-1, failed);
                return 0;
            }
            std::vector<std::string> made;
            if (make_mailbox_levels(real, made)) {
                std::string parent;
                // `real` was absent under the lock, so `made` is not empty. Its first entry is the
                // topmost new level, and the folder above that is the existing one whose content
                // changed.
                if (UTL_fs_get_parent_folder(made.front(), parent)) APP_note_folder_change(parent);
                SendControlMsg(-1, tag + " OK create completed\r\n");
                return 0;
            }
        }
        SendControlMsg(-1, failed);
        return 0;
    }

    // DELETE: every real folder of the name must be removable (messages and
    // the subscription marker only) before anything is touched.
    std::vector<std::pair<std::string, FolderContents>> folders;
    for (const std::string& real : reals) {
        // A real folder that is absent does not stand in the way; the command fails for absence
        // only when none of them exists.
        if (!UTL_fs_folder_exists(real)) continue;
        FolderContents c = folder_contents(real);
        // Subfolders count as `other`, so a mailbox with inferior mailboxes is refused. Returning
        // from inside this loop is harmless to the data, since removal starts only after it.
        if (!c.readable || c.other) {
            SendControlMsg(-1, failed);
            return 0;
        }
        folders.emplace_back(real, std::move(c));
    }
    if (folders.empty()) {
        SendControlMsg(-1, failed);
        return 0;
    }
    bool removed = true;
    for (auto& [real, c] : folders) {
        for (const std::string& m : c.messages) UTL_fs_delete_file(real + "/" + m);
        if (c.marker) UTL_fs_delete_file(real + "/" + kImapUnsubscribedMarker);
        APP_note_folder_change(real);
        // rmdir takes only an empty folder, so a file that came in after the scan keeps the folder
        // and turns the answer into NO. The loop still goes on to the remaining folders.
        if (::rmdir(real.c_str()) != 0) removed = false;
    }
    SendControlMsg(-1, removed ? tag + " OK delete complete\r\n" : failed);
    return 0;
}

// ---- RENAME -------------------------------------------------------------------------

namespace {

// The moved folder itself is depth 0, so depths 0 to 64 are handled and the recursion ends below
// that.
constexpr int kMaxRenameDepth = 64;  // folder levels of a moved tree given new UIDs

// Gives every message of a moved folder tree a fresh UID of the account, in
// the order of the old ones. UIDVALIDITY is one value for the whole account,
// so a folder that takes over the name of another (renamed away before)
// must never show UIDs below the UIDNEXT a client was told for that name.
void renew_uids(AppCmdProcessor& s, const std::string& real, const std::string& folder_name, int depth)
{
    if (depth > kMaxRenameDepth || s.IsStopping(2)) return;
    // Names are collected and the directory is closed before the first UID is renewed. The UID is
    // part of the file name, and renaming files while readdir runs could show an entry twice or
    // skip it.
    std::vector<std::pair<std::uint64_t, std::string>> messages;
    std::vector<std::string> children;
    DIR* d = ::opendir(real.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::lstat((real + "/" + name).c_str(), &st) != 0) continue;
        // lstat does not follow links, so a link to a folder is not entered and the walk stays
        // inside the moved tree.
        if (S_ISDIR(st.st_mode)) {
            children.push_back(name);
            continue;
        }
        std::string uid_text, flags;
        std::uint64_t uid = 0;
        if (!S_ISREG(st.st_mode) || !ends_with_eml(name) || !UTL_mailbox_split_message_name(name, uid_text, flags))
            continue;
        UTL_mailbox_uid_value(uid_text, &uid);  // an unusable UID sorts first; it is renewed all the same
        messages.emplace_back(uid, name);
    }
    ::closedir(d);
    // Pairs sort by the numeric UID first and by name only for equal UIDs. Sorting by name alone
    // would put 10 before 9 and change the order the client knows.
    std::sort(messages.begin(), messages.end());
    for (const auto& [uid, name] : messages) {
        (void)uid;
        if (s.IsStopping(2)) return;
        // Only the name was kept from the scan, so it is split again to get the flags to hand on
        // with the new UID.
        std::string uid_text, flags;
        UTL_mailbox_split_message_name(name, uid_text, flags);
        APP_repair_message_uid(real + "/" + name, flags, s.s_user_name, s.s_host, folder_name, s.i_archive_view);
    }
    // The mailbox name grows along with the path: for the folder "Work" and its child "Old", the
    // call gets "Work/Old".
    for (const std::string& child : children) renew_uids(s, real + "/" + child, folder_name + "/" + child, depth + 1);
}

}  // namespace

int AppCmdProcessor::IMAP_RENAME(const std::string& tag, const std::string& args)
{
    const std::string not_found = tag + " NO RENAME failed, pathname not found\r\n";
    try {
        std::string old_wire, rest, new_wire, unused;
        // The second call reads what the first one left in `rest`. A command with only one name
        // fails there, because the remainder is empty.
        const bool parsed = APP_imap_read_mailbox_arg(args, old_wire, rest) &&
                            APP_imap_read_mailbox_arg(rest, new_wire, unused);
        if (APP_imap_view_read_only(*this)) {
            SendControlMsg(-1, tag + " NO RENAME failed, read-only folder\r\n");
            return 0;
        }
        if (!parsed) {
            SendControlMsg(-1, not_found);
            return 0;
        }
        std::string old_name = APP_imap_wire_to_name(*this, old_wire);
        std::string new_name = APP_imap_wire_to_name(*this, new_wire);
        while (new_name.size() > 1 && new_name.back() == '/') new_name.pop_back();
        // The new name must be one CREATE would accept.
        if (UTL_str_has_forbidden_chars(new_name, 4) || !APP_imap_new_name_acceptable(*this, new_name)) {
            SendControlMsg(-1, tag + " NO RENAME failed, folder name is not allowed\r\n");
            return 0;
        }
        std::string old_virtual, new_virtual;
        StringArray old_reals, new_reals;
        if (!UTL_imap_resolve_mailbox_path(old_name, old_virtual, MountMap, old_reals, nullptr, i_wipe_mode) ||
            !UTL_imap_resolve_mailbox_path(new_name, new_virtual, MountMap, new_reals, nullptr, i_wipe_mode)) {
            SendControlMsg(-1, not_found);
            return 0;
        }
        std::lock_guard<std::recursive_mutex> g(APP_imap_folder_lock());
        // Old and new real folders are paired by position. The first pair whose source exists
        // decides the command: each path behind the existence test returns or breaks, so at most
        // one folder is moved.
        for (std::size_t i = 0; i < old_reals.size() && i < new_reals.size(); ++i) {
            const std::string& from = old_reals[i];
            const std::string& to = new_reals[i];
            if (!UTL_fs_folder_exists(from)) continue;
            // Also catches a rename to the same name, since the source itself is then the entry
            // found.
            if (entry_exists(to)) {
                SendControlMsg(-1, tag + " NO RENAME failed, duplicated filename\r\n");
                return 0;
            }
            std::string to_parent, from_parent;
            UTL_fs_get_parent_folder(to, to_parent);
            UTL_fs_get_parent_folder(from, from_parent);
            // A folder cannot move into its own subtree (INBOX stays where it
            // is: only its messages move).
            const bool inbox = is_inbox(old_virtual);
            // The slash is part of the comparison: moving /m/a to /m/a/b is refused, while /m/ab
            // only shares the first letters and is allowed.
            if (to_parent.empty() || (!inbox && to.compare(0, from.size() + 1, from + "/") == 0)) break;
            // The superior names the new name needs are created first, as
            // CREATE makes them, and removed again when the move fails.
            std::vector<std::string> made;
            // `made` stays empty when the parent already exists; remove_new_levels and note_made
            // then have nothing to do.
            if (!UTL_fs_folder_exists(to_parent) && !make_mailbox_levels(to_parent, made)) break;
            // Called only after a successful move. It reports the existing folder above the
            // topmost new level, which to_parent does not cover when several levels were created.
            auto note_made = [&made] {
                std::string above;
                if (!made.empty() && UTL_fs_get_parent_folder(made.front(), above)) APP_note_folder_change(above);
            };
            if (inbox) {
                // INBOX itself stays, with its subfolders: its messages move
                // into the new folder.
                if (::mkdir(to.c_str(), 0777) != 0) {
                    remove_new_levels(made);
                    break;
                }
                // Only the regular message files are taken from the list; the marker and the
                // subfolders stay in INBOX. The new folder comes from a plain mkdir and so, unlike
                // the levels created above it, carries no unsubscribed marker.
                FolderContents c = folder_contents(from);
                for (const std::string& m : c.messages) UTL_fs_move_file(from + "/" + m, to + "/" + m, "IMAP_RENAME");
                renew_uids(*this, to, plain_name(new_virtual), 0);
                APP_note_folder_change(from);
                APP_note_folder_change(to);
                APP_note_folder_change(to_parent);
                note_made();
                SendControlMsg(-1, tag + " OK RENAME completed\r\n");
                return 0;
            }
            // The folder moves as a whole, subfolders and marker included, so it keeps its
            // subscription state under the new name.
            if (UTL_fs_move_file(from, to, "IMAP_RENAME")) {
                renew_uids(*this, to, plain_name(new_virtual), 0);
                APP_note_folder_change(from_parent);
                APP_note_folder_change(to_parent);
                APP_note_folder_change(to);
                note_made();
                SendControlMsg(-1, tag + " OK RENAME completed\r\n");
                return 0;
            }
            remove_new_levels(made);
            break;
        }
        // Reached when no source folder exists and from each break above, so a refused or failed
        // move gets the same answer as an unknown name.
        SendControlMsg(-1, not_found);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_RENAME");
    }
    return 0;
}

// ---- SUBSCRIBE and UNSUBSCRIBE -----------------------------------------------------------

namespace {

// A subscription is stored as the absence of the marker: unsubscribing adds the file, subscribing
// deletes it. Nothing is reported back, so the callers cannot tell a change from a name that was
// not found.
void set_subscription(AppCmdProcessor& s, const std::string& args, bool subscribed)
{
    std::string wire, rest;
    if (!APP_imap_read_mailbox_arg(args, wire, rest)) return;
    std::string name = APP_imap_wire_to_name(s, wire), virtual_path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    StringArray reals;
    if (APP_imap_view_read_only(s)) return;
    if (!UTL_imap_resolve_mailbox_path(name, virtual_path, s.MountMap, reals, nullptr, s.i_wipe_mode)) return;
    // All existing real folders of the name are brought to the same state. Repeating the command
    // changes nothing, since the marker is only added when absent and only deleted when present.
    for (const std::string& real : reals) {
        if (!UTL_fs_folder_exists(real)) continue;
        if (!subscribed) mark_unsubscribed(real);
        else if (APP_imap_folder_unsubscribed(real)) UTL_fs_delete_file(real + "/" + kImapUnsubscribedMarker);
    }
}

}  // namespace

int AppCmdProcessor::IMAP_SUBSCRIBE(const std::string& tag, const std::string& args)
{
    try {
        set_subscription(*this, args, true);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_SUBSCRIBE");
    }
    // Sent after the try block, so the client gets its tagged OK also when the name was unknown,
    // the view was read-only or an exception was caught.
    SendControlMsg(-1, tag + " OK SUBSCRIBE completed\r\n");
    return 0;
}

int AppCmdProcessor::IMAP_UNSUBSCRIBE(const std::string& tag, const std::string& args)
{
    try {
        set_subscription(*this, args, false);
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_UNSUBSCRIBE");
    }
    // As with SUBSCRIBE, this answer does not depend on whether a marker was written.
    SendControlMsg(-1, tag + " OK UNSUBSCRIBE completed\r\n");
    return 0;
}

// ---- registration ------------------------------------------------------------------

void APP_register_imap_folder_handlers()
{
    struct Row {
        const char* word;
        CommandHandler handler;
    };
    // The lambdas capture nothing and only unpack the tag and arguments for the session's method.
    // LIST and LSUB share one method, told apart by its first argument.
    static const Row rows[] = {
        {"CREATE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_CREATE(c.tag, c.arguments); }},
        {"DELETE", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_DELETE(c.tag, c.arguments); }},
        {"RENAME", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_RENAME(c.tag, c.arguments); }},
        {"SUBSCRIBE",
         [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_SUBSCRIBE(c.tag, c.arguments); }},
        {"UNSUBSCRIBE",
         [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_UNSUBSCRIBE(c.tag, c.arguments); }},
        {"LIST", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_LIST("LIST", c.tag, c.arguments); }},
        {"LSUB", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_LIST("LSUB", c.tag, c.arguments); }},
        {"COPY", [](AppCmdProcessor& s, const SessionCommand& c) { return s.IMAP_COPY(c.tag, c.arguments, 0); }},
        {"APPEND",
         [](AppCmdProcessor& s, const SessionCommand& c) {
             (void)c;
             // Takes nothing from the command here: the tag and arguments of an APPEND go to the
             // parse step set at the end of this function.
             s.IMAP_APPEND();
             return 0;
         }},
    };
    // Only fills in handlers of command rows that already exist, so the IMAP command table must be
    // in place before this call. A word without a row is passed over silently.
    for (const Row& r : rows)
        if (CommandRow* row = APP_find_command_row(kProtocolImap, r.word)) row->handler = r.handler;
    APP_imap_append_parse_step = [](AppCmdProcessor& s, const SessionCommand& c) {
        return s.IMAP_ZZZZ_APPEND_parse(c.tag, c.arguments);
    };
}
