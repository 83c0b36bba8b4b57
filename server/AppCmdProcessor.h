#pragma once
// AppCmdProcessor: the session object, one per accepted SMTP, IMAP or POP3
// connection.
//
// Ownership. Sessions are held by std::shared_ptr: the listener's live and
// garbage maps and the reaper hold the owning references, worker threads and
// posted messages hold shared or weak ones, the host loop a weak one. The tag
// `i_object_tag` stays as a state value (168 live, 171 destroyed) that threads
// test before they work on a session.
//
// The socket. The session owns one non-blocking fd and closes it once, as
// soon as the connection is over (CloseConnection: QUIT, a refusal, a reset
// or failure, the reaper, or the client's end of file once everything it
// sent before it has run and been answered) and no worker holds it; the session
// object itself may live on until the reaper deletes it. A worker that holds
// the socket when the connection ends hands it back, and the host thread
// closes it then. The destructor closes a descriptor still open. When the
// server ends a connection the client has not closed, the descriptor is
// handed to the lingering close (SessionLinger.h) instead of being closed:
// the last reply reaches the client, and nothing the client still sends
// turns into a reset.
// At any moment exactly one party reads and writes it:
//   - attached: the host loop (on_receive / on_send on the host thread);
//     other threads only queue output (see SessionSend.cpp),
//   - detached: the worker or handshake thread that took it (DATA, TLS
//     handshake). It owns fd and `p_tls` until the host thread gives the
//     socket back with ReattachSocket() in answer to a posted message.
// Bytes the host thread has already read but that belong to the taker (the
// message data that came in the same chunk as DATA, for instance) are handed
// over in the session's hand-over buffer: ReadDetached() returns them before
// it reads the fd again, so no byte is read twice or lost.
//
// Input is taken one command at a time: while a command runs on a worker the
// host thread stops reading the connection and keeps the rest of the chunk;
// the worker's end resumes it. Replies therefore leave in command order.
//
// Files: AppCmdProcessor.cpp (life cycle, socket hand-over), SessionReceive.cpp
// (reading, literals, ParseCmd, masking), SessionDispatch.cpp (dispatch,
// command tables, workers), SessionSend.cpp (the four send routines, the
// output queue, the debug pipe), CrashReport.cpp (WriteCrashReport).
#include <functional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/HostLoop.h"
#include "platform/InstanceLock.h"
#include "server/AppStartup.h"
#include "server/CommandReader.h"

typedef struct ssl_st SSL;  // OpenSSL's connection type; TLS is set up by the session TLS code

// ---- kinds and tags ---------------------------------------------------------
enum ProtocolKind : int {
    kProtocolNone = 0,  // reserved (no listener makes it)
    kProtocolSmtp = 1,
    kProtocolImap = 4,
    kProtocolPop3 = 6,
};

inline constexpr int kTagLiveSession = 168;
inline constexpr int kTagListener = 169;
inline constexpr int kTagQueueSlot = 170;
inline constexpr int kTagDestroyedSession = 171;

// Sizes of the receive side.
inline constexpr std::size_t kReceiveBufferSize = 8192;  // one read; lines must stay shorter
inline constexpr std::size_t kLiteralMaxSize = 4096;     // IMAP literals other than APPEND
inline constexpr std::size_t kCommandLogMaxBytes = 64u * 1024u;  // s_command_log keeps its tail
// Output: bytes written per writability event, and how much a worker may have
// queued before it waits for the client to read.
inline constexpr std::size_t kSendBytesPerEvent = 64u * 1024u;
inline constexpr std::size_t kSendQueueHighWater = 256u * 1024u;

// The process-wide counters i_sessions_total, i_sessions_smtp,
// i_sessions_imap, i_sessions_pop3 (live session objects; the session's
// constructor and destroy step change them) and i_threads_workers (worker
// threads running) are declared in server/AppStartup.h.

class AppCmdProcessor;

// What a session needs of the listener that accepted it. CSrvListener derives
// from it; the object tag reads 169 while the listener object is valid.
class SessionListener {
public:
    virtual ~SessionListener() = default;
    std::atomic<int> i_object_tag{kTagListener};
    // The retire step: moves the session from the live to the garbage map.
    // 1 when moved, 0 when it was not live (or not retirable).
    virtual int RetireSession(AppCmdProcessor* session) = 0;
};

// A session's mount table: lower-case virtual path -> real folder(s) joined by '*'.
using SessionMountMap = std::map<std::string, std::string>;

// One parsed command line (what a worker thread takes with it).
struct SessionCommand {
    std::string command;    // upper-cased command word (or the whole SMTP continuation line)
    std::string tag;        // IMAP tag
    std::string arguments;  // trimmed argument text
    std::string line;       // the trimmed line as received (for the debug pipe)
};

class AppCmdProcessor : public SocketHandler, public std::enable_shared_from_this<AppCmdProcessor> {
public:
    // Construction (listener's accept handler only). Counts the session, fills
    // the protocol's command-word map, mounts "/" on the NULL folder for IMAP
    // and POP3. Throws on failure (nothing counted then).
    AppCmdProcessor(int protocol, SessionListener* listener);
    ~AppCmdProcessor() override;
    AppCmdProcessor(const AppCmdProcessor&) = delete;
    AppCmdProcessor& operator=(const AppCmdProcessor&) = delete;

    // Takes the accepted, non-blocking connection: the session owns `fd` from
    // now on. With `attach` the socket is attached to `loop` for reading;
    // without it (implicit TLS) it is kept detached for the handshake thread.
    // Host thread. false when the socket could not be attached (the fd is
    // still owned and closed by the session).
    bool AcceptConnection(HostLoop& loop, int fd, bool attach = true);

