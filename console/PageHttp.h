#pragma once
// The console's HTTP server: cpp-httplib's, with every connection that has
// not shown the credential bounded in time, in memory and in number, so slow,
// idle or credential-less clients cannot hold every worker.
//
// A request is untrusted until it shows the credential (mark_trusted, from
// the pre-routing check or its handler). A connection none of whose requests
// has shown it is untrusted for its whole life: from its connect, reading its
// head, handling it and writing its answer all happen within `head_time`,
// at most `untrusted_bytes` are read for it, and it carries that one request
// only: its answer says "Connection: close" and the connection ends after it
// (no keep-alive, nothing pipelined behind it is read). At most `waiting_cap`
// such connections hold a worker while they wait for their peer (to send or
// to take bytes): one more ends the one that has waited longest, so slow and
// idle clients make room and quick ones are left to finish (between those
// waits a connection only works, and is soon done). The cap is kept below
// the number of workers, so a request that shows the credential always finds
// one. A real client sends its head in one piece and shows its credential
// with it, so only slow, idle or credential-less connections are ended that
// way. A request that shows none is refused before its body is read, and
// "100 Continue" is only ever sent to a request that has shown it, so the
// memory held for such connections stays within the workers times the byte
// budget.
//
// A connection whose request showed the credential may carry further
// requests (keep-alive); each of those is bounded the same way until it
// shows its own, and one that does not is the last on its connection. A
// handler ends its connection after its answer with close_after_answer()
// (every refusal does: whatever the refused request declared stays unread).
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace qor::console {

struct PageHttpLimits {
    std::chrono::milliseconds head_time{5000};
    std::size_t waiting_cap = 16;
    std::size_t untrusted_bytes = 64u << 10;
};

class PageHttpServer : public httplib::Server {
public:
    explicit PageHttpServer(PageHttpLimits limits = {}) : limits_(limits) {}

    // At most `cap` (at least 1) untrusted connections at once. Set before
    // listening.
    void set_waiting_cap(std::size_t cap) { limits_.waiting_cap = cap > 0 ? cap : 1; }
    // The library listens with a backlog of 5; this takes the system's usual
    // one, so a burst of connects waits to be accepted instead of being
    // retried by the clients seconds later. Call after binding.
    void use_system_backlog();

    // Called by a handler on the thread that runs it: the request being
    // handled showed the credential; its reads are no longer bounded, it may
    // be followed by another on its connection, and a "100 Continue" it asked
    // for is sent now.
    void mark_trusted();
    // Called by a handler on the thread that runs it: the answer being made
    // is the last thing on its connection (its answer says so).
    static void close_after_answer();
    // Ends every connection that waits for a request now or starts to later
    // (at stop: nothing then waits out its deadline).
    void end_waiting();

private:
    struct Connection;
    class HeadStream;

    bool process_and_close_socket(socket_t sock) override;
    bool begin_wait(Connection& c);
    void peer_wait_begins(Connection& c);
    void end_wait(Connection& c);

    PageHttpLimits limits_;
    std::mutex mu_;
    std::list<Connection*> waiting_;  // in the order they began to wait
    bool ending_ = false;
};

}  // namespace qor::console
