// Archive copies and the archive tree's UID counter. See Archive.h.

#include "delivery/Archive.h"

#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Time.h"
#include "delivery/QueueFiles.h"
#include "platform/PathResolver.h"
#include "server/AppStartup.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr std::int64_t kMaxUid = 4294967295LL;

// The archive UID is handed out from memory; ARCHIVE/user.ini holds the end
// of the block taken last, so a crash skips UIDs but never gives one twice.
constexpr std::int64_t kArchiveBlock = 32;
std::mutex g_counter_mu;
std::int64_t g_reserved_limit = 0;  // UIDs below it (from i_archive_uidnext on) are reserved

struct Today {
    int year = 0, month = 0, day = 0;
    std::string month_folder() const { return std::to_string(year) + "-" + std::to_string(month); }
};

Today today()
{
    Today t;
    UTL_time_get_today(&t.year, &t.month, &t.day);
    return t;
}

// The date-layout root of kind / direction 0 (incoming) or 1 (outgoing).
std::string date_root(int direction)
{
    return APP_folder(direction == 0 ? "ARCHIVE-IN" : "ARCHIVE-OUT");
}

// <ARCHIVE>/<domain>/<user>, resolved case-insensitively and checked to lie
// below ARCHIVE; nullopt when a name cannot be one folder name.
std::optional<std::string> account_root(const std::string& archive, const std::string& user,
                                        const std::string& domain)
{
    if (!qor::path_component_is_safe(domain) || !qor::path_component_is_safe(user)) return std::nullopt;
    return qor::safe_path_join(archive, domain + "/" + user);
}

int make_archive_folder(int kind, const std::string& user, const std::string& domain, const Today& t)
{
    if (kind == 0 || kind == 1) {
        const std::string root = date_root(kind);
        if (root.empty()) return 1;
        const std::string month = root + "/" + t.month_folder();
        const std::string day = month + "/" + std::to_string(t.day);
        if (UTL_fs_folder_exists(day)) return 1;
        UTL_fs_create_folder(month);
        UTL_fs_create_folder(day);
        return 1;
    }
    if (kind == 3) {
        const std::string archive = APP_folder("ARCHIVE");
        if (archive.empty()) return 1;
        auto base = account_root(archive, user, domain);
        if (!base) return 1;
        const std::string in = qor::resolve_path_ci(*base, "INBOX") + "/" + t.month_folder();
        const std::string out = qor::resolve_path_ci(*base, "OUTBOX") + "/" + t.month_folder();
        if (UTL_fs_folder_exists(in) && UTL_fs_folder_exists(out)) return 1;
        UTL_fs_create_folder(in);
        UTL_fs_create_folder(out);
    }
    return 1;
}

}  // namespace

int APP_archive_take_name(const std::string& folder, std::string* path, std::string* uid_text)
{
    if (folder.empty()) return 0;
    std::lock_guard<std::mutex> g(g_counter_mu);
    std::int64_t uid = i_archive_uidnext.load();
    if (uid < 1 || uid > kMaxUid) uid = 1;  // a damaged counter starts again at 1, never at 0
    const std::string ini = s_archive_account_ini.get();
    if (uid >= g_reserved_limit) {
        // A new block: under the archive record's lock, from the larger of the
        // file's UIDNEXT (another process may have taken some) and ours; the
        // file then holds the block's end.
        std::unique_ptr<qor::AccountLock> lock;
        if (!ini.empty()) {
            lock = std::make_unique<qor::AccountLock>(ini);
            AccountRecord on_disk;
            if (APP_load_user_ini(ini, &on_disk, 0)) {
                const std::int64_t file_next = std::strtoll(on_disk["UIDNEXT"].c_str(), nullptr, 10);
                if (file_next > uid && file_next <= kMaxUid) uid = file_next;
            }
        }
        const std::int64_t limit = uid + kArchiveBlock <= kMaxUid ? uid + kArchiveBlock : (uid + 1 > kMaxUid ? 1 : uid + 1);
        if (!ini.empty()) {
            auto snapshot = cmap_archive_account.snapshot();
            AccountRecord record(snapshot->begin(), snapshot->end());
            record["UIDNEXT"] = std::to_string(limit);
            if (!APP_write_user_ini(ini, &record, "")) return 0;
        }
        g_reserved_limit = limit > uid ? limit : 0;  // near the end: one at a time
    }
    const std::string uid_str = std::to_string(static_cast<std::uint32_t>(uid));
    const std::string name =
        folder + "/" + qor::message_stamp(qor::utc_civil_now()) + "-" + uid_str + "-" + s_flags_new.get() + ".eml";
    if (UTL_fs_file_exists(name)) return 0;

    const std::int64_t next = uid + 1 > kMaxUid ? 1 : uid + 1;
    i_archive_uidnext = next;
    // In memory the exact next UID (what the archive view reports); the file
    // holds the block's end.
    cmap_archive_account.set("UIDNEXT", std::to_string(next));
    if (path) *path = name;
    if (uid_text) *uid_text = uid_str;
    return 1;
}

int APP_make_archive_folder(int kind, const std::string& user, const std::string& domain)
{
    try {
        return make_archive_folder(kind, user, domain, today());
    } catch (...) {
        return 1;
    }
}

int APP_prepare_archive_copy(int direction, std::string* out_path, const std::string& user_in,
                             const std::string& domain_in)
{
    if (!out_path) return 0;
    try {
        out_path->clear();
        const Today t = today();
        std::string folder;
        if (i_conf_smtp_archive_dir_structure.load() == 1) {
            const std::string user = user_in.empty() ? "unknown" : user_in;
            const std::string domain = domain_in.empty() ? "unknown" : domain_in;
            const std::string archive = APP_folder("ARCHIVE");
            if (archive.empty()) return 0;
            make_archive_folder(3, user, domain, t);
            auto base = account_root(archive, user, domain);
            if (!base) return 0;
            folder = qor::resolve_path_ci(*base, direction == 0 ? "INBOX" : "OUTBOX") + "/" + t.month_folder();
        } else {
            const std::string root = date_root(direction == 0 ? 0 : 1);
            make_archive_folder(direction == 0 ? 0 : 1, user_in, domain_in, t);
            if (root.empty()) return 0;
            folder = root + "/" + t.month_folder() + "/" + std::to_string(t.day);
        }
        std::string path;
        if (!APP_archive_take_name(folder, &path, nullptr)) return 0;
        *out_path = path;
        return 1;
    } catch (...) {
        out_path->clear();
        return 0;
    }
}
