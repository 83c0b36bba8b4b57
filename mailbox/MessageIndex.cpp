// The session message index: folder listing, index build with UID repair,
// the folder-time cache with its change counters, and the session routines
// CMD_LIST, CMD_ZZZ_ClearScanMaps, CMD_ZZZ_ClearMessageIndex,
// IMAP_ZZZZ_update_folder_time and IMAP_ZZZZ_rescan_if_changed.
#include "mailbox/MessageIndex.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "config/AccountLookup.h"
#include "core/FileSystem.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "delivery/LocalDelivery.h"
#include "message/FolderListing.h"
#include "message/ImapMailboxName.h"
#include "platform/CaseFold.h"
#include "message/MountMap.h"

ImapChangeReport APP_imap_status_internal = nullptr;

namespace {

constexpr int kListTestEvery = 200;   // directory entries between stop tests
constexpr int kBuildTestEvery = 400;  // names between stop tests
constexpr int kListPasses = 4;        // readings of a folder whose names moved meanwhile

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string trim_trailing_slash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

bool stopping(const MessageScanHooks& hooks) { return hooks.stopping && hooks.stopping(); }
void touch(const MessageScanHooks& hooks)
{
    if (hooks.touch) hooks.touch();
}

} // namespace

// ---- message file names -----------------------------------------------------

