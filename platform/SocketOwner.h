#pragma once
// Which local user owns the other end of a TCP connection made on this host.
//
// The kernel's socket-diagnostics netlink interface is asked for the one
// socket whose local address is the peer's and whose remote address is ours:
// an exact look-up (a hash probe in the kernel), never a dump of the table,
// so its cost is the same whatever the number of connections. The answer is
// the user who created that socket; a socket the kernel no longer has, or
// keeps only as a closing remnant (its time-wait state, which names no
// owner), has no owner that can be told.
//
// One object holds one netlink socket; it is used by one thread at a time.
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

class SocketOwner {
public:
    SocketOwner();
    ~SocketOwner();
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;

    // Whether the netlink socket could be opened (asks answer nothing when not).
    bool usable() const { return fd_ >= 0; }

    // The owner of the IPv4 socket at `peer` connected to `local` (both the
    // addresses as our own accepted socket sees them); nullopt when it
    // cannot be told.
    std::optional<uid_t> peer_owner(const sockaddr_in& local, const sockaddr_in& peer);

private:
    int fd_ = -1;
    std::uint32_t seq_ = 0;
};
