/*
 * Drives the console's main window as a web page: clicks and timer ticks come in through
 * ConsoleLoop, while script calls, HTML and field values go out through PageServer. OnInitDialog
 * wires the loop, OnDocumentComplete sets up each newly loaded page, and QuitGUI ends the loop
 * that DoModal runs. Other parts add event entries, timers and fills through one mutex-guarded
 * registry, which is copied before its callbacks run. HTML and activity lines are remembered under
 * page_state_mu_, so a page loaded later shows them too. Slow service operations run on detached
 * threads beside the loop.
 */
#include "console/QorMsrvDlgb.h"

#include "config/Aliases.h"
#include "config/ConfigLoad.h"
#include "config/IpAccess.h"
#include "config/SmtpLimits.h"
#include "console/Dialogs.h"
#include "console/StatusReader.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Status.h"
#include "core/TextFile.h"
#include "core/SystemHelpers.h"
#include "core/Time.h"
#include "delivery/Antivirus.h"
#include "server/AppStartup.h"
#include "server/ServiceControl.h"
#include "server/ServiceHost.h"
#include "server/Watchers.h"

#include <ctime>
#include <future>
#include <mutex>
#include <thread>

namespace qor::console {

// Null until the first page has loaded and again after quitting; the Queue functions and
// SetHtmlLocked drop their message while it is null.
std::atomic<CQorMsrvDlgb*> p_main_dialog{nullptr};
std::atomic<std::int64_t> i_gui_last_record_tick{0};
// Ticks of timer 2 left for polling the add-on's service: 30 ticks of 2560 ms are about 77
// seconds.
std::atomic<int> i_lumo_service_polls{30};
// -1 means not known yet. It differs from both 0 and 1, so the first successful query always sends
// a button state.
std::atomic<int> i_lumo_service_state{-1};
std::atomic<int> i_gui_users_busy{0};
std::atomic<int> i_gui_rules_busy{0};

namespace {

std::mutex g_services_mu;
ConsoleServices& services()
{
    static ConsoleServices s;
    return s;
}
// Callers run callbacks from this copy with the mutex released, so a callback may itself register
// or read services without a deadlock.
ConsoleServices services_copy()
{
    std::lock_guard<std::mutex> g(g_services_mu);
    return services();
}

constexpr const char* kQuitQuestion = "Are you sure you want to quit GUI? (mail server service will continue running)";
constexpr std::uint64_t kMiB = 1024 * 1024;
// Compared after an integer division by kMiB: 524,287,999 free bytes give 499 and stop the
// service, 524,288,000 give 500 and do not.
constexpr std::uint64_t kDiskGuardMiB = 500;
// Activity lines kept for a page loaded later.
constexpr std::size_t kRememberedLines = 500;

// Time the machine spent suspended since boot: CLOCK_BOOTTIME counts it,
// CLOCK_MONOTONIC does not.
std::chrono::nanoseconds suspended_time()
{
    timespec boot{}, mono{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The nanosecond difference may be negative and then lowers the seconds: 110.2 s against 100.5
    // s gives 10 s minus 0.3 s, so 9.7 s.
    return std::chrono::seconds(boot.tv_sec - mono.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec - mono.tv_nsec);
}

// Service operations block for seconds; they run beside the loop.
void run_beside(std::function<void()> work)
{
    // Nothing joins this thread, so the work must own whatever it uses. An exception leaving a
    // thread function would end the whole process, hence the catch.
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
    }).detach();
}

}  // namespace

// The edit runs with the registry's mutex held and that mutex is not recursive, so it must not
// call back into anything that registers or copies services.
void APP_console_register_services(const std::function<void(ConsoleServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mu);
    edit(services());
}

std::span<const EventEntry> CQorMsrvDlgb::GetDHtmlEventMap()
{
    // Completed on the first call, the same on every later one.
    static const std::vector<EventEntry> table = [] {
        std::vector<EventEntry> t{
            {"ButtonOK", [](CQorMsrvDlgb&, const PageClick&) {}},
            {"ButtonCancel", [](CQorMsrvDlgb&, const PageClick&) {}},
            {"IDH_CONFIRM_UPDATE", [](CQorMsrvDlgb&, const PageClick&) {}},
            // The page's quit control and its Esc key: the window's close.
            {"ButtonQuitGUI", [](CQorMsrvDlgb& dlg, const PageClick&) { dlg.AskQuit(); }},
            // The page's About control: the system menu's About command.
            {"IDM_ABOUTBOX", [](CQorMsrvDlgb& dlg, const PageClick&) { dlg.OnSysCommand(16); }},
        };
        // Registered entries follow the built-in ones and OnClick stops at the first match, so
        // they cannot replace a built-in id. Entries registered after the table is built are not
        // seen.
        for (const EventEntry& e : services_copy().events) t.push_back(e);
        return t;
    }();
    return table;
}

