// IDLE and the folder monitor: one thread, APP_IMAP_FOLDER_MONITOR_THREAD,
// watches the selected folders of all IMAP sessions with one inotify
// descriptor. A folder's burst of changes settles (150 ms without another
// change, at most 1 s) before the sessions that selected it are told; a
// session idling in IDLE then brings its index up to date and gets the
// lines pushed. The push runs under the session's command lock, so it never
// lands inside a command's output, and a session that is running a command
// just then is asked again a moment later.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/AppState.h"
#include "mailbox/ImapCommands.h"
#include "platform/CaseFold.h"
#include "platform/Threads.h"
#include "server/AppStartup.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSettleQuiet = std::chrono::milliseconds(150);
constexpr auto kSettleMax = std::chrono::milliseconds(1000);
constexpr auto kRetryBusy = std::chrono::milliseconds(50);
constexpr auto kPurgeEvery = std::chrono::seconds(30);
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct WatchedFolder {
    std::string folder;
    std::vector<std::weak_ptr<AppCmdProcessor>> sessions;
    bool dirty = false;
    Clock::time_point first_change{};
    Clock::time_point last_change{};
};

struct Monitor {
    std::mutex mu;
    int fd = -1;
    int wake = -1;
    bool running = false;
    std::unordered_map<int, WatchedFolder> by_wd;
    std::unordered_map<const AppCmdProcessor*, int> wd_of;
};

Monitor& monitor()
{
    static Monitor* m = new Monitor();  // lives as long as the process; the thread may outlast main
    return *m;
}

// Under m.mu: the session leaves the watch it had; an unused watch goes.
void forget_session(Monitor& m, const AppCmdProcessor* session)
{
    auto it = m.wd_of.find(session);
    if (it == m.wd_of.end()) return;
    const int wd = it->second;
    m.wd_of.erase(it);
    auto w = m.by_wd.find(wd);
    if (w == m.by_wd.end()) return;
    auto& list = w->second.sessions;
    for (auto s = list.begin(); s != list.end();) {
        auto p = s->lock();
        if (!p || p.get() == session) s = list.erase(s);
        else ++s;
    }
    if (list.empty()) {
        ::inotify_rm_watch(m.fd, wd);
        m.by_wd.erase(w);
    }
}

// Under m.mu: drops sessions that are gone and watches nobody uses.
void purge(Monitor& m)
{
    for (auto w = m.by_wd.begin(); w != m.by_wd.end();) {
        auto& list = w->second.sessions;
        for (auto s = list.begin(); s != list.end();) {
            if (s->expired()) s = list.erase(s);
            else ++s;
        }
        if (list.empty()) {
            ::inotify_rm_watch(m.fd, w->first);
            w = m.by_wd.erase(w);
        } else {
            ++w;
        }
    }
    for (auto it = m.wd_of.begin(); it != m.wd_of.end();) {
        if (!m.by_wd.count(it->second)) it = m.wd_of.erase(it);
        else ++it;
    }
}

void read_events(Monitor& m)
{
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(m.fd, buffer, sizeof buffer);
        if (n <= 0) return;
        const auto now = Clock::now();
        std::lock_guard<std::mutex> g(m.mu);
        for (char* p = buffer; p < buffer + n;) {
            auto* ev = reinterpret_cast<struct inotify_event*>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                for (auto& [wd, w] : m.by_wd) {
                    (void)wd;
                    if (!w.dirty) w.first_change = now;
                    w.dirty = true;
                    w.last_change = now;
                }
                continue;
            }
            auto it = m.by_wd.find(ev->wd);
            if (it == m.by_wd.end()) continue;
            if (ev->mask & IN_IGNORED) {
                // The folder went away: its sessions are told once more.
                it->second.dirty = true;
                it->second.last_change = it->second.first_change = now - kSettleMax;
                continue;
            }
            // Temporary files of whole-file writes begin with ".".
            if (ev->len > 0 && ev->name[0] == '.') continue;
            WatchedFolder& w = it->second;
            if (!w.dirty) w.first_change = now;
            w.dirty = true;
            w.last_change = now;
        }
    }
}

// Tells one session; false when it was busy and must be asked again.
bool push_to(const SessionPtr& s)
{
    if (s->i_object_tag.load() != kTagLiveSession || s->IsStopping(1) || s->i_imap_ended.load()) return true;
    std::unique_lock<std::recursive_mutex> exec(s->cs_imap_exec, std::try_to_lock);
    if (!exec.owns_lock()) return false;
    s->i_rescan_wanted = 1;
    s->IMAP_ZZZZ_notify_changes("IDLE");
    return true;
}

