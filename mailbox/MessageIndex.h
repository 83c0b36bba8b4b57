#pragma once
// The mailbox store as the IMAP and POP3 sessions read it, and the session
// message index built from it.
//
// The store. A mailbox folder is a directory; its messages are its "*.eml"
// files, each named "<stamp>-<UID>-<flags>.eml" (see message/FolderListing.h
// for the letters). The name alone carries the UID and the flags, so every
// count is made from file names and every flag change is a rename. A
// message file is always found by listing its folder and matching the UID,
// never by building a name.
//
// The index (AppCmdProcessor::MessageIndex, declared in the session's
// "POP3 maildrop" block). AppCmdProcessor::CMD_LIST lists the current
// folder, orders the message files by UID and numbers them from 1: those are
// the IMAP sequence numbers and the POP3 message numbers. While it builds the
// index it repairs the files whose UID field is missing, empty, not a
// number, or the same UID as the file stored just before: each gets a fresh
// UID of the account (APP_prepare_local_delivery) and is renamed in place;
// it is indexed by the next scan. An IMAP scan replaces the index; a POP3
// scan only ever adds to an empty one (message numbers stay fixed for the
// session). Only regular files are indexed: a folder or a symbolic link that
// happens to end in ".eml" is never served as a message.
//
// The folder-time cache (cmap_folder_time) tells an IMAP session cheaply
// whether its selected folder changed since it last looked: folder key ->
// APP_folder_time_text. The text joins the folder's modification and change
// times to the nanosecond with an in-process change counter that every
// writer of this process raises with APP_note_folder_change after it adds,
// renames or removes a message file, so a change is seen even when it falls
// within the file system's time-stamp granularity.
//
// Threads. The index belongs to one session; a scan holds the session's
// cs_message_index while it rebuilds it, and i_scan_running keeps a second
// scan of the same session out (it returns 0 at once). cmap_folder_time and
// the change counters are process-wide and locked per call.

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/AppState.h"
#include "delivery/FolderTimes.h"
#include "server/AppCmdProcessor.h"

using MessageIndexEntry = AppCmdProcessor::MessageIndexEntry;
using SessionMessageIndex = AppCmdProcessor::SessionMessageIndex;
using MessageScanMaps = AppCmdProcessor::MessageScanMaps;

// ---- message file names -----------------------------------------------------

// The UID and flags fields of a message file name, read leniently: the part
// of the name before its first "." is split at "-" (a run of "-" is one
// separator); the first field (the stamp) is ignored, the second is the UID
// text, the third the flags text (either may be empty). false when ".eml"
// does not occur in the name (the file is no message).
bool UTL_mailbox_split_message_name(std::string_view name, std::string& uid_text, std::string& flags);

// true when the UID text is a usable UID: 1 to 20 digits, a value from 1 to
// 2^64 - 1 (stored in *value when given). Leading zeros are allowed.
bool UTL_mailbox_uid_value(std::string_view uid_text, std::uint64_t* value);

// Flag tests on a flags text; each is false unless the text is exactly eight
// letters long. Letter 3 "d" not deleted, letter 4 "s" unseen, letter 6 "R"
// recent.
bool UTL_mailbox_flags_valid(std::string_view flags);
bool UTL_mailbox_flags_recent(std::string_view flags);  // not deleted and recent
bool UTL_mailbox_flags_unseen(std::string_view flags);  // not deleted and unseen

// ---- the folder-time cache ----------------------------------------------------

// cmap_folder_time (core/AppState.h): folder key -> time text of the
// folder when a session last looked.

// APP_folder_key, APP_folder_time_text and APP_note_folder_change:
// delivery/FolderTimes.h.

// ---- scanning and building ------------------------------------------------------

// What the list and build steps ask of their caller.
struct MessageScanHooks {
    std::function<bool()> stopping;  // the session's stop flag (may be empty)
    std::function<void()> touch;     // refresh the session's activity tick (may be empty)
    // Gives the file a fresh UID in its folder; true when it was renamed.
    // Empty: files needing a repair are only left out of the index.
    std::function<bool(const std::string& path, const std::string& flags)> repair;
};

// Lists the entries of `real_folder` whose names match the shell pattern
// (case-insensitively, as the "*.eml" pattern of the store does) into the
// scan maps, through combine_dirlist_map; `virtual_folder` is the folder's
// virtual path for the virtual-path map. Only regular files are listed.
// Without `with_times` the time maps are left alone (POP3 never reads them).
// A name that vanishes between the directory read and its status (another
// session renamed or removed the file) makes the folder be read again, up
// to four times, so that a renamed message is not missed.
// The stop flag is tested (and the activity tick refreshed) every 200
// entries; a set flag ends the listing. 1 when the folder could be read, 0
// otherwise (nothing added).
int APP_list_message_folder(const std::string& real_folder, const std::string& virtual_folder,
                            const std::string& pattern, MessageScanMaps& scan, const MessageScanHooks& hooks,
                            bool with_times = true);

