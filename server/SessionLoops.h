#pragma once
// The session loops: connections are spread over several host loops, one
// thread each, so that the sessions' own work uses every core.
//
// Loop 0 is the service host's loop (server/ServiceHost.h): it keeps the
// listeners, the host timers, the configuration reload and every other
// message of the host, and serves its share of the connections. The other
// loops serve connections only. A connection belongs to the loop that the
// listener handed it to for its whole life: its socket events, the work its
// workers post or send back (WM_SESSION_DATA_DONE,
// WM_SESSION_TLS_DONE and posted closures all go to AppCmdProcessor::
// host_loop()), and its release. Each loop runs the session reaper over its
// own sessions (idle limits, kicks, finished sessions) on its own timer.
//
// The listener limits and the live counts stay process-wide (the session
// maps under cs_session_maps); a new connection is counted and checked
// against them in one step under that lock, so the limits hold exactly
// whichever loops the connections are on.
//
// Number of loops: QOR_SESSION_LOOPS from the environment (1 .. 256), else
// the number of online processors. One loop is the single host thread.
//
// Stop: APP_stop_session_loops (the orderly shutdown, on loop 0 after its own
// shutdown request) ends every other loop; each runs the reaper's final pass
// over its sessions on its own thread, then the thread is joined. Loops are
// never destroyed: a session given up at shutdown may still point at one.

#include <cstddef>
#include <vector>

class HostLoop;

// Loops the service runs (QOR_SESSION_LOOPS, else the online processors).
int APP_session_loop_count_wanted();

// Makes and starts `count` - 1 loops beside `host` (loop 0). Once only until
// APP_stop_session_loops; `count` below 2 starts nothing.
void APP_start_session_loops(HostLoop& host, int count);

// Ends the other loops: shutdown requested, their final reaper passes run,
// their threads joined. Idempotent; never on one of those loops.
void APP_stop_session_loops();

// The loop a new connection goes to: the running loops in turn (loop 0
// included); `listener_loop` while no other loop runs.
HostLoop& APP_session_loop_for_new_connection(HostLoop& listener_loop);

// Every loop sessions may be on while they run, loop 0 first (empty when
// none were started).
std::vector<HostLoop*> APP_session_loops();
