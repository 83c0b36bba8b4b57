// CleanUpTimer: idle limits, kick requests, the deletion of finished
// sessions, and the final pass at shutdown.
#include "server/SessionReaper.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/AppState.h"
#include "core/Trace.h"
#include "platform/CaseFold.h"
#include "server/AppCmdProcessor.h"
#include "server/AppSrvListener.h"
#include "server/SessionLinger.h"

namespace {

std::mutex g_services_mu;
ReaperServices g_services;

ReaperServices services()
{
    std::lock_guard<std::mutex> g(g_services_mu);
    return g_services;
}

ReaperSessionView view_of(const ReaperServices& svc, AppCmdProcessor& s)
{
    if (svc.session_view) {
        try {
            return svc.session_view(s);
        } catch (...) {
        }
    }
    return {};
}

bool tracing() { return i_conf_debug_level.load() > 0; }

// A snapshot of a map's sessions, taken under the maps' lock; the passes
// work on it without holding the lock (a worker that retires its session
// meanwhile must not wait for the reaper).
std::vector<SessionPtr> snapshot(const SessionMap& map)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    std::vector<SessionPtr> out;
    out.reserve(map.size());
    for (const auto& entry : map)
        if (entry.second) out.push_back(entry.second);
    return out;
}

// The loop whose sessions this pass looks at (null: every session).
thread_local HostLoop* t_pass_loop = nullptr;

bool skip(const AppCmdProcessor& s)
{
    if (t_pass_loop != nullptr && s.host_loop() != t_pass_loop) return true;
    return s.i_object_tag.load() != kTagLiveSession || s.i_destructed.load() != 0;
}

// How long an APPEND message may pause before its session is ended.
constexpr int64_t kAppendIdlePlainMs = 30000;
constexpr int64_t kAppendIdleTlsMs = 60000;

// Nothing of the session runs: no command, no thread, no send, no data.
bool idle_of_work(const AppCmdProcessor& s)
{
    return s.i_running.load() <= 0 && s.i_threads.load() <= 0 && s.i_sending.load() == 0 &&
           s.i_data_worker.load() == 0;
}

// Texts a worker may be changing: read only while no thread of the
// session runs.
std::string quiet_text(const AppCmdProcessor& s, const std::string& text)
{
    return s.i_threads.load() <= 0 ? text : std::string("(busy)");
}

void trace_pass2(const char* kind, int mode, int place, int total, AppCmdProcessor& s, int64_t idle,
                 const ReaperSessionView& v, bool with_user)
{
    int fd = s.h_detached_socket.load();
    std::string command = quiet_text(s, s.s_command);
    if (with_user) {
        std::string user = quiet_text(s, s.s_user_name);
        UTL_log_tracef("<TRACE> %s(%d): PASS %s - give up# %d/%d pro:%d Lcmd:%s Rcmd:%d thrd:%d tickdiff:%d ssl:%d "
                       "msock:%d closestate:%d logoutstate:%d username:%s",
                       "CleanUpTimer", mode, kind, place, total, s.i_protocol, command.c_str(), s.i_running.load(),
                       s.i_threads.load(), static_cast<int>(idle), s.i_tls_on.load(), fd < 0 ? 0 : fd,
                       s.i_close_state.load(), v.logout_state, user.c_str());
    } else {
        UTL_log_tracef("<TRACE> %s(%d): PASS %s - garbage# %d/%d pro:%d Lcmd:%s Rcmd:%d thrd:%d tickdiff:%d ssl:%d "
                       "msock:%d closestate:%d logoutstate:%d",
                       "CleanUpTimer", mode, kind, place, total, s.i_protocol, command.c_str(), s.i_running.load(),
                       s.i_threads.load(), static_cast<int>(idle), s.i_tls_on.load(), fd < 0 ? 0 : fd,
                       s.i_close_state.load(), v.logout_state);
    }
}

