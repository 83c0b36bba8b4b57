#include "config/AccountLookup.h"

#include "config/AccountIndex.h"
#include "config/Domains.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "core/Validators.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

namespace {

std::string record_domain(const AccountRecord& r)
{
    auto it = r.find("DOMAIN");
    return it == r.end() ? std::string() : it->second;
}

// The candidate record of `user` in users folder `folder`, the account
// folder found whatever its letter case.
std::string candidate_path(const std::string& folder, const std::string& user)
{
    auto found = qor::find_component_ci(folder, user);
    return folder + "/" + (found ? *found : user) + "/info.ini";
}

// Resolution by walking the users folders (while the index is rebuilt).
std::string resolve_by_walking(const std::string& domain, const std::string& user, AccountRecord& record,
                               int retry)
{
    const bool is_default = domain == "default";
    const auto folders = qor::users_folders_to_walk();
    int count = 0;
    // Each candidate is read into a record of its own, so that keys of a
    // candidate that does not match never end up in the caller's record.
    for (const auto& entry : folders) {
        const std::string path = candidate_path(entry.second, user);
        AccountRecord candidate;
        if (!APP_load_user_ini(path, &candidate, retry)) continue;
        ++count;
        const std::string d = record_domain(candidate);
        if (qor::casefold_equal(d, domain) || (d.empty() && is_default)) {
            record = std::move(candidate);
            return path;
        }
    }
    for (const auto& entry : folders) {
        const std::string path = candidate_path(entry.second, user);
        AccountRecord candidate;
        if (!APP_load_user_ini(path, &candidate, retry)) continue;
        const std::string d = record_domain(candidate);
        if ((count == 1 && (d.empty() || qor::casefold_equal(d, domain) || is_default)) ||
            (count != 1 && d.empty())) {
            record = std::move(candidate);
            return path;
        }
    }
    return {};
}

// An account the index does not know yet (made by hand a moment ago, or
// while a rebuild read its folder before its record was written): its own
// folder in the domain's users folder, when its record names the domain;
// else the default domain's account of that name when its record names no
// domain, since such an account serves every local domain (as the index
// answers once it knows the account).
std::string resolve_in_own_folder(const std::string& domain, const std::string& user, AccountRecord& record,
                                  int retry)
{
    auto in_folder_of = [&](const std::string& folder_domain, const auto& fits) -> std::string {
        auto host = cmap_domains.get(folder_domain);
        if (!host) return {};
        const std::string path = candidate_path(*host + "/USERS", user);
        AccountRecord candidate;
        if (!APP_load_user_ini(path, &candidate, retry) || !fits(record_domain(candidate))) return {};
        record = std::move(candidate);
        return path;
    };
    std::string path = in_folder_of(domain, [&](const std::string& d) {
        return qor::casefold_equal(d, domain) || (d.empty() && domain == "default");
    });
    if (path.empty() && domain != "default")
        path = in_folder_of("default", [](const std::string& d) { return d.empty(); });
    return path;
}

// Resolution through the index; "" when nothing resolves.
std::string resolve_by_index(const std::string& key, const std::string& domain, const std::string& user,
                             AccountRecord& record, int retry)
{
    const bool is_default = domain == "default";
    std::string path = cmap_account_index.value(key);
    if (!path.empty()) {
        if (APP_load_user_ini(path, &record, retry)) return path;
        if (i_conf_debug_level.load() > 1) {
            std::string line = "<APP_is_user_present> Removing cache " + key + ":" + path;
            UTL_log_write_trace(&line, 0, {}, 0);
        }
        if (!UTL_fs_file_exists(path)) {
            cmap_account_index.set(key, "");
        } else if (APP_load_user_ini(path, &record, retry)) {
            return path;
        }
    }

    auto count = cmap_user_count.get(user);
    if (!count) return {};
    if (*count == "1") {
        path = cmap_user_path.value(user);
        if (path.empty()) return {};
        if (!APP_load_user_ini(path, &record, retry)) return {};
        const std::string d = record_domain(record);
        if (d.empty() || qor::casefold_equal(d, domain) || is_default) return path;
        return {};
    }
    path = cmap_account_index.value(user);
    if (path.empty()) return {};
    if (!APP_load_user_ini(path, &record, retry)) return {};
    return record_domain(record).empty() ? path : std::string();
}

}  // namespace

int APP_is_user_present(std::string domain, std::string user, AccountRecord* record, int retry)
{
    try {
        std::string key;
        if (!domain.empty() && !qor::casefold_equal(domain, "default")) {
            key = user + "@" + domain;
        } else {
            key = user;
            domain = "default";
        }
        key = qor::casefold(key);
        domain = qor::casefold(domain);

        if (!cmap_domains.contains(domain)) return 0;

        if (user.size() >= 5 && user.compare(0, 4, "xn--") == 0) UTL_str_idn_domain_to_unicode(&user);
        user = qor::casefold(user);
        if (UTL_str_has_forbidden_chars(user, 0)) return -1;
        // An account folder is one path component; anything else names no account.
        if (!qor::path_component_is_safe(user)) return -1;

        // Resolved into a record of its own: the caller's record changes
        // only when an account is found.
        AccountRecord found;
        std::string path = i_account_scan_busy.load() ? resolve_by_walking(domain, user, found, retry)
                                                      : resolve_by_index(key, domain, user, found, retry);
        if (path.empty()) {
            path = resolve_in_own_folder(domain, user, found, retry);
            if (path.empty()) return -1;
            cmap_account_index.set(key, path);
        }
        AccountRecord own;
        AccountRecord& r = record ? *record : own;
        for (auto& [name, value] : found) r[name] = std::move(value);
        r["INIPATH"] = path;
        std::string home;
        UTL_fs_get_parent_path(&home, path);
        r["HOMEPATH"] = home;
        return 1;
    } catch (...) {
        return 0;
    }
}

int APP_is_user_present_utf8(std::string domain, std::string user, AccountRecord* record)
{
    return APP_is_user_present(UTL_str_from_utf8(std::move(domain)), UTL_str_from_utf8(std::move(user)), record,
                               0);
}

std::string* UTL_fs_get_parent_path(std::string* out, std::string path)
{
    if (!out) return out;
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos || pos < 1)
        out->clear();
    else
        *out = path.substr(0, pos);
    return out;
}

int UTL_str_idn_domain_to_unicode(std::string* text)
{
    if (!text || text->size() < 5 || text->compare(0, 4, "xn--") != 0) return 0;
    std::string unicode;
    if (!UTL_str_idn_to_unicode(UTL_str_to_utf8(*text), unicode) || unicode.empty()) return 0;
    *text = UTL_str_from_utf8(unicode);
    return 1;
}
