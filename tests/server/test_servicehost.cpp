// The service host: timers, messages, the orderly stop and the control
// handler, on a real HostLoop thread.
#include "server/ServiceHost.h"

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs a host on its own thread (as the service entry's thread does).
struct RunningHost {
    std::shared_ptr<CSimpleDlg> dlg;
    std::future<int> result;

    // Returns only after OnInitDialog has finished on the new thread, so a test can send messages
    // at once. The thread keeps its own reference to the dialog, which therefore lives until
    // DoModal returns.
    explicit RunningHost(int mode) : dlg(std::make_shared<CSimpleDlg>(mode))
    {
        std::promise<void> ready;
        auto started = ready.get_future();
        result = std::async(std::launch::async, [d = dlg, &ready] {
            d->OnInitDialog();
            ready.set_value();
            return d->DoModal();
        });
        started.wait();
    }
    ~RunningHost()
    {
        dlg->EndDialog(0);
        // A test that has already called get() leaves the future invalid, and waiting on it then
        // would be undefined behaviour.
        if (result.valid())
            result.wait_for(30s);
    }
};

// Handlers add events on the host thread while the test reads them on its own, so access is locked
// and get() returns a copy.
struct Recorder {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
};

class ServiceHostTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The registered functions capture locals of the test by reference, so they have to be
        // cleared before another test can trigger them.
        APP_service_host_register_services([](qor::ServiceHostServices& s) { s = {}; });
        p_service_dialog.store(nullptr);
    }
};

TEST_F(ServiceHostTest, LdapTimerPeriodFollowsTheConfiguration)
{
    // Only the exact text "YES" enables the timer. A missing interval means 30 minutes; a given
    // one is held between 2 and 1440, so "-5" becomes 2 and "5000" becomes 1440. Text that is not
    // a number, such as "abc", also ends at 2.
    struct Case {
        const char* enabled;
        const char* interval;  // nullptr: key absent
        long minutes;          // 0: no timer
    } cases[] = {
        {"YES", nullptr, 30}, {"YES", "10", 10},  {"YES", "1", 2},     {"YES", "0", 2},   {"YES", "-5", 2},
        {"YES", "5000", 1440}, {"YES", "abc", 2}, {"NO", "10", 0},     {"yes", "10", 0},  {nullptr, "10", 0},
    };
    for (const auto& c : cases) {
        qor::ConfigMap m;
        if (c.enabled)
            m["LDAP_INTEGRATION_ENABLED"] = c.enabled;
        if (c.interval)
            m["LDAP_INTEGRATION_POLLING_INTERVAL"] = c.interval;
        cmap_config.replace(m);
        // The period is in milliseconds: an interval of "10" gives 10 * 60000 = 600000.
        EXPECT_EQ(APP_ldap_timer_period(), std::chrono::milliseconds(c.minutes * 60000))
            << (c.enabled ? c.enabled : "-") << " " << (c.interval ? c.interval : "-");
    }
    cmap_config.clear();
}

TEST_F(ServiceHostTest, ServiceHostSetsItsTimers)
{
    cmap_config.replace({{"LDAP_INTEGRATION_ENABLED", "NO"}});
    {
        // A host made with mode 0 sets none of these timers, which lets other tests call OnTimer
        // by hand without real ticks in between.
        CSimpleDlg host(0);
        host.OnInitDialog();
        for (HostLoop::TimerId id : {1u, 3u, 4u, 5u, 6u, 7u})
            EXPECT_FALSE(host.HasTimer(id)) << id;
    }
    CSimpleDlg host(1);
    host.OnInitDialog();
    for (HostLoop::TimerId id : {1u, 4u, 5u, 6u, 7u})
        EXPECT_TRUE(host.HasTimer(id)) << id;
    // Without the directory at start, timer 3 waits for the loader.
    EXPECT_FALSE(host.HasTimer(3));
    // A positive period creates timer 3 and a period of zero removes it, so the loader can switch
    // it either way while the host exists.
    host.SetLdapTimer(std::chrono::minutes(5));
    EXPECT_TRUE(host.HasTimer(3));
    host.SetLdapTimer(0ms);
    EXPECT_FALSE(host.HasTimer(3));
    // The host's account-folder watcher leaves with the shutdown event.
    EXPECT_EQ(i_threads_watchers.load(), 1);
    APP_global_begin_shutdown_pre();
    // The watcher leaves on its own thread, so its counter is awaited and not read at once.
    EXPECT_TRUE(wait_counters_zero({&i_threads_watchers}, 5s));
    cmap_config.clear();
}

