// Session object: construction, start values, stop, close, retire, destroy,
// and the hand-over of the socket between the host loop and a worker.
#include "server/AppCmdProcessor.h"

#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "core/AppState.h"
#include "core/FileSystem.h"
#include "core/Status.h"
#include "core/Trace.h"
#include "platform/CaseFold.h"
#include "server/ServiceHost.h"
#include "server/SessionLinger.h"
#include "server/SessionReaper.h"

using qor::ascii_iequal;
using qor::ascii_upper;
using qor::casefold;

int64_t APP_tick_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

const char* counter_element(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return "IDH_R_APP_CMD_SMTP";
    case kProtocolImap: return "IDH_R_APP_CMD_IMAP";
    case kProtocolPop3: return "IDH_R_APP_CMD_POP3";
    default: return nullptr;
    }
}

std::atomic<int>* protocol_counter(int protocol)
{
    switch (protocol) {
    case kProtocolSmtp: return &i_sessions_smtp;
    case kProtocolImap: return &i_sessions_imap;
    case kProtocolPop3: return &i_sessions_pop3;
    default: return nullptr;
    }
}

void session_trace(const AppCmdProcessor& s, const char* text)
{
    if (i_conf_debug_level.load() <= 0) return;
    std::string line = text;
    UTL_log_write_trace(&line, 0, s.s_client_ip, s.i_session_id);
}

// Changes a protocol's live session count and sends the new value, as one
// step: records of two sessions that change the count at once go out in the
// order of their changes, so the last one sent holds the count as it stands
// (sent apart, an older value could follow the newer one and stay shown).
void change_session_count(int protocol, int delta)
{
    std::atomic<int>* counter = protocol_counter(protocol);
    if (!counter) return;
    static std::mutex& order = *new std::mutex;  // never destroyed: sessions may end during exit
    std::lock_guard<std::mutex> g(order);
    const int count = counter->fetch_add(delta) + delta;
    UTL_gui_send_record(3, 1, 8, counter_element(protocol), std::to_string(count));
}

} // namespace

AppCmdProcessor::AppCmdProcessor(int protocol, SessionListener* listener)
{
    p_listener = listener;
    i_protocol = protocol;
    ResetSession();
    i_sessions_total.fetch_add(1);
    if (protocol_counter(protocol)) {
        change_session_count(protocol, 1);
        if (protocol == kProtocolSmtp) {
            i_utf8_replies = 1;
        } else {
            s_current_path = "/";
            std::string null_folder = APP_folder("NULL");
            if (cmap_folders.contains("NULL")) MountPath("/", null_folder);
        }
        FillCommandMap();
    }
}

void AppCmdProcessor::FillCommandMap()
{
    cmap_commands.clear();
    for (const CommandRow& row : APP_command_table(i_protocol)) cmap_commands[row.word] = "1";
}

