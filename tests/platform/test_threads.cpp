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

TEST(CountedThreads, PooledTasksAreCountedAndReuseASpareThread)
{
    sigset_t control = SignalThread::control_signals(), old;
    pthread_sigmask(SIG_UNBLOCK, &control, &old);
    static std::atomic<int> counter{0};
    std::atomic<pthread_t> first_thread{};
    std::atomic<int> blocked{-1};
    ManualResetEvent first_done;
    ASSERT_TRUE(run_counted_pooled("test_pool", counter, [&] {
        first_thread = pthread_self();
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, nullptr, &mine);
        blocked = sigismember(&mine, SIGTERM);
        first_done.set();
    }));
    ASSERT_TRUE(first_done.wait(10s));
    ASSERT_TRUE(wait_counters_zero({&counter}, 10s));
    EXPECT_EQ(blocked.load(), 1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    // The thread of the first task waits as a spare and takes the next one.
    // (It may still be on its way back into the pool: try a few times.)
    bool reused = false;
    for (int attempt = 0; attempt < 50 && !reused; ++attempt) {
        std::this_thread::sleep_for(10ms);
        std::atomic<pthread_t> ran_on{};
        ManualResetEvent done;
        ASSERT_TRUE(run_counted_pooled("test_pool", counter, [&] {
            ran_on = pthread_self();
            done.set();
        }));
        ASSERT_TRUE(done.wait(10s));
        reused = pthread_equal(ran_on.load(), first_thread.load()) != 0;
        ASSERT_TRUE(wait_counters_zero({&counter}, 10s));
    }
    EXPECT_TRUE(reused);

    // A burst: every task runs once and the count returns to zero.
    std::atomic<int> ran{0};
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(run_counted_pooled("test_pool", counter, [&] {
            std::this_thread::sleep_for(2ms);
            ran.fetch_add(1);
        }));
    EXPECT_TRUE(wait_counters_zero({&counter}, 10s));
    EXPECT_EQ(ran.load(), 40);
}
