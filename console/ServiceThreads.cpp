#include "console/ServiceThreads.h"

#include "config/ConfigLoad.h"
#include "config/KeyValueFile.h"
#include "console/QorMsrvDlgb.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Trace.h"
#include "platform/Event.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"
#include "server/Watchers.h"

#include <mutex>
#include <unistd.h>

namespace qor::console {

std::atomic<int> i_service_control_busy{0};
std::atomic<int> i_service_start_busy{0};
std::atomic<int> i_port_checks_abort{0};
std::atomic<int> i_nat_check_busy{0};
std::atomic<int> i_fw3_check_busy{0};
std::atomic<int> i_windows_firewall_off{0};
std::atomic<int> i_gui_refresh_summary{0};

namespace {

constexpr std::chrono::milliseconds kStopDelay{500};
constexpr std::chrono::milliseconds kResendDelay{8000};

std::mutex g_mu;  // the operations and the hooks

ServiceThreadOps& ops_slot()
{
    static ServiceThreadOps ops = APP_service_thread_default_ops();
    return ops;
}

ServiceThreadOps ops()
{
    std::lock_guard<std::mutex> g(g_mu);
    return ops_slot();
}

ServiceLinkHooks& hooks_slot()
{
    static ServiceLinkHooks h;
    return h;
}

ServiceLinkHooks hooks()
{
    std::lock_guard<std::mutex> g(g_mu);
    return hooks_slot();
}

// Takes a guard in one atomic step and gives it back when the body ends,
// however it ends.
class Guard {
public:
    explicit Guard(std::atomic<int>& flag) : flag_(flag)
    {
        int expected = 0;
        held_ = flag_.compare_exchange_strong(expected, 1);
    }
    ~Guard()
    {
        if (held_) flag_ = 0;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }

private:
    std::atomic<int>& flag_;
    bool held_ = false;
};

// Runs a thread body: its trace line first, every failure caught.
void run_body(const char* name, const std::function<void()>& body)
{
    UTL_log_tracef("<TRACE> %s()", name);
    try {
        body();
    } catch (...) {
    }
}

// The restart's polls: each adds a step to the shared elapsed count, waits
// and asks; it ends when the query fails, when the budget is spent, when
// the service reached the wanted state or when the console quits. Runs at
// least once. `state` keeps the last state a query answered.
void poll_service(const ServiceThreadOps& o, std::chrono::milliseconds& elapsed, bool until_running, int& state)
{
    const std::string name = APP_service_name_of(0);
    do {
        elapsed += kRestartPollStep;
        const bool waited = o.wait(kRestartPollStep);
        int running = 0;
        if (o.query_service(name, running) != 1) return;
        state = running ? 1 : 0;
        if (!waited) return;
    } while (elapsed <= kRestartPollBudget && (until_running ? state == 0 : state == 1));
}

// The report of a restart or stop: the console's view of the service and,
// while the window is there, a summary refill that may show the stopped
// texts again.
void report_service_state(int running)
{
    i_service_running = running;
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) return;
    // The flag is the window's own: it is set on the console loop, before
    // the message below is handled there.
    dlg->loop().post([] {
        if (CQorMsrvDlgb* d = p_main_dialog.load()) d->m_bShowStartHint = 1;
    });
    i_gui_refresh_summary = 1;
    dlg->SendMessage(WM_DLG_CONFIG_CHANGED);
}

// After a stop: when the service is found stopped, the console's view and
// the summary say so. Asked on the console loop, where a START click runs
// too, so that a start that came in between is seen and nothing is shown.
void show_stopped(const ServiceThreadOps& o)
{
    const std::string name = APP_service_name_of(0);
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) {
        int running = 1;
        if (o.query_service(name, running) == 1 && running == 0) i_service_running = 0;
        return;
    }
    dlg->loop().post([query = o.query_service, name] {
        int running = 1;
        if (query(name, running) != 1 || running != 0) return;
        CQorMsrvDlgb* d = p_main_dialog.load();
        if (!d) return;
        i_service_running = 0;
        d->m_bShowStartHint = 1;
        i_gui_refresh_summary = 1;
        d->SendMessage(WM_DLG_CONFIG_CHANGED);
    });
}

