#pragma once
// Manual-reset event on an eventfd.
//
// Once set it stays set (every waiter wakes, and fd() polls readable) until
// reset. Any thread may set, reset or wait. The fd can be put into poll() or
// epoll together with sockets and inotify descriptors, which is how watcher
// threads wait for "work or quit" with one call.
#include <chrono>

class ManualResetEvent {
public:
    // Throws std::system_error when no eventfd can be made.
    explicit ManualResetEvent(bool initially_set = false);
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    void reset();
    bool is_set() const;

    // Waits until the event is set or the time-out passes; true when set.
    bool wait(std::chrono::milliseconds timeout) const;

    // Readable (POLLIN) while the event is set. Do not read from it.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// poll() for `events` on `fd` with a deadline that survives EINTR.
// Returns the revents seen, 0 on time-out, or -1 with errno set on error.
int poll_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Milliseconds from now until `deadline`, rounded up and clamped to what poll()
// takes (0 when the deadline has passed).
int poll_timeout_ms(std::chrono::steady_clock::time_point deadline);
