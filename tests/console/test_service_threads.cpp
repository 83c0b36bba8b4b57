// The console's service control threads against a scripted service and a
// simulated clock: the guards, the restart's shared poll budget, the restart
// watch values and the resend switch-off.
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <optional>
#include <mutex>
#include <thread>

using namespace qor::console;
using namespace std::chrono_literals;
using Kind = qor::ServiceOutcome::Kind;

namespace {

// A service whose state follows a simulated clock that only the threads'
// waits advance: it stops `stop_takes` after a stop request and runs
// `start_takes` after a start request.
struct ScriptedService {
    std::mutex mu;
    std::chrono::milliseconds now{0};
    bool running = true;
    std::optional<std::chrono::milliseconds> stops_at, runs_at;
    std::chrono::milliseconds stop_takes{0}, start_takes{0};
    bool never_stops = false;
    Kind start_result = Kind::done;
    int fail_query_after = -1;  // queries answered before they fail (-1: never fail)
    int queries = 0, stops = 0, starts = 0, silent_stops = 0;
    std::vector<std::pair<std::string, std::string>> writes;
    std::vector<std::chrono::milliseconds> write_times;
    int running_seen_at_start = -1;  // i_service_running when the start was asked
    // A wait of this length blocks until released (to hold a thread inside its guard).
    std::optional<std::chrono::milliseconds> block_wait;
    bool blocked = false, released = false;
    std::condition_variable cv;

    void settle()
    {
        if (stops_at && now >= *stops_at) {
            running = false;
            stops_at.reset();
        }
        if (runs_at && now >= *runs_at) {
            running = true;
            runs_at.reset();
        }
    }

    ServiceThreadOps ops()
    {
        ServiceThreadOps o;
        o.stop_service = [this](int addon, int silent, qor::ServiceOutcome* out) {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_EQ(addon, 0);
            ++stops;
            silent_stops += silent;
            if (!never_stops) stops_at = now + stop_takes;
            settle();
            if (out) *out = {};
            return 0;
        };
        o.start_service = [this](int addon, qor::ServiceOutcome* out) {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_EQ(addon, 0);
            ++starts;
            running_seen_at_start = i_service_running.load();
            if (start_result == Kind::done) runs_at = now + start_takes;
            settle();
            if (out) *out = {start_result, start_result == Kind::done ? "" : "refused"};
            return 0;
        };
        o.query_service = [this](const std::string& name, int& r) {
            std::lock_guard<std::mutex> g(mu);
            EXPECT_EQ(name, APP_service_name_of(0));
            if (fail_query_after >= 0 && queries >= fail_query_after) {
                r = 0;
                return 0;
            }
            ++queries;
            r = running ? 1 : 0;
            return 1;
        };
        o.write_config_key = [this](std::string key, std::string value) {
            std::lock_guard<std::mutex> g(mu);
            writes.emplace_back(key, value);
            write_times.push_back(now);
            return 1;
        };
        o.wait = [this](std::chrono::milliseconds d) {
            std::unique_lock<std::mutex> g(mu);
            if (block_wait && d == *block_wait) {
                blocked = true;
                cv.notify_all();
                cv.wait(g, [this] { return released; });
            }
            now += d;
            settle();
            return true;
        };
        return o;
    }

    void wait_blocked()
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, 30s, [this] { return blocked; }));
    }
    void release()
    {
        std::lock_guard<std::mutex> g(mu);
        released = true;
        cv.notify_all();
    }
};

class ServiceThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        i_service_control_busy = 0;
        i_service_start_busy = 0;
        i_service_running = 1;
        i_service_keepalive = -1;
    }
    void TearDown() override { APP_service_threads_set_ops(APP_service_thread_default_ops()); }
};

TEST_F(ServiceThreads, RestartSharesOnePollBudget)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds stop_takes, start_takes;
        bool never_stops;
        Kind start_result;
        std::chrono::milliseconds elapsed;  // simulated time the two polls took
        int running;                         // reported at the end
        int keepalive;
    };
    const Case cases[] = {
        {"stops in 1 s, runs 2 s later", 1000ms, 2000ms, false, Kind::done, 3000ms, 1, -1},
        // 25 s for the stop leaves 5 s (and the one poll every wait makes) for the start.
        {"slow stop eats the start's time", 25000ms, 10000ms, false, Kind::done, 30100ms, 0, -1},
        {"never stops: still asked to start", 0ms, 0ms, true, Kind::done, 30200ms, 1, -1},
        // A refused start leaves the watch on: timer 2 keeps starting it.
        {"start refused", 300ms, 0ms, false, Kind::failed, 30100ms, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ScriptedService svc;
        svc.stop_takes = c.stop_takes;
        svc.start_takes = c.start_takes;
        svc.never_stops = c.never_stops;
        svc.start_result = c.start_result;
        APP_service_threads_set_ops(svc.ops());
        TH_RESTART_SERVICE();
        EXPECT_EQ(svc.stops, 1);
        EXPECT_EQ(svc.silent_stops, 1);
        EXPECT_EQ(svc.starts, 1);
        EXPECT_EQ(svc.now, c.elapsed);
        EXPECT_EQ(svc.queries, c.elapsed / kRestartPollStep);
        // The stop poll's state was reported before the start.
        EXPECT_EQ(svc.running_seen_at_start, c.never_stops ? 1 : 0);
        EXPECT_EQ(i_service_running.load(), c.running);
        EXPECT_EQ(i_service_keepalive.load(), c.keepalive);
        EXPECT_EQ(i_service_control_busy.load(), 0);
    }
}

