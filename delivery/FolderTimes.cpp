// The folder-time cache's texts and the in-process change counters that
// every writer of a mailbox folder raises.
#include "delivery/FolderTimes.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/CaseFold.h"

namespace {

// A lone "/" stays as it is, while "/a//" becomes "/a".
std::string trim_trailing_slash(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// In-process change counters by folder key.
std::mutex g_change_mu;
std::unordered_map<std::string, std::uint64_t> g_changes;

std::uint64_t change_count(const std::string& key)
{
    std::lock_guard<std::mutex> g(g_change_mu);
    auto it = g_changes.find(key);
    // A folder without a noted change counts as 0, and asking does not add an entry.
    return it == g_changes.end() ? 0 : it->second;
}

}  // namespace

std::string APP_folder_key(const std::string& real_folder)
{
    return qor::casefold(trim_trailing_slash(real_folder));
}

std::string APP_folder_time_text(const std::string& real_folder)
{
    struct stat st {};
    if (real_folder.empty() || ::stat(real_folder.c_str(), &st) != 0) return std::string();
    char text[128];
    // Nanoseconds are padded to nine digits. Two changes within one time-stamp tick still differ
    // in the last field, for example "-4" and then "-5". The longest text is 82 characters, well
    // within the buffer.
    std::snprintf(text, sizeof text, "%lld.%09ld-%lld.%09ld-%llu", static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                  static_cast<long>(st.st_ctim.tv_nsec),
                  static_cast<unsigned long long>(change_count(APP_folder_key(real_folder))));
    return text;
}

void APP_note_folder_change(const std::string& real_folder)
{
    if (real_folder.empty()) return;
    const std::string key = APP_folder_key(real_folder);
    std::lock_guard<std::mutex> g(g_change_mu);
    // A new key starts at 0, so its first change makes it 1. Counters are never removed, so a
    // folder's count does not fall back while the process runs.
    ++g_changes[key];
}