void AppCmdProcessor::ResetSession()
{
    i_object_tag = kTagLiveSession;
    i_session_id = 0;
    i_local_port = 0;
    MountMap.clear();
    cmap_account.clear();
    s_command.clear();
    s_command_flag.clear();
    s_arguments.clear();
    s_imap_tag.clear();
    s_command_log.clear();
    n_pipelined = 0;
    i_noop_batch = 0;
    s_noop_replies.clear();
    i_sasl_step = 0;
    i_idle = 0;
    i_internal_command = 0;
    i_reply_code = 550;
    s_reply_text.clear();
    s_reply.clear();
    a_reply_lines.clear();
    s_pending_reply.clear();
    s_tls_held_reply.clear();
    i_utf8_replies = 0;
    s_current_path.clear();
    h_detached_socket = -1;
    p_tls = nullptr;
    i_tls_on = 0;
    i_tls_handshake_done = 0;
    i_tls_shutdown_sent = 0;
    i_tls_freed = 0;
    i_implicit_tls = 0;
    i_tls_done_override = 0;
    i_stop = 0;
    i_destructed = 0;
    i_unregistered = 0;
    i_killed = 0;
    i_close_state = 0;
    i_watcher_released = 0;
    i_give_up = 0;
    i_alive = 1;
    i_expire_now = 0;
    t_last_activity = APP_tick_ms();
    t_connected = t_last_activity.load();
    i_running = 0;
    i_threads = 0;
    i_worker_busy = 0;
    i_sending = 0;
    i_direct_sending = 0;
    i_bulk_sending = 0;
    i_bulk_abort = 0;
    n_bytes_received = 0;
    n_bytes_sent = 0;
    i_pipe_quiet = 0;
    i_pipe_spaced = 0;
    i_expecting_data = 0;
    i_data_worker = 0;
    i_append_receiving = 0;
    i_delivering = 0;
    s_spool_path.clear();
    s_data_buffer.clear();
    n_data_size = 0;
    n_max_message_size = i_conf_smtp_maxmailsize.load();
    n_literal_size = 0;
    n_append_size = 0;
    i_rcpt_refused = 0;
    i_logged_in = 0;
    s_user_name.clear();
    s_password.clear();
    s_host.clear();
    i_utf8_smtp = 0;
    h_watcher_event = -1;
    n_delete_give_up = 0;
    s_reverse_path.clear();
    s_reverse_path_alt.clear();
    s_forward_path.clear();
    a_recipients.clear();
    i_imap_in_command = 0;
    s_imap_done_mark.clear();
    s_previous_command.clear();
    s_receive_line.clear();
}

bool AppCmdProcessor::AcceptConnection(HostLoop& loop, int fd, bool attach)
{
    p_loop = &loop;
    h_socket = fd;
    if (!attach) {
        h_detached_socket = fd;
        return true;
    }
    h_detached_socket = -1;
    return loop.attach(fd, shared_from_this(), ev_read);
}

int AppCmdProcessor::MountPath(const std::string& virtual_path, const std::string& real_folder)
{
    if (virtual_path.empty() || real_folder.empty() || virtual_path[0] != '/') return 0;
    MountMap[casefold(virtual_path)] = real_folder;
    return 1;
}

// ---- stop, close, retire ----------------------------------------------------

void AppCmdProcessor::KillMySelf()
{
    if (i_killed.exchange(1) != 0) return;
    i_stop = 1;
    i_give_up = 1;
    if (i_protocol == kProtocolImap && i_watcher_released.exchange(1) == 0 && h_watcher_event != -1) {
        // Wakes the folder-watcher thread so that it ends.
        uint64_t one = 1;
        ssize_t r = ::write(h_watcher_event, &one, sizeof one);
        (void)r;
    }
    // Workers waiting for the client to read their output give up now.
    std::lock_guard<std::mutex> g(out_mu_);
    out_cv_.notify_all();
}

void AppCmdProcessor::StopSession() { KillMySelf(); }

int AppCmdProcessor::IsStopping(int kind) const
{
    if (kind == 1) return (i_stop.load() || i_destructed.load()) ? 1 : 0;
    if (kind == 2) return i_stop.load() ? 1 : 0;
    return 0;
}

void AppCmdProcessor::Unregister()
{
    if (i_unregistered.load() != 0 || p_listener == nullptr) return;
    if (p_listener->i_object_tag.load() != kTagListener) return;
    if (i_unregistered.exchange(1) != 0) return;
    p_listener->RetireSession(this);
    // A retired session's connection is over: its descriptor goes now, not
    // when the reaper gets to the session. Posted, so that the handler that
    // retired it (QUIT, say) finishes first.
    if (p_loop != nullptr) {
        std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
        p_loop->post([weak] {
            if (auto s = weak.lock()) s->CloseConnection();
        });
    }
}

namespace {
std::mutex g_end_actions_mu;
std::vector<AppCmdProcessor::ConnectionEndAction> g_end_actions;
}  // namespace

void AppCmdProcessor::RegisterConnectionEndAction(ConnectionEndAction action)
{
    std::lock_guard<std::mutex> g(g_end_actions_mu);
    for (auto a : g_end_actions)
        if (a == action) return;
    g_end_actions.push_back(action);
}