    // ---- life cycle (4.110) ----
    void ResetSession();
    void KillMySelf();
    int IsStopping(int kind) const;
    void Unregister();
    // The reaper's delete: runs the destroy steps (counters, stop, TLS release,
    // shutdown of the socket, spool-file removal, tag 171) on the host thread.
    // The memory and the fd go when the last reference is dropped.
    static void DeleteMe(const std::shared_ptr<AppCmdProcessor>& session);
    int ReattachSocket();
    // Host thread: takes the socket out of the loop for a worker (no-op when
    // already detached). The worker owns fd and p_tls until ReattachSocket.
    void DetachSocket();
    bool IsDetached() const { return h_detached_socket.load() >= 0; }
    int TlsAcceptStep();
    void OnClose(int error_code);
    // The connection is over: stops and retires the session and closes the
    // descriptor now, after the replies still queued have left (unless the
    // client is gone). From another thread it is posted to the host thread;
    // while a worker holds the socket the close waits for its hand-back.
    void CloseConnection();
    // From any thread: once the host thread runs the posted check, a session
    // whose connection is over and of which nothing runs any more is taken
    // out of the session maps and destroyed (APP_release_finished_session);
    // its memory goes with the last reference. Called when the descriptor
    // closes and at the end of every piece of work that may outlast it.
    void PostRelease();
    // Actions run when a session's connection ends (host thread), before
    // its descriptor closes; a higher layer registers them at start (the
    // POP3 maildrop lock, for instance).
    using ConnectionEndAction = void (*)(AppCmdProcessor& session);
    static void RegisterConnectionEndAction(ConnectionEndAction action);
    // 1 for an IMAP or POP3 session: mounts the lower-cased virtual path on
    // the real folder; 0 (nothing changed) for an empty folder or a path not
    // beginning with "/".
    int MountPath(const std::string& virtual_path, const std::string& real_folder);

    // ---- receiving and parsing (4.111) ----
    void OnReceive(int error_code);
    int ParseCmd(const std::string& line);
    // The protocol's unknown-command reply for the line.
    void SendUnknownCommandReply(const std::string& line);

    // ---- dispatch (4.112) ----
    void DispatchCommand0();
    int DispatchCommand();
    int DispatchCommand(const SessionCommand& cmd);

    // ---- replies and sending (4.113) ----
    void SendDirectMsgThread(const std::string& line);
    void SendControlMsg(int code, const std::string& text);
    int Send(const void* data, int length, int flags = 0);
    int SendBulkData(const char* data, int64_t size);
    int SendBulkMsg(const std::string& text);
    // Worker side of a detached socket: the hand-over bytes first, then the
    // socket (plain or TLS), waiting at most `timeout` for readability.
    // n > 0 bytes, 0 peer closed, -1 time-out, stop or error.
    // Bytes of the chunk in which the socket was handed over come first,
    // even when the host thread is still placing them.
    int ReadDetached(char* buffer, int size, std::chrono::milliseconds timeout);
    // Worker side: gives back bytes read past the end of what the worker
    // takes (a command after the message); they are run as commands once the
    // socket is given back.
    void UnreadDetached(std::string_view bytes);
    // Has the kernel acknowledge at once what it received. Called after a
    // read that leaves a command incomplete: a client may hold its last
    // small write (the line end after a literal) until the bytes before it
    // are acknowledged, and the server sends nothing that would carry the
    // acknowledgement until the command is complete.
    void AckPromptly();
    // Bytes of output queued and not yet written.
    std::size_t QueuedOutputBytes() const;
    // Host thread, after the client's end of file: runs what the client sent
    // before it and is not read yet, one receive buffer per round, once no
    // command runs; with all of it run, ends the connection after the last
    // reply (CloseConnection). Called again at the end of every command that
    // ran on a worker or with the socket taken; does nothing before the end
    // of file.
    void ContinueAfterEof();

    // ---- crash report (4.114) ----
    void WriteCrashReport(const std::string& label);

    // ---- socket notifications from the host loop ----
    void on_receive() override { OnReceive(0); }
    void on_send() override;
    void on_close(int error) override { OnClose(error); }

    // The command log with its credential lines masked, its tail kept.
    void AppendCommandLog(std::string_view text);
    // Host thread: takes up input held while a worker ran (posted by the
    // worker's end and by ReattachSocket).
    void ResumeInput();
    // Host thread: reads nothing more from the socket until ResumeInput (a
    // greeting that waits for the blocklist's answer).
    void HoldInput();

