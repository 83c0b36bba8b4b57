// Manual-reset event on an eventfd; see Event.h.
#include "platform/Event.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

ManualResetEvent::ManualResetEvent(bool initially_set)
{
    fd_ = ::eventfd(initially_set ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

ManualResetEvent::~ManualResetEvent()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ManualResetEvent::set()
{
    // The counter only has to be non-zero; repeated sets just add to it.
    // EAGAIN would mean the counter is near 2^64, which is still "set".
    uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void ManualResetEvent::reset()
{
    // One read returns the whole counter and zeroes it; EAGAIN means already reset.
    uint64_t value;
    ssize_t r;
    do {
        r = ::read(fd_, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
}

bool ManualResetEvent::is_set() const
{
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

bool ManualResetEvent::wait(std::chrono::milliseconds timeout) const
{
    int r = poll_fd_until(fd_, POLLIN, std::chrono::steady_clock::now() + timeout);
    return r > 0 && (r & POLLIN);
}

int poll_timeout_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
        return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int poll_fd_until(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, poll_timeout_ms(deadline));
        if (r > 0)
            return p.revents ? p.revents : 0;
        if (r == 0) {
            // poll may wake a little early; only give up once the deadline passed.
            if (std::chrono::steady_clock::now() >= deadline)
                return 0;
            continue;
        }
        if (errno != EINTR)
            return -1;
    }
}
