#pragma once
// The console's HTTP server: cpp-httplib's, with the reading of every
// request head bounded in time and the connections that wait for one
// capped, so a few slow or idle clients cannot hold every worker.
//
// A connection waits from the moment it is ready for a request until that
// request's head is in. The head must be complete within `head_time` (the
// first one counted from the connect, later ones from their first byte; the
// gap between requests is the keep-alive time). At most `waiting_cap`
// connections that never showed the credential wait at once: one more ends
// the one that has waited longest. A real client sends its head in one piece
// and is past waiting at once, so only slow or idle connections are ended.
// A connection one of whose requests showed the credential (mark_trusted,
// from that request's handler) is never ended that way.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace qor::console {

struct PageHttpLimits {
    std::chrono::milliseconds head_time{5000};
    std::size_t waiting_cap = 16;
};

class PageHttpServer : public httplib::Server {
public:
    explicit PageHttpServer(PageHttpLimits limits = {}) : limits_(limits) {}

    // Called by a handler on the thread that runs it: the request being
    // handled showed the credential.
    void mark_trusted();
    // Ends every connection that waits for a request now or starts to later
    // (at stop: nothing then waits out its deadline).
    void end_waiting();

private:
    struct Connection;
    class HeadStream;

    bool process_and_close_socket(socket_t sock) override;
    bool begin_wait(Connection& c);
    void end_wait(Connection& c);

    PageHttpLimits limits_;
    std::mutex mu_;
    std::list<Connection*> waiting_;  // in the order they began to wait
    bool ending_ = false;
};

}  // namespace qor::console
