// The status channel's receiver reads only datagrams of its own user.
#include "platform/Datagram.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace {
// Sends one datagram from a child process, so that a change of user cannot touch the test itself.
// The parent waits for the child, which means the datagram is already queued when this returns.
void send_as(const std::string& path, const std::string& text, uid_t uid)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped first, because after setuid the process would no longer have the
        // right to change it. Exit status 3 means the switch failed and 4 that the send did; _exit
        // keeps the child from running the test program's exit handlers.
        if (uid != ::geteuid() && (setgid(65534) != 0 || setuid(uid) != 0)) _exit(3);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        _exit(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
                      static_cast<ssize_t>(text.size())
                  ? 0
                  : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}
}  // namespace

TEST(DatagramReceiver, DropsDatagramsOfOtherUsers)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
    char tmpl[] = "/tmp/qor-dgram-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ::chmod(dir.c_str(), 0755);
    // The folder "s" is not made here; open has to create it.
    const std::string path = dir + "/s/QOR-Mail-Server.sock";
    DatagramReceiver r;
    std::error_code ec;
    ASSERT_TRUE(r.open(path, false, ec)) << ec.message();
    // Let the other user reach the socket, so only the credentials decide.
    ::chmod((dir + "/s").c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    ASSERT_TRUE(r.accept_only_uid(::geteuid()));
    // The foreign datagram goes first. Receiving "from us" at once shows that it was skipped, and
    // the timeout afterwards that it was not merely put back.
    send_as(path, "from nobody", 65534);
    send_as(path, "from us", ::geteuid());
    std::string got;
    ASSERT_EQ(r.receive(got, std::chrono::seconds(5)), DatagramReceiveResult::record);
    EXPECT_EQ(got, "from us");
    EXPECT_EQ(r.receive(got, std::chrono::milliseconds(100)), DatagramReceiveResult::timeout);
    r.close();
    std::filesystem::remove_all(dir);
}
