#pragma once
// The console's HTTP server: cpp-httplib's, with the reading of every
// request head bounded in time and the connections that wait for one
// capped, so a few slow or idle clients cannot hold every worker.
//
// A request is untrusted until it shows the credential (mark_trusted, from
// its handler or the pre-routing check), and until then its connection
// waits: from the moment it is ready for a request until the credential is
// shown or the request is done. While it waits, its head and anything after
// it must arrive within `head_time` (the first request's counted from the
// connect, later ones from their first byte; the gap between requests is the
// keep-alive time), and at most `untrusted_bytes` are read for it. At most
// `waiting_cap` connections that never showed the credential wait at once:
// one more ends the one that has waited longest. A real client sends its
// head in one piece and shows its credential with it, so only slow, idle or
// credential-less connections are ended; a request that shows none is
// refused before its body is read (the pages ask for no body), so the memory
// held for such connections stays within the cap times the byte budget. A
// connection one of whose requests showed the credential is never ended
// that way; its later requests are still bounded until they show theirs.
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

    // Called by a handler on the thread that runs it: the request being
    // handled showed the credential; its reads are no longer bounded.
    void mark_trusted();
    // Called by a handler on the thread that runs it: the request being
    // handled, which showed no credential, reads nothing more (it has no
    // body and is answered at once), so its connection stops waiting.
    void request_read_done();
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
