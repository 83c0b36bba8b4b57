#pragma once
// The accounts tab: the account list with its sort, filter, add, edit and
// delete, the console's account maps, and the account routines that every
// console tool creating or changing accounts goes through.
//
// Everything here runs on the console loop thread (the maps are plain maps
// of that thread).
#include "config/AccountRecord.h"
#include "core/AppState.h"

#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// Account key -> path of its info.ini, for every account the list shows.
// Rebuilds add new keys and drop vanished ones; delete drops its key at
// once; the account editor enters or moves a key when it adds or renames.
extern qor::TextMap cmap_gui_accounts;
// Address -> the same address, for every indexed account whose record loads
// (a bare key gets "@" and SMTP_PRIMARY_DOMAIN). Only ever added to.
extern qor::TextMap cmap_gui_account_addresses;
// Department -> "", for every non-empty DEPARTMENT of a listed account. Only
// ever added to.
extern qor::TextMap cmap_gui_departments;
// The current sort word of the list ("email" at start).
extern std::string s_gui_user_sort_key;

// The account key of a name and domain: the lower-cased (folded) name, or
// name "@" domain when the domain is not empty.
std::string APP_gui_account_key(const std::string& name, const std::string& domain);

// Rebuilds the account list (refresh 1 reports accounts that appeared or
// vanished without the console's doing). Console tools that changed
// accounts call it with refresh 1 and s_gui_user_sort_key.
void UpdateUserList(CQorMsrvDlgb& dlg, int refresh, const std::string& sort_word);

// Waits (bounded, about 5 s) for a running rebuild of the account index to
// end; false when one still runs.
bool APP_gui_wait_account_scan();

// After the console's own change to accounts: the index follows the disk.
// The users-folder watcher drops what changes while the console is busy, and
// a rebuild it started before the change may publish a map without it; so
// this waits for a running rebuild to end (bounded) and rebuilds once more.
void APP_gui_settle_account_index();

// Loads the account of a list key (user@domain or a bare user) with INIPATH
// and HOMEPATH; 1 found, else 0 (APP_is_user_present's 0 and -1).
int APP_gui_load_account(const std::string& key, AccountRecord* record);

// One account save. For a new account `loaded_name` is empty; for an
// existing one it and `loaded_domain` are the values the account had when
// it was loaded, and `key` is its list key.
struct AccountSave {
    std::string key;
    std::string loaded_name;
    std::string loaded_domain;
    std::string name;      // as edited (trimmed by the save)
    std::string domain;    // as edited ("" for the default domain)
    AccountRecord fields;  // record keys to set; PASSWORD (clear) starts the password rule
    bool overwrite = false;  // new account whose info.ini exists: replace it (UIDNEXT above the stored mail)
};

// The results of APP_gui_save_account.
inline constexpr int kAccountSaved = 1;     // saved (or nothing to save)
inline constexpr int kAccountExists = 0;    // a new account that already exists
inline constexpr int kAccountRefused = -1;  // refused or failed; `message` says why

// Saves an account. A new account gets its folders, the defaults and the
// fields, written whole; an existing one is changed by a read-modify-write
// under its lock (keys not in `fields` keep the values on disk). A rename
// (other name without regard to case, or other domain) is refused while the
// mail service runs; it moves the folder first (never replacing one, never
// onto a name that differs only in case) and writes the record at its new
// place, moving the folder back when that write fails. The console maps and
// the account index follow. `message` gets the administrator's text of a
// refusal; `ini_path` (when given) the record's path after a save.
int APP_gui_save_account(AccountSave save, std::string* message, std::string* ini_path = nullptr);

// Deletes the account of a list key (record, then folder tree) and drops the
// key from cmap_gui_accounts. 1 done (also when not found: APP_delete_account
// shows its message), 0 on an unexpected error.
int APP_gui_delete_account(const std::string& key);

// Registers the tab's first fill, account-change message and event-table
// entries.
void APP_register_accounts_tab();

}  // namespace qor::console
