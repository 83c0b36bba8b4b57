#pragma once
// Account records: one account's settings, kept in "info.ini" in the
// account's folder <ROOT>/HOSTS/<domain>/USERS/<user>/info.ini, and in memory
// as an AccountRecord (exact, upper-case keys; switches "1" / "0").
//
// The file: "# THIS FILE IS STORED IN UTF8 NO BOM", then CR LF lines
// key=value; CC_TO and CC_TO_OUT (comma lists), AUTOREPLY and USER_COMMENT
// (escaped: CR "\r", LF "\n", "=" "%3D") come last. Passwords are stored only
// enciphered (PASSWORDSHADOW, CROPASSWORDSHADOW, CRWPASSWORDSHADOW,
// PASSWORD_LASTONE); the clear forms PASSWORD, CROPASSWORD, CRWPASSWORD and
// PASSWORD_LAST, and INIPATH, HOMEPATH and TRIGGER_REWRITE_INI, live only in
// memory.
//
// Locking: every read-modify-write of a record holds that account's lock
// (AccountLock): a per-account mutex inside the process, keyed by the folded
// path of the record, and an flock on the account's folder across processes
// (the record itself is replaced by rename, so its inode is no stable lock
// target). Use APP_update_user_ini or APP_take_next_uid rather than a bare
// load followed by a write. APP_write_user_ini takes the lock too, so a
// whole-record write never lands in the middle of someone's update. The lock
// is re-entrant within a thread.

#include "core/AppState.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using AccountRecord = qor::TextMap;

namespace qor {

class AccountLock {
public:
    // Locks the account whose record is at `ini_path` (blocks until granted).
    explicit AccountLock(const std::string& ini_path);
    ~AccountLock();
    AccountLock(const AccountLock&) = delete;
    AccountLock& operator=(const AccountLock&) = delete;

    struct Slot;

private:
    std::shared_ptr<Slot> slot_;
};

// The MD5 of UTF-8 text as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

}  // namespace qor

// Sets every key a new account gets (replacing values already present).
// `name` is not used. 1, or 0 when no record is given.
int APP_init_account_defaults(AccountRecord* record, std::string name);

// Loads the record file at `path` (at most 65,536 bytes, through the
// small-file cache) into `record`; keys already in the record stay unless the
// file or a default replaces them. When the read fails while the file exists:
// with `retry` up to six more attempts 500 ms apart, else one more at once.
// Defaults for missing keys, the daily counters, unescaping, deciphered
// passwords and the derived switches are applied even when the read failed.
// 1 when the file was read, 0 otherwise (also for an empty path or no record).
int APP_load_user_ini(std::string path, AccountRecord* record, int retry);

// Writes the whole record to `path` (replacing the file atomically) under the
// account's lock. UIDNEXT never goes down: when the file holds a larger
// UIDNEXT under the same UIDVALIDITY (UIDs were taken since the record was
// read), the file's value is kept. Updates the record's FEATUREDIGEST, the enciphered password
// keys and, when `name` is not empty, the HTDIGEST keys before writing.
// Values of plain keys never hold CR or LF: a line break there is written as
// a blank, so no value can add a line of its own. 1 written, 0 otherwise
// (no record, empty path, shutting down, write failed).
int APP_write_user_ini(std::string path, AccountRecord* record, std::string name);

// Read-modify-write under the account's lock: loads the record at `path`
// (with retries) into a fresh map, runs `change` on it, and writes it back
// with `name` when `change` returns true. 1 when the record was read and
// (when asked) written, 0 otherwise; `change` does not run when the read
// fails.
int APP_update_user_ini(const std::string& path, const std::string& name,
                        const std::function<bool(AccountRecord&)>& change);

// Takes the next IMAP UID of the account: under the account's lock reads
// UIDNEXT (a missing, empty or zero value counts as 1), stores that value
// plus one (a value that would pass 4,294,967,295 becomes 1) and returns the
// value taken. Concurrent callers, in this process or another, never get the
// same value. 0 when the record cannot be read or written.
std::uint32_t APP_take_next_uid(const std::string& path, const std::string& name);