TEST_F(ServiceThreads, FailedQueryEndsThePollWithTheLastKnownState)
{
    ScriptedService svc;
    svc.stop_takes = 5000ms;
    svc.fail_query_after = 3;  // three answers "running", then the query fails
    APP_service_threads_set_ops(svc.ops());
    TH_RESTART_SERVICE();
    EXPECT_EQ(svc.running_seen_at_start, 1);
    // The start poll's one query fails too: the last answer stands.
    EXPECT_EQ(svc.now, 500ms);
    EXPECT_EQ(i_service_running.load(), 1);
}

TEST_F(ServiceThreads, AStopClickedBeforeALaterStartClickStopsNothing)
{
    ScriptedService svc;
    svc.block_wait = 500ms;
    APP_service_threads_set_ops(svc.ops());
    // The STOP click was made; START is clicked while its thread waits.
    const unsigned seen = APP_service_start_clicks();
    std::thread stale([seen] { TH_STOP_SERVICE(seen); });
    svc.wait_blocked();
    APP_note_service_start_click();
    svc.release();
    stale.join();
    EXPECT_EQ(svc.stops, 0);
    EXPECT_EQ(i_service_control_busy.load(), 0);
    // A STOP clicked after that START stops.
    const unsigned now = APP_service_start_clicks();
    std::thread fresh([now] { TH_STOP_SERVICE(now); });
    svc.wait_blocked();
    svc.release();
    fresh.join();
    EXPECT_EQ(svc.stops, 1);
}

TEST_F(ServiceThreads, OneStopOrRestartAtATime)
{
    ScriptedService svc;
    svc.block_wait = 500ms;  // the stop thread's pause before its request
    APP_service_threads_set_ops(svc.ops());
    std::thread first([] { TH_STOP_SERVICE(); });
    svc.wait_blocked();
    EXPECT_EQ(i_service_control_busy.load(), 1);
    // A second stop and a restart while the first runs end at once.
    std::thread second([] { TH_STOP_SERVICE(); });
    second.join();
    std::thread restart(TH_RESTART_SERVICE);
    restart.join();
    // A start has its own guard and is not held back by a stop.
    std::thread start(TH_START_SERVICE);
    start.join();
    EXPECT_EQ(svc.starts, 1);
    EXPECT_EQ(svc.stops, 0);
    svc.release();
    first.join();
    EXPECT_EQ(svc.stops, 1);
    EXPECT_EQ(svc.silent_stops, 0);  // the operator's stop is not silent
    EXPECT_EQ(i_service_keepalive.load(), 0);
    EXPECT_EQ(i_service_control_busy.load(), 0);
}

TEST_F(ServiceThreads, StopShowsTheStateItFound)
{
    // The service's own stopped record may never reach the console: the stop
    // thread reports what it found once the stop returned.
    struct Case {
        const char* what;
        bool never_stops;
        int fail_query_after;
        int running;  // the console's view afterwards
    } cases[] = {
        {"stopped", false, -1, 0},
        {"still running", true, -1, 1},
        {"state unknown", false, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        ScriptedService svc;
        svc.never_stops = c.never_stops;
        svc.fail_query_after = c.fail_query_after;
        APP_service_threads_set_ops(svc.ops());
        TH_STOP_SERVICE();
        EXPECT_EQ(svc.stops, 1);
        EXPECT_EQ(i_service_running.load(), c.running);
        EXPECT_EQ(i_service_keepalive.load(), 0);
        EXPECT_EQ(i_service_control_busy.load(), 0);
    }
}

TEST_F(ServiceThreads, TwoStopsStartedTogetherStopOnce)
{
    ScriptedService svc;
    svc.block_wait = 500ms;  // whichever thread wins the guard waits here until released
    APP_service_threads_set_ops(svc.ops());
    std::atomic<bool> go{false};
    std::atomic<int> ended{0};
    auto body = [&] {
        while (!go.load()) std::this_thread::yield();
        TH_STOP_SERVICE();
        ++ended;
    };
    std::thread a(body), b(body);
    go = true;
    svc.wait_blocked();
    // The loser ends by itself, without waiting and without a stop request.
    for (int i = 0; i < 3000 && ended.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(svc.stops, 0);
    svc.release();
    a.join();
    b.join();
    EXPECT_EQ(svc.stops, 1);
    EXPECT_EQ(i_service_control_busy.load(), 0);
}

TEST_F(ServiceThreads, StartGuardAndWatch)
{
    ScriptedService svc;
    APP_service_threads_set_ops(svc.ops());
    i_service_keepalive = 1;
    i_service_start_busy = 1;  // another start runs
    TH_START_SERVICE();
    EXPECT_EQ(svc.starts, 0);
    EXPECT_EQ(i_service_start_busy.load(), 1);
    i_service_start_busy = 0;
    svc.start_result = Kind::failed;
    TH_START_SERVICE();
    EXPECT_EQ(i_service_keepalive.load(), 1);  // still watched
    svc.start_result = Kind::done;
    TH_START_SERVICE();
    EXPECT_EQ(svc.starts, 2);
    EXPECT_EQ(i_service_keepalive.load(), -1);
    EXPECT_EQ(i_service_start_busy.load(), 0);
}

TEST_F(ServiceThreads, TurnoffResendEmptiesThePipeAfterEightSeconds)
{
    ScriptedService svc;
    APP_service_threads_set_ops(svc.ops());
    ASSERT_TRUE(APP_begin_thread("TH_TURNOFF_RESEND", TH_TURNOFF_RESEND));
    ASSERT_TRUE(wait_counters_zero({&i_threads_watchers}, 30000ms, 10ms));
    std::lock_guard<std::mutex> g(svc.mu);
    ASSERT_EQ(svc.writes.size(), 1u);
    EXPECT_EQ(svc.writes[0], std::make_pair(std::string("DEBUG_PIPE"), std::string()));
    EXPECT_EQ(svc.write_times[0], 8000ms);
}

}  // namespace