void AppCmdProcessor::CloseConnection()
{
    if (p_loop != nullptr && !p_loop->on_host_thread()) {
        std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
        p_loop->post([weak] {
            if (auto s = weak.lock()) s->CloseConnection();
        });
        return;
    }
    try {
        if (h_socket.load() < 0) return;
        KillMySelf();
        Unregister();
        // A worker holds the socket: it hands it back (its end posts to the
        // host thread), and the close happens then.
        if (IsDetached()) return;
        // The last replies (221, +OK, BYE) leave first, unless the client
        // has gone; a client that never reads them is left to the reaper.
        if (i_alive.load() && i_close_state.load() == 0 && QueuedOutputBytes() > 0) {
            close_after_flush_ = true;
            UpdateEvents();
            return;
        }
        CloseSocketNow();
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::CloseConnection");
    }
}

void AppCmdProcessor::CloseSocketNow()
{
    const int fd = h_socket.load();
    if (fd < 0) return;
    std::vector<ConnectionEndAction> actions;
    {
        std::lock_guard<std::mutex> g(g_end_actions_mu);
        actions = g_end_actions;
    }
    for (auto action : actions) {
        try {
            action(*this);
        } catch (...) {
        }
    }
    if (p_tls != nullptr && i_tls_handshake_done.load() && i_tls_shutdown_sent.exchange(1) == 0) SSL_shutdown(p_tls);
    i_tls_on = 0;
    if (p_loop != nullptr) p_loop->detach(fd);
    // The server ends a connection that the client has not closed (QUIT,
    // LOGOUT, a refusal): its last reply must reach the client whatever the
    // client still sends (the LF of a QUIT whose CR came alone, a pipelined
    // command), so the descriptor lingers rather than being reset. A client
    // that closed, a failed connection, a session being destroyed (the
    // reaper, shutdown) and output that could not be sent close at once.
    const bool linger = i_alive.load() && i_close_state.load() == 0 && i_destructed.load() == 0 &&
                        p_loop != nullptr && p_loop->on_host_thread() && QueuedOutputBytes() == 0;
    {
        // Every writer holds out_mu_ and tests the descriptor under it, so no
        // write can reach a number that is closed (and perhaps reused).
        std::lock_guard<std::mutex> g(out_mu_);
        if (linger) {
            APP_linger_close(p_loop, fd);
        } else {
            ::close(fd);
        }
        h_socket = -1;
        i_alive = 0;
        out_queue_.clear();
        out_offset_ = 0;
        out_cv_.notify_all();
    }
    close_after_flush_ = false;
    if (i_close_state.load() == 0) i_close_state = 2;
    // A spool file of a transfer that did not end in a delivery goes with
    // the connection (a delivery running on a thread removes its own).
    // (The counts first: the path is the worker's while one runs.)
    if (i_delivering.load() == 0 && i_running.load() <= 0 && i_threads.load() <= 0 && i_data_worker.load() == 0 &&
        !s_spool_path.empty()) {
        UTL_fs_delete_file(s_spool_path);
        s_spool_path.clear();
    }
    session_trace(*this, "<CloseConnection> DONE");
    // The session goes as soon as nothing of it runs (posted: the caller may
    // still be working on it).
    if (i_destructed.load() == 0) PostRelease();
}

void AppCmdProcessor::PostRelease()
{
    if (p_loop == nullptr) return;
    std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
    p_loop->post([weak] {
        if (auto s = weak.lock()) APP_release_finished_session(*s);
    });
}

