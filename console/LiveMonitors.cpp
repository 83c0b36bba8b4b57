/*
 * Feeds the monitor overlay with live rows: the message in each queue slot, or the protocol lines
 * of SMTP, IMAP and POP3. Opening a view clears the page's table, sets a flag and writes a word
 * under DEBUG_PIPE. Rows come in through the two element store hooks, which drop them while no
 * flag for their kind is set. A row that passes becomes JSON cells, is stored under g_row_mu and
 * announced by a window message, and run_handed_row then queues it to the page on the loop thread.
 */
#include "console/LiveMonitors.h"

#include "config/KeyValueFile.h"
#include "console/ConsoleLogs.h"
#include "console/ElementStore.h"
#include "console/JournalViews.h"
#include "console/QorMsrvDlgb.h"
#include "console/QueueViews.h"
#include "console/RestartWatch.h"
#include "core/AppState.h"
#include "core/Sanitize.h"
#include "core/Text.h"
#include "delivery/QueueFiles.h"

#include <cstdio>
#include <mutex>
#include <sstream>

namespace qor::console {

// Gate for ShowQueueThreadRow: set once OnMonitorThreads has filled the table, cleared when the
// monitor closes.
std::atomic<int> m_bSlotMonitor{0};
// One of these three being set is enough for AddProtocolMonitorRow to accept a line; it does not
// check which protocol the line belongs to.
std::atomic<int> m_bSmtpMonitor{0};
std::atomic<int> m_bImapMonitor{0};
std::atomic<int> m_bPop3Monitor{0};
// Protocol rows handed over since a protocol view was last opened; it selects the page script for
// the next row.
std::atomic<int> m_nMonitorRows{0};

namespace {

// Serialises slot rows (held across the synchronous hand-over; the loop
// thread never takes it).
std::mutex cs_monitor_rows;
// 1 while a protocol line is being handed over. A line that arrives meanwhile is dropped, so its
// thread never waits.
std::atomic<int> i_protocol_row_busy{0};

// The row crossing over to the loop thread with the window message.
std::mutex g_row_mu;
// Script name and arguments belong together, so both are read and written only under g_row_mu.
std::string m_strMonitorRowScript;
nlohmann::json m_strMonitorRowHtml;

std::string two_digits(int n)
{
    char b[8];
    std::snprintf(b, sizeof b, "%02d", n);
    return b;
}
// Slot 7 gives "0007", the form used for the keys of cmap_gui_thread_info and for the ids of the
// page's slot rows.
std::string four_digits(int n)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04d", n);
    return b;
}

// Commands whose arguments are secrets: their arguments never reach the page.
bool is_credential_command(const std::string& word)
{
    return ascii_iequals(word, "AUTH") || ascii_iequals(word, "AUTHENTICATE") || ascii_iequals(word, "LOGIN") ||
           ascii_iequals(word, "PASS");
}

// Only the first two words are examined, the second because an IMAP command follows its tag. "PASS
// abc" becomes "PASS ****" and "a1 LOGIN bob pw" becomes "a1 LOGIN ****"; other text is returned
// unchanged.
std::string mask_credentials(const std::string& text)
{
    std::istringstream in(text);
    std::string first, second;
    in >> first >> second;
    // SMTP and POP3: "AUTH PLAIN xxx", "PASS xxx"; IMAP: "a1 LOGIN user pass".
    if (is_credential_command(first)) {
        // The mechanism name is kept because it is no secret: "AUTH PLAIN xxx" shows as "AUTH
        // PLAIN ****".
        if (ascii_iequals(first, "AUTH") && !second.empty()) return first + " " + second + " ****";
        return first + " ****";
    }
    if (is_credential_command(second)) return first + " " + second + " ****";
    return text;
}

void hand_over(CQorMsrvDlgb& dlg, WindowMessage message, const std::string& script, nlohmann::json row)
{
    {
        // The lock must end before SendMessage: the sender waits there while run_handed_row takes
        // the same mutex on the loop thread, so holding it would deadlock both.
        std::lock_guard<std::mutex> g(g_row_mu);
        m_strMonitorRowScript = script;
        m_strMonitorRowHtml = std::move(row);
    }
    dlg.SendMessage(message);
}

// WM_DLG_MONITOR_SLOTS and WM_DLG_MONITOR_PROTOCOL on the loop thread.
void run_handed_row(CQorMsrvDlgb& dlg)
{
    std::string script;
    nlohmann::json args;
    {
        // Copied out so that QueueJS runs without the lock.
        std::lock_guard<std::mutex> g(g_row_mu);
        script = m_strMonitorRowScript;
        args = m_strMonitorRowHtml;
    }
    if (!script.empty()) dlg.QueueJS(script, args);
}

// Runs only while the main dialog exists. The row count restarts along with the emptied table.
void open_protocol_monitor(CQorMsrvDlgb& dlg, int view, std::atomic<int>& flag, const char* pipe)
{
    if (!p_main_dialog.load()) return;
    dlg.QueueJS("openEmailDisplay", {"on"});
    m_nMonitorRows = 0;
    dlg.QueueJS("MON_alter_header", {view});
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
    dlg.QueueJS("MON_set_default_curosr");
    // Set before the pipe word is written, since AddProtocolMonitorRow discards lines while no
    // protocol flag is set.
    flag = 1;
    APP_monitor_write_pipe(pipe);
}

}  // namespace

