/*
 * Walks the users folder of each served domain, loads each account's info.ini, and either indexes
 * the accounts or moves misplaced ones. APP_rebuild_account_index drives both: it takes the
 * folders from users_folders_to_walk and the names from list_subfolders, then hands each record to
 * relocate or enters it in local maps. The maps are published only after the walk.
 * i_account_scan_busy admits one run at a time and is cleared last, once the maps are in place.
 */
#include "config/AccountIndex.h"

#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "config/Domains.h"
#include "core/FileSystem.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <dirent.h>
#include <set>
#include <sys/stat.h>

std::atomic<int> i_account_scan_busy{0};

namespace qor {

std::vector<std::pair<std::string, std::string>> users_folders_to_walk()
{
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::string> seen;
    const std::string computer = s_default_domain.get();
    auto table = cmap_domains.snapshot();
    for (const auto& [key, folder] : *table) {
        if (UTL_net_is_ipv4_address(key) || key == "localhost" || casefold_equal(key, computer)) continue;
        std::string users;
        APP_get_users_folder(key, &users);
        // Several domain keys can lead to the same folder. Walking it twice would count its
        // accounts twice, and a name that is unique would no longer have the count "1" that
        // look-ups test for.
        if (users.empty() || !seen.insert(casefold(users)).second) continue;
        out.emplace_back(key, users);
    }
    return out;
}

}  // namespace qor