    // ---- fields (start values from ResetSession) ----
    SessionListener* p_listener = nullptr;
    std::atomic<int> i_object_tag{kTagLiveSession};
    int i_protocol = 0;
    int i_session_id = 0;
    std::string s_client_ip;
    int i_local_port = 0;
    std::map<std::string, std::string> cmap_commands;  // word -> "1"
    SessionMountMap MountMap;
    std::map<std::string, std::string> cmap_account;
    std::string s_command;
    std::string s_command_flag;
    std::string s_arguments;
    std::string s_imap_tag;
    std::string s_command_log;
    int n_pipelined = 0;
    int i_noop_batch = 0;
    std::string s_noop_replies;
    std::atomic<int> i_sasl_step{0};
    int i_idle = 0;
    std::atomic<int> i_internal_command{0};
    int i_reply_code = 550;
    std::string s_reply_text;
    std::string s_reply;
    std::vector<std::string> a_reply_lines;
    std::string s_pending_reply;
    std::string s_tls_held_reply;
    int i_utf8_replies = 0;
    std::string s_current_path;
    // fd while the socket is out of the loop, -1 while attached (the fd
    // itself is in h_socket for the whole life of the session).
    std::atomic<int> h_detached_socket{-1};
    SSL* p_tls = nullptr;
    std::atomic<int> i_tls_on{0};
    std::atomic<int> i_tls_handshake_done{0};
    std::atomic<int> i_tls_shutdown_sent{0};
    std::atomic<int> i_tls_freed{0};
    std::atomic<int> i_implicit_tls{0};
    std::atomic<int> i_tls_done_override{0};
    std::atomic<int> i_stop{0};
    std::atomic<int> i_destructed{0};
    std::atomic<int> i_unregistered{0};
    std::atomic<int> i_killed{0};
    std::atomic<int> i_close_state{0};
    std::atomic<int> i_watcher_released{0};
    std::atomic<int> i_give_up{0};
    std::atomic<int> i_alive{1};
    std::atomic<int> i_expire_now{0};
    std::atomic<int64_t> t_last_activity{0};  // steady-clock milliseconds (APP_tick_ms)
    std::atomic<int64_t> t_connected{0};      // when the connection was accepted (APP_tick_ms)
    std::atomic<int> i_running{0};
    std::atomic<int> i_threads{0};
    std::atomic<int> i_worker_busy{0};
    std::atomic<int> i_sending{0};
    std::atomic<int> i_direct_sending{0};
    std::atomic<int> i_bulk_sending{0};
    std::atomic<int> i_bulk_abort{0};
    std::atomic<int64_t> n_bytes_received{0};
    std::atomic<int64_t> n_bytes_sent{0};
    std::atomic<int> i_pipe_quiet{0};
    std::atomic<int> i_pipe_spaced{0};
    std::atomic<int> i_expecting_data{0};
    std::atomic<int> i_data_worker{0};
    std::atomic<int> i_append_receiving{0};
    std::atomic<int> i_delivering{0};
    std::string s_spool_path;
    std::string s_data_buffer;
    int n_data_size = 0;
    int n_max_message_size = 0;
    int n_literal_size = 0;
    std::int64_t n_append_size = 0;  // IMAP APPEND: the announced literal size
    int i_rcpt_refused = 0;
    std::atomic<int> i_logged_in{0};
    std::string s_user_name;
    std::string s_password;
    std::string s_host;
    int i_utf8_smtp = 0;
    int h_watcher_event = -1;  // eventfd of the IMAP folder watcher, -1 none
    int n_delete_give_up = 0;
    std::string s_reverse_path;
    std::string s_reverse_path_alt;
    std::string s_forward_path;
    std::vector<std::string> a_recipients;
    // Dispatch fields for the IMAP handlers.
    std::atomic<int> i_imap_in_command{0};
    std::string s_imap_done_mark;
    std::string s_previous_command;  // command word, a blank, the arguments
    // The IMAP FETCH handler holds this while it answers.
    std::recursive_mutex cs_fetch;

    // The raw bytes of the line being run (debug-pipe R line).
    std::string s_receive_line;

    // ---- session TLS ----
    // (server/SessionTls.cpp; server/SessionTls.h has the registration.)
    // Starts TLS on the session (STARTTLS with the IMAP tag or "", STLS,
    // and with silent 1 the implicit-TLS ports): builds or reuses the primary
    // domain's server context, takes the socket out of the loop and starts
    // APP_TLS_HANDSHAKE_THREAD, which sends the go-ahead reply (unless
    // silent), runs the handshake and then the held greeting. Host thread.
    // Returns 0 (it answers itself: 454 when TLS is on already or cannot be
    // set up).
    int ESMTP_TLS(const std::string& tag, int silent);
    // The handshake on the detached socket (handshake thread): writes
    // `go_ahead` first, then accepts within about 25 s, polling the socket.
    // 1 completed, 0 failed (the session is stopped and retired) or no
    // TLS connection / no detached socket.
    int ESMTP_TLS_1(const std::string& go_ahead);
    // Sends s_tls_held_reply through TLS (handshake thread). 1.
    int ESMTP_TLS_SendDone();
    // Sends the close notification once (after a completed handshake) and,
    // with release 1, frees p_tls. Clears i_tls_on. Only the party that owns
    // the socket calls it.
    void ShutdownTLS(int release);
    // Host thread, when the handshake thread hands the socket back: plain
    // text that came after STARTTLS/STLS before the handshake is dropped, it
    // must never run as if it had come through TLS.
    void DiscardPlainInput();
    // True while the connection is encrypted (TLS handshake completed).
    bool IsTlsActive() const { return i_tls_on.load() != 0 && i_tls_handshake_done.load() != 0; }
    // (end of session TLS)