// Builds (adds to) the index from the scan maps: the listed regular files
// whose names hold ".eml", in ascending UID order, numbered on from the
// index's message count. A file whose UID field is unusable, or whose UID
// equals that of the file stored just before it, is repaired through the
// hook and left out (it is removed from the scan maps). The stop flag is
// tested (and the tick refreshed) every 400 names; a set flag ends the build
// with what was indexed so far.
void APP_build_message_index(SessionMessageIndex& index, MessageScanMaps& scan, const MessageScanHooks& hooks);

// Gives a message file a fresh UID of the account: asks local delivery for a
// new message file name (account `user`@`domain`, IMAP folder `folder`, the
// file's own `flags`, no spam mark, archive mode `archive_view`) and renames
// the file to that name in its own folder (never replacing a file). 1 when
// renamed, 0 when no name came or the rename failed (the file stays).
int APP_repair_message_uid(const std::string& path, const std::string& flags, const std::string& user,
                           const std::string& domain, const std::string& folder, int archive_view);

// ---- the IMAP counting core ------------------------------------------------------

// The counting core of IMAP STATUS in internal mode (reports expunged
// messages and flag changes of the selected folder against the index that
// is about to be replaced): (session, arguments "\"<folder>\" (UNSEEN
// RECENT)"). Installed by the IMAP handlers; while it is null an IMAP rescan
// reports nothing.
using ImapChangeReport = int (*)(AppCmdProcessor& session, const std::string& arguments);
extern ImapChangeReport APP_imap_status_internal;

// ---- bringing an index up to date -------------------------------------------------

// What one merge found, in the numbering the client knows.
struct MessageIndexChanges {
    // Sequence numbers to report as expunged, in order, each as it stands
    // after the ones before it were removed ("* n EXPUNGE").
    std::vector<std::int32_t> expunged;
    // Sequence numbers (after the removals) whose flags changed.
    std::vector<std::int32_t> flags_changed;
    std::int32_t added = 0;       // messages appended at the end
    bool deferred = false;        // messages vanished but were kept (allow_expunge false)
};

// Merges `fresh` (a new index of the same folder, as APP_build_message_index
// makes it) into `index`, matching messages by UID only (a file name carries
// the flag letters, so a renamed file is the same message). Messages of the
// index that `fresh` lacks are removed when `allow_expunge` is true and kept
// (numbers unchanged, deferred set) otherwise; messages still there take the
// fresh flags, path, name and size; messages new to the index are appended
// in UID order. The counts, UID bounds and the UID map are made again.
void APP_merge_message_index(SessionMessageIndex& index, const SessionMessageIndex& fresh, bool allow_expunge,
                             MessageIndexChanges& changes);

// Adds one message file of `real_folder` (its name `name`, the folder's
// virtual path `virtual_folder`) to the end of the index, as a listing and
// a build would: for a file the session has just stored itself, so that
// its index need not list the folder again. 1 when added; 0 (index
// unchanged) when the file is gone or no regular file, its name holds no
// usable UID, or the UID does not come after every UID of the index.
int APP_index_add_message_file(SessionMessageIndex& index, const std::string& real_folder,
                               const std::string& virtual_folder, const std::string& name);
// Whether the message files of a folder (names "*.eml", any case) are
// exactly the index's files, by name: no message came, went or changed its
// flags. Reads the directory only; false whenever in doubt (a name that is
// no plain file, an entry reported gone).
bool APP_folder_names_match_index(const std::string& real_folder, const SessionMessageIndex& index);

// Makes the counts, the first unseen, the total size, the UID bounds and the
// UID map of an index again from its entries.
void APP_recount_message_index(SessionMessageIndex& index);

// Makes the flag counts (recent, first unseen, the STATUS counts) of an
// index again from its entries.
void APP_count_message_flags(SessionMessageIndex& index);
// Moves the flag counts by one message's change: the entry of `seq` holds
// its new flags and recent mark, `old_flags` and `old_recent` what it had.
// Every change to an entry's flags or recent mark either goes through here
// or is followed by a whole count.
void APP_message_flags_changed(SessionMessageIndex& index, std::int32_t seq, const std::string& old_flags,
                               bool old_recent);

