// Single-instance lock on a file with flock(); see InstanceLock.h.
#include "platform/InstanceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release()
{
    if (fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
        fd_ = -1;
    }
}

InstanceLockResult InstanceLock::acquire(const std::string& path, std::error_code& ec)
{
    // An object holds at most one descriptor. Dropping the old one first also lets it lock the
    // same path again: flock would otherwise see its own earlier open file as another holder.
    release();
    ec.clear();
    int fd;
    do {
        // With O_NOFOLLOW a symbolic link as the last component makes the open fail, so the lock
        // file is never created or locked through a link.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = {errno, std::generic_category()};
        return InstanceLockResult::failed;
    }
    return lock_opened(fd, ec);
}

InstanceLockResult InstanceLock::acquire_folder(const std::string& path, std::error_code& ec)
{
    release();
    ec.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = {errno, std::generic_category()};
        return InstanceLockResult::failed;
    }
    return lock_opened(fd, ec);
}

InstanceLockResult InstanceLock::lock_opened(int fd, std::error_code& ec)
{
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved before close(), which may overwrite errno.
        int e = errno;
        ::close(fd);
        // Here `ec` stays clear, so a caller must go by the result to tell this case from success.
        if (e == EWOULDBLOCK)
            return InstanceLockResult::held_elsewhere;
        ec = {e, std::generic_category()};
        return InstanceLockResult::failed;
    }
    fd_ = fd;
    return InstanceLockResult::acquired;
}

bool InstanceLock::write_contents(std::string_view text, std::error_code& ec)
{
    ec.clear();
    if (fd_ < 0) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    // Emptied first so that a shorter text leaves no tail of a longer old one. A failure further
    // on leaves the file empty or partly written.
    if (::ftruncate(fd_, 0) != 0) {
        ec = {errno, std::generic_category()};
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // The explicit offset makes a short write resume correctly: after 3 of 6 bytes the next
        // call writes 3 bytes at offset 3.
        ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec = {errno, std::generic_category()};
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool InstanceLock::is_held(const std::string& path)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    int r;
    do {
        // A shared lock conflicts only with an exclusive one, so two simultaneous tests do not
        // take each other for a holder.
        r = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    bool held = r != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // closing drops the shared lock taken for the test
    return held;
}