bool UTL_mailbox_split_message_name(std::string_view name, std::string& uid_text, std::string& flags)
{
    uid_text.clear();
    flags.clear();
    if (name.find(".eml") == std::string_view::npos) return false;
    std::string_view head = name.substr(0, name.find('.'));
    // Fields separated by runs of "-": stamp, UID, flags.
    std::size_t pos = 0;
    int field = 0;
    while (pos <= head.size() && field < 3) {
        std::size_t end = head.find('-', pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view part = head.substr(pos, end - pos);
        if (field == 1) uid_text.assign(part);
        if (field == 2) flags.assign(part);
        ++field;
        if (end >= head.size()) break;
        pos = end;
        while (pos < head.size() && head[pos] == '-') ++pos;
        if (pos >= head.size()) break;  // trailing separators: no further field
    }
    return true;
}

bool UTL_mailbox_uid_value(std::string_view uid_text, std::uint64_t* value)
{
    if (uid_text.empty() || uid_text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : uid_text) {
        if (!is_digit(c)) return false;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v == 0) return false;
    if (value) *value = v;
    return true;
}

bool UTL_mailbox_flags_valid(std::string_view flags) { return flags.size() == 8; }

bool UTL_mailbox_flags_recent(std::string_view flags)
{
    return flags.size() == 8 && flags[2] == 'd' && flags[5] == 'R';
}

bool UTL_mailbox_flags_unseen(std::string_view flags)
{
    return flags.size() == 8 && flags[2] == 'd' && flags[3] == 's';
}

// ---- the folder-time cache ----------------------------------------------------

// APP_folder_key, APP_folder_time_text, APP_note_folder_change: delivery/FolderTimes.cpp.

// ---- listing and building ------------------------------------------------------

void AppCmdProcessor::MessageScanMaps::clear()
{
    for (auto* m : {&short_names, &creation_date, &last_write_time, &creation_time, &list_date, &sizes, &types,
                    &virtual_paths, &full_paths})
        m->clear();
}

void AppCmdProcessor::SessionMessageIndex::clear()
{
    message_count = 0;
    recent_count = 0;
    first_unseen = 0;
    status_messages = 0;
    status_recent = 0;
    status_unseen = 0;
    total_size = 0;
    highest_uid = 0;
    lowest_uid = 1;
    entries.clear();
    uid_to_seq.clear();
}

const AppCmdProcessor::MessageIndexEntry* AppCmdProcessor::SessionMessageIndex::at(std::int32_t seq) const
{
    if (seq < 1 || static_cast<std::size_t>(seq) > entries.size()) return nullptr;
    return &entries[static_cast<std::size_t>(seq) - 1];
}

AppCmdProcessor::MessageIndexEntry* AppCmdProcessor::SessionMessageIndex::at(std::int32_t seq)
{
    if (seq < 1 || static_cast<std::size_t>(seq) > entries.size()) return nullptr;
    return &entries[static_cast<std::size_t>(seq) - 1];
}

std::int32_t AppCmdProcessor::SessionMessageIndex::find_seq_text(std::string_view text) const
{
    if (text.empty() || text.size() > 10 || text[0] == '0') return 0;
    std::int64_t v = 0;
    for (char c : text) {
        if (!is_digit(c)) return 0;
        v = v * 10 + (c - '0');
    }
    if (v < 1 || v > message_count || static_cast<std::size_t>(v) > entries.size()) return 0;
    return static_cast<std::int32_t>(v);
}

std::int32_t AppCmdProcessor::SessionMessageIndex::find_uid(std::uint64_t uid) const
{
    auto it = uid_to_seq.find(uid);
    return it == uid_to_seq.end() ? 0 : it->second;
}

namespace {

// The listing maps a scan of message files fills.
DirListMaps scan_list_maps(MessageScanMaps& scan, bool with_times)
{
    DirListMaps maps;
    maps.sizes = &scan.sizes;
    maps.types = &scan.types;
    maps.full_paths = &scan.full_paths;
    maps.virtual_paths = &scan.virtual_paths;
    if (with_times) {
        maps.short_names = &scan.short_names;
        maps.creation_date = &scan.creation_date;
        maps.last_write_time = &scan.last_write_time;
        maps.creation_time = &scan.creation_time;
        maps.list_date = &scan.list_date;
    }
    return maps;
}

}  // namespace

int APP_list_message_folder(const std::string& real_folder, const std::string& virtual_folder,
                            const std::string& pattern, MessageScanMaps& scan, const MessageScanHooks& hooks,
                            bool with_times)
{
    const std::string folder = trim_trailing_slash(real_folder);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    const DirListMaps maps = scan_list_maps(scan, with_times);
    const int dfd = ::dirfd(dir);
    int seen = 0;
    std::vector<DirEntry> listed;
    // A name that vanished between reading the directory and its status was
    // renamed (a flag change) or removed meanwhile; its new name may have
    // been missed, so the folder is read again (a few times at most) rather
    // than a present message taken for an expunged one.
    for (int pass = 0; pass < kListPasses; ++pass) {
        if (pass > 0) ::rewinddir(dir);
        listed.clear();
        bool moved = false, stopped = false;
        while (struct dirent* de = ::readdir(dir)) {
            if (++seen % kListTestEvery == 0) {
                touch(hooks);
                if ((stopped = stopping(hooks))) break;
            }
            const char* name = de->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (!pattern.empty() && ::fnmatch(pattern.c_str(), name, FNM_CASEFOLD) != 0) continue;
            DirEntry entry;
            entry.name = name;
            // lstat: a symbolic link is never taken for the message it names.
            if (::fstatat(dfd, name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) moved = true;
                continue;
            }
            if (!S_ISREG(entry.st.st_mode)) continue;
            listed.push_back(std::move(entry));
        }
        if (!moved || stopped) break;
    }
    ::closedir(dir);
    for (const DirEntry& entry : listed) combine_dirlist_map(1, entry, folder, &virtual_folder, maps);
    return 1;
}

int APP_index_add_message_file(SessionMessageIndex& index, const std::string& real_folder,
                               const std::string& virtual_folder, const std::string& name)
{
    std::string uid_text, flags;
    std::uint64_t uid = 0;
    if (::fnmatch("*.eml", name.c_str(), FNM_CASEFOLD) != 0 || name.find('/') != std::string::npos ||
        !UTL_mailbox_split_message_name(name, uid_text, flags) || !UTL_mailbox_uid_value(uid_text, &uid))
        return 0;
    const bool had_entries = !index.entries.empty();
    if (static_cast<std::size_t>(index.message_count) != index.entries.size() ||
        (had_entries && uid <= index.highest_uid))
        return 0;
    const std::string folder = trim_trailing_slash(real_folder);
    DirEntry entry;
    entry.name = name;
    // lstat, as the listing does: only a regular file is a message.
    if (::fstatat(AT_FDCWD, (folder + "/" + name).c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(entry.st.st_mode))
        return 0;
    MessageScanMaps scan;
    combine_dirlist_map(1, entry, folder, &virtual_folder, scan_list_maps(scan, true));
    const std::uint64_t lowest = index.lowest_uid;
    const std::int32_t before = index.message_count;
    APP_build_message_index(index, scan, MessageScanHooks{});
    // The build numbers on from the index but takes the lowest UID from
    // what it added.
    if (had_entries) index.lowest_uid = lowest;
    return index.message_count - before;
}

bool APP_folder_names_match_index(const std::string& real_folder, const SessionMessageIndex& index)
{
    std::vector<std::string_view> known;
    known.reserve(index.entries.size());
    for (const MessageIndexEntry& e : index.entries) {
        if (e.name_lower.empty()) return false;  // a message reported gone
        known.emplace_back(e.name);
    }
    DIR* dir = ::opendir(trim_trailing_slash(real_folder).c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    names.reserve(known.size());
    bool usable = true;
    while (struct dirent* de = ::readdir(dir)) {
        const char* name = de->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (::fnmatch("*.eml", name, FNM_CASEFOLD) != 0) continue;
        // A folder, a link or an entry whose type the file system does not
        // tell: only the whole listing judges it.
        if (de->d_type != DT_REG || names.size() == known.size()) {
            usable = false;
            break;
        }
        names.emplace_back(name);
    }
    ::closedir(dir);
    if (!usable || names.size() != known.size()) return false;
    std::sort(known.begin(), known.end());
    std::sort(names.begin(), names.end());
    return std::equal(known.begin(), known.end(), names.begin());
}

void APP_build_message_index(SessionMessageIndex& index, MessageScanMaps& scan, const MessageScanHooks& hooks)
{
    StringArray ordered;
    UTL_imap_sort_files_by_uid(&scan.full_paths, &ordered);
    // Names the UID ordering leaves out have no UID field at all; they are
    // repaired like any other unusable UID.
    StringArray unordered;
    if (ordered.size() != scan.full_paths.size()) {
        std::map<std::string, int> in_order;
        for (const std::string& n : ordered) in_order[n] = 1;
        for (const auto& kv : scan.full_paths)
            if (!in_order.count(kv.first)) unordered.push_back(kv.first);
    }

    auto repair = [&](const std::string& name, const std::string& flags) {
        auto it = scan.full_paths.find(name);
        const std::string path = it == scan.full_paths.end() ? std::string() : it->second;
        for (auto* m : {&scan.short_names, &scan.creation_date, &scan.last_write_time, &scan.creation_time,
                        &scan.list_date, &scan.sizes, &scan.types, &scan.virtual_paths, &scan.full_paths})
            m->erase(name);
        if (!path.empty() && hooks.repair) hooks.repair(path, flags);
    };

    std::int32_t s = index.message_count;
    bool stored_any = false;
    std::uint64_t previous_uid = 0;
    bool have_previous = false;
    int n = 0;
    std::string uid_text, flags;
    for (const std::string& name : unordered) {
        if (!UTL_mailbox_split_message_name(name, uid_text, flags)) continue;
        repair(name, flags);
    }
    for (const std::string& name : ordered) {
        if (++n % kBuildTestEvery == 0) {
            touch(hooks);
            if (stopping(hooks)) break;
        }
        auto path_it = scan.full_paths.find(name);
        if (path_it == scan.full_paths.end()) continue;
        if (!UTL_mailbox_split_message_name(name, uid_text, flags)) continue;
        std::uint64_t uid = 0;
        // A repeated UID is the same value as the one stored just before
        // ("7" and "007" are one UID); the first name keeps it.
        if (!UTL_mailbox_uid_value(uid_text, &uid) || (have_previous && uid == previous_uid)) {
            repair(name, flags);
            continue;
        }
        ++s;
        MessageIndexEntry e;
        e.flags = flags;
        e.path = path_it->second;
        e.name = name;
        e.name_lower = qor::casefold(name);
        e.uid_text = uid_text;
        e.uid = uid;
        if (auto date_it = scan.creation_date.find(name); date_it != scan.creation_date.end())
            e.internal_date = date_it->second;
        auto size_it = scan.sizes.find(name);
        if (size_it != scan.sizes.end()) {
            e.size_text = size_it->second;
            e.size = std::strtoll(e.size_text.c_str(), nullptr, 10);
            if (e.size > 0) index.total_size += e.size;
        }
        e.recent = UTL_mailbox_flags_recent(flags);
        index.uid_to_seq[uid] = s;
        if (uid > index.highest_uid) index.highest_uid = uid;
        if (!stored_any || uid < index.lowest_uid) index.lowest_uid = uid;
        stored_any = true;
        index.entries.resize(static_cast<std::size_t>(s));
        index.entries[static_cast<std::size_t>(s) - 1] = std::move(e);
        index.message_count = s;
        previous_uid = uid;
        have_previous = true;
    }
    APP_count_message_flags(index);
}

int APP_repair_message_uid(const std::string& path, const std::string& flags, const std::string& user,
                           const std::string& domain, const std::string& folder, int archive_view)
{
    std::string parent;
    if (!UTL_fs_get_parent_folder(path, parent)) return 0;
    // The file keeps its own flags when they are letters; anything else
    // could never make a name, and the file would stay unreachable.
    std::string flags_io = flags;
    for (char c : flags_io)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
            flags_io.clear();
            break;
        }
    std::string imap_path, file_name;
    if (!APP_prepare_local_delivery(std::string(), archive_view, &imap_path, nullptr, &file_name, nullptr, user,
                                    domain, folder, &flags_io, 0, nullptr, 0))
        return 0;
    if (file_name.empty()) file_name = UTL_fs_get_file_name(imap_path);  // archive view names only the path
    if (file_name.empty()) return 0;
    const std::string target = (parent == "/" ? std::string() : parent) + "/" + file_name;
    // A rename, not a copy: no other session ever lists the message twice.
    if (!UTL_fs_move_file(path, target, "CMD_LIST")) return 0;
    APP_note_folder_change(parent);
    return 1;
}

// ---- the session routines ------------------------------------------------------

int AppCmdProcessor::CMD_ZZZ_ClearScanMaps()
{
    ScanMaps.clear();
    return 1;
}

int AppCmdProcessor::CMD_ZZZ_ClearMessageIndex()
{
    std::lock_guard<std::recursive_mutex> g(cs_message_index);
    MessageIndex.clear();
    return 1;
}

int AppCmdProcessor::CMD_LIST(int report, const std::string& pattern)
{
    if (i_scan_running.exchange(1) != 0) return 0;
    struct ScanFlag {
        std::atomic<int>& flag;
        ~ScanFlag() { flag = 0; }
    } scan_flag{i_scan_running};
    std::lock_guard<std::recursive_mutex> g(cs_message_index);
    try {
        if (i_protocol == kProtocolImap) {
            if (report == 1 && APP_imap_status_internal != nullptr) {
                // The IMAP change report brings the index up to date by UID
                // and keeps every number the client knows; a rebuild from
                // scratch would renumber the messages behind its back.
                std::string folder = s_current_path.size() > 1 ? s_current_path.substr(1) : std::string();
                if ((UTL_str_has_8bit_chars(folder) || folder.find('&') != std::string::npos) && i_utf8_mode == 0) {
                    std::string encoded;
                    UTL_imap_encode_mutf7(encoded, folder);
                    folder = encoded;
                }
                APP_imap_status_internal(*this, "\"" + folder + "\" (UNSEEN RECENT)");
                return 1;
            }
            CMD_ZZZ_ClearMessageIndex();
        }
        CMD_ZZZ_ClearScanMaps();

        // The pattern is resolved against the current folder: its folder part
        // is mapped to real folders, its last part is the file pattern.
        std::string resolved;
        std::vector<std::string> real_paths;
        std::string vfolder, file_pattern;
        if (UTL_vfs_resolve_path(s_current_path, pattern, resolved, 0)) {
            const std::size_t slash = resolved.rfind('/');
            vfolder = slash == 0 ? std::string("/") : resolved.substr(0, slash);
            file_pattern = resolved.substr(slash + 1);
            if (!UTL_vfs_map_to_real_paths(vfolder, MountMap, real_paths, i_wipe_mode)) real_paths.clear();
        }

        MessageScanHooks hooks;
        hooks.stopping = [this] { return IsStopping(2) != 0; };
        hooks.touch = [this] { t_last_activity = APP_tick_ms(); };
        const std::string folder_name = s_current_path.size() > 1 ? s_current_path.substr(1) : std::string();
        hooks.repair = [this, folder_name](const std::string& path, const std::string& flags) {
            return APP_repair_message_uid(path, flags, s_user_name, s_host, folder_name, i_archive_view) == 1;
        };
        const bool with_times = i_protocol == kProtocolImap;
        for (const std::string& real : real_paths) {
            t_last_activity = APP_tick_ms();
            if (IsStopping(2)) break;
            APP_list_message_folder(real, vfolder, file_pattern, ScanMaps, hooks, with_times);
        }
        if (IsStopping(2)) return 1;
        APP_build_message_index(MessageIndex, ScanMaps, hooks);
        CMD_ZZZ_ClearScanMaps();
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::CMD_LIST");
    }
    return 1;
}

int AppCmdProcessor::IMAP_ZZZZ_update_folder_time()
{
    try {
        if (s_current_path.empty() || s_current_path == "/") return 0;
        std::vector<std::string> real_paths;
        if (!UTL_vfs_map_to_real_paths(s_current_path, MountMap, real_paths, i_wipe_mode) || real_paths.empty())
            return 0;
        const std::string now = APP_folder_time_text(real_paths.front());
        if (now.empty()) return 0;
        const std::string key = APP_folder_key(real_paths.front());
        return cmap_folder_time.with([&](qor::TextMap& m) {
            auto it = m.find(key);
            if (it == m.end() || it->second == now) return 0;
            it->second = now;
            return 1;
        });
    } catch (...) {
        return 0;
    }
}

namespace {

// The identity and times of an account's record file: "" when it cannot be
// read, or when it changed so lately (within two seconds) that a further
// change within the same tick of the file system's clock would leave the
// same times; such a record is read again each time.
std::string account_ini_stamp(const std::map<std::string, std::string>& account)
{
    auto it = account.find("INIPATH");
    struct stat st {};
    if (it == account.end() || it->second.empty() || ::stat(it->second.c_str(), &st) != 0) return std::string();
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec - st.st_ctim.tv_sec < 2 || now.tv_sec - st.st_mtim.tv_sec < 2) return std::string();
    char text[160];
    std::snprintf(text, sizeof text, "%llu-%llu-%lld-%lld.%09ld-%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                  static_cast<long long>(st.st_ctim.tv_sec), static_cast<long>(st.st_ctim.tv_nsec));
    return it->second + "|" + text;
}

// A digest of the account record's bytes (never 0), or 0 when the
// file cannot be read whole. For a file changed too lately to judge by its
// times: the same bytes as last time need no new read in full.
std::uint64_t account_ini_digest(const std::map<std::string, std::string>& account)
{
    auto it = account.find("INIPATH");
    if (it == account.end() || it->second.empty()) return 0;
    const int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return 0;
    struct stat st {};
    std::uint64_t digest = 0;
    constexpr off_t kMost = 256 * 1024;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMost) {
        std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
        if (got == st.st_size) {
            digest = std::hash<std::string_view>{}(std::string_view(bytes.data(), static_cast<std::size_t>(got)));
            if (digest == 0) digest = 1;
        }
    }
    ::close(fd);
    return digest;
}

}  // namespace

void AppCmdProcessor::IMAP_ZZZZ_rescan_if_changed()
{
    try {
        if (s_current_path.empty() || s_current_path == "/") return;
        if (i_archive_view == 0) {
            // The account record is read again unless its file is the one
            // read last time, unchanged since. The look-up writes into the
            // record it is given even when it then fails (a namesake in
            // another domain, a removed account): only a reload that found
            // the account replaces the session's.
            const std::string stamp = account_ini_stamp(cmap_account);
            if (stamp.empty() || stamp != s_account_ini_stamp) {
                // A file changed too lately to judge by its times (a login
                // just wrote its time into it) is judged by its bytes.
                const std::uint64_t digest = account_ini_digest(cmap_account);
                if (digest == 0 || digest != n_account_ini_digest) {
                    AccountRecord reloaded = cmap_account;
                    s_account_ini_stamp.clear();
                    n_account_ini_digest = 0;
                    if (APP_is_user_present_utf8(s_host, s_user_name, &reloaded) == 1) {
                        cmap_account = std::move(reloaded);
                        // Both taken before the read: a change after it shows next time.
                        if (!stamp.empty() && account_ini_stamp(cmap_account) == stamp) s_account_ini_stamp = stamp;
                        if (account_ini_digest(cmap_account) == digest) n_account_ini_digest = digest;
                    }
                }
            }
        }
        // The real folders the selection resolved to; mapped again only
        // when the session has none.
        std::vector<std::string> real_paths = a_selected_paths;
        if (real_paths.empty() &&
            (!UTL_vfs_map_to_real_paths(s_current_path, MountMap, real_paths, i_wipe_mode) || real_paths.empty()))
            return;
        // The time text read for this command already (a host step that
        // found the index current), else read now; the change report below
        // takes the same one (both under the index's lock, as the report is).
        std::lock_guard<std::recursive_mutex> index_lock(cs_message_index);
        std::string now = std::exchange(s_folder_time_now, std::string());
        if (now.empty() || real_paths != a_selected_paths) now = APP_folder_time_text(real_paths.front());
        if (!now.empty()) cmap_folder_time.set(APP_folder_key(real_paths.front()), now);
        // Numbers stay as the client knows them: the IMAP change report
        // (when installed) brings the index up to date by UID, and what
        // changed waits in s_change_lines for the command's completion.
        if (APP_imap_status_internal == nullptr) {
            if (now != s_folder_seen_time || i_rescan_wanted.load()) {
                CMD_LIST(0, "*.eml");
                s_folder_seen_time = now;
                i_rescan_wanted = 0;
            }
            return;
        }
        if (real_paths == a_selected_paths) s_folder_time_now = now;
        CMD_LIST(1, "*.eml");
        s_folder_time_now.clear();
    } catch (...) {
        std::lock_guard<std::recursive_mutex> index_lock(cs_message_index);
        s_folder_time_now.clear();
    }
}

// ---- bringing an index up to date -------------------------------------------------

namespace {

// One message's share of the flag counts, added (sign 1) or taken away (-1).
void add_flag_counts(SessionMessageIndex& index, const std::string& flags, bool recent, int sign)
{
    if (recent) index.recent_count += sign;
    if (flags.size() != 8 || (flags[2] != 'd' && flags[2] != 'D')) return;
    index.status_messages += sign;
    if (flags[2] == 'd' && recent) index.status_recent += sign;
    if (flags[2] == 'd' && flags[3] == 's') index.status_unseen += sign;
}

}  // namespace

void APP_count_message_flags(SessionMessageIndex& index)
{
    index.recent_count = 0;
    index.first_unseen = 0;
    index.status_messages = 0;
    index.status_recent = 0;
    index.status_unseen = 0;
    std::int32_t s = 0;
    for (const MessageIndexEntry& e : index.entries) {
        ++s;
        add_flag_counts(index, e.flags, e.recent, 1);
        if (index.first_unseen == 0 && UTL_mailbox_flags_unseen(e.flags)) index.first_unseen = s;
    }
}

void APP_message_flags_changed(SessionMessageIndex& index, std::int32_t seq, const std::string& old_flags,
                               bool old_recent)
{
    const MessageIndexEntry* e = index.at(seq);
    if (e == nullptr) return;
    add_flag_counts(index, old_flags, old_recent, -1);
    add_flag_counts(index, e->flags, e->recent, 1);
    if (UTL_mailbox_flags_unseen(e->flags)) {
        if (index.first_unseen == 0 || seq < index.first_unseen) index.first_unseen = seq;
        return;
    }
    if (seq != index.first_unseen) return;
    // The first unseen was seen: the next one after it, if any.
    index.first_unseen = 0;
    for (std::size_t i = static_cast<std::size_t>(seq); i < index.entries.size(); ++i) {
        if (UTL_mailbox_flags_unseen(index.entries[i].flags)) {
            index.first_unseen = static_cast<std::int32_t>(i) + 1;
            break;
        }
    }
}

MessageFlagsWatch::MessageFlagsWatch(SessionMessageIndex& index, std::int32_t seq) : index_(index), seq_(seq)
{
    if (const MessageIndexEntry* e = index.at(seq)) {
        flags_ = e->flags;
        recent_ = e->recent;
    }
}

MessageFlagsWatch::~MessageFlagsWatch()
{
    const MessageIndexEntry* e = index_.at(seq_);
    if (e != nullptr && (e->flags != flags_ || e->recent != recent_))
        APP_message_flags_changed(index_, seq_, flags_, recent_);
}

void APP_recount_message_index(SessionMessageIndex& index)
{
    index.message_count = static_cast<std::int32_t>(index.entries.size());
    APP_count_message_flags(index);
    index.total_size = 0;
    index.highest_uid = 0;
    index.lowest_uid = 1;
    index.uid_to_seq.clear();
    bool any = false;
    std::int32_t s = 0;
    for (const MessageIndexEntry& e : index.entries) {
        ++s;
        if (e.size > 0) index.total_size += e.size;
        index.uid_to_seq[e.uid] = s;
        if (e.uid > index.highest_uid) index.highest_uid = e.uid;
        if (!any || e.uid < index.lowest_uid) index.lowest_uid = e.uid;
        any = true;
    }
}

void APP_merge_message_index(SessionMessageIndex& index, const SessionMessageIndex& fresh, bool allow_expunge,
                             MessageIndexChanges& changes)
{
    std::vector<MessageIndexEntry> merged;
    merged.reserve(fresh.entries.size() + (allow_expunge ? 0 : index.entries.size()));
    std::map<std::uint64_t, int> known;  // UIDs of the old index
    std::int32_t removed = 0;
    std::int32_t k = 0;
    for (MessageIndexEntry& old : index.entries) {
        ++k;
        known[old.uid] = 1;
        const MessageIndexEntry* now = fresh.at(fresh.find_uid(old.uid));
        if (now == nullptr) {
            if (allow_expunge) {
                changes.expunged.push_back(k - removed);
                ++removed;
                continue;
            }
            changes.deferred = true;
            merged.push_back(std::move(old));
            continue;
        }
        // The recent letter on disk is no flag the client sees: the
        // session's own \Recent stays as it was.
        const bool flags_differ = APP_message_flags_without_recent(now->flags) !=
                                  APP_message_flags_without_recent(old.flags);
        const bool was_recent = old.recent;
        merged.push_back(*now);
        merged.back().recent = was_recent;
        if (flags_differ) changes.flags_changed.push_back(static_cast<std::int32_t>(merged.size()));
    }
    for (const MessageIndexEntry& e : fresh.entries) {
        if (known.count(e.uid)) continue;
        merged.push_back(e);
        ++changes.added;
    }
    index.entries = std::move(merged);
    APP_recount_message_index(index);
}

std::string APP_message_flags_without_recent(std::string flags)
{
    if (flags.size() == 8) flags[5] = 'r';
    return flags;
}

std::string APP_message_session_flags(const MessageIndexEntry& entry)
{
    std::string flags = entry.flags;
    if (flags.size() == 8) flags[5] = entry.recent ? 'R' : 'r';
    return flags;
}

std::int32_t APP_take_recent_messages(SessionMessageIndex& index)
{
    std::int32_t taken = 0;
    bool looked = false;
    for (MessageIndexEntry& e : index.entries) {
        if (!UTL_mailbox_flags_recent(e.flags)) continue;
        looked = true;
        // Of two sessions renaming the same file only one succeeds: the
        // other finds it gone and the message is not recent for it.
        e.recent = APP_set_message_flags(e, APP_message_flags_without_recent(e.flags)) == 1 &&
                   !UTL_mailbox_flags_recent(e.flags);
        if (e.recent) ++taken;
    }
    if (looked) APP_recount_message_index(index);
    return taken;
}

std::string APP_message_name_with_flags(const std::string& name, const std::string& flags)
{
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || flags.size() != 8) return std::string();
    // Fields of the part before the first ".": stamp, UID, flags; runs of
    // "-" are one separator.
    std::size_t pos = 0;
    int field = 0;
    std::size_t flags_begin = std::string::npos, flags_end = std::string::npos;
    while (pos < dot) {
        std::size_t end = name.find('-', pos);
        if (end == std::string::npos || end > dot) end = dot;
        if (field == 2) {
            flags_begin = pos;
            flags_end = end;
            break;
        }
        ++field;
        pos = end;
        while (pos < dot && name[pos] == '-') ++pos;
    }
    if (flags_begin == std::string::npos) return std::string();
    return name.substr(0, flags_begin) + flags + name.substr(flags_end);
}

