// The owner of a loopback connection's other end, as the kernel tells it.
#include "platform/SocketOwner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in address_of(int fd, bool peer)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (peer) ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    else ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

Fd listener()
{
    Fd l(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(l.fd, 8), 0);
    return l;
}

}  // namespace

TEST(SocketOwner, NamesThePeersOwnerUntilItsSocketIsClosed)
{
    SocketOwner owners;
    ASSERT_TRUE(owners.usable());
    Fd l = listener();
    const sockaddr_in at = address_of(l.fd, false);
    // Another user's connection when we may act as one, else our own.
    const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid();
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (other != ::geteuid() && ::setuid(other) != 0) ::_exit(2);
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) ::_exit(3);
        char b = 0;
        (void)!::write(ready[1], &b, 1);
        (void)!::read(done[0], &b, 1);  // until the parent has asked
        ::close(c);
        (void)!::write(ready[1], &b, 1);
        ::_exit(0);
    }
    Fd s(::accept(l.fd, nullptr, nullptr));
    ASSERT_GE(s.fd, 0);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    const sockaddr_in local = address_of(s.fd, false);
    const sockaddr_in peer = address_of(s.fd, true);
    EXPECT_EQ(owners.peer_owner(local, peer), std::optional<uid_t>(other));
    // Asked the other way round it is our own accepted socket.
    EXPECT_EQ(owners.peer_owner(peer, local), std::optional<uid_t>(::geteuid()));
    ASSERT_EQ(::write(done[1], &b, 1), 1);
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    // Its process has closed it: the owner can no longer be told.
    EXPECT_EQ(owners.peer_owner(local, peer), std::nullopt);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // A connection that does not exist has no owner.
    sockaddr_in nowhere = peer;
    nowhere.sin_port = htons(1);
    EXPECT_EQ(owners.peer_owner(local, nowhere), std::nullopt);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}
