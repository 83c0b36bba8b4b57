#pragma once
// The six listeners of the service and the two session maps.
//
// One `CSrvListener` per service port: SMTP, the second SMTP port, IMAP,
// IMAP over TLS, POP3 and POP3 over TLS. Each is an IPv4 listening socket
// (SO_REUSEADDR, non-blocking) attached to the service host's loop; the
// accept notification runs on the host thread. It hands every waiting
// connection to a session loop (server/SessionLoops.h), which makes its
// session (`AppCmdProcessor`) and keeps it for life; there it refuses it by the IP
// access lists or the per-protocol connection limit, marks SMTP clients that
// may relay by address or that are on the blocklist, and greets the client
// (on the implicit-TLS ports after the handshake).
//
// A refused connection is closed at once: the session is stopped, retired
// and destroyed before the handler returns, so its fd and its place in the
// counters are given back immediately. The connection limits count live
// sessions (sessions in cmap_sessions_live), never finished ones that wait
// for the reaper.
//
// Listener objects are made once per kind and live until the process ends.
// They are started by APP_start_listeners (the service entry), moved and
// stopped by the configuration reload (registered with the loader's change
// actions) and stopped by APP_stop_listeners (the orderly shutdown). Every
// socket operation runs on the host thread; a call from another thread is
// carried over with the loop's synchronous send.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/AppCmdProcessor.h"
#include "server/ServiceHost.h"

class HostLoop;

// Attaches to the host loop the listeners that were started before the loop
// existed (host thread; the listeners arrange the call themselves).
void APP_attach_pending_listeners();

// ---- process-wide state -------------------------------------------------------

// Connections accepted since start (each session takes the count as its
// number) and connections refused by address or limit.
extern std::atomic<int> i_total_accepted;
extern std::atomic<int> i_total_denied;

// The session maps (guarded by cs_session_maps, core/AppState.h). Keys are
// the sessions' addresses, values the owning references.
using SessionMap = std::map<AppCmdProcessor*, SessionPtr>;
extern SessionMap cmap_sessions_live;     // accepted and not retired
extern SessionMap cmap_sessions_garbage;  // retired, waiting for the reaper
extern SessionMap cmap_sessions_leaked;   // given up at shutdown, never deleted
extern std::atomic<int> i_sessions_leaked;

// ---- the listener ---------------------------------------------------------------

class CSrvListener : public SessionListener, public SocketHandler, public std::enable_shared_from_this<CSrvListener> {
public:
    CSrvListener();
    // Stops listening first.
    ~CSrvListener() override;
    CSrvListener(const CSrvListener&) = delete;
    CSrvListener& operator=(const CSrvListener&) = delete;

    // Listens on `port` as listener `kind` (qor::ListenerKind). 1 when the
    // listener listens on that port afterwards, 0 otherwise (not the service
    // process, disabled by its enable key being exactly "NO", a port above
    // 65535 or a bind/listen failure, reported to the console). The same port
    // again changes nothing; another port moves the listener. A failure
    // leaves a listener that was listening on its old socket and port only
    // when the port is out of range.
    int StartListening(unsigned port, int kind);
    // Closes the listening socket (sessions already accepted stay) and
    // reports the listener's state to the console.
    void StopListening();
    // Accepts every waiting connection (bounded per call).
    void OnAccept(int error_code);

    // SessionListener: the retire step (APP_retire_session).
    int RetireSession(AppCmdProcessor* session) override;
    // SocketHandler.
    void on_accept() override { OnAccept(0); }

    std::string s_host;             // shown in the SMTP and IMAP greetings
    std::string s_service_word;     // "SMTP", "IMAP" or "POP3" once listening
    std::atomic<int> i_port{-1};
    std::atomic<int> i_kind{-1};
    std::atomic<int> i_listening{0};

    int socket_fd() const { return h_socket; }

private:
    // Makes, checks and greets the session of an accepted connection on
    // `loop`, the connection's loop for life (its thread runs this).
    void AcceptOne(int fd, const std::string& client_ip, HostLoop& loop);
    void ReportState();
    int h_socket = -1;
    HostLoop* p_loop = nullptr;
    bool attached_ = false;
    friend void APP_attach_pending_listeners();
};

// The six listener objects by kind (null until made); p_listener_smtp is kind
// 1, p_listener_smtps 8, p_listener_imap 4, p_listener_imaps 5,
// p_listener_pop3 6, p_listener_pop3s 7.
std::shared_ptr<CSrvListener> APP_listener(int kind);
// The listener of `kind`, made when missing (null for an unknown kind).
std::shared_ptr<CSrvListener> APP_listener_make(int kind);

// Makes the six listeners and starts them in the order SMTP, second SMTP,
// IMAP, IMAPS, POP3, POP3S on their configured ports; registers the reload's
// listener actions. Service entry only.
void APP_start_listeners();
// Stops every existing listener in the order SMTP, second SMTP, POP3, POP3S,
// IMAP, IMAPS. The objects stay.
void APP_stop_listeners();
// The listeners that listen ("SMTP 25", on the port they got) and the
// enabled ones that do not (on their configured port), in the start order;
// attaches the listeners that were waiting for the host loop first.
qor::ListenerPorts APP_listener_ports();

// Sessions of one protocol (SMTP on both ports, IMAP with IMAPS, POP3 with
// POP3S) that one client address may hold at once (127.0.0.1 and
// white-listed addresses are not limited); the connections beyond are closed
// at once, without a greeting.
inline constexpr int kSessionsPerAddress = 50;
// Live sessions of a protocol from a client address.
int APP_live_sessions_of(int protocol, const std::string& client_ip);

// Adds the session to the live map (1).
int APP_add_live_session(const SessionPtr& session);
// Under cs_session_maps: when the session is live, takes it out of the live
// map and, when its tag reads 168 and its destructor has not started, puts it
// into the garbage map and returns 1; otherwise 0.
int APP_retire_session(CSrvListener* listener, AppCmdProcessor* session);
// Take a session out of the live or the garbage map (the owning reference,
// null when it was not there).
SessionPtr APP_remove_live_session(AppCmdProcessor* session);
SessionPtr APP_remove_garbage_session(AppCmdProcessor* session);
// Live sessions of a protocol (the connection limits' count).
int APP_live_session_count(int protocol);
// Sessions waiting for deletion.
std::size_t APP_garbage_session_count();

// ---- neighbours reached through hooks -------------------------------------------

struct ListenerServices {
    // Starts TLS on an implicit-TLS session without replying (the session's
    // TLS start in silent mode); the held greeting is in s_tls_held_reply.
    // Unset: the session waits, detached and ignored, until the reaper's idle
    // limit ends it (as a TLS set-up failure does).
    std::function<void(const SessionPtr& session)> start_implicit_tls;
    // Creates the outbound queue's slots and starts their workers; called
    // once, when the first SMTP listener listens.
    std::function<void()> start_outbox;
};
void APP_listener_register_services(const std::function<void(ListenerServices&)>& edit);

// The loop every listening and session socket belongs to: the one given
// here, else the service host's. Tests set their own (nullptr: back to the
// service host).
void APP_set_listener_loop(HostLoop* loop);
HostLoop* APP_listener_loop();

// Registers the listener start/stop, the reaper and the garbage count with
// the service host (the reload's listener actions are registered by
// APP_start_listeners). Idempotent; the program calls it once before the
// service entry runs (a member of a static library is linked only when
// something refers to it, and the host's registry is not ready for static
// initialisers of other files).
void APP_register_listener_services();

// Stops and forgets every listener and empties the three session maps
// (tests only).
void APP_listeners_reset_for_tests();
