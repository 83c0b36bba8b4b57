#pragma once
// The service host: the thread of the service process that owns every
// listening socket, the host timers and the cross-thread requests, and loop
// 0 of the session loops (server/SessionLoops.h), which share the session
// sockets among them.
//
// `CSimpleDlg` is the host "window": a HostLoop (platform/HostLoop.h) with
// the host's timers and its numbered messages. Other threads reach it only
// through the loop: `post` (fire and forget) or `send` (waits until handled;
// returns false at once once shutdown has begun, so a worker never hangs on
// a host that is stopping).
//
//   auto dlg = p_service_dialog.load();
//   if (dlg) dlg->loop().post(WM_SRV_RELOAD_CONFIG);
//
// A session's own messages go to its loop (AppCmdProcessor::host_loop()),
// which may be this one or another session loop.
//
// Timers of the service host (ids and periods):
//   1  2,560 ms  the session reaper over this loop's sessions: every fifth
//                tick, or at once when more than 50 finished sessions wait
//                (every session loop has its own)
//   3  LDAP_INTEGRATION_POLLING_INTERVAL minutes (2 .. 1440, default 30),
//                only while LDAP_INTEGRATION_ENABLED is "YES": LDAP rescan
//   4  5,075 ms  status channel: reopen and re-send the states, or heartbeat
//   5  57,500 ms today's date
//   6  12,750 ms outbound-queue watchdog
//   7  61,300 ms unsent-mail count
// After shutdown has begun (i_quit) the timers do nothing.
//
// Service stop: SIGTERM or SIGINT (taken by the signal thread) runs
// APP_service_ctrl_handler, which sends WM_SRV_SHUTDOWN (PerformShutdown on
// the host thread) and ends the loop; the service entry then cleans up and
// returns 0.

#include "platform/HostLoop.h"
#include "platform/SharedSlot.h"

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Message ids of the host (WM_USER + n).
inline constexpr HostLoop::MessageId WM_USER_BASE = 0x400;
inline constexpr HostLoop::MessageId WM_SRV_RELOAD_CONFIG = 0x401;    // reload the settings files
inline constexpr HostLoop::MessageId WM_SRV_SHUTDOWN = 0x405;         // PerformShutdown
inline constexpr HostLoop::MessageId WM_SESSION_DATA_DONE = 0x407;    // payload: the session
inline constexpr HostLoop::MessageId WM_SESSION_TLS_DONE = 0x409;     // payload: the session

// Timer ids and periods.
inline constexpr HostLoop::TimerId kTimerReaper = 1;
inline constexpr HostLoop::TimerId kTimerLdap = 3;
inline constexpr HostLoop::TimerId kTimerStatusChannel = 4;
inline constexpr HostLoop::TimerId kTimerToday = 5;
inline constexpr HostLoop::TimerId kTimerOutboxWatchdog = 6;
inline constexpr HostLoop::TimerId kTimerUnsentCount = 7;
inline constexpr std::chrono::milliseconds kReaperTimerInterval{2560};
inline constexpr std::chrono::milliseconds kTodayTimerInterval{57500};
inline constexpr std::chrono::milliseconds kOutboxWatchdogInterval{12750};
inline constexpr std::chrono::milliseconds kUnsentCountInterval{61300};

namespace qor {

// The listeners as the start-up lines name them ("SMTP 25", "IMAPS 993").
struct ListenerPorts {
    std::vector<std::string> listening;  // the ones that listen, on the port they got
    std::vector<std::string> failed;     // enabled ones that could not listen, on their configured port
};

// Work of other subsystems that the service host drives. An entry nobody
// has registered does nothing (no listeners, no sessions to reap, no queue
// workers, no directory).
struct ServiceHostServices {
    // Listeners: start the six (service entry) and stop them (shutdown).
    std::function<void()> start_listeners;
    std::function<void()> stop_listeners;
    // Which listeners listen and which enabled ones could not (listeners
    // still waiting for the host are attached first once it runs).
    std::function<ListenerPorts()> listener_ports;
    // The session reaper over the sessions of the calling loop (all of them
    // off every loop): final 0 on the timer, 1 at shutdown (stop every
    // session, wait up to 10 s for each busy one).
    std::function<void(int final_pass)> clean_up;
    // Finished sessions waiting for deletion.
    std::function<std::size_t()> garbage_count;
    // A session worker handed its session back (WM_SESSION_DATA_DONE,
    // WM_SESSION_TLS_DONE); runs on the host thread
    // with the message's payload.
    std::function<void(HostLoop::MessageId message, std::any& session)> session_done;
    // Outbound queue: watchdog and unsent count.
    std::function<void()> watch_outbox_slots;
    std::function<void()> count_outbox_mails;
    // Starts one LDAP account synchronisation (its own thread).
    std::function<void()> ldap_rescan;
    // The antivirus warning of the service start.
    std::function<void()> warn_avast_installed;
};

} // namespace qor

