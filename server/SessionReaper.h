#pragma once
// The session reaper, CleanUpTimer: ends idle and kicked sessions and frees
// finished ones. Each session loop runs it over its own sessions, on its own
// thread: from its reaper timer (mode 0, a routine pass that never waits)
// and once at shutdown (mode 1, which stops every session and waits up to
// 10 s for each finished one that is still busy).
//
// A session whose connection is over is freed as soon as nothing of it runs
// (APP_release_finished_session, posted by the session when its descriptor
// closes and at the end of each worker's run), not by these passes.
//
// Pass 1 walks the live sessions: a session idle beyond its protocol's limit
// (IMAP_CONNECTION_TIMEOUT, POP3_CONNECTION_TIMEOUT, CONN_IDLE_TIMEOUT for
// the others; seconds), one whose account the console asked to disconnect
// ("KICKUSER:" in DEBUG_PIPE), one marked to expire, and every session at
// shutdown is stopped, and deleted at once when nothing of it runs. An IMAP
// or POP3 connection that has not logged in kLoginWaitMs after it was
// accepted is stopped too, however busy its client keeps it (a client
// sending a byte now and then must not hold a slot for the idle limit). Pass 2
// deletes retired sessions the release missed: one whose descriptor is closed
// and that runs nothing at once, others (a connection still open) only 5 s
// after their last activity; busy ones are postponed (counted in
// n_delete_give_up).
//
// Deleting a session runs its destroy steps (a socket still open is closed,
// or only shut down while a worker holds it) and drops the map's reference;
// the memory goes when the last holder (a worker, a posted message) lets go.

#include <cstdint>
#include <functional>
#include <string>

class AppCmdProcessor;
class HostLoop;

// mode 0: routine pass; mode 1: the final pass at shutdown. With `loop`, only
// the sessions of that loop (run on its thread); without, every session.
// Never throws.
void CleanUpTimer(int mode, HostLoop* loop = nullptr);

// Host thread: when the session's descriptor is closed, no worker holds its
// socket and nothing of it runs, takes it out of the session maps and runs
// its destroy steps; its memory goes with the last reference. Otherwise
// nothing happens (the session calls it again when its worker ends).
void APP_release_finished_session(AppCmdProcessor& session);

// What the reaper reads of the IMAP and POP3 handlers' own session state.
struct ReaperSessionView {
    bool watcher_running = false;   // the IMAP folder-watcher thread runs
    std::string selected_folder;    // the selected IMAP folder name
    std::string watched_path;       // the folder the watcher observes
    bool close_expunging = false;   // IMAP CLOSE runs its silent expunge
    int logout_state = 0;           // 2 once the quit command has completed
};

struct ReaperServices {
    // The handlers' state of a session; unset: the defaults above.
    std::function<ReaperSessionView(AppCmdProcessor& session)> session_view;
    // Re-arms the IMAP folder watcher of a client idling on its INBOX
    // (AppCmdProcessor::IMAP_ZZZZ_create_folder_monitor).
    std::function<void(AppCmdProcessor& session, const std::string& path)> create_folder_monitor;
};
void APP_reaper_register_services(const std::function<void(ReaperServices&)>& edit);

// How long an IMAP or POP3 connection may stay without a login.
inline constexpr int64_t kLoginWaitMs = 60000;

// Marks the live sessions of account `user` (the part before an "@" when one
// is given, compared case-insensitively) that run no command to be ended at
// the reaper's next pass, whatever DEBUG_PIPE holds by then. Returns the
// number marked.
int APP_expire_sessions_of_user(const std::string& user);

// Idle limit of a protocol in milliseconds.
int64_t APP_session_idle_limit_ms(int protocol);
