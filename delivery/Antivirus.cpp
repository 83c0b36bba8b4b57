// Antivirus hand-off: scanner choice, one scan per message file, the warning
// about the desktop program at service start.
#include "delivery/Antivirus.h"

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "core/FileSystem.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/Text.h"
#include "core/Trace.h"
#include "platform/Event.h"
#include "platform/Utf16.h"
#include "server/AppStartup.h"
#include "server/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <vector>

extern char** environ;

std::atomic<int> i_antivirus_nod32{0};
std::atomic<int> i_antivirus_avast{0};
std::atomic<int> i_antivirus_active{0};
std::atomic<unsigned> i_av_scanned{0};
std::atomic<unsigned> i_av_infected{0};
std::atomic<unsigned> i_av_skipped{0};
std::atomic<int> i_av_running{0};

namespace {

constexpr const char* kRoutine = "UTL_is_infected_by_virus";
constexpr int kMaxScans = 8;
constexpr std::size_t kMaxPathUnits = 260;
// Exit code a scanner still running at the end of the wait reads as.
constexpr int kStillRunning = 259;


std::atomic<long long> g_timeout_ms{30000};
std::atomic<long long> g_slot_wait_ms{60000};

// The scanner slots: a scan waits here for one of the kMaxScans places.
std::mutex g_slot_mu;
std::condition_variable g_slot_cv;

// Takes a place among the running scans, waiting for one at most the slot
// wait; false when none came free in time or the service began to stop.
bool take_scan_slot()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_slot_wait_ms.load());
    std::unique_lock<std::mutex> lk(g_slot_mu);
    for (;;) {
        if (i_quit.load() != 0) return false;
        const int running = i_av_running.load();
        if (running < kMaxScans) {
            i_av_running = running + 1;
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Woken by a slot given back; the stop request is looked at every 100 ms.
        g_slot_cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(100)));
    }
}

void give_back_scan_slot()
{
    {
        std::lock_guard<std::mutex> g(g_slot_mu);
        i_av_running.fetch_sub(1);
    }
    g_slot_cv.notify_one();
}

enum class Profile { none, nod32, avast };

// The scanner a scan uses, copied whole under the lock, so a reload while
// scans run never mixes the old path with the new switches.
struct Scanner {
    Profile profile = Profile::none;
    std::string path;
    std::string params;
};

std::mutex g_scanner_mu;
Scanner g_scanner;

bool tracing() { return i_conf_debug_level.load() > 0; }

void trace_leave(const std::string& detail)
{
    if (tracing()) UTL_log_tracef("<TRACE> %s(LEAVE:%s)", kRoutine, detail.c_str());
}

void journal_information(const std::string& text)
{
    JournalEvent ev;
    ev.type = kJournalSystem;
    ev.action = "system";
    ev.result = "information";
    ev.info = text;
    UTL_log_write_journal(0, ev);
}

// The parameter setting split at blanks (tabs too); empty pieces dropped.
std::vector<std::string> split_blanks(const std::string& text)
{
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!piece.empty()) out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

int pidfd_open(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// The exit code of a wait status (128 + the signal for a process a signal
// ended, which also goes to `signal_number`).
int exit_code_of(int status, int* signal_number)
{
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (signal_number != nullptr) *signal_number = sig;
    return 128 + sig;
}

// Reaps `pid` when it has ended; true with its exit code.
bool reap_if_done(pid_t pid, int& exit_code, int* signal_number)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return false;
    exit_code = exit_code_of(status, signal_number);
    return true;
}

