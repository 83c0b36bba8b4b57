// Saving an account from the console: new accounts, changes by
// read-modify-write under the account lock, and renames.
#include "console/AccountsTab.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"
#include "server/ServiceControl.h"

#include <cstdio>

namespace qor::console {

namespace {

constexpr const char* kAlreadyExists = "Unable to add account, this account name has already existed";
constexpr const char* kInUse =
    "The account is now being used so the user name cannot modified. Please try again later";

// Gives "" for a missing key, which lets save_existing treat a record without INIPATH like one
// that failed to load.
std::string value_of(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

bool has_control_chars(const std::string& text)
{
    // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up could be negative as plain
    // char and would then pass for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Counts characters by leaving out continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts, A9 does
// not, so the length is 1.
std::size_t utf8_length(const std::string& text)
{
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string without_nul(std::string text)
{
    // Removes each NUL wherever it stands and joins the rest, so the text behind it is kept.
    std::erase(text, '\0');
    return text;
}

// The fields onto a record, with the saving rules of the editor's table.
// ALIAS is never taken from the fields: the record keeps the value it has.
void apply_fields(AccountRecord& r, const AccountRecord& fields)
{
    for (const auto& [key, raw] : fields) {
        std::string value = without_nul(raw);
        // INIPATH and HOMEPATH describe where a loaded record lies and are not settings, so they
        // must not be copied from the fields either.
        if (key == "ALIAS" || key == "INIPATH" || key == "HOMEPATH") continue;
        if (key == "PASSWORD") continue;  // below
        // An untouched date placeholder means no expiry date, and a quota that is not a number is
        // stored as empty rather than as stray text.
        if (key == "EXPDATE" && ascii_iequal(UTL_str_trim_a(value), "YYYY-MM-DD")) value.clear();
        if (key == "QUOTA_MB" && !UTL_str_is_digits_a(value)) value.clear();
        if (key == "AUTHENTICATEWITH" && value.empty()) value = "PASSWORD";
        r[key] = value;
    }
    auto pw = fields.find("PASSWORD");
    // Without a PASSWORD field the stored password and its change date stay as they are; the same
    // holds below when the password given equals the stored one.
    if (pw == fields.end()) return;
    const std::string password = without_nul(pw->second);
    // Must be read before PASSWORD is overwritten, since it becomes PASSWORD_LAST.
    const std::string previous = value_of(r, "PASSWORD");
    if (password == previous) return;
    UTL_time_refresh_today();
    int year = 0, month = 0, day = 0;
    UTL_time_get_today(&year, &month, &day);
    char date[40];
    // No zero padding: 7 March 2025 gives "3/7/2025". Three ints of up to 11 characters, two
    // slashes and the terminator need 36 bytes, so 40 are enough.
    std::snprintf(date, sizeof date, "%d/%d/%d", month, day, year);
    r["PASSWORD_LAST_UPDATED_ON"] = date;
    // Clear text in memory: the record writer stores it enciphered.
    r["PASSWORD_LAST"] = previous;
    r["PASSWORD"] = password;
}

// The snapshot is copied, changed and published as a whole, so readers holding the old one are not
// disturbed. An empty path keeps the key but marks it as having no record, which UpdateUserList
// skips.
void index_set(const std::string& key, const std::string& path)
{
    auto index = *cmap_account_index.snapshot();
    index[key] = path;
    cmap_account_index.replace(std::move(index));
}

bool served_domain(const std::string& domain)
{
    // The empty domain stands for the default one and needs no entry. Other names are folded
    // before the lookup.
    if (domain.empty()) return true;
    return cmap_domains.contains(qor::casefold(domain));
}

// Creates the account in a fixed order: refusals first, then the UID scan, the folders, the record
// and last the maps, so the console lists an account after its record has been written.
int save_new(AccountSave& s, std::string* message, std::string* ini_path)
{
    auto say = [&](const std::string& text, int result) {
        if (message) *message = text;
        return result;
    };
    const std::string home = APP_get_account_folder(s.name, s.domain);
    if (home.empty()) return say("Illegal character found in user account", kAccountRefused);
    const std::string path = home + "/info.ini";
    const std::string key = APP_gui_account_key(s.name, s.domain);
    if (UTL_fs_file_exists(path) && !s.overwrite) return say(kAlreadyExists, kAccountExists);
    // The overwrite flag does not lift this second test: an account the list already holds, with
    // its record on disk, is refused either way.
    auto listed = cmap_gui_accounts.find(key);
    if (listed != cmap_gui_accounts.end() && !listed->second.empty() && UTL_fs_file_exists(listed->second))
        return say(kAlreadyExists, kAccountExists);
    // Mail already in the folder (an overwritten record, or a folder left
    // without one): new mail gets UIDs above every stored message.
    std::int64_t highest = 0;
    APP_get_folder_stats(home, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &highest);
    if (!APP_create_mailbox_folders(s.name, s.domain) || !UTL_fs_folder_exists(home))
        return say("Unable to create the folders of the account " + key, kAccountRefused);

    AccountRecord r;
    APP_init_account_defaults(&r, s.name);
    // With a highest stored UID of 120 the account starts at 125. With no stored mail the default
    // stays. This is set before the fields are applied, so a UIDNEXT among them would win.
    if (highest > 0) r["UIDNEXT"] = std::to_string(highest + 5);
    apply_fields(r, s.fields);
    // Set after apply_fields so that the checked domain wins over a DOMAIN among the fields and a
    // new account starts without aliases.
    r["DOMAIN"] = s.domain;
    r["ALIAS"] = "";
    if (!r.count("DOMAINADMIN")) r["DOMAINADMIN"] = "";
    if (!r.count("GROUPADMIN")) r["GROUPADMIN"] = "";
    if (!APP_write_user_ini(path, &r, s.name)) return say("Unable to write the account record " + path, kAccountRefused);
    // Entering the key now keeps the next rebuild from reporting the new account as an external
    // addition.
    cmap_gui_accounts[key] = path;
    index_set(key, path);
    if (ini_path) *ini_path = path;
    return kAccountSaved;
}

// Changes the record in place, or moves the folder first when the name or domain differs. The
// refusals of a rename come before the move, so a refused one leaves the disk as it was.
int save_existing(AccountSave& s, std::string* message, std::string* ini_path)
{
    auto say = [&](const std::string& text, int result) {
        if (message) *message = text;
        return result;
    };
    AccountRecord current;
    if (!APP_gui_load_account(s.key, &current) || value_of(current, "INIPATH").empty())
        return say("Error: 0x8000EAF2", kAccountRefused);
    std::string path = value_of(current, "INIPATH");
    const std::string old_home = value_of(current, "HOMEPATH");
    // Case is ignored, so "Bob" to "bob" is no rename: the folder and the list key stay, and just
    // the record is written.
    const bool rename = (!s.loaded_name.empty() && !qor::casefold_equal(s.loaded_name, s.name)) ||
                        !qor::casefold_equal(s.loaded_domain, s.domain);

    std::string new_home;
    if (rename) {
        // A busy account folder moves on Linux all the same: renames wait
        // for the service to be stopped.
        int running = 0;
        if (APP_query_service_running(APP_service_name_of(0), running) == 1 && running)
            return say(kInUse, kAccountRefused);
        new_home = APP_get_account_folder(s.name, s.domain);
        if (new_home.empty()) return say("Illegal character found in user account", kAccountRefused);
        // Never onto an existing folder, whatever the case of its name.
        if (UTL_fs_folder_exists(new_home) || UTL_fs_file_exists(new_home)) return say(kInUse, kAccountRefused);
        const std::string new_key = APP_gui_account_key(s.name, s.domain);
        auto taken = cmap_gui_accounts.find(new_key);
        if (taken != cmap_gui_accounts.end() && UTL_fs_file_exists(taken->second)) return say(kInUse, kAccountRefused);
        if (old_home.empty() || !UTL_fs_move_file(old_home, new_home, "CUserEditor")) return say(kInUse, kAccountRefused);
        // From here on the record is addressed at its new place; the update below must not use the
        // old path.
        path = new_home + "/info.ini";
    }

    // The callback gets the record as it is on disk, not the copy loaded above, so changes made in
    // between to keys outside the fields survive.
    const bool written = APP_update_user_ini(path, s.name, [&](AccountRecord& r) {
        apply_fields(r, s.fields);
        r["DOMAIN"] = s.domain;
        return true;
    }) == 1;
    if (!written) {
        // The maps have not been touched yet, so moving the folder back is all there is to undo.
        if (rename) UTL_fs_move_file(new_home, old_home, "CUserEditor");
        return say("Error: 0x8000EAF2", kAccountRefused);
    }
    if (rename) {
        const std::string new_key = APP_gui_account_key(s.name, s.domain);
        // The new key is entered just when the list held the old one. The index gets both changes
        // regardless: the old key without a path, the new key with one.
        if (cmap_gui_accounts.erase(s.key)) cmap_gui_accounts[new_key] = path;
        index_set(s.key, "");
        index_set(new_key, path);
    }
    if (ini_path) *ini_path = path;
    return kAccountSaved;
}

}  // namespace

// Trims and checks the input, then hands over to save_new or save_existing. Both pointers may be
// null; message is written just on a refusal and ini_path just on success.
int APP_gui_save_account(AccountSave s, std::string* message, std::string* ini_path)
{
    s.name = UTL_str_trim_w(s.name);
    s.domain = UTL_str_trim_w(s.domain);
    // A name given now (an account added or renamed) passes the whole
    // account-name check; an account saved under the name it has keeps it.
    const bool new_name = s.loaded_name.empty() || s.name != s.loaded_name;
    if (new_name ? !UTL_str_is_acceptable_account_name(s.name)
                 : (s.name.empty() || UTL_str_has_forbidden_chars(s.name, 0) || has_control_chars(s.name) ||
                    !qor::path_component_is_safe(s.name))) {
        if (message) *message = "Illegal character found in user account";
        return kAccountRefused;
    }
    // The domain comes from the page's list of served domains (or is the one
    // the account already has).
    if (UTL_str_has_forbidden_chars(s.domain, 0) || has_control_chars(s.domain) ||
        (!served_domain(s.domain) && !qor::casefold_equal(s.domain, s.loaded_domain))) {
        if (message) *message = "The domain " + s.domain + " is not served here";
        return kAccountRefused;
    }
    // The length is checked just when a password is sent. Group and directory accounts are exempt,
    // but that is read from the fields and not from the stored record, so the caller must send
    // GROUP or ACCOUNTFROMLDAP along with the password.
    auto pw = s.fields.find("PASSWORD");
    if (pw != s.fields.end() && utf8_length(pw->second) < 4 && !ascii_iequal(value_of(s.fields, "GROUP"), "GROUP_ACCOUNT") &&
        value_of(s.fields, "ACCOUNTFROMLDAP") != "1") {
        if (message) *message = "Password length too short";
        return kAccountRefused;
    }
    if (s.loaded_name.empty()) return save_new(s, message, ini_path);
    return save_existing(s, message, ini_path);
}

}  // namespace qor::console
