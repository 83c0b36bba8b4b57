// The grey list: first attempt new, later attempts counted, entries expire
// after their time to live and the oldest make room when the list is full.
#include "smtp/GreyList.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = qor::GreyList::Clock;

TEST(GreyList, FirstAttemptIsNewLaterOnesCount)
{
    qor::GreyList g(1h, 10);
    const auto t0 = Clock::time_point{} + 100h;
    EXPECT_EQ(g.touch("a@x/b@y", t0), 0);
    EXPECT_EQ(g.touch("a@x/b@y", t0 + 1min), 1);
    EXPECT_EQ(g.touch("a@x/b@y", t0 + 2min), 2);
    EXPECT_EQ(g.count("a@x/b@y", t0 + 2min), 3);
    EXPECT_EQ(g.touch("a@x/c@y", t0), 0) << "another recipient is another pair";
}

TEST(GreyList, EntryExpiresAfterItsLastAttempt)
{
    qor::GreyList g(1h, 10);
    const auto t0 = Clock::time_point{} + 100h;
    g.touch("k", t0);
    // Each attempt restarts the time to live.
    EXPECT_EQ(g.touch("k", t0 + 59min), 1);
    EXPECT_EQ(g.touch("k", t0 + 118min), 2);
    EXPECT_EQ(g.count("k", t0 + 118min + 1h), 0);
    EXPECT_EQ(g.touch("k", t0 + 118min + 1h), 0) << "an expired pair is new again";
    EXPECT_EQ(g.touch("k", t0 + 119min + 1h), 1);
}

TEST(GreyList, FullListDropsTheLeastRecentlySeen)
{
    qor::GreyList g(24h, 3);
    const auto t0 = Clock::time_point{} + 100h;
    g.touch("a", t0);
    g.touch("b", t0 + 1s);
    g.touch("c", t0 + 2s);
    g.touch("a", t0 + 3s);  // a is now the most recent
    g.touch("d", t0 + 4s);  // b must go
    EXPECT_EQ(g.size(), 3u);
    EXPECT_EQ(g.count("b", t0 + 5s), 0);
    EXPECT_EQ(g.count("a", t0 + 5s), 2);
    EXPECT_EQ(g.count("c", t0 + 5s), 1);
    EXPECT_EQ(g.count("d", t0 + 5s), 1);
    // Lowering the cap trims at once, oldest first.
    g.set_limits(24h, 1);
    EXPECT_EQ(g.size(), 1u);
    EXPECT_EQ(g.count("d", t0 + 5s), 1);
}

TEST(GreyList, ExpiredEntriesGoBeforeTheCapIsReached)
{
    qor::GreyList g(1min, 1000);
    const auto t0 = Clock::time_point{} + 100h;
    for (int i = 0; i < 500; ++i) g.touch("old" + std::to_string(i), t0);
    g.touch("new", t0 + 2min);
    EXPECT_EQ(g.size(), 1u);
}

TEST(GreyList, ConcurrentTouchesLoseNoAttempt)
{
    qor::GreyList g(1h, 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) g.touch("shared");
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(g.count("shared"), 4000);
}
