#pragma once
// Local delivery: where a new message of a local account is stored and under
// which name, with the account's next IMAP UID reserved for it. Nothing here
// writes message data; the caller copies the message into the paths it gets.
//
// Stored messages are named "<stamp>-<UID>-<flags>.eml" (MessageFileName):
// the 18-digit UTC stamp "%04d%02d%02d%02d%02d%02d%04d", the UID as decimal
// text, and the eight MessageFlags letters A F D S T R X V (upper case set):
// new mail "afdstRxv" (s_flags_new), copies into "Items Sent" and "Deleted
// Items" "afdStrxv", the seventh letter "X" for mail from a session with a
// spam score. Mailbox layout below the account's HOMEPATH: FOLDERS/<folder>
// (IMAP; folder levels are sub-folders) and POP3/INBOX.
//
// UIDs: handed out from memory in blocks of the account's UIDNEXT; taking a
// block advances UIDNEXT in info.ini past it under the account's lock
// (config/AccountRecord.h), so no two messages of an account ever get the
// same UID, and UIDNEXT in the file lies beyond every UID handed out (a
// crash skips UIDs, never reuses one). No process-wide lock is taken. After
// 4,294,967,295 UIDNEXT starts again at 1 and UIDVALIDITY rises by one
// (itself past 4,294,967,295 becoming 1); the message taking 4,294,967,295
// keeps it. The archive view uses the archive tree's own counter, which has
// one lock for every user of it (delivery/Archive.h).
//
// Folder names come from outside (IMAP clients, filter rules): a name holding
// % < > : " \ | * ? or a control character, or with an empty, "." or ".."
// component, is refused; the folder found is resolved case-insensitively
// below the account's FOLDERS folder and never lies outside it.

#include <atomic>
#include <string>

// Mails filed into SPAM (shown on the console as IDH_GARBAGE_COUNT); the
// filter engine counts into it too.
extern std::atomic<int> i_mail_garbage;

// Prepares a new message of account `user` in `domain`. Arguments in order:
//  stamp         exactly 18 digits: used as the stamp of the name (the
//                console refiling a message); anything else: the current time
//  archive_mode  0 ordinary; 1 or more: the IMAP session views the archive
//  imap_path     out: full path below FOLDERS (archive mode: the archive path)
//  pop3_path     out: full path below POP3/INBOX (empty in archive mode)
//  file_name     out: the bare MessageFileName (empty in archive mode)
//  message_id    out: UIDVALIDITY text, UID text, "@" and s_host_name
//                (empty in archive mode)
//  user, domain  the account (the domain is lower-cased)
//  folder        IMAP folder with "/" between levels; empty: INBOX, or SPAM
//                when spam_score > 0 (which raises i_mail_garbage)
//  flags         in and out: MessageFlags; empty or null means s_flags_new;
//                spam_score > 0 sets the seventh letter to "X"
//  spam_score    of the receiving session, 0 when none
//  uid           out: decimal text of the UID given
//  lock          kept for the callers; the account's own lock and UID block
//                (and the archive counter's) serialise what must be
// Any out argument may be null; imap_path, pop3_path and file_name are
// emptied on entry. Creates the IMAP folder (not in archive mode). Returns 1,
// or 0 with the out paths empty for: a refused folder name, flags that are
// not letters only, flags shorter than seven letters with a spam score, a
// domain that is neither served nor covered by "default", an unknown
// account, a record that cannot be updated, and in archive mode an archive
// file of that name already there. The account record and the counters
// change only on success.
int APP_prepare_local_delivery(const std::string& stamp, int archive_mode, std::string* imap_path,
                               std::string* pop3_path, std::string* file_name, std::string* message_id,
                               const std::string& user, const std::string& domain, const std::string& folder,
                               std::string* flags, int spam_score, std::string* uid, int lock);

// The account's next UID as IMAP reports it: the next UID its block in this
// process hands out while that block stands, else `file_value` (the UIDNEXT
// of the account's info.ini).
std::string APP_account_uidnext(const std::string& ini_path, const std::string& file_value);

// Drops the UID blocks this process holds for every account whose folder is
// named `user` (any domain; the part before an "@" when one is given): the
// next delivery to it takes its UID from the record under the account's
// lock. The console asks for it (DEBUG_PIPE "KICKUSER:") before it
// renumbers an account's messages; the service then answers with status
// record 3.1.10 "KICKUSER:<user>" once no UID of the old blocks can be
// handed out any more. Returns the number of blocks dropped.
int APP_drop_account_uid_blocks(const std::string& user);

// Prepares a copy into folder `folder` ("/" between levels, one leading "/"
// dropped) of account `user` in `domain`: out_path = <HOMEPATH>/FOLDERS/
// <folder>/<stamp now>-<UIDNEXT>-<flags>.eml with flags "afdStrxv" for
// "Items Sent" and "Deleted Items" (any case) and "afdstRxv" otherwise;
// creates the folder and advances the account's UIDNEXT as above. 1, or 0
// with out_path empty (refused folder name, unknown account, record not
// updated).
int APP_prepare_folder_copy(std::string* out_path, const std::string& user, const std::string& domain,
                            const std::string& folder);

// Stores a copy of the message file `source` in the postmaster mailbox of
// the default host (the folder HOSTS/DEFAULT/USERS/postmaster made at start:
// FOLDERS/INBOX and POP3/INBOX), where mail to postmaster@<served domain>
// goes when no account takes it. That mailbox has no record: a new message
// takes the UID after the highest one stored there (under cs_local_delivery).
// 1 when at least one copy was stored (*stored_path names it), else 0.
int APP_store_in_postmaster_mailbox(const std::string& source, std::string* stored_path);
