#pragma once
// Two tools of the account editor that work on an account's stored mail:
// renumbering the UIDs of its IMAP messages ("IMAP UID Optimization") and
// importing a folder tree of .eml files into its mailbox.
//
// The editor's handlers CUserEditor::OnOptimizeUids and
// CUserEditor::OnImportMail call APP_editor_optimize_uids with the account
// the editor loaded and APP_editor_import_mail with the fields the page
// shows (read back first).
//
// Renumbering and the service: the service hands out UIDs from blocks it
// keeps in memory (delivery/LocalDelivery.h). Before anything is renamed the
// console asks the service, through DEBUG_PIPE "KICKUSER:<name>", to close
// the account's sessions and drop its UID blocks, and waits for the answer
// (status record 3.1.10). The renumbering then runs under the account's lock,
// with UIDVALIDITY already raised in the record, so a delivery meanwhile
// waits for the lock and gets a UID of the new numbering.
#include "config/AccountRecord.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qor::console {

// The service's answer to a kick request (status reader thread).
void APP_note_kickuser_answer(const std::string& user);

// Writes DEBUG_PIPE "KICKUSER:<user>" and sets `ticket`, the ticket to wait
// with; false when config.ini refused the value (nothing was written).
bool APP_request_kickuser(const std::string& user, std::uint64_t& ticket);
// When the service runs, waits up to `wait` for its answer to the request
// of `ticket`: true when it answered (or does not run), false when it runs
// and did not answer in time.
bool APP_wait_kickuser_answer(std::uint64_t ticket, const std::string& user, std::chrono::milliseconds wait);

struct UidOptimizeResult {
    // 0 renumbered; 1 no account ("Error: 0x8000EAF4"); 2 a backup account
    // without an archive folder ("Error: 0x8000EAF5"); 3 nothing to renumber;
    // 4 the record could not be changed (nothing renamed).
    int status = 0;
    int optimized = 0;        // N of the notice
    std::uint64_t uidnext = 0;  // the record's UIDNEXT afterwards
    int failed_renames = 0;
};

// The renumbering of account `name` in `domain` (steps after the kick and
// the question): suspends the account and raises UIDVALIDITY, renames the
// messages (other folders first in walk order, INBOX last, above the highest
// POP3 UID), then sets UIDNEXT to the larger of the last UID + 2 and the
// highest UID found by a rescan + 1, and enables the account. Everything
// from the suspension on runs under the account's lock.
UidOptimizeResult APP_renumber_account_uids(const std::string& domain, const std::string& name);

// The handler body of "IMAP UID Optimization" (dialogs included) for the
// account the editor loaded (`name` in `domain`; an empty name while the
// editor adds an account). The kick request is written only after the
// administrator has answered Yes, and emptied again when the handler ends.
int APP_editor_optimize_uids(const std::string& domain, const std::string& name);

struct MailImportResult {
    int status = 0;  // 0 done; 1 listing failed; 2 no account; 3 no "Imported" folder
    int imap = 0;    // copies stored in IMAP folders
    int pop3 = 0;    // copies stored in POP3/INBOX
    std::vector<std::string> unreadable;  // files without a readable header
    std::vector<std::string> headerless;
    std::vector<std::string> refused;     // files whose folder name is refused
};

// The IMAP folder of a file found at `path` below the picked folder
// `picked`: "Imported", then its sub-folders joined by "/".
std::string APP_import_folder_name(const std::string& picked, const std::string& path);

// The flags of an imported message from its Status and X-Status headers.
std::string APP_import_flags(const std::string& status, const std::string& x_status);

// Imports every .eml file below `picked` into account `name` of `domain`.
MailImportResult APP_import_mail_folder(const std::string& picked, const std::string& domain,
                                        const std::string& name, bool imap, bool pop3);

// The handler body of the .eml import (dialogs included).
int APP_editor_import_mail(const AccountRecord& fields, const std::string& name);

}  // namespace qor::console
