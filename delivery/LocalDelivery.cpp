// Local delivery: folder choice, message file names and UID reservation.
// See LocalDelivery.h.

#include "delivery/LocalDelivery.h"

#include "config/AccountFolders.h"
#include "config/AccountLookup.h"
#include "config/AccountRecord.h"
#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Validators.h"
#include "delivery/Archive.h"
#include "delivery/QueueFiles.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unordered_map>

std::atomic<int> i_mail_garbage{0};

namespace {

constexpr std::uint64_t kMaxUid = 4294967295ULL;

// A decimal counter value of a record; missing, unreadable, 0 or too large
// counts as 1.
std::uint64_t counter_value(const std::string& text)
{
    std::string t = UTL_str_trim_a(text);
    std::uint64_t v = 0;
    auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    if (res.ec != std::errc() || res.ptr != t.data() + t.size() || v == 0 || v > kMaxUid) return 1;
    return v;
}

struct TakenUid {
    std::string uid;       // the UID given
    std::string validity;  // UIDVALIDITY at the time it was given
};

// The mail folders every account has (an existing folder differing only in
// case is used): an account made by hand with nothing but its record gets
// them with its first message, so no copy fails for a missing folder.
void ensure_standard_folders(const std::string& home)
{
    if (home.empty()) return;
    for (const std::string& sub : {std::string("FOLDERS/INBOX"), std::string("FOLDERS/SPAM"),
                                   "FOLDERS/" + s_folder_sent.get(), "FOLDERS/" + s_folder_trash.get(),
                                   std::string("POP3/INBOX")}) {
        const std::string path = qor::resolve_path_ci(home, sub);
        if (!UTL_fs_folder_exists(path)) UTL_fs_create_folder(path);
    }
}

// UIDs are handed out from memory in blocks. Taking a block advances the
// account's UIDNEXT in info.ini by kUidBlock under the account's lock (both
// in this process and across processes), so the file's UIDNEXT always lies
// beyond every UID handed out: a crash skips the rest of a block but never
// gives a UID twice. The block stands only while the file's UIDNEXT and
// UIDVALIDITY are still what it wrote; any other writer that took UIDs from
// the file (or changed the validity) makes the next delivery take a fresh
// block from the file.
constexpr std::uint64_t kUidBlock = 32;

struct FileId {
    ino_t ino = 0;
    std::int64_t mtime_ns = -1;
    off_t size = -1;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  st.st_size};
}

struct UidBlock {
    std::mutex mu;
    std::uint64_t next = 0;   // the next UID to hand out
    std::uint64_t limit = 0;  // the UIDNEXT written to the file (0: no block)
    std::string validity;     // UIDVALIDITY of the block
    FileId seen;              // info.ini as last checked
};

std::mutex g_blocks_mu;
std::unordered_map<std::string, std::shared_ptr<UidBlock>> g_blocks;

std::shared_ptr<UidBlock> block_of(const std::string& ini_path)
{
    const std::string key = qor::casefold(ini_path);
    std::lock_guard<std::mutex> g(g_blocks_mu);
    auto& b = g_blocks[key];
    if (!b) b = std::make_shared<UidBlock>();
    return b;
}

// Under b.mu: true when the block may still be used; the file is read only
// when it changed since it was last looked at.
bool block_stands(UidBlock& b, const std::string& ini_path, const std::string& user)
{
    if (b.limit == 0 || b.next >= b.limit) return false;
    const auto id = file_id(ini_path);
    if (!id) return false;
    if (*id == b.seen) return true;
    AccountRecord r;
    if (!APP_load_user_ini(ini_path, &r, 0)) return false;
    (void)user;
    if (counter_value(r["UIDNEXT"]) != b.limit || UTL_str_trim_a(r["UIDVALIDITY"]) != b.validity) return false;
    b.seen = *id;
    return true;
}