int APP_set_message_flags(MessageIndexEntry& entry, const std::string& flags)
{
    if (entry.flags == flags) return 1;
    const std::string name = APP_message_name_with_flags(entry.name, flags);
    if (name.empty() || entry.path.size() < entry.name.size()) return 0;
    const std::string folder = entry.path.substr(0, entry.path.size() - entry.name.size());
    const std::string target = folder + name;
    if (!UTL_fs_move_file(entry.path, target, "IMAP")) return 0;
    if (folder.size() > 1) APP_note_folder_change(folder.substr(0, folder.size() - 1));
    entry.flags = flags;
    entry.path = target;
    entry.name = name;
    entry.name_lower = qor::casefold(name);
    return 1;
}

// ---- finding a message file again ---------------------------------------------------

namespace {

// Tries per message before a file that keeps moving is given up as unreadable.
constexpr int kFindTries = 16;

// The folder of a message file, without the slash before the name.
std::string message_folder(const MessageIndexEntry& entry)
{
    std::string folder;
    if (!entry.name.empty() && entry.path.size() > entry.name.size() &&
        entry.path.compare(entry.path.size() - entry.name.size(), entry.name.size(), entry.name) == 0)
        folder = entry.path.substr(0, entry.path.size() - entry.name.size());
    else if (!UTL_fs_get_parent_folder(entry.path, folder))
        return std::string();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

// Whether a descriptor can be reopened through /proc (asked once).
bool proc_fd_names()
{
    static const bool available = ::access("/proc/self/fd", F_OK) == 0;
    return available;
}

} // namespace

void MessageFileFinder::list(const std::string& folder)
{
    folder_ = folder;
    names_.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dfd = ::dirfd(dir);
    std::string uid_text, flags;
    while (struct dirent* de = ::readdir(dir)) {
        const char* name = de->d_name;
        if (::fnmatch("*.eml", name, FNM_CASEFOLD) != 0) continue;
        // A name renamed away since the directory was read is still taken:
        // opening it fails and the folder is listed again.
        struct stat st {};
        if (de->d_type != DT_REG &&
            (de->d_type != DT_UNKNOWN || (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))))
            continue;
        std::uint64_t uid = 0;
        if (!UTL_mailbox_split_message_name(name, uid_text, flags) || !UTL_mailbox_uid_value(uid_text, &uid)) continue;
        names_.emplace(uid, name);
    }
    ::closedir(dir);
}

