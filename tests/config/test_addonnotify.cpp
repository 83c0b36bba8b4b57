// The add-on's mailbox-change datagram, received on loopback.
#include "ConfigTestDir.h"
#include "config/AddonNotify.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Receives the mailbox-change datagram on a loopback socket and compares it with a digest computed
// in the test. Creating a Listener also redirects the sender to its port, so it must exist before
// the notification is sent. The tests cover the digest, the setting that enables sending, and
// sending with nobody listening.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one, which getsockname then
        // reports.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        qor::addon_notify_set_destination("127.0.0.1", port);
    }
    ~Listener() { close(fd); }
    // One datagram, or "" after 500 ms.
    std::string receive(int timeout_ms = 500)
    {
        pollfd p{fd, POLLIN, 0};
        // Waiting with a limit lets a test prove that nothing was sent, where recv alone would
        // block.
        if (poll(&p, 1, timeout_ms) != 1) return {};
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
};

} // namespace

TEST(AddonNotify, Sha512Hex)
{
    std::string out;
    ASSERT_EQ(UTL_str_sha512_hex("", &out), 1);
    EXPECT_EQ(out,
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
              "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
    // The cast selects the pointer overload, which answers null with 0.
    EXPECT_EQ(UTL_str_sha512_hex(static_cast<const char*>(nullptr), &out), 0);
}

TEST(AddonNotify, DatagramOnlyWhenIntegrationIsExactlyYes)
{
    ConfigTestDir dir;
    Listener l;
    cmap_config.set("RIZEZUV_INTEGRATION_ENABLED", "yes");
    APP_notify_addon_mail_update("Bob@Example.com");
    // Lower-case "yes" counts as off; silence is the expected result, so the wait is shorter.
    EXPECT_EQ(l.receive(200), "");

    cmap_config.set("RIZEZUV_INTEGRATION_ENABLED", "YES");
    APP_notify_addon_mail_update("Bob@Example.com");
    std::string d1 = l.receive();
    APP_notify_addon_mail_update("bob@example.COM");
    std::string d2 = l.receive();
    std::string digest;
    UTL_str_sha512_hex(std::string_view("bob@example.com"), &digest);
    // 5 characters of "MAUP " plus 128 hex digits for the 64 digest bytes.
    ASSERT_EQ(d1.size(), 133u);
    EXPECT_EQ(d1, "MAUP " + digest);
    EXPECT_EQ(d2, d1) << "addresses differing only in ASCII case give the same datagram";

    APP_notify_addon_mail_update("");
    std::string empty_digest;
    UTL_str_sha512_hex("", &empty_digest);
    // An empty address is still sent, as the digest of the empty string.
    EXPECT_EQ(l.receive(), "MAUP " + empty_digest);
}

TEST(AddonNotify, NoListenerIsHarmless)
{
    ConfigTestDir dir;
    unsigned short port;
    {
        Listener l;
        // Keeps the number after the socket is closed, so the datagram goes to a port where nobody
        // listens.
        port = l.port;
    }
    qor::addon_notify_set_destination("127.0.0.1", port);
    cmap_config.set("RIZEZUV_INTEGRATION_ENABLED", "YES");
    APP_notify_addon_mail_update("a@b.c");
    // UDP has no delivery report to wait for, so sending without a receiver still counts as
    // success.
    EXPECT_TRUE(UTL_net_udp_broadcast("MAUP x"));
}
