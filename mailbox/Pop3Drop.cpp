// The shared POP3 maildrop index. See Pop3Drop.h.

#include "mailbox/Pop3Drop.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

#include "mailbox/MessageIndex.h"
#include "message/FolderListing.h"
#include "message/MountMap.h"
#include "server/AppCmdProcessor.h"

namespace {

struct CachedDrop {
    std::string time_text;               // the folders' time texts when it was built
    std::weak_ptr<const Pop3Drop> drop;  // lives while a session uses it
};

std::mutex g_drops_mu;
std::map<std::string, CachedDrop> g_drops;

// Under g_drops_mu: forgets the drops no session uses any more.
void purge_unused()
{
    for (auto it = g_drops.begin(); it != g_drops.end();) {
        if (it->second.drop.expired()) it = g_drops.erase(it);
        else ++it;
    }
}

// One listed file while the maildrop is built.
struct Listed {
    std::uint64_t order = 0;   // the UID field as the ordering reads it
    std::int64_t size = 0;
    std::uint32_t name_at = 0;  // within the listing's text
    std::uint16_t name_len = 0;
    std::uint16_t folder = 0;
};

// The UID field read for ordering: digits up to the first other character,
// leading zeros allowed, saturating at the largest value (the order of the
// message index, message/FolderListing.h).
bool order_value(std::string_view name, std::uint64_t& value)
{
    std::string_view field;
    if (!UTL_imap_message_file_uid_field(name, &field)) return false;
    value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') break;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        value = value > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : value * 10 + d;
    }
    return true;
}

std::shared_ptr<const Pop3Drop> build(AppCmdProcessor& s, const std::vector<std::string>& real_paths,
                                      const std::string& file_pattern)
{
    auto stopping = [&s] { return s.IsStopping(2) != 0; };
    auto touch = [&s] { s.t_last_activity = APP_tick_ms(); };
    const std::string folder_name = s.s_current_path.size() > 1 ? s.s_current_path.substr(1) : std::string();

    auto drop = std::make_shared<Pop3Drop>();
    std::vector<Listed> listed;
    std::string text;  // the listed names, one after the other
    for (const std::string& real : real_paths) {
        touch();
        if (stopping() || real_paths.size() > 0xFFFF) return nullptr;
        std::string folder = real;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        const auto folder_index = static_cast<std::uint16_t>(drop->folders.size());
        drop->folders.push_back(folder);
        const int dfd = ::dirfd(dir);
        int seen = 0;
        while (struct dirent* de = ::readdir(dir)) {
            if (++seen % 200 == 0) {
                touch();
                if (stopping()) break;
            }
            const std::string_view name(de->d_name);
            if (name == "." || name == ".." || name.size() > 0xFFFF) continue;
            if (!file_pattern.empty() && ::fnmatch(file_pattern.c_str(), de->d_name, FNM_CASEFOLD) != 0) continue;
            // lstat: a symbolic link is never taken for the message it names.
            struct stat st {};
            if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            if (text.size() + name.size() >= Pop3Drop::kDropped) break;
            Listed l;
            l.size = st.st_size < 0 ? 0 : st.st_size;
            l.name_at = static_cast<std::uint32_t>(text.size());
            l.name_len = static_cast<std::uint16_t>(name.size());
            l.folder = folder_index;
            text.append(name);
            listed.push_back(l);
        }
        ::closedir(dir);
    }
    if (stopping()) return nullptr;
    auto name_of = [&text](const Listed& l) { return std::string_view(text.data() + l.name_at, l.name_len); };
    auto path_of = [&](const Listed& l) { return drop->folders[l.folder] + "/" + std::string(name_of(l)); };
    auto repair = [&](const Listed& l, const std::string& flags) {
        APP_repair_message_uid(path_of(l), flags, s.s_user_name, s.s_host, folder_name, s.i_archive_view);
    };

    // Names without a UID field are given one (and are listed next time);
    // the others in UID order, then by name, a name listed in two folders
    // counting once, from the last folder.
    std::string uid_text, flags;
    std::size_t kept = 0;
    for (Listed& l : listed) {
        if (order_value(name_of(l), l.order)) {
            listed[kept++] = l;
        } else if (UTL_mailbox_split_message_name(name_of(l), uid_text, flags)) {
            repair(l, flags);
        }
    }
    listed.resize(kept);
    std::sort(listed.begin(), listed.end(), [&](const Listed& a, const Listed& b) {
        if (a.order != b.order) return a.order < b.order;
        const int c = name_of(a).compare(name_of(b));
        return c != 0 ? c < 0 : a.folder < b.folder;
    });
    kept = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i + 1 < listed.size() && listed[i + 1].order == listed[i].order && name_of(listed[i + 1]) == name_of(listed[i]))
            continue;
        listed[kept++] = listed[i];
    }
    listed.resize(kept);

    // A UID that is no usable number, or the same as the message's before,
    // is repaired and the file left out.
    std::size_t name_bytes = 0;
    std::uint64_t previous_uid = 0;
    bool have_previous = false;
    kept = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if ((i + 1) % 400 == 0) {
            touch();
            if (stopping()) break;
        }
        Listed& l = listed[i];
        if (!UTL_mailbox_split_message_name(name_of(l), uid_text, flags)) continue;
        std::uint64_t uid = 0;
        if (!UTL_mailbox_uid_value(uid_text, &uid) || (have_previous && uid == previous_uid)) {
            repair(l, flags);
            continue;
        }
        previous_uid = uid;
        have_previous = true;
        l.order = uid;
        name_bytes += l.name_len;
        listed[kept++] = l;
    }
    listed.resize(kept);

    drop->messages.reserve(listed.size());
    drop->names.reserve(name_bytes);
    if (drop->folders.size() > 1) drop->folder_of.reserve(listed.size());
    for (const Listed& l : listed) {
        std::string_view name = name_of(l);
        std::uint32_t dropped = 0;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".eml") {
            name.remove_suffix(4);
            dropped = Pop3Drop::kDropped;
        }
        drop->names.append(name);
        Pop3Drop::Message m;
        m.uid = l.order;
        m.size = l.size < Pop3Drop::kLarge ? static_cast<std::uint32_t>(l.size) : Pop3Drop::kLarge;
        if (m.size == Pop3Drop::kLarge)
            drop->large.emplace_back(static_cast<std::uint32_t>(drop->messages.size()), l.size);
        m.name_end = static_cast<std::uint32_t>(drop->names.size()) | dropped;
        drop->messages.push_back(m);
        if (drop->folders.size() > 1) drop->folder_of.push_back(l.folder);
    }
    drop->names.shrink_to_fit();
    return drop;
}

}  // namespace