    // ---- authentication and login bans ----
    std::string s_challenge;  // the APOP / CRAM-MD5 challenge of this connection
    // Login state (server/Authentication.h tells the whole contract).
    std::string s_auth_mechanism;  // SASL mechanism of the running login ("" plain); AuthUserPass empties it
    std::string s_auth_reason;     // why the last login was refused ("" none); added to failure replies
    int i_cert_checked = 0;        // CheckClientCertificate has examined the client certificate
    int i_cert_verified = -1;      // -1 no client certificate, 0 one that failed a check, 1 passed
    std::string s_cert_serial;     // the client certificate's serial, "0A-1B-..." upper case
    int i_wipe_mode = 0;           // IMAP login with the previous password under remote wipe
    int i_archive_view = 0;        // 0 ordinary, 1 archive viewer, 2 archive manager
    int i_read_only_view = 0;      // the mailbox handlers refuse every change (remote wipe, archive viewer)
    // Decides a login from s_user_name / s_host / s_password (and
    // s_auth_mechanism, s_command, s_challenge): 1 logged in, 0 refused with
    // s_auth_reason set or empty. Host thread or session worker.
    int AuthUserPass();
    // Splits an address-form s_user_name into s_user_name and s_host
    // ("DEFAULT" when no domain). Always 1.
    int SplitUserDomain();
    // 1 when the TLS client certificate passes; `reason` (may be null)
    // receives a text beginning ", " on failure.
    int CheckClientCertificate(std::string* reason);
    // The plain-text login gate: 1 (and an AUDIT line written, user name and
    // password forgotten) when this protocol's *_ALLOW_LOGIN_WO_TLS is off
    // and the connection is not encrypted; else 0. The caller answers.
    int RefusePlainLoginWithoutTls();
    // POP3 USER and PASS (server/Pop3UserPass.cpp): argument in s_arguments;
    // they send their own reply and return 0.
    int CMD_USER();
    int CMD_PASS();
    // The POP3 maildrop lock: a POP3 login takes an exclusive lock on the
    // account's POP3 folder (an flock on the folder, so other processes and
    // other sessions of this one see it) and holds it until the connection
    // ends. 1 taken (or held by this session already), 0 held by another
    // session, -1 the folder could not be locked. A session whose connection
    // is over takes no lock (-1).
    int LockMaildrop(const std::string& folder);
    // Drops the lock: for good when the connection is over (an action
    // registered at start), else for a refused login.
    void ReleaseMaildrop(bool connection_over);
    // (end of authentication)

    // ---- SMTP dialogue: greeting, EHLO/HELO, AUTH, MAIL FROM ----
    int i_trusted = 0;           // the client's address is on the trusted list
    int i_relay_by_address = 0;  // the client's address may relay
    int i_spam_code = 0;         // the connection's spam mark (0 none)
    std::string s_spam_tag;      // the tag that goes with it
    // The SMTP transaction (emptied by ESMTP_ZZZZ_ResetSMTPtransaction; the
    // fields declared further up -- s_reverse_path, s_reverse_path_alt,
    // s_forward_path, a_recipients, i_expecting_data, s_data_buffer,
    // n_data_size, s_spool_path, i_sasl_step, s_pending_reply -- belong to
    // it as well). Every handler that adds to the transaction reads and
    // writes these; the reset gives them the values shown.
    std::string s_reverse_path_wide;             // ""
    std::string s_alt_address_wide;              // "" ALT-ADDRESS of MAIL FROM
    int i_alt_address_given = 0;                 // 0
    int i_spf_result = -1;                       // -1 not checked, 0 failed, 1 passed
    std::string s_spf_text;                      // "" SPF note for the journal
    int i_send_as_violation = 0;                 // 0
    std::vector<std::string> a_recipient_alts;   // ALT-ADDRESS per accepted recipient ("" none)
    std::vector<std::string> a_extra_recipients; // added by routing during delivery
    int n_rcpt_refused = 0;                      // refused: no such local account, or relaying
    int n_rcpt_external = 0;                     // accepted recipients that are no local account
    std::atomic<int> i_rcpt_locked{0};           // set while the transaction is delivered
    std::string s_data_tail;                     // last two bytes written to the spool file
    std::string s_subject;                       // Subject taken while spooling
    std::string s_dkim_header;                   // a DKIM-Signature header of the message
    std::string s_non_rfc822_charset;            // charset for raw 8-bit header text
    std::string s_not_before;                    // X-QOR-NOT-SEND-BEFORE
    std::string s_not_after;                     // X-QOR-NOT-SEND-AFTER
    // Session-wide (the transaction reset leaves them). Inside members this
    // s_ehlo_name hides the process-wide one (::s_ehlo_name, the name
    // outbound delivery sends).
    std::string s_ehlo_name;   // the name the client gave with EHLO or HELO
    int i_ehlo_checked = 0;    // EHLO or HELO ran its name step
    int i_quit_state = 0;      // QUIT: 1 running, 2 done
    // Handlers (smtp/SmtpCommands.cpp, smtp/SmtpAuth.cpp,
    // smtp/SmtpEnvelope.cpp). Each reads its argument from s_arguments; 1:
    // the dispatcher sends i_reply_code / s_reply_text, 0: already answered.
    int ESMTP_ZZZZ_ResetSMTPtransaction();
    int ESMTP_ZZZZ_CheckEHLOName(const std::string& name);
    int ESMTP_EHLO();
    int ESMTP_HELO();
    int ESMTP_RSET();
    int ESMTP_QUIT();
    int ESMTP_VRFY();
    int ESMTP_EXPN();
    int ESMTP_AUTH();
    int ESMTP_MAIL();
    // (end of SMTP dialogue)

    // ---- SMTP recipients ----
    // RCPT TO (smtp/SmtpRcpt.cpp): argument in s_arguments; 1: the
    // dispatcher sends i_reply_code / s_reply_text, 0: the grey-listing 421
    // was sent already.
    int ESMTP_RCPT();
    // (end of SMTP recipients)

    // ---- SMTP message data ----
    // DATA on the session worker: reads the message from the detached socket,
    // spools it, delivers it and leaves the reply in s_pending_reply. 0.
    int ESMTP_DATA();
    // Host thread: message data of an SMTP transaction taken by the receive
    // routine while no worker holds the socket. Bytes past the end of the
    // message stay in `chunk` for the command stream.
    void TakeSmtpMessageData(std::string& chunk);
    // The reception state of TakeSmtpMessageData between chunks (null while
    // none is under way).
    std::shared_ptr<struct SmtpDataTake> p_data_take;
    // (end of SMTP message data)