// Changes the registered operations (under a lock).
void APP_service_host_register_services(const std::function<void(qor::ServiceHostServices&)>& edit);
// A copy of the registered operations (the session loops use them too).
qor::ServiceHostServices APP_service_host_services();

class CSimpleDlg {
public:
    // mode 1: the service host (timers); 0: a host without timers.
    explicit CSimpleDlg(int mode);
    ~CSimpleDlg();
    CSimpleDlg(const CSimpleDlg&) = delete;
    CSimpleDlg& operator=(const CSimpleDlg&) = delete;

    HostLoop& loop() { return loop_; }
    int mode() const { return mode_; }

    // Records the host thread, creates the timers (mode 1) and starts the
    // account-folder watcher. Call on the thread that will run DoModal, or
    // before it.
    bool OnInitDialog();
    // Runs the host until EndDialog; returns the code given to EndDialog.
    int DoModal();
    // Ends DoModal (any thread): no work is served after the current one.
    void EndDialog(int result);

    // Timer action of `id`; nothing once i_quit is 1. Never throws.
    void OnTimer(HostLoop::TimerId id);
    // Handles one message on the host thread. Never throws.
    void WindowProc(HostLoop::MessageId message, std::any& wparam);
    // The orderly stop (host thread): listeners, console told, shutdown
    // flag, sessions, a bounded wait for threads and sessions, application
    // shutdown. Runs once; later calls return at once.
    void PerformShutdown();

    // Re-arms (period > 0) or kills (period 0) the LDAP polling timer.
    void SetLdapTimer(std::chrono::milliseconds period);
    // True while the timer of `id` is set.
    bool HasTimer(HostLoop::TimerId id) const;
    // Ticks counted by the reaper timer since its last run.
    int reaper_ticks() const { return tick_counter_; }

private:
    void SetHostTimer(HostLoop::TimerId id, std::chrono::milliseconds period);

    int mode_;
    HostLoop loop_;
    std::atomic<bool> timer_set_[8] = {};
    int tick_counter_ = 0;
    std::atomic<int> end_result_{0};
    std::atomic<bool> shutdown_done_{false};
};

// The host of the service process, from the service entry's step that makes
// it until its final clean-up; empty otherwise.
extern qor::SharedSlot<CSimpleDlg> p_service_dialog;
// The thread that runs the host loop.
extern std::atomic<std::thread::id> i_socket_thread_id;

// Posts / sends a message to the service host; false when there is no host
// or shutdown has begun.
bool APP_post_to_service_host(HostLoop::MessageId message, std::any payload = {});
bool APP_send_to_service_host(HostLoop::MessageId message, std::any payload = {});

// LDAP polling period from the configuration: minutes of
// LDAP_INTEGRATION_POLLING_INTERVAL (30 when absent, clamped to 2 .. 1440);
// zero when LDAP_INTEGRATION_ENABLED is not exactly "YES".
std::chrono::milliseconds APP_ldap_timer_period();

// Service control: stop (1) and system shutdown (5) stop the service; every
// other code is ignored. A stop that arrives before the host exists is kept
// and carried out as soon as the host runs.
void APP_service_ctrl_handler(int control);

// The service entry: pid file, signal thread, status writer, start-up,
// listeners, host, watchers; runs the host until the stop request and
// returns 0 after a clean stop, 1 when the service cannot run.
// (Declared in server/ProcessEntry.h as well.)
int APP_service_main(int argc, char** argv);
