// The signal control thread: the first stop signal calls the callback once,
// later ones are swallowed, SIGPIPE is ignored, stop() ends the thread quietly.
#include "platform/Event.h"
#include "platform/SignalThread.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Waits (bounded) until `sig` is no longer pending for the process, i.e. the
// control thread has taken it.
bool taken(int sig)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, sig))
            return true;
        std::this_thread::yield();
    }
    return false;
}

} // namespace

TEST(SignalThread, FirstStopSignalCallsTheCallbackOnce)
{
    SignalThread st;
    std::atomic<int> calls{0}, first{0};
    ManualResetEvent called;
    ASSERT_TRUE(st.start([&](int sig) {
        if (calls++ == 0)
            first = sig;
        called.set();
    }));
    EXPECT_FALSE(st.start([](int) {}));  // one control thread

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(called.wait(10s));
    EXPECT_EQ(first.load(), SIGTERM);

    // A second Ctrl-C or a hang-up while stopping: taken, not acted on, and the
    // process is still alive to check. (SIGHUP being taken means the thread
    // finished with SIGINT and went back to sigwait.)
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(taken(SIGINT));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(taken(SIGHUP));
    st.stop();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(st.running());
}

TEST(SignalThread, StopWithoutSignalDoesNotCallBack)
{
    SignalThread st;
    std::atomic<int> calls{0};
    ASSERT_TRUE(st.start([&](int) { ++calls; }));
    st.stop();
    EXPECT_EQ(calls.load(), 0);
    // Startable again afterwards.
    ManualResetEvent called;
    ASSERT_TRUE(st.start([&](int) {
        ++calls;
        called.set();
    }));
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(called.wait(10s));
    st.stop();
    EXPECT_EQ(calls.load(), 1);
}

TEST(SignalThread, WritingToAClosedPeerFailsWithEpipe)
{
    SignalThread::block_control_signals();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ::close(sv[1]);
    errno = 0;
    EXPECT_EQ(::write(sv[0], "x", 1), -1);  // plain write: no MSG_NOSIGNAL
    EXPECT_EQ(errno, EPIPE);
    ::close(sv[0]);
}