    // ---- delivery of a received message ----
    // smtp/DeliverMessage.cpp: the delivery of the spooled message of this
    // transaction to all its recipients. Returns the last routing result (1
    // when nothing was routed, 0 after a failure); what became of each
    // address is in a_routed (see smtp/DeliverMessage.h for the verdict the
    // DATA reply is made from).
    int ESMTP_ZZZZ_Deliver_EML();
    // smtp/RecipientRouting.cpp: routing of one address (always 1; the
    // outcome is appended to a_routed).
    int ESMTP_ZZZZ_Deliver_EML_sub(std::string recipient, std::string recipient_alt, int virus,
                                   int mode, int filter_pass, int first_recipient,
                                   std::string message_path, std::string sender,
                                   std::string subject, int index, int count, int loop_counter);
    // smtp/RecipientRouting.cpp: a copy of a stored message into a folder of
    // an account under its next UID ("Items Sent" at most once per source).
    int IMAP_ZZZZ_copy_msg_to(std::string user, std::string domain, std::string folder,
                              std::string source_path);
    // smtp/FilterRules.cpp: the filter rules of one event for one message
    // (smtp/FilterRules.h holds the event and result values).
    int RunFilters(int event, std::string message_path, std::string header_text,
                   std::string unused, std::string recipient, std::string folder_name,
                   std::string* rule_name, std::string* modified_copy, std::string* bind_address,
                   std::string* ehlo_name, std::string pop3_copy_path, int loop_counter);
    // What routing did with one address of the current message.
    struct RoutedRecipient {
        std::string address;
        int mode = 0;     // RoutingMode
        int outcome = 0;  // RouteOutcome (smtp/DeliverMessage.h)
        std::string reason;  // why a copy could not be stored or queued
    };
    std::vector<RoutedRecipient> a_routed;
    // Copies this delivery made besides the recipients' own (the sender's
    // "Items Sent" copy, archive copies): removed again when nothing was
    // delivered and the client is asked to send again.
    std::vector<std::string> a_side_copies;
    // (a_extra_recipients and i_rcpt_locked are transaction fields, above)
    std::atomic<int> i_delivery_complete{0};      // 1: both passes ran to their end
    // (end of delivery)

    // ---- POP3 maildrop ----
    // The session message index and the mailbox state around it
    // (mailbox/MessageIndex.h tells the whole contract). The POP3 commands
    // use them now; the IMAP commands read the same index. Sequence number s
    // (IMAP) or message number s (POP3) is MessageIndex.entries[s - 1].
    struct MessageIndexEntry {
        std::string flags;       // the flag letters as the file name holds them
        std::string path;        // full real path of the file
        std::string name;        // file name as listed
        std::string name_lower;  // file name in lower case ("" once reported expunged)
        std::string size_text;   // decimal size in bytes ("" when the listing had none)
        std::string uid_text;    // the UID field as the name writes it
        std::string internal_date;  // the file's time as the listing wrote it ("" when it had none)
        std::uint64_t uid = 0;   // its value
        std::int64_t size = 0;   // size in bytes (0 when unknown)
        bool recent = false;     // \Recent as this session shows it
    };
    struct SessionMessageIndex {
        std::int32_t message_count = 0;  // highest sequence number in use
        std::int32_t recent_count = 0;   // entries recent for this session
        std::int32_t first_unseen = 0;   // first not deleted and unseen, 0 none
        // What STATUS and the change report count: messages with a flags
        // text, and of them the not deleted ones recent for this session and
        // the not deleted unseen ones. Kept by APP_count_message_flags and
        // APP_message_flags_changed (mailbox/MessageIndex.h).
        std::int32_t status_messages = 0;
        std::int32_t status_recent = 0;
        std::int32_t status_unseen = 0;
        std::int64_t total_size = 0;     // sum of the positive sizes
        std::uint64_t highest_uid = 0;   // 0 while empty
        std::uint64_t lowest_uid = 1;    // 1 while empty
        std::vector<MessageIndexEntry> entries;        // [s - 1]
        std::map<std::uint64_t, std::int32_t> uid_to_seq;
        // Back to the values of an empty index.
        void clear();
        // The entry of sequence number `seq`, or null.
        const MessageIndexEntry* at(std::int32_t seq) const;
        MessageIndexEntry* at(std::int32_t seq);
        // The sequence number written exactly as "%d" in `text` (no sign,
        // blank or leading zero), or 0 when the text is no number in use.
        std::int32_t find_seq_text(std::string_view text) const;
        // The sequence number of a UID, or 0.
        std::int32_t find_uid(std::uint64_t uid) const;
    };
    // The listing maps of one scan, keyed by file name (see
    // combine_dirlist_map in message/FolderListing.h). They live only while
    // the scan builds the index: what the commands read later is in the
    // index entries, so an idle session keeps nothing per message twice.
    struct MessageScanMaps {
        std::map<std::string, std::string> short_names, creation_date, last_write_time, creation_time, list_date,
            sizes, types, virtual_paths, full_paths;
        void clear();
    };
    SessionMessageIndex MessageIndex;
    MessageScanMaps ScanMaps;
    // Held by a scan while it rebuilds the index and by the commands that read
    // it, so that a reader on another thread of the session never sees half
    // an index.
    std::recursive_mutex cs_message_index;
    std::string s_selected_folder;             // mailbox name as the client gave it ("" none)
    std::vector<std::string> a_selected_paths; // real folders of the selected folder
    std::string s_folder_key;                  // APP_folder_key of the first of them
    int i_read_only = 0;                       // EXAMINE
    int i_utf8_mode = 0;                       // ENABLE UTF8=ACCEPT
    std::atomic<int> i_rescan_wanted{0};       // the selected folder changed behind the index
    std::atomic<int> i_scan_running{0};        // CMD_LIST runs
    std::map<std::string, std::string> cmap_pop3_deleted;  // POP3 DELE marks: number text -> "1"
    // The POP3 maildrop index, shared with the other sessions of the folder
    // (mailbox/Pop3Drop.h); set by the first command that needs it.
    std::shared_ptr<const struct Pop3Drop> p_pop3_drop;
    std::atomic<int> i_retr_running{0};        // POP3 RETR or TOP is sending
    std::mutex cs_retr;                        // one message transfer at a time
    int n_retr_count = 0;                      // POP3 messages retrieved
    std::atomic<int> i_logging_out{0};         // 1 while POP3 QUIT runs, 2 after
    // Folder scan and index (mailbox/MessageIndex.cpp). CMD_LIST: 1 after a
    // scan, 0 when a scan of this session already runs.
    int CMD_LIST(int report, const std::string& pattern);
    int CMD_ZZZ_ClearScanMaps();
    int CMD_ZZZ_ClearMessageIndex();
    int IMAP_ZZZZ_update_folder_time();
    void IMAP_ZZZZ_rescan_if_changed();
    // POP3 commands (mailbox/Pop3Maildrop.cpp, mailbox/Pop3Auth.cpp): each
    // takes the command's argument text, sends its own reply and returns 0.
    int POP_STAT(const std::string& arg);
    int POP_LIST(const std::string& arg);
    int POP_RETR(const std::string& arg);
    int POP_DELE(const std::string& arg);
    int POP_RSET(const std::string& arg);
    int POP_UIDL(const std::string& arg);
    int POP_TOP(const std::string& arg);
    int POP_QUIT(const std::string& arg);
    int POP_APOP(const std::string& arg);
    int POP_AUTH(const std::string& arg);
    int POP_CAPA(const std::string& arg);
    // (end of POP3 maildrop)

