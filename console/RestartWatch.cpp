/*
 * Keeps the console's live counters current and restarts the service by two rules: R1 when too
 * many connections have accumulated, R2 when a mail port fails its test or the test hangs. Each
 * tick of timer 3 runs the refresh on the console loop; it sends changed values to the page,
 * judges both rules and, at intervals, starts a port test on its own thread. The test hands its
 * verdict to a later tick through the atomics below. Both rules set a mark before they start the
 * restart thread, so ticks under the same time stamp cannot start a second restart.
 */
#include "console/RestartWatch.h"

#include "console/ElementStore.h"
#include "console/LiveMonitors.h"
#include "console/QorMsrvDlgb.h"
#include "console/ServiceThreads.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "core/Time.h"
#include "core/Trace.h"
#include "platform/Threads.h"
#include "server/AppSrvListener.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace qor::console {

// Claimed by compare-exchange in the port test, so two tests never overlap.
std::atomic<int> i_local_check_busy{0};
// The protocol the next test takes: 0 SMTP, 1 POP3, 2 IMAP.
std::atomic<int> i_local_check_protocol{0};
// Counts calls, including those turned away as busy; only call number 1 may pick another probe
// address.
std::atomic<int> i_local_check_runs{0};
// Zero means no test is being timed; the hang rule measures from any other value.
std::atomic<std::int64_t> i_local_check_start_tick{0};
// Set by the test thread after a failed probe and cleared by the tick that acts on it. While it is
// 1, stop_test lets no test go on.
std::atomic<int> i_local_port_down{0};
std::atomic<unsigned> i_counter_tick{0};

namespace {

// The address the local-port test connects to; replaced once, on the first
// run, by a local address that answers SMTP when 127.0.0.1 does not.
SharedText s_local_probe_host("127.0.0.1");

// Reads of a probe end after this long, so a listener that accepts and never
// greets cannot hold the test for ever (the hang rule fires before it).
constexpr int kProbeReadSeconds = 75;

// Turns away a refresh entered while another is still running.
int m_bCounterRefreshBusy = 0;  // loop thread only

// Last shown copies.
int shown_accepted = 0, shown_denied = 0, shown_smtp = 0, shown_imap = 0, shown_pop3 = 0;
std::string shown_status, shown_threads;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct QuitToken {};

// A stop or restart from the console is in progress.
bool control_busy() { return i_service_control_busy.load() != 0; }

// Called before the probe and again after it. The throw unwinds to the test's catch-all, so a
// result gathered while the service was stopping or the console quitting is dropped.
void stop_test()
{
    if (i_quit.load() || i_service_running.load() != 1 || i_port_checks_abort.load() != 0 || control_busy() ||
        i_local_port_down.load() == 1)
        throw QuitToken{};
}

// The key into cmap_gui_restart_marks. R1 and R2 share these keys, so a mark set by one also holds
// back the other under the same stamp.
std::string minute_stamp()
{
    std::string m;
    UTL_time_format_now_w(&m, 1);
    return m;
}

// The range is not checked here; APP_watch_probe_port turns away ports outside 1 to 65535.
int config_port(const char* key) { return UTL_str_to_int_w(cmap_config.value(key)); }

}  // namespace

// Uses the steady clock, so setting the system time cannot fake a hang or a stalled channel. Only
// differences between ticks mean anything.
std::int64_t APP_gui_tick_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns 1 when the port answers and 0 in every other case, including a service that is not
// running, so a caller must check the service state before it reads 0 as a port failure. With
// connect_only a completed connect is enough; otherwise the greeting must contain the product
// name.
int APP_watch_probe_port(const std::string& host, int port, int connect_only)
{
    if (i_quit.load() || i_service_running.load() != 1 || port <= 0 || port > 65535) return 0;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric host and port only, so no name lookup can delay the probe.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return 0;
    int result = 0;
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
    if (fd >= 0) {
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            if (connect_only) {
                result = 1;
            } else {
                timeval tv{kProbeReadSeconds, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buf[256];
                // One read decides. A timeout gives -1 and a closed connection 0, and both leave
                // the result at 0.
                ssize_t n = ::recv(fd, buf, 255, 0);
                if (n > 0 && std::string(buf, static_cast<std::size_t>(n)).find(s_product_name.get()) != std::string::npos)
                    result = 1;
            }
        }
        ::close(fd);
    }
    freeaddrinfo(found);
    return result;
}

