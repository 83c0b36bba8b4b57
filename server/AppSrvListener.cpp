// Listeners: binding the six service ports, accepting connections into
// sessions with the address check, the connection limits, the relay and
// blocklist marks and the greetings; the live and garbage session maps.
#include "server/AppSrvListener.h"

#include <map>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/AppState.h"
#include "config/ConfigLoad.h"
#include "config/IpAccess.h"
#include "core/Journal.h"
#include "core/Status.h"
#include "core/StatusWriter.h"
#include "core/Text.h"
#include "message/ImapArgs.h"
#include "platform/HostLoop.h"
#include "server/AppStartup.h"
#include "server/Blocklist.h"
#include "server/ServiceHost.h"
#include "server/SessionLoops.h"
#include "server/SessionReaper.h"

std::atomic<int> i_total_accepted{0};
std::atomic<int> i_total_denied{0};
SessionMap cmap_sessions_live;
SessionMap cmap_sessions_garbage;
SessionMap cmap_sessions_leaked;
std::atomic<int> i_sessions_leaked{0};

namespace {

// What the console and the configuration know of each listener kind.
struct KindInfo {
    int kind;
    const char* port_key;
    const char* enable_key;
    int protocol;
    const char* word;
    int status_code;
    const char* running;
    const char* stopped;
    const char* disabled;
    const char* error_element;
    std::atomic<int>* running_flag;
};

const KindInfo kKinds[] = {
    {qor::kListenerSmtp, "SMTP_PORT", "SMTP_ENABLED", kProtocolSmtp, "SMTP", 2, "1", "0", "2",
     "IDH_SMTP_RUNNING_ERROR", &i_running_smtp},
    {qor::kListenerSmtps, "SMTP_SSLPORT", "SMTP_SSL_ENABLED", kProtocolSmtp, "SMTP", 5, "1", "0", "2",
     "IDH_SMTPSSL_RUNNING_ERROR", &i_running_smtps},
    {qor::kListenerImap, "IMAP_PORT", "IMAP_ENABLED", kProtocolImap, "IMAP", 4, "1", "0", "2",
     "IDH_IMAP_RUNNING_ERROR", &i_running_imap},
    {qor::kListenerImaps, "IMAP_SSLPORT", "IMAP_SSL_ENABLED", kProtocolImap, "IMAP", 6, "1", "0", "2",
     "IDH_IMAPSSL_RUNNING_ERROR", &i_running_imaps},
    {qor::kListenerPop3, "POP3_PORT", "POP3_ENABLED", kProtocolPop3, "POP3", 3, "1", "0", "2",
     "IDH_POP3_RUNNING_ERROR", &i_running_pop3},
    {qor::kListenerPop3s, "POP3_SSLPORT", "POP3_SSL_ENABLED", kProtocolPop3, "POP3", 3, "3", "5", "4",
     "IDH_POP3SSL_RUNNING_ERROR", &i_running_pop3s},
};

const KindInfo* kind_info(int kind)
{
    for (const KindInfo& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

bool disabled_by_key(const KindInfo& k) { return APP_config_value(k.enable_key) == "NO"; }

// IMAPS and POP3S speak TLS from the first byte; the second SMTP listener
// does on port 465 only (elsewhere, 587 most often, it offers STARTTLS).
bool implicit_tls_on(int kind, int port)
{
    return kind == qor::kListenerImaps || kind == qor::kListenerPop3s || (kind == qor::kListenerSmtps && port == 465);
}

// The six listener objects, indexed by kind (1..8). Never destroyed: sessions
// keep a plain pointer to the listener that accepted them.
std::mutex g_listeners_mu;
std::shared_ptr<CSrvListener>* g_listeners = new std::shared_ptr<CSrvListener>[9];

std::mutex g_services_mu;
ListenerServices g_services;
ListenerServices services()
{
    std::lock_guard<std::mutex> g(g_services_mu);
    return g_services;
}

std::atomic<HostLoop*> g_loop_override{nullptr};
std::atomic<std::thread::id> g_setup_thread{};

// Live sessions per protocol (index 0..7), changed with the live map.
int g_live_count[8] = {};
// Live sessions per protocol and client address (under cs_session_maps).
std::map<std::pair<int, std::string>, int> g_live_per_ip;
void count_live(const AppCmdProcessor* s, int delta)
{
    if (s->i_protocol >= 0 && s->i_protocol < 8) g_live_count[s->i_protocol] += delta;
    if (!s->s_client_ip.empty()) {
        const auto key = std::make_pair(s->i_protocol, s->s_client_ip);
        int& n = g_live_per_ip[key];
        n += delta;
        if (n <= 0) g_live_per_ip.erase(key);
    }
}

// One spare descriptor, given up to accept and close a connection when the
// process has run out of descriptors (otherwise the waiting connection would
// keep the listener ready and the loop spinning).
int g_spare_fd = -1;
void open_spare_fd()
{
    if (g_spare_fd < 0) g_spare_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Runs `fn` on the host thread: inline there (or on the thread that set the
// service up, before the loop runs), else through the loop's synchronous send.
void run_on_host(const std::function<void()>& fn)
{
    HostLoop* loop = APP_listener_loop();
    if (loop == nullptr || loop->on_host_thread() || std::this_thread::get_id() == g_setup_thread.load()) {
        fn();
        return;
    }
    loop->send(fn);
}

// Session fields that the authentication and SMTP parts of the session add.
// Until the session declares them there is nothing to store them in; the
// accept handler still journals and greets from its own values.
template <class S>
void set_trusted(S& s, int v)
{
    if constexpr (requires { s.i_trusted; }) s.i_trusted = v;
}
template <class S>
void set_relay(S& s)
{
    if constexpr (requires { s.i_relay_by_address; }) s.i_relay_by_address = 1;
    s.i_logged_in = 1;
}
template <class S>
void set_spam(S& s, const std::string& tag)
{
    if constexpr (requires { s.i_spam_code; }) s.i_spam_code = 1;
    if constexpr (requires { s.s_spam_tag; }) s.s_spam_tag = tag;
    (void)tag;
}
template <class S>
void set_challenge(S& s, const std::string& challenge)
{
    if constexpr (requires { s.s_challenge; }) s.s_challenge = challenge;
    (void)challenge;
}

void journal_connect(const AppCmdProcessor& s, const std::string& action, const char* result,
                     const std::string& info)
{
    UTL_log_write_journal(1, kJournalAudit, s.s_client_ip, "", "", action, 0, 0, 0, s.i_logged_in.load(), "", "",
                          result, info, "", "", "", "");
}

std::string format(const char* fmt, const std::string& a, const std::string& b, const std::string& c = {},
                   const std::string& d = {})
{
    // Every greeting has at most four %s; the texts are ours or the host name.
    std::string out;
    const std::string* args[] = {&a, &b, &c, &d};
    int next = 0;
    for (const char* p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == 's' && next < 4) {
            out += *args[next++];
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

void send_text(AppCmdProcessor& s, const std::string& text) { s.Send(text.data(), static_cast<int>(text.size())); }

// Starts the listeners that were made before the host loop existed, once it
// does (the service entry starts the listeners before it makes its host).
// It waits as long as the start takes, until the service stops: a listener
// left unattached would take connections it never accepts.
std::atomic<bool> g_attach_waiting{false};
void attach_when_host_exists()
{
    if (g_attach_waiting.exchange(true)) return;  // one waiter serves every listener
    std::thread([] {
        while (i_quit.load() == 0) {
            // The host is held while its loop is posted to: the service may stop
            // and let go of it meanwhile.
            const auto host = p_service_dialog.load();
            HostLoop* loop = g_loop_override.load();
            if (loop == nullptr && host) loop = &host->loop();
            if (loop != nullptr) {
                g_attach_waiting = false;
                loop->post([] { APP_attach_pending_listeners(); });
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        g_attach_waiting = false;
    }).detach();
}

// A port that cannot be listened on is said loudly: another program holding
// it would otherwise go unnoticed while the other ports serve. The system
// journal and standard error get the whole text, the console the system's
// text with the port beside its listener's row.
void report_listen_failure(const KindInfo& k, unsigned port, int error)
{
    std::string message = std::strerror(error);
    if (message.size() > 256) message.resize(256);
    const std::string text = std::string(k.word) + " listener (" + k.port_key + ") cannot listen on port " +
                             std::to_string(port) + ": " + message;
    JournalEvent e;
    e.type = kJournalSystem;
    e.action = "system";
    e.result = "error";
    e.info = text;
    UTL_log_write_journal(0, e);
    std::fprintf(stderr, "QorMailServer: %s\n", text.c_str());
    std::fflush(stderr);
    UTL_gui_send_record(3, 1, 8, k.error_element, message + " (port " + std::to_string(port) + ")");
}

} // namespace

void APP_attach_pending_listeners()
{
    HostLoop* loop = APP_listener_loop();
    if (loop == nullptr) return;
    std::lock_guard<std::mutex> g(g_listeners_mu);
    for (int kind = 1; kind <= 8; ++kind) {
        auto& l = g_listeners[kind];
        if (!l || !l->i_listening.load() || l->attached_ || l->h_socket < 0) continue;
        l->p_loop = loop;
        l->attached_ = loop->attach(l->h_socket, l, ev_accept);
    }
}

// ---- the listener object ------------------------------------------------------------

CSrvListener::CSrvListener() : s_host(s_host_name.get()) { i_object_tag = kTagListener; }

CSrvListener::~CSrvListener()
{
    StopListening();
    i_object_tag = 0;
}

void CSrvListener::ReportState()
{
    const KindInfo* k = kind_info(i_kind.load());
    if (k == nullptr) return;
    if (i_service_mode.load() != 1) return;
    k->running_flag->store(0);
    UTL_gui_send_record(3, 1, k->status_code, disabled_by_key(*k) ? k->disabled : k->stopped, "");
    // Clears an error the console may still show for this listener.
    UTL_gui_send_record(3, 1, 8, k->error_element, "");
}

void CSrvListener::StopListening()
{
    if (i_listening.exchange(0) == 1) {
        if (attached_ && p_loop != nullptr) p_loop->detach(h_socket);
        attached_ = false;
        if (h_socket >= 0) ::close(h_socket);
        h_socket = -1;
    }
    ReportState();
}

int CSrvListener::StartListening(unsigned port, int kind)
{
    if (i_service_mode.load() != 1) return 0;
    const KindInfo* k = kind_info(kind);
    if (k == nullptr) return 0;
    if (disabled_by_key(*k)) {
        UTL_gui_send_record(3, 1, k->status_code, k->disabled, "");
        return 0;
    }
    if (!i_listening.load()) {
        StopListening();
    } else if (i_port.load() == static_cast<int>(port) && i_kind.load() == kind) {
        return 1;
    } else if (port <= 65535) {
        StopListening();
    }
    i_kind = kind;

    int error = 0;
    int fd = -1;
    if (port > 65535) {
        error = EINVAL;
    } else {
        // Bind addresses in order: the configured one (second SMTP port only),
        // any address, the public address, the empty address (any again).
        std::vector<std::string> candidates;
        if (kind == qor::kListenerSmtps) {
            std::string bind_ip = UTL_str_trim_a(APP_config_value("SMTP_SSL_BIND_IPADR"));
            if (!bind_ip.empty()) candidates.push_back(bind_ip);
        }
        candidates.push_back("0.0.0.0");
        std::string public_ip = s_server_name.get();
        if (!public_ip.empty()) candidates.push_back(public_ip);
        candidates.push_back("");
        for (const std::string& ip : candidates) {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            if (ip.empty()) addr.sin_addr.s_addr = htonl(INADDR_ANY);
            else if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) continue;
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                error = errno;
                break;
            }
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
            error = errno;
            ::close(fd);
            fd = -1;
        }
        // The accept queue takes a whole burst of connects: when it is full
        // Linux drops the SYN and the client waits a second or more to try
        // again (a backlog of 100 did that to 200 clients connecting at
        // once). The kernel caps it at net.core.somaxconn; the session
        // limits still decide who is served.
        if (fd >= 0 && ::listen(fd, SOMAXCONN) != 0) {
            error = errno;
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        report_listen_failure(*k, port, error != 0 ? error : EINVAL);
        return 0;
    }
    // Port 0 lets the system choose: the listener reports the port it got.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);

    h_socket = fd;
    p_loop = APP_listener_loop();
    attached_ = false;
    if (p_loop != nullptr) {
        attached_ = p_loop->attach(h_socket, shared_from_this(), ev_accept);
    } else {
        attach_when_host_exists();
    }
    open_spare_fd();
    s_service_word = k->word;
    k->running_flag->store(1);
    i_listening = 1;
    i_port = static_cast<int>(port);
    UTL_gui_send_record(3, 1, k->status_code, k->running, "");

    if ((kind == qor::kListenerSmtp || kind == qor::kListenerSmtps) && i_outbox_started.load() == 0) {
        // The queue starts with the first SMTP listener and never twice.
        if (auto start = services().start_outbox) {
            i_outbox_started = 1;
            start();
        }
    }
    return 1;
}

void CSrvListener::OnAccept(int error_code)
{
    (void)error_code;
    // Bounded per notification; the loop calls again while more wait.
    for (int n = 0; n < 64 && h_socket >= 0; ++n) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(h_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && g_spare_fd >= 0) {
                // Out of descriptors: take the waiting connection with the
                // spare descriptor and close it, so it does not keep the
                // listener ready for ever.
                ::close(g_spare_fd);
                g_spare_fd = -1;
                int shed = ::accept4(h_socket, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0) ::close(shed);
                open_spare_fd();
            }
            return;
        }
        if (i_quit.load()) {
            // Shutting down: nothing more is served.
            ::close(fd);
            continue;
        }
        char ip[INET_ADDRSTRLEN] = {};
        const unsigned char* b = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
        std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
        if (p_loop == nullptr) {
            ::close(fd);
            continue;
        }
        // The connection lives on the loop it is handed to: its session is
        // made, checked and greeted there.
        HostLoop& loop = APP_session_loop_for_new_connection(*p_loop);
        if (&loop == p_loop) {
            AcceptOne(fd, ip, loop);
            continue;
        }
        struct Handed {
            int fd;
            explicit Handed(int f) : fd(f) {}
            Handed(const Handed&) = delete;
            ~Handed()
            {
                if (fd >= 0) ::close(fd);  // the loop stopped before taking it
            }
        };
        auto handed = std::make_shared<Handed>(fd);
        std::weak_ptr<CSrvListener> self = weak_from_this();
        loop.post([self, handed, client_ip = std::string(ip), &loop] {
            auto listener = self.lock();
            if (!listener || i_quit.load()) return;
            const int taken = std::exchange(handed->fd, -1);
            listener->AcceptOne(taken, client_ip, loop);
        });
    }
}

void CSrvListener::AcceptOne(int fd, const std::string& client_ip, HostLoop& loop)
{
    const int kind = i_kind.load();
    const KindInfo* k = kind_info(kind);
    if (k == nullptr) {
        ::close(fd);
        return;
    }
    SessionPtr session;
    try {
        session = std::make_shared<AppCmdProcessor>(k->protocol, this);
    } catch (...) {
        ::close(fd);
        return;
    }
    try {
        AppCmdProcessor& s = *session;
        const int port = i_port.load();
        const bool implicit_tls = implicit_tls_on(kind, port);
        if (implicit_tls) s.i_implicit_tls = 1;
        // The session owns the fd from here on; an implicit-TLS connection
        // stays out of the loop for the handshake thread.
        if (!s.AcceptConnection(loop, fd, !implicit_tls)) {
            AppCmdProcessor::DeleteMe(session);
            return;
        }
        s.i_local_port = port;
        const int number = i_total_accepted.fetch_add(1) + 1;
        UTL_gui_send_element_html("IDH_R_TOTAL_ACCEPT_COUNT", std::to_string(number));
        s.s_client_ip = client_ip;
        s.i_session_id = number;
        const std::string action = "connect/" + s_service_word;
        const bool allowed = is_ip_allowed(qor::kIpCheckConnect, client_ip);
        const int trusted = allowed ? is_ip_allowed(qor::kIpCheckWhite, client_ip) : 0;
        int limit = 0;
        switch (k->protocol) {
        case kProtocolImap: limit = i_conf_imap_max_connections.load(); break;
        case kProtocolPop3: limit = i_conf_pop3_max_connections.load(); break;
        default: limit = i_conf_smtp_max_connections.load(); break;
        }
        // Counted and checked in one step: connections accepted on other
        // loops at the same time see this one, and it sees them, so a limit
        // of N admits N whatever loops they are on. (The count includes the
        // new session.)
        const char* refusal = nullptr;
        {
            std::lock_guard<std::recursive_mutex> maps(cs_session_maps);
            APP_add_live_session(session);
            if (!allowed)
                refusal = "IP checking";
            else if (APP_live_session_count(k->protocol) > limit)
                refusal = "max connection";
            // One address cannot take every slot of a protocol with stalled
            // connections; the local host and white-listed addresses are not
            // limited.
            else if (trusted == 0 && client_ip != "127.0.0.1" &&
                     APP_live_sessions_of(k->protocol, client_ip) > kSessionsPerAddress)
                refusal = "max connection per IP";
        }

        // Refusals: the same journal line and counters, and the connection
        // is ended at once (the session is retired and destroyed here).
        auto refuse = [&](const char* info) {
            journal_connect(s, action, "deny", info);
            const int denied = i_total_denied.fetch_add(1) + 1;
            UTL_gui_send_element_html("IDH_R_TOTAL_DENY_COUNT", std::to_string(denied));
            s.KillMySelf();
            s.Unregister();
            // No reply, and no reset either: a client that spoke at once
            // gets the end of the stream (the lingering close), not a reset
            // for the bytes it sent. Nobody holds the socket of an
            // implicit-TLS connection yet: it is the session's to close.
            s.h_detached_socket = -1;
            s.CloseConnection();
            APP_remove_live_session(&s);
            APP_remove_garbage_session(&s);
            AppCmdProcessor::DeleteMe(session);
        };
        if (refusal != nullptr) {
            refuse(refusal);
            return;
        }
        set_trusted(s, trusted);

        std::string info;
        std::string challenge;
        UTL_str_make_challenge_timestamp(challenge);
        set_challenge(s, challenge);

        const std::string product = s_product_name.get();
        const std::string version = s_product_version.get();
        if (k->protocol == kProtocolSmtp) {
            std::string greeting = format("220 %s %s at %s ESMTP ready\r\n", product, version, s_host);
            if (implicit_tls) s.s_tls_held_reply = greeting;
            if (is_ip_allowed(qor::kIpCheckRelay, client_ip)) {
                info = "open relay";
                set_relay(s);
            }
            // The greeting (or the handshake of implicit TLS) waits for the
            // blocklist's answer; the client's input waits with it.
            auto greet = [implicit_tls, greeting, action](const SessionPtr& session, const std::string& info) {
                if (implicit_tls) {
                    if (auto start = services().start_implicit_tls) start(session);
                } else {
                    send_text(*session, greeting);
                }
                journal_connect(*session, action, "success", info);
            };
            in_addr addr{};
            if (::inet_pton(AF_INET, client_ip.c_str(), &addr) != 1) {
                greet(session, info);
                return;
            }
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
            char reversed[INET_ADDRSTRLEN];
            std::snprintf(reversed, sizeof reversed, "%d.%d.%d.%d", b[3], b[2], b[1], b[0]);
            // An answer given at once (look-ups off, a cached answer) greets
            // here; a later one comes back through the host loop.
            struct Pending {
                std::mutex mu;
                bool accepting = true;
                bool answered = false;
                int listed = 0;
                std::string tag;
            };
            auto pending = std::make_shared<Pending>();
            auto finish = [greet, info, trusted](const SessionPtr& session, int listed, const std::string& tag) {
                std::string text = info;
                if (listed == 1 && trusted == 0) {
                    text = "spammer IP detected";
                    set_spam(*session, tag);
                }
                greet(session, text);
            };
            std::weak_ptr<AppCmdProcessor> weak = session;
            HostLoop* session_loop = &loop;
            APP_check_spamhaus_zen_async(
                reversed, [pending, weak, session_loop, finish, implicit_tls](int listed, const std::string& tag) {
                    {
                        std::lock_guard<std::mutex> g(pending->mu);
                        if (pending->accepting) {
                            pending->answered = true;
                            pending->listed = listed;
                            pending->tag = tag;
                            return;
                        }
                    }
                    session_loop->post([weak, finish, implicit_tls, listed, tag] {
                        SessionPtr session = weak.lock();
                        if (!session || session->i_destructed.load() != 0 || session->i_close_state.load() != 0)
                            return;
                        try {
                            finish(session, listed, tag);
                        } catch (...) {
                        }
                        if (!implicit_tls) session->ResumeInput();
                    });
                });
            std::lock_guard<std::mutex> g(pending->mu);
            pending->accepting = false;
            if (pending->answered) {
                finish(session, pending->listed, pending->tag);
            } else if (!implicit_tls) {
                s.HoldInput();
            }
            return;
        } else {
            std::string greeting;
            const bool apop = APP_config_value("ACCOUNT_CAPTURE") != "YES" &&
                              APP_config_value("LDAP_INTEGRATION_ENABLED") == "NO";
            switch (kind) {
            case qor::kListenerImap:
                greeting = format("* OK %s %s at %s IMAP4rev1 ready\r\n", product, version, s_host);
                break;
            case qor::kListenerImaps:
                greeting = format("* OK %s %s at %s IMAP4rev1 (SSL) ready\r\n", product, version, s_host);
                break;
            case qor::kListenerPop3:
                greeting = apop ? format("+OK %s %s POP3 server ready %s\r\n", product, version, challenge)
                                : format("+OK %s %s POP3 server ready\r\n", product, version);
                break;
            default:
                greeting = apop ? format("+OK %s %s POP3 (SSL) server ready %s\r\n", product, version, challenge)
                                : format("+OK %s %s POP3 (SSL) server ready\r\n", product, version);
                break;
            }
            if (implicit_tls) {
                s.s_tls_held_reply = greeting;
                if (auto start = services().start_implicit_tls) start(session);
            } else {
                send_text(s, greeting);
            }
        }
        journal_connect(s, action, "success", info);
    } catch (...) {
        // The notification returns without further effect.
    }
}

int CSrvListener::RetireSession(AppCmdProcessor* session) { return APP_retire_session(this, session); }

// ---- session maps -----------------------------------------------------------------

int APP_add_live_session(const SessionPtr& session)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    if (cmap_sessions_live.emplace(session.get(), session).second) count_live(session.get(), +1);
    return 1;
}

int APP_retire_session(CSrvListener* listener, AppCmdProcessor* session)
{
    (void)listener;
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    auto it = cmap_sessions_live.find(session);
    if (it == cmap_sessions_live.end()) return 0;
    SessionPtr owner = std::move(it->second);
    cmap_sessions_live.erase(it);
    count_live(session, -1);
    if (session->i_object_tag.load() != kTagLiveSession || session->i_destructed.load() != 0) return 0;
    cmap_sessions_garbage.emplace(session, std::move(owner));
    return 1;
}

int APP_live_sessions_of(int protocol, const std::string& client_ip)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    auto it = g_live_per_ip.find(std::make_pair(protocol, client_ip));
    return it == g_live_per_ip.end() ? 0 : it->second;
}

int APP_live_session_count(int protocol)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    return protocol >= 0 && protocol < 8 ? g_live_count[protocol] : 0;
}

std::size_t APP_garbage_session_count()
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    return cmap_sessions_garbage.size();
}

SessionPtr APP_remove_live_session(AppCmdProcessor* session)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    auto it = cmap_sessions_live.find(session);
    if (it == cmap_sessions_live.end()) return nullptr;
    SessionPtr owner = std::move(it->second);
    cmap_sessions_live.erase(it);
    count_live(session, -1);
    return owner;
}