int MessageFileFinder::refind(MessageIndexEntry& entry, bool* flags_changed)
{
    const std::string folder = message_folder(entry);
    if (folder.empty() || entry.uid == 0) return 0;
    bool listed_now = false, confirmed = false;
    if (folder != folder_) {
        list(folder);
        listed_now = true;
    }
    while (true) {
        auto it = names_.find(entry.uid);
        // A name from an earlier listing is tried once; when it fails too
        // the caller comes back and the folder is listed again.
        if (it != names_.end() && (listed_now || it->second != entry.name)) {
            std::string uid_text, flags;
            UTL_mailbox_split_message_name(it->second, uid_text, flags);
            if (flags_changed != nullptr && flags != entry.flags) *flags_changed = true;
            entry.flags = flags;
            entry.uid_text = uid_text;
            entry.name = it->second;
            entry.name_lower = qor::casefold(entry.name);
            entry.path = (folder == "/" ? std::string() : folder) + "/" + entry.name;
            return 1;
        }
        // A UID missing from a listing made while other names changed is
        // looked for in one more before the message counts as gone.
        if (listed_now && confirmed) return 0;
        confirmed = listed_now;
        list(folder);
        listed_now = true;
    }
}

void PinnedMessage::release()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

void PinnedMessage::hold(int fd, std::string path)
{
    release();
    fd_ = fd;
    path_ = std::move(path);
}