void TH_CHECK_LOCAL_SERVICES(CQorMsrvDlgb*)
{
    const int run = ++i_local_check_runs;
    if (i_conf_debug_level.load() > 0) UTL_log_tracef("<TRACE> %s(ENTER)", "TH_CHECK_LOCAL_SERVICES");
    int expected = 0;
    // A call that finds a test running leaves at once, without touching the start tick or the
    // protocol turn of the running one.
    if (!i_local_check_busy.compare_exchange_strong(expected, 1)) {
        if (i_conf_debug_level.load() > 0) UTL_log_tracef("<TRACE> %s(LEAVE:1)", "TH_CHECK_LOCAL_SERVICES");
        return;
    }
    i_local_check_start_tick = APP_gui_tick_ms();
    try {
        stop_test();
        struct Turn {
            const char* name;
            const char* enabled;
            const char* port;
        };
        static constexpr Turn kTurns[3] = {{"SMTP", "SMTP_ENABLED", "SMTP_PORT"},
                                           {"POP3", "POP3_ENABLED", "POP3_PORT"},
                                           {"IMAP", "IMAP_ENABLED", "IMAP_PORT"}};
        const int index = i_local_check_protocol.load() % 3;
        const Turn& turn = kTurns[index];
        UTL_gui_set_element("protocol_monitor_status", std::string("Test ") + turn.name);
        sleep_ms(2000);
        // A protocol that is not enabled keeps this value: it is shown as Ok and can never cause a
        // restart.
        bool ok = true;
        if (cmap_config.value(turn.enabled) == "YES") {
            const int port = config_port(turn.port);
            ok = APP_watch_probe_port(s_local_probe_host.get(), port, 0) == 1;
            // Only the first run, on its SMTP turn, searches for another address. The one found
            // stays in s_local_probe_host, so later POP3 and IMAP turns use it too.
            if (!ok && index == 0 && run == 1) {
                for (const auto& [address, value] : *cmap_local_hosts.snapshot()) {
                    if (address == "127.0.0.1") continue;
                    if (APP_watch_probe_port(address, port, 0) == 1) {
                        s_local_probe_host = address;
                        ok = true;
                    }
                }
            }
        }
        UTL_gui_set_element("protocol_monitor_status", std::string(turn.name) + (ok ? " Ok" : " Fail"));
        // Moves on before the second stop_test, so a dropped result still passes the turn: after
        // IMAP, (2 + 1) % 3 gives 0, SMTP again.
        i_local_check_protocol = (index + 1) % 3;
        sleep_ms(500);
        // The probe also returns 0 once the service has stopped, so the state is checked again
        // before a failure may raise the down flag.
        stop_test();
        if (!ok) i_local_port_down = 1;
        if (i_conf_debug_level.load() > 0) UTL_log_tracef("<TRACE> %s(LEAVE:2)", "TH_CHECK_LOCAL_SERVICES");
    } catch (...) {
        if (i_conf_debug_level.load() > 0) UTL_log_tracef("<TRACE> %s(EXCEPTION)", "TH_CHECK_LOCAL_SERVICES");
        sleep_ms(500);
        // An abandoned test leaves no verdict behind for R2 to act on.
        i_local_port_down = 0;
    }
    // The tick is cleared before the busy flag is released; the other way round, a new test could
    // have its fresh start tick wiped.
    i_local_check_start_tick = 0;
    i_local_check_busy = 0;
}

