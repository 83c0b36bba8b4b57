// ManualResetEvent: set/reset, every waiter wakes, pollable fd, time-outs.
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(ManualResetEvent, WaitTimesOutWhileNotSet)
{
    ManualResetEvent ev;
    EXPECT_FALSE(ev.is_set());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ev.wait(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
    EXPECT_FALSE(ev.wait(0ms));
}

TEST(ManualResetEvent, StaysSetUntilResetAndWakesEveryWaiter)
{
    ManualResetEvent ev;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (ev.wait(10s))
                ++woke;
        });
    ev.set();
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(woke.load(), 4);

    // Manual reset: still set for later waiters, and setting twice is harmless.
    ev.set();
    EXPECT_TRUE(ev.is_set());
    EXPECT_TRUE(ev.wait(0ms));
    pollfd p{ev.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);

    ev.reset();
    EXPECT_FALSE(ev.is_set());
    EXPECT_FALSE(ev.wait(10ms));
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    ev.reset();  // resetting a reset event is harmless
    EXPECT_FALSE(ev.is_set());
}

TEST(ManualResetEvent, InitiallySet)
{
    ManualResetEvent ev(true);
    EXPECT_TRUE(ev.wait(0ms));
}
