// Hourly sending limits, run-time IP list entries and the failed-login ban.
#include "core/AppState.h"
#include "config/IpAccess.h"
#include "config/test_accountlookup_root.h"
#include "delivery/LoginBans.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using std::chrono::system_clock;

// A local time point of today at hh:mm.
system_clock::time_point local_time(int hour, int minute)
{
    // Starts from today's local date and replaces only the time of day, so that tests can name a
    // clock hour without waiting for it.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // A negative value lets mktime work out whether summer time applies at that hour, instead of
    // keeping the setting that holds now.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

// Limits and counts are process-wide maps, so both are reset around each test. Limits are stored
// as text by domain, here 2 and 0.
class HourlyLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        cmap_domain_hour_limit.replace({{"limited.example", "2"}, {"zero.example", "0"}});
        cmap_domain_hour_count.clear();
    }
    void TearDown() override
    {
        cmap_domain_hour_limit.clear();
        cmap_domain_hour_count.clear();
    }
};

TEST_F(HourlyLimit, LetsTheLimitThroughEachClockHour)
{
    // 10:05 and 10:59 belong to one clock hour, and 11:00 opens the next only a minute later: the
    // count follows the clock, not the last sixty minutes.
    const auto t10 = local_time(10, 5), t10b = local_time(10, 59), t11 = local_time(11, 0);
    EXPECT_EQ(APP_check_domain_hourly_limit("limited.example", t10), 0);
    EXPECT_EQ(APP_check_domain_hourly_limit("LIMITED.Example", t10), 0);  // capitals meet the same entry
    // The two calls at 10:05 have used up the limit of 2, one of them written in capitals, so the
    // third in that hour is held with 1.
    EXPECT_EQ(APP_check_domain_hourly_limit("limited.example", t10b), 1);
    EXPECT_EQ(APP_check_domain_hourly_limit("limited.example", t10b), 1);
    EXPECT_EQ(APP_check_domain_hourly_limit("limited.example", t11), 0);
    // The stored text names the hour and the count in it, so after the first message at 11:00 it
    // contains 1100:1; the old count of 2 must not carry over.
    EXPECT_NE(cmap_domain_hour_count.value("limited.example").find(" 1100:1"), std::string::npos);

    // A limit of 0 still lets one message an hour through.
    EXPECT_EQ(APP_check_domain_hourly_limit("zero.example", t10), 0);
    EXPECT_EQ(APP_check_domain_hourly_limit("zero.example", t10), 1);
    // No limit: never held, never counted.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(APP_check_domain_hourly_limit("free.example", t10), 0);
    EXPECT_FALSE(cmap_domain_hour_count.contains("free.example"));
}

// Eighty attempts from eight threads meet a limit of ten. Looking up the count and raising it must
// be one step, or two threads could both see nine and both send.
TEST_F(HourlyLimit, ConcurrentSendersNeverPassTheLimit)
{
    cmap_domain_hour_limit.replace({{"limited.example", "10"}});
    const auto t = local_time(15, 30);
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j)
                if (APP_check_domain_hourly_limit("limited.example", t) == 0) sent++;
        });
    for (auto& th : threads) th.join();
    // The exact figure checks both directions: more than ten means that the limit was passed,
    // fewer that a place was lost.
    EXPECT_EQ(sent.load(), 10);
}

// Starts each test with a list file that allows every address, loaded into memory, and with no
// failed logins on record. The lists and counters are process-wide, so they are cleared again at
// the end.
class Bans : public ::testing::Test {
protected:
    AccountsTestRoot root;
    std::string ini;