int APP_monitor_write_pipe(const std::string& value)
{
    return APP_write_config_key("DEBUG_PIPE", value);
}

// Splits a line into five blank-separated words and the remaining text; false, with the cells
// untouched, when there are fewer than five. In "R a b c d PASS xyz" the "R" marks a received
// line, a to d fill four cells and the fifth reads "PASS ****".
bool APP_monitor_protocol_row(const std::string& line, bool& received, nlohmann::json& cells)
{
    std::string words[5];
    std::size_t pos = 0;
    for (std::string& w : words) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos >= line.size()) return false;
        std::size_t end = line.find(' ', pos);
        if (end == std::string::npos) end = line.size();
        w = line.substr(pos, end - pos);
        pos = end;
    }
    // The text: everything after the blank that follows the user.
    std::string text = pos < line.size() ? line.substr(pos + 1) : std::string();
    // The service writes the sender's address first: the client's on a
    // received line, its own on a sent one.
    received = words[0] == "R";
    cells = nlohmann::json::array({words[1], words[2], words[3], words[4]});
    // Only what the client sent can hold its secrets; replies are shown whole.
    cells.push_back(received ? mask_credentials(text) : text);
    return true;
}

// Builds the eight cells of a slot's row. False means the command file could not be read, and the
// callers then leave that row out.
bool APP_monitor_slot_row(int slot, const std::string& cmd_path, nlohmann::json& cells)
{
    const std::string n = two_digits(slot);
    // A path of at most three characters cannot name a command file, so the slot counts as idle.
    if (cmd_path.size() <= 3) {
        cells = nlohmann::json::array({n, "", "", "", "", "", "", "Idle"});
        return true;
    }
    TextMap cmd;
    if (APP_read_queue_cmd_file(cmd_path, cmd) != 1) return false;
    // A key the command file lacks gives an empty cell.
    auto v = [&](const char* key) {
        auto it = cmd.find(key);
        return it == cmd.end() ? std::string() : it->second;
    };
    // Cuts the four-character extension: "ab12.cmd" shows as "ab12".
    const std::string message = cmd_path.size() > 4 ? cmd_path.substr(0, cmd_path.size() - 4) : cmd_path;
    cells = nlohmann::json::array({n, message, UTL_str_make_gui_safe_w(v("SUBJ")), v("IADR"), v("ACCT"),
                                   UTL_str_make_gui_safe_w(v("MAIL")), UTL_str_make_gui_safe_w(v("RCPT")), ""});
    return true;
}