// Takes the account's next UID: from the account's block, or under the
// account's lock a new block from info.ini, where UIDNEXT advances past it;
// past 4,294,967,295 UIDNEXT restarts at 1 with UIDVALIDITY one higher (near
// that end UIDs are taken one at a time). With `home`, the account's missing
// standard folders are made when a block is taken.
std::optional<TakenUid> take_account_uid(const std::string& ini_path, const std::string& user,
                                         const std::string& home = std::string())
{
    auto block = block_of(ini_path);
    std::lock_guard<std::mutex> g(block->mu);
    if (block_stands(*block, ini_path, user)) return TakenUid{std::to_string(block->next++), block->validity};

    TakenUid taken;
    qor::AccountLock lock(ini_path);
    block->limit = 0;
    std::uint64_t uid = 0;
    std::uint64_t next = 0;
    int ok = APP_update_user_ini(ini_path, user, [&](AccountRecord& r) {
        ensure_standard_folders(home);
        uid = counter_value(r["UIDNEXT"]);
        std::uint64_t validity = counter_value(r["UIDVALIDITY"]);
        taken.uid = std::to_string(uid);
        taken.validity = UTL_str_trim_a(r["UIDVALIDITY"]);
        if (taken.validity.empty()) {
            // A record made by hand without it gets the new-account value
            // for good, so the identifiers built from it never change again.
            taken.validity = std::to_string(validity);
            r["UIDVALIDITY"] = taken.validity;
        }
        next = uid + kUidBlock <= kMaxUid ? uid + kUidBlock : uid + 1;
        if (next > kMaxUid) {
            next = 1;
            validity = validity + 1 > kMaxUid ? 1 : validity + 1;
            r["UIDVALIDITY"] = std::to_string(validity);
        }
        r["UIDNEXT"] = std::to_string(next);
        return true;
    });
    if (!ok) return std::nullopt;
    if (next > uid + 1) {
        const auto id = file_id(ini_path);
        if (id) {
            block->next = uid + 1;
            block->limit = next;
            block->validity = taken.validity;
            block->seen = *id;
        }
    }
    return taken;
}