SessionPtr APP_remove_garbage_session(AppCmdProcessor* session)
{
    std::lock_guard<std::recursive_mutex> g(cs_session_maps);
    auto it = cmap_sessions_garbage.find(session);
    if (it == cmap_sessions_garbage.end()) return nullptr;
    SessionPtr owner = std::move(it->second);
    cmap_sessions_garbage.erase(it);
    return owner;
}

// ---- the six listeners ------------------------------------------------------------

std::shared_ptr<CSrvListener> APP_listener(int kind)
{
    if (kind < 1 || kind > 8) return nullptr;
    std::lock_guard<std::mutex> g(g_listeners_mu);
    return g_listeners[kind];
}

std::shared_ptr<CSrvListener> APP_listener_make(int kind)
{
    if (kind_info(kind) == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(g_listeners_mu);
    if (!g_listeners[kind]) g_listeners[kind] = std::make_shared<CSrvListener>();
    return g_listeners[kind];
}

namespace {

void start_kind(int kind, int port)
{
    run_on_host([kind, port] {
        if (auto l = APP_listener_make(kind)) l->StartListening(static_cast<unsigned>(port < 0 ? 0 : port), kind);
    });
}

void stop_kind(int kind)
{
    run_on_host([kind] {
        if (auto l = APP_listener(kind)) l->StopListening();
    });
}

} // namespace

void APP_start_listeners()
{
    g_setup_thread = std::this_thread::get_id();
    // The reload moves and stops listeners from now on.
    APP_config_register_services([](qor::ConfigServices& cs) {
        cs.listener_exists = [](int kind) { return APP_listener(kind) != nullptr; };
        cs.listener_start = [](int kind, int port) { start_kind(kind, port); };
        cs.listener_stop = [](int kind) { stop_kind(kind); };
        cs.smtp_tls_changed = [] {
            run_on_host([] {
                auto l = APP_listener(qor::kListenerSmtp);
                if (l && l->i_listening.load()) UTL_gui_send_record(3, 1, 2, "1", "");
            });
        };
    });
    const int order[] = {qor::kListenerSmtp, qor::kListenerSmtps, qor::kListenerImap,
                         qor::kListenerImaps, qor::kListenerPop3, qor::kListenerPop3s};
    for (int kind : order) {
        const KindInfo* k = kind_info(kind);
        start_kind(kind, UTL_str_to_int_w(APP_config_value(k->port_key)));
    }
}

void APP_stop_listeners()
{
    const int order[] = {qor::kListenerSmtp, qor::kListenerSmtps, qor::kListenerPop3,
                         qor::kListenerPop3s, qor::kListenerImap, qor::kListenerImaps};
    for (int kind : order) stop_kind(kind);
}

qor::ListenerPorts APP_listener_ports()
{
    APP_attach_pending_listeners();
    qor::ListenerPorts out;
    for (const KindInfo& k : kKinds) {
        auto l = APP_listener(k.kind);
        const bool listening = l && l->i_listening.load() == 1;
        if (!listening && disabled_by_key(k)) continue;
        const int port = listening ? l->i_port.load() : UTL_str_to_int_w(APP_config_value(k.port_key));
        const std::string name = std::string(k.word) + (implicit_tls_on(k.kind, port) ? "S " : " ");
        (listening ? out.listening : out.failed).push_back(name + std::to_string(port));
    }
    return out;
}

void APP_listener_register_services(const std::function<void(ListenerServices&)>& edit)
{
    std::lock_guard<std::mutex> g(g_services_mu);
    edit(g_services);
}

void APP_set_listener_loop(HostLoop* loop) { g_loop_override = loop; }

HostLoop* APP_listener_loop()
{
    if (HostLoop* loop = g_loop_override.load()) return loop;
    auto dlg = p_service_dialog.load();
    return dlg ? &dlg->loop() : nullptr;
}

void APP_register_listener_services()
{
    APP_service_host_register_services([](qor::ServiceHostServices& s) {
        s.start_listeners = APP_start_listeners;
        s.stop_listeners = APP_stop_listeners;
        s.listener_ports = APP_listener_ports;
        // Each loop reaps its own sessions; off every loop, all of them.
        s.clean_up = [](int mode) { CleanUpTimer(mode, HostLoop::current()); };
        s.garbage_count = APP_garbage_session_count;
        // A worker that owned a session's socket hands it back with the
        // session (shared or weak) as the message payload.
        s.session_done = [](HostLoop::MessageId message, std::any& payload) {
            SessionPtr session;
            if (auto* p = std::any_cast<SessionPtr>(&payload)) session = *p;
            else if (auto* w = std::any_cast<std::weak_ptr<AppCmdProcessor>>(&payload)) session = w->lock();
            APP_session_worker_done(message, session);
        };
    });
}

void APP_listeners_reset_for_tests()
{
    for (int kind = 1; kind <= 8; ++kind) {
        std::shared_ptr<CSrvListener> l;
        {
            std::lock_guard<std::mutex> g(g_listeners_mu);
            l = g_listeners[kind];
        }
        if (l) l->StopListening();
    }
    SessionMap live, garbage, leaked;
    {
        std::lock_guard<std::recursive_mutex> g(cs_session_maps);
        live.swap(cmap_sessions_live);
        garbage.swap(cmap_sessions_garbage);
        leaked.swap(cmap_sessions_leaked);
        for (int& c : g_live_count) c = 0;
        g_live_per_ip.clear();
    }
    for (auto& [p, s] : live) AppCmdProcessor::DeleteMe(s);
    for (auto& [p, s] : garbage) AppCmdProcessor::DeleteMe(s);
    for (auto& [p, s] : leaked) AppCmdProcessor::DeleteMe(s);
}
