#pragma once
// Antivirus scanning of received message files.
//
// The server does not scan mail itself: it hands each message file to a
// command-line scanner and reads the scanner's exit code. Two scanner
// profiles exist, chosen by ANTIVIRUS_ENABLED:
//
//   NOD32   <path> <message file> <switches...>
//           exit 1 or 50 infected, 10 or 100 scanner failure, else clean
//   AVAST   <path> <switches...> <message file>
//           exit 0 clean, 1 infected, 2 and above scanner failure
//
// Any command-line scanner with one of these argument orders and exit codes
// can be named by its path (clamscan fits the AVAST profile). The switches
// are the parameter setting split at blanks; no shell is involved.
//
// A scan runs the scanner in its own process group with standard input,
// output and error on /dev/null, waits at most 30 s (a scanner still running
// then is killed with its group, reaped, and the message counts as not
// scanned) and runs at most 8 scanners at once: a ninth caller waits up to
// 60 s for a free place and, when none comes, does not scan. A message that
// was not scanned (this, a scanner that cannot start or fails) is never
// taken for clean: the caller holds it back.

#include <atomic>
#include <chrono>
#include <string>

// Which scanner is used and where it is, from cmap_config; run at the end of
// every load and reload of config.ini.
void APP_load_antivirus_settings();

// 1 when the scanner reports the message file infected; 0 when it is clean
// or scanning is off (or the path too long); -1 when the message was not
// scanned: the scanner could not be started, reported a failure of its own
// (its profile's failure codes) or was ended by a signal, no scanner place
// came free within the wait, the scanner was cut off at the time-out, or
// the service is stopping. A failure is never a clean verdict. With -1
// `not_scanned_reason` (when given) receives a short text saying why.
int UTL_is_infected_by_virus(const std::string& message_path, std::string* not_scanned_reason = nullptr);

// At service start: warns the administrator when the desktop program of the
// AVAST profile (s_av_avast_ui_path) is installed.
void APP_warn_avast_installed();

// Registers the settings loader with the configuration loader and the
// warning with the service host (called once from main).
void APP_register_antivirus_services();

// The scanner's program file was found; scanning is on.
extern std::atomic<int> i_antivirus_nod32;
extern std::atomic<int> i_antivirus_avast;
extern std::atomic<int> i_antivirus_active;
// Counters for the life of the process: scanner runs started, messages found
// infected, scans skipped at the limit plus runs that reported a failure;
// and the runs in progress.
extern std::atomic<unsigned> i_av_scanned;
extern std::atomic<unsigned> i_av_infected;
extern std::atomic<unsigned> i_av_skipped;
extern std::atomic<int> i_av_running;

namespace qor {
// How long a scanner may run before it is killed (30 s; tests shorten it).
void antivirus_set_scan_timeout(std::chrono::milliseconds timeout);
// How long a scan waits for a free scanner place (60 s; tests shorten it).
void antivirus_set_slot_wait(std::chrono::milliseconds wait);
}  // namespace qor