void ShowQueueThreadRow(int slot, const std::string& path)
{
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg || !m_bSlotMonitor.load()) return;
    // Held until SendMessage returns, so a second slot row cannot overwrite this one before the
    // loop thread has copied it.
    std::lock_guard<std::mutex> g(cs_monitor_rows);
    nlohmann::json cells;
    if (!APP_monitor_slot_row(slot, path, cells)) return;
    hand_over(*dlg, WM_DLG_MONITOR_SLOTS, "MON_replaceMailItem", nlohmann::json::array({four_digits(slot), cells}));
}

void AddProtocolMonitorRow(const std::string& line)
{
    CQorMsrvDlgb* dlg = p_main_dialog.load();
    if (!dlg) return;
    int expected = 0;
    if (!i_protocol_row_busy.compare_exchange_strong(expected, 1)) return;
    // Resets the busy flag on every way out, exceptions included. It is declared after the
    // exchange succeeds, so a thread that was turned away cannot clear another's flag.
    struct Clear {
        ~Clear() { i_protocol_row_busy = 0; }
    } clear;
    if (!m_bImapMonitor.load() && !m_bPop3Monitor.load() && !m_bSmtpMonitor.load()) return;
    bool received = false;
    nlohmann::json cells;
    if (!APP_monitor_protocol_row(line, received, cells)) return;
    const char* colour = received ? "#FFCECE" : "#D6FDD0";
    // The count covers rows already handed over, so the first row sees 0 and the switch comes once
    // the count exceeds the limit.
    const char* script = m_nMonitorRows.load() <= kMonitorRowsBeforeHighLoad ? "MON_newMailItem" : "MON_newMailItemHighLoad";
    hand_over(*dlg, WM_DLG_MONITOR_PROTOCOL, script, nlohmann::json::array({colour, "proto", cells}));
    ++m_nMonitorRows;
}

void OnMonitorSmtp(CQorMsrvDlgb& dlg) { open_protocol_monitor(dlg, 6, m_bSmtpMonitor, "SMTP"); }
void OnMonitorImap(CQorMsrvDlgb& dlg) { open_protocol_monitor(dlg, 5, m_bImapMonitor, "IMAP"); }
void OnMonitorPop3(CQorMsrvDlgb& dlg) { open_protocol_monitor(dlg, 7, m_bPop3Monitor, "POP"); }

void OnMonitorThreads(CQorMsrvDlgb& dlg)
{
    if (!p_main_dialog.load()) return;
    dlg.QueueJS("openEmailDisplay", {"on"});
    APP_monitor_write_pipe("THREAD");
    dlg.QueueJS("MON_alter_header", {4});
    dlg.QueueJS("MON_remove_all", {"IDH_RTMON_MAIL_LOGS"});
    // Not under cs_monitor_rows: the reader holds it while it waits for this
    // thread. Slot changes made meanwhile are in cmap_gui_thread_info.
    for (int n = kQueueSlots; n >= 1; --n) {
        // Leaves the slot flag unset, so no live rows follow during shutdown.
        if (i_quit.load()) return;
        nlohmann::json cells;
        if (!APP_monitor_slot_row(n, cmap_gui_thread_info.value(four_digits(n)), cells)) continue;
        dlg.QueueJS("MON_newMailItemWithID", {"IDH_RTMON_MAIL_LOGS_LI" + four_digits(n), cells});
    }
    // Set after the fill, so live replacements start only once the rows they address have been
    // queued.
    m_bSlotMonitor = 1;
    dlg.m_bQueueMonitorOpen = 1;
    dlg.QueueJS("MON_set_default_curosr");
}