// Watches one entry while a command works on it: on leaving the scope, a
// change of its flags or recent mark moves the index's counts
// (APP_message_flags_changed), whichever way the scope is left.
class MessageFlagsWatch {
public:
    MessageFlagsWatch(SessionMessageIndex& index, std::int32_t seq);
    ~MessageFlagsWatch();
    MessageFlagsWatch(const MessageFlagsWatch&) = delete;
    MessageFlagsWatch& operator=(const MessageFlagsWatch&) = delete;

private:
    SessionMessageIndex& index_;
    std::int32_t seq_;
    std::string flags_;
    bool recent_ = false;
};

// \Recent. A file's recent letter means that no session has shown the
// message yet. A session that may change the folder takes the letters it
// finds (APP_take_recent_messages): it clears each on disk and shows
// \Recent itself, so one message is recent in one session only. A
// read-only session shows the letters as it finds them and leaves them.
// The entry's `recent` holds what the session shows; its flags text holds
// the file's letters. A build sets `recent` from the file's letter (not
// deleted and recent); a merge keeps it for the messages the index knew.

// The flags text with the recent letter cleared.
std::string APP_message_flags_without_recent(std::string flags);
// The entry's flags with the recent letter as the session shows it.
std::string APP_message_session_flags(const MessageIndexEntry& entry);
// Takes the recent letters of the index's files (renames each file to its
// name without the letter); a message is recent for the session when its
// rename succeeded, and not when another session took it first. Recounts
// the index when any was taken; returns how many were.
std::int32_t APP_take_recent_messages(SessionMessageIndex& index);

// The name of a message file with its flags field replaced by `flags`
// (eight letters); "" when the name has no flags field to replace.
std::string APP_message_name_with_flags(const std::string& name, const std::string& flags);

// Renames the message file of `entry` so that its name carries `flags`, and
// updates the entry (flags, path, name). Never replaces a file. Notes the
// folder change. 1 renamed (or the flags were already so), 0 failed.
int APP_set_message_flags(MessageIndexEntry& entry, const std::string& flags);

// ---- finding a message file again ---------------------------------------------------

// Flags live in the file names, so another session's flag change renames a
// file this session's index still names. Commands find the message again by
// its UID with a finder instead of rebuilding the index, which would
// renumber the messages under a running command. One finder serves one
// command: it lists a folder at the first miss and lists it again only when
// that listing has fallen behind.
class MessageFileFinder {
public:
    // Called when the entry's file is not under its name. 1: a file of the
    // entry's UID is in its folder; the entry's path, name, lower-case name
    // and flags now follow it (*flags_changed, when given, is set to true
    // when the flags differ from those the entry held). 0: no file of that
    // UID is left (the message was expunged, or the folder cannot be read).
    int refind(MessageIndexEntry& entry, bool* flags_changed = nullptr);

private:
    void list(const std::string& folder);
    std::string folder_;                                   // the folder listed last ("" none)
    std::unordered_map<std::uint64_t, std::string> names_;  // UID -> file name in that listing
};

// A message file held open while a command reads it. Its bytes stay
// readable under path() (the descriptor's "/proc/self/fd/<n>" name, or the
// file's own path where /proc is not mounted) whatever another session
// renames or removes meanwhile.
class PinnedMessage {
public:
    PinnedMessage() = default;
    PinnedMessage(const PinnedMessage&) = delete;
    PinnedMessage& operator=(const PinnedMessage&) = delete;
    ~PinnedMessage() { release(); }
    bool pinned() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    void release();
    void hold(int fd, std::string path);  // takes over the descriptor

private:
    int fd_ = -1;
    std::string path_;
};

// Opens the message file of `entry` for reading (a regular file, never
// through a symbolic link), finding it again by UID when its name is gone.
// 1 opened (`pin` holds it; *flags_changed as MessageFileFinder::refind
// sets it); 0 the message is gone; -1 the file is there but could not be
// opened, or kept moving away under every try.
int APP_pin_message_file(MessageIndexEntry& entry, MessageFileFinder& finder, PinnedMessage& pin,
                         bool* flags_changed = nullptr);

// Whether the entry's file is under its name, found again by UID when it is
// not (MessageFileFinder::refind): 1 there, 0 the message is gone, -1 it is
// no regular file or kept moving away under every try.
int APP_locate_message_file(MessageIndexEntry& entry, MessageFileFinder& finder, bool* flags_changed = nullptr);

// Changes the flags of a message to what `change` makes of its current
// flags, renaming its file (APP_set_message_flags). When another session
// renamed the file meanwhile it is found again by UID and `change` is
// applied to the flags it carries now, so that no other change is lost.
// 1 done (or nothing to change), 0 the rename failed, -1 the message is gone.
int APP_change_message_flags(MessageIndexEntry& entry, MessageFileFinder& finder,
                             const std::function<std::string(const std::string&)>& change,
                             bool* flags_changed = nullptr);