TEST_F(ServiceHostTest, ReaperRunsEveryFifthTickOrWhenManyWait)
{
    std::size_t garbage = 0;
    std::vector<int> runs;
    APP_service_host_register_services([&](qor::ServiceHostServices& s) {
        // Reads the variable at the time of the call, so assigning to garbage below changes what
        // the next tick sees.
        s.garbage_count = [&] { return garbage; };
        s.clean_up = [&](int final_pass) { runs.push_back(final_pass); };
    });
    CSimpleDlg host(0);
    // Four ticks are only counted. The fifth runs the reaper with final_pass 0 and sets the
    // counter back to 0.
    for (int i = 0; i < 4; ++i)
        host.OnTimer(kTimerReaper);
    EXPECT_TRUE(runs.empty());
    host.OnTimer(kTimerReaper);
    EXPECT_EQ(runs, std::vector<int>{0});
    EXPECT_EQ(host.reaper_ticks(), 0);

    host.OnTimer(kTimerReaper);  // one tick counted
    // Exactly 50 waiting sessions do not trigger an early run. With 51 the third tick runs the
    // reaper without waiting for the fifth.
    garbage = 50;
    host.OnTimer(kTimerReaper);
    EXPECT_EQ(runs.size(), 1u);
    garbage = 51;
    host.OnTimer(kTimerReaper);
    EXPECT_EQ(runs.size(), 2u);

    // Queue timers reach the queue once it is there; without it nothing runs.
    int watchdog = 0, count = 0;
    // No outbox function has been registered yet, so this tick must find nothing to call and
    // simply return.
    host.OnTimer(kTimerOutboxWatchdog);
    APP_service_host_register_services([&](qor::ServiceHostServices& s) {
        s.watch_outbox_slots = [&] { ++watchdog; };
        s.count_outbox_mails = [&] { ++count; };
        // The six ticks below exceed the five the reaper waits for, so this exception is certain
        // to be thrown.
        s.clean_up = [](int) { throw std::runtime_error("reaper failed"); };
    });
    host.OnTimer(kTimerOutboxWatchdog);
    host.OnTimer(kTimerUnsentCount);
    EXPECT_EQ(watchdog, 1);
    EXPECT_EQ(count, 1);
    // A failing timer action is swallowed.
    for (int i = 0; i < 6; ++i)
        EXPECT_NO_THROW(host.OnTimer(kTimerReaper));
}