    // ---- IMAP session ----
    // (mailbox/ImapCommands.h tells the whole contract.) One command of a
    // session runs at a time: the dispatcher holds cs_imap_exec around every
    // IMAP command, and the folder monitor's change push takes it too, so a
    // push never lands inside a command's output.
    std::recursive_mutex cs_imap_exec;
    int i_idle_used = 0;                  // the session has used IDLE
    std::atomic<int> i_notify_running{0}; // a change push runs
    std::atomic<int> i_imap_ended{0};     // LOGOUT ran or the connection ended: no more pushes
    std::atomic<int> i_close_running{0};  // CLOSE runs its expunge
    std::string s_watched_folder;         // real folder the monitor watches for this session ("" none)
    std::string s_folder_seen_time;       // the selected folder's time text when the index was last brought up to date
    std::string s_folder_time_now;        // that time text as read for the command under way, for its rescan ('' : read it)
    std::string s_account_ini_stamp;      // the account record's file as it was when last read in full (see IMAP_ZZZZ_rescan_if_changed)
    std::uint64_t n_account_ini_digest = 0;  // a digest of that file's bytes when last read in full (0: none)
    int i_expunge_deferred = 0;           // messages vanished while numbers had to stay
    std::string s_change_lines;           // untagged change lines the running command sends before its completion
    // Handlers; each takes the tag and the argument text and sends its own
    // replies (mailbox/ImapLogin.cpp, ImapSession.cpp, ImapStatus.cpp,
    // ImapSelect.cpp, ImapExpunge.cpp, ImapFolderMonitor.cpp).
    int IMAP_LOGIN(const std::string& tag, const std::string& args);
    void IMAP_AUTHENTICATE(const std::string& tag, const std::string& args);
    int IMAP_CAPABILITY(const std::string& tag, const std::string& args);
    int IMAP_CHECK(const std::string& tag, const std::string& args);
    int IMAP_CLOSE(const std::string& tag, const std::string& args);
    int IMAP_ENABLE(const std::string& tag, const std::string& args);
    int IMAP_COMPRESS(const std::string& tag, const std::string& args);
    int IMAP_NOOP(const std::string& tag, const std::string& args);
    int IMAP_LOGOUT(const std::string& tag, const std::string& args);
    int IMAP_STATUS(const std::string& tag, const std::string& args, std::int32_t* messages,
                    std::int32_t* recent, std::int32_t* unseen, int internal, void* unused,
                    std::int32_t* expunged, int no_cache);
    int IMAP_SELECT(const std::string& tag, const std::string& args, int read_only);
    int IMAP_EXAMINE(const std::string& tag, const std::string& args);
    int IMAP_EXPUNGE(const std::string& tag, const std::string& args, int silent, int keep_stopped, int uid_mode);
    int IMAP_IDLE(const std::string& tag, const std::string& args);
    int IMAP_ZZZZ_create_folder_monitor(const std::string& folder);
    int IMAP_ZZZZ_notify_changes(const std::string& word);
    // Brings the index of the selected folder up to date with the folder and
    // returns the untagged lines that tell the client (EXPUNGE, FETCH FLAGS,
    // EXISTS). `allow_expunge` 0 keeps every sequence number (vanished
    // messages are reported later). Counts of the listing go to the out
    // arguments (may be null). -1 when nothing could be listed.
    int IMAP_ZZZZ_report_changes(int allow_expunge, std::string& lines, std::int32_t* messages = nullptr,
                                 std::int32_t* recent = nullptr, std::int32_t* unseen = nullptr,
                                 std::int32_t* expunged = nullptr);
    // Leaves the selected folder without touching it (no expunge).
    void IMAP_ZZZZ_deselect();
    // Message commands (mailbox/ImapFetch.cpp, ImapStore.cpp, ImapUid.cpp,
    // ImapSearchCommand.cpp; mailbox/ImapMessageCommands.h tells the
    // contract). uid_mode 1 is the UID form.
    int IMAP_FETCH(const std::string& tag, const std::string& args, int uid_mode);
    int IMAP_STORE(const std::string& tag, const std::string& args, int uid_mode);
    int IMAP_SEARCH(const std::string& tag, const std::string& args, int uid_mode);
    int IMAP_UID(const std::string& tag, const std::string& args, const std::string& line);
    // (end of IMAP session)

