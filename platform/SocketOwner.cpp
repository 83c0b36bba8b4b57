#include "platform/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

SocketOwner::SocketOwner()
{
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

SocketOwner::~SocketOwner()
{
    if (fd_ >= 0) ::close(fd_);
}

std::optional<uid_t> SocketOwner::peer_owner(const sockaddr_in& local, const sockaddr_in& peer)
{
    if (fd_ < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.head.nlmsg_seq = ++seq_;
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    // The socket looked for is the peer's: its own address is the peer
    // address, its remote one ours.
    ask.req.id.idiag_sport = peer.sin_port;
    ask.req.id.idiag_dport = local.sin_port;
    ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.req.id.idiag_dst[0] = local.sin_addr.s_addr;
    ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd_, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask)) return std::nullopt;

    // The kernel answers an exact look-up before the send returns; what is
    // not there now never comes. Answers to earlier asks (none are left
    // unread, but a reply may be split) are skipped by their number.
    alignas(nlmsghdr) char buf[8192];
    for (int reads = 0; reads < 4; ++reads) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != seq_) continue;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return std::nullopt;  // an error (no such socket) or a reply we cannot read
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A socket its process has closed (no inode any more) may be a
            // time-wait remnant, which the kernel reports as root's.
            if (m->idiag_inode == 0 || m->idiag_state == TCP_TIME_WAIT) return std::nullopt;
            return static_cast<uid_t>(m->idiag_uid);
        }
    }
    return std::nullopt;
}