void monitor_loop()
{
    Monitor& m = monitor();
    std::vector<std::weak_ptr<AppCmdProcessor>> retry;
    auto last_purge = Clock::now();
    while (i_quit.load() == 0) {
        auto now = Clock::now();
        // Time to the next settled burst or retry.
        int timeout_ms = 1000;
        {
            std::lock_guard<std::mutex> g(m.mu);
            for (auto& [wd, w] : m.by_wd) {
                (void)wd;
                if (!w.dirty) continue;
                auto due = std::min(w.last_change + kSettleQuiet, w.first_change + kSettleMax);
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
                timeout_ms = std::min<int>(timeout_ms, ms < 0 ? 0 : static_cast<int>(ms) + 1);
            }
        }
        if (!retry.empty()) timeout_ms = std::min<int>(timeout_ms, static_cast<int>(kRetryBusy.count()));
        struct pollfd fds[3] = {{m.fd, POLLIN, 0}, {m.wake, POLLIN, 0}, {h_quit_event.fd(), POLLIN, 0}};
        const int r = ::poll(fds, 3, timeout_ms);
        if (i_quit.load() != 0 || h_quit_event.is_set()) break;
        if (r < 0 && errno != EINTR) break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v = 0;
            ssize_t n = ::read(m.wake, &v, sizeof v);
            (void)n;
        }
        if (r > 0 && (fds[0].revents & POLLIN)) read_events(m);

        now = Clock::now();
        std::vector<std::weak_ptr<AppCmdProcessor>> due;
        due.swap(retry);
        {
            std::lock_guard<std::mutex> g(m.mu);
            for (auto& [wd, w] : m.by_wd) {
                (void)wd;
                if (!w.dirty) continue;
                if (now < w.last_change + kSettleQuiet && now < w.first_change + kSettleMax) continue;
                w.dirty = false;
                for (const auto& s : w.sessions) due.push_back(s);
            }
            if (now - last_purge > kPurgeEvery) {
                purge(m);
                last_purge = now;
            }
        }
        for (const auto& weak : due) {
            SessionPtr s = weak.lock();
            if (!s) continue;
            try {
                if (!push_to(s)) retry.push_back(weak);
            } catch (...) {
            }
        }
    }
    std::lock_guard<std::mutex> g(monitor().mu);
    monitor().running = false;
}

} // namespace

int APP_IMAP_FOLDER_MONITOR_THREAD()
{
    try {
        monitor_loop();
    } catch (...) {
        std::lock_guard<std::mutex> g(monitor().mu);
        monitor().running = false;
    }
    return 0;
}

void APP_imap_monitor_watch(const SessionPtr& session, const std::string& real_folder)
{
    if (!session) return;
    Monitor& m = monitor();
    std::lock_guard<std::mutex> g(m.mu);
    forget_session(m, session.get());
    if (real_folder.empty() || i_quit.load() != 0) return;
    if (m.fd < 0) {
        m.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m.fd < 0) return;
    }
    if (m.wake < 0) {
        m.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m.wake < 0) return;
    }
    if (!m.running) {
        m.running = start_counted_thread("qor-imap-watch", i_threads_watchers, [] { APP_IMAP_FOLDER_MONITOR_THREAD(); });
        if (!m.running) return;
    }
    const int wd = ::inotify_add_watch(m.fd, real_folder.c_str(), kWatchMask);
    if (wd < 0) return;
    WatchedFolder& w = m.by_wd[wd];
    if (w.folder.empty()) w.folder = real_folder;
    w.sessions.push_back(session);
    m.wd_of[session.get()] = wd;
    uint64_t one = 1;
    ssize_t n = ::write(m.wake, &one, sizeof one);
    (void)n;
}

std::size_t APP_imap_monitor_sessions()
{
    std::lock_guard<std::mutex> g(monitor().mu);
    return monitor().wd_of.size();
}

std::size_t APP_imap_monitor_folders()
{
    std::lock_guard<std::mutex> g(monitor().mu);
    return monitor().by_wd.size();
}

// ---- the session side --------------------------------------------------------

int AppCmdProcessor::IMAP_ZZZZ_create_folder_monitor(const std::string& folder)
{
    try {
        if (i_protocol != kProtocolImap) return 0;
        const std::string target = i_imap_ended.load() ? std::string() : folder;
        s_watched_folder = target;
        SessionPtr self = shared_from_this();
        APP_imap_monitor_watch(self, target);
    } catch (...) {
        // A session not owned by a shared pointer (never so for accepted
        // sessions) is not watched.
    }
    return 0;
}

int AppCmdProcessor::IMAP_ZZZZ_notify_changes(const std::string& word)
{
    (void)word;
    if (i_imap_ended.load() || IsStopping(1) || i_notify_running.exchange(1) != 0) return 0;
    struct Clear {
        std::atomic<int>& flag;
        ~Clear() { flag = 0; }
    } clear{i_notify_running};
    try {
        // Changes reach a client only while it idles; otherwise the next
        // NOOP, CHECK or IDLE reports them.
        if (!i_idle) return 1;
        // The report's lines as they are: EXPUNGE for each message gone,
        // FETCH for flags changed, and EXISTS (with RECENT) whenever the
        // count the client holds after the EXPUNGE lines is not the count.
        std::string lines;
        if (IMAP_ZZZZ_report_changes(1, lines) == -1) return 1;
        if (!lines.empty()) SendDirectMsgThread(lines);
    } catch (...) {
    }
    return 1;
}

int AppCmdProcessor::IMAP_IDLE(const std::string& tag, const std::string& args)
{
    (void)args;
    try {
        if (i_idle) {
            i_idle = 0;
            SendDirectMsgThread(tag + " OK IDLE terminated\r\n");
            return 0;
        }
        i_idle = 1;
        i_idle_used = 1;
        SendDirectMsgThread("+ idling\r\n");
        // What changed before the client began to idle.
        std::string lines;
        if (IMAP_ZZZZ_report_changes(1, lines) != -1 && !lines.empty()) SendDirectMsgThread(lines);
        if (s_watched_folder.empty() && !a_selected_paths.empty())
            IMAP_ZZZZ_create_folder_monitor(a_selected_paths.front());
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::IMAP_IDLE");
    }
    return 0;
}
