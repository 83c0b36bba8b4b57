#pragma once
// Single-instance lock on a file with flock().
//
// The console's guard and the service's pid file both use it: the holder keeps
// an exclusive flock for as long as it runs, so the lock disappears with the
// process however it ends, and anyone can test whether a holder is alive.
// flock belongs to the open file, so two InstanceLock objects in one process
// exclude each other just as two processes do.
#include <string>
#include <string_view>
#include <system_error>

enum class InstanceLockResult {
    acquired,      // this object holds the lock now
    held_elsewhere,// another open file (this or another process) holds it
    failed,        // the file could not be opened or locked; see ec
};

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Opens or creates `path` (mode 0640, close-on-exec) and takes the lock
    // without waiting. The file's contents are left alone.
    InstanceLockResult acquire(const std::string& path, std::error_code& ec);
    bool held() const { return fd_ >= 0; }

    // Takes the lock on the folder `path` itself (opened read-only, no file
    // is made) without waiting: a lock on a whole folder, such as a POP3
    // maildrop, that other processes test the same way.
    InstanceLockResult acquire_folder(const std::string& path, std::error_code& ec);

    // Replaces the file's contents (the pid file's "<pid>\n"); only while held.
    bool write_contents(std::string_view text, std::error_code& ec);

    // Drops the lock and closes the file; the file itself stays.
    void release();

    // True when some live holder has the lock on `path` (a missing file means
    // nobody). Does not take the lock for longer than the test.
    static bool is_held(const std::string& path);

private:
    InstanceLockResult lock_opened(int fd, std::error_code& ec);
    int fd_ = -1;
};