    // ---- IMAP folders, COPY and APPEND ----
    // (mailbox/ImapFolders.h tells the whole contract.) CREATE, DELETE,
    // RENAME, SUBSCRIBE, UNSUBSCRIBE (ImapFolders.cpp), LIST and LSUB
    // (ImapList.cpp), COPY and UID COPY (ImapCopy.cpp), APPEND
    // (ImapAppend.cpp); each sends its own replies and returns 0.
    int IMAP_CREATE(const std::string& tag, const std::string& args);
    int IMAP_DELETE(const std::string& tag, const std::string& args);
    // The directory work of CREATE ("MKD") and DELETE ("RMD") on the
    // mailbox `name` (UTF-8); answers.
    int CMD_MULTI_1(const std::string& tag, const std::string& operation, const std::string& name);
    int IMAP_RENAME(const std::string& tag, const std::string& args);
    int IMAP_SUBSCRIBE(const std::string& tag, const std::string& args);
    int IMAP_UNSUBSCRIBE(const std::string& tag, const std::string& args);
    // `word` "LIST" or "LSUB".
    int IMAP_LIST(const std::string& word, const std::string& tag, const std::string& args);
    // Adds the folders matching the virtual path pattern to `found` (virtual
    // name without the leading "/" -> ""). 1.
    int IMAP_ZZZZ_list_folders(const std::string& virtual_path, int recursive, int exact, int subscribed_only,
                               std::map<std::string, std::string>& found);
    // COPY (uid_mode 0) and UID COPY (uid_mode 1, the message set holds UIDs).
    int IMAP_COPY(const std::string& tag, const std::string& args, int uid_mode);
    // APPEND's parse step (host thread): 1 when the literal was invited
    // (i_expecting_data set), 0 after a refusal.
    int IMAP_ZZZZ_APPEND_parse(const std::string& tag, const std::string& args);
    // APPEND's store step (worker, after the command reader took the whole
    // command and streamed the message into h_append_file): stores the
    // message and replies. 1 stored, 0 refused.
    int IMAP_APPEND();
    std::string s_append_tag;     // the APPEND state between the two steps
    std::string s_append_temp;    // the upload file the message streams into
    int h_append_file = -1;       // open on it while the message comes
    bool i_append_write_failed = false;
    // Host thread: appends message bytes to the upload file.
    void WriteAppendData(std::string_view data);
    // Closes and removes an upload file no store step took.
    void DropAppendFile();
    std::string s_append_folder;  // target mailbox, UTF-8, "/" between levels
    std::string s_append_flags;   // MessageFlags of the new message
    std::string s_append_date;    // the client's date-time text ("" none)
    // (end of IMAP folders, COPY and APPEND)

