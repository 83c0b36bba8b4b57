// The restart rules of the counter tick: R1's floor and live sessions, R2 on
// a port found down or a hanging test, one automatic restart a minute.
#include "console/ConsoleLoop.h"
#include "console/PageServer.h"
#include "console/QorMsrvDlgb.h"
#include "console/RestartWatch.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/Time.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

using namespace qor::console;

namespace {

// Counts the stop requests reaching the scripted service. The restart thread raises it while
// tick() polls it, so it is atomic.
std::atomic<int> g_stops{0};

// Waits until no stop or restart holds the busy guard, for at most 200 rounds of 20 ms, about 4 s,
// and returns false if it is still held then.
bool settled()
{
    for (int i = 0; i < 200 && i_service_control_busy.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return i_service_control_busy.load() == 0;
}

class RestartWatch : public ::testing::Test {
protected:
    ConsoleLoop loop;
    PageServer server;
    // Built from references to loop and server, so it has to be declared after both.
    CQorMsrvDlgb dlg{loop, server, "QorMailServer"};
    std::thread loop_thread;  // the restart thread reports to the window

    void SetUp() override
    {
        ServiceThreadOps o;
        o.stop_service = [](int, int, qor::ServiceOutcome* out) {
            ++g_stops;
            if (out) *out = {};
            return 1;
        };
        o.start_service = [](int, qor::ServiceOutcome* out) {
            if (out) *out = {};
            return 1;
        };
        o.query_service = [](const std::string&, int& running) {
            running = 1;
            return 1;
        };
        o.write_config_key = [](std::string, std::string) { return 1; };
        // Waits made through these ops return at once, so a restart's pauses and polls cost no
        // real time.
        o.wait = [](std::chrono::milliseconds) { return true; };
        APP_service_threads_set_ops(o);
        g_stops = 0;
        // A case runs in one minute of the clock: the rules count minutes.
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        // From second 45 on, sleep into the next minute: at 45 that is 16 s, ending at second 1. A
        // case thus starts with about 15 s left before the minute text, the key of the restart
        // marks, changes.
        if (local.tm_sec >= 45) std::this_thread::sleep_for(std::chrono::seconds(61 - local.tm_sec));
        p_main_dialog = &dlg;
        loop_thread = std::thread([this] { loop.run(); });
        i_service_running = 1;
        i_total_accepted = 0;
        i_sessions_smtp = i_sessions_imap = i_sessions_pop3 = 0;
        i_conf_restart_service_after_n_conn = 0;
        i_local_port_down = 0;
        i_local_check_start_tick = 0;
        cmap_gui_restart_marks.clear();
    }
    void TearDown() override
    {
        // A restart still running reports to the window, so it is waited for before the dialog
        // pointer is cleared and the loop ends.
        settled();
        p_main_dialog = nullptr;
        loop.quit();
        loop_thread.join();
        APP_service_threads_set_ops(APP_service_thread_default_ops());
    }
    static std::string minute()
    {
        std::string m;
        UTL_time_format_now_w(&m, 1);
        return m;
    }
    // One tick; true when it started a restart (its stop request came).
    bool tick()
    {
        // Read before the refresh, or a stop request that came quickly would already be in the
        // count and be missed. A tick that starts nothing waits the full 100 rounds, about 2 s.
        const int before = g_stops.load();
        RefreshConnectionCounter(dlg);
        for (int i = 0; i < 100 && g_stops.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(settled());
        return g_stops.load() > before;
    }
};

}  // namespace

TEST_F(RestartWatch, ConnectionRuleHasAFloorWaitsForIdleAndRunsOncePerMinute)
{
    i_conf_restart_service_after_n_conn = 500;
    // Above the configured 500 but below the floor, so the setting alone is not enough; 1001 is
    // the first count past it.
    i_total_accepted = 800;
    EXPECT_FALSE(tick()) << "at most 1000 accepted connections never restart";
    i_total_accepted = 1001;
    i_sessions_imap = 1;
    EXPECT_FALSE(tick()) << "a live session holds the restart";
    i_sessions_imap = 0;
    EXPECT_TRUE(tick());
    EXPECT_EQ(cmap_gui_restart_marks.value(minute()), "R1");
    EXPECT_FALSE(tick()) << "one automatic restart a minute";
}

TEST_F(RestartWatch, PortRuleSkipsTheServicesFirstMinuteAndCatchesAHang)
{
    cmap_gui_restart_marks.set(minute(), "R0");  // the service came up in this minute
    i_local_port_down = 1;
    EXPECT_FALSE(tick());
    EXPECT_EQ(i_local_port_down.load(), 0) << "the flag is consumed";

    // Without the R0 mark the minute is open again, and with the port flag already 0 only the age
    // of the running test can cause a restart.
    cmap_gui_restart_marks.clear();
    i_local_check_start_tick = APP_gui_tick_ms() - 60000;
    EXPECT_FALSE(tick()) << "a test running for a minute is not yet hanging";
    i_local_check_start_tick = APP_gui_tick_ms() - 71000;
    EXPECT_TRUE(tick());
    EXPECT_EQ(cmap_gui_restart_marks.value(minute()), "R2");
    EXPECT_EQ(i_local_check_start_tick.load(), 0);
}