CQorMsrvDlgb::CQorMsrvDlgb(ConsoleLoop& loop, PageServer& server, std::string exe_name)
    : loop_(loop), server_(server), exe_name_(std::move(exe_name))
{
}

CQorMsrvDlgb::~CQorMsrvDlgb()
{
    CQorMsrvDlgb* self = this;
    // Clears the pointer only if it still names this dialog. A failed exchange writes the current
    // value into its first argument, which is why a local copy is passed.
    p_main_dialog.compare_exchange_strong(self, nullptr);
    UTL_gui_set_console_call_sink(nullptr);
}

void CQorMsrvDlgb::OnInitDialog()
{
    i_socket_thread_id = std::this_thread::get_id();
    loop_.set_timer_handler([this](unsigned id) { OnTimer(id); });
    loop_.set_click_handler([this](const PageClick& c) { OnClick(c); });
    // Only timer 2 has work in this class; the ticks of all three are also passed to the
    // registered timer callbacks.
    loop_.set_timer(1, std::chrono::milliseconds(1800000));
    loop_.set_timer(2, std::chrono::milliseconds(2560));
    loop_.set_timer(3, std::chrono::milliseconds(1200));
    // Any current browser engine is new enough; the page is told so.
    UTL_sys_get_ie_version(&m_nIeMajor);
    // The starting value for the resume check in TimerTwo; without it, time suspended before the
    // console started could count as a fresh resume.
    suspended_seen_ = suspended_time();
    (void)GetDHtmlEventMap();
}

void CQorMsrvDlgb::OnDocumentComplete(std::uint64_t document)
{
    if (quitting_) return;
    // A reload or a second tab takes over: what the older page had open is
    // gone with it.
    document_ = document;
    APP_cancel_open_modals();
    // Set before anything below sends HTML, since SetHtmlLocked drops text while the pointer is
    // null. The sink looks the pointer up on each call instead of capturing this, so it does
    // nothing once the dialog is gone.
    p_main_dialog = this;
    UTL_gui_set_console_call_sink([](const std::string& fn, const std::vector<std::string>& args) {
        if (CQorMsrvDlgb* dlg = p_main_dialog.load()) dlg->QueueJS(fn, nlohmann::json(args));
    });

    ExecJS("APP_bodyInit", {"en-us", m_nIeMajor});
    SetHtmlLocked("IDH_VERSION_TEXT", UTL_str_html_escape(s_product_name.get() + " " + s_product_version.get()));
    // The summary shows first; the fills below may take a while, and a tab
    // picked meanwhile stays picked.
    ExecJS("APP_switchTab", {"page_id_01"});
    // Old content goes out before the fills, so what they send fresh lands on top of it. Calls
    // made through ExecJS are not remembered and are therefore repeated for each page.
    ReplayRemembered();
    const ConsoleServices s = services_copy();
    for (const auto& fill : s.first_fill) fill(*this);
    ExecJS("APP_auto_hide_options");
    ExecJS("APP_set_simple_mode", {APP_config_value("CFG_MODE") == "ADVANCED" ? "advanced" : "simple"});

    // This method runs for each page load, but the reader and watcher threads must start only once
    // per dialog.
    if (threads_started_) return;
    threads_started_ = true;
    if (!APP_start_status_reader())
        UTL_gui_send_server_activity(
            1, "GUI cannot communicate with system service, please check if user has administrator priviledge", 1);
    APP_start_netchange_thread();
    APP_start_confwatch_thread({});
    APP_start_userswatch_thread();
    for (const auto& start : s.document_threads) start(*this);
}

void CQorMsrvDlgb::OnTimer(unsigned id)
{
    if (quitting_ || i_quit.load()) return;
    try {
        if (id == 2) TimerTwo();
        for (const auto& t : services_copy().timers) t(*this, id);
    } catch (...) {
    }
}

