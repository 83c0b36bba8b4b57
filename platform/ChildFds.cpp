#include "platform/ChildFds.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qor {

void mark_inherited_close_on_exec()
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel without the flag: one descriptor at a time, up to the limit.
    struct rlimit lim {};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (top == RLIM_INFINITY || top > (1u << 20)) top = 1u << 20;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

}  // namespace qor