// A start or stop that did not happen, said beside the state: missing
// rights (there is no one to ask for them), or the reason with the link to
// try again.
void show_control_failure(const char* verb, const qor::ServiceOutcome& r)
{
    const bool stop = std::string(verb) == "stop";
    if (r.ok() || (stop && r.kind == qor::ServiceOutcome::Kind::not_installed)) return;
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) return;
    std::string text;
    if (r.kind == qor::ServiceOutcome::Kind::no_rights) {
        text = std::string(", <span class=yface>needs root</span> to ") + verb + " it";
    } else {
        text = std::string(", <span class=yface>unable to ") + verb + " it" +
               (r.text.empty() ? "" : ": " + UTL_str_html_escape(r.text)) + "</span>";
        text += stop ? ", you can <span class=aface id='ButtonStopService'>STOP</span> it again"
                     : ", you can <span class=aface id='ButtonStartService'>START</span> it again";
    }
    dlg->QueueSetHtml("IDH_SRVC_RUNNING_SOLUTION", text);
}

}  // namespace

ServiceThreadOps APP_service_thread_default_ops()
{
    ServiceThreadOps o;
    o.stop_service = [](int addon, int silent, qor::ServiceOutcome* out) { return APP_stop_service(addon, silent, out); };
    o.start_service = [](int addon, qor::ServiceOutcome* out) { return APP_start_service(addon, out); };
    o.query_service = [](const std::string& name, int& running) { return APP_query_service_running(name, running); };
    o.write_config_key = [](std::string key, std::string value) {
        return APP_write_config_key(std::move(key), std::move(value));
    };
    o.wait = [](std::chrono::milliseconds d) {
        if (i_quit.load()) return false;
        return !h_quit_event.wait(d) && !i_quit.load();
    };
    return o;
}

void APP_service_threads_set_ops(ServiceThreadOps o)
{
    std::lock_guard<std::mutex> g(g_mu);
    ops_slot() = std::move(o);
}

void APP_service_links_register_hooks(const std::function<void(ServiceLinkHooks&)>& edit)
{
    std::lock_guard<std::mutex> g(g_mu);
    edit(hooks_slot());
}

bool APP_begin_thread(const std::string& name, std::function<void()> entry)
{
    return start_counted_thread(name, i_threads_watchers, std::move(entry));
}

namespace {
// START clicks handled so far: a stop asked for before a later START click
// is stale by then and stops nothing (the second click of a double-clicked
// STOP, handled late on a busy machine, must not stop the service the
// operator has just started again).
std::atomic<unsigned> g_start_clicks{0};
}  // namespace

unsigned APP_service_start_clicks() { return g_start_clicks.load(); }
void APP_note_service_start_click() { ++g_start_clicks; }

void TH_STOP_SERVICE() { TH_STOP_SERVICE(g_start_clicks.load()); }

void TH_STOP_SERVICE(unsigned start_clicks_seen)
{
    const ServiceThreadOps o = ops();
    run_body("TH_STOP_SERVICE", [&] {
        Guard guard(i_service_control_busy);
        if (!guard.held()) return;
        o.wait(kStopDelay);
        if (g_start_clicks.load() != start_clicks_seen) return;
        // The operator stopped it: the restart watch must not start it again.
        i_service_keepalive = 0;
        qor::ServiceOutcome r;
        o.stop_service(0, 0, &r);
        show_control_failure("stop", r);
        // The stopped states on the page come from the service's last status
        // records, and a console that reads them slowly (a busy machine)
        // loses them with the process: the service gives its last records
        // only so long. A stop seen done here is shown here.
        show_stopped(o);
    });
}

