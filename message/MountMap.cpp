// Virtual paths of IMAP and POP3 sessions: resolving a client's folder name
// against the current path, mapping virtual paths through the session's
// mounts to real folders, and listing the files of a mounted folder.
#include "message/MountMap.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <memory>

#include "core/AppState.h"
#include "platform/CaseFold.h"
#include "platform/PathResolver.h"

namespace {

// Characters a folder argument may not hold, by resolve mode.
bool has_refused_chars(const std::string& arg, int mode)
{
    if (mode != 0 && mode != 1) return false;
    const char* refused = mode == 0 ? "<>:\\|\"" : "<>:\\|\"*?";
    return arg.find_first_of(refused) != std::string::npos;
}

// A mount folder without its trailing "/" (the root "/" stays).
std::string without_trailing_slash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

} // namespace

int UTL_vfs_resolve_path(std::string current, const std::string& arg, std::string& resolved, int mode)
{
    if (has_refused_chars(arg, mode)) return 0;
    std::string result;
    if (arg == "." || arg == "./") {
        result = current;
    } else if (arg == "..") {
        if (current == "/") return 0;  // nothing lies above the root
        if (current.size() > 1 && current.back() == '/') current.pop_back();
        std::size_t slash = current.rfind('/');
        if (slash == std::string::npos) return 0;
        result = slash == 0 ? std::string("/") : current.substr(0, slash);
    } else {
        if (arg.find("..") != std::string::npos || arg.find("//") != std::string::npos) return 0;
        if (arg == "/") {
            result.assign(1, '/');
        } else if (!arg.empty() && arg[0] == '/') {
            result = arg;
        } else if (current == "/") {
            result = current + arg;
        } else if (current.size() < 2) {
            result = current + "/" + arg;
        } else {
            result = current;
            if (result.back() != '/') result += '/';
            result += arg;
        }
    }
    if (result.size() > 1 && result.back() == '/') result.pop_back();
    if (result.empty() || result[0] != '/') return 0;
    resolved = std::move(result);
    return 1;
}

int UTL_vfs_map_to_real_paths(const std::string& vpath, const std::map<std::string, std::string>& mounts,
                              std::vector<std::string>& out, int wipe)
{
    if (wipe == 1) {
        auto null_folder = cmap_folders.get("NULL");
        if (null_folder) {
            // A remote-wipe session sees every path as the empty NULL folder.
            out.push_back(*null_folder);
            return 1;
        }
    }
    // The longest mounted prefix of the path wins: climb from the path itself
    // towards the root until a mount is found.
    std::string prefix = vpath;
    std::map<std::string, std::string>::const_iterator found;
    for (;;) {
        found = mounts.find(qor::casefold(prefix));
        if (found != mounts.end()) break;
        std::string parent;
        if (!UTL_vfs_resolve_path(prefix, "..", parent, 1)) return 0;
        prefix = std::move(parent);
    }
    // The tail below the mount, with the case of the request.
    std::string tail = prefix.size() <= vpath.size() ? vpath.substr(prefix.size()) : std::string();
    while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
    while (!tail.empty() && tail.back() == '/') tail.pop_back();

    std::vector<std::string> folders;
    const std::string& target = found->second;
    if (target.find('*') != std::string::npos) {
        std::size_t start = 0;
        while (start <= target.size()) {
            std::size_t star = target.find('*', start);
            std::string piece = target.substr(start, star == std::string::npos ? std::string::npos : star - start);
            if (!piece.empty()) folders.push_back(std::move(piece));
            if (star == std::string::npos) break;
            start = star + 1;
        }
    } else {
        folders.push_back(target);
    }

    std::vector<std::string> mapped;
    for (const std::string& folder : folders) {
        if (tail.empty()) {
            mapped.push_back(folder);
            continue;
        }
        // Refuses ".", "..", empty components and control characters, matches
        // existing names case-insensitively and keeps the result under the
        // mount folder (symbolic links followed).
        auto joined = qor::safe_path_join(without_trailing_slash(folder), tail);
        if (!joined) return 0;
        mapped.push_back(std::move(*joined));
    }
    out.insert(out.end(), mapped.begin(), mapped.end());
    return 1;
}

int UTL_vfs_parent_path(const std::string& vpath, std::string& parent)
{
    parent.clear();
    if (vpath.size() < 2) return 0;
    std::string path = vpath;
    if (path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return 0;
    parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    return 1;
}

void UTL_vfs_find_mounted_files(const std::string& vfolder, const std::string& pattern,
                                const std::map<std::string, std::string>& mounts, int wipe,
                                const std::function<bool()>& stopping,
                                std::map<std::string, std::string>& out)
{
    std::vector<std::string> folders;
    if (!UTL_vfs_map_to_real_paths(vfolder, mounts, folders, wipe)) return;
    for (const std::string& raw : folders) {
        if (stopping && stopping()) return;
        const std::string folder = without_trailing_slash(raw);
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
        if (!dir) continue;  // a folder that cannot be searched is skipped
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Stored names were written on a system that ignored letter case.
            if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) != 0) continue;
            const std::string full = folder + "/" + name;
            bool is_dir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
                struct stat st;
                is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (is_dir) continue;
            out[name] = full;
        }
    }
}
