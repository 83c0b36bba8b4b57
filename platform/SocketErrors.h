#pragma once
// Socket error codes as the rest of the program speaks them.
//
// Session code, traces and status texts carry the numeric codes below (a
// reset peer is 10054 wherever it is logged or compared). errno values from
// the socket calls are mapped onto them at the edge; errno values without a
// code of their own pass through unchanged (they are all far below 10000, so
// the two ranges never meet).
#include <cerrno>

inline constexpr int SOCKERR_NOTSOCK = 10038;     // EBADF, ENOTSOCK
inline constexpr int SOCKERR_NETDOWN = 10050;     // ENETDOWN
inline constexpr int SOCKERR_CONNABORTED = 10053; // ECONNABORTED
inline constexpr int SOCKERR_CONNRESET = 10054;   // ECONNRESET
inline constexpr int SOCKERR_NOTCONN = 10057;     // ENOTCONN
inline constexpr int SOCKERR_SHUTDOWN = 10058;    // EPIPE, ESHUTDOWN

// errno -> program code (0 stays 0; an unlisted errno is returned as is).
constexpr int socket_error_from_errno(int err)
{
    switch (err) {
    case EBADF:
    case ENOTSOCK:
        return SOCKERR_NOTSOCK;
    case ENETDOWN:
        return SOCKERR_NETDOWN;
    case ECONNABORTED:
        return SOCKERR_CONNABORTED;
    case ECONNRESET:
        return SOCKERR_CONNRESET;
    case ENOTCONN:
        return SOCKERR_NOTCONN;
    case EPIPE:
    case ESHUTDOWN:
        return SOCKERR_SHUTDOWN;
    default:
        return err;
    }
}

// Program code -> errno (ENOTSOCK for 10038, EPIPE for 10058; anything else is
// returned as is).
constexpr int errno_from_socket_error(int code)
{
    switch (code) {
    case SOCKERR_NOTSOCK:
        return ENOTSOCK;
    case SOCKERR_NETDOWN:
        return ENETDOWN;
    case SOCKERR_CONNABORTED:
        return ECONNABORTED;
    case SOCKERR_CONNRESET:
        return ECONNRESET;
    case SOCKERR_NOTCONN:
        return ENOTCONN;
    case SOCKERR_SHUTDOWN:
        return EPIPE;
    default:
        return code;
    }
}
