#pragma once
// Archive copies: a copy of every message that arrives for a local account
// and of every message that leaves, kept in an archive tree outside the
// mailboxes. These routines choose the file of one copy, create the folders
// it needs and give it the next UID of the archive tree; the caller copies
// the message file there.
//
// Layouts (SMTP_ARCHIVE_DIR_STRUCTURE, i_conf_smtp_archive_dir_structure):
//   by date (0):   <ARCHIVE-IN>/<year>-<month>/<day>   incoming copies
//                  <ARCHIVE-OUT>/<year>-<month>/<day>  outgoing copies
//   by domain (1): <ARCHIVE>/<domain>/<user>/INBOX/<year>-<month>
//                  <ARCHIVE>/<domain>/<user>/OUTBOX/<year>-<month>
// Year, month and day are today's local date (i_today_*), without leading
// zeros; the stamp in the file name is UTC. File names are
// "<stamp>-<archive UID>-afdstRxv.eml".
//
// The archive UID: i_archive_uidnext, the next UID of the whole archive tree
// (past 4,294,967,295 it becomes 1), persisted as UIDNEXT in the archive's
// user.ini (s_archive_account_ini, cmap_archive_account). Every advance of
// it, by archive copies and by archive-view delivery alike, goes through
// APP_archive_take_name, so a UID is never given twice. It is handed out from
// memory; user.ini holds UIDNEXT a block ahead (taken under the record's
// lock), so a crash skips UIDs but never gives one again.

#include <string>

// The name <folder>/<stamp now>-<archive UID>-afdstRxv.eml.
// When no file of that name exists, the counter is advanced and persisted
// (cmap_archive_account and user.ini), and `path` (and `uid_text`, the UID
// the name carries) are set: 1. Otherwise (or for an empty folder) 0, no UID
// taken. Either output may be null.
int APP_archive_take_name(const std::string& folder, std::string* path, std::string* uid_text);

// Chooses the file of one archive copy. direction 0: incoming (the
// recipient's account), 1: outgoing (the sender's account); an empty user or
// domain counts as "unknown" in the domain layout. 1 with `out_path` set; 0
// with it empty when no path can be made (no out path, the root missing from
// the folder map, a user or domain that cannot be a folder name, a file of
// that name already there).
int APP_prepare_archive_copy(int direction, std::string* out_path, const std::string& user,
                             const std::string& domain);

// Creates today's archive folders: kinds 0 and 1 <ARCHIVE-IN> or
// <ARCHIVE-OUT>/<year>-<month>/<day>, kind 3 the INBOX and OUTBOX month
// folders of one account in the domain layout. Nothing is done when the root
// is not in the folder map or the folders exist. Returns 1.
int APP_make_archive_folder(int kind, const std::string& user, const std::string& domain);