namespace {

// The sub-folders of `folder` (not "." and ".."; symbolic links to folders
// are not account folders and are left out), in the order listed.
std::vector<std::string> list_subfolders(const std::string& folder)
{
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return out;
    while (struct dirent* e = ::readdir(dir)) {
        // On shutdown the listing ends early and returns the names gathered so far.
        if (i_quit.load()) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st{};
        if (::lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        out.push_back(std::move(name));
    }
    ::closedir(dir);
    return out;
}

std::string record_value(const AccountRecord& r, const char* key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// Moves one misplaced account folder. Returns false when the destination is
// occupied.
bool relocate(const std::string& domain_key, const std::string& users, const std::string& name,
              const AccountRecord& r)
{
    // A directory-made account belongs under the default domain whatever its DOMAIN says, so one
    // that is already there needs no further checks.
    const bool from_ldap = record_value(r, "ACCOUNTFROMLDAP") == "1";
    if (from_ldap && qor::casefold_equal(domain_key, "default")) return true;
    std::string target = record_value(r, "DOMAIN");
    if (target.empty() || qor::casefold_equal(target, "localhost") || from_ldap) target = "default";
    // An account under a.org whose DOMAIN is "b.org" goes on to the move; one with an empty DOMAIN
    // has the target "default" and stays only if it was met under that key.
    if (qor::casefold_equal(domain_key, target)) return true;

    std::string destination;
    APP_get_users_folder(target, &destination);
    // Another key of the same host folder (a local MX host of the default
    // domain): the account is where it belongs.
    if (qor::casefold_equal(destination, users)) return true;
    // Without a users folder to move into, the account stays where it is. This counts as success,
    // because false is kept for an occupied destination or a failed move.
    if (!UTL_fs_folder_exists(destination)) return true;
    // Occupied in any letter case: nothing moves.
    if (qor::find_component_ci(destination, name)) return false;
    // Account folders are made in lower case.
    const std::string to = destination + "/" + qor::casefold(name);
    if (UTL_fs_folder_exists(users + "/" + name)) {
        // Never replaces: a destination that appeared meanwhile makes the move fail.
        if (!UTL_fs_move_file(users + "/" + name, to, "APP_rebuild_account_index")) return false;
    }
    return true;
}

// Writes one "KIND=name*value" line per entry: accounts first, then unique names, all hosts, hosts
// without addresses and the computer's own names, and last the local addresses, which have no
// value part.
void write_hostdump(const std::vector<std::string>& users_lines, const qor::TextMap& counts,
                    const qor::TextMap& unique_paths)
{
    const std::string temp = APP_folder("TEMP");
    if (temp.empty()) return;
    std::string text;
    for (const auto& line : users_lines) text += line + "\r\n";
    for (const auto& [name, count] : counts) {
        // Counts are kept as decimal text, so "1" means exactly one account. For such a name the
        // first path stored in unique_paths is also the only one.
        if (count != "1") continue;
        auto it = unique_paths.find(name);
        text += "UNIQU=" + name + "*" + (it == unique_paths.end() ? std::string() : it->second) + "\r\n";
    }
    auto table = cmap_domains.snapshot();
    for (const auto& [key, folder] : *table) text += "AHOST=" + key + "*" + folder + "\r\n";
    const std::string computer = s_default_domain.get();
    for (const auto& [key, folder] : *table) {
        if (UTL_net_is_ipv4_address(key) || key == "localhost" || qor::casefold_equal(key, computer)) continue;
        text += "OHOST=" + key + "*" + folder + "\r\n";
    }
    for (const auto& [address, name] : *cmap_local_hosts.snapshot()) text += "AIPV4=" + address + "\r\n";
    UTL_fs_write_text_as_utf8(text, temp + "/hostdump.ini");
}

}  // namespace

int APP_rebuild_account_index(int relocate_mode)
{
    int expected = 0;
    // The exchange tests and sets the flag in one step, so two callers cannot both start. The one
    // that loses does not wait, and its 1 does not mean that the index is fresh.
    if (!i_account_scan_busy.compare_exchange_strong(expected, 1)) return 1;
    int result = 1;

    qor::TextMap counts, user_paths, ldap, unique_paths;
    // Starts from the published index so that keys of vanished accounts survive; the other maps
    // start empty and hold only what this walk finds.
    qor::TextMap index = *cmap_account_index.snapshot();
    std::set<std::string> seen_keys;
    std::vector<std::string> users_lines;
    try {
        for (const auto& [domain_key, users] : qor::users_folders_to_walk()) {
            for (const auto& name : list_subfolders(users)) {
                if (i_quit.load()) break;
                const std::string path = users + "/" + name + "/info.ini";
                AccountRecord r;
                if (!APP_load_user_ini(path, &r, 0)) continue;
                const std::string domain = qor::casefold(record_value(r, "DOMAIN"));
                std::string key;
                if (!domain.empty()) {
                    // An account whose domain is not served gets no key, so an older entry for it
                    // is blanked after the walk.
                    if (!cmap_domains.contains(domain)) continue;
                    key = qor::casefold(name + "@" + domain);
                } else {
                    key = qor::casefold(name);
                }

                if (relocate_mode) {
                    // One occupied destination makes the whole run report 0, but the walk goes on
                    // to the remaining accounts.
                    if (!relocate(domain_key, users, name, r)) result = 0;
                    continue;
                }

                const std::string n = qor::casefold(name);
                auto c = counts.find(n);
                if (c != counts.end()) {
                    // Names are counted across domains: bob in a.org and bob in b.org make "2",
                    // and a third makes "3".
                    c->second = std::to_string(std::stoi(c->second) + 1);
                } else {
                    counts[n] = "1";
                    unique_paths[n] = path;
                }
                // Overwritten at each meeting, whereas unique_paths keeps the first path.
                user_paths[n] = path;
                seen_keys.insert(key);
                auto& slot = index[key];
                // A path that differs only in letter case keeps the spelling already in the index.
                if (!qor::casefold_equal(slot, path)) slot = path;
                users_lines.push_back("USERS=" + key + "*" + path);
                if (record_value(r, "ACCOUNTFROMLDAP") == "1" && record_value(r, "ACCOUNTENABLED") == "1") {
                    auto& l = ldap[n];
                    if (!qor::casefold_equal(l, path)) l = path;
                }
            }
        }
        if (!relocate_mode) {
            // Keys not met in this walk get an empty path, which look-ups treat as no entry.
            for (auto& [key, path] : index)
                if (!seen_keys.count(key) && !path.empty()) path.clear();
        }
    } catch (...) {
        // The maps keep what was filled so far.
    }

    try {
        if (!relocate_mode) cmap_account_index.replace(index);
        cmap_user_count.replace(counts);
        cmap_user_path.replace(user_paths);
        cmap_ldap_accounts.replace(ldap);
        if (!relocate_mode && i_service_mode.load()) write_hostdump(users_lines, counts, unique_paths);
    } catch (...) {
    }
    // Both try blocks swallow their errors, so this line is reached after a failure too. Clearing
    // the flag any earlier would send look-ups to maps that are only partly replaced.
    i_account_scan_busy.store(0);
    return result;
}
