// Socket error codes <-> errno.
#include "platform/SocketErrors.h"

#include <gtest/gtest.h>

TEST(SocketErrors, MapBothWays)
{
    struct Case {
        int err, code;
    };
    // Two errno values may share one code, as EBADF and ENOTSOCK both give 10038, so the table
    // cannot be inverted one to one.
    const Case to_code[] = {
        {EBADF, 10038}, {ENOTSOCK, 10038}, {ENETDOWN, 10050}, {ECONNABORTED, 10053},
        {ECONNRESET, 10054}, {ENOTCONN, 10057}, {EPIPE, 10058}, {ESHUTDOWN, 10058},
        {0, 0}, {ETIMEDOUT, ETIMEDOUT},  // no code of its own: unchanged
    };
    for (const Case& c : to_code)
        EXPECT_EQ(socket_error_from_errno(c.err), c.code) << c.err;
    // Starts from the code because only that round trip is exact: 10058 may come back as EPIPE or
    // ESHUTDOWN, and either maps to 10058 again.
    for (int code : {10038, 10050, 10053, 10054, 10057, 10058})
        EXPECT_EQ(socket_error_from_errno(errno_from_socket_error(code)), code) << code;
    EXPECT_EQ(errno_from_socket_error(12345), 12345);
}
