#pragma once
// Application start-up and shutdown, shared by every process role (service,
// console, one-shot switch).
//
// APP_global_startup finds the data root from
// <common>/QorMailServer/datapath.ini (common: QOR_COMMON_APPDATA, else
// /var/lib), creates the whole folder tree under it and fills the folder map
// cmap_folders, loads the installation secrets, config.ini, the lists and the
// domain table in a fixed order, and rebuilds the account index. It runs its
// work once per process; a later call only rebuilds the account index again.
//
// The folder map (keys upper case, paths without a trailing "/"):
//
//   ROOT        the data root
//   CONF        ROOT/CONFIGS            FILTER    ROOT/CONFIGS/FILTER
//   TEMPLATE    ROOT/CONFIGS/TEMPLATE   CERTSTORE ROOT/CONFIGS/CERTSTORE
//   LOG         ROOT/LOGS               DEBUG     ROOT/LOGS/DEBUG
//   ARCHIVE     ARCHIVE_PATH/ARCHIVE when datapath.ini names a usable one,
//               else ROOT/HOSTS/DEFAULT/ARCHIVE
//   ARCHIVE-IN  ROOT/HOSTS/DEFAULT/ARCHIVE/INBOUND
//   ARCHIVE-OUT ROOT/HOSTS/DEFAULT/ARCHIVE/OUTBOUND
//   TEMP, NULL, USER, CARD, INCOMING, OUTBOX   ROOT/HOSTS/DEFAULT/<name>
//               (USER is ROOT/HOSTS/DEFAULT/USERS; OUTBOX holds 01 .. 95)
//   HOST        ROOT/HOSTS
//   EXEROOT     the working folder at start (console and switch processes)
//
// Every folder of the table exists when start-up returns, unless the file
// system refused it; a failed creation does not stop start-up (the later
// users of the folder meet the failure).
//
// APP_global_begin_shutdown_pre raises the shutdown flag i_quit and sets the
// shutdown event h_quit_event (core/AppState.h); APP_global_shutdown ends
// the journals and the status channel. Shutdown is one-way.

#include "core/AppState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// Process values set by start-up.
// ---------------------------------------------------------------------------
extern std::atomic<int> i_os_version;     // kernel major * 10 + minor (e.g. 61 for 6.1)
extern std::atomic<int> i_os_is_server;   // 0: no server edition here
extern std::atomic<int> i_find_flags;     // 0: no extra folder-enumeration flags
extern qor::SharedText s_root_dir_a;      // the data root, when shorter than 260 bytes
extern std::atomic<std::int64_t> i_archive_uidnext;  // next UID of archived mail

// Thread and session counters the service's stop waits on. Threads started
// with start_counted_thread (platform/Threads.h) count themselves.
extern std::atomic<int> i_threads_workers;
extern std::atomic<int> i_threads_outbox;
extern std::atomic<int> i_threads_watchers;
extern std::atomic<int> i_threads_netwatch;
extern std::atomic<int> i_sessions_total;
extern std::atomic<int> i_sessions_smtp;
extern std::atomic<int> i_sessions_imap;
extern std::atomic<int> i_sessions_pop3;

// 1 while the outbound queue workers run (the queue sets it when an SMTP
// listener first listens); shutdown clears it.
extern std::atomic<int> i_outbox_started;

// Month and day names: entries 1 to 12 "Jan" .. "Dec" (entry 0 empty);
// "Sun" .. "Sat" by day of week.
inline constexpr std::array<std::string_view, 13> s_month_names_a{
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const auto& s_month_names = s_month_names_a;
inline constexpr std::array<std::string_view, 7> s_day_names{"Sun", "Mon", "Tue", "Wed",
                                                             "Thu", "Fri", "Sat"};

// The file start-up writes when it is missing.
inline constexpr std::string_view kClientCertificateTemplate = "issue-client-certificate.eml";

namespace qor {

// Start-up steps of subsystems that are built elsewhere. A step nobody has
// registered is skipped.
struct StartupServices {
    // Chooses s_ehlo_name (after the domain table is built).
    std::function<void()> choose_ehlo_name;
    // Writes the DKIM record text of every served domain with a key (after
    // the domain table and the primary domain's certificate).
    std::function<void()> write_dkim_records;
};

// What datapath.ini says, after the acceptance tests of each line.
struct DataPathSettings {
    std::string data_path;     // "" when no DATA_PATH line was accepted
    std::string archive_path;  // "" when no ARCHIVE_PATH line was accepted
    // Each DATA_PATH line not taken, in file order: its value and why; and
    // each DATA_PATH or ARCHIVE_PATH line past the part of the file that is
    // read or beginning with a byte-order mark (`key` names which).
    struct Refused {
        std::string folder;
        std::string reason;
        std::string key = "DATA_PATH";
    };
    std::vector<Refused> data_path_refused;
};

// datapath.ini is read up to this many bytes.
inline constexpr std::size_t kDataPathReadLimit = 8192;

// Reads datapath.ini at `path` (at most its first 8,192 bytes, a
// byte-order mark at its start skipped; a line running past them is not
// read): trimmed
// lines, "#" comments, KEY=VALUE split at the first "=", keys compared
// ignoring ASCII case. DATA_PATH is accepted when "<value>/CONFIGS" is a
// folder; ARCHIVE_PATH when the folder and "<value>/ARCHIVE" exist or can be
// created. Only absolute paths are accepted; the last accepted line of each
// key wins. A missing file gives two empty values. Every DATA_PATH line that
// is not accepted is listed with its reason.
DataPathSettings read_datapath_ini(const std::string& path);

// The text of the client-certificate mail template (CRLF lines).
std::string client_certificate_template_text();

// Forgets that start-up ran (tests only: lets one test program start up on
// several data roots). The folder map is emptied as well.
void reset_startup_for_tests();

} // namespace qor

// Changes the registered start-up steps.
void APP_startup_register_services(const std::function<void(qor::StartupServices&)>& edit);

// Sets the process's file-creation mask (027): new folders 0750, new files
// 0640 unless a writer asks for less.
void APP_set_process_umask();

// The start-up of every role (see the file comment). Never throws.
void APP_global_startup();
// 1 once APP_global_startup has done its one-time work in this process.
int APP_startup_done();
// When start-up began reading the settings files (wall clock, to compare
// with file times); unset before then. The configuration watcher starts
// later and takes what changed since then as a change it did not see.
std::optional<std::chrono::system_clock::time_point> APP_settings_read_since();

// Raises i_quit, sets h_quit_event and clears i_outbox_started.
void APP_global_begin_shutdown_pre();

// The account report's file in TEMP (it may hold every password).
inline constexpr const char* kUsersReportFile = "users_report.txt";

// Removes TEMP/users_report.txt, writes the SYSTEM journal line "shutting
// down application", raises the shutdown flag and event, gives waiting
// threads up to 1,000 ms to leave (less when the thread counters reach zero
// sooner), closes the status channel. 1, or 0 when an exception ended it.
int APP_global_shutdown();
