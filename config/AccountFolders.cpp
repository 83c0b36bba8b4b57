/*
 * Builds the path of an account's folder, creates and deletes the tree below it, and sums up the
 * mail files inside. Creation goes through APP_get_account_folder, which joins the domain's users
 * folder and the user's name; deletion takes its paths from the account look-up and checks them
 * with APP_is_inside_users_folder first. Measuring runs from APP_get_folder_stats through the
 * recursive walk to APP_tally_mail_file, with the caller's counters passed down by pointer.
 * i_disk_scan_busy is raised for the length of such a walk.
 */
#include "config/AccountFolders.h"

#include "config/AccountLookup.h"
#include "core/AppState.h"
#include "config/Domains.h"
#include "core/FileSystem.h"
#include "core/Reminder.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <charconv>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>

std::atomic<int> i_disk_scan_busy{0};

std::string APP_get_account_folder(const std::string& user, const std::string& domain)
{
    if (!qor::path_component_is_safe(user) || UTL_str_has_forbidden_chars(user, 0)) return {};
    std::string users;
    APP_get_users_folder(domain, &users);
    if (users.empty()) return {};
    auto found = qor::find_component_ci(users, user);
    // An existing folder keeps its own spelling: "Bob" finds "BOB" on disk and yields ".../BOB",
    // while with no match the path ends in "/bob".
    return users + "/" + (found ? *found : qor::casefold(user));
}

int APP_create_mailbox_folders(std::string user, std::string domain)
{
    try {
        const std::string home = APP_get_account_folder(user, domain);
        // Stopping here matters because an empty home would turn "/FOLDERS" and the rest into
        // paths at the root of the file system.
        if (home.empty()) return 0;
        const std::string sent = s_folder_sent.get();
        const std::string trash = s_folder_trash.get();
        // Parents come before their children, so each folder is made inside one that was asked for
        // earlier.
        for (const std::string& sub : {std::string(), std::string("/FOLDERS"), std::string("/FOLDERS/INBOX"),
                                       std::string("/FOLDERS/SPAM"), "/FOLDERS/" + sent, "/FOLDERS/" + trash,
                                       std::string("/POP3"), std::string("/POP3/INBOX")})
            UTL_fs_create_folder(home + sub);
        return 1;
    } catch (...) {
        return 0;
    }
}

bool APP_is_inside_users_folder(const std::string& path)
{
    const std::string hosts = qor::hosts_folder();
    if (hosts.empty() || path.empty()) return false;
    // realpath gives null for a path that does not exist, which becomes "" and is answered with
    // false below.
    char* real_hosts = ::realpath(hosts.c_str(), nullptr);
    char* real_path = ::realpath(path.c_str(), nullptr);
    std::string h = real_hosts ? real_hosts : "";
    std::string p = real_path ? real_path : "";
    std::free(real_hosts);
    std::free(real_path);
    // With h = "/srv/HOSTS" (10 characters), p needs at least 12 characters and a "/" at index 10.
    // That separator test keeps out a sibling such as "/srv/HOSTS2/x", which shares the prefix.
    if (h.empty() || p.empty() || p.size() <= h.size() + 1 || p.compare(0, h.size(), h) != 0 || p[h.size()] != '/')
        return false;
    StringArray parts;
    UTL_str_tokenize_utf8("/", p.substr(h.size() + 1), parts);
    // "/srv/HOSTS/a.org/USERS/bob" leaves the parts a.org, USERS and bob and passes; the USERS
    // folder itself has only two parts and fails.
    return parts.size() >= 3 && qor::ascii_iequal(parts[1], "USERS");
}

int APP_delete_account(std::string address)
{
    try {
        std::string user, domain;
        UTL_str_split_first_w("@", address, user, domain);
        AccountRecord r;
        if (APP_is_user_present(domain, user, &r, 0) == 1) {
            const std::string ini = r["INIPATH"];
            const std::string home = r["HOMEPATH"];
            // Only an account folder strictly inside HOSTS/<domain>/USERS/ is removed.
            if (!APP_is_inside_users_folder(home) || !APP_is_inside_users_folder(ini)) {
                UTL_log_tracef("<APP_delete_account> refused to delete %s", home.c_str());
                return 1;
            }
            // The record goes first: if removing the tree then stops halfway, what is left has no
            // info.ini and is not indexed as an account.
            UTL_fs_delete_file(ini);
            UTL_fs_delete_folder_tree(home);
        } else if (i_service_mode.load()) {
            UTL_log_tracef("<APP_delete_account> Error: 0x8000EAF4 %s", address.c_str());
        } else {
            APP_show_reminder("Error: 0x8000EAF4");
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int APP_get_folder_stats(std::string folder, std::int64_t* total, int* count, std::string extension,
                         StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid)
{
    if (!UTL_fs_folder_exists(folder)) return 0;
    // A count rather than a switch: overlapping walks keep it set until the
    // last one ends.
    i_disk_scan_busy.fetch_add(1);
    try {
        APP_walk_mail_folder(folder, total, count, extension, list, folders_count, pop3_count, highest_uid);
    } catch (...) {
    }
    // Reached after an error too, since the catch above swallows it; otherwise the counter would
    // stay raised for good.
    i_disk_scan_busy.fetch_sub(1);
    return 1;
}

void APP_walk_mail_folder(std::string folder, std::int64_t* total, int* count, std::string extension,
                          StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid)
{
    std::string base = folder;
    if (base.empty() || base.back() != '/') base += '/';
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = base + name;
        struct stat st{};
        // lstat describes a link itself, so links are neither entered nor counted and cannot lead
        // the walk in circles. An entry that vanished since it was listed is skipped.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            APP_walk_mail_folder(path, total, count, extension, list, folders_count, pop3_count, highest_uid);
        } else if (S_ISREG(st.st_mode)) {
            // The size is added whatever the extension; the other outputs count matching files
            // only.
            if (total) *total += static_cast<std::int64_t>(st.st_size);
            APP_tally_mail_file(path, name, count, extension, list, folders_count, pop3_count, highest_uid);
        }
    }
    ::closedir(dir);
}

void APP_tally_mail_file(std::string path, std::string name, int* count, std::string extension,
                         StringArray* list, int* folders_count, int* pop3_count, std::int64_t* highest_uid)
{
    StringArray parts;
    if (UTL_str_tokenize_count_w(".", name, parts) == 0) return;
    if (!qor::ascii_iequal(parts.back(), extension)) return;
    if (count) ++*count;
    if (list) list->push_back(path);
    if (folders_count && path.find("/FOLDERS/") != std::string::npos) ++*folders_count;
    if (pop3_count && path.find("/POP3/") != std::string::npos) ++*pop3_count;
    if (highest_uid && qor::ascii_iequal(extension, "eml")) {
        StringArray fields;
        // For "1700-42-x.eml" the text before the first dot splits into 1700, 42 and x, and the
        // second field gives UID 42.
        UTL_str_tokenize_w("-", name.substr(0, name.find('.')), fields);
        std::int64_t uid = 0;
        if (fields.size() >= 2) {
            const std::string& f = fields[1];
            std::uint64_t v = 0;
            auto res = std::from_chars(f.data(), f.data() + f.size(), v);
            // A field without leading digits, or one too large for a signed 64-bit number, leaves
            // uid at 0.
            if (res.ec == std::errc() && v <= static_cast<std::uint64_t>(LLONG_MAX)) uid = static_cast<std::int64_t>(v);
        }
        // The value only rises, so the caller must set a starting value, and one variable can
        // serve several walks.
        if (uid > *highest_uid) *highest_uid = uid;
    }
}
