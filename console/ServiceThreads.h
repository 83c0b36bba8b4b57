#pragma once
// The console's service control: short-lived worker threads that stop,
// restart and start the mail service beside the console loop, the thread
// that empties DEBUG_PIPE after a resend request, and the start and stop
// links of the summary (CQorMsrvDlgb::OnButtonStartService and
// CQorMsrvDlgb::OnButtonStopService, defined in ServiceThreads.cpp).
//
// Any console part starts a worker with one call, from any thread:
//     APP_begin_thread("TH_RESTART_SERVICE", TH_RESTART_SERVICE);
// A stop or restart that finds another stop or restart running, and a start
// that finds another start running, ends at once without doing anything:
// each guard is tested and set in one atomic step. The restart polls the
// service every 100 ms for at most 30,000 ms in all, shared by the wait for
// the stop and the wait for the start. Nothing here waits on the console
// loop's thread except the start link's own start request.
//
// Results come from the service operations of server/ServiceControl.h;
// success is ServiceOutcome::ok().
#include "server/ServiceControl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// ---- console-wide state ------------------------------------------------------
extern std::atomic<int> i_service_control_busy;  // a stop or restart thread runs
extern std::atomic<int> i_service_start_busy;    // a start thread runs
// Raised by the stop link while a NAT check or a third-party firewall check
// runs (those probes end when they see it); cleared by the start link.
extern std::atomic<int> i_port_checks_abort;
// Kept by the network checks: their threads run; the system firewall was
// found off (the start link then also starts the third-party firewall check).
extern std::atomic<int> i_nat_check_busy;
extern std::atomic<int> i_fw3_check_busy;
extern std::atomic<int> i_windows_firewall_off;
// The next configuration-changed message refills the summary; set by the
// writers of settings and by the restart thread, consumed by the summary.
extern std::atomic<int> i_gui_refresh_summary;

// The service's name in the texts of the links: "Trying to stop %s service".
inline constexpr const char* kServiceTextName = "QorMailServer";

// ---- thread entries ----------------------------------------------------------
// Each runs its whole body on the calling thread; start them with
// APP_begin_thread. They write "<TRACE> NAME()" when DEBUG_LEVEL is above 0
// and never throw.
void TH_STOP_SERVICE();      // waits 500 ms, ends the restart watch (0), stops the service
// The same for a STOP click made when `start_clicks_seen` START clicks had
// been handled: a START clicked meanwhile makes it stop nothing.
void TH_STOP_SERVICE(unsigned start_clicks_seen);
unsigned APP_service_start_clicks();
void APP_note_service_start_click();  // the START link's handler, first thing
void TH_RESTART_SERVICE();   // stops, polls, starts, polls; reports the state to the summary
void TH_START_SERVICE();     // starts the service
void TH_TURNOFF_RESEND();    // 8,000 ms later writes DEBUG_PIPE empty

// Starts `entry` on its own counted thread named `name` (the console's
// thread start; counted in i_threads_watchers). False when no thread could
// be made; the entry has then not run.
bool APP_begin_thread(const std::string& name, std::function<void()> entry);

// Starts the TH_CHECK_NAT and TH_CHECK_3RDFIREWALL threads of the network
// checks for the start link; a hook nobody registered starts nothing.
struct ServiceLinkHooks {
    std::function<void(CQorMsrvDlgb&)> start_check_nat;
    std::function<void(CQorMsrvDlgb&)> start_check_3rdfirewall;
};
void APP_service_links_register_hooks(const std::function<void(ServiceLinkHooks&)>& edit);

// The service said it has started (its listeners are open): where the
// system's own firewall is off, the third-party firewall check probes them.
void APP_service_started_check_firewall();

// True when this process may not start or stop the mail service: under
// systemd only root may; the pid-file supervisor needs write access to the
// program folder.
bool APP_service_control_needs_root();

// Registers the links' event-table entries, TH_START_SERVICE as the restart
// watch's start, and TH_RESTART_SERVICE as the restart after a domain-key
// change and after the network came back. Called once from
// APP_register_console_parts.
void APP_register_service_control();

// ---- what the threads do to the service (tests replace it) -------------------
struct ServiceThreadOps {
    std::function<int(int addon, int silent, qor::ServiceOutcome* outcome)> stop_service;
    std::function<int(int addon, qor::ServiceOutcome* outcome)> start_service;
    std::function<int(const std::string& service_name, int& running)> query_service;
    std::function<int(std::string key, std::string value)> write_config_key;
    // Waits `d`; returns false at once when the console is quitting.
    std::function<bool(std::chrono::milliseconds d)> wait;
};
// The real operations: APP_stop_service, APP_start_service,
// APP_query_service_running, APP_write_config_key and a wait that ends on
// the quit event.
ServiceThreadOps APP_service_thread_default_ops();
// Replaces the operations for threads started from now on.
void APP_service_threads_set_ops(ServiceThreadOps ops);

// Poll budget of a restart, shared by the stop and the start poll.
inline constexpr std::chrono::milliseconds kRestartPollBudget{30000};
inline constexpr std::chrono::milliseconds kRestartPollStep{100};

}  // namespace qor::console
