#pragma once
// What the IMAP folder commands share: CREATE, DELETE, RENAME, SUBSCRIBE and
// UNSUBSCRIBE (ImapFolders.cpp), LIST and LSUB (ImapList.cpp), COPY
// (ImapCopy.cpp) and APPEND (ImapAppend.cpp).
//
// Names. A mailbox name from the client (atom, quoted string with its
// escapes undone, or literal) is modified UTF-7 unless the session enabled
// UTF-8; inside the server it is UTF-8 with "/" between levels, INBOX
// canonical. It reaches the disk only through UTL_imap_resolve_mailbox_path
// (message/ImapMailboxName.h): every existing level is found without regard
// to case, so no command creates a name that differs from an existing one
// only in case, and nothing leaves the account's folder tree.
//
// Subscriptions. A folder is subscribed unless it holds the marker file
// kImapUnsubscribedMarker. The marker lives inside the folder, so it moves
// with the folder on RENAME and goes with it on DELETE. A folder a client
// makes (CREATE, and the superior levels CREATE or RENAME make on the way)
// starts with the marker: creating a mailbox does not subscribe to it. The
// folders the server makes itself (INBOX and the standard folders) carry
// none. LSUB lists the subscribed folders; with "%" at the pattern's last
// level an unsubscribed folder that has a subscribed one below it is listed
// \Noselect.
//
// Folder changes (create, delete, rename) of the whole process are
// serialised by one lock, so two sessions never create two spellings of one
// name at the same moment.

#include <mutex>
#include <string>
#include <string_view>

#include "server/AppCmdProcessor.h"

inline constexpr const char* kImapUnsubscribedMarker = ".imap-unsubscribed";

// Held around every folder create, delete and rename of IMAP sessions.
std::recursive_mutex& APP_imap_folder_lock();

// The first argument of an argument text (a literal, a quoted string with
// its escapes undone, or an atom) in `name`, and what follows it, trimmed,
// in `rest`. false when the text is empty or its first argument is
// malformed (a literal shorter than announced, an unclosed quote).
bool APP_imap_read_mailbox_arg(std::string_view args, std::string& name, std::string& rest);

// The name as the server holds it: decoded from modified UTF-7 unless the
// session is in UTF-8 mode.
std::string APP_imap_wire_to_name(const AppCmdProcessor& session, const std::string& wire);

// True when the session may change nothing in its folders (the archive
// viewer, remote wipe).
bool APP_imap_view_read_only(const AppCmdProcessor& session);

// The account's UIDVALIDITY text as the session reports it (the archive
// counter's in archive view); the account record is read afresh.
std::string APP_imap_uidvalidity(AppCmdProcessor& session);

// True when the real folder carries the unsubscribed marker.
bool APP_imap_folder_unsubscribed(const std::string& real_folder);

// true when a folder name taken from the wire may name a new folder: in
// UTF-8 mode (ENABLE UTF8=ACCEPT) it must be well-formed UTF-8, or sessions
// without that mode could never name it again.
bool APP_imap_new_name_acceptable(const AppCmdProcessor& session, const std::string& name);

// Installs CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE, LIST, LSUB, COPY
// and APPEND (with its parse step) into the IMAP command table. Called by
// APP_register_imap_handlers.
void APP_register_imap_folder_handlers();
