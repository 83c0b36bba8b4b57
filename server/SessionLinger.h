#pragma once
// Ending a connection after the server's last reply (221, +OK, BYE, a 421,
// a refusal) without a reset.
//
// Closing a TCP socket while bytes from the client are still unread, or
// before bytes the client already sent have arrived (the LF of a QUIT whose
// CR came in an earlier read, a command pipelined behind QUIT), makes the
// kernel answer with a reset, and a reset can throw away the last reply
// before the client has read it. So the connection is not closed at once:
// sending is shut down right after the last reply (the client sees its end
// of file), and what the client still sends is read and thrown away until
// it closes its end, kLingerMaxBytes have come, or kLingerDeadline has
// passed; then the descriptor is closed.
//
// The descriptor is served by the loop the session was on, without the
// session: the session itself is done and released as before. One timer
// descriptor per loop ends every lingering connection of that loop at its
// deadline, so a lingering connection holds its own descriptor only. At
// most kLingerMaxConnections connections linger in the process, and no more
// than one descriptor in kLingerDescriptorShare of the open-file limit
// (RLIMIT_NOFILE), so that a flood of clients that end and hold their
// connections never takes the descriptors the clients being served need.
// At that bound one already lingering is closed to make room: the one whose
// client has been silent longest, on any loop (closing it resets no client
// that still sends; among clients that never sent, it is the oldest, which
// has had its reply and its end of file for longest). The newest one,
// whose client may not have read its reply yet, still lingers.
#include <chrono>
#include <cstddef>

class HostLoop;

inline constexpr std::chrono::milliseconds kLingerDeadline{2000};
inline constexpr std::size_t kLingerMaxBytes = 64 * 1024;
inline constexpr std::size_t kLingerMaxConnections = 1024;
inline constexpr std::size_t kLingerDescriptorShare = 4;

// Host thread of `loop`: takes `fd` (detached from every loop, still open)
// and ends it as above. The caller must not use the descriptor again. When
// the loop is stopping the descriptor is closed at once; when too many
// connections linger, another one goes (see above). Never throws.
void APP_linger_close(HostLoop* loop, int fd);

// Closes every lingering connection of `loop` at once (every loop's when it
// is null; other loops than the caller's are not touched). For the final
// pass at shutdown.
void APP_linger_close_all(HostLoop* loop);

// Descriptors lingering now, in the whole process.
std::size_t APP_lingering_count();
