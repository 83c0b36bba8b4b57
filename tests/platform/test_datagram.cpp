// Datagram transport over real AF_UNIX sockets: open, closed and would-block
// states, stale socket files, permissions, time-out and quit.
#include "platform/Datagram.h"
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A private directory that is removed with everything in it at the end of the test, including when
// an ASSERT leaves the test early.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp fills in the X characters in place, hence the local string and its writable
        // data().
        std::string tmpl = (fs::temp_directory_path() / "qor_dg_XXXXXX").string();
        path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    }
    ~TempDir()
    {
        // The overload with an error code doesn't throw, which matters inside a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Returns only the permission bits, without the file type. lstat looks at the entry itself and
// doesn't follow a link.
mode_t mode_of(const std::string& p)
{
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// A socket file left behind by a receiver that died without cleaning up.
void leave_stale_socket(const std::string& path)
{
    // Closing a bound socket doesn't remove its file, so bind followed by close leaves just what a
    // dead receiver would.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path always ends in a
    // NUL.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

} // namespace

TEST(Datagram, RecordsTravelWholeAndClosedWhenNobodyListens)
{
    TempDir dir;
    // The subdirectory doesn't exist yet; the receiver has to create it, and its mode is checked
    // below.
    const std::string path = dir.path + "/QorMailServer/QOR-Mail-Server.sock";
    DatagramSender tx;
    std::error_code ec;

    // No console: the file is missing.
    EXPECT_FALSE(tx.open(path, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // Sending on a sender that never opened reports closed, so a caller needs no separate check.
    EXPECT_EQ(tx.send("1.1.4 NNNNN x"), DatagramSendResult::closed);

    DatagramReceiver rx;
    ASSERT_TRUE(rx.open(path, false, ec)) << ec.message();
    EXPECT_EQ(mode_of(path), 0660u);
    EXPECT_EQ(mode_of(dir.path + "/QorMailServer"), 0750u);

    ASSERT_TRUE(tx.open(path, ec)) << ec.message();
    // The empty record and the one of 8192 bytes are the edge cases: neither may be dropped, split
    // or joined to its neighbour. All four are sent before the first is read.
    const std::string records[] = {"3.1.0 NNNNN 2024-01-01 NOOP", "", std::string(8192, 'r'), "1.1.4 NNNNN \xC3\xA9t\xC3\xA9"};
    for (const auto& r : records)
        EXPECT_EQ(tx.send(r), DatagramSendResult::sent);
    std::string got;
    for (const auto& r : records) {
        ASSERT_EQ(rx.receive(got, 5s), DatagramReceiveResult::record);
        EXPECT_EQ(got, r);  // one datagram per record, boundaries kept
    }

    // The console goes away: the next send reports closed and the sender closes.
    rx.close();
    // Closing the receiver also removes its socket file, which is what lets the next open succeed
    // without the instance lock.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(tx.send("x"), DatagramSendResult::closed);
    EXPECT_FALSE(tx.is_open());

    // A new console binds again: reopening works.
    ASSERT_TRUE(rx.open(path, false, ec));
    ASSERT_TRUE(tx.open(path, ec));
    EXPECT_EQ(tx.send("again"), DatagramSendResult::sent);
    ASSERT_EQ(rx.receive(got, 5s), DatagramReceiveResult::record);
    EXPECT_EQ(got, "again");
}

TEST(Datagram, FullQueueWouldBlockAndRecovers)
{
    TempDir dir;
    const std::string path = dir.path + "/s.sock";
    DatagramReceiver rx;
    DatagramSender tx;
    std::error_code ec;
    ASSERT_TRUE(rx.open(path, false, ec));
    ASSERT_TRUE(tx.open(path, ec));

    int sent = 0;
    DatagramSendResult r = DatagramSendResult::sent;
    // Nobody reads yet, so the queue fills up. The bound only keeps the test from running forever
    // if would_block never comes.
    for (int i = 0; i < 200000 && r == DatagramSendResult::sent; ++i) {
        r = tx.send("2.1.1 NNNNN counter");
        if (r == DatagramSendResult::sent)
            ++sent;
    }
    ASSERT_EQ(r, DatagramSendResult::would_block);
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(tx.is_open());  // still connected: the caller keeps the record queued

    std::string got;
    // Taking one record out makes room for exactly the kind of send that was refused before.
    ASSERT_EQ(rx.receive(got, 5s), DatagramReceiveResult::record);
    EXPECT_EQ(tx.send("after"), DatagramSendResult::sent);
    // Counts the record already taken. If 10 had fitted, 10 plus "after" makes 11, which is sent +
    // 1; the refused record must not appear.
    int drained = 1;
    std::string last;
    // A wait of 0 ms only polls, so the loop ends as soon as the queue is empty.
    while (rx.receive(got, 0ms) == DatagramReceiveResult::record) {
        ++drained;
        last = got;
    }
    EXPECT_EQ(drained, sent + 1);
    EXPECT_EQ(last, "after");
}

TEST(Datagram, StaleSocketFileIsRemovedOnlyUnderTheInstanceLock)
{
    TempDir dir;
    const std::string path = dir.path + "/s.sock";
    leave_stale_socket(path);

    DatagramSender tx;
    std::error_code ec;
    // The file exists but no socket is behind it, so the error is a refused connection and not a
    // missing file.
    EXPECT_FALSE(tx.open(path, ec));
    EXPECT_EQ(ec, std::errc::connection_refused);

    DatagramReceiver rx;
    // The second argument says whether the caller holds the instance lock. Without it the receiver
    // can't treat the file as abandoned, so it reports the address as in use; with it the file is
    // replaced.
    EXPECT_FALSE(rx.open(path, false, ec));
    EXPECT_EQ(ec, std::errc::address_in_use);
    ASSERT_TRUE(rx.open(path, true, ec)) << ec.message();
    ASSERT_TRUE(tx.open(path, ec));
    EXPECT_EQ(tx.send("hello"), DatagramSendResult::sent);

    // Something that is not a socket is never removed.
    const std::string plain = dir.path + "/plain";
    { FILE* f = std::fopen(plain.c_str(), "w"); std::fclose(f); }
    DatagramReceiver rx2;
    // Even with the lock held, an ordinary file in the way is an error and stays in place.
    EXPECT_FALSE(rx2.open(plain, true, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_TRUE(fs::exists(plain));
}

TEST(Datagram, ReceiveEndsOnTimeoutAndQuit)
{
    TempDir dir;
    DatagramReceiver rx;
    std::error_code ec;
    ASSERT_TRUE(rx.open(dir.path + "/s.sock", false, ec));
    std::string got;
    EXPECT_EQ(rx.receive(got, 20ms), DatagramReceiveResult::timeout);
    // The event starts out signalled, so the receive returns quit without using up its 10 seconds.
    ManualResetEvent quit(true);
    EXPECT_EQ(rx.receive(got, 10s, &quit), DatagramReceiveResult::quit);
    rx.close();
    // A closed receiver reports an error and not a timeout, so a loop that waits for records can
    // tell the two apart.
    EXPECT_EQ(rx.receive(got, 0ms), DatagramReceiveResult::error);
}