void TH_RESTART_SERVICE()
{
    const ServiceThreadOps o = ops();
    run_body("TH_RESTART_SERVICE", [&] {
        Guard guard(i_service_control_busy);
        if (!guard.held()) return;
        o.stop_service(0, 1, nullptr);
        std::chrono::milliseconds elapsed{0};
        int state = i_service_running.load() ? 1 : 0;
        poll_service(o, elapsed, false, state);
        report_service_state(state);

        i_service_keepalive = 1;
        qor::ServiceOutcome r;
        o.start_service(0, &r);
        if (r.ok()) i_service_keepalive = -1;
        // The start poll goes on with what the stop poll left of the budget.
        poll_service(o, elapsed, true, state);
        report_service_state(state);
    });
}

void TH_START_SERVICE()
{
    const ServiceThreadOps o = ops();
    run_body("TH_START_SERVICE", [&] {
        Guard guard(i_service_start_busy);
        if (!guard.held()) return;
        qor::ServiceOutcome r;
        o.start_service(0, &r);
        if (r.ok()) i_service_keepalive = -1;
    });
}

void TH_TURNOFF_RESEND()
{
    const ServiceThreadOps o = ops();
    run_body("TH_TURNOFF_RESEND", [&] {
        // A console that quits meanwhile empties the key at once.
        o.wait(kResendDelay);
        o.write_config_key("DEBUG_PIPE", "");
    });
}

bool APP_service_control_needs_root()
{
    if (::geteuid() == 0) return false;
    const std::string backend = qor::make_service_control()->backend();
    if (backend == std::string("systemd")) return true;
    return ::access(APP_program_data_folder().c_str(), W_OK) != 0;
}

void CQorMsrvDlgb::OnButtonStopService()
{
    if (i_nat_check_busy.load() || i_fw3_check_busy.load()) i_port_checks_abort = 1;
    QueueSetHtml("IDH_SRVC_RUNNING", std::string("Trying to stop ") + kServiceTextName + " service");
    const unsigned seen = g_start_clicks.load();
    APP_begin_thread("TH_STOP_SERVICE", [seen] { TH_STOP_SERVICE(seen); });
}

void CQorMsrvDlgb::OnButtonStartService()
{
    APP_note_service_start_click();
    QueueSetHtml("IDH_SRVC_RUNNING", std::string("Trying to start ") + kServiceTextName + " service");
    i_port_checks_abort = 0;
    const ServiceThreadOps o = ops();
    qor::ServiceOutcome r;
    o.start_service(0, &r);
    if (!r.ok()) {
        show_control_failure("start", r);
        return;
    }
    i_service_keepalive = -1;
    const ServiceLinkHooks h = hooks();
    if (!m_bNatCheckStarted) {
        m_bNatCheckStarted = 1;
        if (h.start_check_nat) h.start_check_nat(*this);
    }
    if (i_windows_firewall_off.load() && h.start_check_3rdfirewall) h.start_check_3rdfirewall(*this);
}

void APP_service_started_check_firewall()
{
    if (!i_windows_firewall_off.load()) return;
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) return;
    const ServiceLinkHooks h = hooks();
    if (h.start_check_3rdfirewall) h.start_check_3rdfirewall(*dlg);
}

void APP_register_service_control()
{
    APP_console_register_services([](ConsoleServices& s) {
        s.events.push_back({"ButtonStopService", [](CQorMsrvDlgb& dlg, const PageClick&) { dlg.OnButtonStopService(); }});
        s.events.push_back(
            {"ButtonStartService", [](CQorMsrvDlgb& dlg, const PageClick&) { dlg.OnButtonStartService(); }});
        s.start_service.push_back([](CQorMsrvDlgb&) { APP_begin_thread("TH_START_SERVICE", TH_START_SERVICE); });
    });
    APP_config_register_services([](qor::ConfigServices& s) {
        s.restart_mail_service = [] { APP_begin_thread("TH_RESTART_SERVICE", TH_RESTART_SERVICE); };
    });
}

}  // namespace qor::console
