// The service host: service entry, control handler, host timers and
// messages, and the orderly stop.
#include "server/ServiceHost.h"

#include <sys/resource.h>

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/SignalThread.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/ProcessEntry.h"
#include "server/ServiceControl.h"
#include "server/SessionLoops.h"
#include "server/Watchers.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

qor::SharedSlot<CSimpleDlg> p_service_dialog;
std::atomic<std::thread::id> i_socket_thread_id;

namespace {

std::mutex g_services_mutex;
qor::ServiceHostServices g_services;

// A stop request seen by the control handler (also one that came before the
// host existed).
std::atomic<bool> g_stop_requested{false};

constexpr int kIdOk = 1;
// How long the stop waits for a listening console to take the last records.
constexpr std::chrono::milliseconds kStatusFlushLimit{2000};

qor::ServiceHostServices services()
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    return g_services;
}

bool tracing()
{
    return i_conf_debug_level.load() > 0;
}

int sum_counters()
{
    return i_threads_netwatch.load() + i_threads_watchers.load() + i_threads_workers.load() +
           i_threads_outbox.load() + i_sessions_pop3.load() + i_sessions_imap.load() +
           i_sessions_smtp.load() + i_sessions_total.load();
}

// Runs the stop on the host: PerformShutdown, then the end of the loop.
void stop_host(CSimpleDlg& dlg)
{
    std::any none;
    dlg.WindowProc(WM_SRV_SHUTDOWN, none);
    dlg.EndDialog(kIdOk);
}