// Pass 1 over the live sessions; returns the number removed.
int pass_live(int mode, const ReaperServices& svc)
{
    std::vector<SessionPtr> sessions = snapshot(cmap_sessions_live);
    const int online = static_cast<int>(sessions.size());
    int removed = 0;
    const int64_t now = APP_tick_ms();
    const bool kick = i_pipe_kickuser.load() != 0;
    const std::string kick_name = kick ? s_pipe_kickuser_name.get() : std::string();
    for (const SessionPtr& session : sessions) {
        AppCmdProcessor& s = *session;
        if (skip(s)) continue;
        const int64_t idle = now - s.t_last_activity.load();
        int64_t limit = APP_session_idle_limit_ms(s.i_protocol);
        // An APPEND message that stops coming ends its session sooner.
        if (s.i_append_receiving.load() != 0)
            limit = std::min<int64_t>(limit, s.i_tls_on.load() ? kAppendIdleTlsMs : kAppendIdlePlainMs);

        // Fields the handlers change are read only while no command of the
        // session runs; a busy session is looked at again next pass.
        const bool quiet = s.i_running.load() <= 0 && s.i_threads.load() <= 0;
        if (quiet && s.i_protocol == kProtocolImap && idle > 5000) {
            ReaperSessionView v = view_of(svc, s);
            if (!v.watcher_running && qor::ascii_iequal(v.selected_folder, "INBOX") &&
                qor::ascii_iequal(s.s_command, "IDLE") && !v.watched_path.empty() && svc.create_folder_monitor) {
                svc.create_folder_monitor(s, v.watched_path);
                s.WriteCrashReport("RECREATE_FOLDER_MONITOR_INBOX");
            }
        }
        if (kick && quiet && !s.s_user_name.empty() && qor::casefold_equal(s.s_user_name, kick_name))
            s.i_expire_now = 1;

        const bool login_overdue = (s.i_protocol == kProtocolImap || s.i_protocol == kProtocolPop3) &&
                                   s.i_logged_in.load() == 0 && now - s.t_connected.load() > kLoginWaitMs;
        if (idle <= limit && !login_overdue && i_quit.load() == 0 && s.i_expire_now.load() == 0) continue;
        s.KillMySelf();
        if (i_quit.load() == 1) s.WriteCrashReport("QUIT_APPLICATION");
        if (idle_of_work(s)) {
            SessionPtr owner = APP_remove_live_session(&s);
            if (owner) {
                AppCmdProcessor::DeleteMe(owner);
                ++removed;
            }
        } else {
            ++s.n_delete_give_up;
        }
    }
    if (tracing())
        UTL_log_tracef("<TRACE> %s(%d): PASS1 - now online: %d connections removed(idle): %d connections",
                       "CleanUpTimer", mode, online, removed);
    return removed;
}

// Pass 2 over the retired sessions; returns the number removed.
int pass_garbage(int mode, const ReaperServices& svc, int& total)
{
    std::vector<SessionPtr> sessions = snapshot(cmap_sessions_garbage);
    total = static_cast<int>(sessions.size());
    int removed = 0;
    int place = 0;
    for (const SessionPtr& session : sessions) {
        ++place;
        AppCmdProcessor& s = *session;
        if (skip(s)) continue;
        if (mode == 1) {
            s.KillMySelf();
            bool timed_out = false;
            const auto start = std::chrono::steady_clock::now();
            while (s.i_threads.load() > 0 || s.i_running.load() >= 1) {
                if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(10000)) {
                    timed_out = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            SessionPtr owner = APP_remove_garbage_session(&s);
            if (timed_out) {
                i_sessions_leaked.fetch_add(1);
                {
                    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
                    cmap_sessions_leaked.emplace(&s, owner ? owner : session);
                }
                s.WriteCrashReport("CleanUpTimer - wait timeout for deleting");
            } else if (owner) {
                AppCmdProcessor::DeleteMe(owner);
            }
            ++removed;
            continue;
        }
        const int64_t idle = APP_tick_ms() - s.t_last_activity.load();
        s.KillMySelf();
        // The handlers' texts are read only while no thread of the session
        // runs (a worker may be changing them).
        const bool working = !idle_of_work(s);
        ReaperSessionView v = working ? ReaperSessionView{} : view_of(svc, s);
        if (working) v.logout_state = s.i_logging_out.load();
        const bool busy = working || v.close_expunging;
        const bool closed = s.socket_fd() < 0 && !s.IsDetached();
        // One whose connection is over and of which nothing runs goes now
        // (its release was missed); others 5 s after their last activity.
        if (idle <= 5000 && (!closed || busy)) continue;  // not counted; the next pass sees it again
        if (busy) {
            ++s.n_delete_give_up;
            if (tracing()) trace_pass2("2.6", mode, place, total, s, idle, v, true);
            s.WriteCrashReport("ERR-2.6");
            if (s.i_threads.load() > 0 && s.socket_fd() >= 0 && s.i_bulk_sending.load() && v.logout_state == 2) {
                // Makes the worker's blocked send return. Shut down, not
                // closed: the worker still holds the descriptor, and a closed
                // number could be reused under it.
                ::shutdown(s.socket_fd(), SHUT_RDWR);
            }
            continue;
        }
        if (tracing()) trace_pass2("2.5", mode, place, total, s, idle, v, false);
        SessionPtr owner = APP_remove_garbage_session(&s);
        if (owner) AppCmdProcessor::DeleteMe(owner);
        ++removed;
    }
    return removed;
}

} // namespace

