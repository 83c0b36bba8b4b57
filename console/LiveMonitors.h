#pragma once
// The monitor overlay's live views: the SMTP, IMAP and POP3 protocol
// monitors and the queue-slot monitor, and the DEBUG_PIPE requests that
// steer what the service mirrors.
//
// Rows travel to the page as JSON arrays of plain cell texts; the page
// builds the row's elements from them (nothing of a row is markup).
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

// The overlay's state (the window's monitor members).
extern std::atomic<int> m_bSlotMonitor;
extern std::atomic<int> m_bSmtpMonitor;
extern std::atomic<int> m_bImapMonitor;
extern std::atomic<int> m_bPop3Monitor;
extern std::atomic<int> m_nMonitorRows;

// Protocol rows shown before the list keeps its length (the high-load insert).
inline constexpr int kMonitorRowsBeforeHighLoad = 100;
// Queue slots shown by the slot monitor.
inline constexpr int kQueueSlots = 95;

// Writes DEBUG_PIPE into config.ini (the configuration watcher of the service
// reloads it). 1, or 0 when it could not be written.
int APP_monitor_write_pipe(const std::string& value);

// A protocol-monitor row from a mirrored line "<marker> <time> <addr1>
// <addr2> <user> <text>": {received, [time, origin, destination, user,
// text]}, with the arguments of credential commands masked. False for a line
// without five words.
bool APP_monitor_protocol_row(const std::string& line, bool& received, nlohmann::json& cells);

// A queue-slot row: [slot, message path, subject, client address, account,
// sender, recipients, action]; the idle row has an empty path and the action
// "Idle". False when the busy slot's control file cannot be read.
bool APP_monitor_slot_row(int slot, const std::string& cmd_path, nlohmann::json& cells);

// Called by the status reader (through the element store).
void ShowQueueThreadRow(int slot, const std::string& path);
void AddProtocolMonitorRow(const std::string& line);

// Click handlers.
void OnMonitorSmtp(CQorMsrvDlgb& dlg);
void OnMonitorImap(CQorMsrvDlgb& dlg);
void OnMonitorPop3(CQorMsrvDlgb& dlg);
void OnMonitorThreads(CQorMsrvDlgb& dlg);
void OnMonitorActive(CQorMsrvDlgb& dlg, const std::string& command);
void OnResendNotify(CQorMsrvDlgb& dlg, const std::string& request);
void OnMonitorClosed(CQorMsrvDlgb& dlg);

// Registers the monitor tab's handlers, hooks and window messages.
void APP_register_live_monitors();
// The whole monitor tab: live monitors, counters and restart watch, queue and
// journal views, list saving and the console logs.
void APP_register_monitor_tab();

}  // namespace qor::console
