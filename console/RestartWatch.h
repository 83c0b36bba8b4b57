#pragma once
// The monitor tab's connection counters and the automatic restart of the
// mail service: R1 after a configured number of accepted connections (at a
// moment without live sessions), R2 when the periodic local-port test finds
// an enabled listener not answering or hangs. At most one automatic restart
// per minute, none in the minute the service was seen coming up.
#include <atomic>
#include <cstdint>
#include <string>

namespace qor::console {

class CQorMsrvDlgb;

inline constexpr int kCounterTickMs = 1200;               // timer 3
inline constexpr unsigned kLocalCheckEveryTicks = 25;      // 30 s at 1,200 ms
inline constexpr std::int64_t kStalledChannelMs = 12150;   // no status record for this long
inline constexpr std::int64_t kLocalCheckHangMs = 70000;   // R2: a test running this long
inline constexpr int kRestartFloorConnections = 1000;      // R1 never below this

// Local-port test state (read and cleared by the tick).
extern std::atomic<int> i_local_check_busy;
extern std::atomic<int> i_local_check_protocol;  // 0 SMTP, 1 POP3, 2 IMAP
extern std::atomic<int> i_local_check_runs;
extern std::atomic<std::int64_t> i_local_check_start_tick;
extern std::atomic<int> i_local_port_down;
extern std::atomic<unsigned> i_counter_tick;

// The console's tick count in milliseconds (steady clock).
std::int64_t APP_gui_tick_ms();

// One run of the local-port test (one protocol per run).
void TH_CHECK_LOCAL_SERVICES(CQorMsrvDlgb* dlg);

// One tick of timer 3: the counters to the page and the restart rules.
void RefreshConnectionCounter(CQorMsrvDlgb& dlg);

// The service-control work the monitors ask for.
void APP_watch_start_restart(CQorMsrvDlgb& dlg);
void APP_watch_start_turnoff_resend(CQorMsrvDlgb& dlg);

// A greeting probe: 1 when `host`:`port` greets with this product's name
// (connect_only: 1 when the connection is made); 0 otherwise.
int APP_watch_probe_port(const std::string& host, int port, int connect_only);

void APP_register_restart_watch();

}  // namespace qor::console
