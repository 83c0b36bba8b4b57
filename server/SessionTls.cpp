// Session TLS: the switch, the handshake thread, the held greeting, closing
// TLS, and the registration of the STARTTLS/STLS handlers.
#include "server/SessionTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "core/AppState.h"
#include "config/CertAuthority.h"
#include "config/CertStore.h"
#include "config/ConfigLoad.h"
#include "core/Status.h"
#include "config/Tls.h"
#include "core/Trace.h"
#include "platform/Threads.h"
#include "server/AppSrvListener.h"
#include "server/ServiceHost.h"

namespace {

// What STARTTLS clears of an SMTP transaction: the SMTP service's reset,
// plugged in at start.
std::mutex g_reset_mu;
std::function<void(AppCmdProcessor&)>& transaction_reset()
{
    static std::function<void(AppCmdProcessor&)> f;
    return f;
}

void reset_smtp_transaction(AppCmdProcessor& session)
{
    std::function<void(AppCmdProcessor&)> f;
    {
        std::lock_guard<std::mutex> g(g_reset_mu);
        f = transaction_reset();
    }
    if (f) f(session);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The handshake looks at the stop flag at least this often.
constexpr milliseconds kHandshakeSlice{10};

// The client's command line ended with a CR whose LF had not come yet: the
// LF, when it is the next byte, is taken off the socket before the handshake
// reads it. The client sends it before anything of the handshake, so the
// wait is for that one byte (bounded by the handshake's own limit).
void skip_line_feed(int fd, Clock::time_point deadline, const std::atomic<int>& stop)
{
    while (Clock::now() < deadline && stop.load() == 0) {
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 1) {
            if (c == '\n') (void)::recv(fd, &c, 1, MSG_DONTWAIT);
            return;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        pollfd pfd{fd, POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(kHandshakeSlice.count()));
    }
}

void trace(const char* format, const char* routine)
{
    if (i_conf_debug_level.load() > 0) UTL_log_tracef(format, routine);
}

// The primary domain's certificate made on the fly when no certificate and
// key are configured. False when it could not be made (notice "81").
bool make_primary_certificate()
{
    const std::string domain = APP_config_value("SMTP_PRIMARY_DOMAIN");
    if (domain.empty() || !s_tls_crt_file.empty() || !s_tls_key_file.empty()) return true;
    std::string message;
    if (!UTL_ssl_make_certificate(&message, "", domain, "US", "CALIFORNIA", "SAN FRANCISCO", "", "",
                                  s_conf_smtp_postmaster.get(), 0)) {
        UTL_gui_send_server_activity_if_changed(
            kNoticeError,
            "attempted to build SSL certificate for: " + domain + ", but failed. it may be caused by: " + message,
            "81");
        return false;
    }
    UTL_gui_send_server_activity(kNoticeInfo,
                                 "SSL certificate successfully built for: " + domain +
                                     ". However, we suggest you to rebuild according to the actual information.",
                                 0);
    s_tls_crt_file = APP_get_cert_path(domain, kCertCrt);
    s_tls_key_file = APP_get_cert_path(domain, kCertKey);
    s_tls_chn_file = APP_get_cert_path(domain, kCertChn);
    s_tls_pwd_file = APP_get_cert_path(domain, kCertPwd);
    return true;
}

int handle_starttls(AppCmdProcessor& s, const SessionCommand& cmd)
{
    return s.ESMTP_TLS(s.i_protocol == kProtocolImap ? cmd.tag : std::string(), 0);
}

std::once_flag g_register_once;

} // namespace

// ---- starting TLS -------------------------------------------------------------

int AppCmdProcessor::ESMTP_TLS(const std::string& tag, int silent)
{
    SSL_CTX* ctx = nullptr;
    try {
        if (i_tls_on.load() == 1 || p_tls != nullptr) {
            // One switch per connection: a second request while TLS is on
            // (or being negotiated) is refused.
            // SMTP answers 454; IMAP and POP3 answer in their own grammar
            // (an untagged numeric line would leave an IMAP client waiting).
            i_reply_code = 454;
            if (!silent) {
                switch (i_protocol) {
                case kProtocolSmtp:
                    SendDirectMsgThread("454 Command not permitted when TLS active\r\n");
                    break;
                case kProtocolImap:
                    SendDirectMsgThread((tag.empty() ? std::string("*") : tag) +
                                        " BAD Command not permitted when TLS active\r\n");
                    break;
                default:
                    SendDirectMsgThread("-ERR Command not permitted when TLS active\r\n");
                    break;
                }
            }
            return 0;
        }
        bool failed = false;
        const int kind = i_protocol == kProtocolSmtp ? kTlsServerPlain : kTlsServerClientCert;
        if (!make_primary_certificate()) {
            failed = true;
        } else {
            std::string error_key;
            ctx = APP_tls_server_context(kind, &error_key);
            if (ctx == nullptr) {
                failed = true;
                if (error_key == "13")
                    UTL_gui_send_server_activity_if_changed(
                        kNoticeError,
                        "unable to import SSL certificate, it may be wrong certificate path or invalid format, TLS "
                        "subsystem cannot execute, please check setting",
                        "13");
                else if (error_key == "14")
                    UTL_gui_send_server_activity_if_changed(
                        kNoticeError,
                        "unable to import SSL private key, it may be wrong private key path or invalid format, TLS "
                        "subsystem cannot execute, please check setting",
                        "14");
            }
        }
        if (!failed) {
            p_tls = SSL_new(ctx);
            SSL_CTX_free(ctx);  // the connection holds its own reference
            ctx = nullptr;
            if (p_tls == nullptr) failed = true;
        }
        if (!failed) {
            SSL_set_mode(p_tls, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // A client that ends its input without a TLS close alert (a
            // plain TCP end) has ended it all the same: the read says so,
            // and the connection ends without an alert of ours. Each
            // protocol frames its own data, so a cut command or message is
            // still seen as cut.
            SSL_set_options(p_tls, SSL_OP_IGNORE_UNEXPECTED_EOF);
            std::string reply;
            if (!silent) {
                switch (i_protocol) {
                case kProtocolSmtp:
                    i_reply_code = 220;
                    reply = "220 Ready to start TLS\r\n";
                    // Nothing of a transaction begun in clear text carries
                    // over into the encrypted one.
                    reset_smtp_transaction(*this);
                    break;
                case kProtocolImap:
                    reply = (tag.empty() ? std::string("*") : tag) + " OK Begin TLS negotiation now\r\n";
                    break;
                default:
                    reply = "+OK Begin TLS negotiation now\r\n";
                    break;
                }
            }
            // From here the handshake thread owns the fd and p_tls (the
            // implicit-TLS accept has kept the socket out of the loop).
            DetachSocket();
            SessionPtr self = shared_from_this();
            i_running.fetch_add(1);
            i_threads.fetch_add(1);
            if (start_counted_thread("qor-tls", i_threads_workers,
                                     [self, reply] { APP_TLS_HANDSHAKE_THREAD(self, reply); }))
                return 0;
            i_running.fetch_sub(1);
            i_threads.fetch_sub(1);
            failed = true;
            ShutdownTLS(1);
            if (!i_implicit_tls.load()) ReattachSocket();
        }
        // TLS cannot be set up now.
        trace("<TRACE> %s() exception#1", "AppCmdProcessor::ESMTP_TLS");
        if (ctx != nullptr) SSL_CTX_free(ctx);
        ctx = nullptr;
        ShutdownTLS(1);
        i_reply_code = 454;
        if (!silent) {
            SendDirectMsgThread("454 TLS is currently unavailable due to some temporary reason\r\n");
        } else {
            // An implicit-TLS connection can do nothing without TLS: it is
            // closed now instead of idling until the reaper's limit. No
            // thread took its socket, so the host thread closes it.
            KillMySelf();
            h_detached_socket = -1;
            CloseConnection();
        }
        return 0;
    } catch (...) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        trace("<TRACE> %s() exception#2", "AppCmdProcessor::ESMTP_TLS");
        WriteCrashReport("AppCmdProcessor::ESMTP_TLS");
        return 0;
    }
}

// ---- the handshake thread -------------------------------------------------------

void APP_TLS_HANDSHAKE_THREAD(SessionPtr session, std::string go_ahead)
{
    // i_threads_workers is counted by start_counted_thread; i_running and
    // i_threads were raised by ESMTP_TLS before the thread started.
    if (!session) return;
    try {
        if (session->i_object_tag.load() == kTagLiveSession) {
            session->i_worker_busy = 1;
            if (session->i_destructed.load() == 0) session->ESMTP_TLS_1(go_ahead);
        }
    } catch (...) {
        if (session->i_object_tag.load() == kTagLiveSession) session->WriteCrashReport("APP_WORKER_THREAD");
    }
    session->i_threads.fetch_sub(1);
    session->i_running.fetch_sub(1);
    session->i_worker_busy = 0;
    // The socket goes back to the loop (unless the session is stopping).
    if (HostLoop* loop = session->host_loop()) loop->post(WM_SESSION_TLS_DONE, std::any(session));
}

int AppCmdProcessor::ESMTP_TLS_1(const std::string& go_ahead)
{
    const int fd = h_detached_socket.load();
    if (p_tls == nullptr || fd < 0) {
        trace("<TRACE> %s() exception", "AppCmdProcessor::ESMTP_TLS_1");
        return 0;
    }
    bool done = false;
    // The go-ahead goes out in clear, after any reply still queued.
    bool ok = go_ahead.empty() || Send(go_ahead.data(), static_cast<int>(go_ahead.size())) >= 0;
    const auto deadline = Clock::now() + kTlsHandshakeLimit;
    if (ok && pending_lf_.exchange(false)) skip_line_feed(fd, deadline, i_stop);
    if (ok) ok = SSL_set_fd(p_tls, fd) == 1;
    if (ok) {
        for (;;) {
            ERR_clear_error();
            int r = TlsAcceptStep();
            if (r == 1) {
                done = true;
                break;
            }
            int error = SSL_get_error(p_tls, r);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
            if (i_stop.load() || Clock::now() >= deadline) break;
            pollfd pfd{fd, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
            ::poll(&pfd, 1, static_cast<int>(kHandshakeSlice.count()));
            if (i_stop.load()) break;
        }
    }
    if (done) {
        i_tls_handshake_done = 1;
        i_tls_on = 1;
        t_last_activity = APP_tick_ms();
    }
    if (i_stop.load()) return done ? 1 : 0;  // the session is being stopped already
    if (!done) {
        trace("<TRACE> %s() SSL_accept failed", "AppCmdProcessor::ESMTP_TLS_1");
        ERR_clear_error();
        KillMySelf();
        Unregister();
        return 0;
    }
    i_tls_done_override = 1;
    ESMTP_TLS_SendDone();
    i_tls_done_override = 0;
    i_implicit_tls = 0;
    return 1;
}

int AppCmdProcessor::ESMTP_TLS_SendDone()
{
    try {
        if (!s_tls_held_reply.empty() && i_stop.load() != 1) SendDirectMsgThread(s_tls_held_reply);
    } catch (...) {
        trace("<TRACE> %s() exception", "AppCmdProcessor::ESMTP_TLS_SendDone");
    }
    return 1;
}

// ---- closing ----------------------------------------------------------------------

void AppCmdProcessor::ShutdownTLS(int release)
{
    if (p_tls != nullptr) {
        if (i_tls_shutdown_sent.exchange(1) == 0 && i_tls_handshake_done.load() == 1) SSL_shutdown(p_tls);
        if (release == 1 && i_tls_freed.exchange(1) == 0) {
            SSL_free(p_tls);
            p_tls = nullptr;
            // A later connection state of this session may be freed again.
            i_tls_freed = 0;
            i_tls_shutdown_sent = 0;
        }
    }
    i_tls_on = 0;
    ERR_clear_error();
}

void AppCmdProcessor::DiscardPlainInput()
{
    {
        std::lock_guard<std::mutex> g(handover_mu_);
        s_handover_input.clear();
    }
    s_deferred_input.clear();
    pending_lf_ = false;
    command_reader_.Reset();
}

// ---- registration -----------------------------------------------------------------

void APP_register_tls_handlers()
{
    std::call_once(g_register_once, [] {
        if (CommandRow* row = APP_find_command_row(kProtocolSmtp, "STARTTLS")) row->handler = handle_starttls;
        if (CommandRow* row = APP_find_command_row(kProtocolImap, "STARTTLS")) row->handler = handle_starttls;
        if (CommandRow* row = APP_find_command_row(kProtocolPop3, "STLS")) row->handler = handle_starttls;
        APP_listener_register_services([](ListenerServices& ls) {
            ls.start_implicit_tls = [](const SessionPtr& session) {
                if (session) session->ESMTP_TLS("", 1);
            };
        });
        APP_register_tls_config_steps();
    });
}

void APP_register_smtp_transaction_reset(std::function<void(AppCmdProcessor&)> reset)
{
    std::lock_guard<std::mutex> g(g_reset_mu);
    transaction_reset() = std::move(reset);
}