void APP_release_finished_session(AppCmdProcessor& s)
{
    try {
        if (s.i_destructed.load() != 0 || s.socket_fd() >= 0 || s.IsDetached() || !idle_of_work(s)) return;
        if (s.i_close_running.load() != 0) return;
        SessionPtr owner = APP_remove_garbage_session(&s);
        if (!owner) owner = APP_remove_live_session(&s);
        if (owner) AppCmdProcessor::DeleteMe(owner);
    } catch (...) {
        // The reaper's pass frees it instead.
    }
}

int64_t APP_session_idle_limit_ms(int protocol)
{
    int seconds;
    switch (protocol) {
    case kProtocolImap: seconds = i_conf_imap_connection_timeout.load(); break;
    case kProtocolPop3: seconds = i_conf_pop3_connection_timeout.load(); break;
    default: seconds = i_conf_conn_idle_timeout.load(); break;
    }
    return static_cast<int64_t>(seconds) * 1000;
}

int APP_expire_sessions_of_user(const std::string& user)
{
    std::string name = user;
    if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
    if (name.empty()) return 0;
    int marked = 0;
    for (const SessionPtr& session : snapshot(cmap_sessions_live)) {
        AppCmdProcessor& s = *session;
        if (skip(s)) continue;
        // The user name is read only while no command of the session runs;
        // a busy session is left to the reaper's own passes.
        if (s.i_running.load() > 0 || s.i_threads.load() > 0 || s.s_user_name.empty()) continue;
        std::string session_user = s.s_user_name;
        if (const auto at = session_user.find('@'); at != std::string::npos) session_user.resize(at);
        if (!qor::casefold_equal(session_user, name)) continue;
        s.i_expire_now = 1;
        ++marked;
    }
    return marked;
}

void CleanUpTimer(int mode, HostLoop* loop)
{
    struct Scope {
        explicit Scope(HostLoop* l) { t_pass_loop = l; }
        ~Scope() { t_pass_loop = nullptr; }
    } scope{loop};
    try {
        if (tracing()) UTL_log_tracef("<TRACE> %s(%d): ENTER", "CleanUpTimer", mode);
        const ReaperServices svc = services();
        pass_live(mode, svc);
        int total = 0;
        int removed = pass_garbage(mode, svc, total);
        // At shutdown connections still lingering after their last reply
        // are closed now (the loop no longer serves them).
        if (mode == 1) APP_linger_close_all(loop);
        if (tracing())
            UTL_log_tracef("<TRACE> %s(%d): LEAVE - total garbage: %d removed: %d", "CleanUpTimer", mode, total,
                           removed);
    } catch (...) {
        // A failed pass ends the call; the next one starts afresh.
    }
}

void APP_reaper_register_services(const std::function<void(ReaperServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mu);
    edit(g_services);
}