void RefreshConnectionCounter(CQorMsrvDlgb& dlg)
{
    ++i_counter_tick;
    // Without a main window there is no page to show anything on, so the rules are not judged
    // either.
    if (m_bCounterRefreshBusy || i_quit.load() || !p_main_dialog.load()) return;
    m_bCounterRefreshBusy = 1;
    try {
        const bool updates = !m_bSmtpMonitor.load() && !m_bImapMonitor.load() && !m_bPop3Monitor.load();
        // Sends a value only when it differs from the copy last shown. If a monitor view is open
        // or another counter update is busy, the copy is reset: with 5 shown and 7 now, it becomes
        // 0, and the next tick finds 7 against 0 and tries again. The sleeps run on the loop
        // thread, 20 ms for each changed value.
        auto show = [&](auto& shown, auto now, const std::string& id, const std::string& text, auto empty) {
            if (now == shown) return;
            shown = now;
            sleep_ms(10);
            if (updates && i_gui_counter_update_busy.load() == 0) dlg.QueueSetHtml(id, text);
            else shown = empty;  // sent again on a later tick
            sleep_ms(10);
        };
        auto span = [](const char* id, int n) {
            return std::string("<span id=\"") + id + "\">" + std::to_string(n) + "</span>";
        };
        // Read once, so the counters shown and the R1 test below use the same numbers.
        const int accepted = i_total_accepted.load(), denied = i_total_denied.load();
        const int smtp = i_sessions_smtp.load(), imap = i_sessions_imap.load(), pop3 = i_sessions_pop3.load();
        show(shown_accepted, accepted, "IDH_R_TOTAL_ACCEPT_COUNT", UTL_str_from_int_w(accepted), 0);
        show(shown_denied, denied, "IDH_R_TOTAL_DENY_COUNT", UTL_str_from_int_w(denied), 0);
        show(shown_smtp, smtp, "IDH_R_APP_CMD_SMTP", span("IDH_R_APP_CMD_SMTP_A", smtp), 0);
        show(shown_imap, imap, "IDH_R_APP_CMD_IMAP", span("IDH_R_APP_CMD_IMAP_A", imap), 0);
        show(shown_pop3, pop3, "IDH_R_APP_CMD_POP3", span("IDH_R_APP_CMD_POP3_A", pop3), 0);
        const std::string status = s_gui_monitor_status_text.get(), threads = s_gui_thread_count_text.get();
        show(shown_status, status, "protocol_monitor_status", status, std::string());
        show(shown_threads, threads, "IDH_R_SMTP_THREAD_RUNNING_COUNT", threads, std::string());

        // R1: by load, at a moment without live sessions.
        const int limit = i_conf_restart_service_after_n_conn.load();
        // A limit of 0 turns R1 off. A limit of 5000 is first exceeded at 5001 connections, and
        // that count must also be above kRestartFloorConnections. Waiting for zero sessions keeps
        // the restart from cutting off a live one.
        if (!control_busy() && i_service_running.load() == 1 && limit != 0 && accepted > limit &&
            accepted > kRestartFloorConnections && smtp == 0 && imap == 0 && pop3 == 0) {
            const std::string minute = minute_stamp();
            // Starting the restart only begins a thread, so the next tick may come before that
            // thread shows as busy; the mark covers this gap.
            if (!cmap_gui_restart_marks.contains(minute)) {
                cmap_gui_restart_marks.set(minute, "R1");
                char text[256];
                std::snprintf(text, sizeof text,
                              "Exceeding user-defined maximum of %d accumulated connections, restartig service now", limit);
                dlg.QueueJS("MON_newLiListItem", {UTL_str_html_escape(text), 4, "IDH_RTMON_SRV_ACTS"});
                if (i_conf_debug_level.load() > 0)
                    UTL_log_tracef("<TRACE> %s(i_conf_restart_service_after_n_conn:%d)",
                                   "CQorMsrvDlgb::RefreshConnectionCounter", limit);
                APP_watch_start_restart(dlg);
            }
        }

        // A status channel that has gone quiet: test the ports now.
        const std::int64_t now = APP_gui_tick_ms();
        bool forced = false;
        const std::int64_t last = i_gui_last_record_tick.load();
        if (last != 0 && static_cast<std::uint64_t>(now - last) > static_cast<std::uint64_t>(kStalledChannelMs)) {
            // Restarts the quiet period, so a silent channel forces one test per kStalledChannelMs
            // and not one on every tick.
            i_gui_last_record_tick = now;
            forced = true;
        }
        if (i_counter_tick.load() % kLocalCheckEveryTicks == 0 || forced) {
            // A forced test also restarts the regular interval, so the two do not follow closely
            // on each other.
            i_counter_tick = 0;
            if (!control_busy() && i_service_running.load() == 1 &&
                cmap_config.value("CONN_PROTOCOL_MONITOR_ENABLED") == "YES") {
                CQorMsrvDlgb* self = &dlg;
                // The test sleeps and waits on sockets, which would freeze the console if it ran
                // on the loop.
                APP_begin_thread("TH_CHECK_LOCAL_SERVICES", [self] { TH_CHECK_LOCAL_SERVICES(self); });
            }
        }

        // R2: by health.
        const std::int64_t started = i_local_check_start_tick.load();
        // Two signs of bad health: a test running longer than kLocalCheckHangMs, or a finished
        // test that failed.
        if ((started != 0 && now - started > kLocalCheckHangMs) || i_local_port_down.load() == 1) {
            i_local_port_down = 0;
            const std::string minute = minute_stamp();
            if (!cmap_gui_restart_marks.contains(minute)) {
                cmap_gui_restart_marks.set(minute, "R2");
                dlg.QueueJS("MON_newLiListItem",
                            {UTL_str_html_escape("No response from SMTP/POP3/IMAP port, restarting service according to "
                                                 "user-defined policy"),
                             4, "IDH_RTMON_SRV_ACTS"});
                if (i_conf_debug_level.load() > 0)
                    UTL_log_tracef("<TRACE> %s(RESTART_SERVICE_PORT_DOWN)", "CQorMsrvDlgb::RefreshConnectionCounter");
                // Stops the timing of the hung test, or each later tick would count the same hang
                // again. The hung thread still holds i_local_check_busy, so no new test begins
                // until it ends.
                i_local_check_start_tick = 0;
                APP_watch_start_restart(dlg);
            }
        }
    } catch (...) {
    }
    // Placed after the catch, so an exception cannot leave the refresh locked out for good.
    m_bCounterRefreshBusy = 0;
}

void APP_watch_start_restart(CQorMsrvDlgb&) { APP_begin_thread("TH_RESTART_SERVICE", TH_RESTART_SERVICE); }

void APP_watch_start_turnoff_resend(CQorMsrvDlgb&) { APP_begin_thread("TH_TURNOFF_RESEND", TH_TURNOFF_RESEND); }

void APP_register_restart_watch()
{
    // The timer callbacks receive every timer's id, so this one picks out its own.
    APP_console_register_services([](ConsoleServices& s) {
        s.timers.push_back([](CQorMsrvDlgb& dlg, unsigned timer) {
            if (timer == 3) RefreshConnectionCounter(dlg);
        });
    });
}

}  // namespace qor::console