    int socket_fd() const { return h_socket; }
    HostLoop* host_loop() const { return p_loop; }

private:
    friend struct SessionTestAccess;
    // Receive side (SessionReceive.cpp).
    void FeedInput(std::string bytes);
    // The commands one read completes: several are a pipelined batch.
    struct InputBatch {
        bool open = false;  // counted
        int count = 0;
        int next = 0;
        bool noop = false;  // every one of them a NOOP
    };
    void CountBatch(const std::string& bytes, InputBatch* batch) const;
    void EndCommand(InputBatch* batch);
    bool RunCommandLine(const std::string& line);
    bool ContinueAfterCommand(std::string& rest);
    void StartAppendMessage();
    void FinishAppend();
    void PauseInput(std::string rest);
    int ReadSocket(char* buffer, int size, int* error);
    // Host thread: interest in read (unless input is paused) and write
    // (while output is queued).
    void UpdateEvents();
    // Send side (SessionSend.cpp).
    int WriteSocket(const char* data, std::size_t size, int* error);
    int QueueOutput(const char* data, std::size_t size, bool from_worker,
                    std::chrono::milliseconds timeout);
    int WriteDetached(const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    void WantWrite();
    void DropOutput();
    void WriteSendTrace(const char* data, int64_t length, bool bulk);
    void SendPipeLine(const std::string& data);
    bool DirectRepliesSuppressed() const;
    // Dispatch side (SessionDispatch.cpp).
    bool StartWorker(const SessionCommand& cmd);
    // The command row's host step, when it has one: true when it answered.
    bool RunHostStep(const SessionCommand& cmd);
    void WritePipeReceiveLine();
    // Life cycle.
    void RunDestroySteps();
    void StopSession();
    void FillCommandMap();

    void CloseSocketNow();
    HostLoop* p_loop = nullptr;
    // Owned; closed once (CloseSocketNow, else the destructor), then -1.
    // Changed only under out_mu_, the lock every writer holds.
    std::atomic<int> h_socket{-1};
    bool close_after_flush_ = false;  // host thread: close once the output has left
    // The POP3 maildrop lock (LockMaildrop), under maildrop_mu_: taken on a
    // session worker, dropped on the host thread.
    std::mutex maildrop_mu_;
    InstanceLock maildrop_lock_;
    std::string maildrop_folder_;
    bool maildrop_closed_ = false;  // the connection is over: no lock any more

    // Where each command ends (across reads), and whether it may run: a
    // command with its line end fits one receive buffer.
    CommandReader command_reader_{kReceiveBufferSize - 2, kLiteralMaxSize};
    // Input held back while a command runs on a worker, and bytes handed to a
    // worker that took the socket.
    std::string s_deferred_input;
    bool input_paused_ = false;
    // Host thread: the client's end of file was seen. It sends no more, but
    // it still reads: the socket stays attached for output only until what
    // was read has run and every reply has left (ContinueAfterEof).
    bool input_ended_ = false;
    // The read interest of the attached socket: none while a command holds
    // the input or after the end of file.
    unsigned ReadInterest() const { return (input_paused_ || input_ended_) ? 0u : unsigned(ev_read); }
    // The last byte taken off the stream was the CR of a line end: an LF
    // that comes next belongs to it. Read by the host thread, and by the
    // worker that holds the socket (ReadDetached).
    std::atomic<bool> pending_lf_{false};
    // The answer to a command the reader refused for its size.
    void SendLineTooLongReply(std::string_view start);
    std::mutex handover_mu_;
    std::string s_handover_input;
    // Closed while the host thread is still sorting out the chunk in which a
    // worker was given the socket: the worker waits for the rest of that
    // chunk before it reads the socket itself, so no byte is overtaken.
    std::condition_variable handover_cv_;
    bool handover_open_ = true;
    void CloseHandover();
    void OpenHandover();

    // Output queue (any thread, under out_mu_).
    mutable std::mutex out_mu_;
    std::condition_variable out_cv_;
    std::string out_queue_;
    std::size_t out_offset_ = 0;
    bool want_write_ = false;
};

using SessionPtr = std::shared_ptr<AppCmdProcessor>;

// The host thread's answer to WM_SESSION_DATA_DONE and WM_SESSION_TLS_DONE
// (message ids of server/ServiceHost.h): for a live session it gives the socket back to the loop (TLS: only when no stop was
// requested) and sends the pending reply.
void APP_session_worker_done(HostLoop::MessageId message, const SessionPtr& session);

// A worker that took the session's socket hands it back: sends `message`
// (WM_SESSION_DATA_DONE) with the session to the
// session's own loop and waits until it has run there. False at once when
// the loop is not running or is stopping.
bool APP_hand_back_to_loop(const SessionPtr& session, HostLoop::MessageId message);

// The end of a worker's run (any thread, after the worker's counts are
// lowered): the host thread takes up the input that waited for it, and frees
// the session when its connection ended meanwhile.
void APP_session_work_ended(const SessionPtr& session);

// Milliseconds of the monotonic clock (the tick count of t_last_activity).
int64_t APP_tick_ms();

// Worker thread body: runs one command of the session (counted in
// i_threads_workers), then lets the host thread resume the session's input.
void APP_WORKER_THREAD(SessionPtr session, SessionCommand cmd);

// Masking of credentials for the command log, traces, the console and crash
// reports: the arguments of AUTH, AUTHENTICATE, LOGIN and PASS lines and the
// whole of a SASL continuation line become "********". `protocol` decides
// where the command word is (IMAP: after the tag). Multi-line text is masked
// line by line; `sasl_step` > 0 masks a first line that is not a command as
// a continuation.
std::string APP_mask_credentials(int protocol, std::string_view text, int sasl_step);

// ---- command tables ----
enum class CommandRun { inline_run, worker, worker_unless_pipelined, data_step, append_step, uid_rule };
using CommandHandler = int (*)(AppCmdProcessor& session, const SessionCommand& cmd);
struct CommandRow {
    const char* word;        // "AUTH", ...
    bool needs_login;
    bool continuation;       // takes SASL continuation lines
    CommandRun runs;
    CommandHandler handler;  // null: not built yet, the word answers "unknown"
    // A worker command's quick form, tried on the host thread first (a
    // logged-in session, no SASL exchange): 1 when it answered the command,
    // 0 when it sent nothing and the command goes to the worker as usual.
    // It must never wait (no lock that a slow step may hold, no read that
    // is not already cached).
    CommandHandler host_step = nullptr;
};
// The first step of IMAP APPEND (the parse of mailbox, flags, date and size;
// it answers itself and sets i_expecting_data when it accepted). Installed
// with the IMAP handlers; while it is null APPEND answers as unknown.
extern CommandHandler APP_imap_append_parse_step;
// The protocol's table in dispatch order (empty for other protocols). Rows
// are mutable so that the handler families can be installed at start-up.
std::vector<CommandRow>& APP_command_table(int protocol);
// The row for a word (ASCII case-insensitive), or null.
CommandRow* APP_find_command_row(int protocol, std::string_view word);

// The SMTP service plugs into the session engine at start
// (APP_register_data_handlers, APP_register_smtp_handlers): the taker of
// message data read on the host thread (AppCmdProcessor::TakeSmtpMessageData)
// and the transaction reset STARTTLS runs
// (AppCmdProcessor::ESMTP_ZZZZ_ResetSMTPtransaction).
void APP_register_smtp_data_taker(std::function<void(AppCmdProcessor&, std::string&)> take);
void APP_register_smtp_transaction_reset(std::function<void(AppCmdProcessor&)> reset);