std::string join_ports(const std::vector<std::string>& ports)
{
    std::string out;
    for (const std::string& p : ports)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The one line a person who started the service waits for, on standard
// output once the host serves: where the data is and what listens.
void announce_ready(const qor::ListenerPorts& ports)
{
    std::string line = "QOR Mail Server ready: data root " + APP_folder("ROOT") + "; ";
    if (!ports.listening.empty())
        line += "listening on " + join_ports(ports.listening);
    else
        line += "no listener is enabled";
    if (!ports.failed.empty())
        line += "; not listening on " + join_ports(ports.failed) + " (see above)";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

void APP_service_host_register_services(const std::function<void(qor::ServiceHostServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mutex);
    edit(g_services);
}

qor::ServiceHostServices APP_service_host_services() { return services(); }

// ---- CSimpleDlg ------------------------------------------------------------

CSimpleDlg::CSimpleDlg(int mode) : mode_(mode)
{
    loop_.set_timer_handler([this](HostLoop::TimerId id) { OnTimer(id); });
    loop_.set_message_handler([this](HostLoop::MessageId id, std::any& payload) { WindowProc(id, payload); });
    UTL_gui_send_server_activity(kNoticeInfo,
                                 "Auto-selection of " + s_ehlo_name.get() +
                                     " as host name following SMTP EHLO/HELO command",
                                 0);
}

CSimpleDlg::~CSimpleDlg()
{
    for (HostLoop::TimerId id = 0; id < 8; ++id)
        if (timer_set_[id].load())
            loop_.kill_timer(id);
}

void CSimpleDlg::SetHostTimer(HostLoop::TimerId id, std::chrono::milliseconds period)
{
    loop_.set_timer(id, period);
    timer_set_[id] = true;
}

bool CSimpleDlg::HasTimer(HostLoop::TimerId id) const
{
    return id < 8 && timer_set_[id].load();
}

void CSimpleDlg::SetLdapTimer(std::chrono::milliseconds period)
{
    if (period.count() > 0) {
        SetHostTimer(kTimerLdap, period);
    } else {
        loop_.kill_timer(kTimerLdap);
        timer_set_[kTimerLdap] = false;
    }
}

bool CSimpleDlg::OnInitDialog()
{
    i_socket_thread_id = std::this_thread::get_id();
    if (tracing())
        UTL_log_trace_enter("CSimpleDlg::OnInitDialog");
    if (mode_ == 1) {
        SetHostTimer(kTimerReaper, kReaperTimerInterval);
        if (auto ldap = APP_ldap_timer_period(); ldap.count() > 0)
            SetHostTimer(kTimerLdap, ldap);
        SetHostTimer(kTimerStatusChannel, kStatusChannelTimerInterval);
        SetHostTimer(kTimerToday, kTodayTimerInterval);
        SetHostTimer(kTimerOutboxWatchdog, kOutboxWatchdogInterval);
        SetHostTimer(kTimerUnsentCount, kUnsentCountInterval);
        // The account-folder watcher of the service (the console starts its
        // own; a host without timers starts none).
        APP_start_userswatch_thread();
    }
    return true;
}

int CSimpleDlg::DoModal()
{
    while (!loop_.shutdown_requested()) {
        try {
            loop_.run();
        } catch (...) {
            // A handler that let an exception out ended the round; the host
            // goes on serving everyone else.
        }
    }
    return end_result_.load();
}

void CSimpleDlg::EndDialog(int result)
{
    end_result_ = result;
    loop_.request_shutdown();
}

void CSimpleDlg::OnTimer(HostLoop::TimerId id)
{
    if (i_quit.load() == 1)
        return;
    const auto start = std::chrono::steady_clock::now();
    try {
        if (tracing())
            UTL_log_tracef("<TRACE> %s(nIDEvent=%d): ENTER", "CSimpleDlg::OnTimer", static_cast<int>(id));
        auto s = services();
        switch (id) {
        case kTimerReaper: {
            const std::size_t garbage = s.garbage_count ? s.garbage_count() : 0;
            if (tick_counter_ > 3 || garbage > 50) {
                if (s.clean_up)
                    s.clean_up(0);
                tick_counter_ = 0;
            } else {
                ++tick_counter_;
            }
            break;
        }
        case kTimerLdap:
            if (s.ldap_rescan)
                s.ldap_rescan();
            break;
        case kTimerStatusChannel:
            UTL_gui_status_channel_timer();
            break;
        case kTimerToday:
            UTL_time_refresh_today();
            break;
        case kTimerOutboxWatchdog:
            if (s.watch_outbox_slots)
                s.watch_outbox_slots();
            break;
        case kTimerUnsentCount:
            if (s.count_outbox_mails)
                s.count_outbox_mails();
            break;
        default:
            break;
        }
        if (tracing()) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            UTL_log_tracef("<TRACE> %s(nIDEvent=%d): LEAVE %d ms taken", "CSimpleDlg::OnTimer",
                           static_cast<int>(id), static_cast<int>(ms.count()));
        }
    } catch (...) {
    }
}

void CSimpleDlg::WindowProc(HostLoop::MessageId message, std::any& wparam)
{
    try {
        switch (message) {
        case WM_SRV_RELOAD_CONFIG:
            // alias.ini, limitsmtp.ini, ipaccess.ini, config.ini, filter list.
            APP_reload_all_settings();
            break;
        case WM_SRV_SHUTDOWN:
            PerformShutdown();
            break;
        case WM_SESSION_DATA_DONE:
        case WM_SESSION_TLS_DONE:
            if (auto s = services(); s.session_done && wparam.has_value())
                s.session_done(message, wparam);
            break;
        default:
            break;
        }
    } catch (...) {
    }
}

void CSimpleDlg::PerformShutdown()
{
    if (shutdown_done_.exchange(true))
        return;
    try {
        if (tracing())
            UTL_log_trace_enter("CSimpleDlg::PerformShutdown");
        UTL_gui_send_server_activity(kNoticeInfo, "system service has stopped", 0);
        if (!UTL_gui_mailslot_is_open() && UTL_gui_open_mailslot())
            UTL_gui_send_server_activity(
                kNoticeInfo, "communication between system service and GUI has been successfully established", 0);
        auto s = services();
        if (s.stop_listeners)
            s.stop_listeners();
        UTL_gui_send_record(3, 1, 1, "0", std::string());
        // The console shows these stopped states; a burst that filled its
        // queue is sent before the shutdown drops what is held.
        APP_flush_status_writer(kStatusFlushLimit);
        APP_global_begin_shutdown_pre();
        // From here on the host takes no new work: a worker or watcher that
        // sends to it gets its answer at once instead of waiting for a host
        // that is busy stopping (and waits for that worker). The host's
        // loop ends after this handler, as the control handler's end of the
        // dialog would make it.
        end_result_ = kIdOk;
        loop_.request_shutdown();
        // The other session loops stop the same way and each runs the final
        // pass over its own sessions; this loop's pass follows.
        APP_stop_session_loops();
        if (s.clean_up)
            s.clean_up(1);
        // Threads and sessions: at most ten 200 ms waits.
        if (sum_counters() != 0)
            wait_counters_zero({&i_threads_netwatch, &i_threads_watchers, &i_threads_workers, &i_threads_outbox,
                                &i_sessions_pop3, &i_sessions_imap, &i_sessions_smtp, &i_sessions_total},
                               std::chrono::milliseconds(2000), std::chrono::milliseconds(200));
        APP_global_shutdown();
    } catch (...) {
    }
}

// ---- messages from other threads ---------------------------------------------

bool APP_post_to_service_host(HostLoop::MessageId message, std::any payload)
{
    auto dlg = p_service_dialog.load();
    return dlg && dlg->loop().post(message, std::move(payload));
}

bool APP_send_to_service_host(HostLoop::MessageId message, std::any payload)
{
    auto dlg = p_service_dialog.load();
    return dlg && dlg->loop().send(message, std::move(payload));
}

std::chrono::milliseconds APP_ldap_timer_period()
{
    if (APP_config_value("LDAP_INTEGRATION_ENABLED") != "YES")
        return std::chrono::milliseconds(0);
    long minutes = 30;
    if (auto v = cmap_config.get("LDAP_INTEGRATION_POLLING_INTERVAL"))
        minutes = std::strtol(v->c_str(), nullptr, 10);
    if (minutes < 2)
        minutes = 2;
    if (minutes > 1440)
        minutes = 1440;
    return std::chrono::milliseconds(minutes * 60000L);
}

// ---- service control ----------------------------------------------------------

void APP_service_ctrl_handler(int control)
{
    if (control != 1 && control != 5)
        return;
    g_stop_requested = true;
    auto dlg = p_service_dialog.load();
    if (!dlg)
        return;  // the service entry carries the stop out once its host runs
    // Returns once PerformShutdown has run on the host thread (or at once
    // when the stop is running already).
    dlg->loop().send(WM_SRV_SHUTDOWN);
    dlg->EndDialog(kIdOk);
}

namespace {

// Each connection holds a descriptor: the soft limit (often 1024) is raised
// to the hard one, so the service is not the first to run short.
void raise_descriptor_limit()
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int APP_service_main(int, char**)
{
    APP_set_process_umask();
    raise_descriptor_limit();
    // The stop request is SIGTERM or SIGINT (or SIGHUP); blocked before any
    // other thread exists and taken by the signal thread.
    SignalThread::block_control_signals();

    std::string error;
    if (!APP_service_hold_pid_file(error)) {
        APP_show_reminder("system service cannot run: " + error);
        return 1;
    }
    SignalThread signals;
    if (!signals.start([](int) { APP_service_ctrl_handler(1); })) {
        UTL_gui_send_server_activity(kNoticeError,
                                     "system service cannot be run due to RegisterServiceCtrlHandler failure", 0);
        APP_show_reminder("system service cannot run: the signal thread cannot be started");
        APP_service_release_pid_file();
        return 1;
    }

    // The status writer first, so the notices of start-up wait in its queue
    // until a console listens.
    APP_create_status_writer();
    APP_global_startup();
    UTL_gui_send_server_activity(kNoticeInfo, "system service has started", 0);
    {
        auto s = services();
        if (s.start_listeners)
            s.start_listeners();
        if (s.warn_avast_installed)
            s.warn_avast_installed();
    }
    // Not one enabled listener could listen (another instance or program
    // holds the ports, or they need root): such a service would serve
    // nothing, so it says which ports and stops.
    if (auto s = services(); s.listener_ports) {
        const qor::ListenerPorts ports = s.listener_ports();
        if (ports.listening.empty() && !ports.failed.empty()) {
            const std::string text = "system service cannot run: no listener could listen (" +
                                     join_ports(ports.failed) + ")";
            UTL_gui_send_server_activity(kNoticeError, text, 0);
            APP_show_reminder(text);
            APP_flush_status_writer(kStatusFlushLimit);
            APP_global_begin_shutdown_pre();
            APP_global_shutdown();
            APP_destroy_status_writer();
            signals.stop();
            APP_service_release_pid_file();
            return 1;
        }
    }

    auto dlg = std::make_shared<CSimpleDlg>(1);
    p_service_dialog = dlg;
    UTL_gui_send_record(3, 1, 1, "1", std::string());

    // The configuration loader re-arms the LDAP polling timer of this host.
    APP_config_register_services([](qor::ConfigServices& cs) {
        cs.ldap_rearm = [](std::chrono::milliseconds period) {
            if (auto d = p_service_dialog.load())
                d->SetLdapTimer(period);
            if (auto s = services(); s.ldap_rescan)
                s.ldap_rescan();
        };
    });
    // The listeners greet once the host loop runs. Until the configuration
    // folder is watched it does not run, so a change saved after the first
    // greeting is always seen (bounded, for a watcher that cannot start).
    {
        struct Watched {
            std::promise<void> promise;
            std::once_flag once;
        };
        auto watched = std::make_shared<Watched>();
        std::future<void> ready = watched->promise.get_future();
        if (APP_start_confwatch_thread(dlg, [watched] {
                std::call_once(watched->once, [&] { watched->promise.set_value(); });
            }))
            ready.wait_for(std::chrono::seconds(60));
    }
    if (auto s = services(); s.ldap_rescan)
        s.ldap_rescan();

    dlg->OnInitDialog();
    // The connections are spread over this loop and the session loops.
    APP_start_session_loops(dlg->loop(), APP_session_loop_count_wanted());
    // A stop that came during start-up, before there was a host to send it to.
    if (g_stop_requested.load()) {
        std::weak_ptr<CSimpleDlg> weak = dlg;
        dlg->loop().post([weak] {
            if (auto d = weak.lock())
                stop_host(*d);
        });
    } else {
        // The ready line, once the loop runs and the listeners take connections.
        dlg->loop().post([] {
            if (auto s = services(); s.listener_ports && i_quit.load() == 0)
                announce_ready(s.listener_ports());
        });
    }
    dlg->DoModal();

    // Final clean-up of the entry.
    try {
        APP_stop_session_loops();  // a stop that did not pass PerformShutdown
        if (i_sessions_total.load() > 0)
            if (auto s = services(); s.clean_up)
                s.clean_up(1);
        APP_destroy_status_writer();
        APP_config_register_services([](qor::ConfigServices& cs) { cs.ldap_rearm = nullptr; });
        p_service_dialog.store(nullptr);
        dlg.reset();
    } catch (...) {
    }
    // Give threads that are still leaving a moment to be gone before the
    // process ends under them.
    wait_counters_zero({&i_threads_netwatch, &i_threads_watchers, &i_threads_workers, &i_threads_outbox},
                       std::chrono::milliseconds(1000), std::chrono::milliseconds(50));
    signals.stop();
    APP_service_release_pid_file();
    return 0;
}