TEST_F(ServiceHostTest, SessionMessagesReachTheSessionEngineOnTheHostThread)
{
    Recorder rec;
    std::thread::id handler_thread;
    APP_service_host_register_services([&](qor::ServiceHostServices& s) {
        s.session_done = [&](HostLoop::MessageId id, std::any& session) {
            handler_thread = std::this_thread::get_id();
            // any_cast needs the exact stored type, so the sender has to pass a
            // std::shared_ptr<int> and not a plain int or another pointer.
            rec.add(std::to_string(id) + ":" + std::to_string(*std::any_cast<std::shared_ptr<int>>(session)));
        };
    });
    RunningHost host(0);
    p_service_dialog.store(host.dlg);
    auto session = std::make_shared<int>(7);
    // The send returns after the handler has run on the host thread, which is why the events can
    // be read below without waiting.
    EXPECT_TRUE(APP_send_to_service_host(WM_SESSION_DATA_DONE, session));
    EXPECT_TRUE(APP_send_to_service_host(WM_SESSION_TLS_DONE, session));
    // A message without a session does nothing; an unknown one is ignored.
    EXPECT_TRUE(APP_send_to_service_host(WM_SESSION_DATA_DONE));
    EXPECT_TRUE(APP_send_to_service_host(0x4ff, session));
    // Each entry is the message id and the session's value. The message without a session and the
    // unknown id left no entry, although both sends returned true.
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"1031:7", "1033:7"}));
    EXPECT_EQ(handler_thread, i_socket_thread_id.load());
    EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST_F(ServiceHostTest, ReloadMessageRunsTheOrderedReloadOnTheHost)
{
    Recorder rec;
    for (auto step : {qor::ReloadStep::alias, qor::ReloadStep::limit_smtp, qor::ReloadStep::ip_access,
                      qor::ReloadStep::config_ini, qor::ReloadStep::filter_list})
        APP_register_reload_step(step, [&rec, step] { rec.add(std::to_string(static_cast<int>(step))); });
    RunningHost host(0);
    p_service_dialog.store(host.dlg);
    EXPECT_TRUE(APP_send_to_service_host(WM_SRV_RELOAD_CONFIG));
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(ServiceHostTest, StopRunsInOrderOnceAndReleasesBlockedWorkers)
{
    Recorder rec;
    std::promise<bool> worker_result;
    auto worker_done = worker_result.get_future();
    // Captured by reference in the services below and filled only once the host exists; it has to
    // be set before the stop starts, because the reaper step uses it.
    std::shared_ptr<CSimpleDlg> dlg;
    APP_service_host_register_services([&](qor::ServiceHostServices& s) {
        s.stop_listeners = [&] { rec.add("listeners quit=" + std::to_string(i_quit.load())); };
        s.clean_up = [&](int final_pass) {
            rec.add("reaper " + std::to_string(final_pass) + " quit=" + std::to_string(i_quit.load()));
            // A session worker hands its session back while the host is busy
            // stopping and the reaper waits for that worker: the send must
            // return, or the two would wait for each other.
            std::thread([&, d = dlg] { worker_result.set_value(d->loop().send(WM_SESSION_DATA_DONE, 1)); }).detach();
            // This blocks the host thread itself, so the worker's message cannot be handled
            // meanwhile and its send has to be released by the stop.
            EXPECT_EQ(worker_done.wait_for(30s), std::future_status::ready);
        };
        s.session_done = [&](HostLoop::MessageId, std::any&) { rec.add("session handled"); };
    });
    RunningHost host(1);
    dlg = host.dlg;
    p_service_dialog.store(dlg);

    const auto start = std::chrono::steady_clock::now();
    APP_service_ctrl_handler(2);  // not a stop
    // A timeout is the wanted result here: the host is still running after a control code that is
    // not a stop.
    EXPECT_EQ(host.result.wait_for(100ms), std::future_status::timeout);
    APP_service_ctrl_handler(1);
    ASSERT_EQ(host.result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(host.result.get(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // False tells the worker that its message was not delivered, and no "session handled" entry
    // appears among the events.
    EXPECT_FALSE(worker_done.get());
    // The recorded values fix the order: the listeners are stopped while i_quit is still 0, and it
    // is raised before the final reaper pass.
    EXPECT_EQ(rec.get(), (std::vector<std::string>{"listeners quit=0", "reaper 1 quit=1"}));
    EXPECT_EQ(i_quit.load(), 1);
    EXPECT_TRUE(h_quit_event.is_set());

    // A second stop does nothing more; sends to a stopped host return.
    APP_service_ctrl_handler(5);
    EXPECT_FALSE(APP_send_to_service_host(WM_SRV_RELOAD_CONFIG));
    EXPECT_EQ(rec.get().size(), 2u);
    // The timers do nothing after the stop began.
    dlg->OnTimer(kTimerReaper);
    EXPECT_EQ(rec.get().size(), 2u);
}

} // namespace
