#pragma once
// Watcher threads that turn changes outside the process into work on the
// process's own threads:
//
//  - the configuration-folder watcher (CONF and CONF/FILTER): after a burst
//    of changes has settled (200 ms without a further change) it asks the
//    service host to reload the settings (WM_SRV_RELOAD_CONFIG, sent and
//    waited for), or in the console tells the console. The watches stay
//    open while the reload runs, so a change made meanwhile starts another
//    round: nothing is lost, and a burst gives one reload. Start-up reads
//    the settings before this thread runs: a settings file changed in that
//    gap gives one reload once the watches are open.
//  - the account-folder watcher (the USERS folder of every served domain,
//    however many): account folders added, removed or renamed rebuild the
//    account index about 2 s later. The watch list follows the domain table.
//  - the network-change watcher (console role): a netlink route socket
//    reports address changes; each one tests the connection, and when it
//    comes back after an outage the mail service is restarted once.
//
// All three end when h_quit_event is set or i_quit is 1, and count
// themselves (i_threads_watchers, i_threads_netwatch) while they run.
// Temporary files of whole-file writes (names starting with ".") do not
// count as changes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CSimpleDlg;
class ManualResetEvent;

// Set when a connection test found the network unreachable; cleared when a
// later test finds it reachable.
extern std::atomic<int> i_net_was_down;

namespace qor {

// Console operations the watchers call in the console process. An entry
// nobody has registered does nothing (reports "not busy").
struct WatcherServices {
    std::function<void()> console_config_changed;  // the console reloads its settings
    std::function<void()> console_users_changed;   // the console refreshes its account list
    std::function<bool()> console_users_busy;      // the console is editing accounts
    std::function<void()> restart_service;         // stop and start the mail service (its own thread)
};

// Timings of the watchers (tests shorten them).
struct WatcherTimings {
    std::chrono::milliseconds config_settle{200};   // quiet time that ends a burst
    std::chrono::milliseconds config_burst_max{2000};  // a burst never waits longer than this
    std::chrono::milliseconds users_settle{2000};   // before the index rebuild
    std::chrono::milliseconds users_busy_wait{1000};  // when the console edits accounts
    std::chrono::milliseconds users_after{1000};    // after each round
    std::function<void()> watching;                  // called once the first watches are open
    // The settings were read before the watches existed (start-up reads them
    // before the watcher thread runs): a settings file or rule file changed,
    // added or removed since then gives one reload as soon as the watches
    // are open, so a change in that gap is not lost. Unset: nothing to catch up.
    std::optional<std::chrono::system_clock::time_point> read_since;
    // While CONF cannot be watched for want of inotify instances or watches
    // (EMFILE, ENOSPC, ...), the watcher tries again after this wait.
    std::chrono::milliseconds reopen_wait{5000};
};

// The configuration-folder loop: watches CONF and FILTER of the folder map
// and calls `on_burst` once per settled burst until `quit` is set (or
// i_quit). Returns at once (0) when CONF is missing from the map or is no
// folder; 1 after `quit`. A CONF that cannot be watched for want of
// resources is tried again every `reopen_wait` (a reload follows once it
// can be: changes in between were not seen). A FILTER folder that appears
// or comes back later is watched from then on, and counts as a change.
int watch_config_folder(const ManualResetEvent& quit, const std::function<void()>& on_burst,
                        const WatcherTimings& timings = {});

// The account-folder loop: watches the USERS folder of every served domain
// for account folders added, removed or renamed and calls `on_change` after
// the settle time, until `quit`. Returns 0 when a USERS folder cannot be
// watched, 1 after `quit`.
int watch_users_folders(const ManualResetEvent& quit, const std::function<void()>& on_change,
                        const WatcherTimings& timings = {});
// The USERS folders the account-folder watcher watches now.
std::vector<std::string> users_watch_list();

// A netlink route socket subscribed to IPv4/IPv6 address changes.
class NetChangeWatch {
public:
    NetChangeWatch() = default;
    ~NetChangeWatch();
    NetChangeWatch(const NetChangeWatch&) = delete;
    NetChangeWatch& operator=(const NetChangeWatch&) = delete;

    bool open();
    void close();
    int fd() const { return fd_; }
    // Waits for an address change or `quit`. 1 changed (the pending
    // notifications are consumed), 0 quit, -1 error.
    int wait(const ManualResetEvent& quit);

private:
    int fd_ = -1;
};

// The connection test: a non-loopback interface is up with an address and,
// when QOR_NET_CHECK_ADDRESS ("host:port", numeric address) is set, a TCP
// connection to it succeeds within 5 s. Nothing leaves the machine when it
// is not set.
bool net_connection_available();

// One connection test's consequence: the notices and, after an outage, one
// service restart. Updates i_net_was_down.
void net_change_checked(bool reachable);

} // namespace qor

void APP_watchers_register_services(const std::function<void(qor::WatcherServices&)>& edit);

// Thread bodies (each returns 0). The configuration watcher sends its
// reload to `window` when given (the service host), else tells the console.
// `watching`, when given, is called once the configuration folder is watched
// (or once the thread ends without watching it).
int APP_CONFWATCH_THREAD(std::weak_ptr<CSimpleDlg> window, const std::function<void()>& watching = nullptr);
int APP_USERSWATCH_THREAD();
int APP_NETCHANGE_THREAD();

// Start the thread bodies as counted threads; false when no thread could be
// started.
bool APP_start_confwatch_thread(std::weak_ptr<CSimpleDlg> window, std::function<void()> watching = nullptr);
bool APP_start_userswatch_thread();
bool APP_start_netchange_thread();

// Starts one LDAP account synchronisation (APP_LDAPRESCAN_THREAD,
// config/LdapSync.h) as a counted watcher thread; false when no thread
// could be started.
bool APP_start_ldaprescan_thread();

// Makes the service host start APP_start_ldaprescan_thread at service start,
// on its polling timer and after a change of the directory settings.
void APP_register_ldap_services();