int APP_pin_message_file(MessageIndexEntry& entry, MessageFileFinder& finder, PinnedMessage& pin, bool* flags_changed)
{
    pin.release();
    for (int i = 0; i < kFindTries; ++i) {
        const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                return -1;
            }
            pin.hold(fd, proc_fd_names() ? "/proc/self/fd/" + std::to_string(fd) : entry.path);
            return 1;
        }
        if (errno != ENOENT) return -1;
        if (finder.refind(entry, flags_changed) == 0) return 0;
    }
    return -1;
}

int APP_locate_message_file(MessageIndexEntry& entry, MessageFileFinder& finder, bool* flags_changed)
{
    for (int i = 0; i < kFindTries; ++i) {
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 1 : -1;
        if (errno != ENOENT) return -1;
        if (finder.refind(entry, flags_changed) == 0) return 0;
    }
    return -1;
}

int APP_change_message_flags(MessageIndexEntry& entry, MessageFileFinder& finder,
                             const std::function<std::string(const std::string&)>& change, bool* flags_changed)
{
    for (int i = 0; i < kFindTries; ++i) {
        const std::string wanted = change(entry.flags);
        if (wanted == entry.flags) return 1;
        if (APP_set_message_flags(entry, wanted) == 1 && entry.flags == wanted) return 1;
        // A failed rename whose source is still there failed for its own
        // reason; a vanished source was renamed or removed by someone else.
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) == 0 || errno != ENOENT) return 0;
        if (finder.refind(entry, flags_changed) == 0) return -1;
    }
    return 0;
}