void CQorMsrvDlgb::TimerTwo()
{
    // Disk-space guard, every 12th tick: a data volume that is nearly full
    // stops the service (it is not started again from here).
    if (++timer2_ticks_ % 12 == 0 && i_service_running.load() == 1) {
        const std::uint64_t free_bytes = UTL_fs_get_root_free_space();
        // 0 means the free space could not be read: that stops nothing.
        if (free_bytes != 0 && free_bytes / kMiB < kDiskGuardMiB) {
            UTL_gui_send_server_activity(1, "Disk space nearly full. Reinforcing service termination.", 1);
            // Cleared before the stop begins, so the resume check further down in this same tick
            // cannot restart the service.
            i_service_running = 0;
            run_beside([] { APP_stop_service(0, 0); });
        }
    }
    // The add-on's web service buttons, for the first 30 ticks.
    if (i_lumo_service_polls.load() > 0) {
        int running = 0;
        if (APP_query_service_running(APP_service_name_of(1), running) == 1) {
            if (running && running != i_lumo_service_state.load())
                ExecJS("RizEzuvSetupButtons", {"started"});
            else if (!running && i_lumo_service_state.load() != 0)
                ExecJS("RizEzuvSetupButtons", {"stopped"});
            i_lumo_service_state = running ? 1 : 0;
        } else {
            ExecJS("RizEzuvSetupButtons", {"disabled"});
        }
        // Counts down whether or not the query succeeded, so polling ends even if the service
        // never answers.
        --i_lumo_service_polls;
    }
    // Restart watch.
    if (i_service_keepalive.load() == 1) {
        // A value of 1 asks for a restart: the start callbacks run on each tick until the service
        // is seen running, then -1 ends the watch. A failed query changes nothing and is tried
        // again at the next tick.
        int running = 0;
        if (APP_query_service_running(APP_service_name_of(0), running) == 1) {
            if (running)
                i_service_keepalive = -1;
            else
                for (const auto& start : services_copy().start_service) start(*this);
        }
    }
    UTL_time_refresh_today();
    // Resume from suspend: the suspended time grew since the last tick.
    const auto suspended = suspended_time();
    if (suspended - suspended_seen_ > std::chrono::seconds(2) && i_service_running.load() == 1) {
        UTL_gui_send_server_activity(4, "Computer detected to be resumed from hibernate, service will be restarted", 1);
        run_beside([] { APP_restart_service(); });
    }
    // Updated even when no restart was made, so a suspend that passed while the service was
    // stopped does not trigger one later.
    suspended_seen_ = suspended;
}

void CQorMsrvDlgb::OnClick(const PageClick& click)
{
    if (click.document != document_.load()) return;  // a page that was replaced
    if (click.modal != 0) {
        APP_route_modal_click(click);
        return;
    }
    for (const EventEntry& e : GetDHtmlEventMap())
        if (e.id == click.id) {
            e.handler(*this, click);
            return;
        }
}

void CQorMsrvDlgb::AskQuit()
{
    if (AfxMessageBox(kQuitQuestion, MB_YESNO) == IDYES) QuitGUI(0);
}

void CQorMsrvDlgb::OnSysCommand(unsigned id)
{
    // The low four bits of a system command are reserved for the system, so they are masked off:
    // 16 to 31 all count as About.
    if ((id & ~0xFu) != 16) return;
    APP_gui_message_box("About", s_product_name.get() + " " + s_product_version.get(), MB_OK);
}

