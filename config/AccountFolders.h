#pragma once
// Account folders: creating an account's folder tree, deleting an account,
// and measuring mailbox folders.
//
// An account of user U in domain D lives in <users folder of D>/U
// (<ROOT>/HOSTS/<D>/USERS/U, or <ROOT>/HOSTS/DEFAULT/USERS/U for the default
// domain), with its record info.ini and the mail folders FOLDERS,
// FOLDERS/INBOX, FOLDERS/SPAM, FOLDERS/<s_folder_sent>,
// FOLDERS/<s_folder_trash>, POP3 and POP3/INBOX. Account folders are created
// in lower case (an existing folder differing only in case is used).

#include "core/Text.h"

#include <atomic>
#include <cstdint>
#include <string>

// Not 0 while APP_get_folder_stats walks a folder (the number of walks
// running); the outbound queue's slot chooser skips counting while it is set.
extern std::atomic<int> i_disk_scan_busy;

// The folder of user `user` in `domain` ("" when the name cannot be a folder
// name: empty, ".", "..", "/", control characters, or a character forbidden
// in account names).
std::string APP_get_account_folder(const std::string& user, const std::string& domain);

// Creates the account folder and its seven mail folders, in that order
// (existing folders stay; failures are not looked at). 1, or 0 when the user
// name cannot be a folder name or an unexpected error interrupts it.
int APP_create_mailbox_folders(std::string user, std::string domain);

// Deletes the account named by `address` (user@domain, or a bare user for
// the default domain or the only account of that name): its info.ini, then
// its folder tree. A folder that does not lie strictly inside
// <ROOT>/HOSTS/<domain>/USERS/ (symbolic links resolved) is never deleted.
// When the account is not found: the reminder "Error: 0x8000EAF4" (console)
// or a trace line (service). Returns 1, also when not found; 0 when an
// unexpected error interrupts it.
int APP_delete_account(std::string address);

// True when `path` (resolved) lies strictly inside a folder
// <ROOT>/HOSTS/<domain>/USERS, i.e. is at least <...>/USERS/<name>.
bool APP_is_inside_users_folder(const std::string& path);

// When `folder` exists: raises i_disk_scan_busy, walks it with
// APP_walk_mail_folder and lowers the flag again; 1. Else 0 with every output left
// as it was. Every pointer may be null; outputs are only added to.
int APP_get_folder_stats(std::string folder, std::int64_t* total, int* count, std::string extension,
                         StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid);

// Walks `folder` recursively (symbolic links are not followed): every regular
// file adds its size to *total and goes to APP_tally_mail_file.
void APP_walk_mail_folder(std::string folder, std::int64_t* total, int* count, std::string extension,
                          StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid);

// The per-file step: when the last "."-separated part of `name` equals
// `extension` (ASCII case-insensitively), counts the file, appends `path` to
// the list, counts it under FOLDERS or POP3 by its path, and for "eml" raises
// *highest_uid to the UID field of a stored-message name.
void APP_tally_mail_file(std::string path, std::string name, int* count, std::string extension,
                         StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid);