bool letters_only(const std::string& s)
{
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

bool all_digits(const std::string& s)
{
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A folder name as one path below FOLDERS: refused when it holds a forbidden
// character or has an empty, "." or ".." component or a control character.
bool folder_name_is_acceptable(const std::string& folder)
{
    return !UTL_str_has_forbidden_chars(folder, 4) && qor::relative_path_is_safe(folder);
}

// The resolved folder <HOMEPATH>/FOLDERS/<folder>, or nullopt when it would
// lie outside FOLDERS.
std::optional<std::string> account_folder_path(const std::string& home, const std::string& folder)
{
    const std::string base = qor::resolve_path_ci(home, "FOLDERS");
    return qor::safe_path_join(base, folder);
}

void count_garbage()
{
    int n = i_mail_garbage.fetch_add(1) + 1;
    UTL_gui_send_record(3, 1, 8, "IDH_GARBAGE_COUNT",
                        "<span id=\"IDH_GARBAGE_COUNT_A\">" + std::to_string(n) + "</span>");
}

int prepare_local_delivery(const std::string& stamp, int archive_mode, std::string* imap_path,
                           std::string* pop3_path, std::string* file_name, std::string* message_id,
                           const std::string& user, const std::string& domain_in, const std::string& folder_in,
                           std::string* flags_io, int spam_score, std::string* uid_out)
{
    const std::string domain = qor::casefold(domain_in);

    std::string flags = flags_io ? *flags_io : std::string();
    if (flags.empty()) flags = s_flags_new.get();
    if (!letters_only(flags)) return 0;  // the letters become part of a file name
    if (spam_score > 0) {
        if (flags.size() < 7) return 0;
        flags[6] = 'X';
    }

    std::string folder = folder_in;
    if (!folder.empty()) {
        if (UTL_str_has_forbidden_chars(folder, 4)) return 0;
        if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        if (folder.empty()) folder = "INBOX";
    } else if (spam_score > 0) {
        folder = "SPAM";
    } else {
        folder = "INBOX";
    }
    if (!folder_name_is_acceptable(folder)) return 0;

    if (!cmap_domains.contains(domain) && !cmap_domains.contains("default")) return 0;

    if (archive_mode >= 1) {
        const std::string root = APP_folder("ARCHIVE");
        if (root.empty()) return 0;
        auto dir = qor::safe_path_join(root, folder);
        if (!dir) return 0;
        std::string path, uid;
        if (!APP_archive_take_name(*dir, &path, &uid)) return 0;
        if (folder_in.empty() && spam_score > 0) count_garbage();
        if (flags_io) *flags_io = flags;
        if (uid_out) *uid_out = uid;
        if (imap_path) *imap_path = path;
        return 1;
    }

    AccountRecord record;
    if (APP_is_user_present(domain, user, &record, 0) != 1) return 0;
    const std::string home = record["HOMEPATH"];
    const std::string ini = record["INIPATH"];
    if (home.empty() || ini.empty()) return 0;
    auto dir = account_folder_path(home, folder);
    if (!dir) return 0;

    auto taken = take_account_uid(ini, user, home);
    if (!taken) return 0;
    if (folder_in.empty() && spam_score > 0) count_garbage();

    UTL_fs_create_folder(*dir);
    // A given stamp is used only when it is 18 digits: it becomes part of a
    // file name.
    const std::string name_stamp =
        stamp.size() == 18 && all_digits(stamp) ? stamp : qor::message_stamp(qor::utc_civil_now());
    const std::string name = name_stamp + "-" + taken->uid + "-" + flags + ".eml";
    if (uid_out) *uid_out = taken->uid;
    if (file_name) *file_name = name;
    if (pop3_path) {
        // An account made by hand may not have its POP3 drop yet.
        const std::string drop = qor::resolve_path_ci(home, "POP3/INBOX");
        UTL_fs_create_folder(drop);
        *pop3_path = drop + "/" + name;
    }
    if (imap_path) *imap_path = *dir + "/" + name;
    if (message_id) {
        *message_id = taken->validity + taken->uid;
        const std::string host = s_host_name.get();
        if (!host.empty()) *message_id += "@" + host;
    }
    if (flags_io) *flags_io = flags;
    return 1;
}

}  // namespace

int APP_prepare_local_delivery(const std::string& stamp, int archive_mode, std::string* imap_path,
                               std::string* pop3_path, std::string* file_name, std::string* message_id,
                               const std::string& user, const std::string& domain, const std::string& folder,
                               std::string* flags, int spam_score, std::string* uid, int lock)
{
    if (imap_path) imap_path->clear();
    if (pop3_path) pop3_path->clear();
    if (file_name) file_name->clear();
    try {
        // UIDs are taken per account (the account's own lock and UID block)
        // and the archive counter has its own: deliveries to different
        // accounts never wait for each other, whatever `lock` says.
        (void)lock;
        int r = prepare_local_delivery(stamp, archive_mode, imap_path, pop3_path, file_name, message_id, user,
                                       domain, folder, flags, spam_score, uid);
        if (r != 1) {
            if (imap_path) imap_path->clear();
            if (pop3_path) pop3_path->clear();
            if (file_name) file_name->clear();
        }
        return r;
    } catch (...) {
        if (imap_path) imap_path->clear();
        if (pop3_path) pop3_path->clear();
        if (file_name) file_name->clear();
        return 0;
    }
}

int APP_drop_account_uid_blocks(const std::string& user)
{
    std::string name = user;
    if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
    name = qor::casefold(UTL_str_trim_a(name));
    if (name.empty()) return 0;
    std::vector<std::shared_ptr<UidBlock>> hit;
    {
        std::lock_guard<std::mutex> g(g_blocks_mu);
        for (const auto& [key, block] : g_blocks) {
            // key: the folded <users folder>/<name>/info.ini
            const auto slash = key.rfind('/');
            if (slash == std::string::npos || slash == 0) continue;
            const auto prev = key.rfind('/', slash - 1);
            const std::string folder = key.substr(prev == std::string::npos ? 0 : prev + 1,
                                                  slash - (prev == std::string::npos ? 0 : prev + 1));
            if (folder == name) hit.push_back(block);
        }
    }
    // Under each block's own mutex: a delivery taking a UID from it right now
    // has it before the drop; every later one goes to the record.
    for (const auto& block : hit) {
        std::lock_guard<std::mutex> g(block->mu);
        block->limit = 0;
        block->next = 0;
    }
    return static_cast<int>(hit.size());
}

std::string APP_account_uidnext(const std::string& ini_path, const std::string& file_value)
{
    if (ini_path.empty()) return file_value;
    std::shared_ptr<UidBlock> block;
    {
        std::lock_guard<std::mutex> g(g_blocks_mu);
        auto it = g_blocks.find(qor::casefold(ini_path));
        if (it == g_blocks.end()) return file_value;
        block = it->second;
    }
    std::lock_guard<std::mutex> g(block->mu);
    if (!block_stands(*block, ini_path, std::string())) return file_value;
    return std::to_string(block->next);
}

int APP_prepare_folder_copy(std::string* out_path, const std::string& user, const std::string& domain_in,
                            const std::string& folder_in)
{
    if (!out_path) return 0;
    out_path->clear();
    try {
        const std::string domain = qor::casefold(domain_in);
        std::string flags = s_flags_new.get();
        std::string folder = folder_in;
        if (UTL_str_has_forbidden_chars(folder, 4)) return 0;
        if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
        if (!folder_name_is_acceptable(folder)) return 0;

        AccountRecord record;
        if (APP_is_user_present(domain, user, &record, 0) != 1) return 0;
        const std::string home = record["HOMEPATH"];
        const std::string ini = record["INIPATH"];
        if (home.empty() || ini.empty()) return 0;
        auto dir = account_folder_path(home, folder);
        if (!dir) return 0;

        auto taken = take_account_uid(ini, user);
        if (!taken) return 0;
        UTL_fs_create_folder(*dir);
        if (qor::casefold(folder) == qor::casefold(s_folder_sent.get()) ||
            qor::casefold(folder) == qor::casefold(s_folder_trash.get())) {
            flags = "afdStrxv";
        }
        *out_path =
            *dir + "/" + qor::message_stamp(qor::utc_civil_now()) + "-" + taken->uid + "-" + flags + ".eml";
        return 1;
    } catch (...) {
        out_path->clear();
        return 0;
    }
}

int APP_store_in_postmaster_mailbox(const std::string& source, std::string* stored_path)
{
    if (stored_path) stored_path->clear();
    try {
        const std::string home = APP_get_account_folder("postmaster", "");
        if (home.empty()) return 0;
        std::lock_guard<std::recursive_mutex> g(cs_local_delivery);
        ensure_standard_folders(home);
        const std::string imap = qor::resolve_path_ci(home, "FOLDERS/INBOX");
        const std::string pop3 = qor::resolve_path_ci(home, "POP3/INBOX");
        std::int64_t highest = 0;
        APP_get_folder_stats(imap, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &highest);
        APP_get_folder_stats(pop3, nullptr, nullptr, "eml", nullptr, nullptr, nullptr, &highest);
        const std::uint64_t uid = static_cast<std::uint64_t>(highest) + 1 > kMaxUid
                                      ? 1
                                      : static_cast<std::uint64_t>(highest) + 1;
        const std::string name =
            qor::message_stamp(qor::utc_civil_now()) + "-" + std::to_string(uid) + "-" + s_flags_new.get() + ".eml";
        int stored = 0;
        for (const std::string& folder : {imap, pop3}) {
            const std::string target = folder + "/" + name;
            if (UTL_fs_copy_file(source, target, "LocalDelivery")) {
                if (stored_path && stored_path->empty()) *stored_path = target;
                ++stored;
            }
        }
        return stored > 0 ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
