// Socket options a session sets while it runs.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Sends what is queued in the kernel at once and every later write as it is
// made (no waiting for the peer's acknowledgement of earlier bytes). An IMAP
// continuation request goes out right after the previous command's reply; a
// client that sent the next command line with the end of the last one has
// nothing more to send until it sees the request, so its acknowledgement
// of that reply would only come after its delayed-ACK time.
inline void APP_socket_send_at_once(int fd)
{
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