    void SetUp() override
    {
        ini = root.root + "/CONFIGS/ipaccess.ini";
        AccountsTestRoot::write(ini, "# list\r\nALLOW=*.*.*.*");  // no final line break
        ASSERT_EQ(APP_load_ip_access(), 1);
        ASSERT_EQ(i_ip_access_default.load(), 1);
        cmap_domains.replace({{"127.0.0.1", root.root}, {"example.org", root.root}});
        // Twenty failures are tolerated within a window of 180000 milliseconds, which is three
        // minutes. The numbers of attempts and minutes in the tests below are chosen around these
        // two values.
        i_conf_security_lpc_attempts = 20;
        i_conf_security_lpc_duration = 180000;
        APP_reset_failed_logins();
    }
    void TearDown() override
    {
        APP_reset_failed_logins();
        cmap_ip_deny.clear();
        cmap_ip_white.clear();
        cmap_ip_deny_comment.clear();
        cmap_ip_white_comment.clear();
        i_ip_access_default = 0;
    }
    int deny_lines(const std::string& address)
    {
        const std::string text = AccountsTestRoot::read(ini);
        int n = 0;
        for (std::size_t at = 0; (at = text.find("DENY=" + address + " ", at)) != std::string::npos; ++at) ++n;
        return n;
    }
};

TEST_F(Bans, EntryIsAddedInMemoryAndAsOneLine)
{
    EXPECT_EQ(APP_add_ip_access_entry("DENY", "192.0.2.7", "by hand"), 1);
    EXPECT_TRUE(cmap_ip_deny.contains("192.0.2.7"));
    EXPECT_EQ(cmap_ip_deny_comment.value("192.0.2.7"), "by hand");
    // The file lacked its final line break: one went in first.
    EXPECT_EQ(AccountsTestRoot::read(ini), "# list\r\nALLOW=*.*.*.*\r\nDENY=192.0.2.7 #by hand\r\n");
    // The connect check answers 0 for the new entry straight away, without a reload of the file.
    EXPECT_EQ(is_ip_allowed(qor::kIpCheckConnect, "192.0.2.7"), 0);

    // Already listed: 1 and the file stays.
    EXPECT_EQ(APP_add_ip_access_entry("DENY", "192.0.2.7", "again"), 1);
    EXPECT_EQ(APP_add_ip_access_entry("WHITE", "192.0.2.8", ""), 1);
    EXPECT_EQ(APP_add_ip_access_entry("WHITE", "192.0.2.8", ""), 1);
    // The repeated calls added no lines, and the WHITE entry with an empty comment ends right
    // after the address, without the space and number sign.
    EXPECT_EQ(AccountsTestRoot::read(ini),
              "# list\r\nALLOW=*.*.*.*\r\nDENY=192.0.2.7 #by hand\r\nWHITE=192.0.2.8\r\n");

    // Refused: other words, addresses that are none.
    EXPECT_EQ(APP_add_ip_access_entry("ALLOW", "192.0.2.9", ""), 0);
    // The address goes into the file as part of a line, so one with a line break in it would add a
    // rule of its own. It has to be refused as a whole.
    EXPECT_EQ(APP_add_ip_access_entry("DENY", "192.0.2.9\r\nALLOW=*", ""), 0);
    EXPECT_EQ(APP_add_ip_access_entry("DENY", "", ""), 0);
}

// The count is kept by address. The user names change between attempts, so guessing at several
// accounts still adds up to one ban.
TEST_F(Bans, TheFailureAfterTheThresholdBansOnce)
{
    for (int i = 1; i <= 20; ++i) EXPECT_EQ(APP_count_failed_login("192.0.2.50", "user" + std::to_string(i % 3)), 0);
    EXPECT_EQ(deny_lines("192.0.2.50"), 0);
    // The 21st bans, and says so: the address is denied before its answer.
    EXPECT_EQ(APP_count_failed_login("192.0.2.50", "user"), 1);
    EXPECT_EQ(deny_lines("192.0.2.50"), 1);
    EXPECT_TRUE(cmap_ip_deny.contains("192.0.2.50"));
    const std::string text = AccountsTestRoot::read(ini);
    // The comment written with the entry tells an administrator that the ban was made
    // automatically and under which setting.
    EXPECT_NE(text.find(" by SECURITY_LPC_BAN\r\n"), std::string::npos);
    // Further failures from a banned address return 0 and write nothing, so the caller learns of
    // the ban once and the file has one line for it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(APP_count_failed_login("192.0.2.50", "user"), 0);
    EXPECT_EQ(deny_lines("192.0.2.50"), 1);
}