void CQorMsrvDlgb::QuitGUI(int mode)
{
    if (quitting_) return;
    // Set before the steps below, so a second call returns at once and later ticks and page loads
    // are ignored. The page is told "ended" before the loop is asked to quit.
    quitting_ = true;
    for (const auto& save : services_copy().save_logs) save(*this);
    APP_global_shutdown();
    if (mode == 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    APP_cancel_open_modals();
    server_.send("ended", nlohmann::json::object());
    p_main_dialog = nullptr;
    UTL_gui_set_console_call_sink(nullptr);
    loop_.quit();
}

int CQorMsrvDlgb::DoModal()
{
    loop_.run();
    return IDOK;
}

std::string CQorMsrvDlgb::AddDownload(const std::string& file_name, std::string content)
{
    return server_.add_download(file_name, std::move(content));
}

bool CQorMsrvDlgb::SendToPage(std::string_view event, nlohmann::json data)
{
    return server_.send(event, data);
}

int CQorMsrvDlgb::ExecJS(const std::string& function, nlohmann::json args)
{
    // The result of sending is ignored: 1 comes back even when no page is connected and the event
    // was dropped.
    SendToPage("call", {{"fn", function}, {"args", std::move(args)}, {"frame", 0}});
    return 1;
}

void CQorMsrvDlgb::QueueJS(const std::string& function, nlohmann::json args)
{
    if (!p_main_dialog.load()) return;
    SendRemembered("call", {{"fn", function}, {"args", std::move(args)}, {"frame", 0}});
}

void CQorMsrvDlgb::QueueSetHtml(const std::string& id, const std::string& html)
{
    if (!p_main_dialog.load()) return;
    SendRemembered("setHtml", {{"id", id}, {"html", html}, {"frame", 0}});
}

void CQorMsrvDlgb::QueueSetRecordHtml(const std::string& id, const std::string& html)
{
    if (!p_main_dialog.load()) return;
    SendRemembered("setHtml", {{"id", id}, {"html", html}, {"frame", 0}, {"record", true}});
}

int CQorMsrvDlgb::SetHtmlLocked(const std::string& id, const std::string& html)
{
    // Recursive, so a thread already holding cs_gui_page may call this. It is taken before
    // page_state_mu_; code needing both must keep that order.
    std::lock_guard<std::recursive_mutex> g(cs_gui_page);
    if (p_main_dialog.load()) SendRemembered("setHtml", {{"id", id}, {"html", html}, {"frame", 0}});
    return 1;
}

void CQorMsrvDlgb::SendRemembered(std::string_view event, nlohmann::json data)
{
    // Kept and sent under one lock, so a replay never puts an older content
    // after a newer one.
    std::lock_guard<std::mutex> g(page_state_mu_);
    if (event == "setHtml") {
        // One message is kept per element id, the latest, including its "record" flag if it has
        // one. Activity lines are kept in order instead, and the 501st pushes out the oldest;
        // other calls are sent but not kept.
        shown_html_[data["id"].get<std::string>()] = data;
    } else if (event == "call" && data["fn"] == "MON_newLiListItem") {
        shown_lines_.push_back(data);
        if (shown_lines_.size() > kRememberedLines) shown_lines_.pop_front();
    }
    SendToPage(event, std::move(data));
}

void CQorMsrvDlgb::ShowRememberedHtml(const std::string& id)
{
    std::lock_guard<std::mutex> g(page_state_mu_);
    auto it = shown_html_.find(id);
    if (it != shown_html_.end()) SendToPage("setHtml", it->second);
}

void CQorMsrvDlgb::ReplayRemembered()
{
    std::lock_guard<std::mutex> g(page_state_mu_);
    for (const auto& [id, message] : shown_html_) SendToPage("setHtml", message);
    for (const auto& line : shown_lines_) SendToPage("call", line);
}

void CQorMsrvDlgb::SetElementValue(const std::string& id, const std::string& value)
{
    SendToPage("setValue", {{"id", id}, {"value", value}, {"frame", 0}});
}

void CQorMsrvDlgb::HandleMessage(WindowMessage message)
{
    const ConsoleServices s = services_copy();
    switch (message) {
    case WM_DLG_CONFIG_CHANGED:
        // The settings are reloaded before the registered callbacks run, so those work from the
        // new values.
        APP_load_alias();
        APP_load_limit_smtp();
        APP_load_ip_access();
        APP_load_config_ini();
        for (const auto& f : s.config_changed) f(*this);
        break;
    case WM_DLG_USERS_CHANGED:
        // While the counter is not zero the message is dropped, not put off.
        if (i_gui_users_busy.load()) break;
        for (const auto& f : s.users_changed) f(*this);
        break;
    case WM_DLG_MONITOR_SLOTS:
        for (const auto& f : s.monitor_slots) f(*this);
        break;
    case WM_DLG_MONITOR_PROTOCOL:
        for (const auto& f : s.monitor_protocol) f(*this);
        break;
    default:
        break;
    }
}

void CQorMsrvDlgb::PostMessage(WindowMessage message)
{
    // The task holds a bare this, so the dialog must outlive whatever the loop still has queued.
    loop_.post([this, message] { HandleMessage(message); });
}

void CQorMsrvDlgb::SendMessage(WindowMessage message)
{
    // Handled directly here, because waiting on the loop from its own thread would never end.
    if (loop_.on_loop_thread()) {
        HandleMessage(message);
        return;
    }
    // Shared with the queued task: the sender may give up when the loop quits, and the promise
    // must still exist if the task runs after that.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    if (!loop_.post([this, message, done] {
            HandleMessage(message);
            done->set_value();
        }))
        return;
    // The sender waits until the loop has handled it, or the console ends.
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        if (loop_.quitting()) return;
}

}  // namespace qor::console