void AppCmdProcessor::OnClose(int error_code)
{
    try {
        session_trace(*this, "<OnClose> INIT");
        // The client's end of file (an orderly close, or a half-close as
        // `nc -N` and `shutdown(SHUT_WR)` make): it sends no more, but it may
        // still read. What it sent runs and every reply is sent before the
        // connection ends (ContinueAfterEof). The loop has taken the socket
        // out; it comes back for output only. A reset, a second report (the
        // connection is gone both ways) and a connection that is no longer
        // usable close at once, dropping what is queued.
        if (error_code == 0 && !input_ended_ && i_destructed.load() == 0 && i_close_state.load() == 0 &&
            i_alive.load() && h_socket.load() >= 0 && !IsDetached() && p_loop != nullptr &&
            p_loop->on_host_thread()) {
            input_ended_ = true;
            t_last_activity = APP_tick_ms();
            unsigned events = 0;
            {
                std::lock_guard<std::mutex> g(out_mu_);
                want_write_ = out_offset_ < out_queue_.size();
                if (want_write_) events |= ev_write;
            }
            if (p_loop->attach(h_socket.load(), shared_from_this(), events)) {
                session_trace(*this, "<OnClose> END OF INPUT");
                ContinueAfterEof();
                return;
            }
        }
        i_close_state = 1;
        if (i_destructed.load()) return;
        t_last_activity = APP_tick_ms();
        // SMTP data are read only by the DATA worker on the detached socket,
        // and the loop reports no close while a worker holds the socket: a
        // transfer cut off in the middle is seen (and journalled) there.
        KillMySelf();
        if (p_tls != nullptr && i_tls_shutdown_sent.exchange(1) == 0 && i_tls_handshake_done.load() &&
            !IsDetached()) {
            SSL_shutdown(p_tls);
        }
        i_tls_on = 0;
        DropOutput();
        i_alive = 0;
        i_close_state = 2;
        // The loop has detached the socket already: it is closed now.
        CloseConnection();
        session_trace(*this, "<OnClose> DONE");
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::OnClose");
    }
    i_close_state = 2;
}

void AppCmdProcessor::ContinueAfterEof()
{
    if (!input_ended_ || p_loop == nullptr || !p_loop->on_host_thread()) return;
    if (h_socket.load() < 0 || i_destructed.load() || i_close_state.load() != 0) return;
    // A command still running (on a worker, or with the socket taken) comes
    // back here when it is done.
    if (IsDetached() || input_paused_ || i_threads.load() > 0) return;
    try {
        const int fd = h_socket.load();
        // What the client sent before its end of file and that is not read
        // yet (the loop reports the end while a command holds the input).
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
        const bool tls_waiting = p_tls != nullptr && i_tls_on.load() && SSL_pending(p_tls) > 0;
        if ((waiting > 0 || tls_waiting) && !i_give_up.load()) {
            const int64_t before = n_bytes_received.load();
            OnReceive(0);
            int left = 0;
            if (::ioctl(fd, FIONREAD, &left) != 0) left = 0;
            if (h_socket.load() >= 0 && (n_bytes_received.load() != before || left != waiting)) {
                // One receive buffer per round: the loop serves the others
                // between (and a command started now comes back here).
                std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
                if (p_loop->post([weak] {
                        if (auto s = weak.lock()) s->ContinueAfterEof();
                    }))
                    return;
            }
        }
        // Everything the client sent has run (an unended line never will):
        // the connection ends once the replies have left, through the
        // lingering close.
        CloseConnection();
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::ContinueAfterEof");
    }
}

// ---- destroy ----------------------------------------------------------------

void AppCmdProcessor::RunDestroySteps()
{
    try {
        if (i_destructed.exchange(1) == 0) {
            i_sessions_total.fetch_sub(1);
            change_session_count(i_protocol, -1);
        }
        // Out of the loop for good: no notification may reach a destroyed
        // session. A socket a worker holds is left to that worker.
        if (p_loop != nullptr && h_socket >= 0 && !IsDetached() && p_loop->on_host_thread())
            p_loop->detach(h_socket);
        KillMySelf();
        // A worker may still be inside SSL_read/SSL_write on a detached
        // socket: only an attached connection gets its close notification
        // here; the SSL object is freed with the last reference.
        if (p_tls != nullptr && !IsDetached() && i_tls_shutdown_sent.exchange(1) == 0 &&
            i_tls_handshake_done.load()) {
            SSL_shutdown(p_tls);
        }
        i_tls_on = 0;
        if (!IsDetached() && (p_loop == nullptr || p_loop->on_host_thread())) {
            // Nobody else holds the socket: closed now.
            CloseSocketNow();
        } else if (h_socket.load() >= 0) {
            // Shut down, not closed: a worker still holds the fd, and closing
            // it would let the number be reused under that thread.
            ::shutdown(h_socket.load(), SHUT_RDWR);
        }
        DropOutput();
        if (i_delivering.load() == 0 && i_threads.load() <= 0 && !s_spool_path.empty())
            UTL_fs_delete_file(s_spool_path);
        i_object_tag = kTagDestroyedSession;
    } catch (...) {
        WriteCrashReport("AppCmdProcessor::~AppCmdProcessor");
    }
}