std::shared_ptr<const Pop3Drop> APP_pop3_drop(AppCmdProcessor& s)
{
    // The folders of the current path, resolved as every folder listing is.
    std::string resolved;
    std::vector<std::string> real_paths;
    std::string vfolder, file_pattern;
    if (UTL_vfs_resolve_path(s.s_current_path, "*.eml", resolved, 0)) {
        const std::size_t slash = resolved.rfind('/');
        vfolder = slash == 0 ? std::string("/") : resolved.substr(0, slash);
        file_pattern = resolved.substr(slash + 1);
        if (!UTL_vfs_map_to_real_paths(vfolder, s.MountMap, real_paths, s.i_wipe_mode)) real_paths.clear();
    }
    std::string key = file_pattern;
    std::string time_text;
    // A folder changed within the last two seconds is listed afresh: another
    // process's change may fall within the same time stamp as the last one.
    bool settled = true;
    const auto now = std::chrono::system_clock::now();
    for (const std::string& real : real_paths) {
        key += '\n';
        key += APP_folder_key(real);
        time_text += APP_folder_time_text(real);
        time_text += '\n';
        struct stat st {};
        if (::stat(real.c_str(), &st) != 0) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (now - changed < std::chrono::seconds(2)) settled = false;
    }
    if (settled) {
        std::lock_guard<std::mutex> g(g_drops_mu);
        auto it = g_drops.find(key);
        if (it != g_drops.end() && it->second.time_text == time_text) {
            if (auto drop = it->second.drop.lock()) return drop;
        }
    }
    // The time is taken before the listing: a change during it makes the
    // next session list the folder again.
    auto drop = build(s, real_paths, file_pattern);
    if (!drop) return nullptr;
    std::lock_guard<std::mutex> g(g_drops_mu);
    purge_unused();
    g_drops[key] = CachedDrop{time_text, drop};
    return drop;
}

std::string Pop3Drop::name(const Message& m) const
{
    const std::size_t i = static_cast<std::size_t>(&m - messages.data());
    const std::uint32_t begin = i == 0 ? 0 : messages[i - 1].name_end & ~kDropped;
    const std::uint32_t end = m.name_end & ~kDropped;
    std::string name = names.substr(begin, end - begin);
    if (m.name_end & kDropped) name += ".eml";
    return name;
}

std::int64_t Pop3Drop::size(const Message& m) const
{
    if (m.size != kLarge) return m.size;
    const auto i = static_cast<std::uint32_t>(&m - messages.data());
    auto it = std::lower_bound(large.begin(), large.end(), std::make_pair(i, std::int64_t{0}),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    return it != large.end() && it->first == i ? it->second : m.size;
}

std::string Pop3Drop::path(const Message& m) const
{
    const std::size_t i = static_cast<std::size_t>(&m - messages.data());
    return folders[folder_of.empty() ? 0 : folder_of[i]] + "/" + name(m);
}

std::string Pop3Drop::uid_text(const Message& m) const
{
    std::string uid, flags;
    if (!UTL_mailbox_split_message_name(name(m), uid, flags)) return std::string();
    return uid;
}

std::int32_t APP_pop3_number(const Pop3Drop& drop, std::string_view text)
{
    if (text.empty() || text.size() > 10 || text[0] < '1' || text[0] > '9') return 0;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v <= drop.count() ? static_cast<std::int32_t>(v) : 0;
}