void kill_and_reap(pid_t pid)
{
    ::kill(-pid, SIGKILL);  // the scanner leads its own group: its helpers go too
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the scanner to end, at most the scan time-out, or until the
// service begins to stop. The exit code (with the signal in
// `signal_number` when one ended it), or kStillRunning after the scanner was
// killed and reaped.
int wait_for_scanner(pid_t pid, int* signal_number)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_timeout_ms.load());
    int code = 0;
    int pidfd = pidfd_open(pid);
    if (pidfd >= 0) {
        for (;;) {
            pollfd fds[2] = {{pidfd, POLLIN, 0}, {h_quit_event.fd(), POLLIN, 0}};
            int n = ::poll(fds, 2, poll_timeout_ms(deadline));
            if (n < 0 && errno == EINTR) continue;
            if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
            if (n == 0 || n < 0 || fds[1].revents != 0 || i_quit.load() != 0) {
                ::close(pidfd);
                if (reap_if_done(pid, code, signal_number)) return code;
                kill_and_reap(pid);
                return kStillRunning;
            }
        }
        ::close(pidfd);
        while (!reap_if_done(pid, code, signal_number)) {
            // The pidfd said the process ended; the zombie is there to reap.
            int status = 0;
            pid_t r = ::waitpid(pid, &status, 0);
            if (r == pid) return exit_code_of(status, signal_number);
            if (r < 0 && errno != EINTR) return kStillRunning;
        }
        return code;
    }
    // Kernels without pidfd: look again every 20 ms until the deadline.
    for (;;) {
        if (reap_if_done(pid, code, signal_number)) return code;
        if (std::chrono::steady_clock::now() >= deadline || i_quit.load() != 0) {
            kill_and_reap(pid);
            return kStillRunning;
        }
        h_quit_event.wait(std::chrono::milliseconds(20));
    }
}

// Starts the scanner; its pid, or -1 when it cannot be started.
pid_t start_scanner(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Settles one profile: 1 when the configured scanner program exists. There
// is no second place to look: Linux has no standard folder for either
// profile's scanner.
int find_scanner(const qor::SharedText& path)
{
    return UTL_fs_file_exists(path.get()) ? 1 : 0;
}

}  // namespace

namespace qor {
void antivirus_set_scan_timeout(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }
void antivirus_set_slot_wait(std::chrono::milliseconds wait) { g_slot_wait_ms = wait.count(); }
}  // namespace qor

void APP_load_antivirus_settings()
{
    auto take = [](const char* key, qor::SharedText& target, bool is_params) {
        auto v = cmap_config.get(key);
        if (!v) return;
        if (is_params && qor::ascii_iequals(*v, "DEFAULT")) return;
        target.set(*v);
    };
    take("ANTIVIRUS_NOD32_CMDLINE", s_av_nod32_cmdline, false);
    take("ANTIVIRUS_NOD32_PARAMETER", s_av_nod32_params, true);
    take("ANTIVIRUS_AVAST_CMDLINE", s_av_avast_cmdline, false);
    take("ANTIVIRUS_AVAST_PARAMETER", s_av_avast_params, true);

    int nod32 = find_scanner(s_av_nod32_cmdline);
    int avast = find_scanner(s_av_avast_cmdline);
    int active = 0;
    const std::string chosen = cmap_config.value("ANTIVIRUS_ENABLED");
    if (qor::ascii_iequals(chosen, "NOD32")) {
        avast = 0;
        if (nod32 == 1)
            active = 1;
        else
            journal_information("NOD32 command line scanner could not be found");
    } else if (qor::ascii_iequals(chosen, "AVAST")) {
        nod32 = 0;
        if (avast == 1)
            active = 1;
        else
            journal_information("AVAST command line scanner could not be found");
    }

    std::lock_guard<std::mutex> g(g_scanner_mu);
    i_antivirus_nod32 = nod32;
    i_antivirus_avast = avast;
    i_antivirus_active = active;
    g_scanner = Scanner{};
    if (active && nod32) g_scanner = {Profile::nod32, s_av_nod32_cmdline.get(), s_av_nod32_params.get()};
    if (active && avast) g_scanner = {Profile::avast, s_av_avast_cmdline.get(), s_av_avast_params.get()};
}