TEST_F(Bans, WhatIsCountedAndWhatIsNot)
{
    // Long names and full addresses count once each.
    APP_count_failed_login("192.0.2.60", std::string(33, 'x'));
    APP_count_failed_login("192.0.2.60", "bob@example.org");
    APP_count_failed_login("192.0.2.60", "");
    EXPECT_EQ(APP_failed_login_count("192.0.2.60"), 3);
    // This machine's own addresses never count.
    for (int i = 0; i < 30; ++i) APP_count_failed_login("127.0.0.1", "bob");
    EXPECT_EQ(APP_failed_login_count("127.0.0.1"), 0);
    EXPECT_EQ(deny_lines("127.0.0.1"), 0);
    APP_count_failed_login("", "bob");
    EXPECT_EQ(APP_failed_login_count(""), 0);
}

TEST_F(Bans, TheWindowRestartsAfterItsDuration)
{
    const auto t0 = std::chrono::steady_clock::now();
    // The time is passed in, so the window can run out without waiting. Fifteen failures stay
    // below the threshold and no ban interferes.
    for (int i = 0; i < 15; ++i) APP_count_failed_login("192.0.2.70", "a", t0);
    APP_count_failed_login("192.0.2.70", "a", t0 + std::chrono::minutes(4));
    // Four minutes exceed the three-minute window. The late failure therefore opens a new window
    // and is its first entry, giving 1 and not 16.
    EXPECT_EQ(APP_failed_login_count("192.0.2.70"), 1);
}

TEST_F(Bans, ConcurrentFailuresAreAllCountedAndBanOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10; ++i) APP_count_failed_login("192.0.2.80", "guess");
        });
    for (auto& th : threads) th.join();
    // Counting goes on after the ban: all eighty failures are recorded, although the twenty-first
    // already wrote the line.
    EXPECT_EQ(APP_failed_login_count("192.0.2.80"), 80);
    EXPECT_EQ(deny_lines("192.0.2.80"), 1);
}

TEST_F(Bans, AReloadNeverDropsABanMadeWhileItReadTheFile)
{
    // The service reloads the lists whenever the configuration folder
    // changes, the ban's own line among the changes; a load that read the
    // file just before the line went in must not publish lists without it.
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        while (!done.load()) {
            APP_load_ip_access();
            // The pause gives the adding thread a chance at the lock between two loads.
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // a mutex is not fair
        }
    });
    int lost = 0;
    for (int i = 1; i <= 250; ++i) {
        const std::string address = "198.51.100." + std::to_string(i);
        ASSERT_EQ(APP_add_ip_access_entry("DENY", address, "t"), 1);
        // Twenty checks right after each entry leave time for a load already under way to publish
        // its lists. A single answer other than 0 means that the new ban was missing from them.
        for (int k = 0; k < 20; ++k)
            if (is_ip_allowed(qor::kIpCheckConnect, address) != 0) ++lost;
    }
    // The flag must be set before the join, since the reloader's loop ends only when it sees it.
    done = true;
    reloader.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(deny_lines("198.51.100.7"), 1);
}

TEST_F(Bans, NoBanWhenDeniedByDefaultOrSwitchedOff)
{
    i_ip_access_default = 2;
    // Twenty-five failures would be enough for a ban under the settings of this fixture, so its
    // absence comes from the default alone.
    for (int i = 0; i < 25; ++i) APP_count_failed_login("192.0.2.90", "a");
    EXPECT_EQ(deny_lines("192.0.2.90"), 0);

    // The default goes back to 1, so that in the second half only the switch can be what prevents
    // the ban.
    i_ip_access_default = 1;
    cmap_config.replace({{"SECURITY_LPC_BAN_ENABLED", "NO"}});
    for (int i = 0; i < 25; ++i) APP_count_failed_login("192.0.2.91", "a");
    EXPECT_EQ(deny_lines("192.0.2.91"), 0);
    EXPECT_FALSE(cmap_ip_deny.contains("192.0.2.91"));
    // TearDown doesn't clear the configuration, so the switch is removed here; left in place it
    // would stay set for later tests.
    cmap_config.clear();
}

}  // namespace
