// Counted threads: the counter covers the thread's whole life, shutdown's
// bounded wait, and the control signals blocked in every counted thread.
#include "platform/Event.h"
#include "platform/SignalThread.h"
#include "platform/Threads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>

using namespace std::chrono_literals;

TEST(CountedThreads, CounterCoversTheThreadsAndShutdownWaitIsBounded)
{
    static std::atomic<int> counter{0};
    static std::atomic<int> other{0};
    ManualResetEvent release;
    std::atomic<int> ran{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(start_counted_thread("test_counted", counter, [&] {
            release.wait(10s);
            ++ran;
        }));
    EXPECT_EQ(counter.load(), 5);

    // Still running: the wait gives up at its limit.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_counters_zero({&counter, &other}, 60ms, 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);

    release.set();
    EXPECT_TRUE(wait_counters_zero({&counter, &other}, 10s));
    EXPECT_EQ(counter.load(), 0);
    EXPECT_EQ(ran.load(), 5);
}

TEST(CountedThreads, ControlSignalsAreBlockedInCountedThreads)
{
    // Even when the starting thread has them unblocked.
    sigset_t control = SignalThread::control_signals(), old;
    pthread_sigmask(SIG_UNBLOCK, &control, &old);

    static std::atomic<int> counter{0};
    std::atomic<int> blocked{-1};
    ManualResetEvent done;
    ASSERT_TRUE(start_counted_thread("test_signals", counter, [&] {
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        blocked = sigismember(&mine, SIGTERM) && sigismember(&mine, SIGINT) && sigismember(&mine, SIGHUP);
        done.set();
    }));
    ASSERT_TRUE(done.wait(10s));
    EXPECT_EQ(blocked.load(), 1);
    EXPECT_TRUE(wait_counters_zero({&counter}, 10s));

    // The caller's own mask is left as it was.
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGTERM));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}