int UTL_is_infected_by_virus(const std::string& message_path, std::string* not_scanned_reason)
{
    if (tracing()) UTL_log_tracef("<TRACE> %s(ENTER)", kRoutine);
    auto not_scanned = [&](const char* reason) {
        if (not_scanned_reason != nullptr) *not_scanned_reason = reason;
        return -1;
    };
    try {
        Scanner scanner;
        {
            std::lock_guard<std::mutex> g(g_scanner_mu);
            scanner = g_scanner;
        }
        if (qor::utf16_length(message_path) > kMaxPathUnits || i_antivirus_active.load() == 0 ||
            scanner.profile == Profile::none) {
            trace_leave("1");
            return 0;
        }
        if (i_quit.load() != 0) {
            trace_leave("1");
            return not_scanned("service stopping");
        }
        // While every scanner place is taken the scan waits (bounded) for
        // one: a message is never passed on unscanned because of the load.
        if (!take_scan_slot()) {
            if (i_quit.load() == 0) i_av_skipped.fetch_add(1);
            trace_leave("1");
            return not_scanned(i_quit.load() != 0 ? "service stopping" : "no virus scanner free");
        }

        // From here on the running count goes down again on every way out.
        struct RunningSlot {
            ~RunningSlot() { give_back_scan_slot(); }
        } slot;

        std::vector<std::string> args{scanner.path};
        std::vector<std::string> params = split_blanks(scanner.params);
        if (scanner.profile == Profile::nod32) {
            args.push_back(message_path);
            args.insert(args.end(), params.begin(), params.end());
        } else {
            args.insert(args.end(), params.begin(), params.end());
            args.push_back(message_path);
        }

        // A scanner that could not run, was cut off or reported a failure of
        // its own gave no verdict: the message is not scanned, never clean.
        int result = 0;
        int exit_code = 0;
        pid_t pid = start_scanner(args);
        if (pid < 0) {
            UTL_gui_send_server_activity_if_changed(kNoticeError,
                                                    "antivirus software fails to start, virus scan has been stopped",
                                                    "16");
            result = -1;
            if (not_scanned_reason != nullptr) *not_scanned_reason = "virus scanner fails to start";
        } else {
            i_av_scanned.fetch_add(1);
            int signal_number = 0;
            exit_code = wait_for_scanner(pid, &signal_number);
            bool failure = false;
            if (exit_code == kStillRunning) {
                // Cut off (time-out or stop).
                failure = true;
                if (not_scanned_reason != nullptr)
                    *not_scanned_reason = i_quit.load() != 0 ? "service stopping" : "virus scanner time-out";
            } else if (signal_number != 0) {
                // Ended by a signal: the exit code is no answer of the scanner.
                failure = true;
                if (not_scanned_reason != nullptr)
                    *not_scanned_reason = "virus scanner ended by signal " + std::to_string(signal_number);
            } else {
                if (scanner.profile == Profile::nod32) {
                    if (exit_code == 1 || exit_code == 50) result = 1;
                    failure = exit_code == 10 || exit_code == 100;
                } else {
                    if (exit_code == 1) result = 1;
                    failure = exit_code >= 2;
                }
                if (failure && not_scanned_reason != nullptr)
                    *not_scanned_reason = "virus scanner failure, exit code " + std::to_string(exit_code);
            }
            if (failure) {
                i_av_skipped.fetch_add(1);
                result = -1;
            }
        }
        if (result == 1) i_av_infected.fetch_add(1);
        const std::string record = std::to_string(i_av_scanned.load()) + ":" + std::to_string(i_av_infected.load()) +
                                   ":" + std::to_string(i_av_skipped.load());
        UTL_gui_send_record(3, 1, 7, record, std::string());
        if (tracing())
            UTL_log_tracef("<TRACE> %s(LEAVE:3:%s EXITCODE:%d)", kRoutine, record.c_str(), exit_code);
        return result;
    } catch (...) {
        return not_scanned("scan failed");
    }
}

void APP_warn_avast_installed()
{
    if (UTL_fs_file_exists(s_av_avast_ui_path.get()))
        UTL_gui_send_server_activity_if_changed(
            kNoticeError,
            "Warning: Avast antivirus detected and it will interrupt mail delivery to mail servers that have "
            "10(+)-seconds-delayed welcome messages. Please turn off Avast mail protection feature completely",
            "171");
}

void APP_register_antivirus_services()
{
    APP_config_register_services([](qor::ConfigServices& s) { s.load_antivirus_settings = APP_load_antivirus_settings; });
    APP_service_host_register_services([](qor::ServiceHostServices& s) { s.warn_avast_installed = APP_warn_avast_installed; });
}