void AppCmdProcessor::DeleteMe(const std::shared_ptr<AppCmdProcessor>& session)
{
    if (!session) return;
    try {
        session->RunDestroySteps();
    } catch (...) {
        session->WriteCrashReport("AppCmdProcessor::DeleteMe");
    }
}

AppCmdProcessor::~AppCmdProcessor()
{
    if (i_destructed.load() == 0) RunDestroySteps();
    DropAppendFile();  // an upload the connection did not finish
    if (p_tls != nullptr && i_tls_freed.exchange(1) == 0) {
        SSL_free(p_tls);
        p_tls = nullptr;
    }
    if (h_socket.load() >= 0) {
        ::close(h_socket.load());
        h_socket = -1;
    }
}

// ---- socket hand-over -------------------------------------------------------

void AppCmdProcessor::DetachSocket()
{
    if (IsDetached() || h_socket.load() < 0) return;
    if (p_loop != nullptr) p_loop->detach(h_socket.load());
    h_detached_socket = h_socket.load();
}

int AppCmdProcessor::ReattachSocket()
{
    int fd = h_detached_socket.load();
    if (fd >= 0) {
        if (p_loop != nullptr && i_destructed.load() == 0 && i_close_state.load() != 2) {
            unsigned events = ReadInterest();
            {
                std::lock_guard<std::mutex> g(out_mu_);
                if (out_offset_ < out_queue_.size()) {
                    events |= ev_write;
                    want_write_ = true;
                } else {
                    want_write_ = false;
                }
            }
            p_loop->attach(fd, shared_from_this(), events);
        }
        h_detached_socket = -1;
        // Bytes handed to the worker that it did not take are commands again;
        // they run after the reply the host sends next (hence posted).
        if (p_loop != nullptr) {
            std::weak_ptr<AppCmdProcessor> weak = weak_from_this();
            p_loop->post([weak] {
                if (auto s = weak.lock()) {
                    s->ResumeInput();
                    s->ContinueAfterEof();
                }
            });
        }
    }
    return 1;
}

int AppCmdProcessor::TlsAcceptStep()
{
    if (p_tls == nullptr) return -1;
    return SSL_accept(p_tls);
}

void APP_session_worker_done(HostLoop::MessageId message, const SessionPtr& session)
{
    if (!session || session->i_object_tag.load() != kTagLiveSession) return;
    if (session->i_stop.load() != 0) {
        // The connection ended while the worker held the socket: the host
        // thread owns it again and closes it.
        session->h_detached_socket = -1;
        session->CloseConnection();
        return;
    }
    if (message == WM_SESSION_TLS_DONE) {
        // Clear text that followed STARTTLS/STLS is not taken as commands.
        session->DiscardPlainInput();
        session->ReattachSocket();
        return;
    }
    session->ReattachSocket();
    if (!session->s_pending_reply.empty()) {
        std::string reply;
        reply.swap(session->s_pending_reply);
        session->SendDirectMsgThread(reply);
    }
}

bool APP_hand_back_to_loop(const SessionPtr& session, HostLoop::MessageId message)
{
    HostLoop* loop = session ? session->host_loop() : nullptr;
    if (loop == nullptr || !loop->running()) return false;
    return loop->send(message, std::any(session));
}

void APP_session_work_ended(const SessionPtr& session)
{
    if (!session) return;
    if (HostLoop* loop = session->host_loop()) {
        std::weak_ptr<AppCmdProcessor> weak = session;
        loop->post([weak] {
            if (auto s = weak.lock()) {
                s->ResumeInput();
                // The client may have ended its input while the work ran.
                s->ContinueAfterEof();
                // The connection may have ended while the work ran.
                APP_release_finished_session(*s);
            }
        });
    }
}
