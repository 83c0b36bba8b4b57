#pragma once
// IMAP commands on the messages of the selected folder: FETCH with its body
// sections (ImapFetch.cpp, ImapFetchSections.cpp), STORE (ImapStore.cpp),
// SEARCH (ImapSearchCommand.cpp) and the UID forms of these and of EXPUNGE
// and COPY (ImapUid.cpp).
//
// Numbers. FETCH, STORE and SEARCH keep the sequence numbers the client
// knows while they run: the index is brought up to date with
// IMAP_ZZZZ_rescan_if_changed (vanished messages stay in place, new ones are
// appended) and what changed behind the session's back goes out as untagged
// lines (s_change_lines) just before the tagged completion. The only
// EXPUNGE lines such a command sends are those of messages it removed itself
// (UID STORE \Deleted with the account's auto-expunge), after its FETCH
// lines; STORE by number leaves those messages in place until the next
// command that may report expunges.
//
// Flags live in the message file names, so a flag change is a rename of the
// file (APP_set_message_flags) and an update of the message's index entry;
// nothing rescans the folder per message. FETCH BODY[] (and RFC822,
// RFC822.TEXT) sets \Seen that way for each message before its line is
// built, and the line then carries the new FLAGS.
//
// Another session may rename a message file (a flag change) or remove it
// while a command runs. FETCH, STORE, SEARCH and COPY find such a message
// again by its UID (MessageFileFinder) without rebuilding the index, and
// read it through a descriptor held for the whole message (PinnedMessage),
// so a renamed message is answered with its real data and new flags. Only
// a message whose UID is gone from the folder counts as expunged: FETCH,
// STORE and COPY then answer the rest (COPY nothing at all) and end with
// "NO [EXPUNGEISSUED]"; its EXPUNGE line follows at the next command that
// may send one.
//
// Every command takes the session's cs_message_index for its whole run; the
// dispatcher already runs one command of a session at a time.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "server/AppCmdProcessor.h"

// Installs FETCH, STORE, SEARCH and UID into the IMAP command table.
void APP_register_imap_message_handlers();

// The INTERNALDATE text of a message of the session's index: its file's
// modification time as an RFC 2822 local date ("Sun, 6 Dec 2026 09:05:01
// +0100"), as the scan that indexed the message listed it, else from the
// file itself. "" when neither can tell.
std::string APP_imap_internal_date(const AppCmdProcessor::MessageIndexEntry& entry);

// The same time as an IMAP date-time, "06-Dec-2026 09:05:01 +0100" (the
// day name dropped, the day of two digits); "" when the text is not of the
// form "[Sun, ]6 Dec 2026 09:05:01 +0100". Every INTERNALDATE goes out so.
std::string APP_imap_date_time(std::string_view rfc2822_date);

// Sets \Seen on one message of the index by renaming
// its file, found again by UID through `finder` when another session renamed
// it (*others_changed is then set when its flags had changed). true when the
// flags changed; false when they were already so or the rename failed.
class MessageFileFinder;
bool APP_imap_mark_seen(AppCmdProcessor::MessageIndexEntry& entry, MessageFileFinder& finder, bool* others_changed);

// Counts again what flag changes move in the index (recent messages, first
// unseen); the UID map and the sizes stay as they are.
void APP_imap_recount_flags(AppCmdProcessor::SessionMessageIndex& index);

// The answer of one body-section item of FETCH ("BODY[...]<o.l>" or
// "BODY.PEEK[...]<o.l>", any case) for a message whose whole text is
// `message`: appends " BODY[section]<o> {n}" CR LF and the bytes to `out`.
// *marks is set to true for a BODY[...] item (it sets \Seen), false for a
// peek. false (nothing appended) when the item is not a well-formed section
// item. A section that names no data of this message (a part that is not
// there, HEADER of a part that holds no message) gives an empty literal.
bool APP_imap_fetch_section(std::string_view item, std::string_view message, std::string& out, bool* marks);

// true when `item` is a FETCH attribute this server answers (any case):
// UID, FLAGS, INTERNALDATE, ENVELOPE, BODY, BODYSTRUCTURE, RFC822,
// RFC822.HEADER, RFC822.SIZE, RFC822.TEXT, or a well-formed section item.
// FETCH answers BAD for any other item.
bool APP_imap_fetch_item_known(std::string_view item);

// A command's own changes of the selected folder (renames, removals) should
// not make the next command rescan the whole folder. Begin before the
// changes, end after them with the number of folder changes the command
// noted (APP_note_folder_change, APP_set_message_flags): when the index was
// up to date before and nobody else changed the folder in between (the
// folder's change counter moved by exactly that number), the index is taken
// as up to date with the folder's new time.
struct ImapOwnChanges {
    std::string folder;
    std::string before;
};
void APP_imap_begin_own_changes(const AppCmdProcessor& session, ImapOwnChanges& changes);
void APP_imap_end_own_changes(AppCmdProcessor& session, const ImapOwnChanges& changes, std::uint64_t count);

// Takes the recent letters of the index's files for a session that may
// change its selected folder (APP_take_recent_messages), as its own
// changes; a read-only session leaves them.
void APP_imap_take_recent(AppCmdProcessor& session);

// Whether the session's index of its selected folder (one real folder) is
// up to date: nobody changed the folder since the index was last brought up
// to date or changed by the session itself, so every entry names its file
// as it is now. `now`, when given, takes the folder's time text read for it.
bool APP_imap_index_current(const AppCmdProcessor& session, std::string* now = nullptr);

// The arguments of `word` (FETCH, SEARCH) given as itself or after UID, with
// `uid_mode` set for UID; false for any other command.
bool APP_imap_command_args(const SessionCommand& cmd, const char* word, std::string& args, int& uid_mode);

// Takes, without waiting, the locks a command answered on the host thread
// holds: the session idle (no folder-monitor push, no other command) and its
// index, which must be current (no folder is listed there). False when
// either is busy or the index is not current (nothing held then). `now`
// takes the folder's time text the check read.
bool APP_imap_hold_idle_session(AppCmdProcessor& s, std::unique_lock<std::recursive_mutex>& exec,
                                std::unique_lock<std::recursive_mutex>& index, std::string& now);

// Runs a command on the host thread while APP_imap_hold_idle_session's locks
// are held, its rescan taking the folder time text `now` that was just read
// instead of reading it again.
void APP_imap_dispatch_held(AppCmdProcessor& s, const SessionCommand& cmd, std::string now);

// FETCH and UID FETCH on the host thread when the answer comes from memory
// and the page cache alone: the session idle with its index current, no
// \Seen to set, a few messages of small files all cached. 1 answered, 0
// (nothing sent) hands the command to a worker.
int APP_imap_fetch_on_host(AppCmdProcessor& s, const SessionCommand& cmd);

// SEARCH and UID SEARCH on the host thread when the criteria are judged on
// an up-to-date index alone (flags, numbers, sizes, dates of arrival) and
// the folder is not huge. 1 answered, 0 (nothing sent) hands it on.
int APP_imap_search_on_host(AppCmdProcessor& s, const SessionCommand& cmd);
