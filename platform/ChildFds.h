#pragma once
// Descriptors a started program must not inherit.
//
// Sockets opened by the networking library carry no close-on-exec flag: a
// program started by fork and exec would hold this process's listening
// socket and open connections (a connection this process closes then stays
// open to its peer, and a request the peer sends on it is never read).

namespace qor {

// Between fork and exec: makes every descriptor above standard error
// close-on-exec. The caller clears the flag again on a descriptor the
// program is meant to keep. Async-signal-safe.
void mark_inherited_close_on_exec();

}  // namespace qor