// The first five characters are the command, the rest the protocol: "STARTPOP3" gives "START" and
// "POP3", for which the pipe word is "POP". "STOP" is shorter and needs no protocol.
void OnMonitorActive(CQorMsrvDlgb&, const std::string& text)
{
    const std::string command = UTL_str_trim_a(text.substr(0, std::min<std::size_t>(5, text.size())));
    const std::string protocol = text.size() > 5 ? text.substr(5) : std::string();
    // Clearing all three first leaves at most one protocol on after a START, and none after any
    // other command.
    m_bImapMonitor = 0;
    m_bPop3Monitor = 0;
    m_bSmtpMonitor = 0;
    if (command == "START") {
        if (protocol == "SMTP") {
            m_bSmtpMonitor = 1;
            APP_monitor_write_pipe("SMTP");
        } else if (protocol == "POP3") {
            m_bPop3Monitor = 1;
            APP_monitor_write_pipe("POP");
        } else if (protocol == "IMAP") {
            m_bImapMonitor = 1;
            APP_monitor_write_pipe("IMAP");
        }
    } else if (command == "STOP") {
        APP_monitor_write_pipe("");
    }
}

void OnResendNotify(CQorMsrvDlgb& dlg, const std::string& request)
{
    if (request == "resend") APP_monitor_write_pipe("RESEND");
    else if (request == "interrupt") APP_monitor_write_pipe("INTERRUPT");
    // Called for every request, including one that is neither word.
    APP_watch_start_turnoff_resend(dlg);
}

void OnMonitorClosed(CQorMsrvDlgb& dlg)
{
    // Skips the write when the key is already empty.
    if (!cmap_config.value("DEBUG_PIPE").empty()) APP_monitor_write_pipe("");
    m_bSlotMonitor = 0;
    dlg.m_bQueueMonitorOpen = 0;
    m_bPop3Monitor = 0;
    m_bSmtpMonitor = 0;
    m_bImapMonitor = 0;
}

void APP_register_live_monitors()
{
    APP_element_store_register_hooks([](ElementStoreHooks& h) {
        h.show_queue_thread_row = [](int slot, const std::string& path) { ShowQueueThreadRow(slot, path); };
        h.add_protocol_monitor_row = [](const std::string& line) { AddProtocolMonitorRow(line); };
    });
    APP_console_register_services([](ConsoleServices& s) {
        // Both messages share one handler because the stored script name already tells the rows
        // apart.
        s.monitor_slots.push_back(run_handed_row);
        s.monitor_protocol.push_back(run_handed_row);
        // Keeps an exception from a click handler from reaching the code that dispatches page
        // events.
        auto guarded = [](void (*f)(CQorMsrvDlgb&)) {
            return [f](CQorMsrvDlgb& dlg, const PageClick&) {
                try {
                    f(dlg);
                } catch (...) {
                }
            };
        };
        s.events.push_back({"IDH_R_APP_CMD_SMTP_A", guarded(OnMonitorSmtp)});
        s.events.push_back({"IDH_R_APP_CMD_IMAP_A", guarded(OnMonitorImap)});
        s.events.push_back({"IDH_R_APP_CMD_POP3_A", guarded(OnMonitorPop3)});
        s.events.push_back({"IDH_R_SMTP_THREAD_RUNNING_COUNT_A", guarded(OnMonitorThreads)});
        s.events.push_back({"IDH_MON_CLOSE_NOTIFY", guarded(OnMonitorClosed)});
        s.events.push_back({"IDH_MON_ACTIVE", [](CQorMsrvDlgb& dlg, const PageClick& c) {
                                try {
                                    OnMonitorActive(dlg, c.data);
                                } catch (...) {
                                }
                            }});
        s.events.push_back({"IDH_MON_RESEND_NOTIFY", [](CQorMsrvDlgb& dlg, const PageClick& c) {
                                try {
                                    OnResendNotify(dlg, c.data);
                                } catch (...) {
                                }
                            }});
    });
}

// Single entry point for the whole monitor tab: the live rows here plus the restart watch, queue,
// journal and console log views.
void APP_register_monitor_tab()
{
    APP_register_live_monitors();
    APP_register_restart_watch();
    APP_register_queue_views();
    APP_register_journal_views();
    APP_register_console_logs();
}

}  // namespace qor::console
