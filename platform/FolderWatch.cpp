// Folder change notifications with inotify; see FolderWatch.h.
#include "platform/FolderWatch.h"

#include "platform/Event.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t change_mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE;
constexpr uint32_t self_mask = IN_DELETE_SELF | IN_MOVE_SELF;
// Deep enough for any mailbox tree; stops a runaway walk.
constexpr int max_depth = 64;
// Reads per wait() call, so a flood of events cannot keep the caller forever.
constexpr int max_reads = 16;

std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty())
        return name;
    if (name.empty())
        return folder;
    return folder + "/" + name;
}

} // namespace

FolderWatch::~FolderWatch() { close(); }

void FolderWatch::close()
{
    if (fd_ >= 0)
        ::close(fd_);  // drops every watch with it
    fd_ = -1;
    paths_.clear();
    root_.clear();
    root_gone_ = false;
}

bool FolderWatch::open(const std::string& folder, bool subfolders, std::error_code& ec)
{
    close();
    ec.clear();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        ec = {errno, std::generic_category()};
        return false;
    }
    root_ = folder;
    while (root_.size() > 1 && root_.back() == '/')
        root_.pop_back();
    subfolders_ = subfolders;
    // The root itself may be reached through a symbolic link; folders below it
    // are watched only where they really are (no loops through links).
    int wd = ::inotify_add_watch(fd_, root_.c_str(), change_mask | self_mask | IN_ONLYDIR);
    if (wd < 0) {
        ec = {errno, std::generic_category()};
        close();
        return false;
    }
    paths_[wd] = "";
    if (subfolders_)
        add_tree("", nullptr, 0);
    return true;
}

bool FolderWatch::add_one(const std::string& relative)
{
    std::string full = join(root_, relative);
    int wd = ::inotify_add_watch(fd_, full.c_str(), change_mask | self_mask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0)
        return false;
    paths_[wd] = relative;  // a folder moved within the tree keeps its wd: take the new path
    return true;
}

void FolderWatch::add_tree(const std::string& relative, std::vector<FolderChange>* found, int depth)
{
    if (depth > max_depth)
        return;
    if (!relative.empty() && !add_one(relative))
        return;
    std::string full = join(root_, relative);
    DIR* dir = ::opendir(full.c_str());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        std::string rel = join(relative, e->d_name);
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::lstat(join(root_, rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        // Entries of a folder that appeared while we were not watching it yet
        // may have been made before its watch existed: report them as created.
        if (found)
            found->push_back({rel, IN_CREATE | (is_dir ? IN_ISDIR : 0u)});
        if (is_dir)
            add_tree(rel, found, depth + 1);
    }
    ::closedir(dir);
}

void FolderWatch::forget_tree(const std::string& relative)
{
    std::string prefix = relative + "/";
    for (auto it = paths_.begin(); it != paths_.end();) {
        if (it->second == relative || it->second.compare(0, prefix.size(), prefix) == 0) {
            ::inotify_rm_watch(fd_, it->first);
            it = paths_.erase(it);
        } else {
            ++it;
        }
    }
}

void FolderWatch::read_events(std::vector<FolderChange>& changes)
{
    alignas(inotify_event) char buf[16384];
    for (int reads = 0; reads < max_reads; ++reads) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // EAGAIN: drained
        for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            p += sizeof(inotify_event) + ev->len;

            if (ev->mask & IN_Q_OVERFLOW) {
                changes.push_back({"", ev->mask});
                continue;
            }
            auto it = paths_.find(ev->wd);
            if (it == paths_.end())
                continue;  // a watch we removed ourselves
            const std::string folder = it->second;
            if (ev->mask & IN_IGNORED) {
                paths_.erase(it);
                if (folder.empty())
                    root_gone_ = true;
                continue;
            }
            if (ev->mask & self_mask) {
                // A subfolder's own removal is reported by its parent; only the
                // root going away matters here.
                if (folder.empty())
                    root_gone_ = true;
                continue;
            }
            std::string rel = join(folder, ev->len ? std::string(ev->name) : std::string());
            changes.push_back({rel, ev->mask});
            if (subfolders_ && (ev->mask & IN_ISDIR)) {
                if (ev->mask & (IN_CREATE | IN_MOVED_TO))
                    add_tree(rel, &changes, 1);
                else if (ev->mask & (IN_MOVED_FROM | IN_DELETE))
                    forget_tree(rel);
            }
        }
    }
}

FolderWaitResult FolderWatch::wait(const ManualResetEvent* quit, std::chrono::milliseconds timeout,
                                   std::vector<FolderChange>& changes)
{
    changes.clear();
    if (fd_ < 0)
        return FolderWaitResult::error;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (root_gone_)
            return FolderWaitResult::error;
        pollfd p[2] = {{fd_, POLLIN, 0}, {quit ? quit->fd() : -1, POLLIN, 0}};
        int r = ::poll(p, quit ? 2 : 1, poll_timeout_ms(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return FolderWaitResult::error;
        }
        if (quit && (p[1].revents & POLLIN))
            return FolderWaitResult::quit;
        if (p[0].revents & (POLLERR | POLLNVAL))
            return FolderWaitResult::error;
        if (p[0].revents & POLLIN) {
            read_events(changes);
            if (!changes.empty())
                return FolderWaitResult::changed;
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return FolderWaitResult::timeout;
    }
}
