#pragma once
// Folder change notifications with inotify.
//
// Watches one folder, and with `subfolders` every folder below it (each needs a
// watch of its own; folders that appear later are added as they appear), for
// files written and closed, moved in or out, created and deleted. wait() polls
// the notifications together with a quit event and a time-out, which is how
// the configuration and account-folder watchers and the IMAP folder watcher
// spend their lives.
//
// Not thread-safe: one watcher thread owns the object.
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

class ManualResetEvent;

struct FolderChange {
    // Path of the changed entry relative to the watched folder ("a.ini",
    // "sub/a.ini"); empty for an overflow (events were lost: rescan everything).
    std::string name;
    uint32_t mask = 0;  // inotify bits: IN_CLOSE_WRITE, IN_MOVED_TO, ..., IN_ISDIR, IN_Q_OVERFLOW
};

enum class FolderWaitResult {
    changed,  // `changes` holds at least one entry
    timeout,  // nothing changed before the time-out
    quit,     // the quit event was set (checked before changes)
    error,    // the watch failed or the watched folder itself went away
};

class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool open(const std::string& folder, bool subfolders, std::error_code& ec);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Waits up to `timeout` for changes; `changes` is replaced with what was seen.
    FolderWaitResult wait(const ManualResetEvent* quit, std::chrono::milliseconds timeout,
                          std::vector<FolderChange>& changes);

    // Pollable: readable while notifications wait.
    int fd() const { return fd_; }
    // Number of folders watched now (the root included).
    std::size_t watch_count() const { return paths_.size(); }

private:
    void add_tree(const std::string& relative, std::vector<FolderChange>* found, int depth);
    bool add_one(const std::string& relative);
    void forget_tree(const std::string& relative);
    void read_events(std::vector<FolderChange>& changes);

    int fd_ = -1;
    std::string root_;
    bool subfolders_ = false;
    bool root_gone_ = false;
    std::unordered_map<int, std::string> paths_;  // watch descriptor -> folder relative to root ("" = root)
};
