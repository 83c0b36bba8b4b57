#pragma once
// The console's main window: its page (served by PageServer), the bridge
// from the program to the page, the event table, the timers and the quit.
//
// Program to page: ExecJS (console loop thread), QueueJS, QueueSetHtml and
// SetHtmlLocked (any thread) all put their work on the current page
// document's ordered stream; work sent while no page has connected yet, or
// after the window has gone, is dropped. Page to program: clicks arrive on
// the console loop and go through the event table to their handlers.
#include "console/ConsoleLoop.h"
#include "console/PageServer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;
using EventHandler = std::function<void(CQorMsrvDlgb& dlg, const PageClick& click)>;
struct EventEntry {
    std::string id;
    EventHandler handler;
};

// Console parts that fill the tabs register their first fills, their
// window-message work and their event-table entries here before the window
// is made.
struct ConsoleServices {
    std::vector<std::function<void(CQorMsrvDlgb&)>> first_fill;        // every new page document
    std::vector<std::function<void(CQorMsrvDlgb&)>> config_changed;    // WM_DLG_CONFIG_CHANGED
    std::vector<std::function<void(CQorMsrvDlgb&)>> users_changed;     // WM_DLG_USERS_CHANGED
    std::vector<std::function<void(CQorMsrvDlgb&)>> monitor_slots;     // WM_DLG_MONITOR_SLOTS
    std::vector<std::function<void(CQorMsrvDlgb&)>> monitor_protocol;  // WM_DLG_MONITOR_PROTOCOL
    std::vector<std::function<void(CQorMsrvDlgb&, unsigned timer)>> timers;
    std::vector<std::function<void(CQorMsrvDlgb&)>> document_threads;  // started once, with the first page
    std::vector<std::function<void(CQorMsrvDlgb&)>> save_logs;         // SaveGuiLogs at quit
    std::vector<std::function<void(CQorMsrvDlgb&)>> start_service;     // TH_START_SERVICE of the restart watch
    std::vector<EventEntry> events;
};
void APP_console_register_services(const std::function<void(ConsoleServices&)>& edit);

// The browser-engine version the page is told: kBrowserMajorVersion of
// core/SystemHelpers.h (UTL_sys_get_ie_version).

// Window messages of the console, handled on its loop in this order of ids.
enum WindowMessage : unsigned {
    WM_DLG_SET_ELEMENT_HTML = 0x0401,
    WM_DLG_RUN_SCRIPT = 0x0402,
    WM_DLG_CONFIG_CHANGED = 0x0403,
    WM_DLG_USERS_CHANGED = 0x0404,
    WM_DLG_MONITOR_SLOTS = 0x0405,
    WM_DLG_MONITOR_PROTOCOL = 0x0406,
};

class CQorMsrvDlgb {
public:
    CQorMsrvDlgb(ConsoleLoop& loop, PageServer& server, std::string exe_name);
    ~CQorMsrvDlgb();

    // ---- life (console loop thread) ----
    void OnInitDialog();
    void OnDocumentComplete(std::uint64_t document);
    void OnTimer(unsigned id);
    void OnClick(const PageClick& click);
    // Asks "Are you sure you want to quit GUI? ..." and quits on Yes.
    void AskQuit();
    // A command of the window's system menu: 16 to 31 show the About box.
    void OnSysCommand(unsigned id);
    // Ends the console: mode 0 waits a second after the shutdown signal.
    void QuitGUI(int mode);
    // Runs the loop until QuitGUI; the modal loop of the window.
    int DoModal();

    // ---- bridge ----
    int ExecJS(const std::string& function, nlohmann::json args = nlohmann::json::array());
    void QueueJS(const std::string& function, nlohmann::json args = nlohmann::json::array());
    void QueueSetHtml(const std::string& id, const std::string& html);
    // As QueueSetHtml for markup a status record brought: the page keeps its
    // formatting only (no ids but the element's own "<id>_A", no style,
    // positioning, links or pictures).
    void QueueSetRecordHtml(const std::string& id, const std::string& html);
    int SetHtmlLocked(const std::string& id, const std::string& html);
    // Sends again what the program last put into element `id`, if anything:
    // for an element the page has just made anew (a list filled again).
    void ShowRememberedHtml(const std::string& id);
    void SetElementValue(const std::string& id, const std::string& value);
    // Calls and values for the page of modal level `frame` (0: the main page).
    bool SendToPage(std::string_view event, nlohmann::json data);
    // Sends a window message: runs its work on the console loop and waits
    // until it has run (at once when called on the loop).
    void SendMessage(WindowMessage message);
    void PostMessage(WindowMessage message);

    // A file the page may download once (at the returned path).
    std::string AddDownload(const std::string& file_name, std::string content);

    ConsoleLoop& loop() { return loop_; }
    std::uint64_t document() const { return document_.load(); }
    static std::span<const EventEntry> GetDHtmlEventMap();

    // ---- summary tab (SummaryTab.cpp) and service links (ServiceThreads.cpp) ----
    void UpdateSummaryPage();
    void OnButtonStopService();
    void OnButtonStartService();
    int m_bHasLanAddress = 0;  // a listed local address is private; never reset

    int m_bShowStartHint = 1;
    int m_bNatCheckStarted = 0;
    unsigned m_nIeMajor = 0;
    int m_bQueueMonitorOpen = 0;  // the queue-slot monitor view is open

private:
    void HandleMessage(WindowMessage message);
    void TimerTwo();
    // What the page shows that the program put there: element contents and
    // the latest activity lines. A page loaded later (a reload, a new tab)
    // gets them again, so it shows what the one before showed.
    void SendRemembered(std::string_view event, nlohmann::json data);
    void ReplayRemembered();
    std::mutex page_state_mu_;
    std::map<std::string, nlohmann::json> shown_html_;  // element id -> its setHtml message
    std::deque<nlohmann::json> shown_lines_;

    ConsoleLoop& loop_;
    PageServer& server_;
    std::string exe_name_;
    std::atomic<std::uint64_t> document_{0};
    bool threads_started_ = false;
    unsigned timer2_ticks_ = 0;
    std::chrono::nanoseconds suspended_seen_{0};
    bool quitting_ = false;
};

// The one main window; null before its first page has connected and after
// it has gone. Every console thread tests it before touching the page.
extern std::atomic<CQorMsrvDlgb*> p_main_dialog;

// Console state kept for the console's refresh and logs.
extern std::atomic<std::int64_t> i_gui_last_record_tick;
extern std::atomic<int> i_lumo_service_polls;
extern std::atomic<int> i_lumo_service_state;
extern std::atomic<int> i_gui_users_busy;
extern std::atomic<int> i_gui_rules_busy;

}  // namespace qor::console
