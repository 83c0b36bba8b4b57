// The shared POP3 maildrop index. See Pop3Drop.h.

#include "mailbox/Pop3Drop.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>

#include "mailbox/MessageIndex.h"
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

std::shared_ptr<const Pop3Drop> build(AppCmdProcessor& s, const std::vector<std::string>& real_paths,
                                      const std::string& vfolder, const std::string& file_pattern)
{
    MessageScanHooks hooks;
    hooks.stopping = [&s] { return s.IsStopping(2) != 0; };
    hooks.touch = [&s] { s.t_last_activity = APP_tick_ms(); };
    const std::string folder_name = s.s_current_path.size() > 1 ? s.s_current_path.substr(1) : std::string();
    hooks.repair = [&s, folder_name](const std::string& path, const std::string& flags) {
        return APP_repair_message_uid(path, flags, s.s_user_name, s.s_host, folder_name, s.i_archive_view) == 1;
    };
    // The listing and the build of the message index, into temporaries that
    // go once the compact form is made.
    AppCmdProcessor::MessageScanMaps scan;
    AppCmdProcessor::SessionMessageIndex index;
    for (const std::string& real : real_paths) {
        s.t_last_activity = APP_tick_ms();
        if (s.IsStopping(2)) return nullptr;
        APP_list_message_folder(real, vfolder, file_pattern, scan, hooks, false);
    }
    if (s.IsStopping(2)) return nullptr;
    APP_build_message_index(index, scan, hooks);
    scan.clear();

    auto drop = std::make_shared<Pop3Drop>();
    drop->messages.reserve(index.entries.size());
    std::map<std::string, std::uint32_t> folder_of;
    for (const MessageIndexEntry& e : index.entries) {
        const std::size_t slash = e.path.rfind('/');
        if (slash == std::string::npos || e.path.size() - slash - 1 > 0xFFFF) continue;
        const std::string folder = e.path.substr(0, slash);
        auto [it, added] = folder_of.emplace(folder, static_cast<std::uint32_t>(drop->folders.size()));
        if (added) drop->folders.push_back(folder);
        if (it->second > 0xFFFF) continue;
        Pop3Drop::Message m;
        m.uid = e.uid;
        m.size = e.size;
        m.folder = static_cast<std::uint16_t>(it->second);
        m.name_at = static_cast<std::uint32_t>(drop->names.size());
        const std::string name = e.path.substr(slash + 1);
        m.name_len = static_cast<std::uint16_t>(name.size());
        drop->names += name;
        drop->messages.push_back(m);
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
        key += "\n" + APP_folder_key(real);
        time_text += APP_folder_time_text(real) + "\n";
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
    auto drop = build(s, real_paths, vfolder, file_pattern);
    if (!drop) return nullptr;
    std::lock_guard<std::mutex> g(g_drops_mu);
    purge_unused();
    g_drops[key] = CachedDrop{time_text, drop};
    return drop;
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
