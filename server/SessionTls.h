#pragma once
// Session TLS: STARTTLS (SMTP, IMAP), STLS (POP3) and the implicit-TLS ports
// (IMAPS, POP3S, and the second SMTP port when it is 465).
//
// The switch runs on the host thread up to the point where the socket is
// taken out of the loop; from then on APP_TLS_HANDSHAKE_THREAD owns the fd
// and p_tls: it writes the go-ahead reply in clear, runs the non-blocking
// handshake with poll() for about 25 s, sends the greeting an implicit-TLS
// connection held back (s_tls_held_reply) through TLS, and posts
// WM_SESSION_TLS_DONE with the session to the session's loop, whose answer
// (APP_session_worker_done) gives the socket back unless the session is
// stopping. Text the client sent in clear after the command and before the
// handshake is dropped then.

#include <string>

#include "server/AppCmdProcessor.h"

// Handshake thread body (counted in i_threads_workers by its starter).
void APP_TLS_HANDSHAKE_THREAD(SessionPtr session, std::string go_ahead);

// Installs the STARTTLS (SMTP, IMAP) and STLS (POP3) handlers into their
// command rows, the listeners' implicit-TLS start, and the configuration
// loader's certificate steps. Idempotent; called once at process start.
void APP_register_tls_handlers();

// The handshake's time limit.
inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{25000};
